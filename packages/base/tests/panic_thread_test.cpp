/*
 * Checks how panics and escaping exceptions end a thread or the process, and how spawned threads
 * get their name and stack. A panic calls the installed hook and ends its thread, which join
 * reports as false; on the main thread it ends the process with code 101, so that case runs in a
 * forked child. The hook is shared by the whole process, so the tests that replace it here in the
 * parent put the previous one back after joining their threads.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/panic.hpp"
#include "base/thread.hpp"

namespace {

struct HookCapture {
    std::mutex mutex;
    std::vector<tavro::PanicInfo> seen;
};

TEST(Panic, HookSeesLocationMessageAndThreadName) {
    // Static storage lets the hook use it without a capture.
    static HookCapture capture;
    auto previous = tavro::take_panic_hook();
    tavro::set_panic_hook([](const tavro::PanicInfo& info) {
        std::lock_guard<std::mutex> lock(capture.mutex);
        capture.seen.push_back(info);
    });
    std::atomic<bool> after{false};
    int line = 0;
    auto handle = tavro::spawn_thread("worker-one", [&] {
        // The panic call must stay on the very next line, since this is the line number expected
        // in the report.
        line = __LINE__ + 1;
        tavro::panic("queue invariant");
        after = true;
    });
    ASSERT_TRUE(handle);
    EXPECT_FALSE(handle->join());
    tavro::set_panic_hook(std::move(previous));
    EXPECT_FALSE(after.load());
    // The join above orders the thread's writes before these reads, so neither line nor the
    // captured reports need a lock here.
    ASSERT_EQ(capture.seen.size(), 1u);
    const auto& info = capture.seen[0];
    EXPECT_EQ(info.thread, "worker-one");
    EXPECT_EQ(info.line, static_cast<std::uint32_t>(line));
    EXPECT_NE(info.file.find("panic_thread_test.cpp"), std::string::npos);
    EXPECT_EQ(info.description(), "panicked at " + info.file + ":" + std::to_string(info.line) +
                                      ":" + std::to_string(info.column) + ":\nqueue invariant");
}

TEST(Panic, EscapingExceptionEndsOnlyThatThread) {
    auto previous = tavro::take_panic_hook();
    std::atomic<int> hooks{0};
    tavro::set_panic_hook([&](const tavro::PanicInfo&) { ++hooks; });
    auto bad = tavro::spawn_thread("thrower", [] { throw std::runtime_error("x"); });
    auto good = tavro::spawn_thread("fine", [] {});
    ASSERT_TRUE(bad && good);
    EXPECT_FALSE(bad->join());
    EXPECT_TRUE(good->join());
    tavro::set_panic_hook(std::move(previous));
    // The escaping exception runs the hook once, as a panic does; the thread that returned
    // normally adds nothing.
    EXPECT_EQ(hooks.load(), 1);
}

TEST(Panic, MainThreadPanicRunsHookThenExitsWith101) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        // Static for the same reason as a global: the hook has no captures and still needs the
        // write end of the pipe.
        static int out = fds[1];
        tavro::set_panic_hook([](const tavro::PanicInfo& info) {
            std::string line = info.thread + "|" + info.message.value_or("");
            (void)!write(out, line.data(), line.size());
        });
        tavro::panic("fatal start");
    }
    // With the parent's write end closed, read returns 0 if the child dies without writing,
    // instead of blocking.
    close(fds[1]);
    char buf[64] = {};
    // The hook sends its 16 bytes in a single write, so one read gets the whole message.
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal, as after an abort, fails here; the exit code has a meaning only
    // after a normal exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "main|fatal start");
}

TEST(Thread, KernelNameTruncatedTo15BytesAndFullNameKept) {
    std::string kernel, full;
    auto h = tavro::spawn_thread("tavro-screen-share-portal", [&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        kernel = buf;
        full = tavro::current_thread_name();
    });
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->join());
    // Linux keeps 16 bytes for a thread name including the terminator, so 15 of the 25 characters
    // remain. The runtime's own lookup must still give all of them.
    EXPECT_EQ(kernel, "tavro-screen-sh");
    EXPECT_EQ(full, "tavro-screen-share-portal");
}

TEST(Thread, StackSizeIsApplied) {
    std::size_t seen = 0;
    auto h = tavro::spawn_thread(
        "big-stack",
        [&] {
            pthread_attr_t attr;
            // Asks for the attributes of the running thread, so the size seen is the one in effect
            // and not just the one requested.
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &seen);
            pthread_attr_destroy(&attr);
        },
        tavro::ThreadOptions{.stack_size = 8u << 20});
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->join());
    EXPECT_GE(seen, 8u << 20);
}

TEST(Thread, InvalidStackSizeIsAnError) {
    // One byte is below the minimum stack size of pthreads. The refusal must come back as an error
    // value.
    auto h = tavro::spawn_thread(
        "tiny", [] {}, tavro::ThreadOptions{.stack_size = 1});
    EXPECT_FALSE(h.has_value());
}

}  // namespace

// The layer's socket reader against a test server on a real Unix socket: one reader
// thread for the whole suite, as in a game, and a server that each test scripts.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/testing/temp_dir.hpp"
#include "base/testing/time_scale.hpp"
#include "overlay/layout.hpp"
#include "overlay/publish.hpp"
#include "overlay/records.hpp"
#include "overlay/socket.hpp"
#include "shared_state.hpp"

namespace {

using namespace tavro::overlay;
using namespace tavro::overlay::layer;
using namespace std::chrono_literals;

// Waits (generously) until pred holds for the reader's state.
bool wait_for_state(OverlayShared& shared, const std::function<bool(const OverlayState&)>& pred) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < limit) {
        {
            auto s = shared.state.lock();
            if (pred(*s)) return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

OverlayState call_with(std::string name) {
    OverlayState s;
    s.in_call = true;
    OverlayParticipant p;
    p.name = std::move(name);
    s.participants.push_back(p);
    return s;
}
bool shows(const OverlayState& s, const std::string& name) {
    return s.in_call && s.participants.size() == 1 && s.participants[0].name == name;
}
bool is_default(const OverlayState& s) {
    return s == OverlayState{};
}

class Listener {
  public:
    explicit Listener(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
    }
    ~Listener() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // The next connection of the reader (-1 when none came within the limit).
    int accept() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

  private:
    std::string path_;
    int fd_ = -1;
};

// The peer of fd closed its end (waits, generously, for the end of the stream).
bool closed_by_peer(int fd) {
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1) return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
    }
}

void send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

class LayerReader : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new tavro::testing::TempDir("layer-reader");
        ::chmod(dir_->path().c_str(), 0777);
        ::setenv("XDG_RUNTIME_DIR", dir_->path().c_str(), 1);
        shared_ = new std::shared_ptr<OverlayShared>(std::make_shared<OverlayShared>());
        reader_ = new ReaderThread();
        ASSERT_TRUE(reader_->start(*shared_));
    }
    OverlayShared& shared() { return **shared_; }
    std::string socket_path() const { return dir_->file("tavro-voice-overlay.sock"); }

    static tavro::testing::TempDir* dir_;
    static std::shared_ptr<OverlayShared>* shared_;
    static ReaderThread* reader_;
};
tavro::testing::TempDir* LayerReader::dir_ = nullptr;
std::shared_ptr<OverlayShared>* LayerReader::shared_ = nullptr;
ReaderThread* LayerReader::reader_ = nullptr;

TEST_F(LayerReader, LinesAreAppliedAndBadOnesSkipped) {
    Listener server(socket_path());
    const int c = server.accept();
    ASSERT_GE(c, 0);
    send_all(c, serialize_overlay_line(call_with("first")));
    ASSERT_TRUE(wait_for_state(shared(), [](const auto& s) { return shows(s, "first"); }));

    // Bad and empty lines between valid ones leave the state alone; CRLF ends are lines.
    std::string crlf = serialize_overlay_line(call_with("second"));
    crlf.insert(crlf.size() - 1, "\r");
    send_all(c, "{not json\n\n[1,2]\n" + crlf);
    ASSERT_TRUE(wait_for_state(shared(), [](const auto& s) { return shows(s, "second"); }));

    // A line longer than the read buffer is read whole.
    const std::string long_name(10 * 1024, 'x');
    send_all(c, serialize_overlay_line(call_with(long_name)));
    ASSERT_TRUE(wait_for_state(shared(), [&](const auto& s) { return shows(s, long_name); }));

    // The program's line for a room past its caps, with names at their longest, is read
    // whole.
    OverlayState crowd;
    crowd.in_call = true;
    for (int i = 0; i < 5000; ++i) {
        OverlayParticipant p;
        p.name = std::string(2 * kMaxPublishedNameChars, '\x01');
        crowd.participants.push_back(p);
    }
    const std::string crowd_line = serialize_published_line(crowd);
    ASSERT_GT(crowd_line.size(), 3 * 8192u);
    send_all(c, crowd_line);
    ASSERT_TRUE(wait_for_state(shared(), [](const auto& s) {
        return s.participants.size() == kMaxPersonRows + kMaxPublishedOthers;
    }));

    // The connection is still the first one: the reader never left it.
    send_all(c, serialize_overlay_line(call_with("third")));
    ASSERT_TRUE(wait_for_state(shared(), [](const auto& s) { return shows(s, "third"); }));
    ::close(c);
    // The program gone: the state falls back to the default.
    EXPECT_TRUE(wait_for_state(shared(), is_default));
}

TEST_F(LayerReader, RefusedLinesEndTheConnection) {
    struct Case {
        const char* what;
        std::string line;
    };
    const Case cases[] = {
        {"invalid UTF-8", "{\"inCall\":true,\"x\":\"\xC3\x28\"}\n"},
        {"a line over 64 KiB",
         serialize_overlay_line(call_with(std::string(kMaxOverlayLineBytes, 'y')))},
    };
    Listener server(socket_path());
    for (const auto& c : cases) {
        const int conn = server.accept();
        ASSERT_GE(conn, 0) << c.what;
        send_all(conn, serialize_overlay_line(call_with("before")));
        ASSERT_TRUE(wait_for_state(shared(), [](const auto& s) { return shows(s, "before"); }));
        // What follows the refused line on the same connection is never read.
        send_all(conn, c.line + serialize_overlay_line(call_with("after")));
        // The reader comes back on a new connection; it reset the state first.
        const int again = server.accept();
        ASSERT_GE(again, 0) << c.what;
        EXPECT_TRUE(is_default(*shared().state.lock())) << c.what;
        ::close(conn);
        ::close(again);
    }
}

TEST_F(LayerReader, EmptyRuntimeDirMeansThePrivateDirectory) {
    tavro::testing::TempDir tmp("layer-reader-tmp");
    const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_RUNTIME_DIR", "", 1);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    const auto loc = overlay_socket_location();
    ASSERT_TRUE(make_private_dir(loc.dir, ::geteuid()));
    {
        Listener server(loc.path);
        const int c = server.accept();
        ASSERT_GE(c, 0);
        send_all(c, serialize_overlay_line(call_with("private")));
        EXPECT_TRUE(wait_for_state(shared(), [](const auto& s) { return shows(s, "private"); }));
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::close(c);
    }
    EXPECT_TRUE(wait_for_state(shared(), is_default));
}

// Stops the process and waits, up to <limit>, for it to end: its pidfd becomes readable
// then, reaped or not. False when it still runs.
bool stop_and_wait(pid_t pid, std::chrono::milliseconds limit) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;  // already gone
    ::kill(pid, SIGTERM);
    pollfd p{fd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    ::close(fd);
    return ended;
}

TEST_F(LayerReader, ServerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
    const std::string line = serialize_overlay_line(call_with("stranger"));
    const std::string log = dir_->file("socat.log");
    // socat as nobody keeps each connection open after its line: a reader that took the
    // line would stay connected; one that refuses comes back.
    const std::string script = dir_->file("serve.sh");
    {
        FILE* f = std::fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "#!/bin/sh\nprintf '%%s' '%s'\nexec sleep 60\n", line.c_str());
        std::fclose(f);
        ::chmod(script.c_str(), 0755);
    }
    const std::string pidfile = dir_->file("socat.pid");
    const std::string start =
        "setpriv --reuid=65534 --regid=65534 --clear-groups socat -d -d "
        "UNIX-LISTEN:" +
        socket_path() + ",fork EXEC:" + script + " 2>" + log + " & echo $! > " + pidfile;
    ASSERT_EQ(std::system(start.c_str()), 0);
    auto accepted = [&] {
        int n = 0;
        FILE* f = std::fopen(log.c_str(), "r");
        if (f == nullptr) return 0;
        char buf[1024];
        while (std::fgets(buf, sizeof buf, f))
            if (std::string(buf).find("accepting connection") != std::string::npos) ++n;
        std::fclose(f);
        return n;
    };
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (accepted() < 2 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(accepted(), 2) << "the reader did not come back";
    EXPECT_TRUE(is_default(*shared().state.lock()));
    // socat removes its socket file as it ends, and the next test's server binds the same
    // path: it must not lose its file to a socat still ending.
    pid_t pid = 0;
    if (FILE* f = std::fopen(pidfile.c_str(), "r")) {
        if (std::fscanf(f, "%d", &pid) != 1) pid = 0;
        std::fclose(f);
    }
    ASSERT_GT(pid, 0) << "no pid in " << pidfile;
    EXPECT_TRUE(stop_and_wait(pid, tavro::testing::scaled(30s))) << "socat did not end";
}

// Every wait of the reader ends at its stop signal: between attempts, on a connection
// where the program says nothing (a read that waits for data would wait there for ever),
// and in a flood of lines. Each stop joins the thread and closes its connection.
TEST_F(LayerReader, StopEndsEveryWait) {
    ASSERT_TRUE(reader_->stop());  // the suite's reader steps aside meanwhile
    EXPECT_FALSE(reader_->running());
    const auto shared = std::make_shared<OverlayShared>();
    {
        // Nobody listens: the reader pauses between attempts.
        ReaderThread r;
        ASSERT_TRUE(r.start(shared));
        EXPECT_TRUE(r.stop());
        EXPECT_FALSE(r.running());
    }
    {
        Listener server(socket_path());
        ReaderThread r;
        ASSERT_TRUE(r.start(shared));
        const int c = server.accept();
        ASSERT_GE(c, 0);
        send_all(c, serialize_overlay_line(call_with("silent")));
        ASSERT_TRUE(wait_for_state(*shared, [](const auto& s) { return shows(s, "silent"); }));
        EXPECT_TRUE(r.stop());
        EXPECT_TRUE(closed_by_peer(c));
        ::close(c);
    }
    {
        Listener server(socket_path());
        ReaderThread r;
        ASSERT_TRUE(r.start(shared));
        const int c = server.accept();
        ASSERT_GE(c, 0);
        std::atomic<long> sent{0};
        std::thread flood([&] {
            const std::string line = serialize_overlay_line(call_with("flood"));
            // Ends when the reader's end is closed.
            while (::send(c, line.data(), line.size(), MSG_NOSIGNAL) > 0) ++sent;
        });
        ASSERT_TRUE(wait_for_state(*shared, [](const auto& s) { return shows(s, "flood"); }));
        EXPECT_TRUE(r.stop());
        flood.join();
        EXPECT_GT(sent.load(), 0);
        ::close(c);
    }
    ASSERT_TRUE(reader_->start(*shared_));
}

// The process's reader follows the layer's instances: it starts with the first overlay
// and is joined when the last instance goes; a later overlay starts afresh.
TEST_F(LayerReader, TheLastInstanceTakesTheReaderWithIt) {
    ASSERT_TRUE(reader_->stop());
    EXPECT_FALSE(reader_running());
    instance_created();
    instance_created();
    const auto first = shared_state();
    EXPECT_TRUE(reader_running());
    EXPECT_EQ(shared_state(), first) << "one state while the reader runs";
    instance_destroyed();
    EXPECT_TRUE(reader_running()) << "an instance is left";
    {
        // The reader is live: it applies what the program sends.
        Listener server(socket_path());
        const int c = server.accept();
        ASSERT_GE(c, 0);
        send_all(c, serialize_overlay_line(call_with("live")));
        ASSERT_TRUE(wait_for_state(*first, [](const auto& s) { return shows(s, "live"); }));
        instance_destroyed();
        EXPECT_FALSE(reader_running());
        EXPECT_TRUE(closed_by_peer(c));
        ::close(c);
    }
    // What an overlay still holds falls back to the default state.
    EXPECT_TRUE(is_default(*first->state.lock()));
    instance_created();
    const auto second = shared_state();
    EXPECT_NE(second, first);
    EXPECT_TRUE(reader_running());
    instance_destroyed();
    EXPECT_FALSE(reader_running());
    ASSERT_TRUE(reader_->start(*shared_));
}

}  // namespace

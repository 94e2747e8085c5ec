/*
 * Exercises the coroutine runtime together with the channels: tasks are started with spawn, plain
 * handlers with post and blocking jobs with spawn_blocking. Results return to the test thread
 * through channels and oneshots, whose timed receives keep a stuck task from hanging the test.
 * Further cases check that a panic stays inside its task or handler and that the number of workers
 * follows the CPU affinity.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>
#include <set>
#include <thread>

#include "base/channel_async.hpp"
#include "base/panic.hpp"
#include "base/runtime_asio.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(Runtime, TasksAwaitChannelsFedFromPlainThreads) {
    auto [tx, rx] = tavro::channel<int>();
    auto [done_tx, done_rx] = tavro::oneshot<long>();
    // The endpoints are passed as parameters because a coroutine moves those into its frame.
    // Captures would stay in the temporary lambda object, which is gone after this statement while
    // the task still runs.
    tavro::runtime::spawn(
        [](tavro::Receiver<int> rx, tavro::OneShotSender<long> done) -> asio::awaitable<void> {
            long sum = 0;
            while (auto v = co_await tavro::async_recv(rx)) sum += *v;
            done.send(sum);
        }(std::move(rx), std::move(done_tx)));
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([s = tx] mutable {
            for (int i = 1; i <= 1000; ++i) s.send(i);
        });
    }
    { auto drop = std::move(tx); }
    for (auto& t : producers) t.join();
    // Each producer sends 1 to 1000, which sums to 500500. The total arrives only after every
    // sender has gone and ended the task's loop.
    EXPECT_EQ(done_rx.recv_for(10s), 4L * 500500);
}

TEST(Runtime, AsyncSelectPicksTheSourceThatFires) {
    auto [a_tx, a_rx] = tavro::channel<int>();
    auto [b_tx, b_rx] = tavro::channel<int>();
    auto [out_tx, out_rx] = tavro::channel<std::pair<std::size_t, int>>();
    tavro::runtime::spawn(
        [](tavro::Receiver<int> a, tavro::Receiver<int> b,
           tavro::Sender<std::pair<std::size_t, int>> out) -> asio::awaitable<void> {
            for (int round = 0; round < 2; ++round) {
                std::size_t idx = co_await tavro::async_select(a, b);
                // The fallback of -1 shows up in the expected pair if select names a source that
                // has no value.
                int v = idx == 0 ? a.try_recv().value_or(-1) : b.try_recv().value_or(-1);
                out.send({idx, v});
            }
        }(std::move(a_rx), std::move(b_rx), out_tx));
    // Gives the task time to suspend with both channels empty, so that the send wakes a waiting
    // select and is not simply found in the queue.
    std::this_thread::sleep_for(10ms);
    b_tx.send(7);
    EXPECT_EQ(out_rx.recv_for(5s), std::make_pair(std::size_t{1}, 7));
    std::this_thread::sleep_for(10ms);
    a_tx.send(3);
    EXPECT_EQ(out_rx.recv_for(5s), std::make_pair(std::size_t{0}, 3));
}

TEST(Runtime, PanicInTaskEndsOnlyThatTask) {
    auto previous = tavro::take_panic_hook();
    tavro::set_panic_hook([](const tavro::PanicInfo&) {});
    tavro::runtime::spawn([]() -> asio::awaitable<void> {
        tavro::panic("task invariant");
        // Not reached, but it makes the lambda a coroutine. The panic thus happens when the task
        // runs and not while the argument of spawn is built.
        co_return;
    }());
    tavro::runtime::post([] { tavro::panic("handler invariant"); });
    auto [tx, rx] = tavro::oneshot<int>();
    // A task that waits on a timer and then answers shows that the runtime still serves work after
    // both panics.
    tavro::runtime::spawn([](tavro::OneShotSender<int> tx) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
        co_await timer.async_wait(asio::use_awaitable);
        tx.send(1);
    }(std::move(tx)));
    EXPECT_EQ(rx.recv_for(5s), 1);
    tavro::set_panic_hook(std::move(previous));
}

TEST(Runtime, BlockingPoolRunsJobsConcurrently) {
    constexpr int kJobs = 6;
    // peak is the highest number of jobs seen inside at once. A failed exchange reloads p, so a
    // job retries only while its own count is larger and cannot lower the peak.
    std::atomic<int> running{0}, peak{0}, finished{0};
    auto [tx, rx] = tavro::channel<int>();
    for (int i = 0; i < kJobs; ++i) {
        tavro::runtime::spawn_blocking([&, s = tx] mutable {
            int now = ++running;
            int p = peak.load();
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
            std::this_thread::sleep_for(30ms);
            --running;
            ++finished;
            s.send(1);
        });
    }
    // Each job sends as its last use of the shared locals, so six received values mean that
    // finished is already 6 and that no job touches those locals any more.
    for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(rx.recv_for(5s).has_value());
    EXPECT_EQ(finished.load(), kJobs);
    EXPECT_GT(peak.load(), 1) << "blocking jobs ran one after another";
}

// The pool follows the CPUs the process may use. Each case runs in a fresh process
// (a re-executed death-test child) whose affinity is cut before the runtime starts.
TEST(Runtime, WorkerCountFollowsTheAffinityMask) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    std::vector<int> cpus;
    // The smaller masks are built from CPUs this process already has, as CPU numbers need not
    // start at 0 or be contiguous.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &mine)) cpus.push_back(cpu);
    }
    struct Case {
        std::size_t allowed;
        int workers;
    };
    // A single CPU still gets two workers; from two on, the count equals the number of CPUs
    // allowed.
    for (const Case& c : {Case{1, 2}, Case{2, 2}, Case{3, 3}}) {
        if (cpus.size() < c.allowed) {
            std::cout << "only " << cpus.size() << " CPUs here: no case for " << c.allowed << "\n";
            continue;
        }
        SCOPED_TRACE(c.allowed);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (std::size_t i = 0; i < c.allowed; ++i) CPU_SET(cpus[i], &set);
        // The child returns the worker count as its exit code. 100 stands for a failed affinity
        // call and cannot be mistaken for an expected count of 2 or 3.
        EXPECT_EXIT(
            {
                if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(100);
                _exit(static_cast<int>(tavro::runtime::worker_count()));
            },
            testing::ExitedWithCode(c.workers), "");
    }
}

}  // namespace

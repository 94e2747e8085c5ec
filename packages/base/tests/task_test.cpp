/*
 * Exercises the sources a task can wait on, namely deadlines, abort signals and receivers, and the
 * runtime calls built around them. A source tells whether it is ready and takes a callback for
 * when it becomes so; async_select waits on several and gives the position of a ready one.
 * Coroutines run on the runtime's workers and report through oneshots or channels, while the test
 * thread waits with a time limit. Many cases concern lifetime: what a callback, a coroutine or its
 * captures may still touch after the test has dropped its own copies.
 */
#include "base/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "base/channel_async.hpp"
#include "base/runtime_asio.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the calls of on_ready callbacks and the instant of the first one.
struct Fired {
    std::atomic<int> calls{0};
    // Ticks of the steady clock at the first call; 0 means that no call has happened yet.
    std::atomic<Clock::rep> first{0};

    // The callback holds a plain pointer to this object, so the object must outlive any callback
    // still pending.
    std::function<void()> callback() {
        return [this] {
            Clock::rep expected = 0;
            // The exchange succeeds only while first is 0, so later calls keep the earliest
            // instant. It comes before the increment, so whoever sees a nonzero count also sees
            // the instant.
            first.compare_exchange_strong(expected, Clock::now().time_since_epoch().count());
            ++calls;
        };
    }
    // Polls until the first call or the limit. The count is read once more at the end, so a call
    // that lands right at the limit still counts.
    bool wait_for_call(std::chrono::milliseconds limit) const {
        auto until = Clock::now() + limit;
        while (calls.load() == 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
        return calls.load() > 0;
    }
};

TEST(Deadline, ReadyFromItsInstantOn) {
    // offset is relative to the moment the case starts, so a negative one lies in the past.
    // ready_now also decides whether the callback must run inside on_ready itself.
    struct Case {
        const char* name;
        Clock::duration offset;
        bool ready_now;
        bool fires_within_100ms;
    };
    const Case cases[] = {
        {"passed", -5ms, true, true},
        {"now", 0ms, true, true},
        {"soon", 30ms, false, true},
        {"far", 1h, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto at = Clock::now() + c.offset;
        // Declared before the deadline and so destroyed after it: the "far" case leaves a callback
        // pending that points into this object.
        Fired fired;
        tavro::Deadline deadline(at);
        EXPECT_EQ(deadline.at(), at);
        EXPECT_EQ(deadline.ready(), c.ready_now);
        deadline.on_ready(fired.callback());
        // A ready source calls back at once, on the calling thread.
        EXPECT_EQ(fired.calls.load(), c.ready_now ? 1 : 0);
        EXPECT_EQ(fired.wait_for_call(100ms), c.fires_within_100ms);
        if (fired.calls.load() > 0) {
            EXPECT_GE(fired.first.load(), at.time_since_epoch().count()) << "fired early";
            EXPECT_TRUE(deadline.ready());
        }
        // Leaves time for a wrong second call, for instance from a timer still armed after the
        // immediate callback.
        std::this_thread::sleep_for(10ms);
        EXPECT_LE(fired.calls.load(), 1) << "called back twice";
    }
}

TEST(Deadline, NewerCallbackReplacesAnUnfiredOne) {
    tavro::Deadline deadline(Clock::now() + 20ms);
    Fired older, newer;
    deadline.on_ready(older.callback());
    deadline.on_ready(newer.callback());
    ASSERT_TRUE(newer.wait_for_call(2s));
    // Both callbacks belonged to the same instant, so a replaced one that was still armed would
    // have fired by the end of this pause.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(older.calls.load(), 0);
    EXPECT_EQ(newer.calls.load(), 1);
}

TEST(Deadline, CopiesShareTheTimerThatGoesWithTheLastCopy) {
    struct Case {
        const char* name;
        bool keep_a_copy;
    };
    for (const Case& c : {Case{"every copy destroyed", false}, Case{"a copy kept", true}}) {
        SCOPED_TRACE(c.name);
        auto fired = std::make_shared<Fired>();
        // Lives outside the inner block, so a copy stored here keeps the timer going after the
        // original is destroyed.
        std::optional<tavro::Deadline> kept;
        {
            tavro::Deadline deadline(Clock::now() + 20ms);
            // The callback owns what it needs; nothing of the deadline may be touched
            // after the last copy is gone.
            deadline.on_ready([fired] { fired->callback()(); });
            if (c.keep_a_copy) kept.emplace(deadline);
        }
        // Without a copy this waits out the full 200 ms, ten times the delay of the timer, to show
        // that nothing fires.
        EXPECT_EQ(fired->wait_for_call(200ms), c.keep_a_copy);
    }
}

// Runs a coroutine on the runtime and gives its result back to the test thread.
template <typename T>
std::optional<T> run(std::function<tavro::Task<T>()> body, std::chrono::seconds limit = 5s) {
    auto [tx, rx] = tavro::oneshot<T>();
    // The function object is a parameter and so lives in the outer coroutine's frame. The inner
    // coroutine may use that object's captures across its awaits, so it has to stay alive until
    // the inner one ends.
    tavro::runtime::spawn(
        [](std::function<tavro::Task<T>()> body, tavro::OneShotSender<T> tx) -> tavro::Task<> {
            tx.send(co_await body());
        }(std::move(body), std::move(tx)));
    // Gives nullopt when the limit passes, and also when the body throws, since the sender is then
    // destroyed without a value.
    return rx.recv_for(limit);
}

TEST(AbortSignal, RaisingWakesAnAsyncSelect) {
    tavro::AbortSignal abort;
    EXPECT_FALSE(abort.raised());
    // tx stays in scope during the wait. Dropping it would end rx, which counts as ready and would
    // finish the select with index 0.
    auto [tx, rx] = tavro::channel<int>();
    auto [waiting_tx, waiting_rx] = tavro::oneshot<bool>();
    auto [out_tx, out_rx] = tavro::oneshot<std::size_t>();
    tavro::runtime::spawn([](tavro::AbortSignal abort, tavro::Receiver<int> rx,
                             tavro::OneShotSender<bool> waiting,
                             tavro::OneShotSender<std::size_t> out) -> tavro::Task<> {
        tavro::Deadline far(Clock::now() + 1h);
        waiting.send(true);
        out.send(co_await tavro::async_select(rx, far, abort));
    }(abort, std::move(rx), std::move(waiting_tx), std::move(out_tx)));
    // The task signals just before it awaits, so the short sleep that follows has only to cover
    // the step into the select.
    ASSERT_EQ(waiting_rx.recv_for(5s), true);
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(out_rx.ready()) << "select ended before anything was ready";
    // Copies share one state: raising this one must reach both the original and the copy held by
    // the task.
    tavro::AbortSignal copy = abort;
    copy.raise();
    EXPECT_TRUE(abort.raised());
    // Index 2 is the position of abort in the argument list, after rx and far.
    EXPECT_EQ(out_rx.recv_for(5s), std::size_t{2});

    // Raised stays raised: later waits end at once.
    Fired fired;
    abort.on_ready(fired.callback());
    // Checked without waiting, because a signal already raised calls back inside on_ready.
    EXPECT_EQ(fired.calls.load(), 1);
    EXPECT_TRUE(abort.ready());
}

// Polls until the task is finished or the limit passes, with a last look afterwards so that a late
// finish is not missed.
bool wait_finished(const tavro::TaskHandle& h, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (!h.is_finished() && Clock::now() < until) std::this_thread::sleep_for(1ms);
    return h.is_finished();
}

TEST(SpawnAbortable, TaskEndsAndIsFinished) {
    enum class Ending { Returns, Throws, Aborted };
    struct Case {
        const char* name;
        Ending ending;
    };
    const Case cases[] = {
        {"returns", Ending::Returns},
        {"throws", Ending::Throws},
        {"aborted while waiting far ahead", Ending::Aborted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [started_tx, started_rx] = tavro::channel<int>();
        auto [aborted_tx, aborted_rx] = tavro::channel<bool>();
        tavro::TaskHandle h = tavro::runtime::spawn_abortable(
            [ending = c.ending, started = started_tx,
             aborted = aborted_tx](tavro::AbortSignal abort) mutable -> tavro::Task<> {
                started.send(1);
                // For an abort the deadline is an hour off, so only the signal can end the wait in
                // time. The other endings let the 5 ms deadline win with index 0.
                tavro::Deadline far(Clock::now() + (ending == Ending::Aborted ? 1h : 5ms));
                std::size_t idx = co_await tavro::async_select(far, abort);
                if (ending == Ending::Throws) throw std::runtime_error("body failed");
                // Index 1 is the abort signal, so a normal return sends false and an abort sends
                // true. A throw leaves before this line and sends nothing.
                aborted.send(idx == 1);
            });
        { auto drop = std::move(started_tx); }
        { auto drop = std::move(aborted_tx); }
        ASSERT_EQ(started_rx.recv_for(5s), 1);
        if (c.ending == Ending::Aborted) {
            std::this_thread::sleep_for(20ms);
            EXPECT_FALSE(h.is_finished()) << "ended before the abort";
            h.abort();
        }
        EXPECT_TRUE(wait_finished(h, 5000ms));
        // The test dropped its own sender, so after a throw this ends as soon as the body and its
        // copy are gone, without using up the 5 s.
        std::optional<bool> aborted = aborted_rx.recv_for(5s);
        if (c.ending == Ending::Throws) {
            EXPECT_FALSE(aborted.has_value());
        } else {
            EXPECT_EQ(aborted, c.ending == Ending::Aborted);
        }
    }
    // A handle that belongs to no task must report unfinished, so a caller polling it must not
    // expect it to finish.
    EXPECT_FALSE(tavro::TaskHandle().is_finished());
    tavro::TaskHandle().abort();  // a default handle has nothing to abort
}

// A coroutine lambda keeps its captures in the lambda object, not in the coroutine
// frame: the runtime must keep the body alive while the task runs, and drop it after.
TEST(SpawnAbortable, BodyCapturesLiveAsLongAsTheTask) {
    auto text = std::make_shared<std::string>("captured across awaits");
    // Watches the string without owning it. Once text has moved into the lambda, the body is the
    // only owner, and expiry shows that the body was destroyed.
    std::weak_ptr<std::string> watch = text;
    auto [tx, rx] = tavro::channel<std::string>();
    tavro::TaskHandle h = tavro::runtime::spawn_abortable(
        [text = std::move(text), out = tx](tavro::AbortSignal) mutable -> tavro::Task<> {
            for (int i = 0; i < 3; ++i) {
                // Each round suspends before it uses the captures, so they are read after
                // spawn_abortable has returned and its argument is gone.
                co_await tavro::runtime::sleep_until(Clock::now() + 5ms);
                out.send(*text + " " + std::to_string(i));
            }
        });
    { auto drop = std::move(tx); }
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rx.recv_for(5s), "captured across awaits " + std::to_string(i));
    ASSERT_TRUE(wait_finished(h, 5000ms));
    // The body need not be gone at the very moment the handle reports the end, so its release gets
    // up to 5 s of its own.
    auto until = Clock::now() + 5s;
    while (!watch.expired() && Clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(watch.expired()) << "the body outlived its task";
}

TEST(SleepUntil, ReturnsNoEarlierThanTheInstant) {
    const auto at = Clock::now() + 20ms;
    auto woke = run<Clock::time_point>([at]() -> tavro::Task<Clock::time_point> {
        co_await tavro::runtime::sleep_until(at);
        // The clock is read in the task right after it wakes. Reading it on the test thread would
        // add the way back and could hide an early wake-up.
        co_return Clock::now();
    });
    ASSERT_TRUE(woke.has_value());
    EXPECT_GE(*woke, at);
}

TEST(AsyncRecvUntil, ValueEndOrTimeout) {
    using Result = std::expected<std::optional<int>, tavro::TimedOut>;
    enum class Feed { QueuedBefore, SentWhileWaiting, Closed, Nothing };
    // An expected result has three forms: a value, an empty optional for an ended queue, and
    // TimedOut as the error.
    struct Case {
        const char* name;
        Feed feed;
        Clock::duration deadline;
        Result expected;
    };
    // A deadline already passed must not hide a queued value or the end of the queue. Time runs
    // out only when neither is there.
    const Case cases[] = {
        {"value queued, deadline ahead", Feed::QueuedBefore, 5s, std::optional<int>(7)},
        {"value queued, deadline passed", Feed::QueuedBefore, -1s, std::optional<int>(7)},
        {"value sent while waiting", Feed::SentWhileWaiting, 5s, std::optional<int>(7)},
        {"queue ended", Feed::Closed, 5s, std::optional<int>()},
        {"queue ended, deadline passed", Feed::Closed, -1s, std::optional<int>()},
        {"nothing before the deadline", Feed::Nothing, 30ms, std::unexpected(tavro::TimedOut{})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = tavro::channel<int>();
        // The optional lets the closed case destroy the only sender. In the case that sends
        // nothing it keeps the sender alive, so the wait ends by time and not because the queue
        // ended.
        std::optional<tavro::Sender<int>> sender(std::move(tx));
        if (c.feed == Feed::QueuedBefore) sender->send(7);
        if (c.feed == Feed::Closed) sender.reset();
        std::thread late;
        if (c.feed == Feed::SentWhileWaiting) {
            late = std::thread([s = std::move(*sender)] mutable {
                std::this_thread::sleep_for(20ms);
                s.send(7);
            });
        }
        const auto start = Clock::now();
        const auto deadline = start + c.deadline;
        // The coroutine uses rx by reference, so the receiver must stay alive until run has the
        // result.
        auto got = run<Result>([&rx, deadline]() -> tavro::Task<Result> {
            co_return co_await tavro::async_recv_until(rx, deadline);
        });
        if (late.joinable()) late.join();
        ASSERT_TRUE(got.has_value()) << "the receive never ended";
        ASSERT_EQ(got->has_value(), c.expected.has_value());
        if (c.expected.has_value()) {
            // got has two layers around the received optional: the outer one tells whether run got
            // an answer, the expected whether time ran out. Two dereferences leave the optional
            // that is compared.
            EXPECT_EQ(**got, *c.expected);
        } else {
            EXPECT_GE(Clock::now(), deadline) << "timed out early";
        }
    }
}

constexpr int kSent = 42;

// Sources that a worker makes ready while the select is still registering: the await
// may only end after registration, since the sources die with it.
TEST(AsyncSelect, SourceFiringDuringRegistrationIsSafe) {
    constexpr int kRounds = 2000;
    auto result = run<int>(
        []() -> tavro::Task<int> {
            int wins = 0;
            for (int round = 0; round < kRounds; ++round) {
                auto [tx, rx] = tavro::channel<int>();
                tavro::AbortSignal a, b, c;
                tavro::Deadline far(Clock::now() + 1h);
                // The handler may run on another worker while the select is still registering. rx
                // sits in the middle of the arguments, so the value can arrive before, during or
                // after its own registration, with far and c still to come.
                tavro::runtime::post([tx = std::move(tx)] mutable { tx.send(kSent); });
                std::size_t idx = co_await tavro::async_select(a, b, rx, far, c);
                // Nothing else can become ready within a round, so each one must end with index 2
                // and the value in the queue.
                if (idx == 2 && rx.try_recv() == kSent) ++wins;
            }
            co_return wins;
        },
        60s);
    EXPECT_EQ(result, kRounds);
}

}  // namespace

namespace {

// Sends made in a WakeOnThisWorker scope still wake their receivers: between two tasks of
// the runtime (the woken one runs after the sender's step) and from a thread off the runtime.
TEST(WakeOnThisWorker, WokenTasksRunFromTasksAndFromOtherThreads) {
    constexpr int kRounds = 1000;
    auto [ping_tx, ping_rx] = tavro::channel<int>();
    auto [pong_tx, pong_rx] = tavro::channel<int>();
    auto [done_tx, done_rx] = tavro::oneshot<int>();
    tavro::runtime::spawn([](tavro::Receiver<int> rx, tavro::Sender<int> tx) -> tavro::Task<> {
        while (auto v = co_await tavro::async_recv(rx)) {
            // The scope covers the send and closes at the end of the loop body, before the next
            // await, so it is not held across a suspension.
            const tavro::WakeOnThisWorker here;
            if (!tx.send(*v + 1)) co_return;
        }
    }(std::move(ping_rx), std::move(pong_tx)));
    tavro::runtime::spawn([](tavro::Receiver<int> rx, tavro::Sender<int> tx,
                             tavro::OneShotSender<int> done) -> tavro::Task<> {
        int last = 0;
        for (int round = 0; round < kRounds; ++round) {
            {
                // The inner block ends the scope before the select below suspends this task.
                const tavro::WakeOnThisWorker here;
                if (!tx.send(last)) break;
            }
            tavro::Deadline far(Clock::now() + 1h);
            // This side waits through a select and the other through async_recv, so both ways of
            // waiting are woken by sends made in the scope.
            if (co_await tavro::async_select(rx, far) != 0) break;
            auto v = rx.try_recv();
            if (!v) break;
            last = *v;
        }
        // Each round trip adds 1, so 0 grows to 1000. Leaving the loop early sends a smaller
        // number, which shows in the failure how far it got. The end of this task also drops its
        // sender, which ends the other one.
        done.send(last);
    }(std::move(pong_rx), std::move(ping_tx), std::move(done_tx)));
    EXPECT_EQ(done_rx.recv_for(60s), kRounds);

    auto [tx, rx] = tavro::channel<int>();
    auto [got_tx, got_rx] = tavro::oneshot<int>();
    tavro::runtime::spawn(
        [](tavro::Receiver<int> rx, tavro::OneShotSender<int> got) -> tavro::Task<> {
            if (auto v = co_await tavro::async_recv(rx)) got.send(*v);
        }(std::move(rx), std::move(got_tx)));
    {
        // The test thread is no worker of the runtime, so the wake-up has to reach one from
        // outside even while the scope is open.
        const tavro::WakeOnThisWorker here;
        ASSERT_TRUE(tx.send(kSent));
    }
    EXPECT_EQ(got_rx.recv_for(60s), kSent);
}

}  // namespace

/*
 * Exercises the multi-sender channel, the single-value oneshot and the blocking select over
 * several receivers. Many tests make an endpoint pair, end one side by moving it into a local of
 * an inner block, and check what the other side sees: values still queued come first, then
 * nullopt, and a failed send hands its value back. Where a wake-up matters, a thread sleeps
 * briefly so that the receiver is likely blocked before the event arrives. A select reports just
 * an index and takes nothing, so the tests follow it with try_recv on the receiver it named.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/select.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Channel, ManyProducersDeliverEverythingInPerSenderOrder) {
    auto [tx, rx] = tavro::channel<std::pair<int, int>>();
    constexpr int kProducers = 6, kEach = 5000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, sender = tx] mutable {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send({p, i}).has_value());
        });
    }
    { auto drop = std::move(tx); }
    std::map<int, int> next;
    int total = 0;
    // The loop ends when the queue is empty and the last sender is gone. The test's own tx
    // therefore had to be dropped above; kept alive, it would leave recv blocked after the
    // producers finish.
    while (auto v = rx.recv()) {
        // A missing map entry starts at 0, which is the first value of each producer. Values of
        // different producers may interleave freely.
        EXPECT_EQ(v->second, next[v->first]) << "producer " << v->first << " reordered";
        next[v->first] = v->second + 1;
        ++total;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(total, kProducers * kEach);
    EXPECT_TRUE(rx.is_closed());
}

TEST(Channel, SendFailsWithValueBackOnceReceiverIsGone) {
    auto [tx, rx] = tavro::channel<std::unique_ptr<int>>();
    { auto gone = std::move(rx); }
    // The error carries the unsent value itself, so a move-only pointer is not lost with the
    // failed send.
    auto r = tx.send(std::make_unique<int>(7));
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error());
    EXPECT_EQ(*r.error(), 7);
    EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, QueuedValuesSurviveTheLastSender) {
    auto [tx, rx] = tavro::channel<int>();
    tx.send(1);
    tx.send(2);
    { auto gone = std::move(tx); }
    // Closed means no sender and nothing queued, so it turns true only after both values and the
    // end have been received.
    EXPECT_FALSE(rx.is_closed());
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_TRUE(rx.is_closed());
}

TEST(Channel, RecvForTimesOutThenWakesOnSend) {
    auto [tx, rx] = tavro::channel<int>();
    // tx is still alive here, so nullopt means the time ran out and not that the channel ended.
    EXPECT_EQ(rx.recv_for(20ms), std::nullopt);
    std::thread t([sender = tx] mutable {
        std::this_thread::sleep_for(10ms);
        sender.send(42);
    });
    EXPECT_EQ(rx.recv_for(5s), 42);
    t.join();
}

TEST(Channel, BlockedReceiverWakesWhenLastSenderDrops) {
    auto [tx, rx] = tavro::channel<int>();
    // The only sender moves into the thread, so its destruction there is what must wake the
    // blocked recv.
    std::thread t([sender = std::move(tx)] mutable {
        std::this_thread::sleep_for(10ms);
        auto gone = std::move(sender);
    });
    EXPECT_EQ(rx.recv(), std::nullopt);
    t.join();
}

TEST(OneShot, DeliversOneValueAcrossThreads) {
    auto [tx, rx] = tavro::oneshot<std::string>();
    std::thread t([s = std::move(tx)] mutable { EXPECT_TRUE(s.send("done").has_value()); });
    EXPECT_EQ(rx.recv(), "done");
    t.join();
}

TEST(OneShot, DroppedSenderEndsWithoutValue) {
    auto [tx, rx] = tavro::oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(OneShot, SendToDroppedReceiverGivesValueBack) {
    auto [tx, rx] = tavro::oneshot<int>();
    { auto gone = std::move(rx); }
    auto r = tx.send(3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), 3);
}

TEST(Select, ReturnsTheReadySourceAndWaitsOtherwise) {
    auto [tx1, rx1] = tavro::channel<int>();
    auto [tx2, rx2] = tavro::channel<int>();
    tx2.send(5);
    EXPECT_EQ(tavro::select(rx1, rx2), 1u);
    // The select left the 5 in the queue; taking it here empties both receivers, so the next
    // select has to wait.
    EXPECT_EQ(rx2.try_recv(), 5);

    // The thread sends through a copy. tx1 outlives it, so rx1 does not end and the last
    // select_for can time out.
    std::thread t([s = tx1] mutable {
        std::this_thread::sleep_for(10ms);
        s.send(9);
    });
    EXPECT_EQ(tavro::select(rx1, rx2), 0u);
    EXPECT_EQ(rx1.try_recv(), 9);
    t.join();
    EXPECT_EQ(tavro::select_for(10ms, rx1, rx2), std::nullopt);
}

TEST(Select, EndedSourceCountsAsReady) {
    auto [tx1, rx1] = tavro::channel<int>();
    auto [otx, orx] = tavro::oneshot<int>();
    { auto gone = std::move(otx); }
    EXPECT_EQ(tavro::select(rx1, orx), 1u);
    EXPECT_EQ(orx.try_recv(), std::nullopt);
}

TEST(Select, RandomStartServesEveryBusySource) {
    auto [tx1, rx1] = tavro::channel<int>();
    auto [tx2, rx2] = tavro::channel<int>();
    auto [tx3, rx3] = tavro::channel<int>();
    for (int i = 0; i < 300; ++i) {
        tx1.send(i);
        tx2.send(i);
        tx3.send(i);
    }
    int counts[3] = {};
    for (int i = 0; i < 300; ++i) {
        // Each queue holds 300 values and there are 300 rounds, so no receiver can run dry and
        // every select has three ready sources. An even spread gives about 100 each, well above
        // the bound of 30.
        std::size_t idx = tavro::select(rx1, rx2, rx3);
        ++counts[idx];
        if (idx == 0) rx1.try_recv();
        if (idx == 1) rx2.try_recv();
        if (idx == 2) rx3.try_recv();
    }
    // A fixed start would give one source all 300.
    for (int c : counts) EXPECT_GT(c, 30);
}

TEST(Select, ConcurrentProducersNeverLoseAWakeup) {
    auto [tx1, rx1] = tavro::channel<int>();
    auto [tx2, rx2] = tavro::channel<int>();
    constexpr int kEach = 2000;
    std::thread a([s = std::move(tx1)] mutable {
        for (int i = 0; i < kEach; ++i) s.send(i);
    });
    std::thread b([s = std::move(tx2)] mutable {
        for (int i = 0; i < kEach; ++i) s.send(i);
    });
    int got = 0;
    // A receiver counts as closed only once its producer is gone and its queue is drained, so
    // leaving the loop means that nothing is left to take.
    while (!(rx1.is_closed() && rx2.is_closed())) {
        auto idx = tavro::select_for(5s, rx1, rx2);
        ASSERT_TRUE(idx.has_value()) << "select missed a wake-up";
        auto v = *idx == 0 ? rx1.try_recv() : rx2.try_recv();
        // A source that has ended is also reported as ready, and try_recv then gives nullopt,
        // which must not be counted.
        if (v) ++got;
    }
    a.join();
    b.join();
    EXPECT_EQ(got, 2 * kEach);
}

}  // namespace

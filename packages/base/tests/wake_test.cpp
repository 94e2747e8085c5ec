#include "base/wake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = tavro::Wake::Clock;

// Longer than any test may take: a lost wake shows as a failed wait, not as a pass.
constexpr auto kNever = 60s;

TEST(Wake, NotifyAfterPrepareEndsTheNextWaitAtOnce) {
    tavro::Wake wake;
    const auto token = wake.prepare();
    wake.notify();
    EXPECT_TRUE(wake.wait_until(token, Clock::now() + kNever));
    EXPECT_EQ(wake.notified(), 1u);
}

TEST(Wake, WithoutNotifyTheWaitEndsAtItsDeadline) {
    tavro::Wake wake;
    wake.notify();  // before the announcement: it does not count for this wait
    const auto token = wake.prepare();
    const auto deadline = Clock::now() + 20ms;
    EXPECT_FALSE(wake.wait_until(token, deadline));
    EXPECT_GE(Clock::now(), deadline);
    // A deadline already past returns at once.
    EXPECT_FALSE(wake.wait_until(wake.prepare(), Clock::now() - 1s));
}

TEST(Wake, NotifyFromAnotherThreadWakesASleepingWaiter) {
    tavro::Wake wake;
    std::atomic<bool> waiting{false};
    bool woken = false;
    std::thread waiter([&] {
        const auto token = wake.prepare();
        waiting.store(true);
        woken = wake.wait_until(token, Clock::now() + kNever);
    });
    while (!waiting.load()) std::this_thread::yield();
    wake.notify();
    waiter.join();
    EXPECT_TRUE(woken);
}

// Hand-offs in both directions, each side waiting for the other's counter: no wake is lost.
TEST(Wake, HandOffsBetweenTwoThreadsLoseNoWake) {
    constexpr int kRounds = 20000;
    tavro::Wake to_consumer, to_producer;
    std::atomic<int> produced{0}, consumed{0};
    int slot = 0;  // plain data, published by the counters
    bool lost = false;
    std::thread consumer([&] {
        for (int i = 1; i <= kRounds; ++i) {
            for (;;) {
                const auto token = to_consumer.prepare();
                if (produced.load(std::memory_order_acquire) >= i) break;
                if (!to_consumer.wait_until(token, Clock::now() + kNever) &&
                    produced.load(std::memory_order_acquire) < i) {
                    lost = true;
                    return;
                }
            }
            EXPECT_EQ(slot, i);
            consumed.store(i, std::memory_order_release);
            to_producer.notify();
        }
    });
    for (int i = 1; i <= kRounds && !lost; ++i) {
        slot = i;
        produced.store(i, std::memory_order_release);
        to_consumer.notify();
        for (;;) {
            const auto token = to_producer.prepare();
            if (consumed.load(std::memory_order_acquire) >= i) break;
            if (!to_producer.wait_until(token, Clock::now() + kNever)) break;
        }
    }
    consumer.join();
    EXPECT_FALSE(lost);
    EXPECT_EQ(consumed.load(), kRounds);
}

}  // namespace

/*
 * Checks that a guarded value serialises its writers and becomes poisoned when a guard is
 * destroyed by an exception or a panic that started while it was held. Poisoning marks the value
 * but does not lock it away: a later lock still succeeds and reaches the data.
 */
#include "base/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "base/panic.hpp"
#include "base/thread.hpp"

namespace {

TEST(Guarded, SerialisesWritersAcrossThreads) {
    tavro::Guarded<long> counter(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // The temporary guard lives until the end of the full expression, so read, increment
            // and write happen under one lock. No update is lost and 8 * 10000 gives 80000.
            for (int i = 0; i < 10000; ++i) ++*counter.lock();
        });
    }
    for (auto& t : threads) t.join();
    auto g = counter.lock();
    EXPECT_FALSE(g.poisoned());
    EXPECT_EQ(*g, 80000);
}

TEST(Guarded, ExceptionThroughHeldGuardPoisons) {
    tavro::Guarded<int> value(1);
    try {
        auto g = value.lock();
        *g = 2;
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    auto g = value.lock();
    EXPECT_TRUE(g.poisoned());
    EXPECT_EQ(*g, 2);  // the data stays reachable
}

TEST(Guarded, GuardReleasedBeforeExceptionDoesNotPoison) {
    tavro::Guarded<int> value(1);
    try {
        { auto g = value.lock(); }
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(value.is_poisoned());
}

TEST(Guarded, GuardTakenWhileUnwindingDoesNotPoisonOnNormalExit) {
    tavro::Guarded<int> value(1);
    struct Cleanup {
        tavro::Guarded<int>& v;
        // The exception is already in flight when this guard is taken. Asking at release merely
        // whether some exception is active would poison here, although the guarded work completed.
        ~Cleanup() {
            auto g = v.lock();
            *g = 5;
        }  // runs during unwinding, exits normally
    };
    try {
        Cleanup c{value};
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(value.is_poisoned());
    EXPECT_EQ(*value.lock(), 5);
}

TEST(Guarded, PanicInNamedThreadPoisonsAndThreadReportsFailure) {
    tavro::Guarded<int> value(0);
    auto previous = tavro::take_panic_hook();
    tavro::set_panic_hook([](const tavro::PanicInfo&) {});
    auto handle = tavro::spawn_thread("poisoner", [&] {
        auto g = value.lock();
        tavro::panic("invariant broken");
    });
    ASSERT_TRUE(handle.has_value());
    // Joining first ensures that the panic has run its course before the old hook returns and the
    // poison flag is read.
    EXPECT_FALSE(handle->join());
    tavro::set_panic_hook(std::move(previous));
    EXPECT_TRUE(value.is_poisoned());
}

TEST(Guarded, TestHookPoisons) {
    tavro::Guarded<int> value(0);
    value.poison_for_test();
    EXPECT_TRUE(value.lock().poisoned());
}

}  // namespace

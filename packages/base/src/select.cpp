/*
 * Waits until one of several sources is ready or the timeout passes. Each round polls, registers a
 * callback with every source, sleeps and polls again, so a wake-up is only a hint and the index
 * comes from first_ready.
 */
#include "base/select.hpp"

#include <cstdint>
#include <random>

namespace tavro {

std::size_t random_index(std::size_t n) {
    if (n <= 1) return 0;
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return static_cast<std::size_t>(rng() % n);
}

namespace detail {

std::optional<std::size_t> select_wait(const std::vector<Readiness*>& sources,
                                       std::optional<std::chrono::steady_clock::duration> timeout) {
    const bool timed = timeout.has_value();
    // Fixed once, so wake-ups that find nothing ready do not extend the timeout.
    const auto deadline = timed ? std::chrono::steady_clock::now() + *timeout
                                : std::chrono::steady_clock::time_point::max();
    for (;;) {
        if (auto idx = first_ready(sources)) return idx;
        // The callbacks share ownership, since a source may call one after this function has
        // returned.
        auto waiter = std::make_shared<SelectWaiter>();
        for (Readiness* source : sources) {
            source->on_ready([waiter] {
                {
                    std::lock_guard<std::mutex> lock(waiter->mutex);
                    waiter->woken = true;
                }
                waiter->cv.notify_all();
            });
        }
        // Locked only after registering: a source may run its callback inside on_ready, and that
        // takes this mutex.
        std::unique_lock<std::mutex> lock(waiter->mutex);
        if (timed) {
            if (!waiter->cv.wait_until(lock, deadline, [&] { return waiter->woken; })) {
                lock.unlock();
                return first_ready(sources);
            }
        } else {
            waiter->cv.wait(lock, [&] { return waiter->woken; });
        }
    }
}

}  // namespace detail
}  // namespace tavro

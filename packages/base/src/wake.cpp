/*
 * Lets a thread sleep until it is notified or a deadline passes, with one futex word as the shared
 * state. Bit 0 says that a waiter is announced and the bits above count notifications. A waiter
 * calls prepare(), checks its condition, then gives the token to wait_until(); a notify() in
 * between changes the word, so it is not slept through.
 */
#include "base/wake.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

namespace tavro {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value, const timespec* timeout,
           std::uint32_t mask) {
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, timeout,
                     nullptr, mask);
}

}  // namespace

Wake::Token Wake::prepare() {
    return word_.fetch_or(1, std::memory_order_seq_cst) | 1u;
}

bool Wake::wait_until(Token token, Clock::time_point deadline) {
    // steady_clock is CLOCK_MONOTONIC, the clock of an absolute futex wait.
    const auto since_epoch = deadline.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    timespec at{};
    at.tv_sec = static_cast<time_t>(std::max<std::int64_t>(secs.count(), 0));
    at.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count());
    if (at.tv_nsec < 0) at.tv_nsec = 0;
    while ((word_.load(std::memory_order_acquire) | 1u) == token && Clock::now() < deadline) {
        const long rc = futex(word_, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, token, &at,
                              FUTEX_BITSET_MATCH_ANY);
        if (rc != 0 && errno == ETIMEDOUT) break;
    }
    // Withdraws the announcement and reads the count in one step, so a notification that races
    // with the timeout is still returned as true.
    const std::uint32_t now = word_.fetch_and(~1u, std::memory_order_acq_rel);
    return (now | 1u) != token;
}

void Wake::notify() {
    // Adding 2 changes the count and leaves bit 0 alone; without an announced waiter the system
    // call is skipped.
    const std::uint32_t old = word_.fetch_add(2, std::memory_order_seq_cst);
    if (old & 1u) (void)futex(word_, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, 0);
}

}  // namespace tavro

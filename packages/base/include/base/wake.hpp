#pragma once
// A wake-up word for one waiting thread (a futex). notify() takes no lock and never
// waits, so a real-time callback may call it; it enters the kernel only while a waiter
// has announced itself. A waiter calls prepare() before it checks the condition it
// waits for and then wait_until() with the token: a notify in between ends the wait at
// once, so none is lost.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tavro {

class Wake {
  public:
    using Clock = std::chrono::steady_clock;
    using Token = std::uint32_t;

    Wake() = default;
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    // Announces a wait; the token stands for the notifies seen so far.
    Token prepare();
    // Sleeps until a notify later than the token, the deadline, or a spurious wake-up;
    // true when a notify came. Ends the announcement.
    bool wait_until(Token token, Clock::time_point deadline);
    // Wakes the waiter, or makes its next wait return at once.
    void notify();
    // Notifies so far (wraps at 2^31).
    std::uint32_t notified() const { return word_.load(std::memory_order_relaxed) >> 1; }

  private:
    // Bit 0: a waiter announced itself; the bits above count notifies.
    std::atomic<std::uint32_t> word_{0};
};

}  // namespace tavro

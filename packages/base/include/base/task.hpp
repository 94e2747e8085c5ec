#pragma once
// Coroutine tasks on the async runtime, and what they await besides queues: deadlines,
// an abort signal, and receives with a time limit. Everything awaitable here is a
// readiness source, so any mix of them combines with async_select (channel_async.hpp).
//
//   TaskHandle h = runtime::spawn_abortable([](AbortSignal abort) -> Task<> {
//       Deadline tick(steady_clock::now() + 1s);
//       if (co_await async_select(tick, abort) == 1) co_return;  // aborted
//       ...
//   });
//   h.abort();  // the task sees the signal at its next await on it

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>  // Boost 1.74 awaitable.hpp needs std::exchange

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"

namespace tavro {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

using SteadyTime = std::chrono::steady_clock::time_point;

// Ready from the given instant on (a runtime timer wakes the waiter). Copies share one
// timer; it is released when the last copy goes.
class Deadline final : public detail::Readiness {
  public:
    explicit Deadline(SteadyTime at);
    SteadyTime at() const;
    bool ready() override;
    void on_ready(std::function<void()> callback) override;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// A one-way signal shared by a task and its handle: once raised it stays raised.
class AbortSignal final : public detail::Readiness {
  public:
    AbortSignal();
    void raise() const;
    bool raised() const;
    bool ready() override { return raised(); }
    void on_ready(std::function<void()> callback) override;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// The handle of an abortable task. abort() raises the task's signal; the task ends at its
// next await on it. Dropping the handle does not abort the task.
class TaskHandle {
  public:
    TaskHandle() = default;
    explicit TaskHandle(AbortSignal signal, std::shared_ptr<std::atomic<bool>> finished)
        : signal_(std::move(signal)), finished_(std::move(finished)) {}
    void abort() const {
        if (signal_) signal_->raise();
    }
    // The body has returned (or ended by an exception).
    bool is_finished() const { return finished_ && finished_->load(); }

  private:
    std::optional<AbortSignal> signal_;
    std::shared_ptr<std::atomic<bool>> finished_;
};

namespace runtime {
// Starts a detached task that is handed its abort signal.
TaskHandle spawn_abortable(std::function<Task<>(AbortSignal)> body);
// Awaits the instant.
Task<> sleep_until(SteadyTime at);
}  // namespace runtime

// What async_recv_until (channel_async.hpp) gives when the deadline passes first.
struct TimedOut {};

}  // namespace tavro

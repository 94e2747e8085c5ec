#pragma once
// What the call benchmarks share: a voice controller whose events are collected with their
// arrival times.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/runtime_asio.hpp"
#include "sylde/controller/controller.hpp"
#include "sylde_loopback_service.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline tavro::Uuid room_id(int n) {
    return *tavro::Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012d}", n));
}

// One voice controller on the shared runtime. Its events are kept with the time each arrived
// (by a reader that lives as long as the event queue).
class Party {
  public:
    struct Seen {
        sylde::VoiceEvent event;
        Clock::time_point at;
    };

    Party() {
        auto [handle, commands] = sylde::controller_channel();
        auto [events, event_rx] = sylde::event_channel();
        handle_.emplace(std::move(handle));
        // The controller's own handle feeds a queue of its own, so that dropping ours ends it.
        sylde::ControllerHandle own(tavro::channel<sylde::ControllerCommand>().first);
        tavro::runtime::spawn(
            sylde::Controller::run("tavro-bench", std::move(commands), std::move(events), own));
        std::thread([log = log_, rx = std::move(event_rx)]() mutable {
            while (auto event = rx.recv()) {
                std::lock_guard lock(log->mutex);
                log->seen.push_back({std::move(*event), Clock::now()});
                log->changed.notify_all();
            }
        }).detach();
    }
    Party(const Party&) = delete;
    Party& operator=(const Party&) = delete;

    bool send(sylde::ControllerCommand command) {
        return handle_->send(std::move(command)).has_value();
    }

    // How many events have arrived so far.
    std::size_t mark() {
        std::lock_guard lock(log_->mutex);
        return log_->seen.size();
    }

    // The first event from index `from` on that `wanted` accepts, waiting up to `limit`.
    std::optional<Seen> wait(std::size_t from,
                             const std::function<bool(const sylde::VoiceEvent&)>& wanted,
                             std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(log_->mutex);
        const auto end = Clock::now() + limit;
        for (std::size_t i = from;; ++i) {
            if (!log_->changed.wait_until(lock, end, [&] { return log_->seen.size() > i; }))
                return std::nullopt;
            if (wanted(log_->seen[i].event)) return log_->seen[i];
        }
    }

    // The last event from index `from` on that `wanted` accepts, of those arrived so far.
    std::optional<Seen> last(std::size_t from,
                             const std::function<bool(const sylde::VoiceEvent&)>& wanted) {
        std::lock_guard lock(log_->mutex);
        for (std::size_t i = log_->seen.size(); i-- > from;)
            if (wanted(log_->seen[i].event)) return log_->seen[i];
        return std::nullopt;
    }

    // The next connection state from index `from` on.
    std::optional<Seen> wait_state(std::size_t from, sylde::ConnectionState state,
                                   std::chrono::milliseconds limit = 30s) {
        return wait(
            from,
            [state](const sylde::VoiceEvent& e) {
                const auto* s = std::get_if<sylde::ConnectionStateEvent>(&e);
                return s && (s->state == state || s->state == sylde::ConnectionState::Failed);
            },
            limit);
    }

  private:
    struct Log {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Seen> seen;
    };
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
    std::optional<sylde::ControllerHandle> handle_;
};

inline bool is_state(const std::optional<Party::Seen>& seen, sylde::ConnectionState state) {
    if (!seen) return false;
    const auto* s = std::get_if<sylde::ConnectionStateEvent>(&seen->event);
    return s && s->state == state;
}

inline double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The value below which `q` (0..1) of the sorted values lie, by nearest rank.
inline double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(values.size()) + 0.999999);
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

}  // namespace bench

#pragma once
// Waiting on several receivers at once. The sources are polled starting at a random
// one, so a busy source cannot starve the others.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/channel.hpp"

namespace tavro {

// Uniform in [0, n); a fast per-thread generator (not for secrets).
std::size_t random_index(std::size_t n);

namespace detail {

struct SelectWaiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
};

inline std::optional<std::size_t> first_ready(const std::vector<Readiness*>& sources) {
    const std::size_t n = sources.size();
    const std::size_t start = random_index(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t idx = (start + i) % n;
        if (sources[idx]->ready()) return idx;
    }
    return std::nullopt;
}

std::optional<std::size_t> select_wait(const std::vector<Readiness*>& sources,
                                       std::optional<std::chrono::steady_clock::duration> timeout);

}  // namespace detail

// Blocks until one receiver is ready (has a value or has ended) and returns its
// index in argument order; the caller then takes the value with try_recv().
template <typename... Rx>
std::size_t select(Rx&... receivers) {
    std::vector<detail::Readiness*> sources{static_cast<detail::Readiness*>(&receivers)...};
    return *detail::select_wait(sources, std::nullopt);
}

// As select(), with a time limit; nullopt when nothing became ready in time.
template <typename Rep, typename Period, typename... Rx>
std::optional<std::size_t> select_for(std::chrono::duration<Rep, Period> timeout,
                                      Rx&... receivers) {
    std::vector<detail::Readiness*> sources{static_cast<detail::Readiness*>(&receivers)...};
    return detail::select_wait(
        sources, std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

}  // namespace tavro

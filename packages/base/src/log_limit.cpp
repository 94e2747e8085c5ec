/*
 * Admits up to burst_ events in each interval_ and counts the rest, handing that count out with
 * the next admitted event. Each limit registers itself while it lives, so that reset_rate_limits
 * can reach them all.
 */
#include "base/log_limit.hpp"

#include <fmt/format.h>

#include <set>

namespace tavro::log {
namespace {

struct Registry {
    std::mutex mutex;
    std::set<RateLimit*> limits;
};

// Never destroyed: call sites' limits end with the process in any order.
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

}  // namespace

RateLimit::RateLimit(std::size_t burst, std::chrono::steady_clock::duration interval, Clock clock)
    : burst_(burst), interval_(interval), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.limits.insert(this);
}

RateLimit::~RateLimit() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.limits.erase(this);
}

void RateLimit::reset() {
    std::lock_guard lock(mutex_);
    started_ = false;
    used_ = 0;
    dropped_ = 0;
}

void reset_rate_limits() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Locks are taken registry first, then limit. Holding the registry also keeps a limit from
    // being destroyed during its reset.
    for (RateLimit* limit : r.limits) limit->reset();
}

bool RateLimit::admit(std::uint64_t& dropped) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    // A window starts at an event, not on a fixed grid. With burst 2 and interval 10 s, events at
    // 0, 1, 2 and 12 s are admitted, admitted, refused, and admitted with dropped = 1.
    if (!started_ || now - window_ >= interval_) {
        started_ = true;
        window_ = now;
        used_ = 0;
    }
    if (used_ >= burst_) {
        ++dropped_;
        return false;
    }
    ++used_;
    dropped = dropped_;
    dropped_ = 0;
    return true;
}

std::string suppressed_line(std::uint64_t dropped) {
    return fmt::format("\u2026 {} similar lines suppressed", dropped);
}

}  // namespace tavro::log

/*
 * Detects a sender that leaves its allowance idle by keeping a signed byte credit worth at most
 * half a second of the budget rate. A send charges its size, then refills for the time since the
 * previous send, and the resulting level sets or clears the start time. Nothing runs between
 * sends, so an idle stretch shows only at the next one.
 */
#include "bwe/alr_detector/alr_detector.hpp"

#include <algorithm>
#include <string>

#include "base/fnum.hpp"
#include "rilk/core/fatal.hpp"

namespace rilk {
namespace {

// 1,000,000 bit/s gives 62,500 bytes.
std::int64_t half_second_bytes(Bitrate r) {
    return tavro::round_sat<std::int64_t>(r.bps * 0.5 / 8.0);
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

}  // namespace

AlrBudget::AlrBudget(Bitrate target_rate)
    : target_rate_(target_rate), max_bytes_(half_second_bytes(target_rate)) {
    if (max_bytes_ < 0)
        fatal("min > max. min = " + std::to_string(-max_bytes_) +
              ", max = " + std::to_string(max_bytes_));
}

void AlrBudget::set_target_rate(Bitrate r) {
    target_rate_ = r;
    max_bytes_ = half_second_bytes(r);
    if (max_bytes_ < 0)
        fatal("min > max. min = " + std::to_string(-max_bytes_) +
              ", max = " + std::to_string(max_bytes_));
    // A lower target cuts credit already built up. std::clamp needs its lower bound not above the
    // upper, hence the check first.
    bytes_remaining_ = std::clamp(bytes_remaining_, -max_bytes_, max_bytes_);
}

void AlrBudget::use(std::uint64_t size) {
    const std::int64_t s =
        size > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(size);
    bytes_remaining_ = std::max(sat_add(bytes_remaining_, -s), -max_bytes_);
}

void AlrBudget::fill(Duration dt) {
    const std::int64_t add = tavro::round_sat<std::int64_t>(
        std::chrono::duration<double>(dt).count() * target_rate_.bps / 8.0);
    if (can_build_up_underuse || bytes_remaining_ < 0) {
        bytes_remaining_ = std::min(sat_add(bytes_remaining_, add), max_bytes_);
    } else {
        bytes_remaining_ = std::min(add, max_bytes_);
    }
}

double AlrBudget::level() const {
    if (max_bytes_ == 0) return 0;
    return static_cast<double>(bytes_remaining_) / static_cast<double>(max_bytes_);
}

void AlrDetector::set_target(Bitrate target) {
    budget_.set_target_rate(target * kUsageRatio);
}

void AlrDetector::on_bytes_sent(std::uint64_t size, Instant now) {
    if (!last_send_time_) {
        last_send_time_ = now;
        return;
    }
    Duration dt = now - *last_send_time_;
    if (dt < Duration::zero()) dt = Duration::zero();
    last_send_time_ = now;
    // Charging before refilling matters at a full budget: with a limit of 40,625 bytes, sending
    // 1,250 and refilling 8,125 ends full, while the reverse order would end at 39,375.
    budget_.use(size);
    budget_.fill(dt);
    const double level = budget_.level();
    // The gap between the thresholds prevents flapping: a level of 0.6 neither starts nor ends the
    // state, and the start time is kept while it lasts.
    if (started_at_ && level < kStopLevel) {
        started_at_.reset();
    } else if (!started_at_ && level > kStartLevel) {
        started_at_ = now;
    }
}

}  // namespace rilk

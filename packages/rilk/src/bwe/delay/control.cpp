/*
 * Keeps a delay-based send rate that grows while the delay signal is normal and is cut on overuse.
 * Cuts also record the acknowledged rate at which they happened, as a mean and deviation in link_;
 * growth reads these to choose between a small step near that rate and compounding growth
 * elsewhere. A probe result bypasses both and sets the rate directly.
 */
#include "bwe/delay/control.hpp"

#include <algorithm>
#include <cmath>

#include "base/fnum.hpp"

namespace rilk {
namespace {

using std::chrono::milliseconds;
using tavro::fclamp;
using tavro::fmax_nan;
using tavro::fmin_nan;

constexpr Duration kUpdateInterval = milliseconds(25);

}  // namespace

void DelayControl::update(BandwidthUsage signal, std::optional<Bitrate> acked,
                          std::optional<Bitrate> probe, std::optional<Duration> rtt, Instant now) {
    next_update_ = now + kUpdateInterval;
    // A probe result wins even over an overuse signal, and needs no acknowledged rate.
    if (probe) {
        estimate_ = fclamp(probe->bps, kMinBitrate, kMaxBitrate);
        last_change_ = now;
        output_ = Bitrate(estimate_);
        return;
    }
    if (!acked) return;
    last_acked_ = acked->bps;
    if (rtt) rtt_ = rtt;
    switch (signal) {
        case BandwidthUsage::Overuse:
            decrease(acked->bps, now);
            break;
        case BandwidthUsage::Underuse:
            state_ = RateControlState::Hold;
            output_ = Bitrate(estimate_);
            break;
        case BandwidthUsage::Normal:
            // The state is still Decrease here only if the last cut was skipped as too soon, since
            // a completed one ends in Hold. Growth then waits for the next normal signal.
            if (state_ == RateControlState::Decrease) {
                state_ = RateControlState::Hold;
                output_ = Bitrate(estimate_);
            } else {
                increase(acked->bps, now);
            }
            break;
    }
}

void DelayControl::increase(double acked, Instant now) {
    state_ = RateControlState::Increase;
    // An estimate far above what is delivered is not raised further: at 1,000,000 acknowledged the
    // cutoff is 1,510,000. Moving last_change_ keeps the waiting time from counting towards a
    // later step.
    if (estimate_ >= 1.5 * acked + 10'000) {
        last_change_ = now;
        output_ = Bitrate(estimate_);
        return;
    }
    if (!last_change_) last_change_ = now;
    const Instant t0 = *last_change_;
    if (link_.mean && link_.deviation != 0 && acked > *link_.mean + 3 * link_.deviation)
        link_.forget();
    const double dt = std::max(0.0, secs(now - t0));
    double inc = 0;
    if (link_.mean && *link_.mean - 3 * link_.deviation <= acked &&
        acked <= *link_.mean + 3 * link_.deviation) {
        const double response = secs(rtt_.value_or(Duration::zero()) + milliseconds(100));
        const double alpha = 0.5 * std::min(dt / response, 1.0);
        const double frame = estimate_ / 30.0;
        const double packets = std::ceil(frame / 150.0);
        inc = packets > 0 ? (frame / packets) * alpha : 0;
    } else {
        // Up to 8 % per second: half a second at 1,000,000 adds about 39,230, and longer gaps
        // count as one second.
        inc = (std::pow(1.08, std::min(dt, 1.0)) - 1) * estimate_;
    }
    double next = fmin_nan(estimate_ + fmax_nan(inc, 1000), 1.5 * acked);
    next = fclamp(next, kMinBitrate, kMaxBitrate);
    estimate_ = next;
    output_ = Bitrate(next);
    last_change_ = now;
}

void DelayControl::decrease(double acked, Instant now) {
    state_ = RateControlState::Decrease;
    if (link_.mean && link_.deviation != 0 && *link_.mean - 3 * link_.deviation > acked) {
        link_.mean = acked;
        link_.variance = 0;
        link_.deviation = 0;
    } else if (link_.mean) {
        // The new rate dominates: mean 1,000,000 and acknowledged 900,000 give a mean of 905,000
        // and, from zero variance, a deviation of about 21,800.
        const double diff = acked - *link_.mean;
        *link_.mean += 0.95 * diff;
        link_.variance = (1 - 0.95) * (link_.variance + 0.95 * diff * diff);
        link_.deviation = std::sqrt(link_.variance);
    } else {
        link_.mean = acked;
    }
    if (last_change_) {
        const Duration r = std::clamp<Duration>(rtt_.value_or(milliseconds(100)), milliseconds(10),
                                                milliseconds(200));
        // One cut per round trip, so an earlier cut can take effect before the next, unless
        // delivery fell below half the estimate. The link statistics above are updated either way.
        if (now - *last_change_ < r && !(acked < 0.5 * estimate_)) return;
    }
    // Overuse never raises the rate: at an estimate of 1,000,000, acknowledged 900,000 gives
    // 765,000, while 1,300,000 leaves it unchanged.
    const double next = fclamp(fmin_nan(estimate_, 0.85 * acked), kMinBitrate, kMaxBitrate);
    estimate_ = next;
    output_ = Bitrate(next);
    last_change_ = now;
    state_ = RateControlState::Hold;
}

}  // namespace rilk

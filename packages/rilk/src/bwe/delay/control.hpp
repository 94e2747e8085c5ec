/*
 * Carries the delay-based bitrate estimate from one update to the next, together with the rate
 * state, the link capacity figures and their times. Callers pass a usage signal and, when they
 * have them, an acked rate, a probe result and a round trip to update, then read the outcome
 * through the const accessors. The due time is also in the callers' hands, through
 * set_next_update.
 */
#pragma once
// Additive-increase, multiplicative-decrease control of the delay-based estimate.

#include <cstdint>
#include <optional>

#include "bwe/delay/trendline.hpp"
#include "rilk/core/time_tricks.hpp"
#include "rilk/core/units.hpp"

namespace rilk {

enum class RateControlState : std::int8_t { Decrease = -1, Hold = 0, Increase = 1 };

struct LinkCapacity {
    std::optional<double> mean;
    double variance = 0;
    double deviation = 0;
    // Clears the mean and its spread together, so that an old variance is not paired with a new
    // mean.
    void forget() {
        mean.reset();
        variance = 0;
        deviation = 0;
    }
};

class DelayControl {
  public:
    // The output starts as the initial rate, so readers get a bitrate before the first update.
    explicit DelayControl(Bitrate initial)
        : estimate_(initial.bps), output_(initial), next_update_(already_happened()) {}

    void update(BandwidthUsage signal, std::optional<Bitrate> acked, std::optional<Bitrate> probe,
                std::optional<Duration> rtt, Instant now);

    std::optional<Bitrate> output() const { return output_; }
    Bitrate estimate() const { return Bitrate(estimate_); }
    RateControlState state() const { return state_; }
    const LinkCapacity& link_capacity() const { return link_; }
    std::optional<Instant> last_change() const { return last_change_; }
    Instant next_update() const { return next_update_; }
    void set_next_update(Instant t) { next_update_ = t; }

    static constexpr double kMinBitrate = 40'000;
    static constexpr double kMaxBitrate = 10'000'000'000.0;

  private:
    void increase(double acked, Instant now);
    void decrease(double acked, Instant now);

    double estimate_;
    RateControlState state_ = RateControlState::Increase;
    std::optional<double> last_acked_;
    std::optional<Duration> rtt_;
    std::optional<Instant> last_change_;
    LinkCapacity link_;
    std::optional<Bitrate> output_;
    Instant next_update_;
};

}  // namespace rilk

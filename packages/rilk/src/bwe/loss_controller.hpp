/*
 * Keeps a loss-based bitrate estimate and the history it is drawn from. Reports enter through
 * update, which stores the delay-based and acked rates before it adds the samples, because finish
 * relies on both. Traffic gathers in partial_ across reports, becomes an entry of obs_ when a
 * window closes, and from there drives the estimate and the state. The estimate can also be set
 * from outside, which leaves the state and any hold as they were.
 */
#pragma once
// The loss-based estimate: observations of sent and lost traffic, a choice among candidate
// bandwidths by a temporally weighted log-likelihood of the losses, and a small state machine
// that holds the estimate after a loss-driven decrease.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "rilk/core/time_tricks.hpp"
#include "rilk/core/units.hpp"

namespace rilk {

enum class LossControllerState : std::uint8_t { Increasing = 0, Decreasing = 1, DelayBased = 2 };

// A default entry is an empty slot: valid is false, and the calculations skip it.
struct LossObservation {
    std::uint64_t num_packets = 0;
    std::uint64_t size = 0;
    std::uint64_t num_lost = 0;
    std::uint64_t lost_size = 0;
    std::uint64_t num_received = 0;
    double sending_rate = -std::numeric_limits<double>::infinity();
    std::uint64_t id = 0;
    bool valid = false;
};

// One new record of a report as the controller sees it.
struct LossSample {
    std::uint64_t size = 0;
    bool received = false;
    Instant local_send_time{};
};

class LossController {
  public:
    static constexpr std::size_t kWindow = 15;
    static constexpr double kInf = std::numeric_limits<double>::infinity();

    explicit LossController(Bitrate initial) : estimate_(initial.bps) {}

    // Returns false when the early phase ended the update (no target recomputation follows).
    template <class Samples>
    bool update(const Samples& samples, std::uint64_t n, std::uint64_t l, Bitrate delay_based,
                std::optional<Bitrate> acked, bool probe, Instant first_feedback, Instant now);
    void reset_observations();

    double estimate() const { return estimate_; }
    void set_estimate(double e) { estimate_ = e; }
    double inherent_loss() const { return inherent_loss_; }
    std::optional<double> instant_upper_bound() const { return instant_upper_bound_; }
    LossControllerState state() const { return state_; }
    double delay_estimate() const { return delay_estimate_; }
    double max_bitrate() const { return max_bitrate_; }
    std::uint64_t observation_count() const { return observation_count_; }
    Duration hold_duration() const { return hold_duration_; }
    const std::array<LossObservation, kWindow>& observations() const { return obs_; }
    double average_loss() const;

    bool in_alr = false;
    // Taken together with recent_probe_limit: finish lowers its bound to the probe limit only when
    // both are set.
    std::optional<Instant> alr_start;
    std::optional<Bitrate> recent_probe_limit;

  private:
    bool begin(std::uint64_t n, std::uint64_t l, Bitrate delay_based, std::optional<Bitrate> acked,
               bool probe, Instant first_feedback, Instant now);
    void add(const LossSample& s);
    void finish();

    double estimate_;
    double inherent_loss_ = 0.01;
    // Infinity here and in acked_ means no value yet; finish tests for finite values before using
    // them as candidates or bounds.
    double delay_estimate_ = kInf;
    double acked_ = kInf;
    double max_bitrate_ = kInf;
    // Traffic since the last closed window, cleared only when an observation is stored or the
    // observations are reset.
    struct Partial {
        std::uint64_t packets = 0, lost = 0, size = 0, lost_size = 0;
    } partial_;
    std::optional<Instant> latest_send_;
    std::optional<Instant> window_start_;
    std::uint64_t observation_count_ = 0;
    std::optional<double> instant_upper_bound_;
    std::optional<Instant> last_reduced_;
    // Finite, unlike kInf, so it passes the finite check in finish, yet too large to limit a real
    // bitrate until finish sets it.
    double low_loss_limit_ = 18446744073709551616.0;
    std::optional<Instant> low_loss_limit_time_;
    std::optional<Instant> hold_until_;  // absent: minus infinity
    double hold_value_ = kInf;
    // Length of the next hold, not of the one running: finish doubles it right after using it.
    Duration hold_duration_ = std::chrono::milliseconds(300);
    LossControllerState state_ = LossControllerState::DelayBased;
    std::array<LossObservation, kWindow> obs_{};
};

template <class Samples>
bool LossController::update(const Samples& samples, std::uint64_t n, std::uint64_t l,
                            Bitrate delay_based, std::optional<Bitrate> acked, bool probe,
                            Instant first_feedback, Instant now) {
    if (!begin(n, l, delay_based, acked, probe, first_feedback, now)) return false;
    // Reset for each report, unlike window_start_, so finish sees only send times from these
    // samples. With no samples it stays absent and finish returns at once.
    latest_send_.reset();
    for (const LossSample& s : samples) add(s);
    finish();
    return true;
}

}  // namespace rilk

/*
 * Derives a bitrate estimate from packet loss. Each update runs begin, which may end it early,
 * then add for each sample, then finish, which does nothing more until the samples span enough
 * send time. When they do, finish stores an observation in a ring, scores candidate bitrates
 * against the stored observations, limits the winner and moves the state machine. Its timers run
 * on packet send times, not on the now passed to begin.
 */
#include "bwe/loss_controller.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/fnum.hpp"

namespace rilk {
namespace {

using std::chrono::milliseconds;
using tavro::fclamp;
using tavro::fmax_nan;
using tavro::fmin_nan;

constexpr Duration kObservationMin = milliseconds(250);
constexpr Duration kDelayedIncrease = milliseconds(300);
constexpr double kTemporalWeight = 0.9;
constexpr double kIubLossOffset = 0.05;
constexpr double kIubBalance = 100'000;
constexpr double kIlubOffset = 0.05;
constexpr double kIlubBalance = 100'000;
constexpr double kInherentLossMin = 0.001;
constexpr double kNewtonStep = 0.75;
constexpr double kHigherBwBias = 0.0002;
constexpr double kHigherLogBwBias = 0.02;
constexpr double kHighBwLossThreshold = 0.2;
constexpr double kBwPreferenceSmoothing = 0.002;

bool finite(double v) {
    return std::isfinite(v);
}

// Caps how much loss may be put down to the link itself at bitrate b: 0.15 at 1 Mbps, and 1 below
// roughly 105 kbps.
double inherent_loss_bound(double b) {
    if (b == 0) return 1.0;
    return std::min(kIlubOffset + kIlubBalance / b, 1.0);
}

// The newest observation has age 0 and weight 1; one ten observations older weighs about 0.35.
double weight(std::uint64_t age) {
    return std::pow(kTemporalWeight, static_cast<double>(age));
}

}  // namespace

// The observation count is kept, so ids go on rising and ages stay correct. Estimate, state and
// hold are untouched.
void LossController::reset_observations() {
    for (auto& o : obs_) o = LossObservation{};
    partial_ = Partial{};
    window_start_.reset();
    instant_upper_bound_.reset();
}

double LossController::average_loss() const {
    double num = 0;
    double den = 0;
    for (const auto& o : obs_) {
        if (!o.valid) continue;
        // A valid slot's id is below observation_count_, so this unsigned subtraction cannot wrap.
        const double w = weight(observation_count_ - 1 - o.id);
        num += w * static_cast<double>(o.lost_size);
        den += w * static_cast<double>(o.size);
    }
    return den == 0 ? 0.0 : num / den;
}

bool LossController::begin(std::uint64_t n, std::uint64_t l, Bitrate delay_based,
                           std::optional<Bitrate> acked, bool probe, Instant first_feedback,
                           Instant now) {
    // During the first two seconds, with loss of at most 0.1 percent, the estimate simply follows
    // the delay-based one and the samples are not recorded. An n of zero counts as no loss.
    if (now - first_feedback <= std::chrono::seconds(2) &&
        (n == 0 || static_cast<double>(l) / static_cast<double>(n) <= 0.001)) {
        estimate_ = delay_based.bps;
        return false;
    }
    if (probe) estimate_ = delay_based.bps;
    if (acked) acked_ = acked->bps;
    delay_estimate_ = delay_based.bps;
    return true;
}

void LossController::add(const LossSample& s) {
    partial_.packets += 1;
    partial_.size += s.size;
    if (!s.received) {
        partial_.lost += 1;
        partial_.lost_size += s.size;
    }
    if (!latest_send_ || s.local_send_time > *latest_send_) latest_send_ = s.local_send_time;
}

void LossController::finish() {
    // Close an observation once it spans enough send time.
    if (!latest_send_) return;
    const Instant s = *latest_send_;
    // The first report only sets the start of the window; its traffic stays in partial_ and counts
    // in the first observation.
    if (!window_start_) window_start_ = s;
    if (s <= *window_start_) return;
    const Duration duration = s - *window_start_;
    // A window that is too short keeps partial_ as it is, so traffic adds up over several reports
    // until more than 250 ms are covered.
    if (duration <= kObservationMin) return;
    window_start_ = s;
    LossObservation o;
    o.num_packets = partial_.packets;
    o.size = partial_.size;
    o.num_lost = partial_.lost;
    o.lost_size = partial_.lost_size;
    o.num_received = partial_.packets - partial_.lost;
    // 50,000 bytes over 0.5 s give 800 kbps.
    o.sending_rate = static_cast<double>(partial_.size) * 8.0 / secs(duration);
    o.id = observation_count_;
    o.valid = true;
    // The ring overwrites the oldest observation once 15 are stored.
    obs_[o.id % kWindow] = o;
    observation_count_ += 1;
    partial_ = Partial{};

    const double r = average_loss();
    double iub = max_bitrate_;
    // Average loss of 10 percent gives 100,000 / 0.05, a bound of 2 Mbps. Loss of 5 percent or
    // less sets no bound beyond the maximum.
    if (r > kIubLossOffset) iub = kIubBalance / (r - kIubLossOffset);
    instant_upper_bound_ = iub;

    const double e = estimate_;
    if (!finite(e)) return;
    const double d = delay_estimate_;
    const double a = acked_;
    std::vector<double> cands{1.02 * e, 1.0 * e, 0.95 * e};
    if (finite(d) && d > e) cands.push_back(d);
    if (finite(a)) cands.push_back(a * 1.0);
    if (finite(d) && d > e) cands.push_back(d * 1.0);

    // The window start was just moved to the latest send time, so w serves as the current time for
    // the timers below.
    const Instant w = *window_start_;
    double u = max_bitrate_;
    if (alr_start && recent_probe_limit && finite(recent_probe_limit->bps))
        u = fmin_nan(u, recent_probe_limit->bps);
    if (state_ != LossControllerState::DelayBased && finite(low_loss_limit_))
        u = fmin_nan(u, low_loss_limit_);
    u = fmin_nan(u, finite(iub) ? iub : max_bitrate_);
    if (finite(d)) u = fmin_nan(u, d);
    // After a reduction the bound loosens with time, by the acked rate for each second up to 60: 1
    // Mbps acked and 2 s elapsed add 2 Mbps.
    if (finite(a) && last_reduced_) {
        const double dt = std::min(60.0, std::max(0.0, secs(w - *last_reduced_)));
        u += a * 60.0 * dt / 60.0;
    }

    // Positive below 20 percent loss and negative above, so the bias favours higher bitrates while
    // loss is low and lower ones when it is high. At 10 percent it is 50.1, at 30 percent -49.9.
    const double f =
        std::fabs(kHighBwLossThreshold - r) + (kHighBwLossThreshold - r) / kBwPreferenceSmoothing;
    double best_b = 0;
    double best_obj = -kInf;
    bool have_best = false;
    double last_i = inherent_loss_;
    const bool any_obs = std::any_of(obs_.begin(), obs_.end(), [](auto& o) { return o.valid; });
    for (const double c : cands) {
        // The bound limits growth only: since it is at least e, it never pushes a candidate below
        // the present estimate.
        const double b = fmin_nan(c, fmax_nan(e, u));
        const double ub = inherent_loss_bound(b);
        double i = std::min(std::max(inherent_loss_, kInherentLossMin), ub);
        // Expected loss when sending at rate over a link of bitrate b: the excess is lost on top
        // of the inherent loss. At 2 Mbps over 1 Mbps with 0.01 inherent, p is 0.505. The clamp
        // keeps the divisions and logarithms finite.
        auto prob = [&](double rate, double inh) {
            double p = inh;
            if (rate > b) p = inh + (1 - inh) * (rate - b) / rate;
            return fclamp(std::isnan(p) ? inh : p, 1e-6, 0.999999);
        };
        if (any_obs) {
            // One damped Newton step moves i towards the loss that best explains the observations;
            // d1 and d2 are the slope and curvature of the log-likelihood.
            double d1 = 0;
            double d2 = 0;
            for (const auto& o : obs_) {
                if (!o.valid) continue;
                const double w1 = weight(observation_count_ - 1 - o.id);
                const double p = prob(o.sending_rate, i);
                const double lq = static_cast<double>(o.lost_size) / 1000.0;
                const double rq = static_cast<double>(o.size - o.lost_size) / 1000.0;
                d1 += w1 * (lq / p - rq / (1 - p));
                d2 -= w1 * (lq / (p * p) + rq / ((1 - p) * (1 - p)));
            }
            // The step needs a negative curvature, or it would divide by zero or move the wrong
            // way.
            if (!(d2 < 0)) d2 = -1e-6;
            const double next = i - kNewtonStep * d1 / d2;
            i = fclamp(std::isnan(next) ? i : next, kInherentLossMin, ub);
        }
        double obj = 0;
        const double bias =
            kHigherBwBias * f * b + kHigherLogBwBias * f * std::log(1 + std::max(b, 0.0));
        for (const auto& o : obs_) {
            if (!o.valid) continue;
            const double w1 = weight(observation_count_ - 1 - o.id);
            const double p = prob(o.sending_rate, i);
            const double lq = static_cast<double>(o.lost_size) / 1e6;
            const double rq = static_cast<double>(o.size - o.lost_size) / 1e6;
            const double tq = static_cast<double>(o.size) / 1e6;
            obj += w1 * (lq * std::log(p) + rq * std::log(1 - p)) + w1 * bias * tq;
        }
        // On a tie the earlier candidate stays, so the order of the list matters.
        if (!have_best || obj > best_obj) {
            best_obj = obj;
            best_b = b;
            have_best = true;
        }
        last_i = i;
    }
    double best = best_b;
    const double i_new = last_i;

    if (e > best) last_reduced_ = w;
    // When measured loss exceeds the inherent loss, the estimate may fall but not rise.
    if (r > i_new && best > e) best = e;
    if (state_ != LossControllerState::DelayBased && low_loss_limit_time_ &&
        *low_loss_limit_time_ + kDelayedIncrease > w)
        best = fmin_nan(best, low_loss_limit_);

    const LossControllerState s0 = state_;
    const bool rising = best > e || (best == e && s0 == LossControllerState::Increasing);
    if (s0 != LossControllerState::DelayBased && rising && finite(a)) {
        // Growth is tied to the acked rate, and more tightly near the held value: with 1 Mbps
        // acked and 0.9 Mbps held, 1.17 exceeds 1, so the cap is 1.2 Mbps rather than 1.5.
        const double cap = (finite(hold_value_) && hold_value_ * 1.3 > a) ? a * 1.2 : a * 1.5;
        best = fmax_nan(e, fmin_nan(best, cap));
        // If the cap flattens a rise to exactly e, one extra bit per second still makes it count
        // as rising below, so Decreasing can be left.
        if (s0 == LossControllerState::Decreasing && best == e) best = e + 1;
    }
    // While the hold lasts, the estimate may fall but cannot exceed the held value, and the state
    // stays Decreasing.
    if (s0 == LossControllerState::Decreasing && hold_until_ && *hold_until_ > w && best < d) {
        estimate_ = fmin_nan(best, hold_value_);
        inherent_loss_ = i_new;
        return;
    }
    const bool rising2 = best > e || (best == e && s0 == LossControllerState::Increasing);
    LossControllerState next;
    if (s0 != LossControllerState::DelayBased && rising2 && best < delay_estimate_ &&
        best < max_bitrate_) {
        next = LossControllerState::Increasing;
    } else if (best < d && best < max_bitrate_) {
        next = LossControllerState::Decreasing;
        // Only entry into Decreasing starts a hold; staying there does not extend it. Successive
        // entries hold for 300, 600 and 1200 ms, up to 60 s, until DelayBased resets the length.
        if (s0 != LossControllerState::Decreasing) {
            hold_until_ = w + hold_duration_;
            hold_value_ = best;
            hold_duration_ = std::min<Duration>(std::chrono::seconds(60), hold_duration_ * 2);
        }
    } else {
        state_ = LossControllerState::DelayBased;
        hold_until_.reset();
        hold_value_ = kInf;
        hold_duration_ = milliseconds(300);
        inherent_loss_ = i_new;
        estimate_ = best;
        return;
    }
    state_ = next;
    inherent_loss_ = i_new;
    estimate_ = best;
    // The limit is renewed only after more than 300 ms, so it restrains the updates in between. A
    // best of 1 Mbps sets it to 1.3 Mbps.
    if (!low_loss_limit_time_ || *low_loss_limit_time_ + kDelayedIncrease < w) {
        low_loss_limit_ = std::max(1.3 * best, 5000.0);
        low_loss_limit_time_ = w;
    }
}

}  // namespace rilk

/*
 * Turns acked packets into an overuse, normal or underuse signal. DelayEstimator::add collects
 * packets into the current group until one no longer fits, then measures the finished group
 * against the one before it and hands both time differences to Trendline::update. That call fits a
 * slope over a window of samples and judges it by a threshold, which it adapts only afterwards, so
 * a verdict rests on the threshold left by earlier calls.
 */
#include "bwe/delay/trendline.hpp"

#include <algorithm>
#include <cmath>

namespace rilk {
namespace {

using std::chrono::milliseconds;

constexpr double kSmoothing = 0.9;
constexpr double kThresholdGain = 4.0;
constexpr std::uint64_t kMaxDeltas = 1000;
constexpr std::uint64_t kDeltaFactorCap = 60;
constexpr Duration kOveruseTime = milliseconds(10);
constexpr double kKUp = 0.0087;
constexpr double kKDown = 0.039;

}  // namespace

void ArrivalGroup::add(const AckedPacket& p) {
    last_local_send_time = std::max(last_local_send_time, p.local_send_time);
    last_remote_recv_time = std::max(last_remote_recv_time, p.remote_recv_time);
    count += 1;
}

bool ArrivalGroup::add_packet(const AckedPacket& p) {
    if (!first_local_send_time) {
        first_local_send_time = p.local_send_time;
        first_remote_recv_time = p.remote_recv_time;
        last_local_send_time = p.local_send_time;
        last_remote_recv_time = p.remote_recv_time;
        count = 1;
        return false;
    }
    // A packet sent before the group began is ignored: it neither joins nor closes the group.
    if (p.local_send_time < *first_local_send_time) return false;
    if (p.local_send_time == last_local_send_time) {
        add(p);
        return false;
    }
    const Duration send_delta = p.local_send_time - last_local_send_time;
    const Duration recv_delta = p.remote_recv_time - last_remote_recv_time;
    // Packets that arrive closer together than they were sent belong to one burst. Sent 6 ms and
    // received 1 ms after the last one, a packet joins even if the group already spans more than 5
    // ms of send time.
    if (recv_delta - send_delta < Duration::zero() && recv_delta <= milliseconds(5) &&
        p.remote_recv_time - first_remote_recv_time < milliseconds(100)) {
        add(p);
        return false;
    }
    if (p.local_send_time - *first_local_send_time > milliseconds(5)) return true;
    add(p);
    return false;
}

void DelayEstimator::add(const AckedPacket& p) {
    if (!current.add_packet(p)) return;
    std::optional<std::pair<Duration, Duration>> deltas;
    if (previous) {
        deltas.emplace(current.last_remote_recv_time - previous->last_remote_recv_time,
                       current.last_local_send_time - previous->last_local_send_time);
    }
    // Read before current is replaced, since the trendline needs the finished group's arrival
    // time.
    const Instant at = current.last_remote_recv_time;
    previous = current;
    current = ArrivalGroup{};
    current.add_packet(p);
    if (deltas) trendline.update(deltas->first, deltas->second, at);
}

void Trendline::update(Duration recv_delta, Duration send_delta, Instant at) {
    // Positive when the delay grows: groups sent 5 ms apart and received 7 ms apart add 2 ms.
    const double delta_ms = 1000.0 * secs(recv_delta) - 1000.0 * secs(send_delta);
    num_deltas_ = std::min(num_deltas_ + 1, kMaxDeltas);
    accumulated_delay_ms_ += delta_ms;
    smoothed_delay_ms_ = kSmoothing * smoothed_delay_ms_ + (1 - kSmoothing) * accumulated_delay_ms_;
    if (!first_arrival_) first_arrival_ = at;
    const double x = std::chrono::duration<double, std::milli>(at - *first_arrival_).count();

    // Kept sorted by arrival: after the last sample at or before x.
    auto pos = history_.end();
    while (pos != history_.begin() && std::prev(pos)->remote_recv_time_ms > x) --pos;
    history_.insert(pos, Timing{at, x, smoothed_delay_ms_});
    while (history_.size() > kWindow) history_.pop_front();
    // Until 20 samples exist, the state stays Normal and the threshold keeps its starting value.
    if (history_.size() < kWindow) return;

    double mx = 0;
    double my = 0;
    for (const auto& t : history_) {
        mx += t.remote_recv_time_ms;
        my += t.smoothed_delay_ms;
    }
    mx /= static_cast<double>(history_.size());
    my /= static_cast<double>(history_.size());
    double num = 0;
    double den = 0;
    for (const auto& t : history_) {
        num += (t.remote_recv_time_ms - mx) * (t.smoothed_delay_ms - my);
        den += (t.remote_recv_time_ms - mx) * (t.remote_recv_time_ms - mx);
    }
    // If all samples share one arrival time, no line can be fitted, so the last slope stands in.
    const double slope = den != 0 ? num / den : prev_slope_;

    if (num_deltas_ < 2) {
        state_ = BandwidthUsage::Normal;
        return;
    }
    // The slope counts for more as deltas build up, to a limit of 60: a slope of 0.06 gives 4.8
    // after 20 deltas and 14.4 from 60 on.
    const double modified =
        static_cast<double>(std::min(num_deltas_, kDeltaFactorCap)) * slope * kThresholdGain;
    if (modified > threshold_) {
        // The first sample above the threshold counts for half its send delta. With deltas of 8 ms
        // the time is 4 ms, then 12 ms, which passes the 10 ms limit on the second sample.
        if (!time_over_using_) {
            time_over_using_ = send_delta / 2;
            overuse_count_ = 1;
        } else {
            *time_over_using_ += send_delta;
            overuse_count_ += 1;
        }
        // Requires a slope still rising. Until this holds, state_ keeps its earlier value.
        if (*time_over_using_ > kOveruseTime && overuse_count_ > 1 && slope > prev_slope_) {
            time_over_using_.reset();
            state_ = BandwidthUsage::Overuse;
        }
    } else {
        time_over_using_.reset();
        state_ = modified < -threshold_ ? BandwidthUsage::Underuse : BandwidthUsage::Normal;
    }
    prev_slope_ = slope;

    if (!last_threshold_update_) last_threshold_update_ = at;
    const double am = std::fabs(modified);
    // A far outlier leaves the threshold alone, but the time still advances so the next step does
    // not cover this gap.
    if (am > threshold_ + 15) {
        last_threshold_update_ = at;
        return;
    }
    std::int64_t dt_ms = 0;
    if (at > *last_threshold_update_) {
        dt_ms = std::chrono::duration_cast<milliseconds>(at - *last_threshold_update_).count();
    }
    dt_ms = std::min<std::int64_t>(dt_ms, 100);
    // The threshold falls faster than it rises. From 12.5, a value of 20 after 50 ms lifts it by
    // 7.5 * 0.0087 * 50, about 3.3.
    const double k = am < threshold_ ? kKDown : kKUp;
    threshold_ += (am - threshold_) * k * static_cast<double>(dt_ms);
    threshold_ = std::clamp(threshold_, 6.0, 600.0);
    last_threshold_update_ = at;
}

}  // namespace rilk

/*
 * Turns a feedback report into a new target bitrate. The report's new records are split into loss
 * samples and received packets; the packets feed the acknowledged rate, the delay trend and the
 * round-trip time, and these drive the delay controller. Its output then bounds the loss
 * controller, and the target is normally the lower of the two results. The order matters because
 * each stage reads what the stages before it have just updated. A changed target is passed on to
 * the probe controller and the idle-capacity budget.
 */
#include "bwe/bwe.hpp"

#include <algorithm>
#include <cmath>

#include "base/fnum.hpp"

namespace rilk {
namespace {

using tavro::fmin_nan;

}  // namespace

Bwe::Bwe(Bitrate initial) : delay_control(initial), loss(initial), alr(initial) {}

std::optional<Duration> Bwe::rtt() const {
    if (smoothed_rtt) return Duration(tavro::sat_cast<std::int64_t>(*smoothed_rtt * 1e9));
    if (rtt_samples.empty()) return std::nullopt;
    Duration sum{0};
    for (const Duration d : rtt_samples) sum += d;
    return sum / static_cast<std::int64_t>(rtt_samples.size());
}

void Bwe::apply_feedback(const TwccReportView& view, Instant now) {
    if (!first_feedback) first_feedback = now;

    // New records of this report.
    acked_scratch_.clear();
    loss_scratch_.clear();
    updated_clusters.clear();
    std::uint64_t n = 0;
    std::uint64_t l = 0;
    Duration feedback_rtt{0};
    view.for_each([&](const TwccSendRecord& r) {
        // Skipping records already reported keeps packets from being counted twice in the loss and
        // rate figures.
        if (!view.is_new(r)) return;
        ++n;
        const bool received = r.recv_report->remote_recv_time.has_value();
        loss_scratch_.push_back(LossSample{r.size, received, r.local_send_time});
        if (!received) {
            ++l;
            return;
        }
        if (r.packet_id.cluster) {
            const TwccClusterId id = *r.packet_id.cluster;
            auto it = std::find_if(cluster_stats.begin(), cluster_stats.end(),
                                   [&](const auto& s) { return s.request.id == id.v; });
            if (it != cluster_stats.end()) {
                it->add(r);
                // Moving the id to the back orders the clusters by their latest packet, without
                // duplicates; past the cap the one untouched for longest is dropped.
                auto u = std::find(updated_clusters.begin(), updated_clusters.end(), id);
                if (u != updated_clusters.end()) updated_clusters.erase(u);
                updated_clusters.push_back(id);
                if (updated_clusters.size() > kUpdatedClusters) updated_clusters.pop_front();
            }
        }
        acked_scratch_.push_back(AckedPacket{r.packet_id.seq.v, r.size, r.local_send_time,
                                             *r.recv_report->remote_recv_time,
                                             r.recv_report->local_recv_time});
        const Duration d = r.recv_report->local_recv_time - r.local_send_time;
        if (d > feedback_rtt) feedback_rtt = d;
    });

    // Probe results.
    std::optional<Bitrate> probe_result;
    for (const TwccClusterId id : updated_clusters) {
        auto it = std::find_if(cluster_stats.begin(), cluster_stats.end(),
                               [&](const auto& s) { return s.request.id == id.v; });
        if (it == cluster_stats.end()) continue;
        const std::optional<Bitrate> r = it->evaluate();
        if (!r) continue;
        // A later cluster overwrites an earlier one, so the result comes from the evaluated
        // cluster whose packet was seen last.
        probe_result = r;
        const ProbeKind k = it->request.kind;
        if ((k == ProbeKind::AllocationAlr || k == ProbeKind::PeriodicAlr) &&
            std::isfinite(r->bps)) {
            // The larger bitrate is kept but the time is renewed: 3 Mbit/s followed by 2 Mbit/s
            // stays 3 Mbit/s with the newer time.
            const Bitrate m = recent_probe ? std::max(recent_probe->first, *r) : *r;
            recent_probe = std::make_pair(m, now);
        }
    }
    last_probe_result = probe_result;

    // The acknowledged-rate window is discarded when receive time goes backwards, so the packets
    // must be sorted first. Send time and then sequence number settle ties.
    std::stable_sort(acked_scratch_.begin(), acked_scratch_.end(),
                     [](const AckedPacket& a, const AckedPacket& b) {
                         if (a.remote_recv_time != b.remote_recv_time)
                             return a.remote_recv_time < b.remote_recv_time;
                         if (a.local_send_time != b.local_send_time)
                             return a.local_send_time < b.local_send_time;
                         return a.seq < b.seq;
                     });
    for (const AckedPacket& p : acked_scratch_) acked.update(p);
    for (const AckedPacket& p : acked_scratch_) delay.add(p);

    if (!acked_scratch_.empty()) {
        rtt_samples.push_back(feedback_rtt);
        while (rtt_samples.size() > kRttSamples) rtt_samples.pop_front();
        const double x = secs(feedback_rtt);
        if (!smoothed_rtt) {
            smoothed_rtt = x;
        } else {
            // The difference is taken before the average moves. A smoothed 100 ms and a new 180 ms
            // give 110 ms; starting from zero variance, the deviation becomes about 26 ms, stored
            // in seconds.
            const double diff = x - *smoothed_rtt;
            *smoothed_rtt += 0.125 * diff;
            rtt_variance = (1 - 0.125) * (rtt_variance + 0.125 * diff * diff);
            rtt_deviation = std::sqrt(rtt_variance);
        }
    }

    delay_control.update(delay.trendline.state(), acked.estimate(), probe_result, rtt(), now);
    last_feedback = now;

    const std::optional<Bitrate> delay_out = delay_control.output();
    // Without a delay-based rate the loss controller is not run, and this report's loss samples
    // are gone once the next report clears the scratch list.
    if (!delay_out) return;
    if (!loss.update(loss_scratch_, n, l, *delay_out, acked.estimate(), probe_result.has_value(),
                     *first_feedback, now))
        return;

    const double e = loss.estimate();
    if (std::isfinite(e)) {
        double capped = e;
        if (loss.observation_count() > 0) {
            const double d = loss.delay_estimate();
            if (std::isfinite(d)) capped = fmin_nan(capped, d);
            const std::optional<double> iub = loss.instant_upper_bound();
            capped = fmin_nan(capped, iub && std::isfinite(*iub) ? *iub : loss.max_bitrate());
        }
        // The loss estimate is pulled down only if it would still exceed the delay-based rate
        // after its own caps. With an estimate of 3 Mbit/s and a delay rate of 2, a cap of 2.5
        // resets it to 2, while a cap of 1.8 leaves it at 3.
        if (capped > delay_out->bps) loss.set_estimate(delay_out->bps);
    }
    update_target(now);
}

// The loss-based rate under its own caps, or nothing while the estimate is not finite. The maximum
// bitrate stands in when no finite instant upper bound exists; before the first observation no cap
// applies.
std::optional<double> Bwe::loss_candidate() const {
    const double e = loss.estimate();
    if (!std::isfinite(e)) return std::nullopt;
    double r = e;
    if (loss.observation_count() > 0) {
        const double d = loss.delay_estimate();
        if (std::isfinite(d)) r = fmin_nan(r, d);
        const std::optional<double> iub = loss.instant_upper_bound();
        r = fmin_nan(r, iub && std::isfinite(*iub) ? *iub : loss.max_bitrate());
    }
    return r;
}

std::optional<Bitrate> Bwe::estimate() const {
    const std::optional<Bitrate> d = delay_control.output();
    // In this state the loss-based rate is ignored, even when the delay-based one is absent.
    if (loss.state() == LossControllerState::DelayBased) return d;
    const std::optional<double> r = loss_candidate();
    if (d && r) return Bitrate(fmin_nan(d->bps, *r));
    if (d) return d;
    if (r) return Bitrate(*r);
    return std::nullopt;
}

std::optional<Bitrate> Bwe::update_target(Instant now) {
    std::optional<Bitrate> t = estimate();
    if (!t) return std::nullopt;
    // Never negative or NaN, whatever the reports said.
    if (!(t->bps >= 0)) t = Bitrate(0);
    // An equal target leaves before the probe controller or the idle-capacity budget is touched.
    if (last_target == t) return t;
    // Overuse takes precedence over the loss state; 3 is the value of LimitReason::DelayOveruse.
    const std::uint8_t code = delay.trendline.state() == BandwidthUsage::Overuse
                                  ? std::uint8_t{3}
                                  : static_cast<std::uint8_t>(loss.state());
    const std::optional<Bitrate> rep = probe.reported;
    // The band is centred on the last reported value, not the last target, so small steps add up:
    // after reporting 1,000,000, a target of 1,040,000 stays quiet and a following 1,060,000 is
    // reported.
    const bool outside = rep && (t->bps < 0.95 * rep->bps || t->bps > 1.05 * rep->bps);
    if ((!rep && t->bps != 0) || outside || code != probe.limit_reason) {
        probe.reported = t;
        probe.limit_reason = code;
        probe.wakeup = now;
        probe.clear_caches();
    }
    alr.set_target(*t);
    last_target = t;
    return t;
}

}  // namespace rilk

/*
 * Decides when to probe for more bandwidth, paces each probe and turns its feedback into a
 * bitrate. ProbeControl::run tries its triggers in a fixed order; a trigger queues requests
 * through push, and run hands out at most one per call. A request sets the size and pace of a
 * ProbeCluster, while ProbeClusterStats gathers the feedback records and evaluates them. The
 * triggers read max_allocated and reported without checking them, so both must be set first, as
 * run makes sure.
 */
#include "bwe/probe/probe.hpp"

#include <algorithm>
#include <cmath>

#include "base/fnum.hpp"

namespace rilk {
namespace {

using std::chrono::seconds;
using tavro::fmin_nan;

Duration from_secs(double s) {
    return Duration(tavro::sat_cast<std::int64_t>(s * 1e9));
}

constexpr double kMinProbe = 5000;

}  // namespace

// Paces by bytes already sent: 3000 bytes at 2 Mbps put the next send 12 ms after the start, but
// no sooner than min_probe_delta after the last padding. A target that is not positive never comes
// due.
Instant ProbeCluster::next_send_time() const {
    if (!start_time) return already_happened();
    if (!(request.target.bps > 0)) return not_happening();
    const Instant by_rate =
        *start_time + from_secs(static_cast<double>(bytes_sent) * 8.0 / request.target.bps);
    return std::max(by_rate, last_padding_time + request.min_probe_delta);
}

// A probe of 15 ms at 2 Mbps wants 3750 bytes.
std::uint64_t ProbeCluster::wanted_bytes() const {
    return tavro::round_sat<std::uint64_t>(secs(request.min_probe_duration) * request.target.bps *
                                           0.125);
}

bool ProbeCluster::complete() const {
    return start_time && packets_sent >= request.min_packets && bytes_sent >= wanted_bytes();
}

void ProbeClusterStats::add(const TwccSendRecord& r) {
    const Instant s = r.local_send_time;
    // The record must carry a receive report with a remote receive time, as neither is checked
    // here.
    const Instant v = *r.recv_report->remote_recv_time;
    if (!first_send || s < *first_send) first_send = s;
    if (!last_send || s >= *last_send) {
        last_send = s;
        last_send_size = r.size;
    }
    if (!first_recv || v <= *first_recv) {
        first_recv = v;
        first_recv_size = r.size;
    }
    if (!last_recv || v > *last_recv) last_recv = v;
    bytes += r.size;
    packets += 1;
}

std::optional<Bitrate> ProbeClusterStats::evaluate() const {
    if (packets < 4) return std::nullopt;
    // With the default of 5 packets, floor(0.8 * 5) makes 4 enough.
    if (static_cast<double>(packets) < std::floor(0.8 * static_cast<double>(request.min_packets)))
        return std::nullopt;
    const double expected = std::round(secs(request.min_probe_duration) * request.target.bps / 8.0);
    if (static_cast<double>(bytes) < std::trunc(0.8 * expected)) return std::nullopt;
    if (!first_send || !last_send || !first_recv || !last_recv) return std::nullopt;
    Duration send_iv = *last_send - *first_send;
    if (send_iv < Duration::zero()) send_iv = Duration::zero();
    if (send_iv == Duration::zero() || send_iv > seconds(1)) return std::nullopt;
    const Duration recv_iv = *last_recv - *first_recv;
    if (!(recv_iv > Duration::zero()) || recv_iv > seconds(1)) return std::nullopt;
    // Keeps the unsigned subtractions below from wrapping and leaves at least one byte to measure.
    if (bytes < last_send_size + 1 || bytes < first_recv_size + 1) return std::nullopt;
    // The interval runs from first to last packet, so one packet's bytes lie outside it: the last
    // when sending, the first when receiving. Five packets of 1000 bytes over 16 ms are 4000
    // bytes, or 2 Mbps.
    const double send_rate = static_cast<double>(bytes - last_send_size) * 8.0 / secs(send_iv);
    const double recv_rate = static_cast<double>(bytes - first_recv_size) * 8.0 / secs(recv_iv);
    if (recv_rate / send_rate > 2.0) return std::nullopt;
    // Receiving clearly slower than sending suggests the link was filled, so the result stays a
    // little under the received rate: 2 Mbps sent and 1.5 received give 1.425.
    if (recv_rate < 0.9 * send_rate) return Bitrate(0.95 * recv_rate);
    return Bitrate(std::min(send_rate, recv_rate));
}

void ProbeControl::mark(double bps, ProbeKind kind, Instant now) {
    at_probe = reported;
    last_probe_time = now;
    min_to_probe_further = Bitrate(0.7 * bps);
    last_kind = kind;
}

// Limits the rate to twice the allocation. A rate under 5000 or NaN queues nothing and leaves the
// probe marks unchanged.
void ProbeControl::push(double bps, ProbeKind kind, Instant now) {
    const double rate = fmin_nan(bps, 2 * max_allocated->bps);
    if (!(rate >= kMinProbe)) return;
    ProbeRequest r;
    r.id = next_id++;
    r.target = Bitrate(rate);
    r.kind = kind;
    requests.push_back(r);
    mark(rate, kind, now);
}

bool ProbeControl::waiting_guard(Instant now) const {
    return last_probe_time &&
           (last_kind == ProbeKind::Initial || last_kind == ProbeKind::Further) &&
           now - *last_probe_time <= seconds(1);
}

bool ProbeControl::initial(Instant now) {
    if (at_probe) return false;
    const double e = reported->bps;
    push(3.0 * e, ProbeKind::Initial, now);
    push(6.0 * e, ProbeKind::Initial, now);
    // Set even if both pushes were refused, so this trigger does not fire again until probing is
    // switched off and on.
    if (!at_probe) at_probe = reported;
    return true;
}

bool ProbeControl::further(Instant now) {
    if (!requests.empty() || !last_probe_time) return false;
    const double e = reported->bps;
    const double a = max_allocated->bps;
    // The estimate must have reached 70 percent of the last probed rate: after a 1.8 Mbps probe,
    // at least 1.26 Mbps.
    if (!(e >= min_to_probe_further.bps)) return false;
    if (at_probe && *at_probe == reported && now - *last_probe_time < seconds(1)) return false;
    const double target = limit_reason == 0 ? 1.5 * 1.05 * e : 2.0 * e;
    // Stops once the last probe was already at the ceiling of twice the allocation.
    if (target >= 2 * a && min_to_probe_further.bps >= 0.7 * 2 * a) return false;
    push(fmin_nan(target, 2 * a), ProbeKind::Further, now);
    return true;
}

bool ProbeControl::allocation(Instant now) {
    if (waiting_guard(now) || !in_alr()) return false;
    const std::optional<Bitrate> prev = prev_allocated;
    // Updated only when the check gets this far, so a raise made outside ALR still shows as a
    // raise at the next check inside it.
    prev_allocated = max_allocated;
    const double e = reported->bps;
    const double a = max_allocated->bps;
    if (e < a && prev && a > prev->bps) {
        push(std::min({1.0 * a, 2.0 * e, 2 * a}), ProbeKind::AllocationAlr, now);
        return true;
    }
    return false;
}

bool ProbeControl::drop_recovery(Instant now) {
    if (waiting_guard(now)) return false;
    const double e = reported->bps;
    if (!drop_time) {
        // A drop is a fall below 66 percent of the previous estimate, such as 1 Mbps to 600 kbps.
        // It is remembered for 5 s, so later runs can still probe, here at 850 kbps.
        if (!prev_estimate || !(e < 0.66 * prev_estimate->bps)) return false;
        drop_from = *prev_estimate;
        drop_time = now;
    }
    if (now - *drop_time > seconds(5)) {
        drop_time.reset();
        return false;
    }
    // Whole seconds are compared, so an ALR that ended just under 3 s ago still counts as recent.
    const bool recent_alr =
        in_alr() || (alr_end && std::chrono::duration_cast<seconds>(now - *alr_end).count() <= 2);
    if (!recent_alr) return false;
    if (last_probe_time && now - *last_probe_time < seconds(5)) return false;
    push(0.85 * drop_from.bps, ProbeKind::DropRecovery, now);
    drop_time.reset();
    return true;
}

bool ProbeControl::alr_periodic(Instant now) {
    if (waiting_guard(now) || !in_alr()) return false;
    if (last_probe_time && now - *last_probe_time < seconds(5)) return false;
    push(2.0 * max_allocated->bps, ProbeKind::PeriodicAlr, now);
    return true;
}

bool ProbeControl::stale(Instant now) {
    if (waiting_guard(now) || in_alr() || !estimate_changed_at) return false;
    const double e = reported->bps;
    const double a = max_allocated->bps;
    if (!(a > e) || now - *estimate_changed_at < seconds(15)) return false;
    if (last_stale_check && now - *last_stale_check < seconds(15)) return false;
    push(std::min(2 * e, 2 * a), ProbeKind::Stale, now);
    last_stale_check = now;
    return true;
}

// A cached time that is still ahead is returned unchanged, so frequent calls do not keep pushing
// the wakeup back.
Instant ProbeControl::next_wakeup(Instant now) {
    // A cached wakeup that has passed is computed afresh: kept, it would ask for a timer run
    // at once on every call until a target change cleared it.
    auto cached = [&](std::optional<Instant>& c, Duration d) {
        if (!c || *c <= now) c = now + d;
        return *c;
    };
    if (last_probe_time && (last_kind == ProbeKind::Initial || last_kind == ProbeKind::Further))
        return cached(cached_1s, seconds(1));
    if (in_alr()) return cached(cached_5s, seconds(5));
    return cached(cached_15s, seconds(15));
}

void ProbeControl::wake_now() {
    wakeup = already_happened();
    clear_caches();
}

void ProbeControl::set_probing_allowed(bool allowed) {
    if (allowed == probing_allowed) return;
    probing_allowed = allowed;
    if (allowed) {
        wake_now();
        return;
    }
    // Clearing at_probe lets the initial probes run again once probing is allowed.
    requests.clear();
    max_allocated.reset();
    reported.reset();
    prev_estimate.reset();
    estimate_changed_at.reset();
    last_stale_check.reset();
    at_probe.reset();
    clear_caches();
    wakeup = not_happening();
}

std::optional<ProbeRequest> ProbeControl::run(Instant now) {
    wakeup = not_happening();
    if (!probing_allowed || !max_allocated || !reported) return std::nullopt;
    std::optional<ProbeRequest> taken;
    // A waiting request goes out before any trigger is tried. Otherwise the first trigger to
    // return true ends the search.
    if (!requests.empty()) {
        taken = requests.front();
        requests.pop_front();
    } else if (std::isfinite(reported->bps) && (limit_reason == 0 || limit_reason == 2)) {
        (void)(initial(now) || further(now) || allocation(now) || drop_recovery(now) ||
               alr_periodic(now) || stale(now));
    }
    // Must follow the triggers: drop_recovery compares the new estimate with the previous one,
    // which this overwrites.
    if (!prev_estimate || *prev_estimate != *reported) {
        prev_estimate = reported;
        estimate_changed_at = now;
    }
    wakeup = next_wakeup(now);
    // Asks for another run at once. The initial trigger can queue two requests: the first is
    // returned now, the second on the next run.
    if (!requests.empty()) {
        wake_now();
        if (!taken) {
            taken = requests.front();
            requests.pop_front();
        }
    }
    return taken;
}

}  // namespace rilk

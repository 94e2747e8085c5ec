/*
 * Decides which stream may send next and when to wake up again. The leaky pacer snapshots the
 * queues on each timeout, pays down its byte debts for the time passed, settles the pacing rate,
 * and then either adds padding to a stream or picks a queue. The caller takes the choice, sends,
 * and reports the size through on_sent, which raises the debts and advances the current probe.
 * After a choice is taken, no other is handed out until the next handle_timeout. The null pacer
 * has no rates and simply takes turns by last send time.
 */
#include "pacer/pacer.hpp"

#include <algorithm>
#include <cmath>

#include "base/fnum.hpp"
#include "rilk/core/fatal.hpp"

namespace rilk {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

Duration secs_to_duration(double s) {
    return Duration(tavro::sat_cast<std::int64_t>(s * 1e9));
}

// Half a second's worth of bytes at a rate in bits per second: 1,000,000 gives 62,500.
std::int64_t half_second_of(double rate) {
    return tavro::round_sat<std::int64_t>(rate * 0.5 * 0.125);
}

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // A sum overflows only when both operands have the same sign, so the sign of b tells which end
    // to clamp to.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

std::int64_t to_i64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

}  // namespace

void LeakyPacer::set_rates(Bitrate estimate, bool padding_allowed) {
    padding_rate = padding_allowed ? kPaddingRate : 0;
    // Pacing runs 10 % above the estimate, so 1,000,000 gives 1,100,000, and not below the padding
    // rate. It takes effect at the next handle_timeout.
    base_rate = tavro::fmax_nan(1.1 * estimate.bps, padding_rate);
}

void LeakyPacer::handle_timeout(Instant now, TxStreams& streams) {
    poll_pending = false;
    next_poll.reset();
    queue_states.clear();
    for (const auto& s : streams) {
        SendQueue& q = s->send_queue();
        QueueState st;
        st.snapshot_time = now;
        const std::uint64_t pad = s->padding;
        // Rounds up to packets of 800 bytes, so 900 bytes of padding count as two.
        const std::uint64_t pad_packets = (pad + 799) / 800;
        // Requested repairs count as queued media, so they do not wait for the next frame.
        std::uint64_t resend_bytes = 0;
        for (const auto& r : s->resends()) resend_bytes += r.payload_len;
        const std::uint64_t media = q.unsent_count() + s->resends().size();
        // Each padding packet adds 5 ms of queue time; the cap on the count keeps the product well
        // inside 64 bits.
        st.queue_time =
            q.queue_time() + milliseconds(5) * static_cast<std::int64_t>(
                                                   std::min<std::uint64_t>(pad_packets, 1u << 30));
        st.last_send = s->last_send();
        st.first_unsent_at = q.first_unsent_at();
        st.unsent_bytes = q.unsent_size() + resend_bytes + pad;
        st.unsent_count =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(media + pad_packets, UINT32_MAX));
        // Real media or repairs come first, then queues with only padding, then empty ones.
        st.priority = media > 0 ? 0 : (pad > 0 ? 1 : 2);
        st.key = QueueKey{s->mid(), s->rid};
        st.is_audio = s->kind() == MediaKind::Audio;
        st.can_pad = s->can_pad();
        queue_states.push_back(st);
    }

    // Zero on the first call or if the clock steps back, so the debts cannot grow here.
    const double elapsed = last_handle ? std::max(0.0, secs(now - *last_handle)) : 0.0;
    last_handle = now;
    // The debts shrink at the rate that held during the elapsed time, so this must come before
    // pacing_rate is set anew below.
    media_debt = std::max<std::int64_t>(
        0,
        add_saturating(media_debt, -tavro::round_sat<std::int64_t>(elapsed * pacing_rate * 0.125)));
    padding_debt = std::max<std::int64_t>(
        0, add_saturating(padding_debt,
                          -tavro::round_sat<std::int64_t>(elapsed * padding_rate * 0.125)));

    // While a probe is active its target replaces the base rate.
    pacing_rate = probe_clusters.empty() ? base_rate : probe_clusters.front().request.target.bps;

    Duration total_time{0};
    std::uint64_t total_count = 0;
    std::uint64_t total_bytes = 0;
    for (const auto& q : queue_states) {
        total_time += q.queue_time;
        total_count += q.unsent_count;
        total_bytes += q.unsent_bytes;
    }
    if (total_count > 0) {
        const double avg = secs(total_time) / static_cast<double>(total_count);
        // The time left before the average wait reaches the limit, with a floor of 1 ms to keep
        // the division finite. 12,500 queued bytes with 100 ms left need 1,000,000 bits per
        // second; the result can only raise the rate.
        double remaining = std::max(0.0, secs(kQueueLimit) - avg);
        if (remaining < 0.001) remaining = 0.001;
        const double drain = static_cast<double>(total_bytes) * 8.0 / remaining;
        if (drain > pacing_rate) pacing_rate = std::clamp(drain, 0.0, 1e10);
    } else {
        // Padding target: the padding-capable queue that sent last.
        const QueueState* target = nullptr;
        for (const auto& q : queue_states) {
            if (!q.can_pad) continue;
            if (!target ||
                (q.last_send && (!target->last_send || *q.last_send >= *target->last_send)))
                target = &q;
            else if (!q.last_send && !target->last_send)
                target = &q;
        }
        if (!target) {
            can_pad = false;
            // No stream can make up the bytes a probe needs, so pending probes are dropped.
            probe_clusters.clear();
        } else {
            can_pad = true;
            std::uint64_t padding = 0;
            if (!probe_clusters.empty()) {
                ProbeCluster& c = probe_clusters.front();
                const ProbeRequest& r = c.request;
                // The last test stops a second round at the same instant when the minimum delta is
                // zero.
                if (now >= c.next_send_time() && now >= c.last_padding_time + r.min_probe_delta &&
                    now > c.last_padding_time) {
                    if (!c.start_time) c.start_time = now;
                    c.last_padding_time = now;
                    const std::int64_t rem = to_i64(c.wanted_bytes()) - to_i64(c.bytes_sent);
                    if (rem >= 1) {
                        // One delta's worth of bytes at the target rate, but at least 240 and at
                        // most what the probe still lacks: 1,000,000 bits per second over 2 ms
                        // gives 250.
                        const std::int64_t step = std::max<std::int64_t>(
                            240, tavro::round_sat<std::int64_t>(r.target.bps *
                                                                secs(r.min_probe_delta) * 0.125));
                        padding = static_cast<std::uint64_t>(std::min(step, rem));
                    }
                }
            } else if (media_debt == 0 && padding_debt == 0 && padding_rate > 0) {
                // Without a probe, padding waits until both debts are paid and then comes in 5 ms
                // portions.
                padding = tavro::round_sat<std::uint64_t>(padding_rate * 0.005 * 0.125);
            }
            if (padding > 0) {
                chosen = target->key;
                StreamTx* s = nullptr;
                for (auto& t : streams) {
                    if (t->mid() == target->key.first && t->rid == target->key.second) {
                        s = t.get();
                        break;
                    }
                }
                // The key comes from a snapshot of these same streams taken in this call, so a
                // miss means broken state.
                if (!s) fatal("pacer to use an existing stream");
                if (s->can_pad()) s->padding += padding;
                return;
            }
        }
    }
    // A choice that was not taken yet stands, and no new one is made over it.
    if (!chosen) decide(now);
}

// Sets the next wake-up with a reason code and, if it is already due, the chosen queue. Nothing
// queued and nothing to pad leaves next_poll empty, and next_timeout falls back to the ceiling.
void LeakyPacer::decide(Instant now) {
    const QueueState* pick = nullptr;
    std::optional<Instant> at;
    std::uint8_t reason = 0;
    auto has_unsent = [](const QueueState& q) { return q.unsent_count > 0; };
    // Before the first send there is no debt to wait for, so the first queue with data goes at
    // once.
    if (!last_send) {
        for (const auto& q : queue_states) {
            if (has_unsent(q)) {
                pick = &q;
                at = now;
                reason = 1;
                break;
            }
        }
    } else {
        const QueueState* audio = nullptr;
        for (const auto& q : queue_states) {
            if (q.is_audio && q.first_unsent_at &&
                (!audio || *q.first_unsent_at < *audio->first_unsent_at))
                audio = &q;
        }
        // Audio is due from the moment it was queued, so it passes ahead of video whatever the
        // debt or probe says.
        if (audio) {
            pick = audio;
            at = *audio->first_unsent_at;
            reason = 2;
        } else if (std::any_of(queue_states.begin(), queue_states.end(), has_unsent)) {
            for (const auto& q : queue_states) {
                if (!has_unsent(q)) continue;
                if (!pick || q.priority < pick->priority) {
                    pick = &q;
                    continue;
                }
                if (q.priority > pick->priority) continue;
                // Earliest last send, a stream that never sent first; ties keep list order.
                if (!q.last_send && pick->last_send)
                    pick = &q;
                else if (q.last_send && pick->last_send && *q.last_send < *pick->last_send)
                    pick = &q;
            }
            // Guards the division below, and also turns away a NaN rate.
            if (!(pacing_rate > 0)) return;
            if (!probe_clusters.empty()) {
                at = probe_clusters.front().next_send_time();
                reason = 3;
            } else {
                // The time the debt's bytes take at the pacing rate.
                Duration drain =
                    secs_to_duration(static_cast<double>(media_debt) * 8.0 / pacing_rate);
                // A debt that drains within the ceiling does not delay media. At 1,000,000 bits
                // per second 4,000 bytes take 32 ms and go now, while 10,000 bytes wait 80 ms.
                if (drain <= kCeiling) drain = Duration::zero();
                at = *last_handle + drain;
                reason = 5;
            }
        } else if ((padding_rate > 0 || !probe_clusters.empty()) &&
                   std::any_of(queue_states.begin(), queue_states.end(),
                               [](const QueueState& q) { return q.can_pad; })) {
            // A probe schedules its padding even without a padding rate: otherwise it would
            // only move at the 40 ms ceiling.
            if (!probe_clusters.empty()) {
                at = probe_clusters.front().next_send_time();
                reason = 4;
            } else {
                const double a =
                    pacing_rate > 0 ? static_cast<double>(media_debt) * 8.0 / pacing_rate : 0;
                const double b =
                    padding_rate > 0 ? static_cast<double>(padding_debt) * 8.0 / padding_rate : 0;
                // Padding must wait for the slower of the two debts; the 1 microsecond minimum
                // below keeps the wake-up later than the last handling.
                Duration wait = secs_to_duration(std::max(a, b));
                if (wait == Duration::zero()) wait = nanoseconds(1000);
                at = *last_handle + wait;
                reason = 6;
            }
        }
    }
    if (!at) return;
    next_poll = at;
    poll_reason = reason;
    // Reasons 4 and 6 only schedule a wake-up, since handle_timeout itself adds the padding and
    // chooses its queue.
    if (*at <= now && reason != 4 && reason != 6 && pick) chosen = pick->key;
}

std::optional<QueueKey> LeakyPacer::take_chosen() {
    if (poll_pending || !chosen) return std::nullopt;
    std::optional<QueueKey> k = std::move(chosen);
    // Moving from an optional leaves it engaged, so it must be cleared or the same key would be
    // handed out twice.
    chosen.reset();
    poll_pending = true;
    if (last_handle) {
        // Asks for another timeout almost at once, as that is what clears poll_pending and allows
        // the next packet.
        next_poll = *last_handle + nanoseconds(1000);
        poll_reason = 7;
    } else {
        next_poll.reset();
    }
    return k;
}

void LeakyPacer::on_sent(Instant now, std::uint64_t size) {
    last_send = now;
    const std::int64_t s = to_i64(size);
    // The cap of half a second of traffic limits how long one burst can hold back later sends.
    // With a padding rate of zero the padding debt stays zero.
    media_debt = std::min(add_saturating(media_debt, s), half_second_of(pacing_rate));
    padding_debt = std::min(add_saturating(padding_debt, s), half_second_of(padding_rate));
    if (probe_clusters.empty()) return;
    ProbeCluster& c = probe_clusters.front();
    if (!c.start_time) c.start_time = now;
    c.last_padding_time = now;
    // Media and padding both count toward the probe, which ends only when its packet and byte
    // minimums are both met.
    c.bytes_sent += size;
    c.packets_sent += 1;
    if (c.packets_sent >= c.request.min_packets && c.bytes_sent >= c.wanted_bytes()) {
        // Read before the pop, which destroys the cluster that c refers to.
        finished_cluster = TwccClusterId{c.request.id};
        probe_clusters.pop_front();
    }
}

std::pair<std::optional<Instant>, std::uint8_t> LeakyPacer::next_timeout() const {
    if (last_handle) {
        // Even an idle pacer is woken at the ceiling; a later next_poll is cut to it and reported
        // with reason 0.
        const Instant ceiling = *last_handle + kCeiling;
        if (next_poll && *next_poll <= ceiling) return {next_poll, poll_reason};
        return {ceiling, 0};
    }
    if (next_poll) return {next_poll, poll_reason};
    return {std::nullopt, 0};
}

void NullPacer::handle_timeout(const TxStreams& streams) {
    chosen_any = false;
    // Carries over only streams that still exist, so entries of removed ones do not pile up or
    // hold next_timeout at an old time.
    std::map<QueueKey, Instant> kept;
    for (const auto& t : streams) {
        const QueueKey key{t->mid(), t->rid};
        auto it = last_send.find(key);
        if (it != last_send.end()) kept.emplace(key, it->second);
    }
    last_send = std::move(kept);
}

StreamTx* NullPacer::choose(TxStreams& streams) {
    StreamTx* chosen = nullptr;
    std::optional<Instant> chosen_last;
    for (auto& t : streams) {
        if (t->send_queue().unsent_count() == 0 && t->resends().empty() && t->padding == 0)
            continue;
        auto it = last_send.find(QueueKey{t->mid(), t->rid});
        // A stream that has not sent yet wins at once. Otherwise the oldest send time wins, and
        // the strict comparison leaves ties to list order.
        if (it == last_send.end()) {
            chosen = t.get();
            chosen_last.reset();
            break;
        }
        if (!chosen || it->second < *chosen_last) {
            chosen = t.get();
            chosen_last = it->second;
        }
    }
    if (chosen) chosen_any = true;
    return chosen;
}

std::optional<Instant> NullPacer::next_timeout() const {
    // Gives a time only after choose found something since the last timeout, so an idle pacer asks
    // for no wake-up.
    if (!chosen_any || last_send.empty()) return std::nullopt;
    Instant earliest = last_send.begin()->second;
    for (const auto& [k, t] : last_send) earliest = std::min(earliest, t);
    return earliest;
}

}  // namespace rilk

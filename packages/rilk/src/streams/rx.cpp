/*
 * Turns incoming RTP packets into ReceivedPacket values and keeps the per-stream state behind RTCP
 * feedback. A packet enters StreamRx::receive, which extends its 16-bit sequence number, drops
 * stale or repeated ones, steps the register and copies the payload out. A packet on the repair
 * SSRC goes through its own register first, then is rewritten and takes the main path as if it had
 * arrived there. ReceiveRegister is the shared state: update fills it, while nack_entries and
 * reception_report read from it. The sequence must be extended against the register before update
 * moves the maximum.
 */
#include "rilk/streams/rx.hpp"

#include <algorithm>
#include <cmath>

namespace rilk {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

// Roll-over counts in extend_u16_wrapping are kept to 48 bits, so that count and 16-bit number
// together fill 64 bits.
constexpr std::uint64_t kMask48 = (std::uint64_t{1} << 48) - 1;

// Sequence extension against a register max: the roll-over count never goes below 0.
std::uint64_t extend_seq_against(std::uint64_t m, std::uint16_t seq) {
    // Picks the roll-over count that puts seq nearest to m. With m = 0x1FFF0 and seq = 5, 5 +
    // 0x8000 is below 0xFFF0, so the count goes from 1 to 2 and the result is 0x20005. With m =
    // 0x10005 and seq = 0xFFF0 it goes down to 0, giving 0xFFF0. At count 0 there is no step back,
    // so m = 5 and seq = 0xFFF0 is read as a jump forward.
    std::uint64_t r = m >> 16;
    const std::uint64_t h = m & 0xFFFF;
    if (h >= 0x8000 && std::uint64_t{seq} + 0x8000 < h) {
        r += 1;
    } else if (h < 0x8000 && (h | 0x8000) < seq && r > 0) {
        r -= 1;
    }
    return (r << 16) | seq;
}

// 32-bit extension of RTP times; never goes below the first roll-over count.
std::uint64_t extend_time_against(std::uint64_t m, std::uint32_t t) {
    // Same half-range rule as for sequence numbers, with the split at bit 32 and the half at
    // 0x80000000.
    std::uint64_t r = m >> 32;
    const std::uint64_t h = m & 0xFFFFFFFF;
    if (h >= 0x80000000 && std::uint64_t{t} + 0x80000000 < h) {
        r += 1;
    } else if (h < 0x80000000 && (h | 0x80000000) < t && r > 0) {
        r -= 1;
    }
    return (r << 32) | t;
}

// Keeps the low 16 bits of the NTP seconds and the high 16 bits of the fraction, the 16.16 form
// that reception reports echo.
std::uint32_t ntp_middle(SystemTime t) {
    return static_cast<std::uint32_t>(system_time_to_ntp(t) >> 16);
}

}  // namespace

// Unlike extend_seq_against, the count may wrap below zero: reference 5 with v = 0xFFF0 gives
// count 2^48 - 1, a huge number rather than a near one. StreamTx::apply_nack relies on the cache
// lookup to reject a result that matches no stored packet.
std::uint64_t extend_u16_wrapping(std::uint64_t reference, std::uint16_t v) {
    const std::uint64_t low = reference & 0xFFFF;
    std::uint64_t roc = (reference >> 16) & kMask48;
    if (low < 0x8000 && (low | 0x8000) < v) {
        roc = (roc - 1) & kMask48;
    } else if (low >= 0x8000 && low > std::uint64_t{v} + 0x8000) {
        roc = (roc + 1) & kMask48;
    }
    return (roc << 16) | v;
}

// 32-bit form of the same rule, with a roll-over count that wraps modulo 2^32. It extends sender
// report times here and the peer's reported highest sequence in StreamTx.
std::uint64_t extend_u32_wrapping(std::uint64_t reference, std::uint32_t v) {
    const std::uint64_t low = reference & 0xFFFFFFFF;
    std::uint32_t roc = static_cast<std::uint32_t>(reference >> 32);
    if (low < 0x80000000 && (low | 0x80000000) < v) {
        roc -= 1;
    } else if (low >= 0x80000000 && low > std::uint64_t{v} + 0x80000000) {
        roc += 1;
    }
    return (std::uint64_t{roc} << 32) | v;
}

// ---- ReceiveRegister ----

ReceiveRegister ReceiveRegister::seeded(std::uint64_t seq) {
    // The seed counts as received, so a packet with that same number is a duplicate. It enters
    // neither received_ nor first_seq_, so loss figures start with the first real packet.
    ReceiveRegister r;
    r.active_ = true;
    r.base_ = r.max_ = seq;
    r.slot(seq).received = true;
    return r;
}

// An inactive register rejects nothing. Below base_ a number is either already received or too old
// to track, and both cases are refused; between base_ and max_ the slot decides.
bool ReceiveRegister::is_stale_or_duplicate(std::uint64_t seq) const {
    if (!active_) return false;
    if (seq < base_) return true;
    return seq <= max_ && slot(seq).received;
}

// The range check must come before the slot lookup, because slots are reused and one outside the
// window may belong to another number.
bool ReceiveRegister::is_received(std::uint64_t seq) const {
    return active_ && seq >= base_ && seq <= max_ && slot(seq).received;
}

std::uint8_t ReceiveRegister::nack_count(std::uint64_t seq) const {
    return (active_ && seq >= base_ && seq <= max_) ? slot(seq).nack_count : 0;
}

// Records one packet and returns whether it was new. The window [base_, max_] spans at most kSlots
// numbers, max_ is itself marked received, and base_ rests on the oldest gap or on max_ when there
// is none. Call it after the stale check: a number below base_ changes no slot but still feeds the
// jitter estimate.
bool ReceiveRegister::update(std::uint64_t seq, Instant arrival, std::uint32_t rtp_time,
                             std::uint32_t clock_rate) {
    if (!first_seq_) first_seq_ = seq;
    bool is_new = false;
    if (!active_) {
        active_ = true;
        base_ = max_ = seq;
        slot(seq) = Slot{true, 0};
        received_ += 1;
        is_new = true;
    } else if (seq >= base_) {
        // Must be read before the slots are changed below, or a first arrival could not be told
        // from a repeat.
        const bool was_marked = seq <= max_ && slot(seq).received;
        const std::uint64_t m = std::max(max_, seq);
        // The base first moves far enough to keep the window within kSlots, then past each number
        // already received. Say 10 is received and 12 arrives: the base goes to 11 and waits. When
        // 11 arrives, it runs on to 12, the maximum, and stops there.
        std::uint64_t b = std::max(base_, m >= kSlots - 1 ? m - (kSlots - 1) : 0);
        while (b < m && (b == seq || slot(b).received)) ++b;
        // Slots behind the new base are free for reuse (at most one full turn).
        const std::uint64_t clear_end = std::min(b, base_ + kSlots);
        for (std::uint64_t k = base_; k < clear_end; ++k) slot(k) = Slot{};
        // If the base has already moved past seq, its slot is free for a later number and must
        // stay unmarked.
        if (seq >= b) slot(seq).received = true;
        base_ = b;
        max_ = m;
        is_new = !was_marked;
        if (is_new) received_ += 1;
    }
    // Packets of one frame share a timestamp, so jitter is measured between the first packets of
    // successive timestamps, not within a burst.
    if (!have_last_ || rtp_time != last_rtp_time_) {
        if (have_last_ && clock_rate_ != 0 && clock_rate != 0) {
            const double arrival_us =
                static_cast<double>(
                    duration_cast<std::chrono::nanoseconds>(arrival - last_arrival_).count()) /
                1000.0;
            // The unsigned difference cast to signed stays small across the 32-bit wrap and turns
            // negative for an older timestamp.
            const double rtp_diff =
                static_cast<double>(static_cast<std::int32_t>(rtp_time - last_rtp_time_));
            // Spacing on arrival minus spacing by RTP clock, in microseconds. At 90000 Hz, 3000
            // ticks are 33333 us; arriving 40000 us apart gives d = 6667, which lifts a jitter of
            // 0 to about 417 with the 1/16 gain.
            const double d = arrival_us - rtp_diff * 1e6 / static_cast<double>(clock_rate);
            jitter_ += (static_cast<float>(std::fabs(d)) - jitter_) / 16.0f;
        }
        have_last_ = true;
        last_arrival_ = arrival;
        last_rtp_time_ = rtp_time;
        clock_rate_ = clock_rate;
    }
    return is_new;
}

// Lists the gaps below max_ as NACK entries. This is not a plain read: each number named uses up
// one of its kMaxNacks requests, so call it only when the result will be sent.
std::vector<NackEntry> ReceiveRegister::nack_entries() {
    std::vector<NackEntry> out;
    if (!active_) return out;
    std::uint64_t k = base_;
    while (k < max_) {
        Slot& s = slot(k);
        if (s.received || s.nack_count >= kMaxNacks) {
            ++k;
            continue;
        }
        NackEntry e;
        e.pid = static_cast<std::uint16_t>(k);
        s.nack_count += 1;
        // Bit i stands for pid + 1 + i. With 11, 13 and 30 missing and a maximum of 40, the first
        // entry is pid 11 with bit 1 set; the scan resumes at 28 and 30 gets its own entry.
        for (std::uint64_t i = 0; i < 16; ++i) {
            const std::uint64_t n = k + 1 + i;
            if (n >= max_) break;
            Slot& t = slot(n);
            if (!t.received && t.nack_count < kMaxNacks) {
                e.blp = static_cast<std::uint16_t>(e.blp | (1u << i));
                t.nack_count += 1;
            }
        }
        out.push_back(e);
        // One entry covers the pid and the 16 numbers after it, so the next can start 17 further
        // on.
        k += 17;
    }
    return out;
}

// ---- StreamRx ----

std::pair<std::uint16_t, std::span<const std::uint8_t>> unwrap_rtx_payload(
    std::span<const std::uint8_t> payload) {
    // A result of 0 with an empty span also fits a real packet numbered 0, so the caller has to
    // check the size itself. The returned span points into payload and owns nothing.
    if (payload.size() < 2) return {0, {}};
    return {static_cast<std::uint16_t>((payload[0] << 8) | payload[1]), payload.subspan(2)};
}

StreamRx::StreamRx(Ssrc ssrc, Mid mid, std::optional<Rid> rid, bool nack_enabled)
    : ssrc_(ssrc),
      mid_(mid),
      rid_(rid),
      nack_enabled_(nack_enabled),
      last_receive_(already_happened()),
      last_rr_(already_happened()) {}

// A new repair SSRC has its own numbering, so the old repair register would misjudge its packets.
// Setting the same SSRC again keeps the register and its duplicate history.
void StreamRx::set_rtx(Ssrc rtx) {
    if (rtx_ == rtx) return;
    rtx_ = rtx;
    rtx_reg_.reset();
}

// Creates the register on first use. A seed carries over an earlier roll-over count: seed 0x1FFF0
// and first packet 5 give 0x20005, where an unseeded stream would give 5. The seed is ignored once
// a register exists.
std::uint64_t StreamRx::extend_seq(std::uint16_t seq, bool is_rtx,
                                   std::optional<std::uint64_t> seed) {
    auto& reg = is_rtx ? rtx_reg_ : reg_;
    if (!reg) {
        if (seed) {
            reg = ReceiveRegister::seeded(*seed);
        } else {
            reg = ReceiveRegister{};
            return seq;
        }
    }
    if (!reg->active()) return seq;
    return extend_seq_against(reg->max(), seq);
}

// Gives the number extend_seq would give, but creates no register, so it can be called before a
// packet is accepted.
std::uint64_t StreamRx::peek_extended_seq(std::uint16_t seq, bool is_rtx,
                                          std::optional<std::uint64_t> seed) const {
    const auto& reg = is_rtx ? rtx_reg_ : reg_;
    if (reg) return reg->active() ? extend_seq_against(reg->max(), seq) : seq;
    if (seed) return extend_seq_against(*seed, seq);
    return seq;
}

// The new SSRC has its own sequence and clock base, so the main register goes. The counters and
// the expected and received priors go with it, since priors from the old register would make the
// next report's intervals negative.
void StreamRx::rebind(Ssrc to) {
    previous_ssrc_ = ssrc_;
    ssrc_ = to;
    reg_.reset();
    last_receive_ = already_happened();
    inactive_at_.reset();
    last_time_.reset();
    received_bytes_ = 0;
    received_packets_ = 0;
    last_rr_ = already_happened();
    expected_prior_ = 0;
    received_prior_ = 0;
}

// Returns true once for each quiet spell: the deadline is cleared here and set again by the next
// packet. unpaused_pending_ is raised on pausing as well as on resuming, so it marks a change, not
// a direction.
bool StreamRx::pause_if_inactive(Instant now) {
    if (!inactive_at_ || now < *inactive_at_) return false;
    inactive_at_.reset();
    paused_ = true;
    unpaused_pending_ = true;
    return true;
}

bool StreamRx::should_drop(std::uint64_t seq, bool is_rtx) const {
    const auto& reg = is_rtx ? rtx_reg_ : reg_;
    return reg && reg->is_stale_or_duplicate(seq);
}

// Applies an accepted packet to the stream state. A repair passes through twice, once for the
// repair register and once for the main one under its original number.
StreamRx::StepResult StreamRx::packet_step(Instant now, std::uint32_t rtp_time,
                                           std::uint32_t clock_rate, bool is_rtx,
                                           std::uint64_t seq) {
    last_receive_ = now;
    inactive_at_ = now + pause_threshold;
    if (paused_) {
        paused_ = false;
        unpaused_pending_ = true;
    }
    auto& reg = is_rtx ? rtx_reg_ : reg_;
    if (!reg) reg = ReceiveRegister{};
    StepResult r;
    r.is_new = reg->update(seq, now, rtp_time, clock_rate);
    r.clock_rate = clock_rate;
    std::uint64_t ext = rtp_time;
    if (last_time_) {
        ext = extend_time_against(*last_time_, rtp_time);
        // A stream resuming with an older time keeps going forward from its roll-over count.
    }
    r.ext_rtp_time = ext;
    // The main step alone moves the reference time and clock rate; a repair reaches it in its
    // second pass.
    if (!is_rtx) {
        last_time_ = ext;
        last_clock_rate_ = clock_rate;
    }
    return r;
}

// Returns nothing for an unknown SSRC, a stale or repeated number, or a repair too short to hold
// its original number.
std::optional<ReceivedPacket> StreamRx::receive(Instant now, const RtpHeader& header,
                                                std::span<const std::uint8_t> payload,
                                                std::uint32_t clock_rate, Pt main_pt,
                                                std::optional<std::uint64_t> seed) {
    RtpHeader h = header;
    std::span<const std::uint8_t> body = payload;
    bool was_rtx = false;
    if (header.ssrc != ssrc_) {
        if (!rtx_ || header.ssrc != *rtx_) return std::nullopt;
        // Without its original sequence number a repair would land at sequence 0, which can
        // move the main window far ahead and silence the stream.
        if (payload.size() < 2) return std::nullopt;
        const std::uint64_t rseq = extend_seq(header.sequence_number, true, std::nullopt);
        // The repair's own duplicates are dropped before its register is touched; the main check
        // further down catches a repair whose original already arrived.
        if (should_drop(rseq, true)) return std::nullopt;
        packet_step(now, header.timestamp, clock_rate, true, rseq);
        const auto [osn, rest] = unwrap_rtx_payload(payload);
        // From here the packet looks like an ordinary one: original number, main SSRC and main
        // payload type, with the two-byte number cut from the body.
        h.sequence_number = osn;
        h.ssrc = ssrc_;
        h.payload_type = main_pt;
        body = rest;
        was_rtx = true;
    }
    const std::uint64_t seq = extend_seq(h.sequence_number, false, seed);
    if (should_drop(seq, false)) return std::nullopt;
    const StepResult step = packet_step(now, h.timestamp, clock_rate, false, seq);
    if (!step.is_new) return std::nullopt;
    last_payload_type_ = h.payload_type;
    ReceivedPacket p;
    p.header = std::move(h);
    p.seq_no = seq;
    p.time = MediaTime(static_cast<std::int64_t>(step.ext_rtp_time),
                       Frequency::from_hz(clock_rate).value_or(Frequency::kOne));
    p.arrival = now;
    // The payload is copied, so the packet does not depend on the caller's buffer.
    p.payload.assign(body.begin(), body.end());
    p.sender_report = sr_;
    p.was_rtx = was_rtx;
    received_bytes_ += p.payload.size();
    received_packets_ += 1;
    return p;
}

// Builds one report block and moves the priors forward, so each call closes an interval; calling
// it without sending the block loses that interval's loss.
std::optional<ReceptionReport> StreamRx::reception_report(Instant now) {
    if (!reg_ || !reg_->active() || !reg_->first_seq()) return std::nullopt;
    const ReceiveRegister& r = *reg_;
    ReceptionReport rep;
    rep.ssrc = ssrc_;
    // Expected counts from the first number received (RFC 3550 A.3), not the moving base.
    const std::uint64_t first = std::min(*r.first_seq(), r.max());
    const std::uint64_t expected = r.max() - first + 1;
    const std::uint64_t received = r.received();
    const std::int64_t expected_interval =
        static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(expected_prior_);
    const std::int64_t received_interval =
        static_cast<std::int64_t>(received) - static_cast<std::int64_t>(received_prior_);
    expected_prior_ = expected;
    received_prior_ = received;
    const std::int64_t lost_interval = expected_interval - received_interval;
    // Lost share of the interval in 256ths: 100 expected and 90 received give 10 * 256 / 100 = 25.
    // The maximum rises only when a packet arrives, so the loss stays below the expected count and
    // the quotient fits 8 bits.
    rep.fraction_lost = (expected_interval <= 0 || lost_interval <= 0)
                            ? 0
                            : static_cast<std::uint8_t>((lost_interval << 8) / expected_interval);
    const std::int64_t lost = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(received), -8388608,
        8388607);
    // The total is a signed 24-bit field: more received than expected by one is -1, stored as
    // 0xFFFFFF.
    rep.packets_lost = static_cast<std::uint32_t>(lost) & 0xFFFFFF;
    rep.max_seq = static_cast<std::uint32_t>(r.max());
    if (r.clock_rate() != 0) {
        // Jitter goes out in RTP clock units: 500 us at 90000 Hz is 45. The clamp comes first
        // because converting an out-of-range double to an integer is undefined.
        const double j = std::round(static_cast<double>(r.jitter_us()) / 1e6 * r.clock_rate());
        rep.jitter = static_cast<std::uint32_t>(std::clamp(j, 0.0, 4294967295.0));
    }
    if (sr_) {
        rep.last_sr_time = ntp_middle(sr_->info.ntp_time);
        const auto us = duration_cast<microseconds>(now - sr_->arrival).count();
        if (us <= 0) {
            rep.last_sr_delay = 0;
        } else {
            const auto u = static_cast<std::uint64_t>(us);
            // Delay since the sender report in units of 1/65536 s: 1500000 us gives 65536 + 32768
            // = 98304. Values too large for 32 bits saturate below.
            const std::uint64_t v = (u / 1000000) * 65536 + (u % 1000000) * 65536 / 1000000;
            rep.last_sr_delay = (u / 1000000 > 0xFFFFFFFFu || v > 0xFFFFFFFFu)
                                    ? 0xFFFFFFFFu
                                    : static_cast<std::uint32_t>(v);
        }
    }
    last_fraction_lost_ = static_cast<float>(rep.fraction_lost) / 255.0f;
    return rep;
}

// Packs the entries into as few messages as they fit, starting another when the last is full.
// nack_count_ therefore counts messages, not missing packets.
std::vector<Nack> StreamRx::nack_packets(Ssrc sender_ssrc) {
    std::vector<Nack> out;
    if (!nack_enabled_ || !reg_) return out;
    for (const NackEntry& e : reg_->nack_entries()) {
        if (out.empty() || out.back().reports.is_full()) {
            Nack n;
            n.sender_ssrc = sender_ssrc;
            n.ssrc = ssrc_;
            out.push_back(std::move(n));
        }
        out.back().reports.push(e);
    }
    nack_count_ += out.size();
    return out;
}

// A stream with a repair SSRC reports every second, others every five. SSRC 0 is not reported on.
bool StreamRx::report_due(Instant now) const {
    if (ssrc_.get() == 0) return false;
    const Duration every =
        rtx_ ? Duration(std::chrono::seconds(1)) : Duration(std::chrono::seconds(5));
    return now >= last_rr_ + every;
}

// Appends what is due for this stream. Keyframe and REMB requests are sent once and cleared,
// whatever the report and feedback_tick flags say.
void StreamRx::timed_rtcp(Instant now, Ssrc feedback_ssrc, bool report, bool feedback_tick,
                          std::deque<RtcpPacket>& out) {
    if (pending_keyframe_) {
        if (*pending_keyframe_ == KeyframeKind::Pli) {
            out.emplace_back(Pli{feedback_ssrc, ssrc_});
            pli_count_ += 1;
        } else {
            Fir fir;
            fir.sender_ssrc = feedback_ssrc;
            fir.reports.push(FirEntry{ssrc_, fir_seq_});
            // Each FIR takes the next 8-bit command number, going from 255 to 0, so the sender can
            // tell a new request from a repeat.
            fir_seq_ = static_cast<std::uint8_t>(fir_seq_ + 1);
            fir_count_ += 1;
            out.emplace_back(std::move(fir));
        }
        pending_keyframe_.reset();
    }
    if (pending_remb_) {
        Remb r;
        r.sender_ssrc = feedback_ssrc;
        r.bitrate = static_cast<float>(*pending_remb_);
        r.ssrcs = {ssrc_};
        out.emplace_back(std::move(r));
        pending_remb_.reset();
    }
    if (report) {
        ReceiverReport rr;
        rr.sender_ssrc = feedback_ssrc;
        // The report is sent even while no block can be built, for instance before the first
        // packet.
        if (auto block = reception_report(now)) rr.reports.push(*block);
        out.emplace_back(std::move(rr));
        ExtendedReport xr;
        xr.ssrc = ssrc_;
        // Carries this side's clock to the peer; the DLRR item that answers it gives apply_dlrr a
        // round-trip time.
        xr.blocks.emplace_back(std::in_place_type<Rrtr>, Rrtr{instant_to_system_time(now)});
        out.emplace_back(std::move(xr));
        last_rr_ = now;
    }
    if (feedback_tick && nack_enabled_ && reg_ && reg_->active()) {
        for (auto& n : nack_packets(feedback_ssrc)) out.emplace_back(std::move(n));
    }
}

void StreamRx::apply_sender_info(Instant now, const SenderInfo& info) {
    SenderReportMapping m;
    m.arrival = now;
    m.info = info;
    const std::uint32_t t = static_cast<std::uint32_t>(info.rtp_time.ticks);
    std::uint64_t ext = t;
    // Extending against the previous report keeps the time rising when the 32-bit RTP clock wraps.
    // The first report has no reference and is taken as it is.
    if (sr_) ext = extend_u32_wrapping(static_cast<std::uint64_t>(sr_->info.rtp_time.ticks), t);
    // Before any packet has set the clock rate, 1 keeps the Frequency from being zero.
    const std::uint32_t rate = last_clock_rate_ == 0 ? 1 : last_clock_rate_;
    m.info.rtp_time = MediaTime(static_cast<std::int64_t>(ext), Frequency(rate));
    m.reported = false;
    sr_ = m;
}

void StreamRx::apply_dlrr(Instant now, const DlrrItem& item) {
    // An item that gives no usable time clears the earlier rtt_ instead of keeping it.
    rtt_ = rtt_from_report(now, item.last_rr_time, item.last_rr_delay);
}

void StreamRx::apply_sdes(const Sdes& chunk) {
    for (const auto& [type, text] : chunk.values) {
        // The first CNAME decides and ends the search; an empty one leaves cname_ as it was.
        if (type != SdesType::CNAME) continue;
        if (!text.empty()) cname_ = text;
        return;
    }
}

// Round trip = now - delay - echoed, all in 16.16 seconds. With now at 5 s, a delay of 1 s and an
// echo of 3.5 s, 0.5 s remains.
std::optional<Duration> rtt_from_report(Instant now, std::uint32_t echoed, std::uint32_t delay) {
    const Duration unix = instant_to_unix_duration(now);
    const std::uint64_t secs = static_cast<std::uint64_t>(unix.count() / 1000000000);
    const std::uint64_t nanos = static_cast<std::uint64_t>(unix.count() % 1000000000);
    // 2208988800 is the number of seconds from the NTP epoch of 1900 to the Unix epoch. Seconds
    // are kept modulo 65536 to match the 16.16 form.
    const std::uint64_t c64 =
        ((secs + 2208988800ull) % 65536) * 65536 + ((nanos * 4294967295ull / 1000000000ull) >> 16);
    const std::uint32_t c = static_cast<std::uint32_t>(c64);
    // A delay of 0 gives no value. The other tests prevent unsigned underflow and also discard a
    // sample whose echo and arrival lie on either side of the 65536-second wrap.
    if (delay == 0 || c < delay || c - delay < echoed) return std::nullopt;
    const std::uint32_t r = c - delay - echoed;
    std::uint64_t s = r >> 16;
    const float frac = static_cast<float>(r & 0xFFFF) / 65535.0f * 1000000000.0f;
    std::uint64_t ns =
        frac <= 0.0f ? 0 : (frac >= 4294967295.0f ? 4294967295u : static_cast<std::uint32_t>(frac));
    // A fraction of 0xFFFF scales to a full 1000000000 ns, which has to be carried into the
    // seconds.
    s += ns / 1000000000;
    ns %= 1000000000;
    return Duration(static_cast<std::int64_t>(s * 1000000000 + ns));
}

}  // namespace rilk

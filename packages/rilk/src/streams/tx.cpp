/*
 * Queues outgoing media, keeps sent packets for repair and writes the datagrams. write_rtp puts a
 * packet in SendQueue, mark_queued stamps it, and poll_packet then sends pending resends first,
 * media next and padding last, all through write_out. Sent packets that can be repaired move to
 * RtxCache, where apply_nack finds them and fills the resend list that the next poll reads.
 * Reception reports from the peer supply the loss and round-trip figures and end the sending of
 * mid and rid.
 */
#include "rilk/streams/tx.hpp"

#include <algorithm>
#include <cmath>

#include "rilk/core/fatal.hpp"
#include "rilk/streams/rx.hpp"

namespace rilk {
namespace {

// Clamped at zero, so a clock reading earlier than the stored one does not give a negative
// duration.
Duration since(Instant now, Instant then) {
    return now > then ? Duration(now - then) : Duration::zero();
}

}  // namespace

// ---- SendQueue ----

void SendQueue::update_timing(Instant now) {
    // queue_time_ is the summed wait of all unsent packets, so elapsed time is multiplied by their
    // count: three packets waiting 10 ms add 30 ms. Call this before the count changes, or the
    // interval is charged to the wrong number of packets. An unset last_update_ means an empty
    // queue, which the checks enforce.
    if (!last_update_) {
        if (unsent_count_ != 0) fatal("assertion failed: self.unsent_count == 0");
        if (unsent_size_ != 0) fatal("assertion failed: self.unsent_size == 0");
        if (queue_time_ != Duration::zero())
            fatal("assertion failed: self.queue_time == Duration::ZERO");
        return;
    }
    if (unsent_count_ == 0) fatal("assertion failed: self.unsent_count > 0");
    const std::uint64_t n = std::min<std::uint64_t>(unsent_count_, 4294967295u);
    queue_time_ += since(now, *last_update_) * static_cast<std::int64_t>(n);
    last_update_ = now;
}

void SendQueue::mark_queued(Instant now) {
    // Unstamped packets form the tail of the queue, so the walk from the back can stop at the
    // first stamped one.
    for (auto it = packets_.rbegin(); it != packets_.rend() && it->timestamp == not_happening();
         ++it) {
        it->timestamp = now;
        update_timing(now);
        unsent_count_ += 1;
        unsent_size_ += it->payload.size();
        last_update_ = now;
    }
}

std::optional<RtpPacket> SendQueue::pop(Instant now) {
    // An unstamped head is not yet counted in the totals, so it may not be taken out.
    if (packets_.empty() || packets_.front().timestamp == not_happening()) return std::nullopt;
    RtpPacket p = std::move(packets_.front());
    packets_.pop_front();
    update_timing(now);
    unsent_count_ -= 1;
    unsent_size_ -= p.payload.size();
    const Duration waited = since(now, p.timestamp);
    if (waited > queue_time_) fatal("overflow when subtracting durations");
    queue_time_ -= waited;
    // An empty queue returns to the state update_timing demands: no time, no size and no
    // last_update_.
    if (unsent_count_ == 0) {
        if (unsent_size_ != 0) fatal("assertion failed: self.unsent_size == 0");
        queue_time_ = Duration::zero();
        last_update_.reset();
    }
    last_pop_ = now;
    return p;
}

// ---- RtxCache ----

RtxCache::RtxCache(std::size_t max_packets, Duration max_age, std::size_t initial_slots)
    : slots_(std::min(initial_slots, std::max<std::size_t>(max_packets, 1))),
      max_packets_(max_packets),
      max_age_(max_age) {
    // With a limit of 0 the initialiser can still leave one slot. Clearing it makes the lookups
    // return early instead of dividing by a slot count.
    if (max_packets == 0) slots_.clear();
}

// Stores a packet at seq modulo the slot count, then removes expired ones. A packet is not stored
// if the clock has gone back since the last cleaning or its number is below oldest_.
void RtxCache::insert(RtpPacket packet, Instant now) {
    if (!enabled()) return;
    const std::uint64_t seq = packet.seq_no;
    const std::size_t len = packet.payload.size();
    bool cache = now >= last_clean_;
    if (cache && !oldest_) oldest_ = seq;
    if (cache && seq < *oldest_) cache = false;
    if (cache) {
        std::size_t idx = seq % slots_.size();
        const bool free = !slots_[idx] || slots_[idx]->seq_no == seq;
        // On a collision the table grows by about a third up to max_packets_, and by at least one:
        // 100 slots become 133, while 3 become 4. At the limit, the new packet overwrites the one
        // in its slot.
        if (!free && slots_.size() < max_packets_) {
            const std::size_t grown =
                std::max(std::min(slots_.size() * 133 / 100, max_packets_), slots_.size() + 1);
            std::vector<std::optional<Entry>> next(grown);
            for (auto& e : slots_) {
                if (!e) continue;
                // The slot depends on the table size, so each entry must be placed anew. If two
                // meet in the larger table, the first one moved stays and the other is lost.
                auto& dst = next[e->seq_no % grown];
                if (!dst) dst = std::move(e);
            }
            slots_ = std::move(next);
            idx = seq % slots_.size();
        }
        slots_[idx] = Entry{std::move(packet), now, seq};
        newest_ = seq;
    }
    // Payloads longer than the datagram never reach the cache; keep the index in range anyway.
    by_size_[std::min(len / 25, kSizeBuckets - 1)] = seq;
    if (now >= last_clean_) {
        last_clean_ = now;
        // oldest_ is set whenever this point is reached, since the same clock test above filled
        // it. The walk skips gaps and expired entries, stops at the first packet still young
        // enough, and takes at most one turn of the table per insert.
        std::uint64_t k = *oldest_;
        for (std::size_t step = 0; step < slots_.size(); ++step, ++k) {
            auto& e = slots_[k % slots_.size()];
            if (!e || e->seq_no != k) continue;
            if (since(now, e->sent) > max_age_) {
                e.reset();
                continue;
            }
            break;
        }
        oldest_ = k;
    }
}

// Different numbers share a slot, so the stored number must match. The pointer refers to the
// cache's own entry and must not be kept across an insert.
const RtpPacket* RtxCache::get(std::uint64_t seq_no) const {
    if (slots_.empty()) return nullptr;
    const auto& e = slots_[seq_no % slots_.size()];
    return (e && e->seq_no == seq_no) ? &e->packet : nullptr;
}

const RtpPacket* RtxCache::find_for_padding(std::size_t limit) const {
    if (slots_.empty()) return nullptr;
    // Buckets are 25 bytes wide and hold the latest number of that size. A limit of 100 starts the
    // search at bucket 3, whose payloads have 75 to 99 bytes, and goes on to smaller ones.
    const std::size_t k = std::min(limit / 25, kSizeBuckets);
    for (std::size_t i = k; i-- > 0;) {
        if (!by_size_[i]) continue;
        const auto& e = slots_[*by_size_[i] % slots_.size()];
        if (!e) continue;
        return e->seq_no == *by_size_[i] ? &e->packet : nullptr;
    }
    return nullptr;
}

// ---- StreamTx ----

StreamTx::StreamTx(Ssrc ssrc, Mid mid, MediaKind kind, std::size_t max_packets,
                   std::array<std::uint64_t, 3> first_seqs)
    : ssrc_(ssrc),
      mid_(mid),
      kind_(kind),
      cache_(max_packets, std::chrono::seconds(3)),
      rtx_seq_(first_seqs[1]),
      last_sent_seq_(first_seqs[2]),
      next_seq_(first_seqs[0]) {}

std::expected<void, RtcError> StreamTx::write_rtp(std::span<const PayloadSpec> codecs, Pt pt,
                                                  std::uint64_t seq_no, std::uint32_t rtp_time,
                                                  Instant wallclock, bool marker, ExtensionSet ext,
                                                  bool nackable,
                                                  std::vector<std::uint8_t> payload) {
    // An unknown payload type is refused before any state changes, so a rejected write does not
    // shift the time base used for sender reports.
    if (!find_payload(codecs, pt)) return std::unexpected(RtcError::unknown_pt(pt));
    last_written_ = {rtp_time, wallclock};
    RtpPacket p;
    p.header.version = 2;
    p.header.has_extension = true;
    p.header.marker = marker;
    p.header.payload_type = pt;
    p.header.sequence_number = static_cast<std::uint16_t>(seq_no);
    p.header.timestamp = rtp_time;
    p.header.ssrc = ssrc_;
    p.header.ext_vals = std::move(ext);
    p.header.header_len = 16;
    p.seq_no = seq_no;
    p.payload = std::move(payload);
    p.nackable = nackable;
    // Marks the packet as not yet queued; neither pop nor poll_packet will send it until
    // mark_queued has stamped it.
    p.timestamp = not_happening();
    p.time = MediaTime(rtp_time, Frequency::kOne);
    queue_.push(std::move(p));
    return {};
}

// Writes media, a resend or plain padding (pad > 0) into a datagram. For a resend the caller must
// have checked that rtx_ and codec.resend are set, as both are dereferenced, and must already have
// advanced rtx_seq_.
std::optional<OutgoingRtp> StreamTx::write_out(Instant now, const SendContext& ctx,
                                               const RtpPacket& pkt, const PayloadSpec& codec,
                                               bool resend, std::uint16_t rtx_seq,
                                               std::uint8_t pad) {
    RtpHeader h = pkt.header;
    if (!resend) {
        h.ext_vals.rid_repair.reset();
        // mid and rid are attached until a reception report shows that the peer knows this SSRC.
        if (!mid_rid_acked_) {
            h.ext_vals.mid = ctx.mid;
            h.ext_vals.rid = rid;
        }
    } else {
        h.payload_type = *codec.resend;
        h.ssrc = *rtx_;
        h.sequence_number = rtx_seq;
        // On the repair stream the rid travels in the repair extension, so the plain one is
        // removed.
        h.ext_vals.rid.reset();
        h.ext_vals.rid_repair = rid;
        if (!rtx_mid_acked_) h.ext_vals.mid = ctx.mid;
    }
    OutgoingRtp out;
    if (ctx.extensions) {
        if (ctx.extensions->is_mapped(Extension::AbsoluteSendTime)) h.ext_vals.abs_send_time = now;
        if (ctx.transport_seq && ctx.extensions->is_mapped(Extension::TransportSequenceNumber)) {
            h.ext_vals.transport_cc = static_cast<std::uint16_t>(*ctx.transport_seq);
            out.transport_seq = h.ext_vals.transport_cc;
            *ctx.transport_seq += 1;
        }
    }
    static const ExtensionIds none;
    const ExtensionIds& ids = ctx.extensions ? *ctx.extensions : none;
    out.bytes.assign(kDatagram, 0);
    // Header extensions take at most a few hundred bytes; a payload that cannot fit is dropped.
    const std::size_t prefix = resend && pad == 0 ? 2 : 0;
    // Checked before the header is written, against a worst case of 12 fixed bytes, 15
    // contributing sources and 512 bytes of extensions.
    if (pkt.payload.size() + prefix + 12 + 4 * 15 + 512 > kDatagram) return std::nullopt;
    const std::size_t hl = h.write_to(out.bytes, ids);
    std::size_t pos = hl;
    if (pad > 0) {
        pos += write_padding(out.bytes, pos, pad);
        out.bytes.resize(pos);
        out.header_len = hl;
        out.payload_size = pos - hl;
        out.kind = OutgoingRtp::Kind::Padding;
        // The header carries the low 16 bits of this number and the index carries all of it. The
        // caller has already advanced rtx_seq_, hence the minus one.
        out.srtp_index = rtx_seq_ - 1;
        out.ssrc = h.ssrc;
        last_send_ = now;
        return out;
    }
    if (resend) {
        // The original number goes first, high byte before low, in the layout unwrap_rtx_payload
        // reads.
        out.bytes[pos++] = static_cast<std::uint8_t>(pkt.seq_no >> 8);
        out.bytes[pos++] = static_cast<std::uint8_t>(pkt.seq_no);
    }
    if (pos + pkt.payload.size() > kDatagram) return std::nullopt;
    std::copy(pkt.payload.begin(), pkt.payload.end(),
              out.bytes.begin() + static_cast<std::ptrdiff_t>(pos));
    pos += pkt.payload.size();
    out.bytes.resize(pos);
    out.header_len = hl;
    out.payload_size = pos - hl;
    out.kind = resend ? OutgoingRtp::Kind::Resend : OutgoingRtp::Kind::Media;
    out.srtp_index = resend ? rtx_seq_ - 1 : pkt.seq_no;
    out.ssrc = h.ssrc;
    last_send_ = now;
    return out;
}

// Returns at most one datagram. An empty result does not prove the queue is empty: a packet with
// no matching codec, or one that does not fit, is removed and also gives nothing.
std::optional<OutgoingRtp> StreamTx::poll_packet(Instant now, const SendContext& ctx) {
    if (rtx_ratio_cap) {
        // The share of resent bytes is recomputed at most every 50 ms and the last value holds in
        // between. With 200 bytes resent and 800 of media it is 0.2, which is over a cap of 0.15,
        // so pending resends are discarded.
        if (!ratio_at_ || since(now, *ratio_at_) >= std::chrono::milliseconds(50)) {
            media_window_.expire(now);
            resend_window_.expire(now);
            const double total = static_cast<double>(resend_window_.total + media_window_.total);
            const float r = static_cast<float>(static_cast<double>(resend_window_.total) / total);
            // With nothing sent in either window the division is 0/0, which is read as no resends.
            ratio_ = std::isfinite(r) ? r : 0.0f;
            ratio_at_ = now;
        }
        if (ratio_ > *rtx_ratio_cap) resends_.clear();
    }
    if (!cache_.enabled()) resends_.clear();
    while (!resends_.empty()) {
        const ResendRequest req = resends_.front();
        resends_.pop_front();
        const RtpPacket* pkt = cache_.get(req.seq_no);
        // A requested packet may have left the cache since the NACK came in; such requests are
        // skipped and the next is tried.
        if (!pkt || !pkt->nackable || !rtx_) continue;
        const PayloadSpec* codec = find_payload(ctx.codecs, pkt->header.payload_type);
        if (!codec || !codec->resend) continue;
        const std::uint16_t seq = static_cast<std::uint16_t>(rtx_seq_);
        rtx_seq_ += 1;
        auto out = write_out(now, ctx, *pkt, *codec, true, seq);
        if (!out) continue;
        bytes_sent_ += pkt->payload.size();
        bytes_resent_ += pkt->payload.size();
        packets_sent_ += 1;
        packets_resent_ += 1;
        resend_window_.push(now, pkt->payload.size());
        return out;
    }
    RtpPacket* head = queue_.head();
    // Padding gets its turn when no media is ready, so it does not delay a real packet.
    if (!head || head->timestamp == not_happening()) return poll_padding(now, ctx);
    const PayloadSpec* codec = find_payload(ctx.codecs, head->header.payload_type);
    if (!codec) {
        queue_.pop(now);
        return std::nullopt;
    }
    // Only packets that can be repaired on an RTX stream are kept for NACKs.
    if (!codec->resend || !rtx_) head->nackable = false;
    last_clock_rate_ = codec->clock_rate.get();
    head->timestamp = now;
    // The datagram is written from the queue's own packet, so pop has to come after it.
    auto out = write_out(now, ctx, *head, *codec, false, 0);
    std::optional<RtpPacket> pkt = queue_.pop(now);
    if (!pkt) fatal("head of send_queue to be there");
    // The packet has already left the queue, so one that cannot be written is dropped and not
    // retried or counted.
    if (!out) return std::nullopt;
    bytes_sent_ += pkt->payload.size();
    packets_sent_ += 1;
    media_window_.push(now, pkt->payload.size());
    // Reference for extending the highest sequence number the peer reports.
    last_sent_seq_ = pkt->seq_no;
    if (codec->resend) last_rtx_pt_ = pkt->header.payload_type;
    // write_rtp stored the time without a clock rate; the codec now supplies it.
    pkt->time = MediaTime(pkt->time.ticks, codec->clock_rate);
    if (pkt->nackable) cache_.insert(std::move(*pkt), now);
    return out;
}

std::optional<OutgoingRtp> StreamTx::poll_padding(Instant now, const SendContext& ctx) {
    // Without a repair stream, or before the first repairable media packet, padding cannot be
    // sent. The request is cleared so that it does not pile up.
    if (!rtx_ || !last_rtx_pt_) {
        padding = 0;
        return std::nullopt;
    }
    if (padding == 0) return std::nullopt;
    const std::uint64_t want = padding;
    const PayloadSpec* codec = find_payload(ctx.codecs, *last_rtx_pt_);
    if (!codec || !codec->resend) return std::nullopt;
    if (want >= 51 && cache_.enabled()) {
        // A cached packet may overshoot the request up to twice over, within 1200 bytes: a request
        // of 300 searches below 600. An overshoot brings the remainder to 0, not below.
        const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(2 * want, 1200));
        if (const RtpPacket* pkt = cache_.find_for_padding(limit)) {
            const PayloadSpec* own = find_payload(ctx.codecs, pkt->header.payload_type);
            if (!own || !own->resend) return std::nullopt;
            const std::uint16_t seq = static_cast<std::uint16_t>(rtx_seq_);
            rtx_seq_ += 1;
            auto out = write_out(now, ctx, *pkt, *own, true, seq);
            if (!out) return std::nullopt;
            // Counted as padding: it enters neither the resend window nor the resend counters, so
            // it does not use up the repair share.
            out->kind = OutgoingRtp::Kind::Padding;
            padding = want > pkt->payload.size() ? want - pkt->payload.size() : 0;
            return out;
        }
    }
    RtpPacket blank;
    blank.header.has_extension = true;
    blank.header.payload_type = *last_rtx_pt_;
    blank.header.timestamp = 0;
    blank.header.ssrc = ssrc_;
    // RTP gives the padding length in one byte, so a single packet carries 16 to 240. A request of
    // 1000 sends 240 and leaves 760; a request of 5 sends 16 and leaves 0.
    const std::uint8_t r = static_cast<std::uint8_t>(std::clamp<std::uint64_t>(want, 16, 240));
    const std::uint16_t seq = static_cast<std::uint16_t>(rtx_seq_);
    rtx_seq_ += 1;
    padding = want > r ? want - r : 0;
    return write_out(now, ctx, blank, *codec, true, seq, r);
}

// A report on either SSRC shows that the peer knows it, which stops the matching extensions in
// write_out. A report without usable timing clears rtt_.
void StreamTx::apply_reception_report(Instant now, const ReceptionReport& report) {
    if (report.ssrc == ssrc_) mid_rid_acked_ = true;
    if (rtx_ && report.ssrc == *rtx_) rtx_mid_acked_ = true;
    rtt_ = rtt_from_report(now, report.last_sr_time, report.last_sr_delay);
    last_report_ = {report, extend_u32_wrapping(last_sent_seq_, report.max_seq)};
    loss_ = static_cast<float>(report.fraction_lost) / 255.0f;
    loss_list_.emplace_back(last_report_->second, *loss_);
    if (loss_list_.size() > kMaxLossEntries) loss_list_.pop_front();
}

// Averages the reported losses, weighted by how many packets each report newly covers. Reports at
// 100, 200 with loss 0.1 and 500 with loss 0.02 give (100 * 0.1 + 300 * 0.02) / 400 = 0.04.
std::optional<float> StreamTx::take_interval_loss() {
    if (loss_list_.size() < 2) return std::nullopt;
    std::vector<std::pair<std::uint64_t, float>> sorted(loss_list_.begin(), loss_list_.end());
    // Sorted by sequence because reports may arrive out of order; the first entry only marks where
    // the interval starts and its own loss is not counted.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    double weighted = 0.0;
    double total = 0.0;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const double grown = sorted[i].first > sorted[i - 1].first
                                 ? static_cast<double>(sorted[i].first - sorted[i - 1].first)
                                 : 0.0;
        weighted += grown * sorted[i].second;
        total += grown;
    }
    // The report that arrived last stays as the start of the next interval. This happens even when
    // no sequence progress was made and nothing is returned.
    const auto latest = loss_list_.back();
    loss_list_.clear();
    loss_list_.push_back(latest);
    if (total <= 0.0) return std::nullopt;
    return static_cast<float>(weighted / total);
}

void StreamTx::apply_nack(Instant now, const Nack& nack) {
    nacks_ += 1;
    // Without a repair stream nothing can be resent: the request only counts.
    if (!rtx_ || !cache_.enabled() || !cache_.newest()) return;
    for (const NackEntry& e : nack.reports) {
        // Step -1 is the pid itself and bit i is pid + i + 1, so pid 100 with mask 0b101 asks for
        // 100, 101 and 103. The cast to 16 bits takes 65535 on to 0.
        for (int i = -1; i < 16; ++i) {
            if (i >= 0 && !((e.blp >> i) & 1)) continue;
            const std::uint16_t s = static_cast<std::uint16_t>(e.pid + (i + 1));
            // The request has 16 bits, the cache 64. With newest 0x10002, a request for 0xFFFE
            // becomes 0x0FFFE, from before the wrap.
            const std::uint64_t ext = extend_u16_wrapping(*cache_.newest(), s);
            const RtpPacket* pkt = cache_.get(ext);
            if (!pkt) continue;
            // When the list is full the oldest request gives way to the new one.
            if (resends_.size() >= kMaxResends) resends_.pop_front();
            resends_.push_back(ResendRequest{ext, pkt->payload.size(), now});
        }
    }
}

void StreamTx::apply_keyframe_request(KeyframeKind kind) {
    if (kind == KeyframeKind::Pli) {
        plis_ += 1;
    } else {
        firs_ += 1;
    }
    // Requests are merged into one pending entry of the latest kind, while the counters keep each.
    pending_keyframe_ = kind;
}

std::optional<KeyframeKind> StreamTx::take_keyframe_request() {
    auto k = pending_keyframe_;
    pending_keyframe_.reset();
    return k;
}

std::optional<Bitrate> StreamTx::take_remb() {
    auto b = pending_remb_;
    pending_remb_.reset();
    return b;
}

// Uses the stream's own codec table; while it is unset the table is empty, and the write fails
// with an unknown payload type.
std::expected<void, RtcError> StreamTx::write_rtp(Pt pt, std::uint64_t seq_no,
                                                  std::uint32_t rtp_time, Instant wallclock,
                                                  bool marker, ExtensionSet ext, bool nackable,
                                                  std::vector<std::uint8_t> payload) {
    const std::span<const PayloadSpec> table =
        codecs ? std::span<const PayloadSpec>(*codecs) : std::span<const PayloadSpec>();
    return write_rtp(table, pt, seq_no, rtp_time, wallclock, marker, std::move(ext), nackable,
                     std::move(payload));
}

// Audio reports every five seconds, other kinds every second.
bool StreamTx::sender_report_due(Instant now) const {
    const Duration every = kind_ == MediaKind::Audio ? Duration(std::chrono::seconds(5))
                                                     : Duration(std::chrono::seconds(1));
    return now >= last_sr_ + every;
}

void StreamTx::timed_rtcp(Instant now, std::deque<RtcpPacket>& out) {
    SenderReport sr;
    sr.sender_info.ssrc = ssrc_;
    sr.sender_info.ntp_time = instant_to_system_time(now);
    std::int64_t rtp = 0;
    const std::uint32_t rate = last_clock_rate_;
    // Without a written packet, a known clock rate, or a write time at or before now, the RTP time
    // stays 0.
    if (last_written_ && rate != 0 && last_written_->second <= now) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_written_->second)
                .count();
        const auto u = static_cast<std::uint64_t>(ns);
        // Carries the last written RTP time forward to now: 1.5 s at 90000 Hz adds 90000 + 45000
        // ticks. Whole seconds and the remainder are multiplied apart to keep the product within
        // 64 bits, and the sum is then cut to 32 bits as the RTP clock wraps.
        const std::uint64_t ticks = (u / 1000000000) * rate + (u % 1000000000) * rate / 1000000000;
        rtp = static_cast<std::int64_t>(static_cast<std::uint32_t>(last_written_->first + ticks));
    }
    sr.sender_info.rtp_time = MediaTime(rtp, Frequency::from_hz(rate).value_or(Frequency::kOne));
    // Both totals include resends and go out as their low 32 bits.
    sr.sender_info.sender_packet_count = static_cast<std::uint32_t>(packets_sent_);
    sr.sender_info.sender_octet_count = static_cast<std::uint32_t>(bytes_sent_);
    out.emplace_back(std::move(sr));
    if (sdes_cname) {
        Sdes chunk;
        chunk.ssrc = ssrc_;
        chunk.values.push({SdesType::CNAME, *sdes_cname});
        Descriptions d;
        d.reports.push(std::move(chunk));
        out.emplace_back(std::move(d));
    }
    last_sr_ = now;
}

}  // namespace rilk

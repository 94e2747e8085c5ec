/*
 * Holds the receive and send streams of a session and routes traffic to them by SSRC. RTP goes
 * through receive to the StreamRx that owns the main or repair SSRC, and RTCP goes through
 * apply_rtcp to the stream each part names. highest_seq_ lives outside the streams, so a roll-over
 * count survives when a stream's register is reset or the stream is removed. timed_rtcp gathers
 * outgoing reports and keeps streams of one mid in step. Returned stream pointers belong to this
 * class and end with the stream.
 */
#include "rilk/streams/streams.hpp"

#include <algorithm>

#include "rilk/core/id.hpp"

namespace rilk {

// For an SSRC already present, the given mid, rid and NACK setting are ignored; only the repair
// SSRC is updated. Streams sit behind unique_ptr, so growing the vector does not move them.
StreamRx& Streams::add_receive_stream(Ssrc ssrc, std::optional<Ssrc> rtx, std::optional<Rid> rid,
                                      Mid mid, bool suppress_nack) {
    StreamRx* s = this->rx(ssrc);
    if (!s) {
        rx_.push_back(std::make_unique<StreamRx>(ssrc, mid, rid, !suppress_nack));
        s = rx_.back().get();
    }
    if (rtx) s->set_rtx(*rtx);
    return *s;
}

// Adds a stream found from traffic, within kMaxRxStreams. When full, the packet-made stream that
// has been quiet longest gives way, and pointers to it become invalid. Streams added by other
// means are not evicted, so the result is null when no packet-made one is left.
StreamRx* Streams::add_packet_stream(Ssrc ssrc, std::optional<Ssrc> rtx, std::optional<Rid> rid,
                                     Mid mid, bool suppress_nack) {
    if (!this->rx(ssrc) && rx_.size() >= kMaxRxStreams) {
        auto oldest = rx_.end();
        for (auto it = rx_.begin(); it != rx_.end(); ++it) {
            if ((*it)->from_packet &&
                (oldest == rx_.end() || (*it)->last_receive() < (*oldest)->last_receive()))
                oldest = it;
        }
        if (oldest == rx_.end()) return nullptr;
        rx_.erase(oldest);
    }
    // Must be read before the add: a stream that already existed must not become evictable through
    // this call.
    const bool fresh = this->rx(ssrc) == nullptr;
    StreamRx& s = add_receive_stream(ssrc, rtx, rid, mid, suppress_nack);
    if (fresh) s.from_packet = true;
    return &s;
}

StreamTx& Streams::declare_stream_tx(Ssrc ssrc, Mid mid, MediaKind kind, std::size_t max_packets) {
    StreamTx* s = tx(ssrc);
    if (!s) {
        std::array<std::uint64_t, 3> seqs{};
        // Starting numbers fall in 1 to 32767 (a draw of 65535 gives 2), the lower half of the
        // 16-bit range, so the first wrap is over 32000 packets away. StreamTx takes them as
        // next_seq_, rtx_seq_ and last_sent_seq_.
        for (auto& v : seqs) v = (thread_rng_u64() & 0xFFFF) % 32767 + 1;
        tx_.push_back(std::make_unique<StreamTx>(ssrc, mid, kind, max_packets, seqs));
        s = tx_.back().get();
    }
    // Runs for an existing stream too: declaring it again empties its cache, and packets sent
    // before can no longer be resent.
    s->rtx_cache() = RtxCache(max_packets, std::chrono::seconds(3));
    s->rtx_ratio_cap = 0.15f;
    return *s;
}

void Streams::rebind_rx(Ssrc from, Ssrc to) {
    if (StreamRx* s = rx(from)) s->rebind(to);
}

StreamRx* Streams::rx(Ssrc ssrc) {
    for (auto& s : rx_) {
        if (s->ssrc() == ssrc) return s.get();
    }
    return nullptr;
}

// Finds the owner by main or repair SSRC; a stream without a repair SSRC matches on its main one
// alone.
StreamRx* Streams::rx_by_any(Ssrc ssrc) {
    for (auto& s : rx_) {
        if (s->ssrc() == ssrc || s->rtx() == ssrc) return s.get();
    }
    return nullptr;
}

StreamTx* Streams::tx(Ssrc ssrc) {
    for (auto& s : tx_) {
        if (s->ssrc() == ssrc) return s.get();
    }
    return nullptr;
}

// Keeps the highest extended number for each SSRC, so a late packet cannot lower a future seed.
void Streams::note_highest(Ssrc ssrc, std::uint64_t seq) {
    auto it = highest_seq_.find(ssrc);
    if (it != highest_seq_.end()) {
        it->second = std::max(it->second, seq);
        return;
    }
    // Bounded: SSRCs come from the peer.
    if (highest_seq_.size() >= kMaxHighestSeq) highest_seq_.erase(highest_seq_.begin());
    highest_seq_.emplace(ssrc, seq);
}

std::optional<ReceivedPacket> Streams::receive(Instant now, const RtpHeader& header,
                                               std::span<const std::uint8_t> payload,
                                               std::uint32_t clock_rate, Pt main_pt) {
    StreamRx* s = rx_by_any(header.ssrc);
    if (!s) return std::nullopt;
    std::optional<std::uint64_t> seed;
    // The seed matters just while the main register is absent, as after a rebind. It is looked up
    // by the stream's main SSRC even when the packet came in on the repair SSRC.
    if (!s->register_main()) {
        auto it = highest_seq_.find(s->ssrc());
        if (it != highest_seq_.end()) seed = it->second;
    }
    auto p = s->receive(now, header, payload, clock_rate, main_pt, seed);
    if (p) note_highest(s->ssrc(), p->seq_no);
    return p;
}

bool Streams::any_nack_enabled() const {
    return std::any_of(rx_.begin(), rx_.end(), [](const auto& s) { return s->nack_enabled(); });
}

void Streams::reception_report(Instant now, const ReceptionReport& r) {
    if (auto* t = tx(r.ssrc)) t->apply_reception_report(now, r);
    // A block naming a repair SSRC tells that the peer knows that stream's mid.
    for (auto& t : tx_) {
        if (t->rtx() == r.ssrc && t->ssrc() != r.ssrc) t->acknowledge_rtx();
    }
}

// Applies one RTCP packet. Transport feedback is not handled here: the result is true for it, so
// the caller knows to process it. Parts naming an unknown SSRC are skipped.
bool Streams::apply_rtcp(Instant now, const RtcpPacket& packet) {
    bool twcc = false;
    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, SenderReport>) {
                if (auto* s = rx(p.sender_info.ssrc)) s->apply_sender_info(now, p.sender_info);
                for (const auto& r : p.reports) reception_report(now, r);
            } else if constexpr (std::is_same_v<T, ReceiverReport>) {
                for (const auto& r : p.reports) reception_report(now, r);
            } else if constexpr (std::is_same_v<T, ExtendedReport>) {
                for (const auto& b : p.blocks) {
                    if (const auto* d = std::get_if<Dlrr>(&b)) {
                        for (const auto& item : d->items) {
                            if (auto* s = rx(item.ssrc)) s->apply_dlrr(now, item);
                        }
                    }
                }
            } else if constexpr (std::is_same_v<T, Descriptions>) {
                for (const auto& c : p.reports) {
                    if (auto* s = rx(c.ssrc)) s->apply_sdes(c);
                }
            } else if constexpr (std::is_same_v<T, Nack>) {
                if (auto* t = tx(p.ssrc)) t->apply_nack(now, p);
            } else if constexpr (std::is_same_v<T, Pli>) {
                if (auto* t = tx(p.ssrc)) t->apply_keyframe_request(KeyframeKind::Pli);
            } else if constexpr (std::is_same_v<T, Fir>) {
                for (const auto& e : p.reports) {
                    if (auto* t = tx(e.ssrc)) t->apply_keyframe_request(KeyframeKind::Fir);
                }
            } else if constexpr (std::is_same_v<T, Remb>) {
                // The first SSRC listed picks the stream; an empty list looks up SSRC 0.
                const Ssrc target = p.ssrcs.empty() ? Ssrc(0) : p.ssrcs.front();
                if (auto* t = tx(target)) t->apply_remb(p.bitrate);
            } else if constexpr (std::is_same_v<T, Twcc>) {
                twcc = true;
            }
        },
        packet.value());
    return twcc;
}

void Streams::timed_rtcp(Instant now, Ssrc feedback_ssrc, bool feedback_tick,
                         std::deque<RtcpPacket>& out) {
    std::vector<Mid> due;
    // Due mids are collected before anything is sent, because one due stream makes all streams of
    // its mid report. With three layers on one mid and one of them due, all three report and their
    // timers line up.
    for (auto& s : rx_) {
        if (s->report_due(now)) due.push_back(s->mid());
    }
    for (auto& s : rx_) {
        const bool report = std::find(due.begin(), due.end(), s->mid()) != due.end();
        // Called even without a due report, since pending keyframe requests, REMB and NACKs go out
        // on their own schedule.
        s->timed_rtcp(now, feedback_ssrc, report, feedback_tick, out);
    }
    due.clear();
    for (auto& s : tx_) {
        if (s->sender_report_due(now)) due.push_back(s->mid());
    }
    for (auto& s : tx_) {
        if (std::find(due.begin(), due.end(), s->mid()) != due.end()) s->timed_rtcp(now, out);
    }
}

// Hands over one estimate per call and clears just that one, so call it until it returns nothing
// to drain all streams.
std::optional<std::pair<Mid, Bitrate>> Streams::take_remb() {
    for (auto& s : tx_) {
        if (auto b = s->take_remb()) return std::make_pair(s->mid(), *b);
    }
    return std::nullopt;
}

}  // namespace rilk

/*
 * Turns incoming datagrams into authenticated packets, drives the periodic work of a call, and
 * hands out protected datagrams to send. Received RTP is matched to a stream, checked, decrypted
 * and then passed to the frame buffers or to rtp_slot; received RTCP feeds the send log, the
 * bandwidth estimator or the streams. The caller sleeps until next_timeout, calls run_timers, then
 * drains poll_packet, because run_timers queues the RTCP and lets the pacer run before poll_packet
 * asks what to send. Both directions share the stream tables, the SRTP contexts and the estimator,
 * and bwe and leaky are created together or not at all.
 */
#include "rtc/session.hpp"

#include <algorithm>
#include <cstring>

#include "rilk/core/fatal.hpp"
#include "rilk/streams/compound.hpp"

namespace rilk {
namespace {

// Shared by run_timers, which ticks at this spacing, and next_timeout, which predicts the tick. If
// the two used different values, the caller would wake too early or too late.
constexpr Duration kFeedbackInterval = std::chrono::milliseconds(33);

// Decides whether a negotiated extension belongs on a media of this kind. Video takes everything
// but the audio level, while audio has an explicit list, so a new extension kind reaches video at
// once but audio only after it is added to the switch.
bool kind_suits(const ExtensionIds::Slot& slot, MediaType kind) {
    if (slot.kind == Extension::UserExtension) {
        // A user extension without a serializer suits neither kind, since there is nothing to ask
        // about audio or video.
        if (!slot.serializer) return false;
        return kind == MediaType::Video ? slot.serializer->is_video() : slot.serializer->is_audio();
    }
    if (kind == MediaType::Video) return slot.kind != Extension::AudioLevel;
    switch (slot.kind) {
        case Extension::AbsoluteSendTime:
        case Extension::AbsoluteCaptureTime:
        case Extension::AudioLevel:
        case Extension::RawWord:
        case Extension::TransportSequenceNumber:
        case Extension::PlayoutDelay:
        case Extension::RtpStreamId:
        case Extension::RepairedRtpStreamId:
        case Extension::RtpMid:
            return true;
        default:
            return false;
    }
}

// Keeps the earlier candidate; a later one wins ties.
void consider(std::optional<Instant>& at, std::uint8_t& reason, std::optional<Instant> c,
              std::uint8_t why) {
    // An absent candidate changes nothing, so callers can pass optional times without testing them
    // first.
    if (!c) return;
    if (at && *at < *c) return;
    at = c;
    reason = why;
}

}  // namespace

// Builds the fixed mid under which packets of SSRC 0 are filed. The seven characters are copied
// without a terminator and the rest of the array stays zero, so Mid::kLen must be at least 7.
Mid probe_mid() {
    std::array<char, Mid::kLen> b{};
    const char* text = "~]probe";
    std::memcpy(b.data(), text, 7);
    return Mid::from_raw(b);
}

// Widens a 16-bit transport sequence number by choosing the 65536-wide cycle that puts it nearest
// to the highest one seen. The first number is taken as it is.
std::uint64_t extend_twcc_seq(std::optional<std::uint64_t> highest, std::uint16_t seq) {
    if (!highest) return seq;
    const std::uint64_t l = *highest & 0xFFFF;
    std::uint64_t u = *highest >> 16;
    // The new number lies more than half a cycle ahead, so it is a late packet from the previous
    // cycle. With highest 65539 the low part is 3, and seq 65530 exceeds 32771, which gives 65530
    // and not 131066.
    if (l < 0x8000 && seq > (l | 0x8000)) {
        u -= 1;
    } else if (l >= 0x8000 && l > static_cast<std::uint64_t>(seq) + 0x8000) {
        // The low part has wrapped. With highest 65530 and seq 3, 65530 exceeds 32771, so the
        // cycle goes from 0 to 1 and the result is 65539.
        u += 1;
    }
    u &= (std::uint64_t{1} << 48) - 1;
    return (u << 16) | seq;
}

// Counts every recorded arrival but moves highest only forwards, so a reordered packet adds to
// count without changing the range. snapshot compares the two to work out the ingress loss.
void TwccArrivalLog::record(std::uint16_t seq) {
    const std::uint64_t ext = extend_twcc_seq(highest, seq);
    if (!first) first = ext;
    count += 1;
    highest = highest ? std::max(*highest, ext) : ext;
}

Session::Session(Config config)
    : codecs(std::make_shared<const std::vector<PayloadSpec>>(std::move(config.codecs))),
      extension_ids(std::move(config.extension_ids)),
      send_buffer_audio(config.send_buffer_audio),
      send_buffer_video(config.send_buffer_video),
      rtp_mode(config.rtp_mode),
      random_value(config.random_value),
      buffer_(StreamTx::kDatagram, 0),
      reordering_size_audio_(config.reordering_size_audio),
      reordering_size_video_(config.reordering_size_video) {
    if (config.raw_packet_events) raw_events.emplace();
    // The estimator and the leaky pacer start from the same rate. Without an initial bitrate
    // neither exists and null_pacer picks the streams instead.
    if (config.initial_bitrate) {
        bwe.emplace(*config.initial_bitrate);
        leaky.emplace(*config.initial_bitrate);
    }
}

// Does nothing unless raw events were asked for. Callers still test raw_events first where
// building the record would cost a copy of the payload.
void Session::raw(RawPacketRecord r) {
    if (raw_events) raw_events->push_back(std::make_unique<RawPacketRecord>(std::move(r)));
}

// Appends a media with its own extension map and random identifiers. No check is made for a mid
// already in use, and media() returns the first match, so a second media with the same mid could
// not be found through it.
Media& Session::add_media(Mid mid, MediaType kind) {
    Media m;
    m.mid = mid;
    m.kind = kind;
    m.index = 0;
    // One above the largest index in use, not the number of medias: with indexes 0 and 2 the new
    // one is 3, so an index is never shared with a media still in the list.
    for (const auto& e : medias) m.index = std::max(m.index, e.index + 1);
    for (std::uint8_t id = 1; id <= 16; ++id) {
        const ExtensionIds::Slot* slot = extension_ids.lookup(id);
        // The ids stay those of the session table; empty slots and extensions of the other kind
        // are left out.
        if (!slot || !kind_suits(*slot, kind)) continue;
        if (slot->kind == Extension::UserExtension) {
            m.extensions.set_user(id, slot->serializer);
        } else {
            m.extensions.set(id, slot->kind);
        }
    }
    m.cname = random_id_of(20);
    m.stream_id = random_id_of(30);
    m.track_id = random_id_of(30);
    medias.push_back(std::move(m));
    return medias.back();
}

// Returns null when no media has this mid; the callers decide whether that is an ordinary case or
// a fatal one.
Media* Session::media(const Mid& mid) {
    for (auto& m : medias) {
        if (m.mid == mid) return &m;
    }
    return nullptr;
}

// ---- Receive path -------------------------------------------------------------------------

// A stream to declare for a packet of an unknown SSRC once it has been authenticated.
struct Session::Pending {
    Mid mid;
    std::optional<Rid> rid;
    // SSRC of the main stream, also when the packet itself came on the repair SSRC.
    Ssrc main;
    std::optional<Ssrc> rtx;
    // Set when the stream already exists under another SSRC and has to move to the one in this
    // packet.
    std::optional<Ssrc> rebind_from;
    bool packet_is_rtx = false;
    // True when the codec has no repair payload type, and for the probe stream.
    bool suppress_nack = false;
    bool probe = false;
};

// Works out which stream a packet of an unknown SSRC would belong to, without changing any state,
// since the header is not yet authenticated. handle_rtp applies the answer after SRTP has accepted
// the packet. An empty result means the packet cannot be placed.
std::optional<Session::Pending> Session::resolve_unknown(const RtpHeader& h) {
    const ExtensionSet& ev = h.ext_vals;
    if (ev.mid) {
        if (Media* m = media(*ev.mid)) {
            const PayloadSpec* entry = nullptr;
            for (const auto& p : *codecs) {
                // Matches the main or the repair payload type, so with main type 96 and repair
                // type 97 either number leads to the same entry.
                if (p.pt == h.payload_type || (p.resend && *p.resend == h.payload_type)) {
                    entry = &p;
                    break;
                }
            }
            if (entry) {
                const bool main_pt = entry->pt == h.payload_type;
                const std::optional<Rid> rid = ev.rid ? ev.rid : ev.rid_repair;
                if (rid) {
                    // A rid is accepted only if the media takes rids at all, and then either takes
                    // any or lists this one.
                    if (!m->rids) return std::nullopt;
                    if (!m->rids->any && std::find(m->rids->list.begin(), m->rids->list.end(),
                                                   *rid) == m->rids->list.end()) {
                        return std::nullopt;
                    }
                }
                // With listed rids a packet without one is ambiguous between the layers, so it is
                // refused.
                if (!rid && m->rids && !m->rids->list.empty()) return std::nullopt;
                StreamRx* found = nullptr;
                for (auto& s : streams.rx_streams()) {
                    // Without a rid the first stream of the mid is taken; with one the rid has to
                    // match too.
                    if (s->mid() == m->mid && (!rid || s->rid() == rid)) {
                        found = s.get();
                        break;
                    }
                }
                // For a packet with a rid, the extension that carried it tells main from repair.
                // Otherwise the payload type does.
                const bool as_main = rid ? ev.rid.has_value() : main_pt;
                Pending p;
                p.mid = m->mid;
                p.rid = rid;
                p.suppress_nack = !entry->resend.has_value();
                if (as_main) {
                    p.main = h.ssrc;
                    if (found) {
                        p.rtx = found->rtx();
                        // The media is known but its SSRC changed, so the existing stream is
                        // carried over to the new SSRC and keeps its repair SSRC.
                        if (found->ssrc() != h.ssrc) p.rebind_from = found->ssrc();
                    }
                    return p;
                }
                // A repair stream needs a main stream to attach to; until that one exists its
                // packets cannot be placed.
                if (!found) return std::nullopt;
                p.main = found->ssrc();
                p.rtx = h.ssrc;
                p.rid = found->rid();
                p.packet_is_rtx = true;
                return p;
            }
        }
    }
    // Reached when the mid or the payload type led nowhere. SSRC 0 is then still accepted as the
    // probe stream.
    if (h.ssrc.get() != 0) return std::nullopt;
    Pending p;
    p.mid = probe_mid();
    p.main = Ssrc(0);
    p.probe = true;
    p.suppress_nack = true;
    return p;
}

// Takes one SRTP datagram through lookup, payload type, sequence checks, decryption, stream
// declaration and delivery, and stops at the first step that fails. Nothing before unprotect_rtp
// may declare or rebind a stream, because the header could still be forged.
void Session::handle_rtp(Instant now, ByteView datagram) {
    std::optional<RtpHeader> header = RtpHeader::parse(datagram, extension_ids);
    // The header length is used to split the datagram for decryption, so it must lie inside it.
    if (!header || header->header_len > datagram.size()) return drop(RtpDropReason::InvalidHeader);
    RtpHeader& h = *header;
    if (h.ext_vals.abs_send_time)
        h.ext_vals.abs_send_time = extend_abs_send_time(*h.ext_vals.abs_send_time, now);

    // Stream resolution. A packet of an unknown SSRC declares nothing until SRTP has
    // authenticated it.
    StreamRx* stream = streams.rx_by_any(h.ssrc);
    std::optional<Pending> pending;
    if (!stream) {
        pending = resolve_unknown(h);
        if (!pending) return drop(RtpDropReason::UnknownSsrc);
    }
    if (!srtp_rx) return drop(RtpDropReason::NoSrtpKeys);
    // For a stream not yet declared, the pending answer stands in for it in the checks that
    // follow.
    const Ssrc main = stream ? stream->ssrc() : pending->main;
    const bool ssrc_is_rtx = stream ? h.ssrc != stream->ssrc() : pending->packet_is_rtx;

    // Payload type.
    bool is_rtx = false;
    Pt main_pt = h.payload_type;
    std::uint32_t clock_rate = 0;
    // Main SSRC 0 is the probe stream, which has no negotiated codec and skips the lookup.
    if (main.get() != 0) {
        const PayloadSpec* entry = find_payload(*codecs, h.payload_type);
        if (!entry) {
            for (const auto& p : *codecs) {
                // The number is not a main payload type, so it may be a repair one. With main 96
                // repaired by 97, a packet of type 97 sets is_rtx and makes main_pt 96.
                if (p.resend && *p.resend == h.payload_type) {
                    entry = &p;
                    break;
                }
            }
            if (!entry) return drop(RtpDropReason::UnknownPayloadType);
            is_rtx = true;
            main_pt = entry->pt;
        }
        clock_rate = entry->clock_rate.get();
    } else {
        // A pending packet has no settled probe parameters to compare with; they are stored once
        // it is authenticated.
        const std::optional<PayloadSpec>& probe =
            pending ? std::optional<PayloadSpec>() : probe_params_;
        if (probe) {
            // The payload type of the packet that declared the probe stream counts as its main
            // type, and another type on it as repair.
            is_rtx = h.payload_type != probe->pt;
            main_pt = probe->pt;
        }
        clock_rate = Frequency::kVideo.get();
    }
    // Repair packets travel on the repair SSRC only.
    if (main.get() != 0 && is_rtx != ssrc_is_rtx) return drop(RtpDropReason::RepairSsrcMismatch);

    // Index, stale and duplicate check, then authentication.
    std::uint64_t index = h.sequence_number;
    if (stream) {
        // A main stream with no register of its own yet takes its starting point from the highest
        // number known for the SSRC, which preserves the rollover count.
        const std::optional<std::uint64_t> seed =
            (!is_rtx && !stream->register_main()) ? streams.highest_seq(main) : std::nullopt;
        // Peeks without storing, since an unauthenticated number must not move the window.
        index = stream->peek_extended_seq(h.sequence_number, ssrc_is_rtx, seed);
        // Old and repeated packets are turned away before the cost of decryption.
        if (stream->should_drop(index, ssrc_is_rtx)) return drop(RtpDropReason::StaleOrDuplicate);
    } else if (!pending->packet_is_rtx) {
        // The same continuation for an SSRC that has no stream yet. A pending repair packet keeps
        // its plain 16-bit number as index.
        if (auto seed = streams.highest_seq(h.ssrc))
            index = extend_u16_wrapping(*seed, h.sequence_number);
    }
    std::optional<std::vector<std::uint8_t>> payload =
        srtp_rx->unprotect_rtp(datagram, h.header_len, index);
    if (!payload) return drop(RtpDropReason::UnprotectFailed);
    ++authenticated_rx;
    if (h.has_padding && !payload->empty()) {
        // The last byte holds the padding length, itself included: 100 bytes ending in 4 leave 96.
        // A packet of nothing but padding ends up empty.
        const std::size_t n = payload->back();
        if (n > payload->size()) return drop(RtpDropReason::BadPadding);
        payload->resize(payload->size() - n);
    }

    if (pending) {
        if (pending->probe) {
            PayloadSpec p;
            p.pt = h.payload_type;
            p.clock_rate = Frequency::kVideo;
            p.codec = CodecKind::Null;
            p.fb_transport_cc = true;
            probe_params_ = p;
            main_pt = p.pt;
            is_rtx = false;
        } else if (pending->rebind_from) {
            StreamRx* old = streams.rx(*pending->rebind_from);
            // If the stream's previous SSRC is the one in this packet, it is a straggler from
            // before the change, and moving the stream back would undo it.
            if (old && old->previous_ssrc() != pending->main) {
                // old is still read below, so the rebind has to keep the stream object alive.
                streams.rebind_rx(*pending->rebind_from, pending->main);
                // Frames of the old SSRC cannot continue on the new one.
                std::erase_if(frame_buffers_, [&](const FrameBuffer& b) {
                    return b.mid == old->mid() && b.buffer.pt() == main_pt &&
                           b.buffer.rid() == old->rid();
                });
            }
        }
        if (!streams.add_packet_stream(pending->main, pending->rtx, pending->rid, pending->mid,
                                       pending->suppress_nack))
            return drop(RtpDropReason::StreamLimit);
        // The lookup goes by the packet's own SSRC, which may be the main or the repair one just
        // declared.
        stream = streams.rx_by_any(h.ssrc);
        if (!stream) fatal("rx stream guaranteed present");
    }

    if (raw_events) {
        RawPacketRecord r;
        r.kind = RawPacketRecord::Kind::RtpReceived;
        r.header = h;
        r.payload = *payload;
        raw(std::move(r));
    }
    // Recorded before the later drops, so an empty padding packet or a repair still counts as
    // arrived, while one that failed authentication does not.
    if (h.ext_vals.transport_cc) twcc_rx_.record(*h.ext_vals.transport_cc);

    // A repair must carry its original sequence number.
    if (is_rtx && payload->size() < 2) return drop(RtpDropReason::RtxTooShort);
    std::optional<ReceivedPacket> packet = streams.receive(now, h, *payload, clock_rate, main_pt);
    // The probe stream has been counted by receive, but it has no media to deliver to.
    if (main.get() == 0) return drop(RtpDropReason::ProbeOnly);
    if (!packet) return drop(RtpDropReason::NotNew);
    if (!rtp_mode) return deliver_to_frames(std::move(*packet));
    // The slot holds one packet and the next one replaces it, so it has to be emptied between
    // datagrams.
    rtp_slot = std::move(*packet);
}

// Decrypts a compound and hands out its packets one by one: transport feedback goes to the send
// log and the estimator, the rest to the streams. Without keys, or when authentication fails, the
// datagram is ignored.
void Session::apply_rtcp(Instant now, ByteView datagram) {
    if (!srtp_rx) return;
    std::optional<std::vector<std::uint8_t>> plain = srtp_rx->unprotect_rtcp(datagram);
    if (!plain) return;
    ++authenticated_rx;
    RtcpPacket::read_compound(*plain, rtcp_in_);
    bool twcc_met = false;
    while (!rtcp_in_.empty()) {
        RtcpPacket p = std::move(rtcp_in_.front());
        rtcp_in_.pop_front();
        if (const Twcc* t = p.get_if<Twcc>()) {
            // The log takes every report, with or without an estimator: the statistics read it.
            twcc_met = true;
            const std::optional<TwccReportView> view = send_log.apply_report(*t, now);
            if (view && bwe) bwe->apply_feedback(*view, now);
        } else {
            streams.apply_rtcp(now, p);
        }
        if (raw_events) {
            RawPacketRecord r;
            r.kind = RawPacketRecord::Kind::RtcpReceived;
            r.rtcp = std::move(p);
            raw(std::move(r));
        }
    }
    // The pacer is updated once after the whole compound, when the estimate has taken in each of
    // its reports.
    if (twcc_met && bwe && leaky) {
        if (const std::optional<Bitrate> e = bwe->estimate()) {
            leaky->set_rates(*e, padding_eligible() && bwe->padding_enabled);
        }
    }
}

// Padding needs at least one media that sends, is not excluded and has a payload type to send
// under.
bool Session::padding_eligible() const {
    return std::any_of(medias.begin(), medias.end(), [](const Media& m) {
        return direction_sends(m.direction) && !m.padding_excluded && !m.payload_types.empty();
    });
}

// ---- Timers -------------------------------------------------------------------------------

std::expected<void, RtcError> Session::run_timers(Instant now) {
    // Feedback sender SSRC.
    auto& tx = streams.tx_streams();
    auto& rx = streams.rx_streams();
    // Reports need a sender SSRC even when nothing is sent. The first outgoing stream lends its
    // own; otherwise a random one is drawn that is not zero and not used by a received stream, and
    // then kept for later calls.
    if (!tx.empty()) {
        feedback_ssrc_ = tx.front()->ssrc();
    } else if (feedback_ssrc_.get() == 0) {
        for (;;) {
            const Ssrc c(static_cast<std::uint32_t>(thread_rng_u64()));
            if (c.get() == 0) continue;
            const bool taken = std::any_of(rx.begin(), rx.end(), [&](const auto& s) {
                return s->ssrc() == c || s->rtx() == c;
            });
            if (taken) continue;
            feedback_ssrc_ = c;
            break;
        }
    }
    // A tick is due 33 ms after the last one and needs a stream with NACK enabled.
    const bool tick = streams.any_nack_enabled() && now >= last_feedback_ + kFeedbackInterval;

    for (auto& t : tx) {
        if (!t->sdes_cname) {
            const Media* m = media(t->mid());
            if (!m) fatal("StreamTx has Media");
            t->sdes_cname = m->cname;
        }
        if (t->rtx() && !t->last_rtx_pt()) {
            // Padding goes under the first repair-capable codec of the media's kind.
            const Media* m = media(t->mid());
            if (!m) fatal("StreamTx has Media");
            for (const auto& c : *codecs) {
                // Relies on the numeric order of CodecKind: values up to 2 pass for audio and 3 to
                // 7 for video, so reordering that enum would change which codec carries the
                // padding.
                const auto k = static_cast<std::uint8_t>(c.codec);
                const bool fits = m->kind == MediaType::Audio ? k <= 2 : (k >= 3 && k <= 7);
                if (!fits || !c.resend) continue;
                if (std::find(m->payload_types.begin(), m->payload_types.end(), c.pt) ==
                    m->payload_types.end())
                    continue;
                t->set_last_rtx_pt(c.pt);
                break;
            }
        }
    }
    // Fills rtcp_out_, which poll_packet empties ahead of media.
    streams.timed_rtcp(now, feedback_ssrc_, tick, rtcp_out_);
    for (auto& s : rx) s->pause_if_inactive(now);
    for (auto& t : tx) t->send_queue().mark_queued(now);
    if (tick) last_feedback_ = now;

    if (leaky) {
        leaky->handle_timeout(now, tx);
    } else {
        null_pacer.handle_timeout(tx);
    }
    if (bwe) run_estimator(now);
    return {};
}

// Runs one round of the estimator: delay control, probe inputs, loss inputs, target, then probing.
// Requires bwe to be set. The inputs come before update_target and the probe control, which read
// them.
void Session::run_estimator(Instant now) {
    Bwe& b = *bwe;
    ProbeControl& pc = b.probe;

    // Delay-based control between reports.
    Duration interval = std::chrono::milliseconds(50);
    const std::optional<Duration> rtt = b.rtt();
    // Reports count as recent for two round trips, at most 50 ms: an RTT of 20 ms gives 40 ms, an
    // RTT of 80 ms gives 50 ms.
    if (rtt && 2 * *rtt < interval) interval = 2 * *rtt;
    if (b.last_feedback > now || now - b.last_feedback <= interval) {
        if (now >= b.delay_control.next_update())
            b.delay_control.update(b.delay.trendline.state(), b.acked.estimate(), std::nullopt, rtt,
                                   now);
    } else {
        // Without recent reports the delay control is postponed rather than updated, by one RTT up
        // to 25 ms, so the rate does not move on stale input.
        const Duration step = (rtt && *rtt <= std::chrono::milliseconds(25))
                                  ? *rtt
                                  : Duration(std::chrono::milliseconds(25));
        b.delay_control.set_next_update(now + step);
    }

    // Allocation.
    if (b.desired_bitrate != 0 || pc.max_allocated) {
        pc.max_allocated = Bitrate(b.desired_bitrate);
        pc.wakeup = already_happened();
    }

    // Application-limited region.
    const std::optional<Instant> alr_at = b.alr.alr_started_at();
    const bool in_alr = alr_at.has_value();
    // Acts on the change only, so entering or leaving the region wakes the probe control once.
    if (in_alr && !pc.alr_start) {
        pc.alr_start = alr_at;
        pc.alr_end.reset();
        pc.wakeup = already_happened();
    } else if (!in_alr && pc.alr_start) {
        pc.alr_end = now;
        pc.alr_start.reset();
        pc.wakeup = already_happened();
    }
    if (in_alr != b.loss.in_alr) {
        // Observations from inside and outside the region describe different loads, so they are
        // not mixed.
        b.loss.reset_observations();
        b.loss.in_alr = in_alr;
    }
    b.loss.alr_start = alr_at;
    b.loss.recent_probe_limit.reset();
    if (b.recent_probe) {
        const Duration age =
            b.recent_probe->second > now ? Duration::zero() : now - b.recent_probe->second;
        // A probe result bounds the loss estimate for 60 seconds; one stamped later than now
        // counts as fresh.
        if (age <= std::chrono::seconds(60)) b.loss.recent_probe_limit = b.recent_probe->first;
    }

    // Finished cluster statistics, then the target.
    std::erase_if(b.cluster_stats, [&](const ProbeClusterStats& c) { return c.deadline <= now; });
    (void)b.update_target(now);

    // Probing permission.
    const bool allowed = leaky && leaky->can_pad && rtp_sent;
    if (!allowed) b.cluster_stats.clear();
    pc.set_probing_allowed(allowed);

    std::optional<ProbeRequest> request;
    if (now >= pc.wakeup) request = pc.run(now);

    // Estimate history.
    if (const std::optional<Bitrate> e = b.estimate()) {
        // Stores changes only. Each one arms take_estimate_report.
        if (b.history.empty() || b.history.back().second != *e) {
            b.history.emplace_back(now, *e);
            b.new_estimate = true;
        }
    }
    // The newest entry stays however old it is, so a steady estimate never leaves the history
    // empty.
    while (b.history.size() > 1 && now - b.history.front().first > Bwe::kHistoryAge)
        b.history.pop_front();

    // A request becomes a cluster.
    if (request) {
        // At the limit of 20, clusters at least 5 seconds old are cleared out. If that frees no
        // room, the request is dropped and no probe is sent.
        if (b.cluster_stats.size() >= 20) {
            std::erase_if(b.cluster_stats, [&](const ProbeClusterStats& c) {
                return now - c.created >= std::chrono::seconds(5);
            });
        }
        if (b.cluster_stats.size() < 20) {
            ProbeClusterStats st;
            st.request = *request;
            st.created = now;
            b.cluster_stats.push_back(st);
            // The pacer's cluster and the statistics share the request id, which is how completion
            // is matched below.
            if (leaky) {
                ProbeCluster c;
                c.request = *request;
                leaky->probe_clusters.push_back(c);
            }
        }
    }

    // Cluster completion.
    if (leaky) {
        std::optional<TwccClusterId> done = leaky->finished_cluster;
        if (!done && !leaky->probe_clusters.empty()) {
            const ProbeCluster& f = leaky->probe_clusters.front();
            // A cluster is complete when it has reached both its packet and its byte minimum; one
            // of them is not enough.
            if (f.start_time && f.packets_sent >= f.request.min_packets &&
                f.bytes_sent >= f.wanted_bytes()) {
                done = TwccClusterId{f.request.id};
                leaky->probe_clusters.pop_front();
            }
        }
        if (done) {
            for (auto& c : b.cluster_stats) {
                // The statistics outlive the cluster by a second, during which reports for its
                // last packets can still arrive. Later rounds erase them, and next_timeout wakes
                // for it.
                if (c.request.id == done->v) c.deadline = now + std::chrono::seconds(1);
            }
        }
        leaky->finished_cluster.reset();
    }
}

// Reports the mean of the stored estimates when it has moved enough since the last report. The
// flag is cleared even if nothing is reported, so the next attempt waits for a new estimate.
std::optional<Bitrate> Session::take_estimate_report() {
    if (!bwe || !bwe->new_estimate || bwe->history.empty()) return std::nullopt;
    Bwe& b = *bwe;
    double sum = 0;
    for (const auto& [t, e] : b.history) sum += e.bps;
    const double m = sum / static_cast<double>(b.history.size());
    b.new_estimate = false;
    if (b.last_reported) {
        const double l = *b.last_reported;
        // After a report of 1000000, a mean of 1040000 stays inside the 5 percent band and is held
        // back, while 1060000 is reported. last_reported stays put meanwhile, so slow drift adds
        // up until it crosses the band.
        if (b.history.size() > 1 && 0.95 * l < m && m < 1.05 * l) return std::nullopt;
        // With a single entry there is no averaging to smooth, so an unchanged value is held back
        // and a changed one is reported.
        if (b.history.size() == 1 && m == l && m < 1.05 * l) return std::nullopt;
    }
    b.last_reported = m;
    return Bitrate(m);
}

// Finds the earliest moment run_timers has work, with a code for the cause. Its intervals must
// match those the work itself uses. On equal times the later consider call supplies the code, so
// the order of the calls matters: reports and a NACK tick due together give 13.
std::pair<std::optional<Instant>, std::uint8_t> Session::next_timeout() {
    std::optional<Instant> at;
    std::uint8_t reason = 8;
    // Reports.
    std::optional<Instant> reports;
    for (const auto& s : streams.rx_streams()) {
        // The probe stream on SSRC 0 is left out of the report schedule.
        if (s->ssrc().get() == 0) continue;
        const Duration every =
            s->rtx() ? Duration(std::chrono::seconds(1)) : Duration(std::chrono::seconds(5));
        const Instant t = s->last_receiver_report() + every;
        if (!reports || t < *reports) reports = t;
    }
    for (const auto& s : streams.tx_streams()) {
        const Duration every = s->kind() == MediaType::Audio ? Duration(std::chrono::seconds(5))
                                                             : Duration(std::chrono::seconds(1));
        const Instant t = s->last_sender_report() + every;
        if (!reports || t < *reports) reports = t;
    }
    consider(at, reason, reports, 12);
    if (streams.any_nack_enabled()) consider(at, reason, last_feedback_ + kFeedbackInterval, 13);
    if (leaky) {
        const auto [p, why] = leaky->next_timeout();
        consider(at, reason, p, why);
    } else {
        consider(at, reason, null_pacer.next_timeout(), 0);
    }
    for (const auto& s : streams.rx_streams()) {
        if (auto d = s->inactive_at()) {
            consider(at, reason, *d, 15);
            break;
        }
    }
    for (auto& s : streams.tx_streams()) {
        // One queue with unseen packets is enough to ask for an immediate run.
        if (s->send_queue().has_unseen()) {
            consider(at, reason, already_happened(), 16);
            break;
        }
    }
    if (bwe) {
        std::optional<Instant> e = bwe->delay_control.next_update();
        std::uint8_t why = 19;
        // Three estimator times compete for one entry, and on a tie the probe wakeup beats the
        // delay update and a cluster deadline beats both.
        if (bwe->probe.wakeup <= *e) {
            e = bwe->probe.wakeup;
            why = 20;
        }
        if (!bwe->cluster_stats.empty()) {
            Instant d = not_happening();
            for (const auto& c : bwe->cluster_stats) d = std::min(d, c.deadline);
            if (d <= *e) {
                e = d;
                why = 21;
            }
        }
        consider(at, reason, e, why);
    }
    return {at, reason};
}

// ---- Send path ----------------------------------------------------------------------------

void Session::clear_rtcp() {
    rtcp_out_.clear();
    rtcp_in_.clear();
}

// Returns the next protected datagram, or nothing when there is none, so it is called until it
// comes back empty. RTCP goes first and does not pass through the pacer.
std::optional<std::vector<std::uint8_t>> Session::poll_packet(Instant now) {
    if (now == already_happened()) return std::nullopt;
    if (!rtcp_out_.empty()) {
        std::vector<RtcpPacket> sent;
        // The packets are collected separately only for raw events, since the compound itself is
        // already bytes.
        std::optional<std::vector<std::uint8_t>> compound =
            next_rtcp_compound(rtcp_out_, raw_events ? &sent : nullptr);
        if (compound) {
            for (auto& p : sent) {
                RawPacketRecord r;
                r.kind = RawPacketRecord::Kind::RtcpSent;
                r.rtcp = std::move(p);
                raw(std::move(r));
            }
            // The packets have left the queue by now, so without keys this compound is discarded,
            // not retried.
            if (!srtp_tx) return std::nullopt;
            return srtp_tx->protect_rtcp(*compound);
        }
    }
    if (!srtp_tx) return std::nullopt;

    StreamTx* chosen = nullptr;
    std::optional<TwccClusterId> cluster;
    if (leaky) {
        const std::optional<QueueKey> key = leaky->take_chosen();
        if (!key) return std::nullopt;
        // The packet is tagged with the cluster at the front of the queue, so that its feedback
        // can be credited to that probe.
        if (!leaky->probe_clusters.empty())
            cluster = TwccClusterId{leaky->probe_clusters.front().request.id};
        for (auto& t : streams.tx_streams()) {
            // A key without a rid matches the first stream of the mid.
            if (t->mid() == key->first && (!key->second || t->rid == key->second)) {
                chosen = t.get();
                break;
            }
        }
    } else {
        chosen = null_pacer.choose(streams.tx_streams());
    }
    if (!chosen) return std::nullopt;
    const Media* m = media(chosen->mid());
    if (!m) return std::nullopt;

    SendContext ctx;
    ctx.codecs = *codecs;
    ctx.extensions = &m->extensions;
    ctx.mid = m->mid;
    // Passed by pointer because the stream takes its number from the session-wide counter and
    // advances it.
    ctx.transport_seq = &transport_seq_;
    std::optional<OutgoingRtp> out = chosen->poll_packet(now, ctx);
    if (!out) return std::nullopt;
    if (leaky) {
        leaky->on_sent(now, out->payload_size);
    } else {
        null_pacer.on_sent(QueueKey{chosen->mid(), chosen->rid}, now);
    }
    if (raw_events) {
        RawPacketRecord r;
        r.kind = RawPacketRecord::Kind::RtpSent;
        // Parsed from the bytes before encryption, with the media's own extension map, which may
        // hold fewer entries than the session table.
        r.header = RtpHeader::parse(out->bytes, m->extensions);
        r.payload.assign(out->bytes.begin() + static_cast<std::ptrdiff_t>(out->header_len),
                         out->bytes.end());
        raw(std::move(r));
    }
    std::vector<std::uint8_t> protected_bytes =
        srtp_tx->protect_rtp(out->bytes, out->header_len, out->srtp_index);
    if (out->transport_seq) {
        // The counter value this packet used: the session counter is already past it.
        send_log.register_send(TwccPacketId{TwccSeq{transport_seq_ - 1}, cluster}, now,
                               out->payload_size);
    }
    // Padding is not data from the application, and counting it would hide that the application
    // sends less than it could.
    if (bwe && out->kind != OutgoingRtp::Kind::Padding)
        bwe->alr.on_bytes_sent(out->payload_size, now);
    rtp_sent = true;
    return protected_bytes;
}

// ---- Statistics ---------------------------------------------------------------------------

void Session::snapshot(Instant now, std::deque<RtcEvent>& out, std::uint64_t peer_bytes_rx,
                       std::uint64_t peer_bytes_tx,
                       std::optional<std::pair<SocketAddr, SocketAddr>> pair) {
    using Key = std::pair<Mid, std::optional<Rid>>;
    std::vector<std::pair<Key, MediaEgressStats>> egress;
    for (auto& t : streams.tx_streams()) {
        if (t->packets_sent() == 0) continue;
        MediaEgressStats e;
        e.mid = t->mid();
        e.rid = t->rid;
        e.timestamp = now;
        e.bytes = t->bytes_sent();
        e.packets = t->packets_sent();
        e.bytes_resent = t->bytes_resent();
        e.packets_resent = t->packets_resent();
        e.nacks = t->nacks_received();
        e.rtt = t->round_trip_time();
        e.loss = t->take_interval_loss();
        const Key key{e.mid, e.rid};
        auto it = std::find_if(egress.begin(), egress.end(),
                               [&](const auto& p) { return p.first == key; });
        if (it != egress.end()) {
            // Two outgoing streams with the same key do not add up; the later one replaces the
            // earlier. Received streams below are merged instead.
            it->second = e;
        } else {
            egress.emplace_back(key, e);
        }
    }
    std::vector<std::pair<Key, MediaIngressStats>> ingress;
    for (const auto& s : streams.rx_streams()) {
        if (s->received_packets() == 0) continue;
        MediaIngressStats i;
        i.mid = s->mid();
        i.rid = s->rid();
        i.timestamp = now;
        i.bytes = s->received_bytes();
        i.packets = s->received_packets();
        i.nacks = s->nacks_sent();
        i.plis = s->plis_sent();
        i.firs = s->firs_sent();
        if (const ReceiveRegister* r = s->register_main()) {
            if (r->first_seq()) {
                // Expected against received packets: first 100 and highest 109 make 10 expected,
                // both ends included.
                i.loss_counts = std::make_pair(r->max() - *r->first_seq() + 1, r->received());
            }
            i.jitter_us = r->jitter_us();
        }
        i.rtt = s->round_trip_time();
        i.loss = s->last_fraction_lost();
        const Key key{i.mid, i.rid};
        auto it = std::find_if(ingress.begin(), ingress.end(),
                               [&](const auto& p) { return p.first == key; });
        if (it == ingress.end()) {
            ingress.emplace_back(key, i);
            continue;
        }
        MediaIngressStats& m = it->second;
        if (m.mid != i.mid) fatal("Cannot merge MediaIngressStats for different mids");
        if (m.rid != i.rid) fatal("Cannot merge MediaIngressStats for different rids");
        // Counters are summed over the streams of one key, whereas jitter, RTT and loss are
        // momentary values and come from the last stream.
        m.bytes += i.bytes;
        m.packets += i.packets;
        m.nacks += i.nacks;
        m.plis += i.plis;
        m.firs += i.firs;
        if (m.loss_counts && i.loss_counts) {
            m.loss_counts->first += i.loss_counts->first;
            m.loss_counts->second += i.loss_counts->second;
        } else if (i.loss_counts) {
            m.loss_counts = i.loss_counts;
        }
        m.jitter_us = i.jitter_us;
        m.rtt = i.rtt;
        m.loss = i.loss;
        m.timestamp = now;
    }

    PeerStats p;
    p.timestamp = now;
    p.peer_bytes_rx = peer_bytes_rx;
    p.peer_bytes_tx = peer_bytes_tx;
    for (const auto& [k, i] : ingress) p.bytes_rx += i.bytes;
    for (const auto& [k, e] : egress) p.bytes_tx += e.bytes;
    p.selected_candidate_pair = pair;
    p.rtp_drops = rtp_drops;
    p.rtt = send_log.rtt();
    p.egress_loss_fraction = send_log.loss(now, std::chrono::seconds(1));
    if (bwe) p.egress_bitrate_estimate = bwe->estimate();
    if (twcc_rx_.highest) {
        // Starts just after the highest number of the previous snapshot, or at the first arrival.
        // From 99 to 199 there are 100 expected; 95 new arrivals give a loss of 0.05.
        const std::uint64_t from = stats_prev_highest_ ? *stats_prev_highest_ + 1 : *twcc_rx_.first;
        const std::uint64_t to = *twcc_rx_.highest;
        // When no higher number has arrived there is no range to measure, and the fraction stays
        // unset.
        if (to >= from) {
            const double expected = static_cast<double>(to - from + 1);
            const double received = static_cast<double>(twcc_rx_.count - stats_prev_count_);
            p.ingress_loss_fraction = static_cast<float>((expected - received) / expected);
        }
        // Both baselines move together, so the next range and the next count cover the same
        // interval.
        stats_prev_highest_ = twcc_rx_.highest;
        stats_prev_count_ = twcc_rx_.count;
    }
    out.push_back(RtcEvent{std::move(p)});
    for (auto& [k, i] : ingress) out.push_back(RtcEvent{std::move(i)});
    for (auto& [k, e] : egress) out.push_back(RtcEvent{std::move(e)});
}

}  // namespace rilk

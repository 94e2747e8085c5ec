// Send streams: send queue accounting, the retransmission cache, the send step with RTX
// retransmission on NACK, and received feedback.
#include <gtest/gtest.h>

#include "rilk/streams/streams.hpp"

using namespace rilk;
using namespace std::chrono_literals;

namespace {

const Instant kTxStart = already_happened() + 100s;

RtpPacket packet(std::uint64_t seq, std::size_t len) {
    RtpPacket p;
    p.seq_no = seq;
    p.payload.assign(len, static_cast<std::uint8_t>(seq));
    p.nackable = true;
    p.timestamp = kTxStart;
    return p;
}

TEST(SendQueueTest, AccountsQueueTimeAndHoldsUnseenHead) {
    SendQueue q;
    RtpPacket p = packet(1, 100);
    p.timestamp = not_happening();
    q.push(p);
    EXPECT_FALSE(q.pop(kTxStart).has_value());  // not yet seen by the timers
    EXPECT_TRUE(q.has_unseen());
    q.mark_queued(kTxStart);
    RtpPacket p2 = packet(2, 50);
    p2.timestamp = not_happening();
    q.push(p2);
    q.mark_queued(kTxStart + 10ms);
    EXPECT_EQ(q.unsent_count(), 2u);
    EXPECT_EQ(q.unsent_size(), 150u);
    EXPECT_EQ(q.queue_time(), 10ms);
    q.update_timing(kTxStart + 20ms);
    EXPECT_EQ(q.queue_time(), 10ms + 2 * 10ms);
    auto first = q.pop(kTxStart + 20ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seq_no, 1u);
    EXPECT_EQ(q.queue_time(), 10ms);  // its 20 ms of waiting removed
    EXPECT_EQ(q.unsent_size(), 50u);
    ASSERT_TRUE(q.pop(kTxStart + 30ms));
    EXPECT_EQ(q.unsent_count(), 0u);
    EXPECT_EQ(q.queue_time(), Duration::zero());
    EXPECT_EQ(q.last_pop(), kTxStart + 30ms);
}

TEST(RtxCacheTest, GrowsRehashesAndStaysWithinLimits) {
    RtxCache c(1000, 3s);
    c.insert(packet(0, 10), kTxStart);
    c.insert(packet(10, 10), kTxStart);
    EXPECT_EQ(c.slot_count(), 13u);  // 10 x 133 / 100
    ASSERT_NE(c.get(0), nullptr);
    ASSERT_NE(c.get(10), nullptr);
    EXPECT_EQ(c.get(10)->seq_no, 10u);
    EXPECT_EQ(c.get(23), nullptr);

    RtxCache small(50, 3s);
    for (std::uint64_t s = 0; s < 300; ++s) small.insert(packet(s, 10), kTxStart + s * 1ms);
    EXPECT_LE(small.slot_count(), 50u);
    EXPECT_NE(small.get(299), nullptr);
    EXPECT_EQ(small.get(200), nullptr);  // overwritten
    EXPECT_EQ(small.newest(), 299u);

    // Packets older than max_age are cleaned on the next insertion.
    RtxCache aged(100, 3s);
    aged.insert(packet(1, 10), kTxStart);
    aged.insert(packet(2, 10), kTxStart + 1s);
    aged.insert(packet(3, 10), kTxStart + 3500ms);
    EXPECT_EQ(aged.get(1), nullptr);
    EXPECT_NE(aged.get(2), nullptr);
    EXPECT_EQ(aged.oldest(), 2u);
    // Older than oldest: not cached.
    aged.insert(packet(1, 10), kTxStart + 3600ms);
    EXPECT_EQ(aged.get(1), nullptr);

    // The size index: a 700-byte packet is not used under a 600-byte limit; a bucket
    // whose slot now holds another packet ends the search.
    RtxCache pad(1000, 3s);
    pad.insert(packet(5, 700), kTxStart);
    EXPECT_EQ(pad.find_for_padding(600), nullptr);
    ASSERT_NE(pad.find_for_padding(1200), nullptr);
    EXPECT_EQ(pad.find_for_padding(1200)->seq_no, 5u);
}

struct TxFixture {
    std::vector<PayloadSpec> codecs = default_codec_config();
    ExtensionIds ids = ExtensionIds::default_mapping();
    std::uint64_t twcc = 0;
    Streams streams;
    StreamTx* s;
    explicit TxFixture(std::optional<Ssrc> rtx = Ssrc(0x2222), MediaKind kind = MediaKind::Video) {
        s = &streams.declare_stream_tx(Ssrc(0x1111), Mid::from("v"), kind,
                                       kind == MediaKind::Audio ? 50 : 1000);
        if (rtx) s->set_rtx(*rtx);
    }
    SendContext ctx() { return SendContext{codecs, &ids, Mid::from("v"), &twcc}; }
    void write(Pt pt, std::uint64_t seq, std::size_t len = 100, bool nackable = true) {
        ASSERT_TRUE(s->write_rtp(codecs, pt, seq, static_cast<std::uint32_t>(seq * 3000), kTxStart,
                                 false, {}, nackable,
                                 std::vector<std::uint8_t>(len, static_cast<std::uint8_t>(seq)))
                        .has_value());
    }
    std::vector<OutgoingRtp> drain(Instant now) {
        s->send_queue().mark_queued(now);
        std::vector<OutgoingRtp> out;
        while (auto p = s->poll_packet(now, ctx())) out.push_back(std::move(*p));
        return out;
    }
    Nack nack(std::uint16_t pid, std::uint16_t blp) {
        Nack n;
        n.sender_ssrc = Ssrc(9);
        n.ssrc = Ssrc(0x1111);
        n.reports.push(NackEntry{pid, blp});
        return n;
    }
};

TEST(StreamTxSend, RetransmitsNackedPacketsOnTheRtxStreamWithTheOriginalSequence) {
    TxFixture f;
    for (std::uint64_t seq = 100; seq < 110; ++seq) f.write(Pt(96), seq);
    auto sent = f.drain(kTxStart);
    ASSERT_EQ(sent.size(), 10u);
    for (const auto& o : sent) EXPECT_EQ(o.kind, OutgoingRtp::Kind::Media);
    const auto first = RtpHeader::parse(sent[0].bytes, f.ids);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ssrc, Ssrc(0x1111));
    EXPECT_EQ(first->sequence_number, 100);
    EXPECT_EQ(first->ext_vals.mid, Mid::from("v"));
    EXPECT_EQ(sent[0].srtp_index, 100u);
    EXPECT_EQ(f.s->last_sent_seq(), 109u);

    // pid 100 with blp 0x0005 asks for 100, 101 and 103, in that order.
    f.streams.apply_rtcp(kTxStart + 50ms, RtcpPacket(f.nack(100, 0x0005)));
    ASSERT_EQ(f.s->resends().size(), 3u);
    auto resent = f.drain(kTxStart + 60ms);
    ASSERT_EQ(resent.size(), 3u);
    const std::uint16_t osns[] = {100, 101, 103};
    std::optional<std::uint16_t> prev_rtx_seq;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(resent[i].kind, OutgoingRtp::Kind::Resend);
        const auto h = RtpHeader::parse(resent[i].bytes, f.ids);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->ssrc, Ssrc(0x2222));
        EXPECT_EQ(h->payload_type, Pt(97));
        if (prev_rtx_seq) {
            EXPECT_EQ(h->sequence_number, static_cast<std::uint16_t>(*prev_rtx_seq + 1));
        }
        prev_rtx_seq = h->sequence_number;
        EXPECT_EQ(resent[i].srtp_index, h->sequence_number);  // rtx_seq stays below 2^16 here
        const auto* p = resent[i].bytes.data() + resent[i].header_len;
        EXPECT_EQ((p[0] << 8) | p[1], osns[i]);
        EXPECT_EQ(resent[i].payload_size, 102u);
        EXPECT_EQ(p[2], static_cast<std::uint8_t>(osns[i]));
    }
    EXPECT_EQ(f.s->packets_resent(), 3u);
    EXPECT_EQ(f.s->bytes_resent(), 300u);
    // Transport-wide numbers run over media and repairs alike.
    EXPECT_EQ(f.twcc, 13u);

    // A number no longer cached adds no request; numbers are extended against the newest.
    f.streams.apply_rtcp(kTxStart + 70ms, RtcpPacket(f.nack(50, 0)));
    EXPECT_TRUE(f.s->resends().empty());
    EXPECT_EQ(f.s->nacks_received(), 2u);
}

TEST(StreamTxSend, NackWithoutRtxStreamOrRepairCodecOnlyCounts) {
    // No RTX SSRC: the packets are not kept as resendable, so a NACK cannot reach a resend.
    TxFixture f(std::nullopt);
    for (std::uint64_t seq = 1; seq <= 5; ++seq) f.write(Pt(96), seq);
    ASSERT_EQ(f.drain(kTxStart).size(), 5u);
    f.streams.apply_rtcp(kTxStart + 10ms, RtcpPacket(f.nack(2, 0xFFFF)));
    EXPECT_TRUE(f.s->resends().empty());
    EXPECT_TRUE(f.drain(kTxStart + 20ms).empty());
    EXPECT_EQ(f.s->nacks_received(), 1u);
    EXPECT_EQ(f.s->rtx_cache().get(2), nullptr);

    // Opus has no repair payload type: not nackable even with an RTX SSRC.
    TxFixture a(Ssrc(0x2222), MediaKind::Audio);
    for (std::uint64_t seq = 1; seq <= 5; ++seq) a.write(Pt(111), seq);
    ASSERT_EQ(a.drain(kTxStart).size(), 5u);
    a.streams.apply_rtcp(kTxStart + 10ms, RtcpPacket(a.nack(2, 0)));
    EXPECT_TRUE(a.s->resends().empty());
    EXPECT_TRUE(a.drain(kTxStart + 20ms).empty());
}

TEST(StreamTxSend, PaddingGoesOutOnTheRepairStream) {
    TxFixture f;
    f.s->padding = 20;
    EXPECT_TRUE(f.drain(kTxStart).empty());  // nothing sent yet: no repair payload type known
    EXPECT_EQ(f.s->padding, 0u);

    f.write(Pt(96), 500, 60);
    ASSERT_EQ(f.drain(kTxStart).size(), 1u);
    ASSERT_EQ(f.s->last_rtx_pt(), Pt(96));
    // A small request: one blank packet, padded to a multiple of 16.
    f.s->padding = 20;
    auto out = f.drain(kTxStart + 1ms);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, OutgoingRtp::Kind::Padding);
    EXPECT_EQ(out[0].payload_size, 32u);
    EXPECT_EQ(f.s->padding, 0u);
    auto h = RtpHeader::parse(out[0].bytes, f.ids);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->has_padding);
    EXPECT_EQ(h->ssrc, Ssrc(0x2222));
    EXPECT_EQ(h->payload_type, Pt(97));
    EXPECT_EQ(out[0].bytes.back(), 32);
    // A large one reuses a cached packet first, then blank packets for the rest.
    f.s->padding = 100;
    out = f.drain(kTxStart + 2ms);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].payload_size,
              62u);  // the cached 60-byte payload and its original sequence number
    EXPECT_EQ(out[0].bytes[out[0].header_len], 500 >> 8);
    EXPECT_EQ(out[1].payload_size, 48u);  // 40 left, rounded up
    EXPECT_EQ(f.s->padding, 0u);
    EXPECT_EQ(f.s->packets_sent(), 1u);  // padding is not counted as media
    EXPECT_EQ(f.s->packets_resent(), 0u);
}

TEST(StreamTxFeedback, IntervalLossIsWeightedByGrowthOfMaxSeq) {
    TxFixture f(Ssrc(0x2222), MediaKind::Audio);
    auto report = [&](std::uint32_t max_seq, std::uint8_t fraction) {
        ReceptionReport r;
        r.ssrc = Ssrc(0x1111);
        r.max_seq = max_seq;
        r.fraction_lost = fraction;
        f.s->apply_reception_report(kTxStart, r);
    };
    f.write(Pt(111), 1000);
    ASSERT_EQ(f.drain(kTxStart).size(), 1u);
    report(1000, 0);
    EXPECT_FALSE(f.s->take_interval_loss());  // one entry only
    report(1100, 255);
    auto l = f.s->take_interval_loss();
    ASSERT_TRUE(l);
    EXPECT_FLOAT_EQ(*l, 1.0f);
    // The latest report starts the next interval: (100 x 1.0 + 300 x 0.2) / 400.
    report(1200, 255);
    report(1500, 51);
    l = f.s->take_interval_loss();
    ASSERT_TRUE(l);
    EXPECT_NEAR(*l, (100 * 1.0 + 300 * 0.2) / 400.0, 1e-6);
    // Reports out of order are sorted by max_seq: (1400, 1.0), (1500, 0.2), (1600, 0.0).
    report(1400, 255);
    report(1600, 0);
    l = f.s->take_interval_loss();
    ASSERT_TRUE(l);
    EXPECT_NEAR(*l, (100 * 0.2 + 100 * 0.0) / 200.0, 1e-6);
}

TEST(StreamTxSend, UnknownPayloadTypeIsRefusedAtWrite) {
    TxFixture f;
    const auto r = f.s->write_rtp(f.codecs, Pt(77), 1, 0, kTxStart, false, {}, true, {1, 2, 3});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), RtcError::Kind::UnknownPt);
    EXPECT_EQ(r.error().text(), "PT is unknown 77");
    EXPECT_EQ(f.s->send_queue().len(), 0u);
    // A codec list that lost the entry after writing: the packet is dropped at send.
    f.write(Pt(96), 1);
    f.s->send_queue().mark_queued(kTxStart);
    const std::vector<PayloadSpec> none;
    EXPECT_FALSE(
        f.s->poll_packet(kTxStart, SendContext{none, &f.ids, Mid::from("v"), &f.twcc}).has_value());
    EXPECT_EQ(f.s->send_queue().len(), 0u);
}

TEST(StreamTxSend, RatioCapDiscardsResendsAndMidStopsAfterReport) {
    TxFixture f;
    for (std::uint64_t seq = 1; seq <= 10; ++seq) f.write(Pt(96), seq);
    ASSERT_EQ(f.drain(kTxStart).size(), 10u);
    // 3 of 10 resent within the window: ratio 3/13 > 0.15, later requests are discarded.
    f.streams.apply_rtcp(kTxStart + 100ms, RtcpPacket(f.nack(1, 0b11)));
    EXPECT_EQ(f.drain(kTxStart + 100ms).size(), 3u);
    f.streams.apply_rtcp(kTxStart + 200ms, RtcpPacket(f.nack(5, 0)));
    EXPECT_TRUE(f.drain(kTxStart + 200ms).empty());
    EXPECT_TRUE(f.s->resends().empty());
    // A reception report for the main SSRC: later packets carry no mid; the RTX SSRC is
    // acknowledged separately.
    ReceiverReport rr;
    rr.reports.push(ReceptionReport{Ssrc(0x1111), 128, 0, 11, 0, 0, 0});
    f.streams.apply_rtcp(kTxStart + 300ms, RtcpPacket(rr));
    EXPECT_TRUE(f.s->mid_rid_acked());
    EXPECT_FALSE(f.s->rtx_mid_acked());
    EXPECT_NEAR(*f.s->loss(), 0.50196f, 1e-5);
    EXPECT_FALSE(f.s->round_trip_time().has_value());  // last_sr_delay 0
    f.write(Pt(96), 11);
    auto sent = f.drain(kTxStart + 400ms);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(RtpHeader::parse(sent[0].bytes, f.ids)->ext_vals.mid.has_value());
    ReceiverReport rr2;
    rr2.reports.push(ReceptionReport{Ssrc(0x2222), 0, 0, 1, 0, 0, 0});
    f.streams.apply_rtcp(kTxStart + 500ms, RtcpPacket(rr2));
    EXPECT_TRUE(f.s->rtx_mid_acked());
}

TEST(StreamTxFeedback, KeyframeRequestsRembAndSenderReports) {
    TxFixture f;
    f.streams.apply_rtcp(kTxStart, RtcpPacket(Pli{Ssrc(9), Ssrc(0x1111)}));
    Fir fir;
    fir.reports.push(FirEntry{Ssrc(0x1111), 1});
    fir.reports.push(FirEntry{Ssrc(0x1111), 2});
    f.streams.apply_rtcp(kTxStart, RtcpPacket(fir));
    EXPECT_EQ(f.s->take_keyframe_request(), KeyframeKind::Fir);
    EXPECT_FALSE(f.s->take_keyframe_request());
    Remb remb;
    remb.bitrate = 500000.0f;
    f.streams.apply_rtcp(kTxStart, RtcpPacket(remb));  // empty list: SSRC 0, no stream
    EXPECT_FALSE(f.streams.take_remb());
    remb.ssrcs = {Ssrc(0x1111)};
    f.streams.apply_rtcp(kTxStart, RtcpPacket(remb));
    const auto got = f.streams.take_remb();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, Mid::from("v"));
    EXPECT_EQ(got->second.as_f64(), 500000.0);

    // Sender report: RTP time advanced from the last written one at the codec's rate.
    f.write(Pt(96), 1, 100);
    ASSERT_EQ(f.drain(kTxStart).size(), 1u);
    f.s->sdes_cname = "abcdefghijklmnopqrst";
    std::deque<RtcpPacket> q;
    EXPECT_TRUE(f.s->sender_report_due(kTxStart));
    f.streams.timed_rtcp(kTxStart + 100ms, Ssrc(1), false, q);
    ASSERT_EQ(q.size(), 2u);
    const auto* sr = q[0].get_if<SenderReport>();
    ASSERT_NE(sr, nullptr);
    EXPECT_EQ(sr->sender_info.rtp_time.ticks, 3000 + 9000);  // 100 ms at 90 kHz
    EXPECT_EQ(sr->sender_info.sender_packet_count, 1u);
    EXPECT_EQ(sr->sender_info.sender_octet_count, 100u);
    EXPECT_EQ(q[1].get_if<Descriptions>()->reports[0].values[0].second, "abcdefghijklmnopqrst");
    q.clear();
    f.streams.timed_rtcp(kTxStart + 1s, Ssrc(1), false, q);
    EXPECT_TRUE(q.empty());
    f.streams.timed_rtcp(kTxStart + 1100ms, Ssrc(1), false, q);
    EXPECT_EQ(q.size(), 2u);
}

TEST(PayloadConfig, DefaultTableHasThirteenEntriesInOrder) {
    const auto c = default_codec_config();
    ASSERT_EQ(c.size(), 13u);
    const std::uint8_t pts[] = {111, 96, 127, 125, 108, 124, 123, 35, 114, 102, 98, 100, 45};
    for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(c[i].pt, Pt(pts[i])) << i;
    int audio = 0;
    for (const auto& e : c) audio += is_audio_codec(e.codec);
    EXPECT_EQ(audio, 1);
    EXPECT_FALSE(c[0].resend.has_value());
    EXPECT_EQ(c[0].clock_rate, Frequency::kOpus);
    EXPECT_EQ(find_payload(c, Pt(114))->resend, Pt(115));
    EXPECT_EQ(find_payload(c, Pt(114))->format.profile_level_id, 0x64001fu);
    EXPECT_EQ(find_payload(c, Pt(77)), nullptr);
    EXPECT_EQ(default_codec_config(), c);
}

}  // namespace

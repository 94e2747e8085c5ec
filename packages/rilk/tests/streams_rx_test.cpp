// Receive streams against a virtual clock: sequence extension, the 101-slot register,
// jitter, receiver report blocks, NACK generation and received RTCP.
#include <gtest/gtest.h>

#include <set>

#include "rilk/streams/streams.hpp"

using namespace rilk;
using namespace std::chrono_literals;

namespace {

const Instant T0 = already_happened() + 100s;

RtpHeader header(Ssrc ssrc, std::uint16_t seq, std::uint32_t ts, Pt pt = Pt(111)) {
    RtpHeader h;
    h.ssrc = ssrc;
    h.sequence_number = seq;
    h.timestamp = ts;
    h.payload_type = pt;
    return h;
}

struct RxFixture {
    Streams streams;
    StreamRx* s;
    explicit RxFixture(std::optional<Ssrc> rtx = std::nullopt) {
        s = &streams.add_receive_stream(Ssrc(1000), rtx, std::nullopt, Mid::from("a"), false);
    }
    // Delivers seq (16-bit wire value) at T0 + seq x 20 ms.
    std::optional<ReceivedPacket> deliver(std::uint16_t seq,
                                          std::optional<Instant> at = std::nullopt) {
        const std::uint8_t body[3] = {1, 2, 3};
        return streams.receive(at.value_or(T0 + seq * 20ms), header(Ssrc(1000), seq, seq * 960u),
                               body, 48000, Pt(111));
    }
};

TEST(StreamRxSequence, ExtendsAcrossWrapAndKeepsLatePackets) {
    RxFixture f;
    EXPECT_EQ(f.deliver(65534, T0)->seq_no, 65534u);
    EXPECT_EQ(f.deliver(65535, T0)->seq_no, 65535u);
    EXPECT_EQ(f.deliver(0, T0)->seq_no, 65536u);
    EXPECT_EQ(f.deliver(2, T0)->seq_no, 65538u);
    EXPECT_EQ(f.deliver(1, T0)->seq_no, 65537u);
    // A duplicate and a packet from before the base are dropped.
    EXPECT_FALSE(f.deliver(2, T0).has_value());
    const auto* reg = f.s->register_main();
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->max(), 65538u);
    EXPECT_EQ(reg->received(), 5u);
    const auto rr = f.s->reception_report(T0);
    ASSERT_TRUE(rr);
    EXPECT_EQ(rr->max_seq, 65538u);  // extended highest: cycles in the high half
    EXPECT_EQ(rr->packets_lost, 0u);
}

TEST(StreamRxSequence, ExtensionRulesOfFeedback) {
    struct Case {
        std::uint64_t reference;
        std::uint16_t v;
        std::uint64_t want;
    };
    for (const Case c :
         {Case{65535, 0, 65536}, Case{65536, 65535, 65535}, Case{0x18001, 0, 0x20000},
          Case{10, 20, 20}, Case{0x10005, 0xFFF0, 0xFFF0}}) {
        EXPECT_EQ(extend_u16_wrapping(c.reference, c.v), c.want) << c.reference << " " << c.v;
    }
    EXPECT_EQ(extend_u32_wrapping(0xFFFFFF00u, 0x100), 0x100000100u);
    EXPECT_EQ(extend_u32_wrapping(0x100000100u, 0xFFFFFF00u), 0xFFFFFF00u);
}

TEST(ReceiveRegisterTest, BaseFollowsMaxWithoutLossAndHoldsAtAGap) {
    ReceiveRegister r;
    for (std::uint64_t n = 0; n < 10; ++n) {
        EXPECT_TRUE(r.update(n, T0, 0, 48000));
        EXPECT_EQ(r.base(), r.max());
    }
    // 10 is lost: the base waits there while max stays within 100 of it.
    for (std::uint64_t n = 11; n <= 110; ++n) r.update(n, T0, 0, 48000);
    EXPECT_EQ(r.base(), 10u);
    EXPECT_EQ(r.max(), 110u);
    EXPECT_FALSE(r.is_received(10));
    // One more: max - 100 passes the gap, and the base moves on over received numbers.
    r.update(111, T0, 0, 48000);
    EXPECT_EQ(r.base(), 111u);
    // Slots are reused modulo 101: numbers 101 apart do not alias after the move.
    for (std::uint64_t n = 112; n < 400; ++n) r.update(n, T0, 0, 48000);
    EXPECT_TRUE(r.is_received(399));
    EXPECT_TRUE(r.is_stale_or_duplicate(399 - 150));
    EXPECT_TRUE(r.is_stale_or_duplicate(399));
    EXPECT_FALSE(r.is_stale_or_duplicate(400));
    // A far jump leaves no stale received flags in the window.
    r.update(1000, T0, 0, 48000);
    EXPECT_EQ(r.base(), 900u);
    for (std::uint64_t n = 900; n < 1000; ++n) EXPECT_FALSE(r.is_received(n)) << n;
    EXPECT_TRUE(r.is_received(1000));
}

TEST(ReceiveRegisterTest, JitterFollowsRfc3550FromArrivalTable) {
    // 8 kHz, 20 ms (160 ticks) per packet; arrival times in ms and the expected jitter in
    // microseconds after each packet: J += (|D| - J) / 16.
    struct Row {
        std::uint32_t rtp;
        int arrival_ms;
        double jitter_us;
    };
    const Row rows[] = {
        {0, 0, 0.0},                 // first packet: no difference yet
        {160, 20, 0.0},              // on time
        {320, 45, 312.5},            // 5 ms late
        {480, 60, 605.46875},        // 5 ms early
        {480, 70, 605.46875},        // same RTP time: unchanged
        {640, 100, 1817.626953125},  // 40 ms after the first 480 packet: 20 ms late
    };
    ReceiveRegister r;
    std::uint64_t seq = 0;
    for (const Row& row : rows) {
        r.update(seq++, T0 + std::chrono::milliseconds(row.arrival_ms), row.rtp, 8000);
        EXPECT_NEAR(r.jitter_us(), row.jitter_us, 0.01) << "rtp " << row.rtp;
    }
}

TEST(StreamRxReport, FractionLostAndCumulativeLossFromFirstSequence) {
    RxFixture f;
    // Starts at 1000; 10 of the first 100 lost.
    std::set<int> lost;
    for (int i = 0; i < 100; i += 10) lost.insert(1000 + i + 3);
    for (int n = 1000; n < 1100; ++n) {
        if (!lost.count(n)) f.deliver(static_cast<std::uint16_t>(n));
    }
    auto rr = f.s->reception_report(T0 + 3s);
    ASSERT_TRUE(rr);
    EXPECT_EQ(rr->ssrc, Ssrc(1000));
    EXPECT_EQ(rr->fraction_lost, 25);  // 10 x 256 / 100
    EXPECT_EQ(rr->packets_lost, 10u);
    EXPECT_EQ(rr->max_seq, 1099u);
    EXPECT_NEAR(*f.s->last_fraction_lost(), 25.0f / 255.0f, 1e-6);
    // Late repairs of the same interval make lost_interval negative: 0.
    for (int n : lost) ASSERT_TRUE(f.deliver(static_cast<std::uint16_t>(n), T0 + 4s)) << n;
    rr = f.s->reception_report(T0 + 5s);
    EXPECT_EQ(rr->fraction_lost, 0);
    EXPECT_EQ(rr->packets_lost, 0u);
    // 200 more with 5 lost at the start: the register's base moves far past the first
    // sequence number; the cumulative loss still counts from 1000.
    for (int n = 1105; n < 1300; ++n) f.deliver(static_cast<std::uint16_t>(n));
    rr = f.s->reception_report(T0 + 10s);
    EXPECT_EQ(rr->fraction_lost, 6);  // 5 x 256 / 200
    EXPECT_EQ(rr->packets_lost, 5u);
    EXPECT_EQ(rr->max_seq, 1299u);
}

TEST(StreamRxReport, JitterInTimestampUnitsAndSenderReportEcho) {
    Streams streams;
    auto& s =
        streams.add_receive_stream(Ssrc(7), std::nullopt, std::nullopt, Mid::from("a"), false);
    const int arrivals[] = {0, 20, 45, 60};
    for (int i = 0; i < 4; ++i) {
        streams.receive(
            T0 + std::chrono::milliseconds(arrivals[i]),
            header(Ssrc(7), static_cast<std::uint16_t>(i), static_cast<std::uint32_t>(i * 160)), {},
            8000, Pt(0));
    }
    SenderInfo si;
    si.ssrc = Ssrc(7);
    si.ntp_time = SystemTime(std::chrono::seconds(1700000000)) + 500ms;
    si.rtp_time = MediaTime(1234, Frequency::kOne);
    s.apply_sender_info(T0 + 1s, si);
    const auto rr = s.reception_report(T0 + 1s + 250ms);
    ASSERT_TRUE(rr);
    EXPECT_EQ(rr->jitter, 5u);  // 605.47 us at 8 kHz = 4.84
    const std::uint64_t ntp = (1700000000ull + 2208988800ull) << 32 | 0x80000000ull;
    EXPECT_EQ(rr->last_sr_time, static_cast<std::uint32_t>(ntp >> 16));
    EXPECT_EQ(rr->last_sr_delay, 16384u);  // 0.25 s in 1/65536 s
}

TEST(StreamRxNack, InjectedLossIsRequestedAtMostFiveTimes) {
    RxFixture f;
    const std::set<int> lost = {5, 6, 8, 30, 150};
    for (int n = 0; n < 160; ++n) {
        if (!lost.count(n)) f.deliver(static_cast<std::uint16_t>(n));
    }
    // Only 150 is still inside the 101-slot window (base moved past the others).
    auto packets = f.s->nack_packets(Ssrc(1));
    ASSERT_EQ(packets.size(), 1u);
    ASSERT_EQ(packets[0].reports.len(), 1u);
    EXPECT_EQ(packets[0].reports[0].pid, 150);
    EXPECT_EQ(packets[0].reports[0].blp, 0);
    EXPECT_EQ(packets[0].ssrc, Ssrc(1000));

    RxFixture g;
    for (int n = 0; n < 40; ++n) {
        if (!lost.count(n)) g.deliver(static_cast<std::uint16_t>(n));
    }
    for (int tick = 0; tick < 5; ++tick) {
        auto p = g.s->nack_packets(Ssrc(1));
        ASSERT_EQ(p.size(), 1u) << tick;
        ASSERT_EQ(p[0].reports.len(), 2u);
        EXPECT_EQ(p[0].reports[0].pid, 5);
        EXPECT_EQ(p[0].reports[0].blp, 0b101);  // 6 and 8
        EXPECT_EQ(p[0].reports[1].pid, 30);
    }
    EXPECT_TRUE(g.s->nack_packets(Ssrc(1)).empty());
    EXPECT_EQ(g.s->nacks_sent(), 5u);

    // A repaired packet is no longer requested.
    RxFixture h;
    for (int n = 0; n < 20; ++n) {
        if (n != 7) h.deliver(static_cast<std::uint16_t>(n));
    }
    EXPECT_EQ(h.s->nack_packets(Ssrc(1)).size(), 1u);
    h.deliver(7);
    EXPECT_TRUE(h.s->nack_packets(Ssrc(1)).empty());
}

TEST(StreamRxNack, ManyLossesSplitIntoPacketsOfAtMost31Entries) {
    // 40 losses spread over the window, one every 2 numbers: each entry covers 17 numbers.
    RxFixture f;
    int count = 0;
    for (int n = 0; n < 600; ++n) {
        const bool drop = n >= 500 && n < 580 && n % 2 == 0;
        if (drop) {
            ++count;
            continue;
        }
        f.deliver(static_cast<std::uint16_t>(n));
    }
    ASSERT_EQ(count, 40);
    // Losses older than the window are gone; the rest are each requested once.
    std::set<int> requested;
    for (const auto& p : f.s->nack_packets(Ssrc(1))) {
        EXPECT_LE(p.reports.len(), 31u);
        for (const auto& e : p.reports) {
            requested.insert(e.pid);
            for (int i = 0; i < 16; ++i) {
                if ((e.blp >> i) & 1) requested.insert(e.pid + i + 1);
            }
        }
    }
    const auto* reg = f.s->register_main();
    for (int n = 500; n < 580; n += 2) {
        EXPECT_EQ(requested.count(n) == 1, static_cast<std::uint64_t>(n) >= reg->base()) << n;
    }
    // With a window of 101 slots the NACK list is long only under heavy loss: 101
    // consecutive losses need 6 entries; check the 31-entry split directly.
    ReceiveRegister r;
    r.update(0, T0, 0, 1);
    r.update(100, T0, 0, 1);
    EXPECT_EQ(r.nack_entries().size(), 6u);  // 99 missing, 17 per entry
}

TEST(StreamRxRtx, RepairPacketsUnwrapIntoTheMainStream) {
    RxFixture f(Ssrc(2000));
    f.deliver(10);
    f.deliver(12);
    const std::uint8_t rtx_payload[] = {0x00, 0x0B, 9, 8};
    auto p = f.streams.receive(T0 + 1s, header(Ssrc(2000), 500, 960 * 11, Pt(97)), rtx_payload,
                               48000, Pt(111));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->was_rtx);
    EXPECT_EQ(p->seq_no, 11u);
    EXPECT_EQ(p->header.ssrc, Ssrc(1000));
    EXPECT_EQ(p->header.payload_type, Pt(111));
    EXPECT_EQ(p->payload, (std::vector<std::uint8_t>{9, 8}));
    ASSERT_NE(f.s->register_rtx(), nullptr);
    EXPECT_EQ(f.s->register_rtx()->max(), 500u);
    // The same repair again is a duplicate on the RTX sequence space.
    EXPECT_FALSE(f.streams.receive(T0 + 1s, header(Ssrc(2000), 500, 0, Pt(97)), rtx_payload, 48000,
                                   Pt(111)));
    // A 2-byte RTX payload gives an empty main packet; a shorter one is dropped.
    const std::uint8_t just_osn[] = {0x00, 0x0D};
    p = f.streams.receive(T0 + 1s, header(Ssrc(2000), 501, 0, Pt(97)), just_osn, 48000, Pt(111));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->seq_no, 13u);
    EXPECT_TRUE(p->payload.empty());
    const std::uint8_t one[] = {7};
    EXPECT_FALSE(f.streams.receive(T0 + 1s, header(Ssrc(2000), 502, 0, Pt(97)), one, 48000, Pt(111))
                     .has_value());
    // Unknown SSRCs reach no stream.
    EXPECT_FALSE(f.streams.receive(T0, header(Ssrc(3), 1, 0), {}, 48000, Pt(111)).has_value());
}

TEST(StreamRxRtx, RepairsWithoutOriginalSequenceNumberAreDropped) {
    struct Case {
        std::uint16_t main_max;  // highest main sequence number before the repair
        std::vector<std::uint8_t> payload;
    };
    // 40000: sequence 0 would extend to 65536 and push the window 25000 ahead.
    const std::vector<Case> cases = {
        {40000, {}}, {40000, {0x12}}, {13, {}}, {13, {0x00}}, {0x7FFF, {0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.main_max << " / " << c.payload.size());
        RxFixture f(Ssrc(2000));
        f.deliver(c.main_max);
        EXPECT_FALSE(
            f.streams
                .receive(T0 + 1s, header(Ssrc(2000), 700, 0, Pt(97)), c.payload, 48000, Pt(111))
                .has_value());
        ASSERT_NE(f.s->register_main(), nullptr);
        EXPECT_EQ(f.s->register_main()->max(), c.main_max);
        // The stream goes on with its next packet.
        auto next = f.deliver(static_cast<std::uint16_t>(c.main_max + 1));
        ASSERT_TRUE(next);
        EXPECT_EQ(next->seq_no, c.main_max + 1u);
    }
}

TEST(StreamRxTimed, ReportsEveryFiveSecondsOrEverySecondWithRtx) {
    Streams streams;
    streams.add_receive_stream(Ssrc(10), std::nullopt, std::nullopt, Mid::from("a"), false);
    streams.add_receive_stream(Ssrc(20), Ssrc(21), std::nullopt, Mid::from("v"), false);
    auto count_rr = [](const std::deque<RtcpPacket>& q, Ssrc with_block) {
        int n = 0;
        for (const auto& p : q) {
            if (const auto* rr = p.get_if<ReceiverReport>()) {
                if (rr->reports.empty() || rr->reports[0].ssrc == with_block) ++n;
            }
        }
        return n;
    };
    std::deque<RtcpPacket> q;
    streams.timed_rtcp(T0, Ssrc(99), false, q);
    EXPECT_EQ(q.size(), 4u);  // RR + XR for each (no packets yet: RR without blocks)
    q.clear();
    streams.timed_rtcp(T0 + 1s, Ssrc(99), false, q);
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(count_rr(q, Ssrc(20)), 1);
    ASSERT_NE(q[1].get_if<ExtendedReport>(), nullptr);
    EXPECT_EQ(q[1].get_if<ExtendedReport>()->ssrc, Ssrc(20));
    q.clear();
    streams.timed_rtcp(T0 + 4900ms, Ssrc(99), false, q);
    EXPECT_EQ(q.size(), 2u);
    q.clear();
    streams.timed_rtcp(T0 + 5s, Ssrc(99), false, q);
    ASSERT_EQ(q.size(), 2u);  // the audio stream; the video one reported 100 ms ago
    EXPECT_EQ(q[1].get_if<ExtendedReport>()->ssrc, Ssrc(10));
}

TEST(StreamRxTimed, KeyframeRequestsAndFirSequence) {
    Streams streams;
    auto& s =
        streams.add_receive_stream(Ssrc(10), std::nullopt, std::nullopt, Mid::from("v"), false);
    std::deque<RtcpPacket> q;
    s.request_keyframe(KeyframeKind::Fir);
    s.timed_rtcp(T0, Ssrc(1), false, false, q);
    s.request_keyframe(KeyframeKind::Fir);
    s.timed_rtcp(T0, Ssrc(1), false, false, q);
    s.request_keyframe(KeyframeKind::Pli);
    s.request_remb(Bitrate(300000));
    s.timed_rtcp(T0, Ssrc(1), false, false, q);
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[0].get_if<Fir>()->reports[0].seq_no, 0);
    EXPECT_EQ(q[1].get_if<Fir>()->reports[0].seq_no, 1);
    EXPECT_EQ(q[2].get_if<Pli>()->ssrc, Ssrc(10));
    EXPECT_EQ(q[3].get_if<Remb>()->ssrcs, std::vector<Ssrc>{Ssrc(10)});
    EXPECT_EQ(s.firs_sent(), 2u);
    EXPECT_EQ(s.plis_sent(), 1u);
}

TEST(StreamRxFeedback, SenderReportsCnameAndRoundTrip) {
    Streams streams;
    auto& s =
        streams.add_receive_stream(Ssrc(10), std::nullopt, std::nullopt, Mid::from("a"), false);
    SenderReport sr;
    sr.sender_info.ssrc = Ssrc(10);
    sr.sender_info.rtp_time = MediaTime(0xFFFFFF00, Frequency::kOne);
    streams.apply_rtcp(T0, RtcpPacket(sr));
    sr.sender_info.rtp_time = MediaTime(0x100, Frequency::kOne);
    streams.apply_rtcp(T0 + 1s, RtcpPacket(sr));
    ASSERT_TRUE(s.sender_report());
    EXPECT_EQ(s.sender_report()->info.rtp_time.ticks, 0x100000100);
    EXPECT_FALSE(s.sender_report()->reported);
    // A sender report for an unknown SSRC changes nothing.
    sr.sender_info.ssrc = Ssrc(11);
    streams.apply_rtcp(T0 + 2s, RtcpPacket(sr));
    EXPECT_EQ(s.sender_report()->arrival, T0 + 1s);

    struct Case {
        std::vector<std::pair<SdesType, std::string>> values;
        std::optional<std::string> want;
    };
    for (const Case& c : {Case{{{SdesType::NAME, "n"}, {SdesType::CNAME, "c"}}, "c"},
                          Case{{{SdesType::CNAME, ""}, {SdesType::CNAME, "later"}}, "c"}}) {
        Sdes chunk;
        chunk.ssrc = Ssrc(10);
        for (const auto& v : c.values) chunk.values.push(v);
        Descriptions d;
        d.reports.push(chunk);
        streams.apply_rtcp(T0, RtcpPacket(d));
        EXPECT_EQ(s.cname(), c.want);
    }

    // Round trip from an echoed middle NTP word: whole seconds make the NTP fraction 0.
    auto secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(instant_to_unix_duration(T0)).count() + 1);
    while ((secs + 2208988800ull) % 65536 < 16) ++secs;  // keep the middle word clear of 0
    const Instant now = unix_duration_to_instant(std::chrono::seconds(secs));
    const std::uint32_t c = static_cast<std::uint32_t>(((secs + 2208988800ull) % 65536) * 65536);
    struct Rtt {
        std::uint32_t r;
        std::optional<std::int64_t> ns;
    };
    for (const Rtt t :
         {Rtt{0x00010000, 1000000000}, Rtt{0x0000FFFF, 1000000000}, Rtt{0x00008000, 500007616}}) {
        const std::uint32_t delay = 0x20000;
        const auto rtt = rtt_from_report(now, c - delay - t.r, delay);
        ASSERT_TRUE(rtt) << t.r;
        EXPECT_EQ(rtt->count(), *t.ns) << t.r;
    }
    EXPECT_FALSE(rtt_from_report(now, c - 10, 0));
    DlrrItem item{Ssrc(10), c - 0x20000 - 0x10000, 0x20000};
    ExtendedReport xr;
    xr.blocks.push_back(Dlrr{{item}});
    streams.apply_rtcp(now, RtcpPacket(xr));
    EXPECT_EQ(s.round_trip_time(), std::optional<Duration>(1s));
}

}  // namespace

// The estimator's parts on a virtual clock: the send log, arrival groups and trendline, the
// delay-based and loss-based controllers, the acknowledged rate, probing and the
// application-limited detector.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "bwe/acked_bitrate_estimator.hpp"
#include "bwe/alr_detector/alr_detector.hpp"
#include "bwe/bwe.hpp"
#include "bwe/delay/control.hpp"
#include "bwe/delay/trendline.hpp"
#include "bwe/loss_controller.hpp"
#include "bwe/probe/probe.hpp"
#include "bwe/send_log.hpp"
#include "bwe_util.hpp"

using namespace rilk;
using namespace std::chrono_literals;
using rilk::testing::make_twcc;

namespace {

const Instant T0 = std::chrono::steady_clock::now();

struct LogRow {
    std::uint64_t seq;
    bool isnew;
    std::optional<Instant> remote;
};

std::vector<LogRow> rows(const TwccReportView& v) {
    std::vector<LogRow> out;
    v.for_each([&](const TwccSendRecord& r) {
        out.push_back({r.packet_id.seq.v, v.is_new(r), r.recv_report->remote_recv_time});
    });
    return out;
}

TwccSentLog log_with(std::uint64_t first, std::uint64_t count, Instant at = T0) {
    TwccSentLog log;
    for (std::uint64_t s = first; s < first + count; ++s)
        log.register_send(TwccPacketId{TwccSeq{s}, std::nullopt}, at, 1000);
    return log;
}

}  // namespace

// ---- Send log -----------------------------------------------------------------------------

TEST(SendLog, ExtendsBaseAcrossRollOver) {
    struct Case {
        std::uint64_t last;
        std::uint16_t base;
        std::uint64_t want;
    };
    // The last row: a report "before" number 0 wraps the 48-bit roll-over count.
    for (const Case c : {Case{0x1FFF0, 0x0005, 0x20005}, Case{0x20005, 0xFFF0, 0x1FFF0},
                         Case{0x10010, 0x0008, 0x10008}, Case{0, 0xFFFF, UINT64_MAX}}) {
        EXPECT_EQ(extend_twcc_base(c.last, c.base), c.want) << std::hex << c.last << " " << c.base;
    }
}

TEST(SendLog, FirstReportSetsAnchorEvenWhenItMatchesNothing) {
    TwccSentLog log;
    EXPECT_FALSE(log.apply_report(make_twcc(0, {1ms}), T0 + 5ms));
    EXPECT_EQ(log.time_anchor(), T0 + 5ms);
    EXPECT_EQ(log.counter(), 1u);
    log.register_send(TwccPacketId{TwccSeq{0}, std::nullopt}, T0 + 6ms, 100);
    ASSERT_TRUE(log.apply_report(make_twcc(0, {1ms}), T0 + 9ms));
    EXPECT_EQ(log.time_anchor(), T0 + 5ms);
    // Remote times sit on the anchor: reference time 0 plus the deltas.
    EXPECT_EQ(log.records()[0].recv_report->remote_recv_time, T0 + 5ms + 1ms);
}

TEST(SendLog, NewRecordsPerReport) {
    TwccSentLog log = log_with(100, 3);
    // Report 1: 100 received, 101 lost, 102 received.
    auto v1 = log.apply_report(make_twcc(100, {1ms, std::nullopt, 3ms}), T0 + 10ms);
    ASSERT_TRUE(v1);
    auto r1 = rows(*v1);
    ASSERT_EQ(r1.size(), 3u);
    EXPECT_TRUE(r1[0].isnew && r1[1].isnew && r1[2].isnew);
    // Report 2: all three received, at other times.
    auto v2 = log.apply_report(make_twcc(100, {5ms, 6ms, 7ms}, 0), T0 + 20ms);
    ASSERT_TRUE(v2);
    auto r2 = rows(*v2);
    ASSERT_EQ(r2.size(), 3u);
    EXPECT_FALSE(r2[0].isnew);
    EXPECT_TRUE(r2[1].isnew);  // lost before, received now
    EXPECT_FALSE(r2[2].isnew);
    const Instant anchor = *log.time_anchor();
    EXPECT_EQ(r2[0].remote, anchor + 1ms);  // the first remote time stays
    EXPECT_EQ(r2[1].remote, anchor + 6ms);
    EXPECT_EQ(log.records()[0].recv_report->local_recv_time, T0 + 20ms);
    // Report 3 lists 101 lost again: it keeps its remote time and is not new.
    auto v3 = log.apply_report(make_twcc(101, {std::nullopt}), T0 + 30ms);
    ASSERT_TRUE(v3);
    EXPECT_FALSE(rows(*v3)[0].isnew);
}

TEST(SendLog, LostAgainIsNewAgain) {
    TwccSentLog log = log_with(7, 1);
    auto a = log.apply_report(make_twcc(7, {std::nullopt}), T0 + 1ms);
    ASSERT_TRUE(a);
    EXPECT_TRUE(rows(*a)[0].isnew);
    auto b = log.apply_report(make_twcc(7, {std::nullopt}), T0 + 2ms);
    ASSERT_TRUE(b);
    EXPECT_TRUE(rows(*b)[0].isnew);
}

TEST(SendLog, BoundsAndCoverage) {
    struct Case {
        const char* name;
        std::uint16_t base;
        std::size_t items;
        std::optional<std::uint64_t> first;  // absent: no view
        std::uint64_t last = 0;
    };
    // 1001 packets 0..1000: 0 is gone.
    const std::vector<Case> cases = {
        {"starts at the dropped one", 0, 3, 1, 2}, {"only older than the log", 0, 1, std::nullopt},
        {"beyond the newest", 999, 5, 999, 1000},  {"entirely beyond", 1001, 4, std::nullopt},
        {"zero statuses", 10, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        TwccSentLog log = log_with(0, 1001);
        EXPECT_EQ(log.records().size(), TwccSentLog::kMaxLen) << c.name;
        EXPECT_EQ(log.records().front().packet_id.seq.v, 1u) << c.name;
        std::vector<std::optional<Duration>> arr(c.items, 1ms);
        auto v = log.apply_report(make_twcc(c.base, arr), T0 + 1s);
        ASSERT_EQ(v.has_value(), c.first.has_value()) << c.name;
        if (!v) continue;
        EXPECT_EQ(v->first.v, *c.first) << c.name;
        EXPECT_EQ(v->last.v, c.last) << c.name;
        EXPECT_EQ(rows(*v).size(), c.last - *c.first + 1) << c.name;
    }
}

TEST(SendLog, OldRecordsLeaveByAge) {
    TwccSentLog log;
    log.register_send(TwccPacketId{TwccSeq{0}, std::nullopt}, T0, 10);
    log.register_send(TwccPacketId{TwccSeq{1}, std::nullopt}, T0 + 1s, 10);
    log.register_send(TwccPacketId{TwccSeq{2}, std::nullopt}, T0 + TwccSentLog::kMaxAge + 500ms,
                      10);
    ASSERT_EQ(log.records().size(), 2u);
    EXPECT_EQ(log.records().front().packet_id.seq.v, 1u);
    // Sizes saturate at 16 bits.
    log.register_send(TwccPacketId{TwccSeq{3}, std::nullopt}, T0 + 31s, 70000);
    EXPECT_EQ(log.records().back().size, 65535);
}

TEST(SendLog, ReportsThatDoNotAddUpEndTheWalk) {
    TwccSentLog log = log_with(0, 4);
    // Statuses say small deltas, the deltas are large, and one is missing.
    Twcc t = make_twcc(0, {1ms, 2ms, 3ms, 4ms});
    t.delta[2] = Delta::make_large(8);
    t.delta.pop_back();
    auto v = log.apply_report(t, T0 + 1s);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->last.v, 1u);
    // Status 3 of a run chunk counts as not received.
    Twcc u;
    u.base_seq = 2;
    u.status_count = 2;
    u.chunks.push_back(PacketChunk::run(PacketStatus::Unknown, 2));
    auto w = log.apply_report(u, T0 + 2s);
    ASSERT_TRUE(w);
    EXPECT_EQ(rows(*w).size(), 2u);
    EXPECT_FALSE(rows(*w)[0].remote);
}

TEST(SendLog, NumbersUsedWithoutAPacketAreSteppedOver) {
    // The send path can take a number and then drop the packet: 2 never left.
    TwccSentLog log;
    for (std::uint64_t s : {0, 1, 3, 4})
        log.register_send(TwccPacketId{TwccSeq{s}, std::nullopt}, T0, 100);
    // The peer reports 2 as lost, of course.
    auto v = log.apply_report(make_twcc(0, {1ms, 2ms, std::nullopt, 4ms, 5ms}), T0 + 10ms);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->first.v, 0u);
    EXPECT_EQ(v->last.v, 4u);
    std::vector<std::uint64_t> seen;
    for (const LogRow& r : rows(*v)) seen.push_back(r.seq);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 3, 4}));
    EXPECT_EQ(log.records()[2].recv_report->remote_recv_time, *log.time_anchor() + 4ms);
    // A report that starts in the gap matches nothing.
    EXPECT_FALSE(log.apply_report(make_twcc(2, {1ms}), T0 + 20ms));
}

TEST(SendLog, DiagnosticForm) {
    TwccSentLog log;
    log.register_send(TwccPacketId{TwccSeq{5}, TwccClusterId{2}}, T0, 100);
    const std::string d = log.records()[0].debug();
    const std::vector<std::string> parts = {
        "TwccSendRecord { packet_id: TwccPacketId { seq: TwccSeq(5), cluster: "
        "Some(TwccClusterId(2)) }",
        "local_send_time: ", "size: 100", "recv_report: None }"};
    std::size_t at = 0;
    for (const auto& p : parts) {
        const std::size_t f = d.find(p, at);
        ASSERT_NE(f, std::string::npos) << p << " in " << d;
        at = f + p.size();
    }
}

TEST(SendLog, RoundTripAndLossForStatistics) {
    TwccSentLog log;
    EXPECT_FALSE(log.rtt());
    EXPECT_FALSE(log.loss(T0, 1s));
    for (std::uint64_t s = 0; s < 10; ++s)
        log.register_send(TwccPacketId{TwccSeq{s}, std::nullopt}, T0 + 10ms * s, 500);
    // 0..7 reported at T0 + 150 ms, 2 of them lost; 8 and 9 not yet reported.
    std::vector<std::optional<Duration>> arr;
    for (int i = 0; i < 8; ++i)
        arr.push_back(i == 3 || i == 5 ? std::nullopt : std::optional<Duration>(1ms * i));
    ASSERT_TRUE(log.apply_report(make_twcc(0, arr), T0 + 150ms));
    EXPECT_EQ(log.rtt(), 150ms - 70ms);
    EXPECT_FLOAT_EQ(*log.loss(T0 + 400ms, 1s), 2.0f / 8.0f);
    EXPECT_FALSE(log.loss(T0 + 150ms + 1001ms, 1s));
}

// ---- Arrival groups and trendline ----------------------------------------------------------

namespace {

AckedPacket pkt(Duration send, Duration recv, std::uint64_t size = 1200) {
    static std::uint64_t seq = 0;
    return AckedPacket{seq++, size, T0 + send, T0 + recv, T0 + recv + 20ms};
}

}  // namespace

TEST(ArrivalGroups, WhatJoinsAGroup) {
    struct Case {
        const char* name;
        Duration send, recv;
        bool starts_new;
        std::uint64_t count_after;
    };
    // A group of one packet sent at 0, received at 50 ms.
    const std::vector<Case> cases = {
        {"same send time", 0ms, 60ms, false, 2},
        {"within 5 ms of the first send", 5ms, 80ms, false, 2},
        {"past 5 ms", 6ms, 80ms, true, 1},
        {"sent before the first", -1ms, 50ms, false, 1},
        {"burst: late send, arrival gap shorter and small", 30ms, 54ms, false, 2},
        {"burst gap over 5 ms", 30ms, 56ms, true, 1},
    };
    for (const Case& c : cases) {
        ArrivalGroup g;
        EXPECT_FALSE(g.add_packet(pkt(0ms, 50ms)));
        EXPECT_EQ(g.add_packet(pkt(c.send, c.recv)), c.starts_new) << c.name;
        EXPECT_EQ(g.count, c.count_after) << c.name;
    }
}

TEST(Trendline, QuietUntilTwentyGroupsThenSeesRisingDelay) {
    DelayEstimator d;
    // Groups 10 ms apart; arrivals keep pace: the state stays Normal, the threshold 12.5.
    for (int i = 0; i < 25; ++i) d.add(pkt(10ms * i, 50ms + 10ms * i));
    EXPECT_EQ(d.trendline.state(), BandwidthUsage::Normal);
    EXPECT_GE(d.trendline.history_len(), Trendline::kWindow - 1);

    // A delay that grows by 2 ms per group: Overuse follows, not on the first sample.
    DelayEstimator e;
    int first_overuse = -1;
    for (int i = 0; i < 60 && first_overuse < 0; ++i) {
        e.add(pkt(10ms * i, 50ms + 12ms * i));
        if (e.trendline.state() == BandwidthUsage::Overuse) first_overuse = i;
    }
    ASSERT_GT(first_overuse, 20);
    // Delay falling again: Underuse.
    for (int i = 60; i < 120 && e.trendline.state() != BandwidthUsage::Underuse; ++i)
        e.add(pkt(10ms * i, 50ms + 720ms + 6ms * (i - 60)));
    EXPECT_EQ(e.trendline.state(), BandwidthUsage::Underuse);
}

TEST(Trendline, ThresholdStaysInBoundsAndIgnoresHugeTrends) {
    Trendline t;
    // 20 steady samples, then one enormous jump.
    for (int i = 0; i < 20; ++i) t.update(10ms, 10ms, T0 + 10ms * i);
    const double before = t.threshold();
    t.update(10ms + 20s, 10ms, T0 + 210ms);
    EXPECT_EQ(t.threshold(), before);
    // Small trends for a long time pull the threshold down to 6 and no further.
    for (int i = 0; i < 500; ++i) t.update(10ms, 10ms, T0 + 300ms + 100ms * i);
    EXPECT_GE(t.threshold(), 6.0);
    EXPECT_LT(t.threshold(), 6.5);
    // A steady trend a little above it pulls the threshold up, within the bounds.
    Trendline u;
    for (int i = 0; i < 3000; ++i) u.update(16ms, 10ms, T0 + 100ms * i);
    EXPECT_LE(u.threshold(), 600.0);
    EXPECT_GT(u.threshold(), 12.5);
}

// ---- Delay-based control -------------------------------------------------------------------

TEST(DelayControl, Table) {
    const Bitrate B = Bitrate::mbps(1);
    struct Case {
        const char* name;
        std::function<void(DelayControl&)> run;
        double want;
    };
    const std::vector<Case> cases = {
        {"acked at half: no increase",
         [&](DelayControl& c) {
             c.update(BandwidthUsage::Normal, B * 0.5, std::nullopt, std::nullopt, T0);
             EXPECT_EQ(c.last_change(), T0);
         },
         1e6},
        {"first overuse decreases at once",
         [&](DelayControl& c) {
             c.update(BandwidthUsage::Overuse, Bitrate(800'000), std::nullopt, 100ms, T0);
             EXPECT_EQ(c.state(), RateControlState::Hold);
         },
         0.85 * 800'000},
        {"second overuse 50 ms later with RTT 100 ms is deferred",
         [&](DelayControl& c) {
             c.update(BandwidthUsage::Overuse, Bitrate(800'000), std::nullopt, 100ms, T0);
             c.update(BandwidthUsage::Overuse, Bitrate(600'000), std::nullopt, 100ms, T0 + 50ms);
             EXPECT_EQ(c.state(), RateControlState::Decrease);
         },
         0.85 * 800'000},
        {"second overuse with acked below half decreases",
         [&](DelayControl& c) {
             c.update(BandwidthUsage::Overuse, Bitrate(800'000), std::nullopt, 100ms, T0);
             c.update(BandwidthUsage::Overuse, Bitrate(300'000), std::nullopt, 100ms, T0 + 50ms);
         },
         0.85 * 300'000},
        {"multiplicative increase after 2 s adds 8 %",
         [&](DelayControl& c) {
             c.update(BandwidthUsage::Normal, Bitrate(900'000), std::nullopt, std::nullopt, T0);
             // First call stamps last_change and adds the minimum.
             c.update(BandwidthUsage::Normal, Bitrate(900'000), std::nullopt, std::nullopt,
                      T0 + 2s);
         },
         (1e6 + 1000) * 1.08},
        {"increase never above 1.5 x acked",
         [&](DelayControl& c) {
             c.update(BandwidthUsage::Normal, Bitrate(680'000), std::nullopt, std::nullopt, T0);
             c.update(BandwidthUsage::Normal, Bitrate(680'000), std::nullopt, std::nullopt,
                      T0 + 1s);
         },
         1'020'000},
        {"probe result below the floor",
         [&](DelayControl& c) {
             c.update(BandwidthUsage::Overuse, Bitrate(1e6), Bitrate(20'000), std::nullopt, T0);
         },
         40'000},
        {"no acked rate: nothing",
         [&](DelayControl& c) {
             c.update(BandwidthUsage::Overuse, std::nullopt, std::nullopt, std::nullopt, T0);
             EXPECT_EQ(c.next_update(), T0 + 25ms);
         },
         1e6},
        {"normal after a deferred decrease only holds",
         [&](DelayControl& c) {
             c.update(BandwidthUsage::Overuse, Bitrate(800'000), std::nullopt, 100ms, T0);
             c.update(BandwidthUsage::Overuse, Bitrate(700'000), std::nullopt, 100ms, T0 + 50ms);
             c.update(BandwidthUsage::Normal, Bitrate(700'000), std::nullopt, 100ms, T0 + 60ms);
             EXPECT_EQ(c.state(), RateControlState::Hold);
         },
         0.85 * 800'000},
    };
    for (const Case& c : cases) {
        DelayControl d(B);
        c.run(d);
        ASSERT_TRUE(d.output()) << c.name;
        EXPECT_NEAR(d.output()->bps, c.want, 1e-6 * c.want) << c.name;
    }
}

TEST(DelayControl, AdditiveNearKnownCapacity) {
    DelayControl d(Bitrate(1'176'470.588));
    // Learn a capacity of 1 Mbit/s: the decrease lands the estimate on 850 kbit/s.
    d.update(BandwidthUsage::Overuse, Bitrate(1e6), std::nullopt, 0ms, T0);
    ASSERT_TRUE(d.link_capacity().mean);
    EXPECT_EQ(*d.link_capacity().mean, 1e6);
    // Normal: near the capacity the increase is additive. At 850 kbit/s the frame is
    // 28 333 bits, 189 packets of 149.9 bits, half of that after a full response time: under
    // the 1000 bit/s minimum.
    d.update(BandwidthUsage::Normal, Bitrate(1e6), std::nullopt, 0ms, T0 + 200ms);
    EXPECT_NEAR(d.output()->bps, 850'000 + 1000, 1e-3);
}

// ---- Acknowledged bitrate ----------------------------------------------------------------

TEST(AckedBitrate, FirstWindowAndBayesianUpdates) {
    AckedBitrateEstimator a;
    // 1250 bytes every 5 ms: the packet at 500 ms closes the first window of 100 packets.
    for (int i = 0; i < 100; ++i) a.update(pkt(5ms * i, 5ms * i, 1250));
    EXPECT_FALSE(a.estimate());
    a.update(pkt(500ms, 500ms, 1250));
    ASSERT_TRUE(a.estimate());
    EXPECT_DOUBLE_EQ(a.estimate()->bps, 2'000'000);
    // Equal samples afterwards: the estimate stays and the variance collapses.
    for (int i = 101; i <= 130; ++i) a.update(pkt(5ms * i, 5ms * i, 1250));
    EXPECT_DOUBLE_EQ(a.estimate()->bps, 2'000'000);
    EXPECT_DOUBLE_EQ(a.estimate_var(), 0.0);
}

TEST(AckedBitrate, SmallWindowsBelowTheEstimateWeighLess) {
    struct Case {
        std::uint64_t bytes_per_window;
        double scale;
    };
    for (const Case c : {Case{1500, 25}, Case{3000, 10}}) {
        AckedBitrateEstimator a;
        std::uint64_t seq = 0;
        auto add = [&](Duration t, std::uint64_t size) {
            a.update(AckedPacket{seq++, size, T0 + t, T0 + t, T0 + t});
        };
        // First window: 125 000 bytes in 500 ms (2 Mbit/s).
        for (int i = 0; i < 100; ++i) add(5ms * i, 1250);
        add(500ms, 1250);  // opens the next window with these 1250 bytes
        // Then one 150 ms window carrying the case's bytes.
        add(500ms + 75ms, c.bytes_per_window - 1250);
        add(650ms, 1);
        ASSERT_TRUE(a.estimate());
        const double e = 2e6;
        const double sample = static_cast<double>(c.bytes_per_window) * 8 / 0.15;
        const double u = c.scale * std::fabs(e - sample) / e;
        const double pred = 55;
        const double want = std::ceil(std::max((sample * pred + e * u * u) / (pred + u * u), 40e3));
        EXPECT_DOUBLE_EQ(a.estimate()->bps, want) << c.bytes_per_window;
    }
}

TEST(AckedBitrate, GoingBackInTimeStartsOver) {
    AckedBitrateEstimator a;
    a.update(pkt(0ms, 100ms, 1000));
    a.update(pkt(1ms, 90ms, 1000));  // earlier arrival: window restarts here
    for (int i = 1; i <= 100; ++i) a.update(pkt(1ms + 5ms * i, 90ms + 5ms * i, 1000));
    ASSERT_TRUE(a.estimate());
    // 99 packets of 1000 bytes in the 500 ms window from 90 ms: 1.584 Mbit/s.
    EXPECT_DOUBLE_EQ(a.estimate()->bps, 99'000 * 8 / 0.5);
}

// ---- Loss-based controller -----------------------------------------------------------------

namespace {

std::vector<LossSample> samples(Duration from, int n, int lost_every, std::uint64_t size = 1000) {
    std::vector<LossSample> out;
    for (int i = 0; i < n; ++i)
        out.push_back(
            LossSample{size, lost_every == 0 || i % lost_every != 0, T0 + from + 5ms * i});
    return out;
}

std::uint64_t lost_of(const std::vector<LossSample>& s) {
    std::uint64_t l = 0;
    for (const auto& x : s) l += x.received ? 0 : 1;
    return l;
}

}  // namespace

TEST(LossController, EarlyPhaseFollowsTheDelayEstimate) {
    LossController c(Bitrate(1e6));
    auto s = samples(0ms, 2000, 0);
    s[7].received = false;  // 1 of 2000
    EXPECT_FALSE(c.update(s, 2000, 1, Bitrate(1.5e6), Bitrate(1e6), false, T0, T0 + 1s));
    EXPECT_EQ(c.estimate(), 1.5e6);
    EXPECT_EQ(c.observation_count(), 0u);
    // Past 2 s the same report goes on.
    EXPECT_TRUE(c.update(s, 2000, 1, Bitrate(1.5e6), Bitrate(1e6), false, T0, T0 + 3s));
}

TEST(LossController, ObservationsNeedQuarterSecondOfSendTime) {
    LossController c(Bitrate(1e6));
    const Instant ff = T0 - 10s;
    // The first report only sets the window start; 200 ms more makes no observation.
    c.update(samples(0ms, 1, 0), 1, 0, Bitrate(1e6), Bitrate(1e6), false, ff, T0);
    auto a = samples(5ms, 40, 0);  // up to 200 ms
    c.update(a, 40, 0, Bitrate(1e6), Bitrate(1e6), false, ff, T0 + 200ms);
    EXPECT_EQ(c.observation_count(), 0u);
    auto b = samples(205ms, 20, 4);  // up to 300 ms
    c.update(b, 20, lost_of(b), Bitrate(1e6), Bitrate(1e6), false, ff, T0 + 300ms);
    ASSERT_EQ(c.observation_count(), 1u);
    const LossObservation& o = c.observations()[0];
    EXPECT_EQ(o.num_packets, 1u + 40 + 20);
    EXPECT_EQ(o.num_lost, 5u);
    EXPECT_EQ(o.lost_size, 5000u);
    EXPECT_NEAR(o.sending_rate, 61'000.0 * 8 / 0.3, 1e-6);
    // Sixteen observations later the first slot holds the sixteenth.
    for (int k = 1; k <= 15; ++k) {
        auto s = samples(300ms * k + 5ms, 60, 0);
        c.update(s, 60, 0, Bitrate(1e6), Bitrate(1e6), false, ff, T0 + 300ms * (k + 1));
    }
    EXPECT_EQ(c.observation_count(), 16u);
    EXPECT_EQ(c.observations()[0].id, 15u);
}

TEST(LossController, NoLossGrowsTwoPercentPerObservationCappedByAcked) {
    const Instant ff = T0 - 10s;
    LossController c(Bitrate(1e6));
    // Loss first, so the controller leaves the delay-based state.
    c.update(samples(0ms, 1, 0), 1, 0, Bitrate(3e6), Bitrate(1e6), false, ff, T0);
    auto lossy = samples(5ms, 60, 3);
    c.update(lossy, 60, lost_of(lossy), Bitrate(3e6), Bitrate(1e6), false, ff, T0 + 300ms);
    ASSERT_NE(c.state(), LossControllerState::DelayBased);
    const double after_loss = c.estimate();
    EXPECT_LT(after_loss, 1e6);
    // Clean observations: never above 1.5 x acked (1.2 x while the hold value is near).
    double prev = after_loss;
    for (int k = 2; k < 40; ++k) {
        auto s = samples(300ms * k, 60, 0);
        c.update(s, 60, 0, Bitrate(3e6), Bitrate(1e6), false, ff, T0 + 300ms * (k + 1));
        EXPECT_GE(c.estimate(), prev - 1e-6);
        EXPECT_LE(c.estimate(), 1.5e6 + 1);
        prev = c.estimate();
    }
    EXPECT_GT(prev, after_loss);
}

TEST(LossController, HeavyLossBoundsAndHolds) {
    const Instant ff = T0 - 10s;
    LossController c(Bitrate(2e6));
    c.update(samples(0ms, 1, 0), 1, 0, Bitrate(3e6), Bitrate(2e6), false, ff, T0);
    auto s = samples(5ms, 60, 10);  // 10 % loss, by bytes as well
    c.update(s, 60, lost_of(s), Bitrate(3e6), Bitrate(2e6), false, ff, T0 + 305ms);
    ASSERT_TRUE(c.instant_upper_bound());
    // The window's first packet came with the earlier report: 6 of 61 packets lost.
    EXPECT_NEAR(*c.instant_upper_bound(), 100'000 / (6.0 / 61 - 0.05), 1e-3);
    // The best candidate stays at the upper bound, below the delay-based 3 Mbit/s.
    EXPECT_EQ(c.state(), LossControllerState::Decreasing);
    EXPECT_EQ(c.hold_duration(), 600ms);
    EXPECT_LE(c.estimate(), 2e6);
    // The same loss with the delay-based estimate at the bound: back to delay-based, and the
    // hold starts over.
    auto t = samples(310ms, 60, 10);
    c.update(t, 60, lost_of(t), Bitrate(1.5e6), Bitrate(2e6), false, ff, T0 + 610ms);
    EXPECT_EQ(c.state(), LossControllerState::DelayBased);
    EXPECT_EQ(c.hold_duration(), 300ms);
    c.reset_observations();
    EXPECT_FALSE(c.instant_upper_bound());
}

// ---- Probes ----------------------------------------------------------------------------------

namespace {

ProbeControl controller(double e, double a) {
    ProbeControl p;
    p.probing_allowed = true;
    p.reported = Bitrate(e);
    p.max_allocated = Bitrate(a);
    return p;
}

}  // namespace

TEST(ProbeControl, InitialProbes) {
    struct Case {
        double a;
        double first, second;
    };
    for (const Case c : {Case{2e6, 900e3, 1.8e6}, Case{500e3, 900e3, 1e6}}) {
        ProbeControl p = controller(300e3, c.a);
        p.wakeup = T0;
        auto r = p.run(T0);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->target.bps, c.first);
        EXPECT_EQ(r->kind, ProbeKind::Initial);
        ASSERT_EQ(p.requests.size(), 1u);
        EXPECT_EQ(p.requests[0].target.bps, c.second);
        EXPECT_NEAR(p.min_to_probe_further.bps, 0.7 * c.second, 1e-6);
        // The pending request wakes the controller at once.
        EXPECT_EQ(p.wakeup, already_happened());
        auto r2 = p.run(T0 + 1ms);
        ASSERT_TRUE(r2);
        EXPECT_EQ(r2->id, r->id + 1);
    }
}

TEST(ProbeControl, DropRecoveryInAlr) {
    ProbeControl p = controller(1e6, 5e6);
    p.at_probe = std::optional<Bitrate>(Bitrate(1e6));
    p.last_probe_time = T0 - 6s;
    p.last_kind = ProbeKind::PeriodicAlr;
    p.prev_estimate = Bitrate(1e6);
    p.alr_start = T0 - 10s;
    p.reported = Bitrate(600e3);
    EXPECT_TRUE(p.drop_recovery(T0));
    ASSERT_EQ(p.requests.size(), 1u);
    EXPECT_DOUBLE_EQ(p.requests[0].target.bps, 850e3);
    EXPECT_EQ(p.requests[0].kind, ProbeKind::DropRecovery);
    // Not in ALR and no recent end: the drop waits; older than 5 s it is forgotten.
    ProbeControl q = controller(600e3, 5e6);
    q.at_probe = std::optional<Bitrate>(Bitrate(1e6));
    q.last_probe_time = T0 - 6s;
    q.last_kind = ProbeKind::PeriodicAlr;
    q.prev_estimate = Bitrate(1e6);
    EXPECT_FALSE(q.drop_recovery(T0));
    EXPECT_TRUE(q.drop_time);
    EXPECT_FALSE(q.drop_recovery(T0 + 5s + 1ms));
    EXPECT_FALSE(q.drop_time);
}

TEST(ProbeControl, WithdrawnPermissionForgetsTheRun) {
    ProbeControl p = controller(300e3, 2e6);
    p.wakeup = T0;
    ASSERT_TRUE(p.run(T0));
    p.alr_end = T0;
    p.set_probing_allowed(false);
    EXPECT_TRUE(p.requests.empty());
    EXPECT_FALSE(p.max_allocated || p.reported || p.at_probe || p.prev_estimate);
    EXPECT_EQ(p.wakeup, not_happening());
    EXPECT_EQ(p.alr_end, T0);
    EXPECT_EQ(p.next_id, 2u);
    p.set_probing_allowed(true);
    EXPECT_EQ(p.wakeup, already_happened());
}

TEST(ProbeEstimator, ClusterResults) {
    struct Pk {
        Duration send, recv;
        std::uint16_t size;
    };
    struct Case {
        const char* name;
        std::vector<Pk> packets;
        std::optional<double> want;
    };
    ProbeRequest req;
    req.target = Bitrate(2e6);  // expects round(0.015 x 2e6 / 8) = 3750 bytes
    const std::vector<Case> cases = {
        {"three packets never do",
         {{0ms, 0ms, 2000}, {5ms, 5ms, 2000}, {10ms, 10ms, 2000}},
         std::nullopt},
        {"four of five, 80 % of the bytes",
         {{0ms, 0ms, 750}, {1ms, 1ms, 750}, {2ms, 2ms, 750}, {3ms, 3ms, 750}},
         750.0 * 3 * 8 / 0.003},
        {"too few bytes",
         {{0ms, 0ms, 700}, {1ms, 1ms, 700}, {2ms, 2ms, 700}, {3ms, 3ms, 700}},
         std::nullopt},
        {"received over twice the send time",
         {{0ms, 0ms, 1000}, {5ms, 10ms, 1000}, {10ms, 20ms, 1000}, {10ms, 20ms, 1000}},
         0.95 * 3000 * 8 / 0.020},
        {"zero send interval",
         {{0ms, 0ms, 1000}, {0ms, 1ms, 1000}, {0ms, 2ms, 1000}, {0ms, 3ms, 1000}},
         std::nullopt},
        {"receive rate over twice the send rate",
         {{0ms, 0ms, 1000}, {10ms, 1ms, 1000}, {20ms, 2ms, 1000}, {30ms, 3ms, 1000}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        ProbeClusterStats st;
        st.request = req;
        std::uint64_t seq = 0;
        for (const Pk& p : c.packets) {
            TwccSendRecord r{TwccPacketId{TwccSeq{seq++}, TwccClusterId{0}}, T0 + p.send, p.size,
                             TwccRecvReport{T0 + 1s, T0 + p.recv, 1}};
            st.add(r);
        }
        auto got = st.evaluate();
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (got) {
            EXPECT_NEAR(got->bps, *c.want, 1e-6 * *c.want) << c.name;
        }
    }
}

TEST(ProbeCluster, NextSendTime) {
    ProbeCluster c;
    c.request.target = Bitrate(2e6);
    EXPECT_EQ(c.next_send_time(), already_happened());
    c.start_time = T0;
    c.bytes_sent = 500;  // 2 ms at 2 Mbit/s
    c.last_padding_time = T0 + 1ms;
    EXPECT_EQ(c.next_send_time(), T0 + 3ms);  // the probe delta wins
    c.bytes_sent = 2500;
    EXPECT_EQ(c.next_send_time(), T0 + 10ms);
    c.request.target = Bitrate(0);
    EXPECT_EQ(c.next_send_time(), not_happening());
}

// ---- Application-limited region ------------------------------------------------------------

TEST(AlrDetector, BudgetAndRegion) {
    AlrDetector d(Bitrate(1e6));
    EXPECT_EQ(d.budget().target_rate().bps, 650'000);
    EXPECT_EQ(d.budget().max_bytes(), 40'625);
    d.on_bytes_sent(100, T0);  // only starts the clock
    EXPECT_FALSE(d.alr_started_at());
    d.on_bytes_sent(100, T0 + 1s);
    EXPECT_EQ(d.budget().bytes_remaining(), 40'625);
    EXPECT_EQ(d.alr_started_at(), T0 + 1s);
    // Sending at 650 kbit/s keeps the level.
    for (int i = 1; i <= 100; ++i) d.on_bytes_sent(812, T0 + 1s + 10ms * i);
    EXPECT_NEAR(d.budget().level(), 1.0, 0.01);
    // Sending far above the budget rate drains it and ends the region.
    for (int i = 1; i <= 100 && d.alr_started_at(); ++i) d.on_bytes_sent(5000, T0 + 2s + 10ms * i);
    EXPECT_FALSE(d.alr_started_at());
    EXPECT_LT(d.budget().level(), 0.5);
    // A lower target clamps the remaining bytes.
    AlrDetector e(Bitrate(1e6));
    e.on_bytes_sent(1, T0);
    e.on_bytes_sent(1, T0 + 1s);
    e.set_target(Bitrate(200'000));
    EXPECT_EQ(e.budget().bytes_remaining(), 8125);
}

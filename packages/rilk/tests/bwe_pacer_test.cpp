// The leaky pacer over real send streams on a virtual clock, the estimate combination, and
// the session's estimator branches.
#include <gtest/gtest.h>

#include "bwe/bwe.hpp"
#include "bwe_util.hpp"
#include "pacer/pacer.hpp"
#include "rtc/session.hpp"

using namespace rilk;
using namespace std::chrono_literals;

namespace {

const Instant T0 = std::chrono::steady_clock::now();
const std::vector<PayloadSpec> kCodecs = default_codec_config();

struct TxSet {
    TxStreams tx;
    StreamTx& add(const char* mid, MediaKind kind, bool pad = false) {
        tx.push_back(std::make_unique<StreamTx>(Ssrc(static_cast<std::uint32_t>(tx.size() + 1)),
                                                Mid::from(mid), kind, 100,
                                                std::array<std::uint64_t, 3>{100, 200, 300}));
        if (pad) {
            tx.back()->set_rtx(Ssrc(static_cast<std::uint32_t>(tx.size() + 100)));
            tx.back()->set_last_rtx_pt(Pt(96));
        }
        return *tx.back();
    }
};

void queue(StreamTx& s, Instant at, std::size_t n, std::size_t size = 1000) {
    static std::uint64_t seq = 1000;
    const Pt pt = s.kind() == MediaKind::Audio ? Pt(111) : Pt(96);
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_TRUE(s.write_rtp(kCodecs, pt, seq++, 0, at, false, {}, true,
                                std::vector<std::uint8_t>(size, 1)));
    s.send_queue().mark_queued(at);
}

}  // namespace

TEST(LeakyPacer, DebtDrainsAtThePacingRate) {
    TxSet st;
    st.add("v", MediaKind::Video);
    LeakyPacer p(Bitrate(500'000));  // base rate 1 Mbit/s
    p.handle_timeout(T0, st.tx);
    EXPECT_EQ(p.pacing_rate, 1e6);
    p.media_debt = 10'000;
    p.handle_timeout(T0 + 10ms, st.tx);
    EXPECT_EQ(p.media_debt, 10'000 - 1250);
    p.handle_timeout(T0 + 20ms, st.tx);
    EXPECT_EQ(p.media_debt, 10'000 - 2500);
}

TEST(LeakyPacer, WhenTheNextPacketMayGo) {
    struct Case {
        const char* name;
        std::int64_t debt;  // bytes at 1 Mbit/s
        bool audio;
        Duration want;  // after the timeout
        std::uint8_t reason;
    };
    const std::vector<Case> cases = {
        {"30 ms of debt: at once", 3750, false, 0ms, 5},
        {"50 ms of debt: after 50 ms", 6250, false, 50ms, 5},
        {"audio ignores the debt", 100'000, true, 0ms, 2},
    };
    for (const Case& c : cases) {
        TxSet st;
        StreamTx& s = st.add("m", c.audio ? MediaKind::Audio : MediaKind::Video);
        LeakyPacer p(Bitrate(500'000));
        p.last_send = T0 - 1s;  // not the first send
        p.handle_timeout(T0 - 1ms, st.tx);
        queue(s, T0, 1);
        p.media_debt = c.debt + 125;  // the 1 ms since the previous timeout drains 125 bytes
        p.handle_timeout(T0, st.tx);
        ASSERT_TRUE(p.next_poll) << c.name;
        EXPECT_EQ(*p.next_poll, T0 + c.want) << c.name;
        EXPECT_EQ(p.poll_reason, c.reason) << c.name;
        EXPECT_EQ(p.chosen.has_value(), c.want == 0ms) << c.name;
        // The hand-off takes the queue once and asks for the next timeout right after.
        if (c.want == 0ms) {
            ASSERT_TRUE(p.take_chosen()) << c.name;
            EXPECT_FALSE(p.take_chosen()) << c.name;
            EXPECT_EQ(*p.next_poll, T0 + 1us) << c.name;
            EXPECT_EQ(p.poll_reason, 7) << c.name;
        }
    }
}

TEST(LeakyPacer, LongQueuesRaiseThePacingRate) {
    TxSet st;
    StreamTx& s = st.add("v", MediaKind::Video);
    LeakyPacer p(Bitrate(100'000));
    p.last_send = T0;
    queue(s, T0, 20);
    // Twenty packets waiting 3 s each on average: past the 2 s limit, they are to drain
    // within the 1 ms floor.
    s.send_queue().update_timing(T0 + 3s);
    p.handle_timeout(T0 + 3s, st.tx);
    EXPECT_NEAR(p.pacing_rate, 20'000 * 8 / 0.001, 1e-3);
    // Enough bytes for that floor reach the 1e10 bit/s cap.
    queue(s, T0 + 3s, 1300, 1000);
    s.send_queue().update_timing(T0 + 10s);
    p.handle_timeout(T0 + 10s, st.tx);
    EXPECT_EQ(p.pacing_rate, 1e10);
    // Waiting 1 s on average leaves 1 s to drain 20 000 bytes: 160 kbit/s.
    TxSet st2;
    StreamTx& s2 = st2.add("v", MediaKind::Video);
    LeakyPacer q(Bitrate(50'000));
    queue(s2, T0, 20);
    s2.send_queue().update_timing(T0 + 1s);
    q.handle_timeout(T0 + 1s, st2.tx);
    EXPECT_NEAR(q.pacing_rate, 20'000 * 8 / 1.0, 1e-6);
}

TEST(LeakyPacer, PaddingAndProbes) {
    // Idle streams, the latest RTX-capable sender gets the padding.
    TxSet st;
    StreamTx& a = st.add("a", MediaKind::Video, true);
    StreamTx& b = st.add("b", MediaKind::Video, true);
    st.add("c", MediaKind::Video, false);
    (void)a;
    LeakyPacer p(Bitrate(100'000));
    p.set_rates(Bitrate(100'000), true);
    EXPECT_EQ(p.padding_rate, 50'000);
    EXPECT_DOUBLE_EQ(p.base_rate, 110'000);
    p.handle_timeout(T0, st.tx);
    ASSERT_TRUE(p.chosen);
    EXPECT_EQ(p.chosen->first, Mid::from("b"));  // equal (never) times: the later one
    EXPECT_EQ(b.padding, 31u);                   // round(50 000 x 0.005 / 8)

    // A probe at 2 Mbit/s asks for 500 bytes per step, 3750 in all.
    TxSet st2;
    StreamTx& v = st2.add("v", MediaKind::Video, true);
    LeakyPacer q(Bitrate(100'000));
    ProbeCluster c;
    c.request.target = Bitrate(2e6);
    c.request.id = 7;
    q.probe_clusters.push_back(c);
    q.handle_timeout(T0, st2.tx);
    EXPECT_EQ(v.padding, 500u);
    EXPECT_EQ(q.pacing_rate, 2e6);
    // The send path reports what left; the cluster ends when it has enough.
    for (int i = 0; i < 8 && !q.finished_cluster; ++i) q.on_sent(T0 + 2ms * i, 500);
    ASSERT_TRUE(q.finished_cluster);
    EXPECT_EQ(q.finished_cluster->v, 7u);
    EXPECT_TRUE(q.probe_clusters.empty());

    // Without a padding-capable queue the clusters are dropped.
    TxSet st3;
    st3.add("v", MediaKind::Video, false);
    LeakyPacer r(Bitrate(100'000));
    r.probe_clusters.push_back(c);
    r.handle_timeout(T0, st3.tx);
    EXPECT_TRUE(r.probe_clusters.empty());
    EXPECT_FALSE(r.can_pad);
}

TEST(LeakyPacer, ProbePaddingIsScheduledWithoutPaddingRate) {
    TxSet st;
    StreamTx& v = st.add("v", MediaKind::Video, true);
    LeakyPacer p(Bitrate(100'000));
    p.last_send = T0;
    ProbeCluster c;
    c.request.target = Bitrate(2e6);
    c.start_time = T0;
    c.bytes_sent = 1000;  // the next step is due 4 ms after the start
    c.last_padding_time = T0;
    p.probe_clusters.push_back(c);
    p.handle_timeout(T0 + 1ms, st.tx);
    EXPECT_EQ(v.padding, 0u);
    ASSERT_TRUE(p.next_poll);
    EXPECT_EQ(*p.next_poll, T0 + 4ms);
    EXPECT_EQ(p.poll_reason, 4);
    EXPECT_EQ(p.next_timeout().first, T0 + 4ms);
}

TEST(NullPacer, TurnsByLastSend) {
    TxSet st;
    StreamTx& a = st.add("a", MediaKind::Audio);
    StreamTx& b = st.add("b", MediaKind::Audio);
    NullPacer p;
    EXPECT_FALSE(p.choose(st.tx));
    queue(a, T0, 1);
    queue(b, T0, 1);
    EXPECT_EQ(p.choose(st.tx), &a);
    p.on_sent(QueueKey{a.mid(), a.rid}, T0);
    EXPECT_EQ(p.choose(st.tx), &b);
    p.on_sent(QueueKey{b.mid(), b.rid}, T0 + 1ms);
    EXPECT_EQ(p.choose(st.tx), &a);
    EXPECT_EQ(p.next_timeout(), T0);
}

// ---- Estimate combination ------------------------------------------------------------------

namespace {

// A log of packets sent every 5 ms and one report for them, received `delay` later.
struct Feed {
    TwccSentLog log;
    std::uint64_t next = 0;
    Instant sent = T0;
    std::optional<TwccReportView> report(Bwe& bwe, int n, Duration gap, Duration delay,
                                         std::vector<bool> lost = {}) {
        std::vector<std::optional<Duration>> arr;
        const std::uint64_t base = next;
        const Instant first = sent;
        for (int i = 0; i < n; ++i) {
            log.register_send(TwccPacketId{TwccSeq{next++}, std::nullopt}, sent, 1200);
            const bool l = i < static_cast<int>(lost.size()) && lost[static_cast<std::size_t>(i)];
            arr.push_back(l ? std::nullopt : std::optional<Duration>(sent - T0));
            sent += gap;
        }
        (void)first;
        auto v = log.apply_report(rilk::testing::make_twcc(static_cast<std::uint16_t>(base), arr),
                                  sent + delay);
        if (v) bwe.apply_feedback(*v, sent + delay);
        return v;
    }
};

}  // namespace

TEST(BweCombination, ReportsRttAndTargets) {
    Bwe bwe(Bitrate(1e6));
    // Before any report the target is the initial bitrate.
    EXPECT_EQ(bwe.update_target(T0), Bitrate(1e6));
    EXPECT_EQ(bwe.alr.budget().max_bytes(), 40'625);
    Feed f;
    // Reports with received packets: RTT samples stop at 32, the smoothed value wins.
    for (int r = 0; r < 40; ++r) f.report(bwe, 10, 5ms, 30ms);
    EXPECT_EQ(bwe.rtt_samples.size(), Bwe::kRttSamples);
    ASSERT_TRUE(bwe.smoothed_rtt);
    ASSERT_TRUE(bwe.rtt());
    // The largest local receive minus send time of a report is its first packet's: the ten
    // packets span 50 ms, the report comes 30 ms after that.
    EXPECT_NEAR(std::chrono::duration<double>(*bwe.rtt()).count(), 0.080, 1e-9);
    ASSERT_TRUE(bwe.acked.estimate());
    EXPECT_TRUE(bwe.estimate());
}

TEST(BweCombination, ReportingBand) {
    Bwe bwe(Bitrate(1e6));
    (void)bwe.update_target(T0);
    ASSERT_EQ(bwe.probe.reported, Bitrate(1e6));
    struct Case {
        double target;
        bool reported;
    };
    // Inside 5 % the reported target stays; the budget follows every target.
    bwe.delay_control = DelayControl(Bitrate(1'040'000));
    bwe.loss.set_estimate(1'040'000);
    (void)bwe.update_target(T0 + 1ms);
    EXPECT_EQ(bwe.probe.reported, Bitrate(1e6));
    EXPECT_EQ(bwe.alr.budget().target_rate().bps, 0.65 * 1'040'000);
    bwe.delay_control = DelayControl(Bitrate(1'060'000));
    (void)bwe.update_target(T0 + 2ms);
    EXPECT_EQ(bwe.probe.reported, Bitrate(1'060'000));
    EXPECT_EQ(bwe.probe.wakeup, T0 + 2ms);
}

TEST(BweCombination, StaleReportsStillRunTheDelayControl) {
    Bwe bwe(Bitrate(1e6));
    Feed f;
    f.report(bwe, 20, 5ms, 30ms);
    const auto samples = bwe.rtt_samples.size();
    // The same packets again: nothing new, the delay control's timer still moves.
    auto v = f.log.apply_report(
        rilk::testing::make_twcc(0, std::vector<std::optional<Duration>>(20, 1ms)), T0 + 3s);
    ASSERT_TRUE(v);
    bwe.apply_feedback(*v, T0 + 3s);
    EXPECT_EQ(bwe.rtt_samples.size(), samples);
    EXPECT_EQ(bwe.delay_control.next_update(), T0 + 3s + 25ms);
    EXPECT_EQ(bwe.last_feedback, T0 + 3s);
}

// ---- The session's estimator branches ------------------------------------------------------

namespace {

Session estimating_session() {
    Session::Config c;
    c.codecs = default_codec_config();
    c.extension_ids = ExtensionIds::default_mapping();
    c.rtp_mode = true;
    c.initial_bitrate = Bitrate::mbps(1);
    return Session(std::move(c));
}

}  // namespace

TEST(SessionEstimator, ConstructionFollowsTheInitialBitrate) {
    Session s = estimating_session();
    ASSERT_TRUE(s.bwe && s.leaky);
    EXPECT_EQ(s.leaky->base_rate, 2e6);
    EXPECT_EQ(s.bwe->alr.budget().max_bytes(), 40'625);
    Session::Config plain;
    plain.codecs = default_codec_config();
    Session n(std::move(plain));
    EXPECT_FALSE(n.bwe || n.leaky);
}

TEST(SessionEstimator, EstimateReportsOutsideTheBand) {
    struct Case {
        const char* name;
        std::vector<double> history;
        std::optional<double> last;
        std::optional<double> want;
    };
    const std::vector<Case> cases = {
        {"one entry equal to the last", {1e6}, 1e6, std::nullopt},
        {"one entry 1 % above", {1.01e6}, 1e6, 1.01e6},
        {"three entries, mean 1 % above", {1e6, 1.01e6, 1.02e6}, 1e6, std::nullopt},
        {"mean 6 % above", {1.05e6, 1.07e6}, 1e6, 1.06e6},
        {"mean 6 % below", {0.93e6, 0.95e6}, 1e6, 0.94e6},
        {"nothing reported yet", {1e6, 1e6}, std::nullopt, 1e6},
    };
    for (const Case& c : cases) {
        Session s = estimating_session();
        for (std::size_t i = 0; i < c.history.size(); ++i)
            s.bwe->history.emplace_back(T0 + 1ms * static_cast<int>(i), Bitrate(c.history[i]));
        s.bwe->last_reported = c.last;
        s.bwe->new_estimate = true;
        const std::optional<Bitrate> got = s.take_estimate_report();
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (got) {
            EXPECT_NEAR(got->bps, *c.want, 1e-6) << c.name;
        }
        EXPECT_FALSE(s.take_estimate_report()) << c.name;  // the flag is cleared
    }
}

TEST(SessionEstimator, NextTimeoutReasons) {
    Session s = estimating_session();
    // Before any timer run the delay control is due at once.
    auto [at0, why0] = s.next_timeout();
    EXPECT_EQ(at0, already_happened());
    EXPECT_EQ(why0, 19);
    ASSERT_TRUE(s.run_timers(T0));
    // No feedback yet: the delay control comes back in 25 ms, before the pacer's 40 ms.
    auto [at1, why1] = s.next_timeout();
    EXPECT_EQ(at1, T0 + 25ms);
    EXPECT_EQ(why1, 19);
    ProbeClusterStats c;
    c.deadline = T0 + 10ms;
    s.bwe->cluster_stats.push_back(c);
    EXPECT_EQ(s.next_timeout(),
              std::make_pair(std::optional<Instant>(T0 + 10ms), std::uint8_t{21}));
    s.bwe->probe.wakeup = T0 + 5ms;
    EXPECT_EQ(s.next_timeout(), std::make_pair(std::optional<Instant>(T0 + 5ms), std::uint8_t{20}));
    // A probe wakeup that ties the cluster deadline loses to it.
    s.bwe->probe.wakeup = T0 + 10ms;
    EXPECT_EQ(s.next_timeout().second, 21);
}

TEST(SessionEstimator, DesiredBitrateWakesProbingOnlyWithPermission) {
    Session s = estimating_session();
    s.bwe->set_desired_bitrate(Bitrate::mbps(2));
    ASSERT_TRUE(s.run_timers(T0));
    // No RTP sent and no padding-capable stream: no permission, nothing requested.
    EXPECT_EQ(s.bwe->probe.max_allocated, Bitrate::mbps(2));
    EXPECT_FALSE(s.bwe->probe.probing_allowed);
    EXPECT_TRUE(s.bwe->cluster_stats.empty());
    EXPECT_TRUE(s.leaky->probe_clusters.empty());
}

// Two session objects over a simulated bottleneck: the sender's combined estimate against the
// link's rate, in simulated time.
#include <gtest/gtest.h>

#include <cmath>

#include "rilk/testing/link_sim.hpp"

using namespace rilk;
using namespace std::chrono_literals;
using rilk::testing::LinkProfile;
using rilk::testing::LinkSim;

namespace {

// A screen share: its content fills about half of what the estimate allows, so the sender
// spends most of the call application-limited and the estimator probes for the rest.
constexpr double kShare = 0.5;

// The estimate in force at `t` (the last event at or before it).
double estimate_at(const LinkSim& s, Duration t, double initial) {
    double e = initial;
    for (const auto& [at, v] : s.estimates) {
        if (at > t) break;
        e = v;
    }
    return e;
}

// The first time from which every later estimate up to `until` stays within the band.
std::optional<Duration> settled_at(const LinkSim& s, Duration from, Duration until, double lo,
                                   double hi) {
    std::optional<Duration> since;
    if (double e = estimate_at(s, from, 0); e >= lo && e <= hi) since = from;
    for (const auto& [at, v] : s.estimates) {
        if (at <= from || at > until) continue;
        if (v >= lo && v <= hi) {
            if (!since) since = at;
        } else {
            since.reset();
        }
    }
    return since;
}

// Mean queueing delay of the packets that entered the bottleneck within [from, to).
double mean_queue_ms(const LinkSim& s, Duration from, Duration to) {
    double sum = 0;
    std::size_t n = 0;
    for (const auto& q : s.queue_samples) {
        if (q.at < from || q.at >= to) continue;
        sum += q.queue_delay_ms;
        ++n;
    }
    return n ? sum / static_cast<double>(n) : 0.0;
}

void dump(const LinkSim& s) {
    for (const auto& [at, v] : s.estimates) std::printf("  %.3f s  %.0f\n", secs(at), v);
}

}  // namespace

TEST(BweLink, ConvergesToAConstantBottleneckWithoutStandingQueue) {
    LinkProfile p;
    p.rate = [](Duration) { return 2e6; };
    LinkSim s(p);
    s.app_share = kShare;
    s.run_until(12s);
    const auto settled = settled_at(s, 0s, 12s, 0.85 * 2e6, 1.15 * 2e6);
    if (!settled || *settled > 10s) dump(s);
    ASSERT_TRUE(settled);
    EXPECT_LE(*settled, 10s);
    for (Duration t = std::chrono::duration_cast<Duration>(*settled); t + 1s <= 12s; t += 1s)
        EXPECT_LT(mean_queue_ms(s, t, t + 1s), 100.0) << secs(t);
    // The statistics carry the transport-wide round-trip time and loss.
    ASSERT_FALSE(s.a_stats.empty());
    const PeerStats& last = s.a_stats.back();
    ASSERT_TRUE(last.rtt);
    EXPECT_GE(*last.rtt, 40ms);  // two propagation delays at least
    ASSERT_TRUE(last.egress_loss_fraction);
    ASSERT_TRUE(last.egress_bitrate_estimate);
}

TEST(BweLink, BacksOffAfterADropAndProbesBackUp) {
    LinkProfile p;
    p.rate = [](Duration t) { return t >= 12s && t < 24s ? 500e3 : 2e6; };
    LinkSim s(p);
    s.app_share = kShare;
    s.run_until(32s);
    // Within a second of the drop the estimate is near the new rate, and stays below it.
    const double after_drop = estimate_at(s, 13s, 0);
    if (after_drop > 1.15 * 500e3) dump(s);
    EXPECT_LE(after_drop, 1.15 * 500e3);
    for (Duration t = 13s; t < 24s; t += 250ms) EXPECT_LE(estimate_at(s, t, 0), 1.15 * 500e3);
    // After the recovery the probes in the application-limited region raise it again: past
    // twice the reduced rate within five seconds, near 2 Mbit/s with the next periodic probe.
    const double five_after = estimate_at(s, 29s, 0);
    if (five_after < 1e6) dump(s);
    EXPECT_GE(five_after, 1e6);
    const auto back = settled_at(s, 24s, 32s, 0.85 * 2e6, 1.15 * 2e6);
    ASSERT_TRUE(back);
    EXPECT_LE(*back, 24s + 6500ms);
}

TEST(BweLink, HoldsUnderRandomLoss) {
    LinkProfile p;
    p.rate = [](Duration) { return 2e6; };
    p.loss = 0.05;
    LinkSim s(p);
    s.app_share = kShare;
    s.run_until(20s);
    // The loss does not pull the estimate down: its mean over the second half stays within
    // 15 % of the rate and no sample falls below 75 %.
    double sum = 0;
    int n = 0;
    for (Duration t = 10s; t <= 20s; t += 100ms) {
        const double e = estimate_at(s, t, 0);
        sum += e;
        ++n;
        EXPECT_GE(e, 0.75 * 2e6) << secs(t);
        EXPECT_LE(e, 1.15 * 2e6) << secs(t);
    }
    EXPECT_GE(sum / n, 0.85 * 2e6);
    ASSERT_FALSE(s.a_stats.empty());
    ASSERT_TRUE(s.a_stats.back().egress_loss_fraction);
    EXPECT_NEAR(*s.a_stats.back().egress_loss_fraction, 0.05, 0.04);
}

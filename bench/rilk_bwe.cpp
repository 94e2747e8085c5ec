// The congestion controller's costs and behaviour: the estimator's work per transport-wide
// report of 100 packets, the leaky pacer's work per packet, what both cost at 8 Mbit/s, and
// the convergence of the combined estimate over three simulated links.
#include <chrono>
#include <cstdio>
#include <vector>

#include "bwe/bwe.hpp"
#include "bwe/send_log.hpp"
#include "pacer/pacer.hpp"
#include "rilk/testing/link_sim.hpp"

using namespace rilk;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A report of `n` packets, 1 ms apart, the tenth of every ten lost.
Twcc report_for(std::uint64_t base, int n, Duration ref_offset) {
    Twcc t;
    t.base_seq = static_cast<std::uint16_t>(base);
    t.status_count = static_cast<std::uint16_t>(n);
    std::vector<PacketStatus> st;
    for (int i = 0; i < n; ++i) {
        if (i % 10 == 9) {
            st.push_back(PacketStatus::NotReceived);
            continue;
        }
        st.push_back(PacketStatus::ReceivedSmallDelta);
        t.delta.push_back(Delta::make_small(i == 0 ? 0 : (i % 10 == 0 ? 8 : 4)));
    }
    t.reference_time = static_cast<std::uint32_t>(ref_offset / 64ms);
    t.chunks = Twcc::chunks_for(st);
    return t;
}

// Nanoseconds per report: registering the packets is part of the send path and is counted
// with the pacer; this is apply_report plus the estimator's update.
double per_report_ns(int packets, int reports) {
    TwccSentLog log;
    Bwe bwe(Bitrate::mbps(2));
    const Instant t0 = Clock::now();
    std::uint64_t seq = 0;
    Duration total{0};
    for (int r = 0; r < reports; ++r) {
        const Instant sent = t0 + 100ms * r;
        for (int i = 0; i < packets; ++i)
            log.register_send(
                TwccPacketId{TwccSeq{seq + static_cast<std::uint64_t>(i)}, std::nullopt},
                sent + 1ms * i, 1100);
        const Twcc t = report_for(seq, packets, 100ms * r);
        const auto a = Clock::now();
        auto v = log.apply_report(t, sent + 130ms);
        if (v) bwe.apply_feedback(*v, sent + 130ms);
        total += Clock::now() - a;
        seq += static_cast<std::uint64_t>(packets);
    }
    return static_cast<double>(total.count()) / reports;
}

// Nanoseconds per packet through the leaky pacer: one timeout, the hand-off and the
// accounting, over two video streams with queued packets.
double per_packet_pacer_ns(int packets) {
    const std::vector<PayloadSpec> codecs = default_codec_config();
    TxStreams tx;
    for (std::uint32_t i = 0; i < 2; ++i) {
        tx.push_back(std::make_unique<StreamTx>(Ssrc(i + 1), Mid::from(i ? "b" : "a"),
                                                MediaKind::Video, 1000,
                                                std::array<std::uint64_t, 3>{1, 2, 3}));
    }
    LeakyPacer p(Bitrate::mbps(4));
    const Instant t0 = Clock::now();
    std::uint64_t seq = 10;
    Duration total{0};
    for (int k = 0; k < packets; ++k) {
        const Instant now = t0 + 1100us * k;
        StreamTx& s = *tx[static_cast<std::size_t>(k % 2)];
        (void)s.write_rtp(codecs, Pt(96), seq++, 0, now, false, {}, true,
                          std::vector<std::uint8_t>(1100, 1));
        s.send_queue().mark_queued(now);
        const auto a = Clock::now();
        p.handle_timeout(now, tx);
        auto key = p.take_chosen();
        if (key) p.on_sent(now, 1100);
        total += Clock::now() - a;
        // The send path takes the packet out (not counted: it is the stream's work).
        for (auto& t : tx) {
            if (key && t->mid() == key->first) (void)t->send_queue().pop(now);
        }
    }
    return static_cast<double>(total.count()) / packets;
}

struct Outcome {
    std::optional<double> converged_s;  // into 15 % of the rate, staying there
    double overshoot = 0;               // largest estimate over the rate afterwards, as a share
    double mean_share = 0;              // mean estimate over the rate afterwards
};

Outcome settle(const testing::LinkSim& s, Duration from, Duration to, double rate) {
    Outcome o;
    std::optional<Duration> since;
    double e = s.estimates.empty() ? 0 : s.estimates.front().second;
    for (const auto& [at, v] : s.estimates) {
        if (at <= from) e = v;
    }
    if (e >= 0.85 * rate && e <= 1.15 * rate) since = from;
    for (const auto& [at, v] : s.estimates) {
        if (at <= from || at > to) continue;
        if (v >= 0.85 * rate && v <= 1.15 * rate) {
            if (!since) since = at;
        } else {
            since.reset();
        }
    }
    if (since) o.converged_s = secs(*since - from);
    // Overshoot over the whole span; the mean once settled.
    double sum = 0;
    int n = 0;
    const Duration start = since ? *since : from;
    for (Duration t = from; t <= to; t += 100ms) {
        double cur = 0;
        for (const auto& [at, v] : s.estimates) {
            if (at > t) break;
            cur = v;
        }
        o.overshoot = std::max(o.overshoot, cur / rate - 1);
        if (t < start) continue;
        sum += cur;
        ++n;
    }
    o.mean_share = n ? sum / n / rate : 0;
    return o;
}

void print(const char* name, const Outcome& o) {
    if (o.converged_s) {
        std::printf(
            "  %-34s converged in %6.2f s, overshoot %+5.1f %%, mean %5.1f %% of the rate\n", name,
            *o.converged_s, 100 * o.overshoot, 100 * o.mean_share);
    } else {
        std::printf("  %-34s did not settle within 15 %%\n", name);
    }
}

}  // namespace

int main() {
    const double report_ns = per_report_ns(100, 2000);
    const double report45_ns = per_report_ns(45, 2000);
    const double pacer_ns = per_packet_pacer_ns(200000);
    std::printf("estimator update per report of 100 packets: %.1f us\n", report_ns / 1000);
    std::printf("leaky pacer per packet: %.0f ns\n", pacer_ns);
    // 8 Mbit/s of 1100-byte packets: about 909 packets/s, reported every 50 ms (45 each).
    const double pps = 8e6 / 8 / 1100;
    const double per_second_ns = 20 * report45_ns + pps * pacer_ns;
    std::printf("at 8 Mbit/s (%.0f packets/s, 20 reports/s): %.3f %% of one core\n", pps,
                per_second_ns / 1e9 * 100);

    std::printf("simulated links (2 Mbit/s bottleneck, 20 ms each way, screen-share source):\n");
    {
        testing::LinkProfile p;
        testing::LinkSim s(p);
        s.app_share = 0.5;
        s.run_until(20s);
        print("constant", settle(s, 0s, 20s, 2e6));
    }
    {
        testing::LinkProfile p;
        p.rate = [](Duration t) { return t >= 10s && t < 20s ? 500e3 : 2e6; };
        testing::LinkSim s(p);
        s.app_share = 0.5;
        s.run_until(30s);
        std::optional<double> below;
        double low = 1e12;
        for (const auto& [at, v] : s.estimates) {
            if (at < 10s || at >= 20s) continue;
            if (!below && v <= 1.15 * 500e3) below = secs(at - 10s);
            low = std::min(low, v);
        }
        if (below) {
            std::printf("  %-34s below 575 kbit/s after %.2f s, lowest %.0f kbit/s\n",
                        "step down to 500 kbit/s at 10 s", *below, low / 1000);
        }
        print("step back up at 20 s", settle(s, 20s, 30s, 2e6));
    }
    {
        testing::LinkProfile p;
        p.loss = 0.05;
        testing::LinkSim s(p);
        s.app_share = 0.5;
        s.run_until(20s);
        print("5 % random loss", settle(s, 0s, 20s, 2e6));
    }
    {
        testing::LinkProfile p;
        testing::LinkSim s(p);
        s.run_until(20s);
        print("constant, source fills the estimate", settle(s, 0s, 20s, 2e6));
    }
    {
        // Both whole sessions (SRTP, RTCP, timers, estimator, pacer) and the link, at 8 Mbit/s.
        testing::LinkProfile p;
        p.rate = [](Duration) { return 10e6; };
        p.queue_bytes = 300'000;
        testing::LinkSim s(p, Bitrate::mbps(8), Bitrate::mbps(8));
        s.app_cap = 8e6;
        const auto a = Clock::now();
        s.run_until(20s);
        const double wall = secs(Clock::now() - a);
        std::printf(
            "two sessions and the link at up to 8 Mbit/s: %.3f %% of one core "
            "(%.0f ms for 20 s)\n",
            wall / 20 * 100, wall * 1000);
    }
    return 0;
}

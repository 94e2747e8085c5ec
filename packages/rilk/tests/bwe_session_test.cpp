// The send log in the call engine's own mode (RTP mode, no initial bitrate): transport-wide
// feedback from the peer gives the statistics their round-trip time and egress loss.
#include <gtest/gtest.h>

#include "bwe_util.hpp"
#include "rilk/testing/session_link.hpp"

using namespace rilk;
using namespace std::chrono_literals;
using rilk::testing::SessionLink;

TEST(SendLogSession, FeedbackGivesRoundTripAndEgressLoss) {
    SessionLink link(RtcConfig::new_().set_rtp_mode(true).set_stats_interval(1s));
    link.rtc->direct_api().add_media(Mid::from("a"), MediaType::Audio);
    StreamTx& tx = link.rtc->direct_api().declare_stream_tx(Ssrc(0x1111), std::nullopt,
                                                            Mid::from("a"), std::nullopt);
    ASSERT_TRUE(link.connect());
    link.run_for(100ms);

    // Ten packets, 20 ms apart; the peer sees their transport-wide numbers.
    const Instant first_sent = link.now;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(tx.write_rtp(Pt(111), tx.next_seq() + static_cast<std::uint64_t>(i),
                                 static_cast<std::uint32_t>(960 * i), link.now, false, {}, true,
                                 {1, 2, 3}));
        link.run_for(20ms);
    }
    std::vector<std::uint16_t> seqs;
    for (const auto& p : link.peer_rtp) {
        if (p.header.ext_vals.transport_cc) seqs.push_back(*p.header.ext_vals.transport_cc);
    }
    ASSERT_EQ(seqs.size(), 10u);
    for (std::size_t i = 1; i < seqs.size(); ++i)
        EXPECT_EQ(seqs[i], static_cast<std::uint16_t>(seqs[0] + i));

    // The peer reports them 30 ms later, the fourth and the seventh lost.
    link.run_for(30ms);
    std::vector<std::optional<Duration>> arrivals;
    for (int i = 0; i < 10; ++i)
        arrivals.push_back(i == 3 || i == 6 ? std::nullopt : std::optional<Duration>(20ms * i));
    Twcc report = rilk::testing::make_twcc(seqs[0], arrivals);
    report.sender_ssrc = Ssrc(0x2222);
    const Instant reported_at = link.now;
    link.feed_rtc(link.peer_rtcp_packet({RtcpPacket(report)}));
    link.events.clear();
    link.run_for(1500ms);

    auto stats = link.events_of<PeerStats>();
    ASSERT_FALSE(stats.empty());
    // The first snapshot after the report: within a second of it.
    const PeerStats* s = nullptr;
    for (const PeerStats* p : stats) {
        if (p->timestamp >= reported_at && p->timestamp - reported_at <= 1s) s = p;
    }
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->rtt);
    // The newest reported packet: sent 180 ms after the first, reported 230 ms after it.
    const Duration newest_rtt = reported_at - (first_sent + 180ms);
    EXPECT_NEAR(std::chrono::duration<double>(*s->rtt).count(),
                std::chrono::duration<double>(newest_rtt).count(), 0.021);
    ASSERT_TRUE(s->egress_loss_fraction);
    EXPECT_FLOAT_EQ(*s->egress_loss_fraction, 0.2f);
    EXPECT_FALSE(s->egress_bitrate_estimate);  // no estimator in this mode
    // A second later nothing was reported on within the last second.
    const PeerStats* later = stats.back();
    if (later->timestamp - reported_at > 1s) {
        EXPECT_FALSE(later->egress_loss_fraction);
    }
}

TEST(SendLogSession, InitialBitrateMakesAnEstimator) {
    SessionLink link(
        RtcConfig::new_().set_rtp_mode(true).set_stats_interval(1s).set_initial_bitrate(
            Bitrate::mbps(1)));
    link.rtc->direct_api().add_media(Mid::from("v"), MediaType::Video);
    (void)link.rtc->direct_api().declare_stream_tx(Ssrc(0x1111), Ssrc(0x1112), Mid::from("v"),
                                                   std::nullopt);
    ASSERT_TRUE(link.connect());
    link.run_for(2s);
    // The first estimate report is the initial bitrate, and the statistics carry it.
    auto est = link.events_of<event::EgressBitrateEstimate>();
    ASSERT_FALSE(est.empty());
    EXPECT_FALSE(est[0]->mid);
    EXPECT_EQ(est[0]->bitrate, Bitrate::mbps(1));
    auto stats = link.events_of<PeerStats>();
    ASSERT_FALSE(stats.empty());
    ASSERT_TRUE(stats.back()->egress_bitrate_estimate);
    EXPECT_EQ(*stats.back()->egress_bitrate_estimate, Bitrate::mbps(1));
}

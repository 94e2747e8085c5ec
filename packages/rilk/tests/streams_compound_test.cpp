// Compound RTCP assembly: ordering, merging of report items, removal of empty packets.
#include <gtest/gtest.h>

#include "rilk/streams/compound.hpp"

using namespace rilk;

namespace {

// Builds a receiver report whose blocks carry consecutive SSRCs from first_ssrc, with zeros in the
// other fields. The SSRCs act as labels that let a test tell where a merged block came from:
// rr_with(3, 200) gives 200, 201 and 202.
ReceiverReport rr_with(int blocks, std::uint32_t first_ssrc) {
    ReceiverReport rr;
    for (int i = 0; i < blocks; ++i)
        rr.reports.push(ReceptionReport{Ssrc(first_ssrc + i), 0, 0, 0, 0, 0, 0});
    return rr;
}

TEST(RtcpCompound, ReportsMergeIntoTheSenderReportAndEmptyPacketsGo) {
    std::deque<RtcpPacket> q;
    Nack n;
    n.ssrc = Ssrc(0xA);
    n.reports.push(NackEntry{1, 0});
    q.emplace_back(n);
    q.emplace_back(rr_with(2, 100));
    q.emplace_back(rr_with(3, 200));
    // The sender report is queued last on purpose, yet it has to come out first and absorb the
    // blocks of both receiver reports.
    q.emplace_back(SenderReport{});
    std::vector<RtcpPacket> sent;
    const auto bytes = next_rtcp_compound(q, &sent);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(sent.size(), 2u);
    const auto* sr = sent[0].get_if<SenderReport>();
    ASSERT_NE(sr, nullptr);
    EXPECT_EQ(sr->reports.len(), 5u);
    // Blocks keep their queue order when merged: 100, 101, 200, 201, 202, so index 4 is the last
    // block of the second report.
    EXPECT_EQ(sr->reports[4].ssrc, Ssrc(202));
    EXPECT_NE(sent[1].get_if<Nack>(), nullptr);
    // In 32-bit words: 7 for a sender report without blocks, 5 x 6 for its report blocks and 4 for
    // a NACK with one entry, 164 bytes in all. A leftover empty receiver report would add 2 words.
    EXPECT_EQ(bytes->size(), (7 + 30 + 4) * 4u);
    EXPECT_TRUE(q.empty());
    std::deque<RtcpPacket> parsed;
    RtcpPacket::read_compound(*bytes, parsed);
    EXPECT_EQ(parsed.size(), 2u);
}

TEST(RtcpCompound, NacksMergePerSsrcAndLonePacketsStay) {
    std::deque<RtcpPacket> q;
    for (std::uint32_t ssrc : {1u, 1u, 2u}) {
        Nack n;
        n.ssrc = Ssrc(ssrc);
        for (int i = 0; i < 20; ++i) n.reports.push(NackEntry{static_cast<std::uint16_t>(i), 0});
        q.emplace_back(n);
    }
    std::vector<RtcpPacket> sent;
    ASSERT_TRUE(next_rtcp_compound(q, &sent));
    ASSERT_EQ(sent.size(), 3u);
    // The RTCP count field has 5 bits, so a merge stops at 31 items. The two NACKs for SSRC 1 hold
    // 20 + 20 entries and become 31 + 9; equal entries are not folded together. SSRC 2 stays
    // separate.
    EXPECT_EQ(sent[0].get_if<Nack>()->reports.len(), 31u);
    EXPECT_EQ(sent[1].get_if<Nack>()->reports.len(), 9u);
    EXPECT_EQ(sent[2].get_if<Nack>()->ssrc, Ssrc(2));

    // A lone RR without blocks is written; with a PLI beside it, it is removed.
    q.clear();
    q.emplace_back(ReceiverReport{});
    auto lone = next_rtcp_compound(q);
    ASSERT_TRUE(lone);
    // Header word plus sender SSRC, the smallest receiver report.
    EXPECT_EQ(lone->size(), 8u);
    q.emplace_back(ReceiverReport{});
    q.emplace_back(Pli{Ssrc(1), Ssrc(2)});
    sent.clear();
    ASSERT_TRUE(next_rtcp_compound(q, &sent));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].get_if<Pli>(), nullptr);
}

TEST(RtcpCompound, LargeQueuesSplitAtPacketBoundaries) {
    std::deque<RtcpPacket> q;
    q.emplace_back(SenderReport{});
    for (int i = 0; i < 40; ++i) q.emplace_back(rr_with(1, 1000 + i));
    std::vector<RtcpPacket> sent;
    std::size_t datagrams = 0;
    // Drains the queue: the call gives an empty result once nothing is left. Packets from each
    // round are appended to sent, so the checks below cover the datagrams together.
    while (auto b = next_rtcp_compound(q, &sent)) {
        EXPECT_LE(b->size(), kRtcpCompoundMax);
        ++datagrams;
    }
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].get_if<SenderReport>()->reports.len(), 31u);
    std::size_t blocks = 31;
    for (std::size_t i = 1; i < sent.size(); ++i)
        blocks += sent[i].get_if<ReceiverReport>()->reports.len();
    // However the 9 blocks that don't fit in the sender report are spread over receiver reports,
    // none may be lost or repeated: 31 + 9 = 40.
    EXPECT_EQ(blocks, 40u);
    EXPECT_TRUE(q.empty());
    EXPECT_GE(datagrams, 1u);
}

TEST(RtcpCompound, PacketsQueuedBetweenCompoundsAreOrderedAndMergedToo) {
    // Many lone packets, so the first compound leaves most of them queued in order.
    std::deque<RtcpPacket> q;
    // A PLI takes 12 bytes and isn't merged, so 200 of them make 2400 bytes, more than one
    // compound holds.
    for (std::uint32_t i = 0; i < 200; ++i) q.emplace_back(Pli{Ssrc(1), Ssrc(i)});
    ASSERT_TRUE(next_rtcp_compound(q));
    ASSERT_FALSE(q.empty());
    // Queued behind them: a NACK, receiver reports and a sender report, out of order.
    Nack n;
    n.ssrc = Ssrc(0xA);
    n.reports.push(NackEntry{1, 0});
    q.emplace_back(n);
    q.emplace_back(rr_with(2, 100));
    q.emplace_back(SenderReport{});
    q.emplace_back(rr_with(1, 300));
    std::vector<RtcpPacket> sent;
    ASSERT_TRUE(next_rtcp_compound(q, &sent));
    const auto* sr = sent.at(0).get_if<SenderReport>();
    ASSERT_NE(sr, nullptr);
    EXPECT_EQ(sr->reports.len(), 3u);
    // The merged blocks are 100, 101 and 300: the receiver report queued after the sender report
    // is absorbed as well as the one before it.
    EXPECT_EQ(sr->reports[2].ssrc, Ssrc(300));
    EXPECT_NE(sent.at(1).get_if<Nack>(), nullptr);
    // The older PLIs now follow the newly queued NACK, so packet type outranks time in the queue.
    EXPECT_NE(sent.at(2).get_if<Pli>(), nullptr);
}

}  // namespace

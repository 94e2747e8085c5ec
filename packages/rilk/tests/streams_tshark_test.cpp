// What the streams put on the wire, decoded by Wireshark's dissectors: RTX repair packets
// (RFC 4588) and receiver report blocks from injected loss.
#include <gtest/gtest.h>

#include <map>

#include "rilk/streams/streams.hpp"
#include "rilk/testing/tshark_fixture.hpp"

using namespace rilk;
using namespace std::chrono_literals;
namespace wiretest = rilk::testing;
using wiretest::Bytes;

namespace {

constexpr std::uint16_t kRtpPort = 5004;
constexpr std::uint16_t kRtcpPort = 5005;
// Base of the virtual clock. Times are passed to the streams explicitly, so the tests never sleep.
const Instant T0 = already_happened() + 100s;

// These names are also the keys for looking up values in a decoded row. A field that occurs
// several times in one frame comes back as a single comma-separated string.
const char* const kFields[] = {"frame.number",
                               "_ws.malformed",
                               "rtp.p_type",
                               "rtp.seq",
                               "rtp.ssrc",
                               "rtp.payload",
                               "rtcp.pt",
                               "rtcp.senderssrc",
                               "rtcp.ssrc.identifier",
                               "rtcp.ssrc.fraction",
                               "rtcp.ssrc.cum_nr",
                               "rtcp.ssrc.ext_high",
                               "rtcp.ssrc.jitter",
                               "rtcp.rtpfb.nack_pid",
                               "rtcp.rtpfb.nack_blp"};
using Row = wiretest::TsharkRow;

class StreamsTshark : public wiretest::TsharkFixture {
  protected:
    StreamsTshark() : TsharkFixture(kFields, kRtpPort, kRtcpPort) {}
};

// Sends five packets across the sequence wrap, requests two of them by NACK, and checks in the
// decoded capture that the repairs use the RTX SSRC and payload type and start with the original
// sequence number.
TEST_F(StreamsTshark, RtxRepairCarriesOriginalSequenceNumber) {
    const auto codecs = default_codec_config();
    const ExtensionIds ids = ExtensionIds::default_mapping();
    std::uint64_t twcc = 0;
    Streams streams;
    StreamTx& s =
        streams.declare_stream_tx(Ssrc(0xAABBCCDD), Mid::from("v"), MediaKind::Video, 1000);
    s.set_rtx(Ssrc(0x01020304));
    // Sequence numbers are passed in extended form, so the loop runs through the wrap: 65534,
    // 65535, 0, 1, 2 on the wire.
    for (std::uint64_t seq = 0xFFFE; seq < 0x10003; ++seq) {
        ASSERT_TRUE(
            s.write_rtp(codecs, Pt(96), seq, 9000, T0, true, {}, true, {0xDE, 0xAD}).has_value());
    }
    s.send_queue().mark_queued(T0);
    const SendContext ctx{codecs, &ids, Mid::from("v"), &twcc};
    std::vector<wiretest::Datagram> dgrams;
    while (auto p = s.poll_packet(T0, ctx)) dgrams.push_back({kRtpPort, p->bytes});
    ASSERT_EQ(dgrams.size(), 5u);
    Nack n;
    n.ssrc = Ssrc(0xAABBCCDD);
    // Bit i of the mask stands for pid + i + 1, so 0b10 asks for 0xFFFF + 2, which is 0x0001
    // modulo 65536. Packet 0 is not requested, which leaves two repairs.
    n.reports.push(NackEntry{0xFFFF, 0b10});  // 0xFFFF and 0x0001 across the wrap
    streams.apply_rtcp(T0 + 10ms, RtcpPacket(n));
    while (auto p = s.poll_packet(T0 + 10ms, ctx)) dgrams.push_back({kRtpPort, p->bytes});
    ASSERT_EQ(dgrams.size(), 7u);
    const std::string pcap = dir_.file("rtx.pcap");
    wiretest::write_pcap(pcap, dgrams);
    const auto rows = decode(pcap);
    ASSERT_EQ(rows.size(), 7u);
    for (const auto& r : rows) EXPECT_EQ(r.at("_ws.malformed"), "");
    EXPECT_EQ(rows[0].at("rtp.seq"), "65534");
    EXPECT_EQ(rows[0].at("rtp.ssrc"), "0xaabbccdd");
    EXPECT_EQ(rows[0].at("rtp.payload"), "dead");
    EXPECT_EQ(rows[5].at("rtp.ssrc"), "0x01020304");
    EXPECT_EQ(rows[5].at("rtp.p_type"), "97");
    EXPECT_EQ(rows[5].at("rtp.payload"), "ffffdead");  // OSN, then the original payload
    EXPECT_EQ(rows[6].at("rtp.payload"), "0001dead");
    // RTX has its own sequence space, so only the step between the two repairs is checked, modulo
    // 65536 in case it wraps there.
    EXPECT_EQ(std::stoi(rows[6].at("rtp.seq")), (std::stoi(rows[5].at("rtp.seq")) + 1) % 65536);
}

TEST_F(StreamsTshark, ReceiverReportBlockFromInjectedLoss) {
    Streams streams;
    streams.add_receive_stream(Ssrc(0x11223344), std::nullopt, std::nullopt, Mid::from("a"), false);
    // 65500 .. 65500 + 199 across the wrap, every 20th lost, 50 ms extra delay on one packet.
    int lost = 0;
    for (int i = 0; i < 200; ++i) {
        // Drops i = 7, 27, ... 187, ten packets. The first and last packets arrive, so the
        // expected range is the full 200.
        if (i % 20 == 7) {
            ++lost;
            continue;
        }
        RtpHeader h;
        h.ssrc = Ssrc(0x11223344);
        h.sequence_number = static_cast<std::uint16_t>(65500 + i);
        // 960 ticks are 20 ms at 48 kHz, the same as the arrival spacing, so only the delayed
        // packet creates jitter.
        h.timestamp = static_cast<std::uint32_t>(i * 960);
        h.payload_type = Pt(111);
        const Instant at = T0 + i * 20ms + (i == 100 ? 50ms : 0ms);
        ASSERT_TRUE(streams.receive(at, h, {}, 48000, Pt(111)));
    }
    std::deque<RtcpPacket> q;
    streams.timed_rtcp(T0 + 4s, Ssrc(0x55), true, q);
    ASSERT_GE(q.size(), 2u);
    Bytes out;
    for (const auto& p : q) {
        // The buffer has exactly the announced length, so a packet whose length_words disagrees
        // with what it writes fails here. The packets are then joined in queue order into one
        // compound datagram.
        Bytes b(p.length_words() * 4);
        ASSERT_EQ(p.write_to(b), b.size());
        out.insert(out.end(), b.begin(), b.end());
    }
    const std::string pcap = dir_.file("rr.pcap");
    wiretest::write_pcap(pcap, {{kRtcpPort, out}});
    const auto rows = decode(pcap);
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = rows[0];
    EXPECT_EQ(r.at("_ws.malformed"), "");
    // RR, XR (its own SSRC field is the reported stream), NACK.
    EXPECT_EQ(r.at("rtcp.senderssrc"), "0x00000055,0x11223344,0x00000055");
    EXPECT_EQ(r.at("rtcp.ssrc.identifier"), "0x11223344");
    EXPECT_EQ(r.at("rtcp.ssrc.cum_nr"), std::to_string(lost));
    EXPECT_EQ(r.at("rtcp.ssrc.fraction"), std::to_string(lost * 256 / 200));
    // The extended value keeps the wrap: 65699 is one cycle (65536) plus wire number 163.
    EXPECT_EQ(r.at("rtcp.ssrc.ext_high"), std::to_string(65500 + 199));
    // With J += (|D| - J) / 16 the 50 ms spike peaks near 6 ms, then decays over the 93 later
    // arrivals to about 0.7 ticks. The result is nonzero only because the report rounds to
    // nearest; truncation would give 0.
    EXPECT_NE(r.at("rtcp.ssrc.jitter"), "0");
    // The losses still inside the 101-slot window are requested by NACK, one entry each.
    EXPECT_EQ(r.at("rtcp.rtpfb.nack_pid"), "71,91,111,131,151");
    EXPECT_EQ(r.at("rtcp.rtpfb.nack_blp"), "0x0000,0x0000,0x0000,0x0000,0x0000");
}

}  // namespace

// Packets we write, decoded by Wireshark's dissectors (tshark), field by field.
#include <gtest/gtest.h>

#include <map>

#include "rilk/rtp/header.hpp"
#include "rilk/rtp/rtcp.hpp"
#include "rilk/testing/tshark_fixture.hpp"

using namespace rilk;
using namespace std::chrono_literals;
namespace wiretest = rilk::testing;
using wiretest::Bytes;

namespace {

// These two ports both label the datagrams and are handed to the fixture, so a test must pair RTP
// bytes with the first and RTCP bytes with the second.
constexpr std::uint16_t kRtpPort = 5004;
constexpr std::uint16_t kRtcpPort = 5005;

// Rows are read by these names, so a new expectation needs its field listed here first. A field
// that occurs several times in a frame arrives as one comma-joined string, such as "1,3,4" for
// three extension ids.
const char* const kFields[] = {
    "frame.number",
    "_ws.malformed",
    "_ws.expert.severity",
    "_ws.expert.message",
    "rtp.p_type",
    "rtp.seq",
    "rtp.timestamp",
    "rtp.ssrc",
    "rtp.marker",
    "rtp.cc",
    "rtp.csrc.item",
    "rtp.ext.profile",
    "rtp.ext.len",
    "rtp.ext.rfc5285.id",
    "rtp.ext.rfc5285.len",
    "rtp.ext.rfc5285.data",
    "rtp.payload",
    "rtcp.pt",
    "rtcp.rc",
    "rtcp.sc",
    "rtcp.length",
    "rtcp.senderssrc",
    "rtcp.mediassrc",
    "rtcp.timestamp.ntp.msw",
    "rtcp.timestamp.ntp.lsw",
    "rtcp.timestamp.rtp",
    "rtcp.sender.packetcount",
    "rtcp.sender.octetcount",
    "rtcp.ssrc.identifier",
    "rtcp.ssrc.fraction",
    "rtcp.ssrc.cum_nr",
    "rtcp.ssrc.ext_high",
    "rtcp.ssrc.jitter",
    "rtcp.ssrc.lsr",
    "rtcp.ssrc.dlsr",
    "rtcp.sdes.type",
    "rtcp.sdes.length",
    "rtcp.sdes.text",
    "rtcp.rtpfb.fmt",
    "rtcp.psfb.fmt",
    "rtcp.rtpfb.nack_pid",
    "rtcp.rtpfb.nack_blp",
    "rtcp.psfb.fir.fci.ssrc",
    "rtcp.psfb.fir.fci.csn",
    "rtcp.psfb.remb.identifier",
    "rtcp.psfb.remb.fci.number_ssrcs",
    "rtcp.psfb.remb.fci.br_exp",
    "rtcp.psfb.remb.fci.br_mantissa",
    "rtcp.psfb.remb.fci.bitrate",
    "rtcp.psfb.remb.fci.ssrc",
    "rtcp.rtpfb.transportcc.baseseq",
    "rtcp.rtpfb.transportcc.statuscount",
    "rtcp.rtpfb.transportcc.reftime",
    "rtcp.rtpfb.transportcc.pktcount",
    "rtcp.rtpfb.transportcc.recv_delta",
    "rtcp.xr.bt",
    "rtcp.xr.bl",
    "rtcp.padding",
    "rtcp.padding.count",
};

using Row = wiretest::TsharkRow;

// The header is written into an oversized buffer because its length is known only from the return
// value of write_to. The buffer is then cut to that length before the payload is appended, so
// header and extensions together must fit in 1500 bytes.
Bytes rtp_packet(RtpHeader h, const ExtensionIds& ids, const Bytes& payload) {
    Bytes buf(1500);
    const std::size_t n = h.write_to(buf, ids);
    buf.resize(n);
    buf.insert(buf.end(), payload.begin(), payload.end());
    return buf;
}

// Each packet gets a buffer of exactly length_words() * 4 bytes, so the check on write_to also
// proves that the announced size and the written size agree. The results are joined without
// separators, which is how a compound RTCP datagram is laid out.
Bytes rtcp_compound(const std::vector<RtcpPacket>& pkts) {
    Bytes out;
    for (const auto& p : pkts) {
        Bytes b(p.length_words() * 4);
        EXPECT_EQ(p.write_to(b), b.size());
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

class TsharkTest : public wiretest::TsharkFixture {
  protected:
    TsharkTest() : TsharkFixture(kFields, kRtpPort, kRtcpPort) {}
    // Every frame decodes without malformed or expert warnings/errors.
    std::vector<Row> decode_clean(const std::vector<wiretest::Datagram>& d) {
        const std::string pcap = dir_.file("t.pcap");
        wiretest::write_pcap(pcap, d);
        auto rows = decode(pcap);
        // This check does not stop the helper, since fatal assertions need a void function.
        // Callers therefore assert the row count again before they index into the result.
        EXPECT_EQ(rows.size(), d.size());
        for (const auto& r : rows) {
            EXPECT_EQ(r.at("_ws.malformed"), "") << "frame " << r.at("frame.number");
            // Severity values: chat 0x200000, note 0x400000, warn 0x600000, error 0x800000.
            for (const auto& s : wiretest::split(r.at("_ws.expert.severity"), ',')) {
                // A frame without expert items gives an empty column, and std::stoul throws on an
                // empty string.
                if (s.empty()) continue;
                // Base 0 lets stoul accept both hexadecimal and decimal text. The bound lets chat
                // and note items pass and fails from warnings upward.
                EXPECT_LT(std::stoul(s, nullptr, 0), 0x600000u)
                    << "frame " << r.at("frame.number") << ": " << r.at("_ws.expert.message");
            }
        }
        return rows;
    }
};

}  // namespace

TEST_F(TsharkTest, RtpHeadersWithOneAndTwoByteExtensions) {
    RtpHeader h;
    // This flag is copied into h2 and empty below, so all three packets carry an extension block,
    // even the one with no values to put in it.
    h.has_extension = true;
    h.marker = true;
    h.payload_type = Pt(111);
    h.sequence_number = 4711;
    h.timestamp = 123456789;
    h.ssrc = Ssrc(0x11223344);
    h.csrc_count = 2;
    h.csrc[0] = 0xA;
    h.csrc[1] = 0xB;
    h.ext_vals.audio_level = -42;
    h.ext_vals.voice_activity = true;
    h.ext_vals.transport_cc = 0xBEEF;
    h.ext_vals.mid = Mid::from("0");
    const Bytes one = rtp_packet(h, ExtensionIds::default_mapping(), {1, 2, 3, 4});

    // Id 15 is reserved in the one-byte extension form, so mapping a value to it forces the whole
    // block into the two-byte form. The other ids keep their default places, which lets both forms
    // be compared on the same values.
    ExtensionIds two_ids = ExtensionIds::default_mapping();
    two_ids.set(15, Extension::RawWord);
    RtpHeader h2 = h;
    h2.csrc_count = 0;
    h2.marker = false;
    h2.ext_vals.raw_word = 0xCAFEBABE;
    h2.ext_vals.rid = Rid::from("hi");
    const Bytes two = rtp_packet(h2, two_ids, {9, 9});

    // Clearing the values but not has_extension gives the edge case of an extension block with
    // zero elements. The expected result is the one-byte profile with length 0, followed directly
    // by the payload.
    RtpHeader empty = h2;
    empty.ext_vals = {};
    const Bytes none = rtp_packet(empty, ExtensionIds::default_mapping(), {7});

    const auto rows = decode_clean({{kRtpPort, one}, {kRtpPort, two}, {kRtpPort, none}});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].at("rtp.p_type"), "111");
    EXPECT_EQ(rows[0].at("rtp.seq"), "4711");
    EXPECT_EQ(rows[0].at("rtp.timestamp"), "123456789");
    EXPECT_EQ(rows[0].at("rtp.ssrc"), "0x11223344");
    EXPECT_EQ(rows[0].at("rtp.marker"), "1");
    EXPECT_EQ(rows[0].at("rtp.cc"), "2");
    EXPECT_EQ(rows[0].at("rtp.csrc.item"), "0x0000000a,0x0000000b");
    EXPECT_EQ(rows[0].at("rtp.ext.profile"), "0xbede");
    // Elements in id order: audio level (1), TWCC (3), mid (4); 2+3+2 bytes padded to 8.
    EXPECT_EQ(rows[0].at("rtp.ext.len"), "2");
    EXPECT_EQ(rows[0].at("rtp.ext.rfc5285.id"), "1,3,4");
    EXPECT_EQ(rows[0].at("rtp.ext.rfc5285.len"), "1,2,1");
    // The audio level byte is the voice activity bit 0x80 plus the level without its sign, 42 or
    // 0x2a, which makes 0xaa. The last element, 0x30, is the ASCII code of the mid "0".
    EXPECT_EQ(rows[0].at("rtp.ext.rfc5285.data"), "aa,beef,30");
    EXPECT_EQ(rows[0].at("rtp.payload"), "01020304");

    EXPECT_EQ(rows[1].at("rtp.ext.profile"), "0x1000");
    EXPECT_EQ(rows[1].at("rtp.ext.rfc5285.id"), "1,3,4,10,15");
    // Rid "hi" takes 2 bytes under id 10 and the raw word 4 bytes under id 15. In the two-byte
    // form the length byte holds the real data length, while the one-byte form stores it minus
    // one.
    EXPECT_EQ(rows[1].at("rtp.ext.rfc5285.len"), "1,2,1,2,4");
    EXPECT_EQ(rows[1].at("rtp.ext.rfc5285.data"), "aa,beef,30,6869,cafebabe");
    EXPECT_EQ(rows[1].at("rtp.payload"), "0909");
    EXPECT_EQ(rows[1].at("rtp.marker"), "0");

    EXPECT_EQ(rows[2].at("rtp.ext.profile"), "0xbede");
    EXPECT_EQ(rows[2].at("rtp.ext.len"), "0");
    EXPECT_EQ(rows[2].at("rtp.payload"), "07");
}

TEST_F(TsharkTest, ReportsDescriptionsAndGoodbye) {
    SenderReport sr;
    sr.sender_info.ssrc = Ssrc(0x01010101);
    // The half second makes the fractional NTP word testable: 0.5 x 2^32 is 2147483648.
    sr.sender_info.ntp_time = SystemTime{} + std::chrono::seconds(1700000000) + 500ms;
    sr.sender_info.rtp_time = MediaTime(987654, Frequency::kOpus);
    sr.sender_info.sender_packet_count = 1234;
    sr.sender_info.sender_octet_count = 567890;
    // The values sit at edges of their fields: 0xFFFFFF fills the 24-bit loss count, and 70000 is
    // one sequence cycle of 65536 plus 4464, so the upper half of the extended number is used too.
    sr.reports.push(ReceptionReport{Ssrc(0x02020202), 25, 0xFFFFFF, 70000, 33, 0x12345678, 65536});
    Descriptions sd;
    Sdes chunk;
    chunk.ssrc = Ssrc(0x01010101);
    chunk.values.push({SdesType::CNAME, "user@host"});
    chunk.values.push({SdesType::TOOL, "rilk"});
    sd.reports.push(chunk);
    Sdes chunk2;
    chunk2.ssrc = Ssrc(0x03030303);
    chunk2.values.push({SdesType::NAME, "abc"});
    sd.reports.push(chunk2);
    Goodbye bye;
    bye.reports.push(Ssrc(0x01010101));
    bye.reports.push(Ssrc(0x03030303));
    ReceiverReport rr;
    rr.sender_ssrc = Ssrc(5);
    rr.reports.push(ReceptionReport{Ssrc(6), 0, 3, 100, 2, 0, 0});
    rr.reports.push(ReceptionReport{Ssrc(7), 255, 0, 65536, 0, 1, 2});

    // The sender report comes first because a compound RTCP packet has to start with a report.
    const auto rows =
        decode_clean({{kRtcpPort, rtcp_compound({sr, sd, bye})}, {kRtcpPort, rtcp_compound({rr})}});
    ASSERT_EQ(rows.size(), 2u);
    const Row& a = rows[0];
    EXPECT_EQ(a.at("rtcp.pt"), "200,202,203");
    EXPECT_EQ(a.at("rtcp.rc"), "1");
    EXPECT_EQ(a.at("rtcp.sc"), "2,2");
    // The length field counts 32-bit words minus one. The sender report has 28 + 24 = 52 bytes, 13
    // words. The descriptions have a 4-byte header and chunks of 22 and 10 bytes padded to 24 and
    // 12, so 40 bytes or 10 words. The goodbye has 4 + 8 = 12 bytes, 3 words.
    EXPECT_EQ(a.at("rtcp.length"), "12,9,2");
    EXPECT_EQ(a.at("rtcp.senderssrc"), "0x01010101");
    // NTP counts from 1900 and Unix time from 1970, 2208988800 seconds apart. The sum, 3908988800,
    // still fits in 32 unsigned bits.
    EXPECT_EQ(a.at("rtcp.timestamp.ntp.msw"), std::to_string(1700000000u + 2208988800u));
    EXPECT_EQ(a.at("rtcp.timestamp.ntp.lsw"), "2147483648");
    EXPECT_EQ(a.at("rtcp.timestamp.rtp"), "987654");
    EXPECT_EQ(a.at("rtcp.sender.packetcount"), "1234");
    EXPECT_EQ(a.at("rtcp.sender.octetcount"), "567890");
    // The report block, then the SDES chunks and the goodbye sources.
    EXPECT_EQ(a.at("rtcp.ssrc.identifier"),
              "0x02020202,0x01010101,0x03030303,0x01010101,0x03030303");
    EXPECT_EQ(a.at("rtcp.ssrc.fraction"), "25");
    EXPECT_EQ(a.at("rtcp.ssrc.cum_nr"), "-1");  // Wireshark reads the 24 bits signed
    EXPECT_EQ(a.at("rtcp.ssrc.ext_high"), "70000");
    EXPECT_EQ(a.at("rtcp.ssrc.jitter"), "33");
    EXPECT_EQ(a.at("rtcp.ssrc.lsr"), "305419896");
    EXPECT_EQ(a.at("rtcp.ssrc.dlsr"), "65536");
    // Each chunk closes with an item of type 0. That terminator has no length byte, so there are
    // five types but only three lengths.
    EXPECT_EQ(a.at("rtcp.sdes.type"), "1,6,0,2,0");
    EXPECT_EQ(a.at("rtcp.sdes.length"), "9,4,3");
    EXPECT_EQ(a.at("rtcp.sdes.text"), "user@host,rilk,abc");
    const Row& b = rows[1];
    EXPECT_EQ(b.at("rtcp.pt"), "201");
    EXPECT_EQ(b.at("rtcp.rc"), "2");
    EXPECT_EQ(b.at("rtcp.senderssrc"), "0x00000005");
    EXPECT_EQ(b.at("rtcp.ssrc.identifier"), "0x00000006,0x00000007");
    EXPECT_EQ(b.at("rtcp.ssrc.fraction"), "0,255");
    EXPECT_EQ(b.at("rtcp.ssrc.ext_high"), "100,65536");
}

TEST_F(TsharkTest, FeedbackAndExtendedReports) {
    Nack nack;
    nack.sender_ssrc = Ssrc(1);
    nack.ssrc = Ssrc(2);
    // Bit i of the mask stands for pid + i + 1. In 0x8001, bit 0 names 101 and bit 15 names 116,
    // which covers both ends of the mask. The second entry has an empty mask and names 300 alone.
    nack.reports.push(NackEntry{100, 0x8001});
    nack.reports.push(NackEntry{300, 0});
    const Pli pli{Ssrc(1), Ssrc(2)};
    Fir fir;
    fir.sender_ssrc = Ssrc(1);
    fir.reports.push(FirEntry{Ssrc(2), 7});
    Remb remb;
    remb.sender_ssrc = Ssrc(1);
    // The mantissa has 18 bits, at most 262143. Shifting 1500000 right by 2 gives 375000, still
    // too large, and by 3 gives 187500, so the exponent is 3. No set bits are lost, so the rate is
    // carried exactly.
    remb.bitrate = 1500000.0f;
    remb.ssrcs = {Ssrc(2), Ssrc(3)};
    ExtendedReport xr;
    xr.ssrc = Ssrc(1);
    // The block length leaves out the block's own header word: the 8-byte NTP time makes 2 words,
    // and the single 12-byte item of the next block makes 3.
    xr.blocks.emplace_back(Rrtr{SystemTime{} + std::chrono::seconds(1700000000)});
    xr.blocks.emplace_back(Dlrr{{DlrrItem{Ssrc(2), 0x11112222, 0x00010000}}});

    // 20 statuses: small x3, large x1, not received x2, then small x14.
    std::vector<PacketStatus> st = {
        PacketStatus::ReceivedSmallDelta, PacketStatus::ReceivedSmallDelta,
        PacketStatus::ReceivedSmallDelta, PacketStatus::ReceivedLargeOrNegativeDelta,
        PacketStatus::NotReceived,        PacketStatus::NotReceived};
    for (int i = 0; i < 14; ++i) st.push_back(PacketStatus::ReceivedSmallDelta);
    Twcc twcc;
    twcc.sender_ssrc = Ssrc(1);
    twcc.ssrc = Ssrc(2);
    twcc.base_seq = 1000;
    twcc.status_count = static_cast<std::uint16_t>(st.size());
    // The reference time is a signed 24-bit field. The top bit of 0x123456 is clear, so it reads
    // the same signed or unsigned.
    twcc.reference_time = 0x123456;
    twcc.feedback_count = 9;
    twcc.chunks = Twcc::chunks_for(st);
    // Deltas must follow the order of the statuses, because a receiver matches them by position.
    // Lost packets add none, so 20 statuses give 17 small deltas and 1 large one.
    for (auto s : st) {
        if (s == PacketStatus::ReceivedSmallDelta) twcc.delta.push_back(Delta::make_small(4));
        if (s == PacketStatus::ReceivedLargeOrNegativeDelta)
            twcc.delta.push_back(Delta::make_large(-8));
    }

    const auto rows = decode_clean({{kRtcpPort, rtcp_compound({nack})},
                                    {kRtcpPort, rtcp_compound({pli})},
                                    {kRtcpPort, rtcp_compound({fir})},
                                    {kRtcpPort, rtcp_compound({remb})},
                                    {kRtcpPort, rtcp_compound({xr})},
                                    {kRtcpPort, rtcp_compound({twcc})}});
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].at("rtcp.pt"), "205");
    EXPECT_EQ(rows[0].at("rtcp.rtpfb.fmt"), "1");
    EXPECT_EQ(rows[0].at("rtcp.mediassrc"), "0x00000002");
    // Wireshark lists every lost sequence number the bitmask names.
    EXPECT_EQ(rows[0].at("rtcp.rtpfb.nack_pid"), "100,101,116,300");
    EXPECT_EQ(rows[0].at("rtcp.rtpfb.nack_blp"), "0x8001,0x0000");

    EXPECT_EQ(rows[1].at("rtcp.pt"), "206");
    EXPECT_EQ(rows[1].at("rtcp.psfb.fmt"), "1");
    EXPECT_EQ(rows[1].at("rtcp.senderssrc"), "0x00000001");
    EXPECT_EQ(rows[1].at("rtcp.mediassrc"), "0x00000002");

    EXPECT_EQ(rows[2].at("rtcp.psfb.fmt"), "4");
    EXPECT_EQ(rows[2].at("rtcp.psfb.fir.fci.ssrc"), "0x00000002");
    EXPECT_EQ(rows[2].at("rtcp.psfb.fir.fci.csn"), "7");

    EXPECT_EQ(rows[3].at("rtcp.psfb.fmt"), "15");
    EXPECT_EQ(rows[3].at("rtcp.psfb.remb.identifier"), "REMB");
    EXPECT_EQ(rows[3].at("rtcp.psfb.remb.fci.number_ssrcs"), "2");
    EXPECT_EQ(rows[3].at("rtcp.psfb.remb.fci.br_exp"), "3");
    EXPECT_EQ(rows[3].at("rtcp.psfb.remb.fci.br_mantissa"), "187500");
    EXPECT_EQ(rows[3].at("rtcp.psfb.remb.fci.ssrc"), "0x00000002,0x00000003");

    EXPECT_EQ(rows[4].at("rtcp.pt"), "207");
    EXPECT_EQ(rows[4].at("rtcp.xr.bt"), "4,5");
    EXPECT_EQ(rows[4].at("rtcp.xr.bl"), "2,3");

    EXPECT_EQ(rows[5].at("rtcp.pt"), "205");
    // Format 15 also marks the REMB packet above. Only the packet type, 205 here against 206
    // there, tells the two apart.
    EXPECT_EQ(rows[5].at("rtcp.rtpfb.fmt"), "15");
    EXPECT_EQ(rows[5].at("rtcp.rtpfb.transportcc.baseseq"), "1000");
    EXPECT_EQ(rows[5].at("rtcp.rtpfb.transportcc.statuscount"), "20");
    EXPECT_EQ(rows[5].at("rtcp.rtpfb.transportcc.pktcount"), "9");
    EXPECT_EQ(rows[5].at("rtcp.rtpfb.transportcc.reftime"), std::to_string(0x123456));
    // A two-bit vector (3 small, 1 large, 2 lost, 1 small) and a run of 13 small: 23 bytes, one
    // filling byte.
    EXPECT_EQ(twcc.chunks.size(), 2u);
    EXPECT_EQ(rows[5].at("rtcp.padding"), "1");
    EXPECT_EQ(rows[5].at("rtcp.length"), std::to_string(twcc.length_words() - 1));
    // The fixed part is 20 bytes, the two chunks 4, and the deltas 17 x 1 + 1 x 2 = 19. That makes
    // 43 bytes, and one byte of padding brings it to 44, or 11 words.
    EXPECT_EQ(twcc.length_words(), 11u);
    const auto deltas = wiretest::split(rows[5].at("rtcp.rtpfb.transportcc.recv_delta"), ',');
    ASSERT_EQ(deltas.size(), 18u);
    EXPECT_EQ(deltas[0], "0x04");
    // The large delta comes fourth, after three small ones, and takes two bytes: -8 in two's
    // complement is 0xfff8.
    EXPECT_EQ(deltas[3], "0xfff8");
    EXPECT_EQ(deltas[17], "0x04");
}

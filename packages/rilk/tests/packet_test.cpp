/*
 * Feeds hand-built frames to the RTP payload packetizers and the H.264 depacketizer and checks the
 * resulting bytes, sizes and errors. Expected values are worked out from the payload formats: a
 * packet limit, minus the payload header, gives the data per fragment. Some objects keep state
 * between calls, such as cached parameter sets, picture numbers or a half-built unit, so the order
 * of calls within a test matters. Two tests close the loop: H.264 output goes through the
 * depacketizer, and AV1 output through a reassembler written here independently of the packetizer.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "rilk/packet/packetizer.hpp"

using namespace rilk;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Builds a unit of len bytes in total, header included. len must be at least 1, because the first
// byte is overwritten unconditionally.
Bytes nal(std::uint8_t header, std::size_t len, std::uint8_t fill = 0xAB) {
    Bytes b(len, fill);
    b[0] = header;
    return b;
}

Bytes annex_b(std::initializer_list<Bytes> nals) {
    Bytes out;
    for (const auto& n : nals) {
        // The four-byte start code is also what the depacketizer writes, so the round-trip test
        // can compare its output with this input byte for byte.
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

}  // namespace

TEST(AnnexB, StartCodeScan) {
    // Mixes both start code lengths: two stray bytes, a three-byte code before 0x65, then
    // four-byte codes before 0x41 and 0x06. The extra zero of a four-byte code must not be counted
    // as the tail of the unit before it, so the first unit is exactly three bytes.
    const Bytes au = {9, 9, 0, 0, 1, 0x65, 1, 2, 0, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x06};
    const auto nals = split_annex_b(au);
    ASSERT_EQ(nals.size(), 3u);
    EXPECT_EQ(Bytes(nals[0].begin(), nals[0].end()), (Bytes{0x65, 1, 2}));
    EXPECT_EQ(Bytes(nals[1].begin(), nals[1].end()), (Bytes{0x41}));
    EXPECT_EQ(Bytes(nals[2].begin(), nals[2].end()), (Bytes{0x06}));
    // No start code: the whole buffer is one unit.
    const Bytes raw = {0x65, 1, 2, 3};
    H264Packetizer p;
    const auto out = p.packetize(1120, raw);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], raw);
    // Leading garbage is not sent.
    const auto out2 = p.packetize(1120, au);
    ASSERT_EQ(out2.size(), 3u);
    EXPECT_EQ(out2[0], (Bytes{0x65, 1, 2}));
}

TEST(H264Packetizer, StapAThenFuA) {
    const Bytes sps = nal(0x67, 10), pps = nal(0x68, 4), idr = nal(0x65, 5000);
    // Both limits give five fragments by different sizes: 4999 bytes at 1118 each for 1120, and at
    // 1098 each for 1100. That shows the fragment size follows the argument.
    for (std::size_t mtu : {1120u, 1100u}) {
        H264Packetizer p;
        // The two-byte unit of type 9 is an access unit delimiter and gets no packet. The SPS and
        // PPS are held back and go out together ahead of the IDR.
        const auto out = p.packetize(mtu, annex_b({nal(0x09, 2), sps, pps, idr}));
        // Each FU-A packet spends two bytes on its indicator and header.
        const std::size_t frag = mtu - 2;
        // Rounds up. The count is over 4999 rather than 5000 bytes because the IDR's own header
        // byte is not sent; the receiver rebuilds it from the two FU bytes.
        const std::size_t n_fu = (4999 + frag - 1) / frag;
        ASSERT_EQ(out.size(), 1 + n_fu);
        // 0x78 is the STAP-A type 24 with both NRI bits set (0x60 | 24).
        EXPECT_EQ(out[0][0], 0x78);
        // One STAP-A header byte, then a two-byte size before each unit: 1 + 2 + 10 + 2 + 4 = 19.
        EXPECT_EQ(out[0].size(), 1 + 2 + 10 + 2 + 4);
        EXPECT_EQ(out[1][0], 0x7C);  // NRI of the IDR, type 28
        // The FU header holds the start bit 0x80, the end bit 0x40 and the original type 5, so the
        // first fragment has 0x85, the last 0x45 and those between 0x05.
        EXPECT_EQ(out[1][1], 0x85);
        EXPECT_EQ(out[1].size(), mtu);
        EXPECT_EQ(out.back()[1], 0x45);
        for (std::size_t i = 2; i + 1 < out.size(); ++i) EXPECT_EQ(out[i][1], 0x05);
        std::size_t data = 0;
        for (std::size_t i = 1; i < out.size(); ++i) data += out[i].size() - 2;
        EXPECT_EQ(data, 4999u);
    }
    // An IDR of exactly MTU bytes is a single NAL unit packet.
    H264Packetizer p;
    const auto one = p.packetize(1120, annex_b({nal(0x65, 1120)}));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].size(), 1120u);
    // An oversized STAP-A is dropped and the caches are emptied.
    const auto big = p.packetize(100, annex_b({nal(0x67, 60), nal(0x68, 60), nal(0x41, 10)}));
    // The aggregate would need 1 + 2 + 60 + 2 + 60 = 125 bytes, over the limit of 100, so only the
    // 0x41 unit comes out. The next call uses the same packetizer to show that the parameter sets
    // are not tried again.
    ASSERT_EQ(big.size(), 1u);
    EXPECT_EQ(big[0][0], 0x41);
    const auto after = p.packetize(100, annex_b({nal(0x41, 10)}));
    EXPECT_EQ(after.size(), 1u);
}

TEST(H264Depacketizer, UnitsAndErrors) {
    H264Depacketizer d;
    Bytes out;
    bool key = false;
    ASSERT_TRUE(d.depacketize(Bytes{0x41, 1, 2}, out, key));
    EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x41, 1, 2}));
    EXPECT_FALSE(key);
    out.clear();
    // STAP-A with SPS and IDR.
    ASSERT_TRUE(d.depacketize(Bytes{0x78, 0, 2, 0x67, 1, 0, 1, 0x65, 9}, out, key));
    EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x65}));
    EXPECT_TRUE(key);
    // STAP-A whose size field claims more than the packet holds.
    out.clear();
    // The first unit is read normally; the second size asks for 9 bytes when 1 is left, which are
    // the two numbers in the error.
    auto r = d.depacketize(Bytes{0x78, 0, 2, 0x67, 1, 0, 9, 0x65}, out, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PacketError::stap_a_size_larger_than_buffer(9, 1));
    EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x67, 1}));  // units before the bad size stay
    // One byte after the header cannot hold a size field, so the loop over units ends at once and
    // the call still succeeds.
    EXPECT_TRUE(d.depacketize(Bytes{0x78, 0}, out, key));
    // Errors.
    EXPECT_EQ(d.depacketize(Bytes{}, out, key).error(),
              PacketError(PacketError::Kind::ErrShortPacket));
    // An FU-A packet needs its second byte, the FU header, before anything can be decided about
    // the fragment.
    EXPECT_EQ(d.depacketize(Bytes{0x7C}, out, key).error(),
              PacketError(PacketError::Kind::ErrShortPacket));
    // With the NRI bits at zero the header byte equals the type, so t serves both as input and as
    // the expected error value. The second byte keeps these packets from being judged too short.
    for (std::uint8_t t : {0, 25, 26, 27, 29, 30, 31}) {
        EXPECT_EQ(d.depacketize(Bytes{t, 1}, out, key).error(),
                  PacketError::nalu_type_is_not_handled(t));
    }
}

TEST(H264Depacketizer, FuAReassemblyRestartAndAvc) {
    // The flag selects AVC output, where a four-byte big-endian length replaces the start code.
    H264Depacketizer d(true);
    Bytes out;
    bool key = false;
    // An end fragment without earlier fragments gives a unit of its data.
    ASSERT_TRUE(d.depacketize(Bytes{0x7C, 0x45, 1, 2}, out, key));
    // The length 3 counts the rebuilt header and two data bytes. That header joins the top three
    // bits of the indicator with the type from the FU header: 0x60 | 5 = 0x65.
    EXPECT_EQ(out, (Bytes{0, 0, 0, 3, 0x65, 1, 2}));
    EXPECT_TRUE(key);
    out.clear();
    key = false;
    // A start fragment drops an unfinished earlier unit.
    ASSERT_TRUE(d.depacketize(Bytes{0x5C, 0x81, 7, 7, 7}, out, key));
    ASSERT_TRUE(d.depacketize(Bytes{0x5C, 0x81, 1}, out, key));
    ASSERT_TRUE(d.depacketize(Bytes{0x5C, 0x01, 2}, out, key));
    // Nothing is written before the end fragment, because the length prefix needs the finished
    // size. The three sevens belonged to the abandoned unit and must not show up in the next one.
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(d.depacketize(Bytes{0x5C, 0x41, 3}, out, key));
    EXPECT_EQ(out, (Bytes{0, 0, 0, 4, 0x41, 1, 2, 3}));
    EXPECT_FALSE(key);
    EXPECT_FALSE(d.has_partial_fragment());
    // The fragment buffer is bounded.
    Bytes frag(60000, 0x11);
    frag[0] = 0x5C;
    frag[1] = 0x81;
    ASSERT_TRUE(d.depacketize(frag, out, key));
    frag[1] = 0x01;
    std::size_t total = frag.size() - 2;
    // Keeps a running total of the data sent, so the loop stops right after the packet that takes
    // it past the bound. That packet is still accepted with success; the only visible effect is
    // that the partial unit is gone.
    while (total <= H264Depacketizer::kMaxFuaBytes) {
        ASSERT_TRUE(d.depacketize(frag, out, key));
        total += frag.size() - 2;
    }
    EXPECT_FALSE(d.has_partial_fragment());
}

TEST(H264Depacketizer, AfterALossFragmentsWaitForTheNextStart) {
    H264Depacketizer d;
    Bytes out;
    bool key = false;
    ASSERT_TRUE(d.depacketize(Bytes{0x7C, 0x85, 1, 2}, out, key));
    d.lost();
    EXPECT_FALSE(d.has_partial_fragment());
    // The rest of the cut unit writes nothing, its end fragment included.
    ASSERT_TRUE(d.depacketize(Bytes{0x7C, 0x05, 3}, out, key));
    ASSERT_TRUE(d.depacketize(Bytes{0x7C, 0x45, 4}, out, key));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(key);
    // A start fragment resumes.
    ASSERT_TRUE(d.depacketize(Bytes{0x7C, 0x85, 5}, out, key));
    ASSERT_TRUE(d.depacketize(Bytes{0x7C, 0x45, 6}, out, key));
    EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x65, 5, 6}));
    EXPECT_TRUE(key);
    // So does a unit that is not fragmented; a lone end fragment then counts again.
    out.clear();
    d.lost();
    ASSERT_TRUE(d.depacketize(Bytes{0x41, 7}, out, key));
    // The complete unit just before has ended the waiting state. Without it this end fragment
    // would be swallowed like the one earlier in the test.
    ASSERT_TRUE(d.depacketize(Bytes{0x5C, 0x41, 8}, out, key));
    EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x41, 7, 0, 0, 0, 1, 0x41, 8}));
}

TEST(H264RoundTrip, OwnPacketizerAndDepacketizer) {
    H264Packetizer p;
    // The sizes reach each packet form at a limit of 1100: the parameter sets share a STAP-A, 7000
    // bytes need fragments, and 900 bytes fit a single packet.
    const Bytes au = annex_b({nal(0x67, 20), nal(0x68, 5), nal(0x65, 7000, 3), nal(0x41, 900, 4)});
    H264Depacketizer d;
    Bytes out;
    bool key = false;
    // Output is appended across calls, so out grows into the whole access unit. Equality also
    // proves that the units keep their order.
    for (const auto& pkt : p.packetize(1100, au)) ASSERT_TRUE(d.depacketize(pkt, out, key));
    EXPECT_EQ(out, au);
    EXPECT_TRUE(key);
}

TEST(H265Packetizer, AggregationAndFragments) {
    auto h265 = [](std::uint8_t type, std::size_t len) {
        Bytes b(len, 0x5A);
        // The H.265 header is two bytes, with the type in bits 1 to 6 of the first. The 1 in the
        // second byte is the temporal id plus one, which may not be zero.
        b[0] = static_cast<std::uint8_t>(type << 1);
        b[1] = 0x01;
        return b;
    };
    H265Packetizer p;
    std::vector<PayloadBytes> out;
    p.packetize(annex_b({h265(32, 10), h265(33, 20), h265(34, 5), h265(19, 3000)}), out);
    ASSERT_EQ(out.size(), 1u + 3);
    // Evaluates to 0x60, which is type 48, the aggregation packet, shifted left by one. The mask
    // keeps only the bits outside the type field.
    EXPECT_EQ(out[0][0], (static_cast<std::uint8_t>(19 << 1) & 0x81) | 0x60);
    EXPECT_EQ(out[0].size(), 2u + 3 * 2 + 10 + 20 + 5);
    // 0x62 is type 49, the fragmentation unit, shifted left by one. The original type moves to the
    // third byte with start bit 0x80 or end bit 0x40. The data is 2998 bytes without the unit's
    // header, hence three fragments of at most 1117.
    EXPECT_EQ(out[1][0], 0x62);
    EXPECT_EQ(out[1][2], 19 | 0x80);
    EXPECT_EQ(out[1].size(), 3u + 1117);
    EXPECT_EQ(out[3][2], 19 | 0x40);
    // Without a VPS two units are aggregated.
    out.clear();
    p.packetize(annex_b({h265(33, 20), h265(34, 5), h265(1, 100)}), out);
    ASSERT_EQ(out.size(), 2u);
    // The same packetizer is used again, so this size also shows that the VPS of the first call
    // was not kept for later aggregates.
    EXPECT_EQ(out[0].size(), 2u + 2 * 2 + 20 + 5);
    EXPECT_EQ(out[1].size(), 100u);
    // With DONL the decoding order number follows.
    H265Packetizer dp(true);
    out.clear();
    dp.packetize(annex_b({h265(33, 20), h265(34, 5), h265(1, 100), h265(1, 50)}), out);
    ASSERT_EQ(out.size(), 3u);
    // The two-byte decoding order number sits right after the two-byte payload header. It adds two
    // bytes to a single unit too, so 100 becomes 102.
    EXPECT_EQ(out[0][2], 0);
    EXPECT_EQ(out[0][3], 0);
    EXPECT_EQ(out[1].size(), 102u);
    EXPECT_EQ(out[1][3], 2);  // two units in the aggregation packet
    EXPECT_EQ(out[2][3], 3);
}

TEST(VpxPacketizers, Vp8AndVp9Layouts) {
    Vp8Packetizer v8;
    const auto p8 = v8.packetize(Bytes(2500, 1));
    ASSERT_EQ(p8.size(), 3u);
    EXPECT_EQ(p8[0][0], 0x10);
    EXPECT_EQ(p8[1][0], 0x00);
    EXPECT_EQ(p8[0].size(), 1120u);
    // The one-byte descriptor leaves 1119 data bytes per packet: 2500 - 2 * 1119 = 262, plus the
    // descriptor gives 263. Bit 0x10 marks the start of the partition and is set on the first
    // packet only.
    EXPECT_EQ(p8[2].size(), 263u);
    Vp8Packetizer v8id(true, 200);
    const auto pid = v8id.packetize(Bytes(10, 1));
    // 0x90 adds the extension bit to the start bit, the next byte announces a picture id, and the
    // last two hold it in 15-bit form, with 0x80 as the flag for the long form.
    EXPECT_EQ(Bytes(pid[0].begin(), pid[0].begin() + 4), (Bytes{0x90, 0x80, 0x80, 200}));

    Vp9Packetizer v9;
    Bytes key(3000, 7);
    key[0] = 0x80;  // frame marker 2, profile 0, show_existing 0, frame_type 0 (key)
    const auto k = v9.packetize(key);
    ASSERT_EQ(k.size(), 3u);
    EXPECT_EQ(k[0][0], 0xAA);
    EXPECT_EQ(k[0][1] & 0x80, 0x80);
    EXPECT_EQ(k[0][3], 0x10);
    EXPECT_EQ(k[0][4], 1);  // TL0PICIDX
    EXPECT_EQ(Bytes(k[0].begin() + 5, k[0].begin() + 8), (Bytes{0x08, 0x01, 0x00}));
    EXPECT_EQ(k[0].size(), 8u + 1112);
    EXPECT_EQ(k[1][0], 0xA0);
    // Only the first packet carries the three structure bytes, yet later ones also take 1112 data
    // bytes although their headers are shorter. The room per packet is thus fixed by the
    // eight-byte header: 1112 + 1112 + 776 = 3000.
    EXPECT_EQ(k[1].size(), 5u + 1112);
    EXPECT_EQ(k[2][0], 0xA4);
    EXPECT_EQ(k[2].size(), 5u + 776);
    // The first picture id is read back instead of being assumed. The next frame must use the
    // following one, masked to 15 bits because the id wraps there.
    const std::uint16_t pid0 = static_cast<std::uint16_t>(((k[0][1] & 0x7F) << 8) | k[0][2]);
    Bytes inter(100, 7);
    inter[0] = 0x84;  // frame_type 1
    const auto in = v9.packetize(inter);
    ASSERT_EQ(in.size(), 1u);
    // An inter frame in one packet has both B and E set, plus P for inter-picture prediction, and
    // no scalability structure.
    EXPECT_EQ(in[0][0], 0xEC);
    EXPECT_EQ(((in[0][1] & 0x7F) << 8) | in[0][2], (pid0 + 1) & 0x7FFF);
    EXPECT_EQ(in[0][4], 2);
    Vp9Packetizer flex(false);
    const auto f = flex.packetize(Bytes(2000, 1));
    ASSERT_EQ(f.size(), 2u);
    // Flexible mode sets F and leaves out the layer bytes, so the header is three bytes and a
    // packet holds 1117 bytes of data.
    EXPECT_EQ(f[0][0], 0x98);
    EXPECT_EQ(f[1][0], 0x94);
    EXPECT_EQ(f[0].size(), 3u + 1117);
}

TEST(Av1Packetizer, ObusAndAggregationHeader) {
    // Temporal delimiter, sequence header (8 bytes), frame (100 bytes), all with size fields.
    Bytes tu = {0x12, 0x00, 0x0A, 8};
    for (int i = 0; i < 8; ++i) tu.push_back(static_cast<std::uint8_t>(i));
    tu.insert(tu.end(), {0x32, 100});
    for (int i = 0; i < 100; ++i) tu.push_back(0xEE);
    Av1Packetizer p;
    const auto out = p.packetize(tu);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    const Bytes& pkt = (*out)[0];
    // W = 2 announces two elements, so the delimiter was dropped. The last announced element has
    // no length prefix; its end is the end of the packet.
    EXPECT_EQ(pkt[0], 0x08 | 0x20);  // N, W = 2
    EXPECT_EQ(pkt[1], 9);            // length prefix of the sequence header element
    EXPECT_EQ(pkt[2], 0x08);         // header with the size bit cleared
    // Offset 11 is 1 aggregation byte, 1 length byte and the 9 bytes of the first element.
    EXPECT_EQ(pkt[11], 0x30);
    EXPECT_EQ(pkt.size(), 1u + 1 + 9 + 101);

    // A large frame is split: Y on all but the last, Z on all but the first.
    Bytes big = {0x32, 0x80 | (5000 & 0x7F), 5000 >> 7};
    big.resize(3 + 5000, 0x55);
    const auto parts = p.packetize(big);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 5u);
    std::size_t total = 0;
    for (std::size_t i = 0; i < parts->size(); ++i) {
        const auto& q = (*parts)[i];
        EXPECT_LE(q.size(), 1120u);
        EXPECT_EQ((q[0] & 0x80) != 0, i != 0);
        EXPECT_EQ((q[0] & 0x40) != 0, i + 1 != parts->size());
        // W = 1 means that no length prefix is present, so subtracting one byte per packet below
        // leaves pure element data. The total is 5001 because the OBU header is sent and the two
        // size bytes are not.
        EXPECT_EQ(q[0] & 0x30, 0x10);
        total += q.size() - 1;
    }
    EXPECT_EQ(total, 5001u);

    // Many small OBUs: packets with 4+ elements prefix every element; everything is carried.
    Bytes many;
    for (int i = 0; i < 300; ++i) {
        many.insert(many.end(), {0x32, 20});
        many.insert(many.end(), 20, static_cast<std::uint8_t>(i));
    }
    const auto agg = p.packetize(many);
    ASSERT_TRUE(agg);
    std::size_t bytes = 0;
    for (const auto& q : *agg) {
        EXPECT_LE(q.size(), 1120u);
        bytes += q.size();
    }
    // An OBU contributes its header and 20 data bytes. This is a lower bound, as aggregation
    // headers and length prefixes come on top.
    EXPECT_GE(bytes, 300u * 21);

    // Corrupted units.
    EXPECT_FALSE(p.packetize(Bytes{0x32, 10, 1, 2}));
    EXPECT_FALSE(p.packetize(Bytes{0x36}));
    EXPECT_FALSE(p.packetize(Bytes{0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}));
    EXPECT_TRUE(p.packetize(Bytes{0x12, 0x00})->empty());
}

TEST(CodecPacketizer, AudioNullAndMarkers) {
    auto opus = CodecPacketizer::create(CodecKind::Opus, 48000);
    const auto o = opus.packetize(kFrameMtu, Bytes(2500, 1));
    ASSERT_TRUE(o);
    ASSERT_EQ(o->size(), 3u);
    EXPECT_EQ((*o)[2].size(), 260u);
    // Opus gives no answer about the marker bit rather than false, so the caller has to handle the
    // empty optional. H.264 below simply returns its third argument.
    EXPECT_FALSE(opus.is_marker({}, {}, true).has_value());
    EXPECT_TRUE(opus.packetize(kFrameMtu, Bytes{})->empty());
    auto null = CodecPacketizer::create(CodecKind::Null, 90000);
    const auto n = null.packetize(kFrameMtu, Bytes{});
    ASSERT_TRUE(n);
    // An empty frame still yields one packet here, unlike Opus and H.264, which yield none.
    EXPECT_EQ(n->size(), 1u);
    auto h264 = CodecPacketizer::create(CodecKind::H264, 90000);
    EXPECT_EQ(h264.is_marker({}, {}, true), true);
    EXPECT_EQ(h264.is_marker({}, {}, false), false);
    EXPECT_EQ(h264.clock_rate(), 90000u);
    EXPECT_TRUE(h264.packetize(kFrameMtu, Bytes{})->empty());
}

TEST(CodecPacketizerDeathTest, ProgrammingErrors) {
    // The death test runs the call in a child process and matches the text against its error
    // output, so the abort does not end the test program.
    EXPECT_DEATH(CodecPacketizer::create(CodecKind::Rtx, 90000),
                 "Cant instantiate packetizer for RTX codec");
    EXPECT_DEATH(CodecPacketizer::create(CodecKind::Unknown, 90000),
                 "Cant instantiate packetizer for unknown codec");
}

TEST(BitReader, ReadsAndBounds) {
    const Bytes b = {0xA5, 0xFF, 0x81, 0x01};
    BitReader r(b);
    EXPECT_EQ(r.read_bits(4), 0xAu);
    // The reader is four bits into the first byte, so this value joins the low half of 0xA5 with
    // the high half of 0xFF.
    EXPECT_EQ(r.read_u8(), 0x5F);
    EXPECT_EQ(r.read_bits(4), 0xFu);
    // 0x81 gives 1 and a continuation flag, 0x01 adds 1 << 7, which makes 129 and uses up the
    // buffer. The next read must then fail.
    EXPECT_EQ(r.read_leb128(), 129u);
    EXPECT_FALSE(r.read_u8());
    BitReader r2(b);
    EXPECT_EQ(r2.read_u16(), 0xA5FF);
}

namespace {

// Reassembles OBU elements from AV1 RTP payloads by the aggregation-header rules.
std::vector<Bytes> av1_reassemble(const std::vector<PayloadBytes>& packets) {
    std::vector<Bytes> obus;
    Bytes partial;
    for (const auto& p : packets) {
        const std::uint8_t agg = p[0];
        const bool z = agg & 0x80, y = agg & 0x40;
        const int w = (agg >> 4) & 3;
        std::size_t pos = 1;
        std::vector<Bytes> elems;
        while (pos < p.size()) {
            std::size_t len;
            // With W set, the element numbered W is the only one without a length. With W = 0 each
            // element has one, and the loop simply runs to the end of the packet.
            const bool last_counted = w != 0 && static_cast<int>(elems.size()) == w - 1;
            if (last_counted) {
                len = p.size() - pos;
            } else {
                len = 0;
                for (int shift = 0;; shift += 7) {
                    // The checked access throws when a length runs off the packet, so a malformed
                    // prefix fails the test instead of reading beyond the data.
                    const std::uint8_t b = p.at(pos++);
                    len |= std::size_t{b & 0x7Fu} << shift;
                    if (!(b & 0x80)) break;
                }
            }
            elems.emplace_back(p.begin() + static_cast<std::ptrdiff_t>(pos),
                               p.begin() + static_cast<std::ptrdiff_t>(pos + len));
            pos += len;
        }
        if (w != 0) {
            EXPECT_EQ(static_cast<int>(elems.size()), w);
        }
        for (std::size_t i = 0; i < elems.size(); ++i) {
            // Z joins the first element to the one left open by the previous packet. If nothing is
            // open, the packetizer has claimed a continuation that does not exist.
            if (i == 0 && z) {
                EXPECT_FALSE(partial.empty());
                partial.insert(partial.end(), elems[i].begin(), elems[i].end());
            } else {
                EXPECT_TRUE(partial.empty() || i != 0);
                partial = elems[i];
            }
            // Only the last element of a packet can stay open, and only when Y is set. For an OBU
            // over three packets the flags are Y, then Z and Y, then Z, and it is stored once,
            // after the third.
            if (i + 1 < elems.size() || !y) {
                obus.push_back(partial);
                partial.clear();
            }
        }
    }
    // An OBU still open after the last packet would mean that its end was never sent.
    EXPECT_TRUE(partial.empty());
    return obus;
}

}  // namespace

TEST(Av1Packetizer, PacketsReassembleIntoTheObus) {
    // Many mixes of OBU sizes, around the packet size and the prefix-length boundaries.
    std::uint64_t seed = 12345;
    auto next = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of this kind of generator repeat with short periods, so only the high 31
        // are used. The fixed seed makes a failing round repeatable.
        return static_cast<std::size_t>(seed >> 33);
    };
    // An element is one or two header bytes longer than the payload. A payload of 126 makes a
    // 127-byte element with a one-byte length, 127 needs two length bytes, and 1118 just fills a
    // packet of 1120 after the aggregation byte.
    const std::size_t sizes[] = {1,    2,    5,    126,  127,  128,  300,  1000, 1115,
                                 1116, 1117, 1118, 1119, 1120, 1121, 2300, 5000};
    Av1Packetizer pay;
    for (int round = 0; round < 300; ++round) {
        Bytes tu;
        std::vector<Bytes> want;
        const std::size_t count = 1 + next() % 8;
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t payload =
                round % 2 ? sizes[next() % std::size(sizes)] : next() % 1500;
            const bool ext = next() % 4 == 0;
            const std::uint8_t header =
                static_cast<std::uint8_t>((6 << 3) | 0x02 | (ext ? 0x04 : 0));
            tu.push_back(header);
            if (ext) tu.push_back(0x28);
            std::size_t v = payload;
            // The do loop writes one byte even for a payload of zero, which still needs a size
            // field.
            do {
                tu.push_back(static_cast<std::uint8_t>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
                v >>= 7;
            } while (v);
            // The expected element has the size bit cleared and no size field, but keeps the
            // extension byte, matching what goes on the wire.
            Bytes sent = {static_cast<std::uint8_t>(header & ~0x02)};
            if (ext) sent.push_back(0x28);
            for (std::size_t i = 0; i < payload; ++i) {
                const auto b = static_cast<std::uint8_t>(next());
                tu.push_back(b);
                sent.push_back(b);
            }
            want.push_back(sent);
        }
        const auto packets = pay.packetize(tu);
        ASSERT_TRUE(packets);
        for (const auto& p : *packets) ASSERT_LE(p.size(), kFrameMtu);
        ASSERT_EQ(av1_reassemble(*packets), want) << "round " << round;
    }
}

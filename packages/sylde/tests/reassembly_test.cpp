// Frame reassembly of a received H.264 stream: packets made by the transport's own
// packetizer go back into access units; losses, undecodable payloads and oversized
// frames break the stream until the next key frame.

#include <gtest/gtest.h>

#include <numeric>

#include "reassembly.hpp"
#include "rilk/packet/packetizer.hpp"

using namespace sylde;

namespace {

using Bytes = std::vector<std::uint8_t>;

// An Annex B access unit of NAL units with the given headers, each `size` bytes long.
Bytes access_unit(std::initializer_list<std::uint8_t> headers, std::size_t size,
                  std::uint8_t fill) {
    Bytes au;
    for (std::uint8_t header : headers) {
        au.insert(au.end(), {0, 0, 0, 1, header});
        for (std::size_t i = 1; i < size; ++i) au.push_back(static_cast<std::uint8_t>(fill + i));
    }
    return au;
}

// SPS and PPS (sent together as one STAP-A) and an IDR slice.
Bytes key_frame(std::size_t size = 3000, std::uint8_t fill = 1) {
    Bytes au = access_unit({0x67}, 12, 0x10);
    const Bytes pps = access_unit({0x68}, 4, 0x20);
    const Bytes idr = access_unit({0x65}, size, fill);
    au.insert(au.end(), pps.begin(), pps.end());
    au.insert(au.end(), idr.begin(), idr.end());
    return au;
}
Bytes delta_frame(std::size_t size = 3000, std::uint8_t fill = 2) {
    return access_unit({0x41}, size, fill);  // non-IDR slice
}

struct Packet {
    Bytes payload;
    std::uint64_t seq;
    std::uint32_t rtp_time;
    bool marker;
};

// A sender of one stream: numbers its packets and marks each frame's last one.
struct Stream {
    rilk::H264Packetizer packetizer;
    std::uint64_t seq = 1000;
    std::vector<Packet> frame(const Bytes& au, std::uint32_t rtp_time) {
        auto payloads = packetizer.packetize(rilk::kFrameMtu, au);
        std::vector<Packet> out;
        for (std::size_t i = 0; i < payloads.size(); ++i)
            out.push_back({std::move(payloads[i]), seq++, rtp_time, i + 1 == payloads.size()});
        return out;
    }
};

// Feeds packets, collecting the frames that come out.
std::vector<ReassembledFrame> feed(FrameReassembly& entry, const std::vector<Packet>& packets) {
    std::vector<ReassembledFrame> frames;
    for (const auto& p : packets)
        if (auto f = reassemble(entry, p.payload, p.seq, p.rtp_time, p.marker))
            frames.push_back(std::move(*f));
    return frames;
}

}  // namespace

TEST(FrameReassembly, NewStreamDropsFramesUntilAKeyFrameThenDeliversEach) {
    FrameReassembly entry;
    Stream stream;
    EXPECT_TRUE(feed(entry, stream.frame(delta_frame(), 100)).empty());
    EXPECT_TRUE(feed(entry, stream.frame(delta_frame(), 200)).empty());

    const Bytes key = key_frame();
    auto frames = feed(entry, stream.frame(key, 300));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].key_frame);
    EXPECT_EQ(frames[0].rtp_time, 300u);
    EXPECT_EQ(frames[0].access_unit, key);

    const Bytes delta = delta_frame(5000, 7);
    frames = feed(entry, stream.frame(delta, 400));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(frames[0].key_frame);
    EXPECT_EQ(frames[0].rtp_time, 400u);
    EXPECT_EQ(frames[0].access_unit, delta);
    EXPECT_TRUE(entry.frame.empty());
}

TEST(FrameReassembly, LossOrBadPayloadDropsUntilTheNextKeyFrame) {
    struct Case {
        const char* name;
        // Spoils the packets of the second delta frame.
        void (*spoil)(std::vector<Packet>&);
    } cases[] = {
        {"a skipped sequence number", [](std::vector<Packet>& p) { p.erase(p.begin() + 1); }},
        {"a repeated sequence number", [](std::vector<Packet>& p) { p[1].seq = p[0].seq; }},
        {"a NAL type the depacketizer refuses",
         [](std::vector<Packet>& p) { p[1].payload[0] = 0x1e; }},  // type 30
        {"a truncated STAP-A",
         [](std::vector<Packet>& p) {
             p[1].payload = {0x18, 0x10, 0x00, 0x65};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReassembly entry;
        Stream stream;
        ASSERT_EQ(feed(entry, stream.frame(key_frame(), 1)).size(), 1u);
        ASSERT_EQ(feed(entry, stream.frame(delta_frame(), 2)).size(), 1u);
        auto spoiled = stream.frame(delta_frame(4000), 3);
        ASSERT_GE(spoiled.size(), 3u);
        c.spoil(spoiled);
        EXPECT_TRUE(feed(entry, spoiled).empty());
        EXPECT_TRUE(entry.broken);
        EXPECT_TRUE(feed(entry, stream.frame(delta_frame(), 4)).empty());
        const Bytes key = key_frame(2000, 9);
        auto frames = feed(entry, stream.frame(key, 5));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].access_unit, key);
        EXPECT_EQ(frames[0].rtp_time, 5u);
        EXPECT_FALSE(entry.broken);
        EXPECT_EQ(feed(entry, stream.frame(delta_frame(), 6)).size(), 1u);
    }
}

// A key frame cut by a loss is no key frame: neither what is left of its fragmented IDR (it
// must not end the break as a short unit) nor its whole IDR without the parameter sets
// before it; the next whole key frame ends the break.
TEST(FrameReassembly, AKeyFrameCutByALossDoesNotEndTheBreak) {
    struct Case {
        const char* name;
        std::size_t spoiled;  // 0 is the STAP-A with SPS and PPS, then the IDR's fragments
        bool garbled;         // the packet arrives unreadable instead of not at all
    } cases[] = {{"the parameter sets", 0, false},
                 {"the parameter sets, unreadable", 0, true},
                 {"the IDR's start fragment", 1, false},
                 {"a middle fragment", 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReassembly entry;
        Stream stream;
        ASSERT_EQ(feed(entry, stream.frame(key_frame(), 1)).size(), 1u);
        auto cut = stream.frame(key_frame(6000, 3), 2);
        ASSERT_GE(cut.size(), 5u);
        if (c.garbled)
            cut[c.spoiled].payload = {0x18, 0x10, 0x00, 0x67};  // STAP-A shorter than it says
        else
            cut.erase(cut.begin() + static_cast<std::ptrdiff_t>(c.spoiled));
        EXPECT_TRUE(feed(entry, cut).empty());
        EXPECT_TRUE(entry.broken);
        EXPECT_TRUE(feed(entry, stream.frame(delta_frame(), 3)).empty());
        const Bytes key = key_frame(2000, 9);
        auto frames = feed(entry, stream.frame(key, 4));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].access_unit, key);
        EXPECT_FALSE(entry.broken);
    }
}

// A receiver starts hearing a stream wherever the forwarding begins: a key frame whose start
// it missed is not delivered, one it heard from its first packet is.
TEST(FrameReassembly, AStreamHeardFromTheMiddleOfAKeyFrameStartsAtTheNextWholeOne) {
    struct Case {
        const char* name;
        std::size_t first_heard;  // index into the key frame's packets
        bool delivered;
    } cases[] = {{"from its first packet", 0, true},
                 {"from the IDR's start fragment", 1, false},
                 {"from a middle fragment", 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReassembly entry;
        Stream stream;
        auto first = stream.frame(key_frame(6000, 3), 1);
        ASSERT_GE(first.size(), 4u);
        first.erase(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(c.first_heard));
        EXPECT_EQ(feed(entry, first).size(), c.delivered ? 1u : 0u);
        EXPECT_EQ(feed(entry, stream.frame(delta_frame(), 2)).size(), c.delivered ? 1u : 0u);
        const Bytes key = key_frame(2000, 9);
        auto frames = feed(entry, stream.frame(key, 3));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].access_unit, key);
    }
}

// A loss that ends exactly at a frame boundary costs only the frame it cut: a key frame that
// begins right after it is whole.
TEST(FrameReassembly, AKeyFrameRightAfterALossEndsTheBreak) {
    FrameReassembly entry;
    Stream stream;
    ASSERT_EQ(feed(entry, stream.frame(key_frame(), 1)).size(), 1u);
    auto delta = stream.frame(delta_frame(4000), 2);
    ASSERT_GE(delta.size(), 2u);
    delta.pop_back();  // the frame's last packet, with the marker
    EXPECT_TRUE(feed(entry, delta).empty());
    const Bytes key = key_frame(2000, 9);
    auto frames = feed(entry, stream.frame(key, 3));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].access_unit, key);
    EXPECT_EQ(frames[0].rtp_time, 3u);
    EXPECT_FALSE(entry.broken);
}

TEST(FrameReassembly, FrameOverTheCapIsDroppedWithItsRestAndTheStreamWaitsForAKeyFrame) {
    FrameReassembly entry;
    Stream stream;
    ASSERT_EQ(feed(entry, stream.frame(key_frame(), 1)).size(), 1u);

    // Ten NAL units of 1 MiB: the frame outgrows 8 MiB within its ninth unit. The IDR
    // units at its end must not come out as a key frame of their own.
    const std::size_t mib = 1024 * 1024;
    Bytes huge = access_unit({0x65, 0x65, 0x65, 0x65, 0x65, 0x65, 0x65, 0x65, 0x65, 0x65}, mib, 3);
    EXPECT_TRUE(feed(entry, stream.frame(huge, 2)).empty());
    EXPECT_TRUE(entry.broken);
    EXPECT_LT(entry.frame.capacity(), kMaxReassembledFrame);
    EXPECT_TRUE(feed(entry, stream.frame(delta_frame(), 3)).empty());

    // Just under the cap is a frame like any other.
    Bytes big = access_unit({0x65, 0x65, 0x65, 0x65, 0x65, 0x65, 0x65}, mib, 4);
    ASSERT_LT(big.size(), kMaxReassembledFrame);
    auto frames = feed(entry, stream.frame(big, 4));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].access_unit, big);
    EXPECT_EQ(feed(entry, stream.frame(delta_frame(), 5)).size(), 1u);
}

TEST(FrameReassembly, SinkBytesAreKeyFlagBigEndianTimeThenTheAccessUnit) {
    ReassembledFrame frame{{0, 0, 0, 1, 0x65, 0xaa}, 0x01020304, true};
    EXPECT_EQ(frame_sink_bytes(frame), (Bytes{1, 1, 2, 3, 4, 0, 0, 0, 1, 0x65, 0xaa}));
    frame.key_frame = false;
    frame.rtp_time = 0xfffffffe;
    EXPECT_EQ(frame_sink_bytes(frame), (Bytes{0, 0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 1, 0x65, 0xaa}));
}

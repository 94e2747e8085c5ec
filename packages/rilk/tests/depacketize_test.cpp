// VP8, VP9, H.265 and AV1 depacketizers and the picture-id continuity check.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rilk/packet/depacketizer.hpp"

using namespace rilk;

namespace {

using Bytes = std::vector<std::uint8_t>;
using K = PacketError::Kind;

// Joins byte strings in order, so that a row can put packet headers and length fields in front of
// the shared sample units.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The payloads of one frame through one depacketizer: the output, the record, or the error of
// the first payload that failed.
struct Outcome {
    // One buffer for all payloads: each call appends, so after an error it may still hold the
    // output of earlier payloads.
    Bytes out;
    CodecExtra extra;
    std::optional<PacketError> error;
};

// Feeds the payloads in order and stops at the first error. The same output and extra go into
// every call, so a key flag set by the first packet can still be seen after the last. The
// depacketizer is taken by reference because callers look at its leftover fragments afterwards.
template <class D>
Outcome run(D& d, const std::vector<Bytes>& payloads) {
    Outcome r;
    for (const auto& p : payloads) {
        auto x = d.depacketize(p, r.out, r.extra);
        if (!x) {
            r.error = x.error();
            break;
        }
    }
    return r;
}

}  // namespace

// A counter sent with few bits is widened to the value nearest the previous one. After 127, a
// 7-bit 0 becomes 128; after 128, a 7-bit 127 stays 127, one step back. Without a previous value
// the input is taken as it is.
TEST(Depacketize, CountersExtendAcrossWraps) {
    struct Case {
        std::optional<std::uint64_t> prev;
        std::uint64_t v;
        unsigned bits;
        std::uint64_t want;
    };
    // Below the first cycle the upper part wraps (modulo 2^(64 - bits)).
    const std::uint64_t wrapped_7bit = (((std::uint64_t{1} << 57) - 1) << 7) | 126;
    // In the last row 0x7FFF with 15 bits could stand for 0x7FFF, 0xFFFF or 0x17FFF; 0xFFFF is one
    // below the previous 0x10000 and wins. In the fourth, 126 after 5 is nearest as -2, which
    // wraps to 2^64 - 2.
    const std::vector<Case> cases = {
        {std::nullopt, 100, 7, 100},
        {127, 0, 7, 128},
        {128, 127, 7, 127},
        {5, 126, 7, wrapped_7bit},
        {32767, 0, 15, 32768},
        {255, 0, 8, 256},
        {256, 255, 8, 255},
        {300, 44, 8, 300},
        {1, 0, 15, 0},
        {0x1'0000, 0x7FFF, 15, 0xFFFF},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(extend_counter(c.prev, c.v, c.bits), c.want) << i;
    }
}

// Each row is one frame: its payloads, then either the expected error or the output with the
// descriptor bytes removed and a check of the codec record.
TEST(Depacketize, Vp8Descriptors) {
    struct Case {
        std::string name;
        std::vector<Bytes> payloads;
        std::optional<K> error;
        Bytes out;
        // Null in the error rows, which is allowed because the loop moves on before calling it.
        std::function<void(const Vp8CodecExtra&)> check;
    };
    // In the first descriptor byte 0x80 announces the extension byte and 0x10 the start of a
    // partition; in the extension byte 0x80 announces a picture id. The id's own top bit selects
    // 15 bits: 0x81 0x02 gives 0x102, while 0x85 with nothing after it is cut short.
    const std::vector<Case> cases = {
        {"empty", {{}}, K::ErrShortPacket, {}, nullptr},
        {"x without extension byte", {{0x80}}, K::ErrShortPacket, {}, nullptr},
        {"descriptor only", {{0x10}}, K::ErrShortPacket, {}, nullptr},
        {"picture id cut", {{0x90, 0x80, 0x85}}, K::ErrShortPacket, {}, nullptr},
        {"key frame",
         {{0x10, 0x10, 0xAA}},
         std::nullopt,
         {0x10, 0xAA},
         [](const Vp8CodecExtra& e) {
             // The key bit is inverted: a clear low bit in the first payload byte means a key
             // frame, so 0x10 is one and 0x11 is not. It counts only at the start of partition 0,
             // as the later rows show.
             EXPECT_TRUE(e.keyframe);
             EXPECT_FALSE(e.picture_id);
         }},
        {"inter frame",
         {{0x10, 0x11, 0xAA}},
         std::nullopt,
         {0x11, 0xAA},
         [](const Vp8CodecExtra& e) { EXPECT_FALSE(e.keyframe); }},
        {"key bit outside partition 0",
         {{0x11, 0x10}},
         std::nullopt,
         {0x10},
         [](const Vp8CodecExtra& e) { EXPECT_FALSE(e.keyframe); }},
        {"key bit without start",
         {{0x00, 0x10}},
         std::nullopt,
         {0x10},
         [](const Vp8CodecExtra& e) { EXPECT_FALSE(e.keyframe); }},
        {"7-bit picture ids wrap",
         {{0x90, 0x80, 0x7F, 0x11}, {0x80, 0x80, 0x00, 0x22}},
         std::nullopt,
         {0x11, 0x22},
         [](const Vp8CodecExtra& e) { EXPECT_EQ(e.picture_id, 128u); }},
        {"15-bit picture id",
         {{0x90, 0x80, 0x81, 0x02, 0x11}},
         std::nullopt,
         {0x11},
         [](const Vp8CodecExtra& e) { EXPECT_EQ(e.picture_id, 0x102u); }},
        {"tl0, layer and key index",
         {{0xB0, 0xF0, 0x05, 0x07, 0xA3, 0x10}},
         std::nullopt,
         {0x10},
         [](const Vp8CodecExtra& e) {
             // 0xB0 sets the extension, non-reference and start bits, and 0xF0 announces all
             // optional fields. Then come picture id 5, tl0 index 7 and 0xA3, which is binary 10 1
             // 00011: layer 2, layer sync set, key index 3.
             EXPECT_EQ(e.picture_id, 5u);
             EXPECT_EQ(e.tl0_picture_idx, 7u);
             EXPECT_EQ(e.tid, 2);
             EXPECT_TRUE(e.layer_sync);
             EXPECT_TRUE(e.non_reference);
             EXPECT_TRUE(e.keyframe);
         }},
        // A frame carries the picture id of its last packet, none when that one had no I bit.
        {"last packet without picture id",
         {{0x90, 0x80, 0x05, 0x10}, {0x00, 0x01}},
         std::nullopt,
         {0x10, 0x01},
         [](const Vp8CodecExtra& e) {
             // The second packet clears the id 5 of the first but leaves its key flag alone.
             EXPECT_FALSE(e.picture_id);
             EXPECT_TRUE(e.keyframe);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new depacketizer for each row, since picture ids are widened against the state left by
        // earlier packets.
        Vp8Depacketizer d;
        const Outcome r = run(d, c.payloads);
        if (c.error) {
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->kind(), *c.error);
            // Leaves the row here: output and record are not specified once a payload has failed.
            continue;
        }
        ASSERT_FALSE(r.error) << r.error->debug();
        EXPECT_EQ(r.out, c.out);
        ASSERT_TRUE(std::holds_alternative<Vp8CodecExtra>(r.extra));
        c.check(std::get<Vp8CodecExtra>(r.extra));
    }
}

// Same table form as for VP8. The first byte carries the flags 0x80 picture id, 0x40
// inter-predicted, 0x20 layer indices, 0x10 flexible mode, 0x08 start, 0x04 end and 0x02
// scalability structure.
TEST(Depacketize, Vp9Descriptors) {
    struct Case {
        std::string name;
        std::vector<Bytes> payloads;
        std::optional<K> error;
        Bytes out;
        std::function<void(const Vp9CodecExtra&)> check;
    };
    // The spatial id sits in bits 1 to 3 of the layer byte, so 0x06 is id 3 and is refused. The
    // low bit of a reference difference says another follows: 0x03, 0x05, 0x06 end after three,
    // while 0x07 in third place asks for a fourth. The structure byte 0x60 holds 3 in its top
    // bits, meaning four layers.
    const std::vector<Case> cases = {
        {"empty", {{}}, K::ErrShortPacket, {}, nullptr},
        {"spatial id 3", {{0x28, 0x06, 0x00, 0x01}}, K::ErrTooManySpatialLayers, {}, nullptr},
        {"three reference differences",
         {{0xD8, 0x05, 0x03, 0x05, 0x06, 0xAB}},
         std::nullopt,
         {0xAB},
         [](const Vp9CodecExtra& e) { EXPECT_FALSE(e.keyframe); }},
        {"four reference differences",
         {{0xD8, 0x05, 0x03, 0x05, 0x07, 0x08, 0xAB}},
         K::ErrTooManyPDiff,
         {},
         nullptr},
        {"four spatial layers in the structure",
         {{0x0A, 0x60}},
         K::ErrVP9CorruptedPacket,
         {},
         nullptr},
        {"structure cut", {{0x0A, 0x30, 0x01, 0x40}}, K::ErrShortPacket, {}, nullptr},
        {"key frame with structure",
         {{0xAA, 0x80, 0x05, 0x00, 0x09, 0x38, 0x01, 0x40, 0x00, 0xB4, 0x02, 0x80, 0x01, 0x68, 0x01,
           0x04, 0x01, 0xFF, 0x9D}},
         std::nullopt,
         {0xFF, 0x9D},
         [](const Vp9CodecExtra& e) {
             // 0xAA sets picture id, layer indices, start and structure. After id 5, layer byte 0
             // and tl0 index 9, the structure byte 0x38 announces two layers with sizes and a
             // picture group: 0x0140 by 0x00B4 is 320 by 180, 0x0280 by 0x0168 is 640 by 360.
             // Three group bytes follow before the payload.
             EXPECT_TRUE(e.keyframe);
             EXPECT_EQ(e.picture_id, 5u);
             EXPECT_EQ(e.tid, 0);
             EXPECT_EQ(e.tl0_picture_idx, 9u);
             EXPECT_EQ(e.width[0], 320);
             EXPECT_EQ(e.height[0], 180);
             EXPECT_EQ(e.width[1], 640);
             EXPECT_EQ(e.height[1], 360);
             EXPECT_FALSE(e.width[2]);
         }},
        {"inter frame",
         {{0xEC, 0x80, 0x06, 0x20, 0x09, 0x55}},
         std::nullopt,
         {0x55},
         [](const Vp9CodecExtra& e) {
             EXPECT_FALSE(e.keyframe);
             // The temporal id is the top three bits of the layer byte: 0x20 gives 1.
             EXPECT_EQ(e.tid, 1);
         }},
        {"start of a higher spatial layer is no key frame",
         {{0x28, 0x02, 0x03, 0x01}},
         std::nullopt,
         {0x01},
         [](const Vp9CodecExtra& e) { EXPECT_FALSE(e.keyframe); }},
        {"picture id wraps",
         {{0x88, 0x7F, 0x01}, {0x80, 0x00, 0x02}},
         std::nullopt,
         {0x01, 0x02},
         [](const Vp9CodecExtra& e) {
             EXPECT_EQ(e.picture_id, 128u);
             EXPECT_FALSE(e.tid);
             EXPECT_FALSE(e.tl0_picture_idx);
         }},
        {"flexible mode has no tl0 index",
         {{0x38, 0x00, 0x11}},
         std::nullopt,
         {0x11},
         [](const Vp9CodecExtra& e) {
             // 0x38 sets the flexible bit, so the byte after the layer byte is already payload and
             // not a tl0 index.
             EXPECT_EQ(e.tid, 0);
             EXPECT_FALSE(e.tl0_picture_idx);
         }},
        {"layers stay together",
         {{0x28, 0x00, 0x01, 0xA0}, {0x20, 0x00, 0x01, 0xA1}, {0x20, 0x02, 0x01, 0xB0}},
         std::nullopt,
         {0xA0, 0xA1, 0xB0},
         [](const Vp9CodecExtra& e) {
             // Layer ends are offsets into the joined output: two bytes of layer 0, then one of
             // layer 1, give 2 and 3. This needs the bytes of a layer to be contiguous, so the
             // next row, which returns to layer 0 after layer 1, is an error.
             EXPECT_EQ(e.layer_end[0], 2u);
             EXPECT_EQ(e.layer_end[1], 3u);
         }},
        {"a layer resumed after another",
         {{0x28, 0x00, 0x01, 0xA0}, {0x20, 0x02, 0x01, 0xB0}, {0x20, 0x00, 0x01, 0xA1}},
         K::ErrVP9CorruptedPacket,
         {},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Vp9Depacketizer d;
        const Outcome r = run(d, c.payloads);
        if (c.error) {
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->kind(), *c.error);
            continue;
        }
        ASSERT_FALSE(r.error) << r.error->debug();
        EXPECT_EQ(r.out, c.out);
        ASSERT_TRUE(std::holds_alternative<Vp9CodecExtra>(r.extra));
        c.check(std::get<Vp9CodecExtra>(r.extra));
    }
}

TEST(Depacketize, Vp9PictureIdsExtendAcrossFrames) {
    // Non-flexible mode, 7-bit ids 126, 127, 0, 1: one increasing sequence.
    Vp9Depacketizer d;
    std::vector<std::uint64_t> ids;
    for (std::uint8_t id : {126, 127, 0, 1}) {
        // Output and record are new for each frame, so the widening from 127 to 128 must come from
        // state kept in the depacketizer.
        Bytes out;
        CodecExtra extra;
        ASSERT_TRUE(d.depacketize(Bytes{0xA8, id, 0x00, 0x05, 0x01}, out, extra));
        ids.push_back(std::get<Vp9CodecExtra>(extra).picture_id);
    }
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{126, 127, 128, 129}));
}

TEST(Depacketize, H265Packets) {
    // Every unit in the output is preceded by this four-byte start code.
    const Bytes sc = {0, 0, 0, 1};
    // The unit type is bits 1 to 6 of the first byte: 0x40 is type 32 and 0x42 below is type 33,
    // neither of them a key frame.
    const Bytes vps = {0x40, 0x01, 0x0C, 0x01, 0xFF};
    const Bytes sps = {0x42, 0x01, 0x01, 0x60};
    const Bytes idr = {0x26, 0x01, 0xAF, 0x10};  // type 19
    struct Case {
        std::string name;
        // Whether decoding order numbers are present. They take two bytes after the header of a
        // single unit, two before the first unit of an aggregation and one before each later unit,
        // and two in the start fragment only.
        bool donl;
        std::vector<Bytes> payloads;
        std::optional<K> error;
        Bytes out;
        bool key;
    };
    // First bytes 0x60, 0x62 and 0x64 are types 48 (aggregation), 49 (fragment) and 50 (PACI). A
    // fragment's third byte has 0x80 for start, 0x40 for end and the real type below: 0x93 starts
    // type 19, so the header is rebuilt as 0x26 0x01. An aggregation must yield two units; after
    // that, a unit that runs past the payload is dropped without an error.
    const std::vector<Case> cases = {
        {"short", false, {{0x40, 0x01}}, K::ErrShortPacket, {}, false},
        {"forbidden bit", false, {{0x80, 0x01, 0x00}}, K::ErrH265CorruptedPacket, {}, false},
        {"single unit", false, {vps}, std::nullopt, cat({sc, vps}), false},
        {"idr", false, {idr}, std::nullopt, cat({sc, idr}), true},
        {"single unit with decoding order",
         true,
         {{0x26, 0x01, 0x00, 0x07, 0xAF, 0x10}},
         std::nullopt,
         cat({sc, idr}),
         true},
        {"decoding order cut", true, {{0x26, 0x01, 0x00, 0x07}}, K::ErrShortPacket, {}, false},
        {"aggregation",
         false,
         {cat({{0x60, 0x01, 0x00, 0x05}, vps, {0x00, 0x04}, sps})},
         std::nullopt,
         cat({sc, vps, sc, sps}),
         false},
        {"aggregation with decoding order",
         true,
         {cat({{0x60, 0x01, 0x00, 0x00, 0x00, 0x05}, vps, {0x00, 0x00, 0x04}, idr})},
         std::nullopt,
         cat({sc, vps, sc, idr}),
         true},
        {"aggregation of one unit",
         false,
         {cat({{0x60, 0x01, 0x00, 0x05}, vps})},
         K::ErrShortPacket,
         {},
         false},
        {"aggregation whose first unit runs past",
         false,
         {{0x60, 0x01, 0x00, 0x09, 0x40, 0x01}},
         K::ErrShortPacket,
         {},
         false},
        {"aggregation whose third unit runs past",
         false,
         {cat({{0x60, 0x01, 0x00, 0x05}, vps, {0x00, 0x04}, sps, {0x00, 0x20, 0x02}})},
         std::nullopt,
         cat({sc, vps, sc, sps}),
         false},
        {"fragments",
         false,
         {{0x62, 0x01, 0x93, 0xAF}, {0x62, 0x01, 0x13, 0x10, 0x11}, {0x62, 0x01, 0x53, 0x12}},
         std::nullopt,
         {0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x10, 0x11, 0x12},
         true},
        {"fragments with decoding order",
         true,
         {{0x62, 0x01, 0x81, 0x00, 0x09, 0xAA}, {0x62, 0x01, 0x41, 0xBB}},
         std::nullopt,
         {0, 0, 0, 1, 0x02, 0x01, 0xAA, 0xBB},
         false},
        {"end fragment without start", false, {{0x62, 0x01, 0x53, 0x12}}, std::nullopt, {}, false},
        // Once a unit is complete, a later fragment without a start bit belongs to none.
        {"fragment after a complete unit",
         false,
         {{0x62, 0x01, 0xC1, 0xAA}, {0x62, 0x01, 0x01, 0xBB}, {0x62, 0x01, 0x41, 0xCC}},
         std::nullopt,
         {0, 0, 0, 1, 0x02, 0x01, 0xAA},
         false},
        {"restart drops the unfinished unit",
         false,
         {{0x62, 0x01, 0x81, 0xAA}, {0x62, 0x01, 0x81, 0xBB}, {0x62, 0x01, 0x41, 0xCC}},
         std::nullopt,
         {0, 0, 0, 1, 0x02, 0x01, 0xBB, 0xCC},
         false},
        {"fragment cut", false, {{0x62, 0x01, 0x81}}, K::ErrShortPacket, {}, false},
        {"paci",
         false,
         {cat({{0x64, 0x01, 0x26, 0x20, 0xEE, 0xEE}, idr})},
         std::nullopt,
         cat({sc, idr}),
         true},
        {"paci header extension covers the rest",
         false,
         {{0x64, 0x01, 0x00, 0x20, 0xEE, 0xEE}},
         K::ErrShortPacket,
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H265Depacketizer d(c.donl);
        const Outcome r = run(d, c.payloads);
        if (c.error) {
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->kind(), *c.error);
            continue;
        }
        ASSERT_FALSE(r.error) << r.error->debug();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(is_keyframe(r.extra), c.key);
        // No accepted row may leave a fragment behind, including the ones whose stray or restarted
        // fragments were dropped.
        EXPECT_FALSE(d.has_partial_fragment());
    }
}

// An endless run of fragments must not grow the buffer without limit. Past the cap the unfinished
// unit is dropped, without an error, and its remaining fragments are ignored.
TEST(Depacketize, FragmentBuffersAreCapped) {
    const Bytes chunk(64 * 1024, 0x55);
    {
        H265Depacketizer d;
        Outcome r;
        ASSERT_TRUE(d.depacketize(cat({{0x62, 0x01, 0x81}, chunk}), r.out, r.extra));
        // Counts the fragment payload without its three header bytes.
        std::size_t held = chunk.size();
        // The last pass is the one that exceeds the cap, and that call must still succeed.
        while (held <= H265Depacketizer::kMaxFuBytes) {
            ASSERT_TRUE(d.depacketize(cat({{0x62, 0x01, 0x01}, chunk}), r.out, r.extra));
            held += chunk.size();
        }
        EXPECT_FALSE(d.has_partial_fragment());
        // The end fragment of the dropped unit has no start to join, so nothing is written.
        ASSERT_TRUE(d.depacketize(Bytes{0x62, 0x01, 0x41, 0x01}, r.out, r.extra));
        EXPECT_TRUE(r.out.empty());
        // The next unit is reassembled as usual.
        ASSERT_TRUE(d.depacketize(Bytes{0x62, 0x01, 0xC1, 0x07}, r.out, r.extra));
        // 0xC1 marks start and end in one fragment of type 1, which gives the rebuilt header 0x02
        // 0x01.
        EXPECT_EQ(r.out, (Bytes{0, 0, 0, 1, 0x02, 0x01, 0x07}));
    }
    {
        // W = 1: every packet is one element, continued (Z) and continuing (Y).
        Av1Depacketizer d;
        Outcome r;
        ASSERT_TRUE(d.depacketize(cat({{0x50, 0x30}, chunk}), r.out, r.extra));
        // The extra byte is the OBU header 0x30, which is stored with the fragment.
        std::size_t held = chunk.size() + 1;
        while (held <= Av1Depacketizer::kMaxObuBytes) {
            ASSERT_TRUE(d.depacketize(cat({{0xD0}, chunk}), r.out, r.extra));
            held += chunk.size();
        }
        EXPECT_EQ(d.fragment_bytes(), 0u);
        // 0x90 continues an element but does not go on, so it would end the OBU if its beginning
        // were still held.
        ASSERT_TRUE(d.depacketize(Bytes{0x90, 0x01}, r.out, r.extra));
        EXPECT_TRUE(r.out.empty());
    }
}

// The output carries a size field in every OBU: bit 0x02 is set in the header and the length of
// what follows the header is inserted. The frame 0x30 with three bytes becomes 0x32 0x03 and those
// bytes.
TEST(Depacketize, Av1Packets) {
    // OBUs without size fields as they travel: a sequence header (type 1), a frame (type 6) and
    // a frame with an extension byte.
    const Bytes seq = {0x08, 0x00, 0x00, 0x00, 0x42};
    const Bytes frame = {0x30, 0x10, 0x20, 0x30};
    // Bit 0x04 announces the extension byte 0x48. The size goes after it and does not count it,
    // hence 0x36 0x48 0x01 0x77.
    const Bytes frame_ext = {0x34, 0x48, 0x77};
    const Bytes td = {0x10};  // temporal delimiter
    struct Case {
        std::string name;
        std::vector<Bytes> payloads;
        std::optional<K> error;
        Bytes out;
        bool key;
    };
    // In the leading byte 0x80 continues an element, 0x40 leaves the last one open and bits 0x30
    // count the elements. With a count of 0 every element has a length; otherwise the last has
    // none, so 0x28 means two elements and a length on the first alone. The continuation in the
    // 0xA0 row has no beginning, so its two bytes are skipped and the next element is kept.
    const std::vector<Case> cases = {
        {"empty", {{}}, K::ErrShortPacket, {}, false},
        {"one element",
         {cat({{0x10}, frame})},
         std::nullopt,
         {0x32, 0x03, 0x10, 0x20, 0x30},
         false},
        {"two elements, the first with a length",
         {cat({{0x28, 0x05}, seq, frame})},
         std::nullopt,
         {0x0A, 0x04, 0x00, 0x00, 0x00, 0x42, 0x32, 0x03, 0x10, 0x20, 0x30},
         true},
        {"lengths on every element",
         {cat({{0x00, 0x04}, frame, {0x03}, frame_ext})},
         std::nullopt,
         {0x32, 0x03, 0x10, 0x20, 0x30, 0x36, 0x48, 0x01, 0x77},
         false},
        {"extension byte",
         {cat({{0x10}, frame_ext})},
         std::nullopt,
         {0x36, 0x48, 0x01, 0x77},
         false},
        {"a size field already present",
         {{0x10, 0x32, 0x02, 0xAA, 0xBB}},
         std::nullopt,
         {0x32, 0x02, 0xAA, 0xBB},
         false},
        {"temporal delimiter dropped",
         {cat({{0x20, 0x01}, td, frame})},
         std::nullopt,
         {0x32, 0x03, 0x10, 0x20, 0x30},
         false},
        {"an OBU over two packets",
         {{0x50, 0x30, 0x10}, {0x90, 0x20, 0x30}},
         std::nullopt,
         {0x32, 0x03, 0x10, 0x20, 0x30},
         false},
        {"an OBU over three packets",
         {{0x50, 0x30}, {0xD0, 0x10, 0x20}, {0x90, 0x30}},
         std::nullopt,
         {0x32, 0x03, 0x10, 0x20, 0x30},
         false},
        {"continuation after a loss is skipped",
         {cat({{0xA0, 0x02, 0x20, 0x30}, frame_ext})},
         std::nullopt,
         {0x36, 0x48, 0x01, 0x77},
         false},
        {"zero length", {{0x00, 0x00, 0x30}}, K::ErrAv1CorruptedPacket, {}, false},
        {"length past the payload", {{0x00, 0x09, 0x30}}, K::ErrAv1CorruptedPacket, {}, false},
        {"unfinished length", {{0x00, 0x80}}, K::ErrAv1CorruptedPacket, {}, false},
        {"size field past the element",
         {{0x10, 0x32, 0x09, 0xAA}},
         K::ErrAv1CorruptedPacket,
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Av1Depacketizer d;
        const Outcome r = run(d, c.payloads);
        if (c.error) {
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->kind(), *c.error);
            continue;
        }
        ASSERT_FALSE(r.error) << r.error->debug();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(is_keyframe(r.extra), c.key);
        // After complete or skipped OBUs no bytes may stay buffered.
        EXPECT_EQ(d.fragment_bytes(), 0u);
    }
}

// Judges frames by picture id and tl0 index against the last accepted frame. The result has three
// values: contiguous, accepted after a gap, or rejected.
TEST(Depacketize, PictureIdContinuity) {
    struct Step {
        std::optional<std::uint64_t> pid, tl0;
        bool layer0;
        // What the assembler found by itself; it decides only when one of the ids is absent.
        bool assembler_contiguous;
        std::optional<bool> want;  // nothing: rejected
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    // After id 10 and tl0 index 4, a layer-0 frame with 12 and 6 is accepted but not contiguous,
    // even though the assembler says it is. A higher-layer frame must have id 11 and index 4; with
    // a gap or another index it is rejected.
    const std::vector<Case> cases = {
        {"first frame is stored and contiguous", {{10, 4, true, false, true}}},
        {"without ids the assembler decides",
         {{std::nullopt, 4, true, false, false}, {10, std::nullopt, false, true, true}}},
        {"next layer-0 frame", {{10, 4, true, true, true}, {11, 5, true, false, true}}},
        {"layer-0 frame after a lost one", {{10, 4, true, true, true}, {12, 6, true, true, false}}},
        {"layer-1 frame that follows", {{10, 4, true, true, true}, {11, 4, false, false, true}}},
        {"layer-1 frame after a gap", {{10, 4, true, true, true}, {12, 4, false, true, {}}}},
        {"layer-1 frame of another group", {{10, 4, true, true, true}, {11, 5, false, true, {}}}},
        {"picture id not greater", {{10, 4, true, true, true}, {10, 5, true, true, {}}}},
        // A rejected frame stores nothing: the next one is judged against frame 10.
        {"rejection keeps the state",
         {{10, 4, true, true, true}, {9, 5, true, true, {}}, {11, 4, false, true, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One tracker for all steps of a case, since each step is judged against the state the
        // earlier ones left.
        PictureTracker t;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            EXPECT_EQ(t.check(s.pid, s.tl0, s.layer0, s.assembler_contiguous), s.want) << i;
        }
    }
}

TEST(Depacketize, PictureTrackerStartsAfreshAfterManyRejections) {
    // A sender whose ids went back by a thousand is heard again after a bounded number of frames.
    PictureTracker t;
    ASSERT_EQ(t.check(5000, 100, true, true), true);
    std::uint32_t rejected = 0;
    std::optional<bool> r;
    // The condition tests whether there is a result, not whether it is true, so the loop ends on
    // the first accepted frame even though that one is reported as false. From 4000 the ids must
    // not climb past 5000 before that, which needs the limit to stay below about 1000.
    for (std::uint64_t pid = 4000; !(r = t.check(pid, 1, true, true)); ++pid) ++rejected;
    // The frame that ends the loop is not counted in rejected, hence the one added: it is accepted
    // in place of the last permitted rejection.
    EXPECT_EQ(rejected + 1, PictureTracker::kMaxRejected);
    EXPECT_EQ(r, false);
    // The accepted frame has become the new reference, so the id and tl0 index one above it are
    // contiguous.
    EXPECT_EQ(t.check(4000 + rejected + 1, 2, true, true), true);
}

// Start and end are read from a single payload and its marker, without any depacketizer state.
TEST(Depacketize, FrameFlagsByCodec) {
    struct Case {
        CodecKind kind;
        Bytes payload;
        bool marker;
        bool start, end;
    };
    // Audio packets are whole frames without a marker, but an empty payload is neither start nor
    // end. H264 0x7C is a fragment whose second byte has 0x80 for start, so 0x85 starts a frame
    // and 0x05 does not. VP8 starts on 0x10 and VP9 on 0x08; an AV1 payload with 0x80 set
    // continues an earlier element and starts nothing.
    const std::vector<Case> cases = {
        {CodecKind::Opus, {0x78}, false, true, true},
        {CodecKind::Null, {0x00}, false, true, true},
        {CodecKind::Opus, {}, true, false, false},  // padding
        {CodecKind::H264, {0x65, 0x01}, false, true, false},
        {CodecKind::H264, {0x7C, 0x05, 0x01}, true, false, true},
        {CodecKind::H264, {0x7C, 0x85, 0x01}, false, true, false},
        {CodecKind::H265, {0x62, 0x01, 0x93}, false, true, false},
        {CodecKind::H265, {0x62, 0x01, 0x13}, false, false, false},
        // The end of a fragmented unit is not the end of the access unit; the marker is.
        {CodecKind::H265, {0x62, 0x01, 0x53}, false, false, false},
        {CodecKind::H265, {0x62, 0x01, 0x53}, true, false, true},
        {CodecKind::H265, {0x40, 0x01, 0x0C}, false, true, false},
        {CodecKind::Vp8, {0x10, 0x00}, false, true, false},
        {CodecKind::Vp8, {0x00, 0x00}, true, false, true},
        {CodecKind::Vp9, {0x08, 0x00}, false, true, false},
        {CodecKind::Vp9, {0x04, 0x00}, true, false, true},
        {CodecKind::Av1, {0x10, 0x30}, false, true, false},
        {CodecKind::Av1, {0x90, 0x30}, true, false, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto d = CodecDepacketizer::create(c.kind);
        EXPECT_EQ(d.starts_frame(c.payload), c.start) << i;
        EXPECT_EQ(d.ends_frame(c.marker, c.payload), c.end) << i;
    }
}

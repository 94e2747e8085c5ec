// Receive-side frame assembly: frame search, ordering with a bounded hold, contiguity,
// picture-id checks and the queue's bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "rilk/streams/frames.hpp"
#include "rilk/testing/frame_search_model.hpp"

using namespace rilk;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;
const Instant T0 = std::chrono::steady_clock::now();

ReceivedPacket packet(std::uint64_t seq, std::int64_t ts, Bytes payload, bool marker = false,
                      Frequency rate = Frequency::kVideo, Instant arrival = T0) {
    ReceivedPacket p;
    p.header.payload_type = Pt(96);
    p.header.sequence_number = static_cast<std::uint16_t>(seq);
    p.header.marker = marker;
    p.seq_no = seq;
    p.time = MediaTime(ts, rate);
    p.arrival = arrival;
    p.payload = std::move(payload);
    return p;
}

ReceivedPacket audio(std::uint64_t seq, bool marker = false) {
    return packet(seq, static_cast<std::int64_t>(seq) * 960, {0x78, static_cast<std::uint8_t>(seq)},
                  marker, Frequency::kOpus);
}

PayloadSpec spec(CodecKind kind) {
    PayloadSpec s;
    s.pt = Pt(96);
    s.codec = kind;
    s.clock_rate = is_audio_codec(kind) ? Frequency::kOpus : Frequency::kVideo;
    return s;
}

struct Frame {
    std::uint64_t first, last;
    bool contiguous;
    friend bool operator==(const Frame&, const Frame&) = default;
};
void PrintTo(const Frame& f, std::ostream* os) {
    *os << "[" << f.first << ".." << f.last << (f.contiguous ? "" : " gap") << "]";
}

// A buffer and the frames polled from it after each step.
struct Rig {
    PayloadSpec params;
    DepacketizingBuffer buf;
    Mid mid = Mid::from("v");
    std::vector<MediaData> frames;
    explicit Rig(CodecKind kind, std::size_t hold = 30)
        : params(spec(kind)), buf(Pt(96), std::nullopt, CodecDepacketizer::create(kind), hold) {}
    // Polls until nothing comes out; a failure is returned.
    std::optional<PacketError> drain() {
        for (;;) {
            auto r = buf.poll(mid, params);
            if (!r) return std::nullopt;
            if (!*r) return r->error();
            frames.push_back(std::move(**r));
        }
    }
    std::vector<Frame> summary() const {
        std::vector<Frame> out;
        for (const auto& f : frames)
            out.push_back({f.seq_range.first, f.seq_range.second, f.contiguous});
        return out;
    }
};

}  // namespace

TEST(FrameAssembly, OrderAndGaps) {
    struct Step {
        std::vector<ReceivedPacket> insert;
        std::vector<bool> inserted;  // what insertion answers, one per packet
    };
    struct Case {
        std::string name;
        CodecKind kind;
        std::size_t hold;
        std::vector<Step> steps;
        std::vector<Frame> want;
    };
    const Bytes key = {0x10, 0x10, 0x01};  // VP8 start of partition 0, key frame
    const Bytes more = {0x00, 0x02};       // VP8 continuation
    const std::vector<Case> cases = {
        {"audio in order",
         CodecKind::Opus,
         15,
         {{{audio(1), audio(2), audio(3)}, {true, true, true}}},
         {{1, 1, true}, {2, 2, true}, {3, 3, true}}},
        {"audio gap filled late",
         CodecKind::Opus,
         15,
         {{{audio(1), audio(2), audio(4)}, {true, true, true}}, {{audio(3)}, {true}}},
         {{1, 1, true}, {2, 2, true}, {3, 3, true}, {4, 4, true}}},
        // With hold_limit complete frames queued the gap is given up; the late packet is old.
        {"audio gap given up",
         CodecKind::Opus,
         3,
         {{{audio(1), audio(2), audio(4), audio(5)}, {true, true, true, true}},
          {{audio(6)}, {true}},
          {{audio(3)}, {false}}},
         {{1, 1, true}, {2, 2, true}, {4, 4, false}, {5, 5, true}, {6, 6, true}}},
        {"first frame after losses is contiguous",
         CodecKind::Opus,
         15,
         {{{audio(40), audio(41)}, {true, true}}},
         {{40, 40, true}, {41, 41, true}}},
        {"duplicates refused",
         CodecKind::Opus,
         15,
         {{{audio(1), audio(2)}, {true, true}}, {{audio(2), audio(1)}, {false, false}}},
         {{1, 1, true}, {2, 2, true}}},
        {"video frame ends with its marker",
         CodecKind::Vp8,
         30,
         {{{packet(10, 0, key), packet(11, 0, more), packet(12, 0, more, true)},
           {true, true, true}}},
         {{10, 12, true}}},
        // The last packet lacks the marker: the next packet's new time closes the frame.
        {"time change closes a frame",
         CodecKind::Vp8,
         30,
         {{{packet(10, 0, key), packet(11, 0, more)}, {true, true}},
          {{packet(12, 3000, key), packet(13, 3000, more, true)}, {true, true}}},
         {{10, 11, true}, {12, 13, true}}},
        // 21 is missing: the first frame is never complete and goes with the next one emitted.
        {"frame with a hole never comes out",
         CodecKind::Vp8,
         30,
         {{{packet(20, 0, key), packet(22, 0, more, true), packet(23, 3000, key),
            packet(24, 3000, more, true)},
           {true, true, true, true}},
          {{packet(21, 0, more)}, {false}}},
         {{23, 24, true}}},
        {"padding between frames keeps them contiguous",
         CodecKind::Vp8,
         30,
         {{{packet(1, 0, key, true), packet(2, 0, {}), packet(3, 0, {}),
            packet(4, 3000, key, true)},
           {true, true, true, true}}},
         {{1, 1, true}, {4, 4, true}}},
        {"times equal at a common rate",
         CodecKind::Vp8,
         30,
         {{{packet(1, 48000, key, false, Frequency::kOpus),
            packet(2, 90000, more, true, Frequency::kVideo)},
           {true, true}}},
         {{1, 2, true}}},
        {"continuation without a start is skipped",
         CodecKind::Vp8,
         30,
         {{{packet(5, 0, more), packet(6, 0, more, true), packet(7, 3000, key, true)},
           {true, true, true}}},
         {{7, 7, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.kind, c.hold);
        for (const auto& s : c.steps) {
            for (std::size_t i = 0; i < s.insert.size(); ++i)
                EXPECT_EQ(rig.buf.insert(s.insert[i]), s.inserted[i]) << i;
            EXPECT_FALSE(rig.drain());
        }
        EXPECT_EQ(rig.summary(), c.want);
    }
}

TEST(FrameAssembly, FrameFields) {
    Rig rig(CodecKind::Opus);
    auto p = audio(7, true);
    p.arrival = T0 + 5ms;
    p.header.ext_vals.audio_level = -20;
    ASSERT_TRUE(rig.buf.insert(p));
    ASSERT_FALSE(rig.drain());
    ASSERT_EQ(rig.frames.size(), 1u);
    const MediaData& f = rig.frames[0];
    EXPECT_EQ(f.mid, Mid::from("v"));
    EXPECT_EQ(f.pt, Pt(96));
    EXPECT_EQ(f.params, rig.params);
    EXPECT_EQ(f.time, MediaTime(7 * 960, Frequency::kOpus));
    EXPECT_EQ(f.network_time, T0 + 5ms);
    EXPECT_TRUE(f.audio_start_of_talk_spurt);
    EXPECT_EQ(f.ext_vals.audio_level, -20);
    EXPECT_EQ(f.data, (Bytes{0x78, 7}));

    // Video: the earliest arrival of the frame's packets, the last packet's extensions, and
    // the marker means nothing of talk spurts.
    Rig v(CodecKind::H264);
    auto a = packet(1, 0, {0x7C, 0x85, 0xAA}, false, Frequency::kVideo, T0 + 9ms);
    auto b = packet(2, 0, {0x7C, 0x05, 0xBB}, false, Frequency::kVideo, T0 + 3ms);
    auto c = packet(3, 0, {0x7C, 0x45, 0xCC}, true, Frequency::kVideo, T0 + 4ms);
    c.header.ext_vals.video_orientation = 2;
    for (auto* x : {&a, &b, &c}) ASSERT_TRUE(v.buf.insert(*x));
    ASSERT_FALSE(v.drain());
    ASSERT_EQ(v.frames.size(), 1u);
    const MediaData& g = v.frames[0];
    EXPECT_EQ(g.network_time, T0 + 3ms);
    EXPECT_EQ(g.ext_vals.video_orientation, 2);
    EXPECT_FALSE(g.audio_start_of_talk_spurt);
    EXPECT_EQ(g.data, (Bytes{0, 0, 0, 1, 0x65, 0xAA, 0xBB, 0xCC}));
    EXPECT_TRUE(is_keyframe(g.codec_extra));
    ASSERT_EQ(g.packets.size(), 3u);
    EXPECT_EQ(g.packets[1].seq_no, 2u);
}

TEST(FrameAssembly, FailedFrameIsConsumedOnce) {
    Rig rig(CodecKind::H264);
    // Type 30 is not handled; the frame after it comes out, not contiguous with nothing.
    ASSERT_TRUE(rig.buf.insert(packet(1, 0, {0x1E, 0x00}, true)));
    ASSERT_TRUE(rig.buf.insert(packet(2, 3000, {0x65, 0x01}, true)));
    const auto err = rig.drain();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), PacketError::Kind::NaluTypeIsNotHandled);
    EXPECT_FALSE(rig.drain());
    EXPECT_EQ(rig.summary(), (std::vector<Frame>{{2, 2, true}}));
    // The failed frame's packets are older than what was consumed.
    EXPECT_FALSE(rig.buf.insert(packet(1, 0, {0x65, 0x01}, true)));
}

TEST(FrameAssembly, PictureIdsDecideVideoContiguity) {
    // VP8 with picture ids and TL0 indexes: frame 2 (layer 0, TL0 index skipped) is accepted
    // as a gap although its sequence numbers follow; a layer-1 frame out of step is dropped,
    // and the frame after it is not held back for the dropped one.
    auto vp8 = [](std::uint64_t seq, std::uint8_t pid, std::uint8_t tl0, std::uint8_t tid) {
        const std::uint8_t tk = static_cast<std::uint8_t>(tid << 6);
        return packet(seq, static_cast<std::int64_t>(seq) * 3000, {0x90, 0xE0, pid, tl0, tk, 0x10},
                      true);
    };
    Rig rig(CodecKind::Vp8);
    for (auto p : {vp8(1, 10, 4, 0), vp8(2, 11, 6, 0), vp8(3, 13, 6, 1), vp8(4, 13, 7, 0)})
        ASSERT_TRUE(rig.buf.insert(p));
    ASSERT_FALSE(rig.drain());
    EXPECT_EQ(rig.summary(), (std::vector<Frame>{{1, 1, true}, {2, 2, false}, {4, 4, true}}));
    const auto* e = std::get_if<Vp8CodecExtra>(&rig.frames[1].codec_extra);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->picture_id, 11u);
    EXPECT_EQ(e->tl0_picture_idx, 6u);
}

TEST(FrameAssembly, Vp9PictureIdsWrapWithoutLosingFrames) {
    // Non-flexible mode, every frame of temporal layer 0: 7-bit ids 126, 127, 0, 1 continue one
    // sequence, so all four frames come out contiguous.
    Rig rig(CodecKind::Vp9);
    std::uint64_t seq = 1;
    std::uint8_t tl0 = 254;
    for (std::uint8_t pid : {126, 127, 0, 1}) {
        const Bytes payload = {0xA8, pid, 0x00, tl0++, 0x42};
        ASSERT_TRUE(
            rig.buf.insert(packet(seq, static_cast<std::int64_t>(seq) * 3000, payload, true)));
        ++seq;
        ASSERT_FALSE(rig.drain());
    }
    EXPECT_EQ(rig.summary(),
              (std::vector<Frame>{{1, 1, true}, {2, 2, true}, {3, 3, true}, {4, 4, true}}));
    const auto* last = std::get_if<Vp9CodecExtra>(&rig.frames.back().codec_extra);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->picture_id, 129u);
    EXPECT_EQ(last->tl0_picture_idx, 257u);
}

TEST(FrameAssembly, HeldFrameIsNotPreparedAgain) {
    // A boxed depacketizer counts its calls: a held frame keeps its bytes across polls.
    struct Counting : Depacketizer {
        int* calls;
        explicit Counting(int* c) : calls(c) {}
        std::size_t out_size_hint(std::size_t n) const override { return n; }
        std::expected<void, PacketError> depacketize(std::span<const std::uint8_t> p,
                                                     PayloadBytes& out) override {
            ++*calls;
            out.insert(out.end(), p.begin(), p.end());
            return {};
        }
        bool is_partition_head(std::span<const std::uint8_t> p) const override {
            return !p.empty();
        }
        bool is_partition_tail(bool, std::span<const std::uint8_t> p) const override {
            return !p.empty();
        }
    };
    int calls = 0;
    DepacketizingBuffer buf(Pt(96), std::nullopt,
                            CodecDepacketizer::boxed(std::make_unique<Counting>(&calls)), 5);
    const PayloadSpec params = spec(CodecKind::Null);
    ASSERT_TRUE(buf.insert(packet(1, 0, {1})));
    ASSERT_TRUE(buf.poll(Mid::from("x"), params));
    ASSERT_TRUE(buf.insert(packet(3, 3000, {3})));
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(buf.poll(Mid::from("x"), params));
    EXPECT_EQ(calls, 2);
    ASSERT_TRUE(buf.insert(packet(2, 1500, {2})));
    auto two = buf.poll(Mid::from("x"), params);
    ASSERT_TRUE(two && *two);
    EXPECT_EQ((*two)->data, Bytes{2});
    auto three = buf.poll(Mid::from("x"), params);
    ASSERT_TRUE(three && *three);
    EXPECT_EQ((*three)->data, Bytes{3});
    EXPECT_TRUE((*three)->contiguous);
}

TEST(FrameAssembly, QueueIsBounded) {
    // Continuations that never start a frame pile up; the oldest go first.
    Rig rig(CodecKind::Vp8);
    for (std::uint64_t s = 0; s < DepacketizingBuffer::kMaxPackets + 100; ++s)
        ASSERT_TRUE(rig.buf.insert(packet(s, 0, {0x00, 0x01})));
    EXPECT_EQ(rig.buf.queued(), DepacketizingBuffer::kMaxPackets);
    // By bytes: large payloads.
    Rig big(CodecKind::Vp8);
    const Bytes payload(60000, 0x00);
    for (std::uint64_t s = 0; s < 400; ++s) ASSERT_TRUE(big.buf.insert(packet(s, 0, payload)));
    EXPECT_LE(big.buf.queued_bytes(), DepacketizingBuffer::kMaxBytes);
    EXPECT_GT(big.buf.queued_bytes(), DepacketizingBuffer::kMaxBytes - payload.size());
    // A frame after the pile still comes out.
    ASSERT_TRUE(big.buf.insert(packet(1000, 3000, {0x10, 0x10, 0x01}, true)));
    EXPECT_FALSE(big.drain());
    ASSERT_EQ(big.frames.size(), 1u);
    EXPECT_EQ(big.buf.queued(), 0u);
}

namespace {

// H.264 payloads: an FU-A fragment of an IDR slice (start 0x80, end 0x40, middle 0) and a
// whole NAL unit, each one packet at the video clock.
ReceivedPacket fua_pkt(std::uint64_t seq, std::int64_t ts, std::uint8_t flags) {
    return packet(seq, ts, {0x7C, static_cast<std::uint8_t>(flags | 0x05), 0xAA}, flags & 0x40);
}
ReceivedPacket nal_pkt(std::uint64_t seq, std::int64_t ts) {
    return packet(seq, ts, {0x65, 0xBB}, true);
}
constexpr std::uint8_t kFuStart = 0x80, kFuMiddle = 0x00, kFuEnd = 0x40;

// `frames` frames of `per` packets (FU-A start, middles, end), one time each, from `seq`.
std::vector<ReceivedPacket> fua_frames(std::uint64_t seq, std::size_t frames, std::size_t per) {
    std::vector<ReceivedPacket> out;
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t k = 0; k < per; ++k) {
            const std::uint8_t flags = k == 0 ? kFuStart : k + 1 == per ? kFuEnd : kFuMiddle;
            out.push_back(fua_pkt(seq++, static_cast<std::int64_t>(f) * 3000, flags));
        }
    }
    return out;
}

}  // namespace

// Packet patterns that never complete a frame, or complete one only when a late packet
// fills a gap in front of a long run: what comes out, and what stays queued, with a poll
// after every packet.
TEST(FrameAssembly, HostilePatterns) {
    constexpr std::uint64_t kMax = DepacketizingBuffer::kMaxPackets;
    constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string name;
        std::function<std::vector<ReceivedPacket>()> packets;
        std::vector<Frame> want;
        std::size_t failures;  // polls that failed to depacketize a frame
        std::size_t queued;    // packets left
    };
    const std::vector<Case> cases = {
        {"FU-A starts of one time never end",
         [] {
             std::vector<ReceivedPacket> v;
             for (std::uint64_t s = 0; s < 100; ++s) v.push_back(fua_pkt(s, 0, kFuStart));
             return v;
         },
         {},
         0,
         100},
        // The new time closes the run of starts as one frame.
        {"a new time closes a never-ending frame",
         [] {
             std::vector<ReceivedPacket> v;
             for (std::uint64_t s = 0; s < 100; ++s) v.push_back(fua_pkt(s, 0, kFuStart));
             v.push_back(nal_pkt(100, 3000));
             return v;
         },
         {{0, 99, true}, {100, 100, true}},
         0,
         0},
        {"FU-A ends at every other number stay until a frame comes out",
         [] {
             std::vector<ReceivedPacket> v;
             for (std::uint64_t s = 0; s < 200; s += 2)
                 v.push_back(fua_pkt(s, static_cast<std::int64_t>(s) * 1500, kFuEnd));
             for (auto& p : fua_frames(200, 1, 3)) v.push_back(std::move(p));
             return v;
         },
         {{200, 202, true}},
         0,
         0},
        {"FU-A ends at every other number past the bound",
         [] {
             std::vector<ReceivedPacket> v;
             for (std::uint64_t s = 0; s < 2 * (kMax + 5); s += 2)
                 v.push_back(fua_pkt(s, static_cast<std::int64_t>(s) * 1500, kFuEnd));
             return v;
         },
         {},
         0,
         kMax},
        // After a first frame, even numbers first, then the odd ones from the back: every
        // frame completes only when its last gap is filled, the first one last, and waits.
        {"gaps filled back to front",
         [] {
             auto all = fua_frames(0, 10, 4);
             std::vector<ReceivedPacket> v(all.begin(), all.begin() + 4);
             for (std::size_t i = 4; i < all.size(); i += 2) v.push_back(all[i]);
             for (std::size_t i = all.size() - 1; i > 4; i -= 2) v.push_back(all[i]);
             return v;
         },
         {{0, 3, true},
          {4, 7, true},
          {8, 11, true},
          {12, 15, true},
          {16, 19, true},
          {20, 23, true},
          {24, 27, true},
          {28, 31, true},
          {32, 35, true},
          {36, 39, true}},
         0,
         0},
        {"a start after the rest of its frame",
         [] {
             auto all = fua_frames(0, 1, 10);
             std::vector<ReceivedPacket> v(all.begin() + 1, all.end());
             v.push_back(all[0]);
             return v;
         },
         {{0, 9, true}},
         0,
         0},
        // Packets arriving last first: the last frame completes first and comes out as the
        // first frame ever; the older ones are refused.
        {"frames in reverse order",
         [] {
             auto v = fua_frames(0, 3, 3);
             std::reverse(v.begin(), v.end());
             return v;
         },
         {{6, 8, true}},
         0,
         0},
        // A gap inside a frame of a new time: the later frame waits for it, and the filled
        // gap closes the frame before it by its time.
        {"a filled gap completes the frame before a held one",
         [] {
             return std::vector<ReceivedPacket>{
                 nal_pkt(0, 0),
                 fua_pkt(1, 3000, kFuStart),
                 fua_pkt(3, 6000, kFuStart),
                 fua_pkt(4, 6000, kFuEnd),
                 fua_pkt(2, 3000, kFuMiddle),
             };
         },
         {{0, 0, true}, {1, 2, true}, {3, 4, true}},
         0,
         0},
        // The largest number is followed by none: its frame's end is the queue's end, and
        // nothing after it wraps to the smallest numbers.
        {"frames up to the largest number",
         [] { return fua_frames(kTop - 5, 2, 3); },
         {{kTop - 5, kTop - 3, true}, {kTop - 2, kTop, true}},
         0,
         0},
        {"the largest number before the gap in front of it",
         [] {
             auto v = fua_frames(kTop - 3, 1, 4);
             std::swap(v[2], v[3]);
             return v;
         },
         {{kTop - 3, kTop, true}},
         0,
         0},
        // Past the bound the oldest packet goes with the frame the search took it into: the
        // starts after it begin a frame of their own, which the new time closes.
        {"a never-ending frame past the bound",
         [] {
             std::vector<ReceivedPacket> v;
             for (std::uint64_t s = 0; s < kMax + 10; ++s) v.push_back(fua_pkt(s, 0, kFuStart));
             v.push_back(nal_pkt(kMax + 10, 3000));
             return v;
         },
         {{kMax + 1, kMax + 9, true}, {kMax + 10, kMax + 10, true}},
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(CodecKind::H264);
        std::size_t failures = 0;
        for (auto& p : c.packets()) {
            rig.buf.insert(std::move(p));
            while (rig.drain()) ++failures;
        }
        EXPECT_EQ(rig.summary(), c.want);
        EXPECT_EQ(failures, c.failures);
        EXPECT_EQ(rig.buf.queued(), c.queued);
    }
}

// A frame held for the gap before it, then dropped with the oldest packets past the byte
// bound, is made again from its packets when they come again: what comes out is what a
// buffer given only the packets sent last makes of them.
TEST(FrameAssembly, HeldFrameDroppedPastTheBoundIsMadeAgain) {
    const auto nal = [](std::uint64_t seq, Bytes payload) {
        return packet(seq, static_cast<std::int64_t>(seq) * 3000, std::move(payload), true);
    };
    Rig rig(CodecKind::H264, 2);
    rig.buf.insert(nal(0, {0x65, 0x01}));
    ASSERT_FALSE(rig.drain());
    rig.buf.insert(nal(10, {0x65, 0x02, 0x03}));  // held: 1 to 9 are missing
    ASSERT_FALSE(rig.drain());
    // An FU-A middle, outside any frame, that leaves room for one byte.
    Bytes big(DepacketizingBuffer::kMaxBytes - 2, 0xAB);
    big[0] = 0x7C;
    big[1] = 0x05;
    rig.buf.insert(packet(11, 33000, std::move(big)));
    ASSERT_EQ(rig.buf.queued(), 1u);
    rig.buf.insert(nal(10, {0x65}));
    for (std::uint64_t s = 1; s < 10; ++s) rig.buf.insert(packet(s, 0, {}));  // padding
    ASSERT_FALSE(rig.drain());
    ASSERT_EQ(rig.summary(), (std::vector<Frame>{{0, 0, true}, {10, 10, true}}));

    Rig fresh(CodecKind::H264, 2);
    fresh.buf.insert(nal(10, {0x65}));
    ASSERT_FALSE(fresh.drain());
    ASSERT_EQ(fresh.frames.size(), 1u);
    EXPECT_EQ(rig.frames[1].data, fresh.frames[0].data);
}

// Random runs of starts, ends, middles and padding over a few times, inserted out of order
// with losses and duplicates, numbered from 0, up to the largest number, or across it: the
// buffer emits what a search of the whole queue at every poll emits.
TEST(FrameAssembly, KeptSearchMatchesWholeQueueSearch) {
    constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
    std::mt19937_64 rng(48);
    for (int run = 0; run < 300; ++run) {
        SCOPED_TRACE(run);
        const std::size_t hold = 1 + rng() % 6;
        DepacketizingBuffer buf(Pt(96), std::nullopt,
                                CodecDepacketizer::boxed(rilk::testing::flag_byte_depacketizer()),
                                hold);
        rilk::testing::WholeQueueFrames model(hold);
        std::vector<Frame> got;
        const PayloadSpec params = spec(CodecKind::Null);
        // Packets of a window of numbers, each window shuffled locally.
        const std::size_t count = 20 + rng() % 200;
        const std::uint64_t bases[] = {0, kTop - count + 1, kTop - count / 2};
        const std::uint64_t base = bases[run % 3];
        std::vector<std::uint64_t> order;
        for (std::uint64_t s = 0; s < count; ++s) order.push_back(s);
        const std::size_t spread = 1 + rng() % 40;
        for (std::size_t i = 0; i < order.size(); ++i)
            std::swap(order[i], order[std::min(order.size() - 1, i + rng() % spread)]);
        std::int64_t ts = 0;
        std::vector<std::int64_t> times(count);
        for (auto& t : times) t = (ts += (rng() % 3 == 0) ? 3000 : 0);
        for (const std::uint64_t k : order) {
            if (rng() % 10 == 0) continue;  // lost
            const std::uint64_t seq = base + k;
            const unsigned kind = rng() % 8;
            Bytes payload;
            if (kind != 0) payload = {static_cast<std::uint8_t>(kind % 4), 0x55};
            for (int copy = rng() % 8 == 0 ? 2 : 1; copy > 0; --copy) {
                const bool added =
                    model.insert(seq, MediaTime(times[k], Frequency::kVideo), payload);
                ASSERT_EQ(buf.insert(packet(seq, times[k], payload)), added) << "at " << seq;
                while (auto r = buf.poll(Mid::from("x"), params)) {
                    ASSERT_TRUE(*r);
                    got.push_back(
                        {(*r)->seq_range.first, (*r)->seq_range.second, (*r)->contiguous});
                }
                model.drain();
                std::vector<Frame> want;
                for (const auto& f : model.emitted())
                    want.push_back({f.first, f.last, f.contiguous});
                ASSERT_EQ(got, want) << "after " << seq;
                ASSERT_EQ(buf.queued(), model.queued()) << "after " << seq;
            }
        }
    }
}

// Receive-side frame assembly: frame search, ordering with a bounded hold, contiguity,
// picture-id checks and the queue's bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rilk/streams/frames.hpp"

using namespace rilk;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;
const Instant T0 = std::chrono::steady_clock::now();

ReceivedPacket packet(std::uint64_t seq, std::int64_t ts, Bytes payload, bool marker = false,
                      Frequency rate = Frequency::VIDEO, Instant arrival = T0) {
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
                  marker, Frequency::OPUS);
}

PayloadSpec spec(CodecKind kind) {
    PayloadSpec s;
    s.pt = Pt(96);
    s.codec = kind;
    s.clock_rate = is_audio_codec(kind) ? Frequency::OPUS : Frequency::VIDEO;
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
         {{{packet(1, 48000, key, false, Frequency::OPUS),
            packet(2, 90000, more, true, Frequency::VIDEO)},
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
    EXPECT_EQ(f.time, MediaTime(7 * 960, Frequency::OPUS));
    EXPECT_EQ(f.network_time, T0 + 5ms);
    EXPECT_TRUE(f.audio_start_of_talk_spurt);
    EXPECT_EQ(f.ext_vals.audio_level, -20);
    EXPECT_EQ(f.data, (Bytes{0x78, 7}));

    // Video: the earliest arrival of the frame's packets, the last packet's extensions, and
    // the marker means nothing of talk spurts.
    Rig v(CodecKind::H264);
    auto a = packet(1, 0, {0x7C, 0x85, 0xAA}, false, Frequency::VIDEO, T0 + 9ms);
    auto b = packet(2, 0, {0x7C, 0x05, 0xBB}, false, Frequency::VIDEO, T0 + 3ms);
    auto c = packet(3, 0, {0x7C, 0x45, 0xCC}, true, Frequency::VIDEO, T0 + 4ms);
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
    for (std::uint64_t s = 0; s < DepacketizingBuffer::MAX_PACKETS + 100; ++s)
        ASSERT_TRUE(rig.buf.insert(packet(s, 0, {0x00, 0x01})));
    EXPECT_EQ(rig.buf.queued(), DepacketizingBuffer::MAX_PACKETS);
    // By bytes: large payloads.
    Rig big(CodecKind::Vp8);
    const Bytes payload(60000, 0x00);
    for (std::uint64_t s = 0; s < 400; ++s) ASSERT_TRUE(big.buf.insert(packet(s, 0, payload)));
    EXPECT_LE(big.buf.queued_bytes(), DepacketizingBuffer::MAX_BYTES);
    EXPECT_GT(big.buf.queued_bytes(), DepacketizingBuffer::MAX_BYTES - payload.size());
    // A frame after the pile still comes out.
    ASSERT_TRUE(big.buf.insert(packet(1000, 3000, {0x10, 0x10, 0x01}, true)));
    EXPECT_FALSE(big.drain());
    ASSERT_EQ(big.frames.size(), 1u);
    EXPECT_EQ(big.buf.queued(), 0u);
}

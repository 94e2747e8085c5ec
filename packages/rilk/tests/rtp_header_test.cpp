/*
 * Checks writing and parsing of RTP headers with their extension block, then RTP padding, then the
 * recovery of a full send time from its wrapped phase. The write tests fill in a header, serialize
 * it through one helper and compare raw bytes; several parse those bytes again with the same id
 * mapping, since an element's id has no meaning without it. The parse tests start from hand-built
 * or damaged packets instead. Tests share no state: each builds its own header, mapping and
 * buffers.
 */
#include <gtest/gtest.h>

#include <vector>

#include "rilk/rtp/header.hpp"

using namespace rilk;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

RtpHeader basic_header() {
    RtpHeader h;
    h.has_extension = true;
    h.payload_type = Pt(111);
    h.sequence_number = 0x1234;
    h.timestamp = 0xAABBCCDD;
    h.ssrc = Ssrc(0x01020304);
    return h;
}

// Fills the buffer with 0xEE before writing, so a padding byte that write_to leaves untouched
// shows up as 0xEE instead of passing for zero. The result is cut to the returned length; a small
// cap tests what happens when space runs out.
Bytes write(const RtpHeader& h, const ExtensionIds& ids, std::size_t cap = 1500) {
    Bytes buf(cap, 0xEE);
    const std::size_t n = h.write_to(buf, ids);
    buf.resize(n);
    return buf;
}

struct Counter {
    int value;
};

// A user extension with a one-byte value, carried in the ExtensionSet as a Counter and looked up
// by that type. The constructor flag decides whether it demands the two-byte form, whatever the
// packet holds.
class CounterExt : public ExtensionValueSerializer {
  public:
    explicit CounterExt(bool two) : two_(two) {}
    std::size_t write_to(std::span<std::uint8_t> out, const ExtensionSet& ev) const override {
        const Counter* c = ev.user<Counter>();
        // Without a Counter in the set there is no value to write, reported as zero bytes.
        if (!c) return 0;
        out[0] = static_cast<std::uint8_t>(c->value);
        return 1;
    }
    void parse_value(std::span<const std::uint8_t> b, ExtensionSet& ev) const override {
        // An empty value leaves the set as it was, so a later user<Counter>() lookup finds nothing
        // from it.
        if (!b.empty()) ev.set_user(Counter{b[0]});
    }
    bool is_video() const override { return true; }
    bool is_audio() const override { return true; }
    bool requires_two_byte_form(const ExtensionSet&) const override { return two_; }

  private:
    bool two_;
};

}  // namespace

TEST(RtpHeaderWrite, EmptySetIsSixteenBytes) {
    const Bytes b = write(basic_header(), ExtensionIds::default_mapping());
    // 0x90 is version 2 (0x80) plus the extension bit (0x10). The block header is still written
    // when no element follows: profile 0xBEDE and a length of zero words, giving 12 + 4 bytes.
    const Bytes want = {0x90, 111, 0x12, 0x34, 0xAA, 0xBB, 0xCC, 0xDD,
                        1,    2,   3,    4,    0xBE, 0xDE, 0,    0};
    EXPECT_EQ(b, want);
}

TEST(RtpHeaderWrite, MidElementAndPadding) {
    RtpHeader h = basic_header();
    h.ext_vals.mid = Mid::from("a");
    const Bytes b = write(h, ExtensionIds::default_mapping());
    ASSERT_EQ(b.size(), 20u);
    // 0x40 holds id 4 in the high nibble and length minus one in the low nibble, so 0 means one
    // byte. With 'a' that makes two bytes, and two zeros fill the single announced word.
    EXPECT_EQ(Bytes(b.begin() + 12, b.end()), (Bytes{0xBE, 0xDE, 0, 1, 0x40, 0x61, 0, 0}));
    // An empty mid has no element.
    h.ext_vals.mid = Mid::from("");
    EXPECT_EQ(write(h, ExtensionIds::default_mapping()).size(), 16u);
}

TEST(RtpHeaderWrite, AudioLevelNeedsBothValues) {
    RtpHeader h = basic_header();
    h.ext_vals.audio_level = -30;
    // A level without the voice flag cannot be encoded, because both share one byte, so the
    // element is left out.
    EXPECT_EQ(write(h, ExtensionIds::default_mapping()).size(), 16u);
    h.ext_vals.voice_activity = false;
    const Bytes b = write(h, ExtensionIds::default_mapping());
    // 0x1E is 30, the level with its sign dropped. The top bit is the voice flag, clear here.
    EXPECT_EQ(Bytes(b.begin() + 16, b.end()), (Bytes{0x10, 0x1E, 0, 0}));
}

// The one-byte form has four bits for the id and reserves 15 as a stop mark, so neither id fits.
// The mapping alone decides: this header carries no RawByte value, yet the profile changes to
// 0x1000.
TEST(RtpHeaderWrite, IdFifteenOrSixteenForcesTwoByteForm) {
    for (std::uint8_t id : {15, 16}) {
        ExtensionIds ids = ExtensionIds::default_mapping();
        ids.set(id, Extension::RawByte);
        const Bytes b = write(basic_header(), ids);
        EXPECT_EQ(b[12], 0x10);
        EXPECT_EQ(b[13], 0x00);
    }
    // A user extension can ask for it per packet.
    ExtensionIds ids;
    ids.set_user(5, std::make_shared<CounterExt>(true));
    RtpHeader h = basic_header();
    h.ext_vals.set_user(Counter{9});
    const Bytes b = write(h, ids);
    // Id 5 would fit the short form, so the profile 0x1000 comes from the serializer's request. In
    // this form id and length have a byte each and the length is the real one: 5, 1, then the
    // value 9 and one padding byte.
    EXPECT_EQ(Bytes(b.begin() + 12, b.end()), (Bytes{0x10, 0x00, 0, 1, 5, 1, 9, 0}));
    const auto parsed = RtpHeader::parse(b, ids);
    ASSERT_TRUE(parsed);
    ASSERT_NE(parsed->ext_vals.user<Counter>(), nullptr);
    EXPECT_EQ(parsed->ext_vals.user<Counter>()->value, 9);
}

TEST(RtpHeaderWrite, ValueEncodings) {
    ExtensionIds ids;
    ids.set(1, Extension::PlayoutDelay);
    ids.set(2, Extension::VideoTiming);
    ids.set(3, Extension::RawWord);
    ids.set(4, Extension::TransportSequenceNumber);
    RtpHeader h = basic_header();
    h.ext_vals.play_delay = {MediaTime(5000, Frequency::kHundred),
                             MediaTime(45000, Frequency::kVideo)};
    h.ext_vals.video_timing = VideoTiming{1, 2, 3, 4, 5};
    h.ext_vals.raw_word = 0xDEADBEEF;
    h.ext_vals.transport_cc = 0x0102;
    // The elements take 4 + 14 + 5 + 3 = 26 bytes, and two zeros round them up to 28, hence the
    // length of 7 words.
    const Bytes b = write(h, ids);
    // 50 s = 5000 ticks keeps 904; 0.5 s = 50 ticks.
    const Bytes want = {0xBE, 0xDE,     0,
                        7,  //
                        0x12, 904 >> 4, ((904 & 0xF) << 4) | 0,
                        50,  //
                        0x2C, 1,        0,
                        2,    0,        3,
                        0,    4,        0,
                        5,    0,        0,
                        0,    0,  //
                        0x33, 0xDE,     0xAD,
                        0xBE, 0xEF,     0x41,
                        0x01, 0x02,     0,
                        0};
    EXPECT_EQ(Bytes(b.begin() + 12, b.end()), want);
    const auto p = RtpHeader::parse(b, ids);
    ASSERT_TRUE(p);
    // The delay does not come back as written: the field has 12 bits, and 5000 - 4096 = 904. The
    // second value returns in hundredths of a second although it was given on the video clock.
    EXPECT_EQ(p->ext_vals.play_delay->first, MediaTime(904, Frequency::kHundred));
    EXPECT_EQ(p->ext_vals.play_delay->second, MediaTime(50, Frequency::kHundred));
    EXPECT_EQ(p->ext_vals.video_timing, (VideoTiming{1, 2, 3, 4, 5}));
    EXPECT_EQ(p->ext_vals.raw_word, 0xDEADBEEFu);
    EXPECT_EQ(p->ext_vals.transport_cc, 0x0102);
    EXPECT_EQ(p->header_len, b.size());
}

TEST(RtpHeaderWrite, AbsCaptureTimeNeedsRoom) {
    ExtensionIds ids;
    ids.set(16, Extension::AbsoluteCaptureTime);  // two-byte form, 4 bytes of block header
    RtpHeader h = basic_header();
    h.ext_vals.abs_capture_time = AbsCaptureTime{SystemTime{} + 1s, -5};
    // 12 fixed + 4 block + 2 element header + 15 left.
    EXPECT_EQ(write(h, ids, 12 + 4 + 2 + 15).size(), 16u);
    const Bytes b = write(h, ids);
    // The element is 2 + 16 = 18 bytes, padded to 20.
    ASSERT_EQ(b.size(), 12u + 4 + 20);
    const auto p = RtpHeader::parse(b, ids);
    ASSERT_TRUE(p && p->ext_vals.abs_capture_time);
    EXPECT_EQ(p->ext_vals.abs_capture_time->capture_time, SystemTime{} + 1s);
    EXPECT_EQ(p->ext_vals.abs_capture_time->clock_offset, -5);
}

TEST(RtpHeaderRoundTrip, DefaultMappingValuesAndCsrcs) {
    RtpHeader h = basic_header();
    h.marker = true;
    h.csrc_count = 2;
    h.csrc[0] = 7;
    h.csrc[1] = 8;
    // -127 is the lowest level seven bits can hold, as 65535 below is the highest 16-bit sequence
    // number.
    h.ext_vals.audio_level = -127;
    h.ext_vals.voice_activity = true;
    h.ext_vals.abs_send_time = already_happened() + 10s + 500ms;
    h.ext_vals.transport_cc = 65535;
    h.ext_vals.mid = Mid::from("video-1");
    h.ext_vals.rid = Rid::from("hi");
    h.ext_vals.rid_repair = Rid::from("lo");
    h.ext_vals.video_orientation = 3;
    const auto ids = ExtensionIds::default_mapping();
    const Bytes b = write(h, ids);
    EXPECT_EQ(b.size() % 4, 0u);
    const auto p = RtpHeader::parse(b, ids);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->marker);
    EXPECT_EQ(p->csrc_count, 2);
    EXPECT_EQ(p->csrc[1], 8u);
    EXPECT_EQ(p->ext_vals.audio_level, -127);
    EXPECT_EQ(p->ext_vals.voice_activity, true);
    EXPECT_EQ(p->ext_vals.transport_cc, 65535);
    EXPECT_EQ(p->ext_vals.mid, Mid::from("video-1"));
    EXPECT_EQ(p->ext_vals.rid, Rid::from("hi"));
    EXPECT_EQ(p->ext_vals.rid_repair, Rid::from("lo"));
    EXPECT_EQ(p->ext_vals.video_orientation, 3);
    // The send time carries its phase modulo 64 s with 1/2^18 s resolution.
    ASSERT_TRUE(p->ext_vals.abs_send_time);
    const auto sent = instant_to_unix_duration(*h.ext_vals.abs_send_time);
    const auto got = *p->ext_vals.abs_send_time - already_happened();
    const auto phase =
        std::chrono::duration_cast<std::chrono::microseconds>(sent).count() % 64000000;
    // One step of 1/2^18 s is about 3.8 microseconds, so a tolerance of 5 covers the rounding.
    EXPECT_NEAR(std::chrono::duration_cast<std::chrono::microseconds>(got).count(), phase, 5);
}

TEST(RtpHeaderParse, RejectsWhatIsNotRtp) {
    const auto ids = ExtensionIds::default_mapping();
    const Bytes ok = write(basic_header(), ids);
    EXPECT_TRUE(RtpHeader::parse(ok, ids));
    // One byte short of the fixed 12-byte part.
    EXPECT_FALSE(RtpHeader::parse(Bytes(ok.begin(), ok.begin() + 11), ids));
    Bytes v1 = ok;
    // The top two bits now read version 1; the extension bit stays set.
    v1[0] = 0x50;
    EXPECT_FALSE(RtpHeader::parse(v1, ids));
    Bytes csrc = ok;
    csrc[0] |= 0x02;  // two CSRCs need 20 bytes, have 16 - fine; make it 5
    // Five CSRCs would end at 12 + 5 * 4 = 32, past the 16 bytes present.
    csrc[0] = static_cast<std::uint8_t>((csrc[0] & 0xF0) | 5);
    EXPECT_FALSE(RtpHeader::parse(csrc, ids));
    Bytes profile = ok;
    profile[12] = 0x12;
    profile[13] = 0x34;
    EXPECT_FALSE(RtpHeader::parse(profile, ids));
    Bytes len = ok;
    len[15] = 1;  // one word announced, none present
    EXPECT_FALSE(RtpHeader::parse(len, ids));
    Bytes no_x = ok;
    // With the extension bit clear, the last four bytes count as payload, so the header ends at
    // 12.
    no_x[0] = 0x80;
    const auto p = RtpHeader::parse(no_x, ids);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->header_len, 12u);
    // Two-byte profiles 0x1000..0x100F are accepted.
    Bytes two = ok;
    two[12] = 0x10;
    two[13] = 0x0F;
    EXPECT_TRUE(RtpHeader::parse(two, ids));
}

TEST(RtpHeaderParse, ElementWalkStopsAndSkips) {
    const auto ids = ExtensionIds::default_mapping();
    // Wraps raw one-byte-form elements in a minimal packet. Takes them by value because it pads
    // them to whole words before storing the word count in the low length byte.
    auto parse_block = [&](Bytes elems) {
        Bytes b = {0x90, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xBE, 0xDE, 0, 0};
        while (elems.size() % 4) elems.push_back(0);
        b[15] = static_cast<std::uint8_t>(elems.size() / 4);
        b.insert(b.end(), elems.begin(), elems.end());
        return RtpHeader::parse(b, ids);
    };
    // TWCC, then 0xF5 ends the walk, the audio level after it is not read.
    auto p = parse_block({0x31, 0x00, 0x07, 0xF5, 0x10, 0x8A});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ext_vals.transport_cc, 7);
    EXPECT_FALSE(p->ext_vals.audio_level);
    // An element longer than the rest of the block ends the walk.
    p = parse_block({0x31, 0x00, 0x09, 0x4F, 'a', 'b'});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ext_vals.transport_cc, 9);
    EXPECT_FALSE(p->ext_vals.mid);
    // Padding, an unmapped id, id 0 with a length and a short TWCC value are passed over.
    p = parse_block({0x00, 0x51, 1, 2, 0x01, 9, 9, 0x30, 5, 0x10, 0x85});
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->ext_vals.transport_cc);
    EXPECT_EQ(p->ext_vals.audio_level, -5);
    EXPECT_EQ(p->ext_vals.voice_activity, true);
    // A mid that is not UTF-8 is ignored.
    p = parse_block({0x41, 0xC3, 0x28});
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->ext_vals.mid);
}

TEST(RtpPadding, RoundsToSixteenAndMarksLength) {
    struct Case {
        std::uint8_t n;
        // 255 would round up to 256, which the one-byte count cannot hold, so it falls to 240.
        std::size_t pad;
    } cases[] = {{16, 16}, {17, 32}, {200, 208}, {255, 240}, {240, 240}};
    for (const auto& c : cases) {
        Bytes buf(300, 0xEE);
        buf[0] = 0x90;
        EXPECT_EQ(write_padding(buf, 16, c.n), c.pad);
        // Padding sets bit 0x20 in the first byte: 0x90 becomes 0xB0.
        EXPECT_EQ(buf[0], 0xB0);
        EXPECT_EQ(buf[16 + c.pad - 1], c.pad);
        EXPECT_EQ(buf[16], c.pad == 1 ? c.pad : 0);
    }
}

TEST(AbsSendTime, ExtendsToLatestMatchingInstant) {
    // Arrival phase p; a send phase just after p lies nearly 64 s before arrival.
    const Instant arrival = already_happened() + 3000s + 123456us;
    const auto unix = instant_to_unix_duration(arrival);
    const auto phase =
        std::chrono::duration_cast<std::chrono::microseconds>(unix).count() % 64000000;
    const Instant parsed_after =
        already_happened() + std::chrono::microseconds((phase + 1000) % 64000000);
    const Instant sent = extend_abs_send_time(parsed_after, arrival);
    EXPECT_LE(sent, arrival);
    // A phase 1 ms ahead of arrival cannot be from this cycle, since the result may not pass
    // arrival. It falls one cycle back, 63.999 s earlier.
    EXPECT_NEAR(std::chrono::duration<double>(arrival - sent).count(), 64.0 - 0.001, 1e-5);
    const Instant parsed_before =
        already_happened() + std::chrono::microseconds(phase - std::min<long>(phase, 2000));
    const Instant sent2 = extend_abs_send_time(parsed_before, arrival);
    EXPECT_LE(sent2, arrival);
    EXPECT_LT(arrival - sent2, 3ms);
}

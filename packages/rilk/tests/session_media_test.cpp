// The session outside RTP mode: received packets come out as assembled frames.
#include <gtest/gtest.h>

#include <vector>

#include "rilk/rtc.hpp"
#include "rilk/testing/session_link.hpp"

using namespace rilk;
using namespace rilk::testing;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;
const Ssrc kVideo{0x4444};
const Ssrc kAudio{0x5555};
// The codec table of a fresh RtcConfig is left as it is, so these numbers must be the ones it
// gives VP8, H.264 and Opus.
const Pt kVp8{96};
const Pt kH264{127};
const Pt kOpus{111};

// A protected packet from the peer with the marker as given.
Bytes marked_packet(SessionLink& link, Ssrc ssrc, Pt pt, std::uint16_t seq, std::uint32_t ts,
                    const Bytes& payload, bool marker, ExtensionSet ext = {}) {
    RtpHeader h;
    h.payload_type = pt;
    h.sequence_number = seq;
    h.timestamp = ts;
    h.ssrc = ssrc;
    h.marker = marker;
    h.ext_vals = std::move(ext);
    h.has_extension = true;
    Bytes buf(2000);
    // The header is written first because its length depends on the extensions; the payload goes
    // right behind it and the resize cuts the unused rest. Header and payload together must fit in
    // the 2000 bytes.
    const std::size_t hl = h.write_to(buf, link.peer_ids);
    std::copy(payload.begin(), payload.end(), buf.begin() + static_cast<std::ptrdiff_t>(hl));
    buf.resize(hl + payload.size());
    // The plain 16-bit number is passed on with no wrap added, so the tests here do not let a
    // stream cross the wrap.
    return link.peer_srtp_tx->protect_rtp(buf, hl, seq);
}

// Declares one video and one audio stream before the connection is made, both without a repair
// SSRC; a test that needs one declares its own stream.
struct MediaLink : SessionLink {
    MediaLink() : SessionLink(RtcConfig::new_()) {
        auto api = rtc->direct_api();
        api.add_media(Mid::from("v"), MediaType::Video);
        api.add_media(Mid::from("a"), MediaType::Audio);
        api.declare_stream_rx(Mid::from("v"), kVideo, std::nullopt, std::nullopt);
        api.declare_stream_rx(Mid::from("a"), kAudio, std::nullopt, std::nullopt);
    }
    void send(Ssrc ssrc, Pt pt, std::uint16_t seq, std::uint32_t ts, const Bytes& payload,
              bool marker, ExtensionSet ext = {}) {
        // Draining after every packet brings out its events before the next one goes in, so a test
        // can check what each packet released.
        feed_rtc(marked_packet(*this, ssrc, pt, seq, ts, payload, marker, std::move(ext)));
        drain_rtc();
    }
    std::vector<const MediaData*> frames() const { return events_of<MediaData>(); }
};

}  // namespace

TEST(RtcMediaMode, FramesComeOutAssembledAndInOrder) {
    MediaLink link;
    ASSERT_TRUE(link.connect());
    // A whole frame goes first, so that packet 10 follows a known number. The first 0x10 is the
    // VP8 descriptor with its start bit; the next byte opens the frame itself, where an even value
    // marks a key frame.
    link.send(kVideo, kVp8, 9, 0, {0x10, 0x10, 0xA0}, true);
    link.events.clear();
    // VP8 frame 1 in two packets, its second packet late behind frame 2; Opus packets between.
    link.send(kVideo, kVp8, 10, 3000, {0x10, 0x10, 0xA1}, false);
    link.send(kAudio, kOpus, 500, 960, {0x78, 0x01}, true);
    link.send(kVideo, kVp8, 12, 6000, {0x10, 0x11, 0xB1}, true);
    EXPECT_TRUE(link.frames().size() == 1u);  // the audio frame; video waits for packet 11
    // The descriptor 0x00 has no start bit, so this continues the frame of packet 10; the marker
    // ends it, and frames 1 and 2 come out together.
    link.send(kVideo, kVp8, 11, 3000, {0x00, 0xA2}, true);
    link.send(kAudio, kOpus, 501, 1920, {0x78, 0x02}, false);

    const auto frames = link.frames();
    ASSERT_EQ(frames.size(), 4u);
    struct Want {
        const char* mid;
        Pt pt;
        std::uint64_t first, last;
        Bytes data;
        bool key, talk_spurt;
    };
    // Sorted by release: audio 500 came out while video waited. Descriptors are gone from the
    // data, 0x10 against 0x11 tells a key frame from a delta frame, and the talk spurt flag
    // follows the Opus marker.
    const std::vector<Want> want = {
        {"a", kOpus, 500, 500, {0x78, 0x01}, false, true},
        {"v", kVp8, 10, 11, {0x10, 0xA1, 0xA2}, true, false},
        {"v", kVp8, 12, 12, {0x11, 0xB1}, false, false},
        {"a", kOpus, 501, 501, {0x78, 0x02}, false, false},
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        const MediaData& f = *frames[i];
        EXPECT_EQ(f.mid, Mid::from(want[i].mid));
        EXPECT_EQ(f.pt, want[i].pt);
        EXPECT_EQ(f.params.pt, want[i].pt);
        // The range holds extended numbers, so only the low 16 bits are compared with what was
        // sent.
        EXPECT_EQ(f.seq_range.first % 65536, want[i].first);
        EXPECT_EQ(f.seq_range.second % 65536, want[i].last);
        EXPECT_EQ(f.data, want[i].data);
        EXPECT_EQ(is_keyframe(f.codec_extra), want[i].key);
        EXPECT_EQ(f.audio_start_of_talk_spurt, want[i].talk_spurt);
        EXPECT_TRUE(f.contiguous);
    }
    EXPECT_TRUE(link.events_of<event::RtpPacket>().empty());
    EXPECT_FALSE(link.error);
}

TEST(RtcMediaMode, DepacketizingFailureIsReportedOnceAndTheSessionGoesOn) {
    SessionLink link(RtcConfig::new_());
    auto api = link.rtc->direct_api();
    api.add_media(Mid::from("v"), MediaType::Video);
    api.declare_stream_rx(Mid::from("v"), kVideo, std::nullopt, std::nullopt);
    ASSERT_TRUE(link.connect());
    link.events.clear();
    // NAL type 30 is no H.264 packet type.
    link.feed_rtc(marked_packet(link, kVideo, kH264, 1, 0, {0x1E, 0x01}, true));
    // Events before it (the stream's first packet resumes it) come out first.
    std::optional<RtcError> failure;
    // Polls by hand so that the error is caught here; link.error is then checked at the end for
    // later failures only. The bound keeps a session that gives no timeout from hanging the test.
    for (int i = 0; i < 100; ++i) {
        auto out = link.rtc->poll_output();
        if (!out) {
            failure = out.error();
            break;
        }
        if (out->timeout()) break;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), RtcError::Kind::Packet);
    EXPECT_EQ(
        failure->text(),
        RtcError::packet(Mid::from("v"), kH264, PacketError::nalu_type_is_not_handled(30)).text());
    EXPECT_TRUE(link.rtc->is_alive());
    // 0x65 has type 5 in its low five bits, a single NAL unit, so it comes out whole behind a
    // four-byte start code.
    link.feed_rtc(marked_packet(link, kVideo, kH264, 2, 3000, {0x65, 0x88}, true));
    link.drain_rtc();
    ASSERT_EQ(link.events_of<MediaData>().size(), 1u);
    EXPECT_EQ(link.events_of<MediaData>()[0]->data, (Bytes{0, 0, 0, 1, 0x65, 0x88}));
    EXPECT_FALSE(link.error) << link.error->text();
}

TEST(RtcMediaMode, PausedStreamDropsItsPartialFrame) {
    MediaLink link;
    ASSERT_TRUE(link.connect());
    link.send(kVideo, kVp8, 10, 0, {0x10, 0x10, 0xA1}, false);
    link.events.clear();
    link.run_for(2s);  // the stream pauses and its buffer goes
    const auto paused = link.events_of<event::StreamPaused>();
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_TRUE(paused[0]->paused);
    // The rest of the frame alone is no frame; the next whole frame comes out.
    link.send(kVideo, kVp8, 11, 0, {0x00, 0xA2}, true);
    EXPECT_TRUE(link.frames().empty());
    link.send(kVideo, kVp8, 12, 3000, {0x10, 0x11, 0xB1}, true);
    ASSERT_EQ(link.frames().size(), 1u);
    EXPECT_EQ(link.frames()[0]->data, (Bytes{0x11, 0xB1}));
}

TEST(RtcMediaMode, NewSsrcOfAStreamStartsAFreshBuffer) {
    // Streams declared from packets by their mid: a second SSRC takes the stream over, and the
    // first one's partial frame does not join packets of the second.
    MediaLink link;
    ASSERT_TRUE(link.connect());
    link.events.clear();
    link.rtc->direct_api().add_media(Mid::from("w"), MediaType::Video);
    ExtensionSet w;
    w.mid = Mid::from("w");
    link.send(Ssrc(0x6001), kVp8, 100, 9000, {0x10, 0x10, 0xA1}, false, w);
    // Number and timestamp fit the packet before it, so the two would make a whole frame if the
    // buffer were kept; only the SSRC differs.
    link.send(Ssrc(0x6002), kVp8, 101, 9000, {0x00, 0xA2}, true, w);
    EXPECT_TRUE(link.frames().empty());
    link.send(Ssrc(0x6002), kVp8, 102, 12000, {0x10, 0x11, 0xB1}, true, w);
    ASSERT_EQ(link.frames().size(), 1u);
    EXPECT_EQ(link.frames()[0]->mid, Mid::from("w"));
    EXPECT_EQ(link.frames()[0]->data, (Bytes{0x11, 0xB1}));
}

TEST(RtcMediaMode, RetransmissionFillsTheGapBeforeTheHeldFrame) {
    SessionLink link(RtcConfig::new_());
    auto api = link.rtc->direct_api();
    api.add_media(Mid::from("v"), MediaType::Video);
    const Ssrc repair{0x4445};
    api.declare_stream_rx(Mid::from("v"), kVideo, repair, std::nullopt);
    ASSERT_TRUE(link.connect());
    link.events.clear();
    // The marker is always set, so each packet is a whole frame.
    auto send = [&](Ssrc ssrc, Pt pt, std::uint16_t seq, std::uint32_t ts, const Bytes& p) {
        link.feed_rtc(marked_packet(link, ssrc, pt, seq, ts, p, true));
        link.drain_rtc();
    };
    send(kVideo, kVp8, 1, 0, {0x10, 0x10, 0xA0});
    send(kVideo, kVp8, 3, 6000, {0x10, 0x11, 0xC0});  // 2 is lost: 3 waits
    ASSERT_EQ(link.events_of<MediaData>().size(), 1u);
    // The repair (payload type 97) carries the original sequence number first.
    send(repair, Pt(97), 700, 3000, {0x00, 0x02, 0x10, 0x11, 0xB0});
    const auto frames = link.events_of<MediaData>();
    // The repaired frame releases the held one too: frame 1 from before, then 2, then 3.
    ASSERT_EQ(frames.size(), 3u);
    // The two bytes 0x00 0x02 name packet 2, and the descriptor 0x10 is taken off as well, which
    // leaves 0x11 0xB0.
    EXPECT_EQ(frames[1]->data, (Bytes{0x11, 0xB0}));
    EXPECT_EQ(frames[1]->seq_range.first % 65536, 2u);
    EXPECT_EQ(frames[2]->data, (Bytes{0x11, 0xC0}));
    EXPECT_TRUE(frames[1]->contiguous);
    EXPECT_TRUE(frames[2]->contiguous);
}

// What a join takes from the room's codec profile: the audio and video payload types
// (against the media session's codec table), the encoder settings, and the OPEN_SLOTS
// message.

#include <gtest/gtest.h>

#include "join_rules.hpp"
#include "sylde/call/call.hpp"

using namespace sylde;

namespace {

// The payload type is 32 bits wide here, so a case can offer a value such as 256 that the one-byte
// result cannot hold. The clock rate is the same for every codec, which leaves the mime type and
// the payload type as the only things a case varies.
VideoCodec video(std::string mime, std::uint32_t pt) {
    return VideoCodec{std::move(mime), pt, 90000, {}};
}

AudioCodec opus(std::uint32_t pt) {
    AudioCodec codec;
    codec.mime_type = "audio/opus";
    codec.payload_type = pt;
    codec.clock_rate = 48000;
    codec.channels = 2;
    return codec;
}

}  // namespace

// The codec is chosen first and its range checked after. With VP8 at 96 and H264 at 256, H264 wins
// and the result is empty; it does not fall back to the 96 that would have fitted.
TEST(FindH264PayloadType, FirstH264IgnoringCaseElseFirstCodec) {
    struct Case {
        const char* name;
        std::vector<VideoCodec> codecs;
        std::optional<std::uint8_t> want;
    } cases[] = {
        {"VP8 then capital H264", {video("video/VP8", 96), video("VIDEO/H264", 102)}, 102},
        {"the first of two H264", {video("video/h264", 125), video("video/H264", 127)}, 125},
        {"VP8 alone", {video("video/VP8", 96)}, 96},
        {"empty", {}, std::nullopt},
        {"longer mime is no match", {video("video/VP8", 96), video("video/h2645", 102)}, 96},
        {"chosen type above 255", {video("video/VP8", 96), video("video/H264", 256)}, std::nullopt},
        {"first codec above 255", {video("video/VP8", 300)}, std::nullopt},
        {"255 is kept", {video("video/h264", 255)}, 255},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_h264_payload_type(c.codecs), c.want) << c.name;
    }
}

TEST(JoinAudioPayloadType, RangeThenTheSessionsCodecTable) {
    CodecProfile profile;
    // Folds success and failure into one string, so a single comparison checks both the outcome
    // and its value or message. Each call replaces the profile's whole audio list, so nothing
    // carries over from the call before.
    auto error_of = [&](std::vector<AudioCodec> audio) {
        profile.audio = std::move(audio);
        auto pt = audio_payload_type(profile);
        return pt ? std::string("ok ") + std::to_string(*pt) : pt.error().to_string();
    };
    // Missing audio is an error that names its cause, whereas an empty video list gives just an
    // empty result.
    EXPECT_EQ(error_of({}), "signaling protocol error: codec profile without audio");
    EXPECT_EQ(error_of({opus(256)}), "signaling protocol error: payload type out of range");
    // 255 passes the range check, but no RTP packet can carry it.
    EXPECT_EQ(error_of({opus(255)}),
              "signaling protocol error: unsupported audio payload type 255");
    // 96 is a video entry of the table, 100 none at all: every frame would be refused.
    EXPECT_EQ(error_of({opus(96)}), "signaling protocol error: unsupported audio payload type 96");
    EXPECT_EQ(error_of({opus(100)}),
              "signaling protocol error: unsupported audio payload type 100");
    EXPECT_EQ(error_of({opus(111)}), "ok 111");
    // Only the first codec counts.
    EXPECT_EQ(error_of({opus(100), opus(111)}),
              "signaling protocol error: unsupported audio payload type 100");
    // The 300 would fail the range check if it were looked at, so this also shows that later
    // codecs are not validated.
    EXPECT_EQ(error_of({opus(111), opus(300)}), "ok 111");
}

TEST(JoinVideoPayloadType, NoneUnlessTheSessionCanSendIt) {
    EXPECT_EQ(video_payload_type({video("video/H264", 102)}), 102);
    // VP8 comes first, yet the lower-case H264 entry is taken, and its 127 is then accepted by the
    // session's table.
    EXPECT_EQ(video_payload_type({video("video/VP8", 96), video("video/h264", 127)}), 127);
    EXPECT_EQ(video_payload_type({video("video/H264", 111)}), std::nullopt);  // the Opus entry
    EXPECT_EQ(video_payload_type({video("video/H264", 104)}), std::nullopt);  // no entry
    EXPECT_EQ(video_payload_type({}), std::nullopt);
}

TEST(JoinOpusSettings, FromTheFirstAudioCodec) {
    AudioCodec codec = opus(111);
    codec.max_average_bitrate = 0;
    codec.dred_duration_ms = 100;
    codec.use_inband_fec = true;
    codec.use_dtx = true;
    codec.use_cbr = false;
    auto settings = opus_settings(codec);
    // A maximum average bitrate of 0 counts as unset and gives 64000; a nonzero value such as the
    // 32000 below is passed through.
    EXPECT_EQ(settings.bitrate, 64000u);
    EXPECT_EQ(settings.dred_duration_ms, 100u);
    EXPECT_TRUE(settings.inband_fec);
    EXPECT_TRUE(settings.dtx);
    EXPECT_FALSE(settings.cbr);
    codec.max_average_bitrate = 32000;
    // CBR and DTX swap values between the two rounds, so a setting that was hard-wired or read
    // from the other's field would fail.
    codec.use_cbr = true;
    codec.use_dtx = false;
    settings = opus_settings(codec);
    EXPECT_EQ(settings.bitrate, 32000u);
    EXPECT_TRUE(settings.cbr);
    EXPECT_FALSE(settings.dtx);
}

TEST(OpenSlotsMessage, AsksForFiveSlots) {
    const auto message = open_slots_message();
    EXPECT_EQ(message.op, "OPEN_SLOTS");
    // Must be fatal, because the next line dereferences the optional.
    ASSERT_TRUE(message.d.has_value());
    EXPECT_EQ(message.d->dump(), R"({"count":5})");
}

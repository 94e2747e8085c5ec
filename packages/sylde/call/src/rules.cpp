/*
 * Turns a room's codec profile into the values a join works with: the audio and video payload
 * types and the Opus encoder settings. Both payload types arrive as wide integers, are range
 * checked before narrowing, and are then looked up in the default codec table of the transport.
 * Audio is required, so its problems are errors, while video is optional and its problems yield an
 * empty value. The functions hold no state.
 */
#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "join_rules.hpp"
#include "rilk/config/payload.hpp"
#include "sylde/call/call.hpp"

namespace sylde {
namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

std::expected<std::uint8_t, VoiceError> audio_payload_type(const CodecProfile& profile) {
    if (profile.audio.empty())
        return std::unexpected(VoiceError::protocol("codec profile without audio"));
    const std::uint32_t pt = profile.audio.front().payload_type;
    // Must come before the cast to eight bits: 300 would otherwise wrap to 44 and be looked up as
    // a different payload type.
    if (pt > 255) return std::unexpected(VoiceError::protocol("payload type out of range"));
    // The media session's codec table is the transport's default one; an Opus payload
    // type outside it would have every frame refused by the send stream.
    const auto table = rilk::default_codec_config();
    const auto* entry = rilk::find_payload(table, rilk::Pt(static_cast<std::uint8_t>(pt)));
    if (entry == nullptr || entry->codec != rilk::CodecKind::Opus)
        return std::unexpected(
            VoiceError::protocol(fmt::format("unsupported audio payload type {}", pt)));
    return static_cast<std::uint8_t>(pt);
}

OpusSettings opus_settings(const AudioCodec& codec) {
    OpusSettings opus;
    opus.bitrate = codec.max_average_bitrate == 0 ? 64000 : codec.max_average_bitrate;
    opus.dred_duration_ms = codec.dred_duration_ms;
    opus.inband_fec = codec.use_inband_fec;
    opus.dtx = codec.use_dtx;
    opus.cbr = codec.use_cbr;
    return opus;
}

std::optional<std::uint8_t> find_h264_payload_type(const std::vector<VideoCodec>& codecs) {
    if (codecs.empty()) return std::nullopt;
    // The first codec stands in when none is H.264. With VP8 at 96 and H264 at 102 the result is
    // 102; with VP8 at 96 alone it is 96. The first H.264 entry wins when there are several.
    const VideoCodec* chosen = &codecs.front();
    for (const auto& codec : codecs) {
        if (equals_ascii_nocase(codec.mime_type, "video/h264")) {
            chosen = &codec;
            break;
        }
    }
    // An out-of-range value on the chosen codec ends the search; no other codec is tried.
    if (chosen->payload_type > 255) return std::nullopt;
    return static_cast<std::uint8_t>(chosen->payload_type);
}

std::optional<std::uint8_t> video_payload_type(const std::vector<VideoCodec>& codecs) {
    auto pt = find_h264_payload_type(codecs);
    if (!pt) return std::nullopt;
    // As for audio: a payload type the session's codec table lacks could never be sent,
    // so the room counts as one without video.
    const auto table = rilk::default_codec_config();
    const auto* entry = rilk::find_payload(table, rilk::Pt(*pt));
    // Any entry other than Opus passes as video, so a number the table uses for Opus is refused
    // even if the room lists it under video.
    if (entry == nullptr || entry->codec == rilk::CodecKind::Opus) return std::nullopt;
    return pt;
}

// The count is a request; Call::join sets up whatever slots SLOTS_OPENED lists.
SignalingMessage open_slots_message() {
    return SignalingMessage::new_("OPEN_SLOTS", SignalJson{{"count", 5}});
}

}  // namespace sylde

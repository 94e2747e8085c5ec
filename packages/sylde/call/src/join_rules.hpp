#pragma once
// What a join takes from the room's codec profile.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "sylde/audio/capture.hpp"
#include "sylde/core/error.hpp"
#include "sylde/signaling/payloads.hpp"

namespace sylde {

// The first audio codec's payload type: protocol errors for no audio codec, a value
// above 255, or one that the media session's codec table has no Opus entry for.
std::expected<std::uint8_t, VoiceError> audio_payload_type(const CodecProfile& profile);

// Encoder settings from an audio codec (bitrate 64000 when the codec gives 0).
OpusSettings opus_settings(const AudioCodec& codec);

// The room's video payload type for the own share: find_h264_payload_type, none when the
// media session's codec table has no video entry for it.
std::optional<std::uint8_t> video_payload_type(const std::vector<VideoCodec>& codecs);

}  // namespace sylde

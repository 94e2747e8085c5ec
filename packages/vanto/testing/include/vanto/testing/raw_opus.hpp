#pragma once
// libopus used directly, past our handles: an independent encoder and decoder for tests
// and benchmarks. Mono, 48 kHz, 20 ms (960-sample) frames, VoIP application.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace vanto::testing {

using Packet = std::vector<std::uint8_t>;

struct RawEncoderSettings {
    std::optional<int> bitrate;     // bits per second; libopus's choice when unset
    std::optional<int> complexity;  // 0..10; libopus's default when unset
};

// One packet per whole 20 ms frame of `pcm` (a partial last frame is left out), or the
// libopus error code of the first failure.
std::expected<std::vector<Packet>, int> raw_opus_encode(std::span<const float> pcm,
                                                        RawEncoderSettings settings = {});

// The packets' signal, concatenated; fails with the libopus error code, or with
// OPUS_INTERNAL_ERROR when a packet does not hold exactly one 20 ms frame.
std::expected<std::vector<float>, int> raw_opus_decode(std::span<const Packet> packets);

}  // namespace vanto::testing

#pragma once
// Codec configuration of a session: one entry per payload type, and the default table.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rilk/core/id.hpp"
#include "rilk/packet/packetizer.hpp"

namespace rilk {

// Format parameters; the transport itself reads only sprop_max_don_diff.
struct FormatParams {
    std::optional<std::uint32_t> profile_level_id;    // H.264
    std::optional<std::uint32_t> profile_id;          // VP9
    std::optional<std::uint16_t> sprop_max_don_diff;  // H.265: set and non-zero gives DONL
    std::optional<std::uint8_t> min_ptime;            // milliseconds
    std::optional<std::uint8_t> packetization_mode;   // H.264
    std::optional<std::uint8_t> value_a;
    std::optional<std::uint8_t> value_b;
    std::optional<std::uint8_t> value_c;
    std::optional<bool> use_inband_fec;
    std::optional<bool> level_asymmetry_allowed;
    std::optional<bool> switch_a;
    std::optional<bool> switch_b;
    std::optional<bool> switch_c;
    std::optional<bool> switch_d;
    friend bool operator==(const FormatParams&, const FormatParams&) = default;
};

struct PayloadSpec {
    Pt pt{};
    std::optional<Pt> resend;  // payload type of the RTX stream
    CodecKind codec = CodecKind::Unknown;
    Frequency clock_rate = Frequency::kVideo;
    std::optional<std::uint8_t> channels;
    FormatParams format;
    // RTCP feedback switches, carried for the caller.
    bool fb_transport_cc = false;
    bool fb_nack = false;
    bool fb_pli = false;
    bool fb_fir = false;
    bool fb_remb = false;
    bool fb_other = false;
    friend bool operator==(const PayloadSpec&, const PayloadSpec&) = default;
};

inline bool is_audio_codec(CodecKind k) {
    return k == CodecKind::Opus || k == CodecKind::G7xxFirst || k == CodecKind::G7xxSecond;
}

// The 13 default entries: Opus, VP8, seven H.264, H.265, two VP9, AV1.
std::vector<PayloadSpec> default_codec_config();

// The entry of a payload type, or nullptr.
const PayloadSpec* find_payload(std::span<const PayloadSpec> codecs, Pt pt);

}  // namespace rilk

/*
 * Builds the default codec list with its payload types, formats and feedback flags, and finds an
 * entry by payload type. Two helpers fill in what the video entries share, and the list function
 * sets what differs.
 */
#include "rilk/config/payload.hpp"

namespace rilk {
namespace {

PayloadSpec video(CodecKind kind, std::uint8_t pt, std::uint8_t resend) {
    PayloadSpec s;
    s.pt = Pt(pt);
    s.resend = Pt(resend);
    s.codec = kind;
    s.clock_rate = Frequency::kVideo;
    s.fb_transport_cc = s.fb_nack = s.fb_pli = s.fb_fir = s.fb_remb = true;
    return s;
}

PayloadSpec h264(std::uint8_t pt, std::uint8_t resend, std::uint32_t profile, std::uint8_t mode) {
    PayloadSpec s = video(CodecKind::H264, pt, resend);
    s.format.profile_level_id = profile;
    s.format.packetization_mode = mode;
    s.format.level_asymmetry_allowed = true;
    return s;
}

}  // namespace

// No payload type occurs twice, whether as main or resend number. Keep additions distinct, since
// the lookup stops at the first match.
std::vector<PayloadSpec> default_codec_config() {
    std::vector<PayloadSpec> out;
    PayloadSpec opus;
    opus.pt = Pt(111);
    opus.codec = CodecKind::Opus;
    opus.clock_rate = Frequency::kOpus;
    opus.channels = 2;
    opus.format.min_ptime = 10;
    opus.format.use_inband_fec = true;
    // Opus gets no resend payload type and, of the feedback flags, only this one.
    opus.fb_transport_cc = true;
    out.push_back(opus);
    out.push_back(video(CodecKind::Vp8, 96, 97));
    out.push_back(h264(127, 121, 0x42001f, 1));
    out.push_back(h264(125, 107, 0x42001f, 0));
    out.push_back(h264(108, 109, 0x42e01f, 1));
    out.push_back(h264(124, 120, 0x42e01f, 0));
    out.push_back(h264(123, 119, 0x4d001f, 1));
    out.push_back(h264(35, 36, 0x4d001f, 0));
    out.push_back(h264(114, 115, 0x64001f, 1));
    PayloadSpec h265 = video(CodecKind::H265, 102, 103);
    h265.format.level_asymmetry_allowed = false;
    h265.format.switch_a = false;
    out.push_back(h265);
    PayloadSpec vp9a = video(CodecKind::Vp9, 98, 99);
    vp9a.format.profile_id = 0;
    out.push_back(vp9a);
    PayloadSpec vp9b = video(CodecKind::Vp9, 100, 101);
    vp9b.format.profile_id = 2;
    out.push_back(vp9b);
    out.push_back(video(CodecKind::Av1, 45, 46));
    return out;
}

// Compares the main number only: in the default list 96 finds VP8, while its resend number 97
// gives null. The pointer refers to the caller's storage and must not outlive it.
const PayloadSpec* find_payload(std::span<const PayloadSpec> codecs, Pt pt) {
    for (const auto& c : codecs) {
        if (c.pt == pt) return &c;
    }
    return nullptr;
}

}  // namespace rilk

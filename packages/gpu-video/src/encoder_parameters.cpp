/*
 * Turns a caller's encoder request into concrete settings by checking it against what the device
 * reported for the chosen codec and profile. The two public check functions pick a capability
 * record and pass it to one shared routine, which fills in defaults, rejects values outside the
 * device's limits and returns either the settings or an error. A zero or absent value in several
 * request fields leaves the choice to that routine, and the function that builds a ready-made
 * request relies on this. Nothing is kept between calls.
 */
#include "gpu_video/encoder_parameters.hpp"

#include <fmt/format.h>

namespace tavro::gpu_video {

std::string Rational::debug() const {
    return fmt::format("Rational {{ numerator: {}, denominator: {} }}", numerator, denominator);
}

// The nanosecond part is cut down to whole milliseconds, not rounded: 1 s and 500999999 ns give
// 1500. The arithmetic is 32-bit unsigned, so the result is modulo 2^32 milliseconds, about 49
// days.
std::uint32_t Duration::millis() const {
    return static_cast<std::uint32_t>(seconds) * 1000u + nanoseconds / 1000000u;
}

std::string_view profile_name(H264Profile p) {
    switch (p) {
        case H264Profile::Baseline:
            return "Baseline";
        case H264Profile::Main:
            return "Main";
        case H264Profile::High:
            break;
    }
    return "High";
}

// These are the profile_idc numbers of the H.264 standard, not the enumerator values. High leaves
// the switch and returns at the end, so the function has a result on each path.
std::uint32_t profile_idc(H264Profile p) {
    switch (p) {
        case H264Profile::Baseline:
            return 66;
        case H264Profile::Main:
            return 77;
        case H264Profile::High:
            break;
    }
    return 100;
}

namespace {

// Joins the set bits with " | " for error messages. Bits without a name are added as one hex
// number, so 0xA reads "CBR | 0x8"; a mask of zero gives an empty string.
std::string mode_names(VkVideoEncodeRateControlModeFlagsKHR modes) {
    std::string out;
    auto add = [&](const std::string& s) {
        if (!out.empty()) out += " | ";
        out += s;
    };
    if (modes & VK_VIDEO_ENCODE_RATE_CONTROL_MODE_DISABLED_BIT_KHR) add("DISABLED");
    if (modes & VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR) add("CBR");
    if (modes & VK_VIDEO_ENCODE_RATE_CONTROL_MODE_VBR_BIT_KHR) add("VBR");
    // 7 covers the three bits named above, so a newly named mode must also be taken out of this
    // mask or it would be printed twice.
    VkVideoEncodeRateControlModeFlagsKHR rest = modes & ~7u;
    if (rest != 0) add(fmt::format("{:#x}", rest));
    return out;
}

// A null record means the codec is not available at all, while a record that points to an empty
// optional means that only this profile is missing; the two give different errors. The checks run
// in a fixed order and the first failure is the one reported.
std::expected<EncoderSettings, EncoderError> check(
    const std::optional<EncodeProfileCapabilities>* record, std::string_view name,
    const EncoderParameters& p, bool h265) {
    if (record == nullptr) return std::unexpected(EncoderError::unsupported());
    if (!*record) return std::unexpected(EncoderError::profile(std::string(name)));
    const EncodeProfileCapabilities& caps = **record;
    EncoderSettings s;
    std::uint32_t n = static_cast<std::uint32_t>(caps.quality_levels.size());
    switch (p.quality) {
        case EncoderQuality::HighQuality:
            // Quality levels are indexed from 0 to n - 1, and this picks the last. Without the
            // test for zero, n - 1 would wrap to 4294967295.
            s.quality_level = n == 0 ? 0 : n - 1;
            s.tuning_mode = VK_VIDEO_ENCODE_TUNING_MODE_HIGH_QUALITY_KHR;
            break;
        case EncoderQuality::Balanced:
            // The middle level, rounded up when n is even: n = 4 gives 2, n = 3 gives 1, and n = 1
            // or 0 gives 0.
            s.quality_level = n / 2;
            s.tuning_mode = VK_VIDEO_ENCODE_TUNING_MODE_DEFAULT_KHR;
            break;
        case EncoderQuality::LowLatency:
            s.quality_level = 0;
            s.tuning_mode = VK_VIDEO_ENCODE_TUNING_MODE_LOW_LATENCY_KHR;
            break;
    }
    // With no reported levels the index 0 is not below n, so s.quality keeps its constructed value
    // and the lookup never reads past the list.
    if (s.quality_level < n) s.quality = caps.quality_levels[s.quality_level];
    // The caller's period wins, then the one the device prefers at this quality level, then 30.
    // Zero means "not given" in both sources, so s.quality has to be filled before this line.
    s.idr_period = p.idr_period != 0                     ? p.idr_period
                   : s.quality.preferred_idr_period != 0 ? s.quality.preferred_idr_period
                                                         : 30;
    const auto& v = caps.video_capabilities;
    // Both limits are inclusive, so a width equal to the minimum or the maximum is accepted.
    if (p.width < v.min_coded_extent.width || p.width > v.max_coded_extent.width)
        return std::unexpected(EncoderError::parameters(
            "width", fmt::format("Width is {}, should be between {} and {}.", p.width,
                                 v.min_coded_extent.width, v.max_coded_extent.width)));
    if (p.height < v.min_coded_extent.height || p.height > v.max_coded_extent.height)
        return std::unexpected(EncoderError::parameters(
            "height", fmt::format("Height is {}, should be between {} and {}.", p.height,
                                  v.min_coded_extent.height, v.max_coded_extent.height)));
    // Stays zero for EncoderDefault, which skips the support test below because no particular mode
    // was asked for.
    VkVideoEncodeRateControlModeFlagsKHR need = 0;
    switch (p.rate_control.kind) {
        case RateControl::Kind::EncoderDefault:
            break;
        case RateControl::Kind::VariableBitrate:
            need = VK_VIDEO_ENCODE_RATE_CONTROL_MODE_VBR_BIT_KHR;
            break;
        case RateControl::Kind::ConstantBitrate:
            need = VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR;
            break;
        case RateControl::Kind::Disabled:
            need = VK_VIDEO_ENCODE_RATE_CONTROL_MODE_DISABLED_BIT_KHR;
            break;
    }
    std::uint32_t modes = caps.encode_properties.rate_control_modes;
    if (need != 0 && (modes & need) == 0)
        return std::unexpected(EncoderError::parameters(
            "rate_control", fmt::format("Rate control has mode {}. Supported modes are: {}.",
                                        mode_names(need), mode_names(modes))));
    // At least one reference is allowed even when the device reports zero. A caller's count is
    // capped by d: asking for 16 with d = 4 gives 4. With no count from the caller, the preferred
    // L0 count is used if set, otherwise d.
    std::uint32_t d = std::max(1u, v.max_active_reference_pictures);
    s.references = p.max_references != 0 ? std::min(p.max_references, d)
                   : s.quality.preferred_max_l0_reference_count != 0
                       ? s.quality.preferred_max_l0_reference_count
                       : d;
    // Twice the numerator must stay representable: 2^31 doubled is 2^32, which would wrap to 0 in
    // 32 bits.
    if (p.framerate.numerator >= (1u << 31))
        return std::unexpected(
            EncoderError::parameters("framerate", "Framerate numerator * 2 must fit in u32"));
    if (p.framerate.numerator == 0)
        return std::unexpected(EncoderError::parameters(
            "framerate",
            fmt::format("Framerate is {}. The numerator should be != 0.", p.framerate.debug())));
    // A zero denominator would give the stream an undefined frame rate.
    if (p.framerate.denominator == 0)
        return std::unexpected(EncoderError::parameters(
            "framerate",
            fmt::format("Framerate is {}. The denominator should be != 0.", p.framerate.debug())));
    s.rate_control = p.rate_control;
    s.framerate_denominator = p.framerate.denominator;
    s.framerate_numerator = p.framerate.numerator;
    s.width = p.width;
    s.height = p.height;
    static constexpr VkVideoEncodeUsageFlagsKHR usage_bits[] = {0, 1, 2, 4, 8};
    // The enumerator value is the index, so EncoderUsage must stay within 0 to 4 and in step with
    // the table. An absent usage gives no hint.
    s.usage_hints = p.usage ? usage_bits[static_cast<int>(*p.usage)] : 0;
    s.content_hints = 0;
    s.inline_parameter_sets = p.inline_parameter_sets.value_or(true);
    s.limited_range = p.range.value_or(ColorRange::Limited) == ColorRange::Limited;
    // The H.265 path has a single profile and ignores the caller's H.264 choice.
    s.profile = h265 ? H264Profile::Main : p.profile;
    s.color_space = p.color_space.value_or(ColorSpace::Unspecified);
    return s;
}

}  // namespace

// The enumerator value of the profile indexes the capability array, in the same order that
// share_encoder_parameters reads it: 0 Baseline, 1 Main, 2 High.
std::expected<EncoderSettings, EncoderError> check_encoder_parameters_h264(
    const std::optional<EncodeProfiles>& profiles, const EncoderParameters& p) {
    if (!profiles || !profiles->h264) return std::unexpected(EncoderError::unsupported());
    return check(&(*profiles->h264)[static_cast<int>(p.profile)], profile_name(p.profile), p,
                 false);
}

std::expected<EncoderSettings, EncoderError> check_encoder_parameters_h265(
    const std::optional<EncodeProfiles>& profiles, const EncoderParameters& p) {
    if (!profiles || !profiles->h265_main) return std::unexpected(EncoderError::unsupported());
    return check(&*profiles->h265_main, "Main", p, true);
}

// Takes the highest H.264 profile that has a record, and returns nullopt when there is none.
// Width, height and frame rate are not set here.
std::optional<EncoderParameters> share_encoder_parameters(const EncodeCapabilities& caps,
                                                          RateControl rate_control) {
    if (!caps.h264) return std::nullopt;
    EncoderParameters p;
    if ((*caps.h264)[2])
        p.profile = H264Profile::High;
    else if ((*caps.h264)[1])
        p.profile = H264Profile::Main;
    else if ((*caps.h264)[0])
        p.profile = H264Profile::Baseline;
    else
        return std::nullopt;
    p.rate_control = rate_control;
    // Zero here and for max_references makes the check take the device's preference, or its own
    // fallback, instead of a fixed number.
    p.idr_period = 0;
    p.max_references = 0;
    p.quality = EncoderQuality::LowLatency;
    p.usage = EncoderUsage::Default;
    return p;
}

}  // namespace tavro::gpu_video

/*
 * Carries an encoder's configuration from the caller's wishes to values an encoder can use, and
 * defines what goes in and out of it. A caller fills EncoderParameters, a check function for the
 * codec compares them with the device's encode profiles, and the resulting EncoderSettings go to
 * the encoder's new_. After that, frames enter through encode as bytes or a texture and leave as
 * an EncodedChunk. The interfaces are split by codec and by input form, with the parameter set
 * getters in a base for each codec.
 */
#pragma once
// Encoder parameters, their check against the device's encode capabilities, the frames that
// cross the encoder interfaces and the interfaces themselves.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gpu/resources.hpp"
#include "gpu_video/adapter.hpp"
#include "gpu_video/errors.hpp"

namespace tavro::gpu_video {

// A fraction keeps rates such as 30000/1001 (about 29.97) exact, which a rounded number would not.
struct Rational {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 1;
    // "Rational { numerator: 30, denominator: 1 }"
    std::string debug() const;
};

// For example, 1 second and 500000000 nanoseconds give 1500 from millis, and a part below one
// millisecond is dropped. The result has 32 bits, so it can hold no more than about 49.7 days.
struct Duration {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    // seconds * 1000 + nanoseconds / 1000000 in 32-bit arithmetic
    std::uint32_t millis() const;
};

// The kind tells which rate fields count; a default-built value is EncoderDefault with all rates
// zero.
struct RateControl {
    enum class Kind { EncoderDefault, VariableBitrate, ConstantBitrate, Disabled };
    Kind kind = Kind::EncoderDefault;
    std::uint64_t average_bitrate = 0;  // VariableBitrate
    std::uint64_t max_bitrate = 0;      // VariableBitrate
    std::uint64_t bitrate = 0;          // ConstantBitrate
    Duration virtual_buffer_size{};

    // The braces fill the members by position, here and in constant. The three rates have the same
    // type, so reordering the fields would swap them without a compile error. For example,
    // variable(2000000, 4000000, buffer) sets average and max and leaves bitrate at 0.
    static RateControl variable(std::uint64_t average, std::uint64_t max, Duration buffer) {
        return {Kind::VariableBitrate, average, max, 0, buffer};
    }
    static RateControl constant(std::uint64_t rate, Duration buffer) {
        return {Kind::ConstantBitrate, 0, 0, rate, buffer};
    }
    static RateControl disabled() { return {Kind::Disabled}; }
};

enum class H264Profile { Baseline, Main, High };
std::string_view profile_name(H264Profile p);
std::uint32_t profile_idc(H264Profile p);

enum class EncoderQuality { HighQuality, Balanced, LowLatency };
enum class ColorRange { Full, Limited };
enum class ColorSpace { Unspecified, BT709, BT601Ntsc, BT601Pal };
enum class EncoderUsage { Default, Transcoding, Streaming, Recording, Conferencing };

struct EncoderParameters {
    // Width and height have no usable default, so the caller must set both.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Rational framerate{30, 1};
    RateControl rate_control{};
    std::uint32_t idr_period = 0;
    std::uint32_t max_references = 0;
    H264Profile profile = H264Profile::High;  // H.264 only
    EncoderQuality quality = EncoderQuality::Balanced;
    // Empty means the caller made no choice, which differs from false. The matching
    // EncoderSettings field is a plain bool, so the choice is settled by the time settings exist.
    std::optional<bool> inline_parameter_sets{};
    std::optional<ColorRange> range{};
    std::optional<ColorSpace> color_space{};
    std::optional<EncoderUsage> usage{};
};

struct EncoderSettings {
    RateControl rate_control;
    // The denominator is declared before the numerator, the reverse of Rational, so a positional
    // initializer must follow this order.
    std::uint32_t framerate_denominator = 1;
    std::uint32_t framerate_numerator = 30;
    std::uint32_t idr_period = 30;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t references = 1;
    std::uint32_t quality_level = 0;
    // Zero is Vulkan's default usage, meaning no hint is given.
    VkVideoEncodeUsageFlagsKHR usage_hints = 0;
    VkVideoEncodeTuningModeKHR tuning_mode = VK_VIDEO_ENCODE_TUNING_MODE_DEFAULT_KHR;
    VkVideoEncodeContentFlagsKHR content_hints = 0;
    bool inline_parameter_sets = true;
    // The two-valued ColorRange becomes a bool here: true for Limited, false for Full.
    bool limited_range = true;
    H264Profile profile = H264Profile::High;
    ColorSpace color_space = ColorSpace::Unspecified;
    // The quality level's properties, as the device reported them.
    EncodeQualityLevel quality{};
};

// Profiles are optional because a device may have none for encoding; a refusal comes back as an
// EncoderError, not as settings.
std::expected<EncoderSettings, EncoderError> check_encoder_parameters_h264(
    const std::optional<EncodeProfiles>& profiles, const EncoderParameters& p);
std::expected<EncoderSettings, EncoderError> check_encoder_parameters_h265(
    const std::optional<EncodeProfiles>& profiles, const EncoderParameters& p);

// The H.264 parameters of a screen share for a device's encode summary (width, height and
// framerate are the caller's); nothing when the device encodes no H.264 profile.
std::optional<EncoderParameters> share_encoder_parameters(const EncodeCapabilities& caps,
                                                          RateControl rate_control);

struct RawFrame {
    std::optional<std::uint64_t> pts;
    // With packed rows, a 1920x1080 frame takes 2073600 luma bytes and 1036800 chroma bytes,
    // 3110400 in all.
    std::vector<std::uint8_t> data;  // NV12: Y plane, then interleaved UV
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct EncodedChunk {
    std::optional<std::uint64_t> pts;
    std::vector<std::uint8_t> data;
    bool is_keyframe = false;
};

struct TextureFrame {
    std::optional<std::uint64_t> pts;
    // The frame holds a share, so the texture stays alive as long as the frame does. It carries no
    // size of its own, unlike RawFrame.
    std::shared_ptr<gpu::Texture> texture;
};

// The encoder interfaces: one object of a codec seen through its bytes or its texture form.
class H264ParameterSets {
  public:
    // Encoders are owned through pointers to these interfaces, so deletion must reach the derived
    // destructor.
    virtual ~H264ParameterSets() = default;
    virtual std::expected<std::vector<std::uint8_t>, VideoEncoderError> sps() = 0;
    virtual std::expected<std::vector<std::uint8_t>, VideoEncoderError> pps() = 0;
};

class BytesEncoder : public H264ParameterSets {
  public:
    virtual std::expected<EncodedChunk, VideoEncoderError> encode(const RawFrame& frame,
                                                                  bool force_keyframe) = 0;
};

class TextureEncoder : public H264ParameterSets {
  public:
    virtual std::expected<EncodedChunk, VideoEncoderError> encode(const TextureFrame& frame,
                                                                  bool force_keyframe) = 0;
};

// Unrelated to H264ParameterSets by inheritance, so an H.265 encoder can't be passed where an
// H.264 one is expected, even though the encode signatures match.
class H265ParameterSets {
  public:
    virtual ~H265ParameterSets() = default;
    virtual std::expected<std::vector<std::uint8_t>, VideoEncoderError> vps() = 0;
    virtual std::expected<std::vector<std::uint8_t>, VideoEncoderError> sps() = 0;
    virtual std::expected<std::vector<std::uint8_t>, VideoEncoderError> pps() = 0;
};

class H265BytesEncoder : public H265ParameterSets {
  public:
    virtual std::expected<EncodedChunk, VideoEncoderError> encode(const RawFrame& frame,
                                                                  bool force_keyframe) = 0;
};

class H265TextureEncoder : public H265ParameterSets {
  public:
    virtual std::expected<EncodedChunk, VideoEncoderError> encode(const TextureFrame& frame,
                                                                  bool force_keyframe) = 0;
};

}  // namespace tavro::gpu_video

#pragma once
// Thin owning handles over libopus: encoder, decoder, deep-redundancy (DRED) decoder and
// DRED state, and the error value every Opus operation reports. Each handle owns exactly
// one libopus object, is move-only, and may move between threads; none takes a lock or logs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

// libopus's own opaque types (declared here so this header stays free of opus.h).
struct OpusEncoder;
struct OpusDecoder;
struct OpusDREDDecoder;
struct OpusDRED;

namespace vanto {

enum class OpusErrorKind : std::uint8_t {
    BadArg,
    BufferTooSmall,
    InternalError,
    InvalidPacket,
    Unimplemented,
    InvalidState,
    AllocFail,
    Unknown,
};

// A libopus failure: its kind and the raw libopus code it came from. Errors raised by the
// handles themselves, without a libopus call, carry no code.
struct OpusError {
    OpusErrorKind kind = OpusErrorKind::Unknown;
    std::optional<std::int32_t> code;

    // Maps a nonzero libopus status: -1..-7 to their kinds, anything else to Unknown.
    static OpusError from_code(std::int32_t code);
    // An error raised without a libopus call.
    static OpusError own(OpusErrorKind kind) { return OpusError{kind, std::nullopt}; }

    // "Bad arguments passed to Opus function", ..., "Unknown Opus error code: {}".
    std::string text() const;

    bool operator==(const OpusError&) const = default;
};

// Maps a libopus status: 0 is success, anything else the error of from_code.
std::expected<void, OpusError> check_status(std::int32_t status);

// opus_packet_get_nb_samples: the samples one packet decodes to at sample_rate. Fails with
// BadArg, without calling libopus, for an empty packet or one of 2^31 bytes or more; with the
// library's error (InvalidPacket, for example) when it cannot tell.
std::expected<std::int32_t, OpusError> packet_nb_samples(std::span<const std::uint8_t> packet,
                                                         std::int32_t sample_rate);

// Whether the packet holds one 20 ms frame carrying in-band FEC (the SILK layer's low-bitrate
// copy of the 20 ms before it), so that decoding it with decode_fec and a frame size of 960
// rebuilds that frame. Packets without it (CELT-only, no FEC, other durations, several frames,
// malformed) answer false: libopus would only conceal.
bool packet_has_fec_frame(std::span<const std::uint8_t> packet);

// Whether this libopus build has deep redundancy (DRED). When it has not, the DRED
// requests and handles below answer without touching libopus: the encoder request reports
// DredRequest::Unavailable, the DRED handles fail with Unimplemented.
bool dred_available();

// libopus constants the callers use, so they need not include opus.h.
inline constexpr std::int32_t kApplicationVoip = 2048;
inline constexpr std::int32_t kSetBitrateRequest = 4002;
inline constexpr std::int32_t kSetVbrRequest = 4006;
inline constexpr std::int32_t kSetComplexityRequest = 4010;
inline constexpr std::int32_t kSetInbandFecRequest = 4012;
inline constexpr std::int32_t kSetPacketLossPercRequest = 4014;
inline constexpr std::int32_t kSetDtxRequest = 4016;
inline constexpr std::int32_t kSetSignalRequest = 4024;
inline constexpr std::int32_t kSignalVoice = 3001;
inline constexpr std::int32_t kGetLookaheadRequest = 4027;
inline constexpr std::int32_t kResetStateRequest = 4028;
inline constexpr std::int32_t kSetDredDurationRequest = 4050;
inline constexpr std::int32_t kSetBandwidthExtensionRequest = 4054;
// Largest packet the encoder is asked for.
inline constexpr std::size_t kMaxPacketBytes = 4000;

enum class DredRequest : std::uint8_t { Applied, Unavailable };

class OpusEncoder {
  public:
    // opus_encoder_create(sample_rate, channels, application).
    static std::expected<OpusEncoder, OpusError> create(std::int32_t sample_rate,
                                                        std::int32_t channels,
                                                        std::int32_t application);

    OpusEncoder(OpusEncoder&& other) noexcept;
    OpusEncoder& operator=(OpusEncoder&& other) noexcept;
    OpusEncoder(const OpusEncoder&) = delete;
    OpusEncoder& operator=(const OpusEncoder&) = delete;
    ~OpusEncoder();

    // Encodes one frame of 960 interleaved samples (960 / channels per channel) into out
    // (at most 4000 bytes are used) and answers the packet's byte count. Fails with BadArg,
    // without calling libopus, when channels does not divide 960 or pcm holds fewer than 960
    // samples.
    std::expected<std::size_t, OpusError> encode_float(std::uint8_t channels,
                                                       std::span<const float> pcm,
                                                       std::span<std::uint8_t> out);

    // opus_encoder_ctl(request, value) for the integer set requests (4002, 4006, 4010, 4012,
    // 4014, 4016, 4024).
    std::expected<void, OpusError> set(std::int32_t request, std::int32_t value);

    // OPUS_GET_LOOKAHEAD: the encoder's lookahead in samples.
    std::expected<std::int32_t, OpusError> lookahead();

    // Deep-redundancy duration in units of 10 ms (request 4050). Unavailable, and no libopus
    // call, when this build has no deep redundancy.
    std::expected<DredRequest, OpusError> set_dred_duration(std::int32_t units_10ms);

    ::OpusEncoder* raw() { return encoder_; }

  private:
    explicit OpusEncoder(::OpusEncoder* encoder) : encoder_(encoder) {}
    ::OpusEncoder* encoder_ = nullptr;
};

class OpusDred;

class OpusDecoder {
  public:
    // A decoder at 48000 Hz mono.
    static std::expected<OpusDecoder, OpusError> new_();

    OpusDecoder(OpusDecoder&& other) noexcept;
    OpusDecoder& operator=(OpusDecoder&& other) noexcept;
    OpusDecoder(const OpusDecoder&) = delete;
    OpusDecoder& operator=(const OpusDecoder&) = delete;
    ~OpusDecoder();

    // OPUS_RESET_STATE. (No neural weight blob is ever selected for these decoders, so the
    // reset never re-applies one.)
    std::expected<void, OpusError> reset();

    // opus_decode_float of one packet into pcm (frame_size samples per channel); an empty
    // packet conceals one frame. Answers the decoded samples per channel. Fails with BadArg,
    // without calling libopus, when pcm cannot hold frame_size samples per channel.
    std::expected<std::size_t, OpusError> decode_float(std::span<const std::uint8_t> packet,
                                                       std::span<float> pcm,
                                                       std::int32_t frame_size, bool decode_fec);

    // opus_decoder_ctl(request, value) for integer set requests (for example 4054, the
    // bandwidth extension, which this libopus may refuse as unimplemented).
    std::expected<void, OpusError> set(std::int32_t request, std::int32_t value);

    // opus_decoder_dred_decode_float: rebuilds frame_size samples at dred_offset samples
    // before the packet that carried the redundancy. Unimplemented without deep redundancy.
    std::expected<std::size_t, OpusError> dred_decode_float(const OpusDred& dred,
                                                            std::int32_t dred_offset,
                                                            std::span<float> pcm,
                                                            std::int32_t frame_size);

    std::int32_t sample_rate() const { return sample_rate_; }
    std::int32_t channels() const { return channels_; }
    ::OpusDecoder* raw() { return decoder_; }

  private:
    explicit OpusDecoder(::OpusDecoder* decoder) : decoder_(decoder) {}
    ::OpusDecoder* decoder_ = nullptr;
    std::int32_t sample_rate_ = 48000;
    std::int32_t channels_ = 1;
};

// A deep-redundancy state buffer (opus_dred_alloc, zeroed).
class OpusDred {
  public:
    // Unimplemented when this libopus has no deep redundancy (size 0), InternalError on a
    // negative size, the library's error on a failed allocation.
    static std::expected<OpusDred, OpusError> new_();

    OpusDred(OpusDred&& other) noexcept;
    OpusDred& operator=(OpusDred&& other) noexcept;
    OpusDred(const OpusDred&) = delete;
    OpusDred& operator=(const OpusDred&) = delete;
    ~OpusDred();

    ::OpusDRED* raw() { return dred_; }
    const ::OpusDRED* raw() const { return dred_; }

  private:
    explicit OpusDred(::OpusDRED* dred) : dred_(dred) {}
    ::OpusDRED* dred_ = nullptr;
};

class OpusDredDecoder {
  public:
    // opus_dred_decoder_create; Unimplemented without deep redundancy.
    static std::expected<OpusDredDecoder, OpusError> new_();

    OpusDredDecoder(OpusDredDecoder&& other) noexcept;
    OpusDredDecoder& operator=(OpusDredDecoder&& other) noexcept;
    OpusDredDecoder(const OpusDredDecoder&) = delete;
    OpusDredDecoder& operator=(const OpusDredDecoder&) = delete;
    ~OpusDredDecoder();

    // opus_dred_parse of a packet's redundancy into dred: answers the number of samples of
    // redundancy available (0 when the packet carries none).
    std::expected<std::int32_t, OpusError> parse(OpusDred& dred,
                                                 std::span<const std::uint8_t> packet,
                                                 std::int32_t max_dred_samples,
                                                 std::int32_t sample_rate, bool defer_processing);

    ::OpusDREDDecoder* raw() { return decoder_; }

  private:
    explicit OpusDredDecoder(::OpusDREDDecoder* decoder) : decoder_(decoder) {}
    ::OpusDREDDecoder* decoder_ = nullptr;
};

}  // namespace vanto

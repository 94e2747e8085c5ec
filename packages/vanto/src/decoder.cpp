/*
 * Wraps libopus handles in owning objects and turns its status codes into std::expected results.
 * Each factory (create or new_) passes the raw handle through created and gives it to a wrapper,
 * whose destructor releases it. A moved-from wrapper holds null, and methods that need the handle
 * check for that before calling libopus. Deep redundancy takes two steps: OpusDredDecoder::parse
 * fills an OpusDred from a packet, then OpusDecoder::dred_decode_float turns it into sound.
 * Without VANTO_HAVE_DRED those calls still exist but report the feature as missing.
 */
#include "vanto/decoder.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <opus.h>

#include "base/try.hpp"

namespace vanto {

// The raw code is kept beside the kind, so a value outside the seven named ones can still be
// reported: -99 reads "Unknown Opus error code: -99".
OpusError OpusError::from_code(std::int32_t code) {
    OpusErrorKind kind = OpusErrorKind::Unknown;
    switch (code) {
        case OPUS_BAD_ARG:
            kind = OpusErrorKind::BadArg;
            break;
        case OPUS_BUFFER_TOO_SMALL:
            kind = OpusErrorKind::BufferTooSmall;
            break;
        case OPUS_INTERNAL_ERROR:
            kind = OpusErrorKind::InternalError;
            break;
        case OPUS_INVALID_PACKET:
            kind = OpusErrorKind::InvalidPacket;
            break;
        case OPUS_UNIMPLEMENTED:
            kind = OpusErrorKind::Unimplemented;
            break;
        case OPUS_INVALID_STATE:
            kind = OpusErrorKind::InvalidState;
            break;
        case OPUS_ALLOC_FAIL:
            kind = OpusErrorKind::AllocFail;
            break;
        default:
            break;
    }
    return OpusError{kind, code};
}

// The note reader builds its NoteFileError details from these strings, so changing one changes
// what its callers see.
std::string OpusError::text() const {
    switch (kind) {
        case OpusErrorKind::BadArg:
            return "Bad arguments passed to Opus function";
        case OpusErrorKind::BufferTooSmall:
            return "Buffer too small";
        case OpusErrorKind::InternalError:
            return "Internal Opus error";
        case OpusErrorKind::InvalidPacket:
            return "Invalid packet";
        case OpusErrorKind::Unimplemented:
            return "Unimplemented feature";
        case OpusErrorKind::InvalidState:
            return "Invalid state";
        case OpusErrorKind::AllocFail:
            return "Memory allocation failed";
        case OpusErrorKind::Unknown:
            break;
    }
    return fmt::format("Unknown Opus error code: {}", code.value_or(0));
}

// For control calls, whose success is exactly OPUS_OK. A call that returns a count must not go
// through here: a positive number would come out as an Unknown error.
std::expected<void, OpusError> check_status(std::int32_t status) {
    if (status == OPUS_OK) return {};
    return std::unexpected(OpusError::from_code(status));
}

// Works out the samples per channel from the packet's header bytes, without decoding: one 20 ms
// packet at 48000 Hz gives 960.
std::expected<std::int32_t, OpusError> packet_nb_samples(std::span<const std::uint8_t> packet,
                                                         std::int32_t sample_rate) {
    // libopus takes the length as a signed 32-bit number; a longer span would wrap in the cast
    // below.
    constexpr std::size_t kMaxLength = 2147483647;
    if (packet.empty() || packet.size() > kMaxLength)
        return std::unexpected(OpusError::own(OpusErrorKind::BadArg));
    const int n = opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()),
                                             static_cast<opus_int32>(sample_rate));
    if (n < 0) return std::unexpected(OpusError::from_code(n));
    return n;
}

// Reads the flag from the packet itself, so no decoder state is touched. Whatever it cannot judge
// counts as false: an empty or malformed packet, a frame that is not 20 ms, or several frames.
// True means the packet also carries a copy of the sound before it, for decode_float with
// decode_fec set.
bool packet_has_fec_frame(std::span<const std::uint8_t> packet) {
    constexpr std::size_t kMaxLength = 2147483647;
    if (packet.empty() || packet.size() > kMaxLength) return false;
    // Configurations 16..31 are CELT-only: no SILK layer, no FEC.
    if ((packet[0] & 0x80) != 0) return false;
    // 960 samples at 48 kHz are 20 ms. A longer SILK frame opens with several voice-activity
    // flags, which would move the FEC flag away from the bit tested below.
    if (opus_packet_get_samples_per_frame(packet.data(), 48000) != 960) return false;
    // A packet may hold 48 frames (120 ms in steps of 2.5 ms) and the parser writes an entry for
    // each, so both arrays need that room although just one frame is accepted.
    const unsigned char* frames[48] = {};
    opus_int16 sizes[48] = {};
    const int count = opus_packet_parse(packet.data(), static_cast<opus_int32>(packet.size()),
                                        nullptr, frames, sizes, nullptr);
    if (count != 1 || sizes[0] <= 0) return false;
    // The SILK header opens the frame's range-coded data with equiprobable flags, which are
    // its first raw bits: per channel the voice-activity flag of its one 20 ms frame, then its
    // FEC flag (mid channel first, side channel after it).
    const std::uint8_t first = frames[0][0];
    // Bit 6 is the mid channel's FEC flag and bit 4 the side channel's. A first byte of 0x10 is
    // therefore true for stereo and false for mono, while 0x40 is true for both.
    bool fec = ((first >> 6) & 1u) != 0;
    if (opus_packet_get_nb_channels(packet.data()) == 2) fec = fec || ((first >> 4) & 1u) != 0;
    return fec;
}

// Needs the build switch and also a libopus compiled with the feature; one without it reports a
// size of 0.
bool dred_available() {
#ifdef VANTO_HAVE_DRED
    return opus_dred_get_size() > 0;
#else
    return false;
#endif
}

namespace {

// A creation that reports success but yields nothing counts as an allocation failure.
template <typename T>
std::expected<T*, OpusError> created(T* object, int error) {
    // The error code is tested first, so libopus's own reason wins over a null pointer. Nothing is
    // freed here: on failure the caller must destroy a non-null object.
    if (error != OPUS_OK) return std::unexpected(OpusError::from_code(error));
    if (object == nullptr) return std::unexpected(OpusError{OpusErrorKind::AllocFail, 0});
    return object;
}

}  // namespace

// ---- encoder ----

std::expected<OpusEncoder, OpusError> OpusEncoder::create(std::int32_t sample_rate,
                                                          std::int32_t channels,
                                                          std::int32_t application) {
    int error = OPUS_OK;
    ::OpusEncoder* raw = opus_encoder_create(sample_rate, channels, application, &error);
    auto made = created(raw, error);
    if (!made) {
        if (raw != nullptr) opus_encoder_destroy(raw);
        return std::unexpected(made.error());
    }
    return OpusEncoder(*made);
}

// The source is left null, so just one wrapper destroys the handle.
OpusEncoder::OpusEncoder(OpusEncoder&& other) noexcept
    : encoder_(std::exchange(other.encoder_, nullptr)) {}

OpusEncoder& OpusEncoder::operator=(OpusEncoder&& other) noexcept {
    // Without this test a self-move would destroy the handle and then keep the dangling pointer.
    if (this != &other) {
        if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
        encoder_ = std::exchange(other.encoder_, nullptr);
    }
    return *this;
}

OpusEncoder::~OpusEncoder() {
    if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
}

std::expected<std::size_t, OpusError> OpusEncoder::encode_float(std::uint8_t channels,
                                                                std::span<const float> pcm,
                                                                std::span<std::uint8_t> out) {
    // Counts the floats of all channels together, while libopus wants the length per channel: mono
    // passes 960, stereo 480.
    constexpr std::size_t kFrame = 960;
    // The test for 0 must precede the modulo. channels must also match the count given to create,
    // because libopus reads pcm by its own channel count.
    if (channels == 0 || kFrame % channels != 0 || pcm.size() < kFrame || encoder_ == nullptr)
        return std::unexpected(OpusError::own(OpusErrorKind::BadArg));
    const auto max_bytes = static_cast<opus_int32>(std::min(out.size(), kMaxPacketBytes));
    const opus_int32 n = opus_encode_float(
        encoder_, pcm.data(), static_cast<int>(kFrame / channels), out.data(), max_bytes);
    if (n < 0) return std::unexpected(OpusError::from_code(n));
    return static_cast<std::size_t>(n);
}

// For requests that take an integer by value; a getter expects a pointer in this place. The cast
// matters because opus_encoder_ctl is variadic and reads exactly an opus_int32.
std::expected<void, OpusError> OpusEncoder::set(std::int32_t request, std::int32_t value) {
    if (encoder_ == nullptr) return std::unexpected(OpusError::own(OpusErrorKind::InvalidState));
    return check_status(opus_encoder_ctl(encoder_, request, static_cast<opus_int32>(value)));
}

std::expected<std::int32_t, OpusError> OpusEncoder::lookahead() {
    if (encoder_ == nullptr) return std::unexpected(OpusError::own(OpusErrorKind::InvalidState));
    opus_int32 samples = 0;
    TAVRO_TRY_VOID(check_status(opus_encoder_ctl(encoder_, OPUS_GET_LOOKAHEAD(&samples))));
    return samples;
}

// units_10ms is the most redundancy to embed, in 10 ms frames: 100 asks for up to one second. A
// build without the feature answers Unavailable as a value, not an error, so the caller can go on
// encoding.
std::expected<DredRequest, OpusError> OpusEncoder::set_dred_duration(std::int32_t units_10ms) {
#ifdef VANTO_HAVE_DRED
    if (encoder_ == nullptr) return std::unexpected(OpusError::own(OpusErrorKind::InvalidState));
    TAVRO_TRY_VOID(check_status(opus_encoder_ctl(encoder_, OPUS_SET_DRED_DURATION(units_10ms))));
    return DredRequest::Applied;
#else
    (void)units_10ms;
    return DredRequest::Unavailable;
#endif
}

// ---- decoder ----

std::expected<OpusDecoder, OpusError> OpusDecoder::new_() {
    // Fixed at 48 kHz mono; libopus mixes a stereo packet down to one channel on such a decoder.
    int error = OPUS_OK;
    ::OpusDecoder* raw = opus_decoder_create(48000, 1, &error);
    auto made = created(raw, error);
    if (!made) {
        if (raw != nullptr) opus_decoder_destroy(raw);
        return std::unexpected(made.error());
    }
    return OpusDecoder(*made);
}

OpusDecoder::OpusDecoder(OpusDecoder&& other) noexcept
    : decoder_(std::exchange(other.decoder_, nullptr)),
      sample_rate_(other.sample_rate_),
      channels_(other.channels_) {}

OpusDecoder& OpusDecoder::operator=(OpusDecoder&& other) noexcept {
    if (this != &other) {
        if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
        decoder_ = std::exchange(other.decoder_, nullptr);
        sample_rate_ = other.sample_rate_;
        channels_ = other.channels_;
    }
    return *this;
}

OpusDecoder::~OpusDecoder() {
    if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
}

// Makes the decoder forget earlier packets, as is needed before jumping elsewhere in a stream;
// otherwise prediction would carry on from the old place.
std::expected<void, OpusError> OpusDecoder::reset() {
    if (decoder_ == nullptr) return std::unexpected(OpusError::own(OpusErrorKind::InvalidState));
    return check_status(opus_decoder_ctl(decoder_, OPUS_RESET_STATE));
}

// Returns samples per channel. For a normal packet frame_size is the room in pcm, but for a lost
// or FEC frame it must be the exact length to fill. With decode_fec set, packet is the one after
// the gap and the result is the missing sound before it.
std::expected<std::size_t, OpusError> OpusDecoder::decode_float(
    std::span<const std::uint8_t> packet, std::span<float> pcm, std::int32_t frame_size,
    bool decode_fec) {
    if (decoder_ == nullptr || frame_size <= 0 ||
        pcm.size() < static_cast<std::size_t>(frame_size) * static_cast<std::size_t>(channels_))
        return std::unexpected(OpusError::own(OpusErrorKind::BadArg));
    // A null pointer asks libopus to conceal a lost packet. An empty span's data() need not be
    // null, so it is set explicitly.
    const unsigned char* data = packet.empty() ? nullptr : packet.data();
    const int n = opus_decode_float(decoder_, data, static_cast<opus_int32>(packet.size()),
                                    pcm.data(), frame_size, decode_fec ? 1 : 0);
    if (n < 0) return std::unexpected(OpusError::from_code(n));
    return static_cast<std::size_t>(n);
}

std::expected<void, OpusError> OpusDecoder::set(std::int32_t request, std::int32_t value) {
    if (decoder_ == nullptr) return std::unexpected(OpusError::own(OpusErrorKind::InvalidState));
    return check_status(opus_decoder_ctl(decoder_, request, static_cast<opus_int32>(value)));
}

// dred must first be filled by OpusDredDecoder::parse. dred_offset counts samples back from the
// start of the carrying packet's own sound: with 20 ms frames at 48 kHz, 960 gives the frame just
// before it and 1920 the one before that.
std::expected<std::size_t, OpusError> OpusDecoder::dred_decode_float(const OpusDred& dred,
                                                                     std::int32_t dred_offset,
                                                                     std::span<float> pcm,
                                                                     std::int32_t frame_size) {
#ifdef VANTO_HAVE_DRED
    if (decoder_ == nullptr || dred.raw() == nullptr || frame_size <= 0 ||
        pcm.size() < static_cast<std::size_t>(frame_size) * static_cast<std::size_t>(channels_))
        return std::unexpected(OpusError::own(OpusErrorKind::BadArg));
    const int n =
        opus_decoder_dred_decode_float(decoder_, dred.raw(), dred_offset, pcm.data(), frame_size);
    if (n < 0) return std::unexpected(OpusError::from_code(n));
    return static_cast<std::size_t>(n);
#else
    (void)dred;
    (void)dred_offset;
    (void)pcm;
    (void)frame_size;
    return std::unexpected(OpusError::own(OpusErrorKind::Unimplemented));
#endif
}

// ---- deep redundancy ----

std::expected<OpusDred, OpusError> OpusDred::new_() {
#ifdef VANTO_HAVE_DRED
    // A libopus built without the feature answers 0, which is kept apart from a negative size, a
    // failure.
    const int size = opus_dred_get_size();
    if (size == 0) return std::unexpected(OpusError::own(OpusErrorKind::Unimplemented));
    if (size < 0) return std::unexpected(OpusError::own(OpusErrorKind::InternalError));
    int error = OPUS_OK;
    ::OpusDRED* raw = opus_dred_alloc(&error);
    auto made = created(raw, error);
    if (!made) {
        if (raw != nullptr) opus_dred_free(raw);
        return std::unexpected(made.error());
    }
    // opus_dred_alloc does not promise cleared memory, so the state is zeroed before its first
    // use.
    std::memset(static_cast<void*>(*made), 0, static_cast<std::size_t>(size));
    return OpusDred(*made);
#else
    // This libopus has no deep redundancy: its state size is 0.
    return std::unexpected(OpusError::own(OpusErrorKind::Unimplemented));
#endif
}

OpusDred::OpusDred(OpusDred&& other) noexcept : dred_(std::exchange(other.dred_, nullptr)) {}

OpusDred& OpusDred::operator=(OpusDred&& other) noexcept {
    if (this != &other) {
#ifdef VANTO_HAVE_DRED
        if (dred_ != nullptr) opus_dred_free(dred_);
#endif
        dred_ = std::exchange(other.dred_, nullptr);
    }
    return *this;
}

// The free call can be compiled out because new_ hands out no handle in such a build.
OpusDred::~OpusDred() {
#ifdef VANTO_HAVE_DRED
    if (dred_ != nullptr) opus_dred_free(dred_);
#endif
}

std::expected<OpusDredDecoder, OpusError> OpusDredDecoder::new_() {
#ifdef VANTO_HAVE_DRED
    int error = OPUS_OK;
    ::OpusDREDDecoder* raw = opus_dred_decoder_create(&error);
    auto made = created(raw, error);
    if (!made) {
        if (raw != nullptr) opus_dred_decoder_destroy(raw);
        return std::unexpected(made.error());
    }
    return OpusDredDecoder(*made);
#else
    return std::unexpected(OpusError::own(OpusErrorKind::Unimplemented));
#endif
}

OpusDredDecoder::OpusDredDecoder(OpusDredDecoder&& other) noexcept
    : decoder_(std::exchange(other.decoder_, nullptr)) {}

OpusDredDecoder& OpusDredDecoder::operator=(OpusDredDecoder&& other) noexcept {
    if (this != &other) {
#ifdef VANTO_HAVE_DRED
        if (decoder_ != nullptr) opus_dred_decoder_destroy(decoder_);
#endif
        decoder_ = std::exchange(other.decoder_, nullptr);
    }
    return *this;
}

OpusDredDecoder::~OpusDredDecoder() {
#ifdef VANTO_HAVE_DRED
    if (decoder_ != nullptr) opus_dred_decoder_destroy(decoder_);
#endif
}

// Returns how many samples of redundancy reach back before the packet's own sound, 0 when it
// carries none. max_dred_samples limits how far back to look, counted at sample_rate. With
// defer_processing the costly part is left for a later opus_dred_process call.
std::expected<std::int32_t, OpusError> OpusDredDecoder::parse(OpusDred& dred,
                                                              std::span<const std::uint8_t> packet,
                                                              std::int32_t max_dred_samples,
                                                              std::int32_t sample_rate,
                                                              bool defer_processing) {
#ifdef VANTO_HAVE_DRED
    if (decoder_ == nullptr || dred.raw() == nullptr)
        return std::unexpected(OpusError::own(OpusErrorKind::BadArg));
    int dred_end = 0;
    const int n =
        opus_dred_parse(decoder_, dred.raw(), packet.data(), static_cast<opus_int32>(packet.size()),
                        max_dred_samples, sample_rate, &dred_end, defer_processing ? 1 : 0);
    if (n < 0) return std::unexpected(OpusError::from_code(n));
    return n;
#else
    (void)dred;
    (void)packet;
    (void)max_dred_samples;
    (void)sample_rate;
    (void)defer_processing;
    return std::unexpected(OpusError::own(OpusErrorKind::Unimplemented));
#endif
}

}  // namespace vanto

#pragma once
// Depacketizers for VP8, VP9, H.265 and AV1, the per-frame codec records they fill, the
// picture-id continuity check of VP8 and VP9 frames, and the depacketizer of one
// (payload type, rid) pair.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "rilk/error.hpp"
#include "rilk/packet/packetizer.hpp"

namespace rilk {

// Extends a `bits`-wide counter (7, 8 or 15 bits) against the previous extended value.
std::uint64_t extend_counter(std::optional<std::uint64_t> previous, std::uint64_t v, unsigned bits);

struct Vp8CodecExtra {
    std::optional<std::uint64_t> picture_id;
    std::optional<std::uint64_t> tl0_picture_idx;
    std::uint8_t tid = 0;
    bool layer_sync = false;
    bool non_reference = false;
    bool keyframe = false;
    friend bool operator==(const Vp8CodecExtra&, const Vp8CodecExtra&) = default;
};

struct Vp9CodecExtra {
    static constexpr std::size_t kMaxSpatialLayers = 3;
    std::uint64_t picture_id = 0;
    std::optional<std::uint8_t> tid;
    std::optional<std::uint64_t> tl0_picture_idx;
    std::array<std::optional<std::uint16_t>, kMaxSpatialLayers> width{};
    std::array<std::optional<std::uint16_t>, kMaxSpatialLayers> height{};
    // Where each spatial layer's data ends in the frame's output so far.
    std::array<std::optional<std::size_t>, kMaxSpatialLayers> layer_end{};
    bool keyframe = false;
    friend bool operator==(const Vp9CodecExtra&, const Vp9CodecExtra&) = default;
};

struct H264CodecExtra {
    bool keyframe = false;
    friend bool operator==(const H264CodecExtra&, const H264CodecExtra&) = default;
};
struct H265CodecExtra {
    bool keyframe = false;
    friend bool operator==(const H265CodecExtra&, const H265CodecExtra&) = default;
};
struct Av1CodecExtra {
    bool keyframe = false;
    friend bool operator==(const Av1CodecExtra&, const Av1CodecExtra&) = default;
};

// Keyframe and layer information of one received frame (empty for audio and raw payloads).
using CodecExtra = std::variant<std::monostate, Vp8CodecExtra, Vp9CodecExtra, H264CodecExtra,
                                H265CodecExtra, Av1CodecExtra>;

// Whether a frame's codec record says it is a keyframe.
bool is_keyframe(const CodecExtra& extra);

// VP8 payload descriptor (RFC 7741).
class Vp8Depacketizer {
  public:
    std::expected<void, PacketError> depacketize(std::span<const std::uint8_t> payload,
                                                 PayloadBytes& out, CodecExtra& extra);

  private:
    std::optional<std::uint64_t> picture_id_;
    std::optional<std::uint64_t> tl0_picture_idx_;
    bool x_ = false, n_ = false, s_ = false, i_ = false, l_ = false, t_ = false, k_ = false;
    std::uint8_t pid_ = 0;
    std::uint8_t tid_ = 0;
    bool y_ = false;
    std::uint8_t key_idx_ = 0;
    bool inverse_key_ = false;  // P bit of the last frame start
};

// VP9 payload descriptor (flexible and non-flexible mode, scalability structure).
class Vp9Depacketizer {
  public:
    std::expected<void, PacketError> depacketize(std::span<const std::uint8_t> payload,
                                                 PayloadBytes& out, CodecExtra& extra);

  private:
    bool i_ = false, p_ = false, l_ = false, f_ = false, b_ = false, e_ = false, v_ = false,
         z_ = false;
    std::uint64_t picture_id_ = 0;
    bool have_picture_id_ = false;
    std::uint8_t tid_ = 0, sid_ = 0;
    bool u_ = false, d_ = false;
    std::uint64_t tl0_picture_idx_ = 0;
    bool have_tl0_ = false;
    std::uint8_t spatial_layers_ = 0;
    std::array<std::optional<std::uint16_t>, Vp9CodecExtra::kMaxSpatialLayers> width_{};
    std::array<std::optional<std::uint16_t>, Vp9CodecExtra::kMaxSpatialLayers> height_{};
};

// H.265 (RFC 7798) into Annex B.
class H265Depacketizer {
  public:
    // Upper bound of one reassembled fragmented NAL unit; larger ones are dropped.
    static constexpr std::size_t kMaxFuBytes = 8 * 1024 * 1024;

    explicit H265Depacketizer(bool donl = false) : donl_(donl) {}
    std::expected<void, PacketError> depacketize(std::span<const std::uint8_t> payload,
                                                 PayloadBytes& out, CodecExtra& extra);
    bool has_partial_fragment() const { return fu_buffer_.has_value(); }

  private:
    std::optional<PayloadBytes> fu_buffer_;
    bool donl_ = false;
};

// AV1 aggregation packets into the low-overhead bitstream form.
class Av1Depacketizer {
  public:
    // Upper bound of one OBU collected from fragments; a larger one is dropped.
    static constexpr std::size_t kMaxObuBytes = 8 * 1024 * 1024;

    std::expected<void, PacketError> depacketize(std::span<const std::uint8_t> payload,
                                                 PayloadBytes& out, CodecExtra& extra);
    std::size_t fragment_bytes() const { return fragment_.size(); }

  private:
    std::expected<void, PacketError> write_obu(PayloadBytes& out);
    PayloadBytes fragment_;
    bool z_ = false, y_ = false, n_ = false;
    std::uint8_t w_ = 0;
    std::vector<Av1Obu> obus_;
};

// Picture-id continuity of VP8 and VP9 frames.
class PictureTracker {
  public:
    // Consecutive rejected frames after which the tracker starts afresh (a sender whose
    // picture ids went back would otherwise be refused until they catch up).
    static constexpr std::uint32_t kMaxRejected = 64;

    // The frame's contiguity, or nothing when the frame is rejected. `tl0_frame` is true for a
    // frame of temporal layer 0.
    std::optional<bool> check(std::optional<std::uint64_t> picture_id,
                              std::optional<std::uint64_t> tl0_idx, bool tl0_frame,
                              bool contiguous);

  private:
    std::optional<std::uint64_t> picture_id_;
    std::optional<std::uint64_t> tl0_idx_;
    std::uint32_t rejected_ = 0;
};

// An application-supplied payload format on the receive side.
class Depacketizer {
  public:
    virtual ~Depacketizer() = default;
    // Bytes to reserve for a frame whose payloads add up to `payload_bytes`.
    virtual std::size_t out_size_hint(std::size_t payload_bytes) const = 0;
    virtual std::expected<void, PacketError> depacketize(std::span<const std::uint8_t> payload,
                                                         PayloadBytes& out) = 0;
    virtual bool is_partition_head(std::span<const std::uint8_t> payload) const = 0;
    virtual bool is_partition_tail(bool marker, std::span<const std::uint8_t> payload) const = 0;
};

// The depacketizer of one (payload type, rid) pair, chosen by codec kind.
class CodecDepacketizer {
  public:
    // Kinds Rtx and Unknown are programming errors of the caller.
    static CodecDepacketizer create(CodecKind kind, bool h265_donl = false);
    static CodecDepacketizer boxed(std::unique_ptr<Depacketizer> d);

    CodecKind kind() const { return kind_; }
    // Start- and end-of-frame flags of a packet. A packet without payload (padding) has neither.
    bool starts_frame(std::span<const std::uint8_t> payload) const;
    bool ends_frame(bool marker, std::span<const std::uint8_t> payload) const;
    // Bytes to reserve for a frame whose payloads add up to `payload_bytes`.
    std::size_t out_size_hint(std::size_t payload_bytes) const;
    std::expected<void, PacketError> depacketize(std::span<const std::uint8_t> payload,
                                                 PayloadBytes& out, CodecExtra& extra);
    // VP8 and VP9 frames go through the picture-id check.
    bool tracks_pictures() const { return kind_ == CodecKind::Vp8 || kind_ == CodecKind::Vp9; }

  private:
    struct PassThrough {};
    using V = std::variant<PassThrough, H264Depacketizer, H265Depacketizer, Vp8Depacketizer,
                           Vp9Depacketizer, Av1Depacketizer, std::unique_ptr<Depacketizer>>;
    CodecDepacketizer(CodecKind kind, V v) : kind_(kind), v_(std::move(v)) {}
    CodecKind kind_;
    V v_;
};

}  // namespace rilk

#pragma once
// RTP payload formats: packetizers for Opus, G.7xx, H.264, H.265, VP8, VP9, AV1 and raw
// payloads, and the H.264 depacketizer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "rilk/error.hpp"

namespace rilk {

using PayloadBytes = std::vector<std::uint8_t>;

// RTP payload bytes per packet for frames written at frame level.
inline constexpr std::size_t kFrameMtu = 1120;

enum class CodecKind : std::uint8_t {
    Opus = 0,
    G7xxFirst = 1,
    G7xxSecond = 2,
    H264 = 3,
    H265 = 4,
    Vp8 = 5,
    Vp9 = 6,
    Av1 = 7,
    Rtx = 8,
    Null = 9,
    Unknown = 10,
};

// Start-code scan: the NAL units of an Annex B access unit, in order.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> au);

// H.264 (RFC 6184, packetization mode 1).
class H264Packetizer {
  public:
    std::vector<PayloadBytes> packetize(std::size_t mtu, std::span<const std::uint8_t> au);
    void emit(std::span<const std::uint8_t> nal, std::size_t mtu, std::vector<PayloadBytes>& out);

  private:
    std::optional<PayloadBytes> sps_;
    std::optional<PayloadBytes> pps_;
};

// H.265 (RFC 7798), limit 1120 bytes.
class H265Packetizer {
  public:
    explicit H265Packetizer(bool donl = false) : donl_(donl) { scratch_.reserve(1200); }
    void packetize(std::span<const std::uint8_t> au, std::vector<PayloadBytes>& out);
    void emit(std::span<const std::uint8_t> nal, std::vector<PayloadBytes>& out);

  private:
    std::optional<PayloadBytes> vps_, sps_, pps_;
    PayloadBytes scratch_;
    bool donl_ = false;
    std::uint16_t don_ = 0;
};

// VP8 (RFC 7741).
class Vp8Packetizer {
  public:
    Vp8Packetizer() = default;
    Vp8Packetizer(bool picture_id_enabled, std::uint16_t picture_id)
        : picture_id_enabled_(picture_id_enabled), picture_id_(picture_id) {}
    std::vector<PayloadBytes> packetize(std::span<const std::uint8_t> frame);

  private:
    bool picture_id_enabled_ = false;
    std::uint16_t picture_id_ = 0;
};

// VP9 (non-flexible or flexible mode).
class Vp9Packetizer {
  public:
    explicit Vp9Packetizer(bool non_flexible = true) : non_flexible_(non_flexible) {}
    std::vector<PayloadBytes> packetize(std::span<const std::uint8_t> frame);

  private:
    std::uint16_t picture_id_ = 0;
    std::uint8_t tl0_pic_idx_ = 0;
    bool initialized_ = false;
    bool non_flexible_ = true;
};

struct Av1Obu {
    std::uint8_t header = 0;
    std::uint8_t extension = 0;
    std::span<const std::uint8_t> payload;
    std::size_t size = 0;  // 1 + extension byte + payload
};

struct Av1PacketPlan {
    std::size_t first_obu = 0;
    std::size_t num_elements = 0;
    std::size_t first_obu_offset = 0;
    std::size_t last_element_size = 0;
    std::size_t packet_size = 0;
};

// Splits a temporal unit into the OBUs that are sent.
std::expected<void, PacketError> av1_split_obus(std::span<const std::uint8_t> tu,
                                                std::vector<Av1Obu>& obus);

class Av1Packetizer {
  public:
    std::expected<std::vector<PayloadBytes>, PacketError> packetize(
        std::span<const std::uint8_t> tu);

  private:
    std::vector<Av1Obu> obus_;
    std::vector<Av1PacketPlan> plans_;
};

// An application-supplied payload format.
class Packetizer {
  public:
    virtual ~Packetizer() = default;
    virtual std::expected<std::vector<PayloadBytes>, PacketError> packetize(
        std::size_t mtu, std::span<const std::uint8_t> payload) = 0;
    virtual bool is_marker(std::span<const std::uint8_t> payload,
                           std::span<const std::uint8_t> previous, bool last) = 0;
};

struct G7xxPacketizer {};
struct OpusPacketizer {};
struct NullPacketizer {};

struct PacketizerOptions {
    bool h265_donl = false;  // sprop-max-don-diff set and non-zero
    bool vp9_non_flexible = true;
};

// The packetizer of one (payload type, rid) pair.
class CodecPacketizer {
  public:
    // Kinds Rtx and Unknown are programming errors of the caller.
    static CodecPacketizer create(CodecKind kind, std::uint32_t clock_rate,
                                  PacketizerOptions opts = {});
    static CodecPacketizer boxed(std::unique_ptr<Packetizer> p, std::uint32_t clock_rate);

    std::expected<std::vector<PayloadBytes>, PacketError> packetize(
        std::size_t mtu, std::span<const std::uint8_t> payload);
    // Video: the is-last flag; audio: nothing (the frame's own marker decides).
    std::optional<bool> is_marker(std::span<const std::uint8_t> payload,
                                  std::span<const std::uint8_t> previous, bool last);
    std::uint32_t clock_rate() const { return clock_rate_; }

  private:
    using V = std::variant<G7xxPacketizer, G7xxPacketizer, H264Packetizer, H265Packetizer,
                           OpusPacketizer, Vp8Packetizer, Vp9Packetizer, Av1Packetizer,
                           NullPacketizer, std::unique_ptr<Packetizer>>;
    CodecPacketizer(V v, std::uint32_t rate) : v_(std::move(v)), clock_rate_(rate) {}
    V v_;
    std::uint32_t clock_rate_;
};

// H.264 depacketizer (single NAL, STAP-A, FU-A).
class H264Depacketizer {
  public:
    // Upper bound of one reassembled FU-A NAL unit; larger ones are dropped.
    static constexpr std::size_t kMaxFuaBytes = 8 * 1024 * 1024;

    explicit H264Depacketizer(bool is_avc = false) : is_avc_(is_avc) {}
    // Appends complete NAL units to `out`; sets `keyframe` when an IDR unit is seen.
    std::expected<void, PacketError> depacketize(std::span<const std::uint8_t> payload,
                                                 PayloadBytes& out, bool& keyframe);
    bool has_partial_fragment() const { return fua_buffer_.has_value(); }
    // Packets were lost: the pending unit is dropped, and fragments up to the next start
    // fragment (or a unit that is not fragmented) write nothing, since their unit's start is gone.
    void lost() {
        fua_buffer_.reset();
        resync_ = true;
    }

  private:
    std::optional<PayloadBytes> fua_buffer_;
    bool is_avc_ = false;
    bool resync_ = false;
};

// MSB-first bit reader; reads past the end fail.
class BitReader {
  public:
    explicit BitReader(std::span<const std::uint8_t> b) : buf_(b) {}
    std::optional<std::uint8_t> read_u8();
    std::optional<std::uint16_t> read_u16();
    std::optional<std::uint64_t> read_bits(unsigned n);
    std::optional<std::uint64_t> read_leb128();  // byte-aligned, at most 8 bytes
    std::size_t bits_left() const { return buf_.size() * 8 - pos_; }

  private:
    std::span<const std::uint8_t> buf_;
    std::size_t pos_ = 0;
};

}  // namespace rilk

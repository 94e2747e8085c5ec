#pragma once
// RTP fixed header (RFC 3550) and header extensions (RFC 8285, one- and two-byte forms).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "rilk/core/id.hpp"
#include "rilk/core/time_tricks.hpp"

namespace rilk {

// The extension kinds the transport knows, in their fixed order.
enum class Extension : std::uint8_t {
    AbsoluteSendTime = 0,
    AbsoluteCaptureTime = 1,
    AudioLevel = 2,
    RawWord = 3,
    VideoOrientation = 4,
    TransportSequenceNumber = 5,
    PlayoutDelay = 6,
    RawByte = 7,
    VideoTiming = 8,
    RtpStreamId = 9,
    RepairedRtpStreamId = 10,
    RtpMid = 11,
    SecondRawWord = 12,
    Inert = 13,
    UserExtension = 14,
};

struct AbsCaptureTime {
    SystemTime capture_time{};
    std::optional<std::int64_t> clock_offset;
    friend bool operator==(const AbsCaptureTime&, const AbsCaptureTime&) = default;
};

struct VideoTiming {
    std::uint8_t flags = 0;
    std::uint16_t encode_start = 0;
    std::uint16_t encode_finish = 0;
    std::uint16_t packetize_complete = 0;
    std::uint16_t last_left_pacer = 0;
    friend bool operator==(const VideoTiming&, const VideoTiming&) = default;
};

struct ExtensionSet;

// An application-defined extension: shared by the map and the packets that use it.
class ExtensionValueSerializer {
  public:
    virtual ~ExtensionValueSerializer() = default;
    // Bytes written into `out` (0: nothing to write).
    virtual std::size_t write_to(std::span<std::uint8_t> out, const ExtensionSet& ev) const = 0;
    // Stores the value read from `bytes` in the set's user values.
    virtual void parse_value(std::span<const std::uint8_t> bytes, ExtensionSet& ev) const = 0;
    virtual bool is_video() const = 0;
    virtual bool is_audio() const = 0;
    virtual bool requires_two_byte_form(const ExtensionSet& ev) const {
        (void)ev;
        return false;
    }
};

// The extension values of one packet.
struct ExtensionSet {
    std::optional<Instant> abs_send_time;
    std::optional<AbsCaptureTime> abs_capture_time;
    std::optional<std::int8_t> audio_level;
    std::optional<bool> voice_activity;
    std::optional<std::uint32_t> raw_word;
    std::optional<std::uint8_t> video_orientation;
    std::optional<std::uint16_t> transport_cc;
    std::optional<std::pair<MediaTime, MediaTime>> play_delay;
    std::optional<std::uint8_t> raw_byte;
    std::optional<VideoTiming> video_timing;
    std::optional<Rid> rid;
    std::optional<Rid> rid_repair;
    std::optional<Mid> mid;
    std::optional<std::uint32_t> second_raw_word;
    // User values keyed by their type.
    std::unordered_map<std::type_index, std::shared_ptr<const void>> user_values;

    template <class T>
    void set_user(T value) {
        user_values[std::type_index(typeid(T))] = std::make_shared<const T>(std::move(value));
    }
    template <class T>
    const T* user() const {
        auto it = user_values.find(std::type_index(typeid(T)));
        return it == user_values.end() ? nullptr : static_cast<const T*>(it->second.get());
    }
};

// Which kind each id 1..16 carries.
class ExtensionIds {
  public:
    struct Slot {
        Extension kind;
        std::shared_ptr<const ExtensionValueSerializer> serializer;  // only for UserExtension
    };

    ExtensionIds() = default;
    // Nothing mapped.
    static ExtensionIds empty() { return {}; }
    // id 1 AudioLevel, 2 AbsoluteSendTime, 3 TransportSequenceNumber, 4 RtpMid,
    // 10 RtpStreamId, 11 RepairedRtpStreamId, 13 VideoOrientation.
    static ExtensionIds default_mapping();

    // Maps a built-in kind to id 1..16 (other ids are ignored).
    void set(std::uint8_t id, Extension kind);
    void set_user(std::uint8_t id, std::shared_ptr<const ExtensionValueSerializer> serializer);
    void clear(std::uint8_t id);

    const Slot* lookup(std::uint8_t id) const;
    std::optional<std::uint8_t> id_of(Extension kind) const;
    bool is_mapped(Extension kind) const { return id_of(kind).has_value(); }
    // Whether packets written with this map and values use the two-byte form.
    bool needs_two_byte_form(const ExtensionSet& ev) const;

    // Fills `ev` from one extension block (the element bytes after the 4-byte block header).
    void parse_block(std::span<const std::uint8_t> block, bool two_byte, ExtensionSet& ev) const;

  private:
    std::array<std::optional<Slot>, 16> slots_{};
};

// Writes a built-in kind's value into `out` (not UserExtension). Returns (written, length).
std::pair<bool, std::size_t> write_extension_value(Extension kind, std::span<std::uint8_t> out,
                                                   const ExtensionSet& ev);

struct RtpHeader {
    std::uint8_t version = 2;
    bool has_padding = false;
    bool has_extension = false;
    bool marker = false;
    Pt payload_type{};
    std::uint16_t sequence_number = 0;
    std::uint32_t timestamp = 0;
    Ssrc ssrc{};
    std::array<std::uint32_t, 15> csrc{};
    std::uint8_t csrc_count = 0;
    ExtensionSet ext_vals;
    std::size_t header_len = 0;

    // Writes the header and the extension block; returns the header length.
    // The buffer must have room (a breach is a broken invariant).
    std::size_t write_to(std::span<std::uint8_t> buf, const ExtensionIds& ids) const;
    // Nothing for data that is not RTP or is malformed.
    static std::optional<RtpHeader> parse(std::span<const std::uint8_t> buf,
                                          const ExtensionIds& ids);
};

// Blank padding after the header at `pos`: n rounded up to 16 (at most 240); sets the P bit.
std::size_t write_padding(std::span<std::uint8_t> buf, std::size_t pos, std::uint8_t n);

// The send time of a received AbsoluteSendTime value: the latest instant not after
// `arrival` whose wall-clock phase (mod 64 s) matches the sender's.
Instant extend_abs_send_time(Instant parsed, Instant arrival);

}  // namespace rilk

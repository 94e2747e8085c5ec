#pragma once
// The voice-note file: one Ogg logical stream carrying a mono Opus stream (OpusHead,
// OpusTags, then 20 ms audio packets). The writer builds it in memory while a note is
// encoded; the reader turns such bytes, ours or anyone's, back into Opus packets, checking
// every length and page bound on the way.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vanto::ogg {

// The Ogg page checksum: CRC-32, polynomial 0x04C11DB7, initial value 0, most significant
// bit first, no final exclusive or. The caller zeroes the page's checksum field first.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

inline constexpr std::uint8_t kContinued = 0x01;
inline constexpr std::uint8_t kBeginOfStream = 0x02;
inline constexpr std::uint8_t kEndOfStream = 0x04;
// Samples every audio packet of a note counts as: one 20 ms frame at 48 kHz.
inline constexpr std::uint64_t kPacketSamples = 960;
inline constexpr std::size_t kMaxPacketsPerPage = 50;
inline constexpr std::size_t kMaxLacingValues = 255;
inline constexpr const char* kVendor = "vanto 0.1.0";

class OggOpusWriter {
  public:
    // Writes the OpusHead page and the OpusTags page at once.
    OggOpusWriter(std::uint32_t serial, std::uint16_t pre_skip, std::uint32_t input_rate);

    // Queues one Opus packet; a page is written when the next packet would not fit on it.
    void write_packet(std::span<const std::uint8_t> packet);

    // The whole stream: the pending packets go out on the end-of-stream page. With none
    // pending (a note without audio) the page written last is marked as the end instead,
    // since an end-of-stream page without a completed packet is no valid Ogg page.
    std::vector<std::uint8_t> finish() &&;

  private:
    void flush_page(std::uint8_t header_type);
    void write_page(const std::vector<std::vector<std::uint8_t>>& packets,
                    std::uint64_t granule_position, std::uint8_t header_type);
    // A packet too long for one page (more than 255 lacing values) goes out alone, continued
    // over as many pages as it needs.
    void write_long_packet(std::span<const std::uint8_t> packet);
    void append_page(std::span<const std::uint8_t> lacing,
                     std::span<const std::span<const std::uint8_t>> data,
                     std::uint64_t granule_position, std::uint8_t header_type);

    std::vector<std::uint8_t> output_;
    std::size_t last_page_ = 0;  // where the page written last begins
    std::vector<std::vector<std::uint8_t>> pending_;
    std::size_t pending_lacing_ = 0;
    // The samples of every packet written, counted from the stream's first decoded sample
    // (the pre-skip is part of them): what a page's granule position holds.
    std::uint64_t granule_position_ = 0;
    std::uint32_t serial_ = 0;
    std::uint32_t next_sequence_ = 0;
};

// The audio packets of a note, back to back in one buffer.
class PacketList {
  public:
    class const_iterator {
      public:
        using value_type = std::span<const std::uint8_t>;
        using difference_type = std::ptrdiff_t;
        const_iterator() = default;
        const_iterator(const PacketList* list, std::size_t at) : list_(list), at_(at) {}
        value_type operator*() const { return (*list_)[at_]; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const const_iterator&) const = default;

      private:
        const PacketList* list_ = nullptr;
        std::size_t at_ = 0;
    };

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    // The bytes of every packet together.
    std::size_t byte_size() const { return bytes_.size(); }
    std::span<const std::uint8_t> operator[](std::size_t i) const;
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    void push_back(std::span<const std::uint8_t> packet);
    // Puts other bytes in place of packet i.
    void replace(std::size_t i, std::span<const std::uint8_t> packet);

    bool operator==(const PacketList&) const = default;
    friend bool operator==(const PacketList& list,
                           const std::vector<std::vector<std::uint8_t>>& packets);

  private:
    std::vector<std::uint8_t> bytes_;
    std::vector<std::size_t> ends_;  // where each packet ends in bytes_
};

// Audio packets a note may hold: 300 s of 20 ms packets, the longest note there is.
inline constexpr std::size_t kMaxNotePackets = 15000;

// A note read back into its audio packets.
struct ParsedNote {
    PacketList packets;
    // The 48 kHz sample offset at which each packet begins.
    std::vector<std::uint64_t> packet_starts;
    std::uint16_t pre_skip = 0;
    // The playable length in 48 kHz samples (after the pre-skip).
    std::uint64_t total_samples = 0;
};

// Why a note file cannot be read: the detail of an audio codec error ("ogg: Invalid packet",
// "a voice note is mono", "opus packet: ..."). Callers report it as their codec error.
struct NoteFileError {
    std::string detail;

    // "audio codec error: {detail}".
    std::string text() const;
    bool operator==(const NoteFileError&) const = default;
};

std::expected<ParsedNote, NoteFileError> read_ogg_opus(std::span<const std::uint8_t> bytes);

}  // namespace vanto::ogg

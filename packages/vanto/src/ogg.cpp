/*
 * Builds a mono Opus voice note as Ogg pages in memory and reads such a file back into packets.
 * The writer puts out both header pages on construction, queues packets until a page is full and
 * sends each page through append_page, which numbers it and adds its checksum; finish gives the
 * buffer away, so it must come last. The reader walks the pages in order, checks bounds and
 * checksum before taking packets from a page, joins packets across pages and then measures them
 * with packet_nb_samples.
 */
#include "vanto/ogg.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "vanto/decoder.hpp"

namespace vanto::ogg {
namespace {

// The fixed part of a page header: 4 magic, 1 version, 1 flags, 8 granule position, 4 serial, 4
// sequence, 4 checksum and 1 segment count. The flags thus sit at 5, the granule position at 6 and
// the checksum at 22.
constexpr std::size_t kHeaderBytes = 27;
constexpr std::size_t kChecksumAt = 22;
// All ones says that no packet ends on the page.
constexpr std::uint64_t kNoGranule = ~std::uint64_t{0};

// Entry i is what eight shifts leave of byte i placed in the top bits; entry 1 is the polynomial
// itself.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        table[i] = r;
    }
    return table;
}

constexpr auto kCrcTable = make_crc_table();

// Can be fed in pieces: a run over A continued over B equals one run over both. The reader relies
// on this.
std::uint32_t crc_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFFu];
    return crc;
}

// The type sets the field's width, so constants need an explicit one. A 16-bit 312 becomes 0x38
// 0x01.
template <typename T>
void put_le(std::vector<std::uint8_t>& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
}

template <typename T>
T get_le(const std::uint8_t* at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    return static_cast<T>(v);
}

// Makes 19 bytes, the least the reader accepts: version 1, one channel, pre-skip, input rate, gain
// 0 and mapping family 0. The input rate only describes the source; granule positions count at 48
// kHz regardless.
std::vector<std::uint8_t> opus_head(std::uint16_t pre_skip, std::uint32_t input_rate) {
    std::vector<std::uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1};
    put_le(head, pre_skip);
    put_le(head, input_rate);
    put_le(head, std::int16_t{0});
    head.push_back(0);
    return head;
}

// The vendor text follows its length without a terminating zero; the last field says there are no
// user comments.
std::vector<std::uint8_t> opus_tags() {
    const std::string_view vendor = kVendor;
    std::vector<std::uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    put_le(tags, static_cast<std::uint32_t>(vendor.size()));
    tags.insert(tags.end(), vendor.begin(), vendor.end());
    put_le(tags, std::uint32_t{0});
    return tags;
}

// A value below 255 ends a packet, so one is added even for exact multiples: 600 gives 255 255 90,
// and 510 gives 255 255 0.
void push_lacing(std::vector<std::uint8_t>& lacing, std::size_t length) {
    lacing.insert(lacing.end(), length / 255, std::uint8_t{255});
    lacing.push_back(static_cast<std::uint8_t>(length % 255));
}

NoteFileError structural() {
    return NoteFileError{"ogg: " + OpusError::own(OpusErrorKind::InvalidPacket).text()};
}

NoteFileError packet_error(const OpusError& error) {
    return NoteFileError{"opus packet: " + error.text()};
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    return crc_update(0, bytes);
}

std::string NoteFileError::text() const {
    return "audio codec error: " + detail;
}

// ---- writer ----

OggOpusWriter::OggOpusWriter(std::uint32_t serial, std::uint16_t pre_skip, std::uint32_t input_rate)
    : serial_(serial) {
    write_page({opus_head(pre_skip, input_rate)}, 0, kBeginOfStream);
    write_page({opus_tags()}, 0, 0);
}

void OggOpusWriter::write_packet(std::span<const std::uint8_t> packet) {
    // Must agree with push_lacing, closing value included: 254 bytes need 1 value, 255 need 2.
    const std::size_t n = packet.size() / 255 + 1;
    // True from 65025 bytes on. The queued packets go out first to keep the order.
    if (n > kMaxLacingValues) {
        flush_page(0);
        write_long_packet(packet);
        return;
    }
    // Flushing precedes the count below, so the page's granule position leaves out the new packet.
    // Fifty packets make a page of one second.
    if (pending_lacing_ + n > kMaxLacingValues || pending_.size() >= kMaxPacketsPerPage)
        flush_page(0);
    pending_.emplace_back(packet.begin(), packet.end());
    pending_lacing_ += n;
    granule_position_ += kPacketSamples;
}

std::vector<std::uint8_t> OggOpusWriter::finish() && {
    if (!pending_.empty()) {
        flush_page(kEndOfStream);
    } else {
        // An end-of-stream page must complete a packet: with nothing pending, the page
        // written last (the OpusTags page of a note without audio) carries the flag.
        output_[last_page_ + 5] |= kEndOfStream;
        // The flag lies within the checksummed bytes, so the checksum is computed anew over a
        // zeroed field. A long packet just before finish also leads here, as it leaves nothing
        // pending.
        auto page = std::span(output_).subspan(last_page_);
        for (std::size_t i = 0; i < 4; ++i) page[kChecksumAt + i] = 0;
        const std::uint32_t crc = crc32(page);
        for (std::size_t i = 0; i < 4; ++i)
            page[kChecksumAt + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    return std::move(output_);
}

void OggOpusWriter::flush_page(std::uint8_t header_type) {
    if (pending_.empty() && header_type != kEndOfStream) return;
    auto packets = std::exchange(pending_, {});
    pending_lacing_ = 0;
    write_page(packets, granule_position_, header_type);
}

// data merely points into packets, which append_page copies before this returns.
void OggOpusWriter::write_page(const std::vector<std::vector<std::uint8_t>>& packets,
                               std::uint64_t granule_position, std::uint8_t header_type) {
    std::vector<std::uint8_t> lacing;
    std::vector<std::span<const std::uint8_t>> data;
    for (const auto& p : packets) {
        push_lacing(lacing, p.size());
        data.emplace_back(p);
    }
    append_page(lacing, data, granule_position, header_type);
}

// A packet of 65025 bytes has 256 lacing values: the first page takes 255 of them and all the
// bytes, the second is a continued page with a single 0 and no data.
void OggOpusWriter::write_long_packet(std::span<const std::uint8_t> packet) {
    std::vector<std::uint8_t> lacing;
    push_lacing(lacing, packet.size());
    granule_position_ += kPacketSamples;
    std::size_t lace_at = 0;
    std::size_t data_at = 0;
    std::uint8_t header_type = 0;
    while (lace_at < lacing.size()) {
        const std::size_t count = std::min(kMaxLacingValues, lacing.size() - lace_at);
        const auto page_lacing = std::span(lacing).subspan(lace_at, count);
        std::size_t bytes = 0;
        for (std::uint8_t v : page_lacing) bytes += v;
        lace_at += count;
        const bool ends = lace_at == lacing.size();
        const std::span<const std::uint8_t> part[] = {packet.subspan(data_at, bytes)};
        append_page(page_lacing, part, ends ? granule_position_ : kNoGranule, header_type);
        data_at += bytes;
        header_type = kContinued;
    }
}

// lacing must hold at most 255 values, since their count goes into one byte, and they must add up
// to the bytes in data.
void OggOpusWriter::append_page(std::span<const std::uint8_t> lacing,
                                std::span<const std::span<const std::uint8_t>> data,
                                std::uint64_t granule_position, std::uint8_t header_type) {
    const std::size_t start = output_.size();
    last_page_ = start;
    const std::uint8_t magic[] = {'O', 'g', 'g', 'S', 0};
    output_.insert(output_.end(), std::begin(magic), std::end(magic));
    output_.push_back(header_type);
    put_le(output_, granule_position);
    put_le(output_, serial_);
    put_le(output_, next_sequence_);
    // The checksum is taken with this field at 0 and then written over it.
    put_le(output_, std::uint32_t{0});
    output_.push_back(static_cast<std::uint8_t>(lacing.size()));
    output_.insert(output_.end(), lacing.begin(), lacing.end());
    for (const auto& d : data) output_.insert(output_.end(), d.begin(), d.end());
    const std::uint32_t crc = crc32(std::span(output_).subspan(start));
    for (std::size_t i = 0; i < 4; ++i)
        output_[start + kChecksumAt + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    ++next_sequence_;
}

// ---- reader ----

std::span<const std::uint8_t> PacketList::operator[](std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::span<const std::uint8_t>(bytes_).subspan(from, ends_[i] - from);
}

void PacketList::push_back(std::span<const std::uint8_t> packet) {
    bytes_.insert(bytes_.end(), packet.begin(), packet.end());
    ends_.push_back(bytes_.size());
}

// The bytes behind packet i are copied aside because the resize cuts them off. packet must not
// point into this list's own buffer.
void PacketList::replace(std::size_t i, std::span<const std::uint8_t> packet) {
    const std::size_t from = i == 0 ? 0 : ends_[i - 1];
    const std::size_t old_size = ends_[i] - from;
    std::vector<std::uint8_t> rest(bytes_.begin() + static_cast<std::ptrdiff_t>(ends_[i]),
                                   bytes_.end());
    bytes_.resize(from);
    bytes_.insert(bytes_.end(), packet.begin(), packet.end());
    bytes_.insert(bytes_.end(), rest.begin(), rest.end());
    // With ends 3, 7, 12, putting 2 bytes in place of packet 1 gives 3, 5, 10. Subtracting first
    // cannot wrap, as each end from i on includes the old packet.
    for (std::size_t k = i; k < ends_.size(); ++k) ends_[k] = ends_[k] - old_size + packet.size();
}

bool operator==(const PacketList& list, const std::vector<std::vector<std::uint8_t>>& packets) {
    if (list.size() != packets.size()) return false;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto mine = list[i];
        if (!std::equal(mine.begin(), mine.end(), packets[i].begin(), packets[i].end()))
            return false;
    }
    return true;
}

std::expected<ParsedNote, NoteFileError> read_ogg_opus(std::span<const std::uint8_t> bytes) {
    ParsedNote note;
    std::vector<std::uint8_t> pending;
    bool have_pending = false;
    bool head_seen = false;
    bool tags_seen = false;
    std::uint8_t channels = 0;
    std::uint64_t granule = 0;

    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const std::size_t left = bytes.size() - offset;
        const std::uint8_t* page = bytes.data() + offset;
        // The size test must come first: it makes the header fields, up to the segment count at
        // 26, readable.
        if (left < kHeaderBytes || std::memcmp(page, "OggS", 4) != 0 || page[4] != 0)
            return std::unexpected(structural());
        const std::size_t segments = page[26];
        if (left < kHeaderBytes + segments) return std::unexpected(structural());
        const std::uint8_t* lacing = page + kHeaderBytes;
        std::size_t body = 0;
        for (std::size_t s = 0; s < segments; ++s) body += lacing[s];
        const std::size_t page_size = kHeaderBytes + segments + body;
        if (left < page_size) return std::unexpected(structural());

        const std::uint8_t zero[4] = {};
        // The input is read-only, so four zero bytes take the checksum field's place in the sum.
        std::uint32_t crc = crc_update(0, std::span(page, kChecksumAt));
        crc = crc_update(crc, zero);
        crc = crc_update(crc, std::span(page + kChecksumAt + 4, page_size - kChecksumAt - 4));
        if (crc != get_le<std::uint32_t>(page + kChecksumAt)) return std::unexpected(structural());

        const std::uint8_t flags = page[5];
        // While a packet is still open, the next page must be marked as continuing it.
        if (!(flags & kContinued) && have_pending) return std::unexpected(structural());

        const std::uint8_t* data = lacing + segments;
        std::size_t data_at = 0;
        std::size_t s = 0;
        while (s < segments) {
            std::size_t length = 0;
            std::uint8_t last = 0;
            // Adds up values until one is below 255 or the page runs out; a last value of 255
            // means the packet is still open.
            do {
                last = lacing[s++];
                length += last;
            } while (last == 255 && s < segments);
            pending.insert(pending.end(), data + data_at, data + data_at + length);
            have_pending = true;
            data_at += length;
            if (last == 255) break;  // continues on the next page

            const std::span<const std::uint8_t> packet(pending);
            have_pending = false;
            // A packet's place decides its role: first the head, then the tags, then audio.
            if (!head_seen) {
                if (packet.size() < 19 || std::memcmp(packet.data(), "OpusHead", 8) != 0 ||
                    packet[8] != 1)
                    return std::unexpected(structural());
                channels = packet[9];
                note.pre_skip = get_le<std::uint16_t>(packet.data() + 10);
                head_seen = true;
            } else if (!tags_seen) {
                if (packet.size() < 8 || std::memcmp(packet.data(), "OpusTags", 8) != 0)
                    return std::unexpected(structural());
                tags_seen = true;
            } else {
                // Tested before adding, so 15000 packets pass and the next is refused.
                if (note.packets.size() == kMaxNotePackets)
                    return std::unexpected(NoteFileError{
                        fmt::format("a voice note holds at most {} packets", kMaxNotePackets)});
                note.packets.push_back(packet);
            }
            pending.clear();
        }
        // Each page overwrites the value, so the last page read decides the length.
        if (tags_seen) granule = get_le<std::uint64_t>(page + 6);
        offset += page_size;
        if (flags & kEndOfStream) break;
    }
    if (have_pending || !head_seen || !tags_seen) return std::unexpected(structural());
    // Tested after the walk, so a stereo file with a damaged page reports the page.
    if (channels != 1) return std::unexpected(NoteFileError{"a voice note is mono"});

    // Starts count from the first decoded sample, pre-skip included. Durations come from the
    // packets themselves, as other encoders may not use 20 ms.
    std::uint64_t total = 0;
    note.packet_starts.reserve(note.packets.size());
    for (const auto packet : note.packets) {
        auto samples = packet_nb_samples(packet, 48000);
        if (!samples) return std::unexpected(packet_error(samples.error()));
        note.packet_starts.push_back(total);
        total += static_cast<std::uint64_t>(*samples);
    }
    // The comparison keeps the unsigned subtraction from wrapping. For 100 packets of 960, a
    // granule position of 96000 and a pre-skip of 312, the length is 95688; a granule position
    // beyond the audio is held to the packets' total.
    const std::uint64_t by_granule = granule > note.pre_skip ? granule - note.pre_skip : 0;
    note.total_samples = std::min(total, by_granule);
    return note;
}

}  // namespace vanto::ogg

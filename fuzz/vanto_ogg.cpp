// Fuzz target of the voice-note reader: the input as it comes, and again with every page's
// checksum repaired so that mutations reach the page and packet structure. A note that reads
// must write back through the writer and read again into the same packets.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vanto/ogg.hpp"

namespace {

void check(std::span<const std::uint8_t> bytes) {
    auto note = vanto::ogg::read_ogg_opus(bytes);
    if (!note) {
        (void)note.error().text();
        return;
    }
    if (note->packet_starts.size() != note->packets.size()) __builtin_trap();
    vanto::ogg::OggOpusWriter writer(1, note->pre_skip, 48000);
    for (const auto& packet : note->packets) writer.write_packet(packet);
    const auto again = vanto::ogg::read_ogg_opus(std::move(writer).finish());
    if (!again || again->packets != note->packets || again->packet_starts != note->packet_starts)
        __builtin_trap();
}

// Stores the right checksum into every whole page that can be found in a row.
std::vector<std::uint8_t> with_checksums(std::span<const std::uint8_t> input) {
    std::vector<std::uint8_t> bytes(input.begin(), input.end());
    std::size_t at = 0;
    while (bytes.size() - at >= 27) {
        const std::size_t segments = bytes[at + 26];
        if (bytes.size() - at < 27 + segments) break;
        std::size_t size = 27 + segments;
        for (std::size_t s = 0; s < segments; ++s) size += bytes[at + 27 + s];
        if (bytes.size() - at < size) break;
        for (std::size_t i = 0; i < 4; ++i) bytes[at + 22 + i] = 0;
        const std::uint32_t crc = vanto::ogg::crc32(std::span(bytes).subspan(at, size));
        for (std::size_t i = 0; i < 4; ++i)
            bytes[at + 22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
        at += size;
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    check(input);
    check(with_checksums(input));
    return 0;
}

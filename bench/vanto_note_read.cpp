// Reading a voice note into its packets, as a playback or a transcription starts: a 300 s
// note of 20 ms packets, and an 8 MiB note of one-byte packets (refused once it holds more
// packets than 300 s allow). Time per read and the memory the parsed note holds.

#include <chrono>
#include <cstdio>
#include <vector>

#include "vanto/ogg.hpp"

namespace {

std::vector<std::uint8_t> note_of(std::size_t packets, std::size_t bytes_each) {
    vanto::ogg::OggOpusWriter writer(0x5EED, 312, 48000);
    std::vector<std::uint8_t> packet(bytes_each, 0x55);
    packet[0] = 0xF8;  // CELT, full band, 20 ms, one frame
    for (std::size_t i = 0; i < packets; ++i) writer.write_packet(packet);
    return std::move(writer).finish();
}

std::size_t held_bytes(const vanto::ogg::ParsedNote& note) {
    return note.packets.byte_size() + note.packets.size() * sizeof(std::size_t) +
           note.packet_starts.capacity() * sizeof(std::uint64_t);
}

template <typename F>
double ms_per_run(int runs, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) f();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return took.count() / runs;
}

}  // namespace

int main() {
    // 80 bytes a packet: a 32 kbit/s voice note.
    const auto normal = note_of(vanto::ogg::kMaxNotePackets, 80);
    const auto hostile = note_of((8u << 20) / 2, 1);  // a lacing value and a byte per packet

    std::size_t held = 0;
    const double normal_ms = ms_per_run(20, [&] {
        auto note = vanto::ogg::read_ogg_opus(normal);
        if (note) held = held_bytes(*note);
    });
    bool refused = false;
    const double hostile_ms =
        ms_per_run(5, [&] { refused = !vanto::ogg::read_ogg_opus(hostile).has_value(); });
    std::printf("read a 300 s note: %.3f ms\n", normal_ms);
    std::printf("memory of a parsed 300 s note: %.1f KiB\n", static_cast<double>(held) / 1024.0);
    std::printf("file size of a 300 s note: %.1f KiB\n",
                static_cast<double>(normal.size()) / 1024.0);
    std::printf("refuse an 8 MiB note of one-byte packets: %.3f ms\n", hostile_ms);
    return refused ? 0 : 1;
}

// Cost per received packet of the H.264 depacketizing buffer (insert, then poll until
// nothing comes out) for well-formed frames and for packet patterns that never complete
// a frame while the queue is full: FU-A starts of one frame that never ends, FU-A ends
// at every other sequence number, and a queue of such gaps filled back to front. Times are
// the thread's CPU time, so that other work on the machine does not count.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "rilk/streams/frames.hpp"

using namespace rilk;

namespace {

using Bytes = std::vector<std::uint8_t>;

ReceivedPacket packet(std::uint64_t seq, std::int64_t ts, Bytes payload, bool marker) {
    ReceivedPacket p;
    p.header.payload_type = Pt(96);
    p.header.sequence_number = static_cast<std::uint16_t>(seq);
    p.header.marker = marker;
    p.seq_no = seq;
    p.time = MediaTime(ts, Frequency::kVideo);
    p.payload = std::move(payload);
    return p;
}

// An FU-A fragment of an IDR slice: start, middle or end.
Bytes fu_a(std::uint8_t flags, std::size_t size) {
    Bytes b(size, 0xAB);
    b[0] = 0x7C;
    b[1] = static_cast<std::uint8_t>(flags | 0x05);
    return b;
}

struct Pattern {
    const char* name;
    // The i-th packet to insert.
    std::function<ReceivedPacket(std::uint64_t)> make;
};

std::size_t g_frames = 0;

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Microseconds per packet over `count` packets after `warm` untimed ones.
double per_packet(const Pattern& p, std::uint64_t warm, std::uint64_t count) {
    DepacketizingBuffer buf(Pt(96), std::nullopt, CodecDepacketizer::create(CodecKind::H264), 30);
    PayloadSpec params;
    params.pt = Pt(96);
    params.codec = CodecKind::H264;
    params.clock_rate = Frequency::kVideo;
    const Mid mid = Mid::from("v");
    std::vector<ReceivedPacket> packets;
    packets.reserve(warm + count);
    for (std::uint64_t i = 0; i < warm + count; ++i) packets.push_back(p.make(i));
    auto feed = [&](ReceivedPacket& pk) {
        buf.insert(std::move(pk));
        while (auto r = buf.poll(mid, params)) g_frames += r->has_value();
    };
    for (std::uint64_t i = 0; i < warm; ++i) feed(packets[i]);
    const double start = cpu_seconds();
    for (std::uint64_t i = warm; i < warm + count; ++i) feed(packets[i]);
    const double s = cpu_seconds() - start;
    return s * 1e6 / static_cast<double>(count);
}

}  // namespace

int main() {
    constexpr std::uint64_t full = DepacketizingBuffer::kMaxPackets;
    constexpr std::size_t size = 1000;
    const std::vector<Pattern> patterns = {
        // Frames of six packets: start, four middles, end with the marker.
        {"normal frames",
         [](std::uint64_t i) {
             const std::uint64_t k = i % 6;
             const std::uint8_t flags = k == 0 ? 0x80 : k == 5 ? 0x40 : 0x00;
             return packet(i, static_cast<std::int64_t>(i / 6) * 3000, fu_a(flags, size), k == 5);
         }},
        {"never-ending frame",
         [](std::uint64_t i) { return packet(i, 0, fu_a(0x80, size), false); }},
        {"gapped frame ends",
         [](std::uint64_t i) {
             return packet(2 * i, static_cast<std::int64_t>(i) * 3000, fu_a(0x40, size), true);
         }},
        // Each block of 2 x full numbers: the even ones in order, then the odd ones from
        // the back, so that every packet lands in the middle of a full queue.
        {"gaps filled back to front",
         [](std::uint64_t i) {
             const std::uint64_t block = i / (2 * full), k = i % (2 * full);
             const std::uint64_t seq = k < full ? 2 * k : 2 * (2 * full - 1 - k) + 1;
             return packet(block * 2 * full + seq, 0, fu_a(0x00, size), false);
         }},
    };
    for (const Pattern& p : patterns) {
        const double us = per_packet(p, 2 * full, 8 * full);
        std::printf("%s: %.3f us/packet\n", p.name, us);
        std::fflush(stdout);
    }
    return g_frames == 0 ? 1 : 0;
}

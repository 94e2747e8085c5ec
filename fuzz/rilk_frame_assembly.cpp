// Frame assembly: a run of packets (flags, sequence step, time step, payload) into one
// depacketizing buffer of a codec chosen by the first byte, polled after each packet. Frames
// must come out in sequence order, each after the previous one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "rilk/streams/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rilk;
    if (size < 2) return 0;
    constexpr CodecKind kinds[] = {CodecKind::Opus, CodecKind::H264, CodecKind::H265,
                                   CodecKind::Vp8,  CodecKind::Vp9,  CodecKind::Av1,
                                   CodecKind::Null};
    const CodecKind kind = kinds[data[0] % std::size(kinds)];
    const std::size_t hold = 1 + data[1] % 8;
    DepacketizingBuffer buf(Pt(96), std::nullopt, CodecDepacketizer::create(kind), hold);
    PayloadSpec params;
    params.pt = Pt(96);
    params.codec = kind;
    const Mid mid = Mid::from("f");
    const Instant t0{};
    std::uint64_t seq = 1000;
    std::int64_t ts = 0;
    std::optional<std::uint64_t> last_out;
    std::size_t pos = 2;
    while (pos + 3 <= size) {
        const std::uint8_t flags = data[pos];
        // Steps of -8..+7 in sequence numbers, 0..3 frames of time.
        seq += static_cast<std::uint64_t>(static_cast<std::int64_t>(flags & 0x0F) - 8);
        ts += ((flags >> 4) & 0x03) * 3000;
        const std::size_t n = std::min<std::size_t>(data[pos + 1], size - pos - 3);
        const std::uint8_t clock = data[pos + 2];
        ReceivedPacket p;
        p.header.marker = flags & 0x80;
        p.header.payload_type = Pt(96);
        p.seq_no = seq;
        p.time = MediaTime(ts, (clock & 1) ? Frequency::OPUS : Frequency::VIDEO);
        p.arrival = t0;
        p.payload.assign(data + pos + 3, data + pos + 3 + n);
        pos += 3 + n;
        buf.insert(std::move(p));
        if (buf.queued() > DepacketizingBuffer::MAX_PACKETS ||
            buf.queued_bytes() > DepacketizingBuffer::MAX_BYTES)
            std::abort();
        for (int round = 0; round < 64; ++round) {
            auto r = buf.poll(mid, params);
            if (!r) break;
            if (!*r) continue;
            const MediaData& m = **r;
            if (m.seq_range.first > m.seq_range.second) std::abort();
            if (last_out && m.seq_range.first <= *last_out) std::abort();
            last_out = m.seq_range.second;
        }
    }
    return 0;
}

// Frame assembly: a run of packets (flags, sequence step, time step, payload) into one
// depacketizing buffer of a codec chosen by the first byte, polled after each packet. Frames
// must come out in sequence order, each after the previous one. With the top bit of the
// second byte the payloads are in the flag-byte format instead, and the frames must be the
// ones a search of the whole queue finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "rilk/streams/frames.hpp"
#include "rilk/testing/frame_search_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rilk;
    if (size < 2) return 0;
    constexpr CodecKind kinds[] = {CodecKind::Opus, CodecKind::H264, CodecKind::H265,
                                   CodecKind::Vp8,  CodecKind::Vp9,  CodecKind::Av1,
                                   CodecKind::Null};
    const bool checked = data[1] & 0x80;
    const CodecKind kind = checked ? CodecKind::Null : kinds[data[0] % std::size(kinds)];
    const std::size_t hold = 1 + data[1] % 8;
    DepacketizingBuffer buf(Pt(96), std::nullopt,
                            checked ? CodecDepacketizer::boxed(testing::flag_byte_depacketizer())
                                    : CodecDepacketizer::create(kind),
                            hold);
    std::optional<testing::WholeQueueFrames> model;
    if (checked) model.emplace(hold);
    std::vector<testing::FrameSpan> out;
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
        p.time = MediaTime(ts, (clock & 1) ? Frequency::kOpus : Frequency::kVideo);
        p.arrival = t0;
        p.payload.assign(data + pos + 3, data + pos + 3 + n);
        pos += 3 + n;
        const bool want_added =
            model && model->insert(seq, p.time, std::span(p.payload.data(), p.payload.size()));
        const bool added = buf.insert(std::move(p));
        if (model && added != want_added) std::abort();
        if (buf.queued() > DepacketizingBuffer::kMaxPackets ||
            buf.queued_bytes() > DepacketizingBuffer::kMaxBytes)
            std::abort();
        // The flag-byte format never fails, and every frame removes packets: polls end.
        for (int round = 0; checked || round < 64; ++round) {
            auto r = buf.poll(mid, params);
            if (!r) break;
            if (!*r) {
                if (checked) std::abort();
                continue;
            }
            const MediaData& m = **r;
            if (m.seq_range.first > m.seq_range.second) std::abort();
            if (last_out && m.seq_range.first <= *last_out) std::abort();
            last_out = m.seq_range.second;
            out.push_back({m.seq_range.first, m.seq_range.second, m.contiguous});
        }
        if (model) {
            model->drain();
            if (out != model->emitted() || buf.queued() != model->queued()) std::abort();
        }
    }
    return 0;
}

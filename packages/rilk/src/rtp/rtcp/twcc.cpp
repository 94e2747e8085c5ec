/*
 * Decodes and sizes transport-wide congestion control feedback, and packs a list of packet
 * statuses into chunks. Twcc::parse works in two passes, because the deltas follow the last chunk
 * on the wire: it first reads chunks until they cover the status count, then walks them again to
 * learn how many deltas to read and how wide each one is. chunks_for goes the other way and picks
 * chunk forms that these passes can read back.
 */
#include <algorithm>

#include "rilk/rtp/rtcp.hpp"
#include "util/bytes.hpp"

namespace rilk {

// Appends n one-byte deltas and moves pos past them. The size is checked first, so on failure
// neither out nor pos has changed. pos must not exceed buf.size(), or the subtraction wraps.
bool extend_small_deltas(std::deque<Delta>& out, std::span<const std::uint8_t> buf,
                         std::size_t& pos, std::size_t n) {
    if (buf.size() - pos < n) return false;
    for (std::size_t i = 0; i < n; ++i) out.push_back(Delta::make_small(buf[pos + i]));
    pos += n;
    return true;
}

// Same contract as extend_small_deltas, with two bytes per delta. The cast to a signed type is
// what allows negative deltas.
bool extend_large_deltas(std::deque<Delta>& out, std::span<const std::uint8_t> buf,
                         std::size_t& pos, std::size_t n) {
    if (buf.size() - pos < 2 * n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(Delta::make_large(static_cast<std::int16_t>(be::u16(&buf[pos + 2 * i]))));
    }
    pos += 2 * n;
    return true;
}

std::expected<Twcc, std::string_view> Twcc::parse(std::span<const std::uint8_t> body) {
    using Err = std::string_view;
    if (body.size() < 16) return std::unexpected(Err("Less than 16 bytes for start of Twcc"));
    Twcc t;
    t.sender_ssrc = Ssrc(be::u32(&body[0]));
    t.ssrc = Ssrc(be::u32(&body[4]));
    t.base_seq = be::u16(&body[8]);
    t.status_count = be::u16(&body[10]);
    t.reference_time = be::u24(&body[12]);
    t.feedback_count = body[15];
    // With no statuses to describe, bytes after the fixed part are not looked at.
    if (t.status_count == 0) return t;
    std::size_t pos = 16;
    // Signed because the last chunk may cover more than is left: with 3 statuses to go, a one-bit
    // vector takes it to -11. An unsigned counter would wrap and keep the loop running.
    std::int64_t remaining = t.status_count;
    while (remaining > 0) {
        // Also ends the loop for runs of length 0, which leave remaining as it is but still use up
        // 2 bytes each.
        if (body.size() - pos < 2) return std::unexpected(Err("Less than 2 bytes for PacketChunk"));
        const std::uint16_t w = be::u16(&body[pos]);
        pos += 2;
        // A clear top bit means a run, with 2 bits of status and 13 of length. Otherwise the next
        // bit chooses between 14 one-bit and 7 two-bit symbols.
        if ((w & 0x8000) == 0) {
            const auto c = PacketChunk::run(static_cast<PacketStatus>((w >> 13) & 3), w & 0x1FFF);
            remaining -= c.value;
            t.chunks.push_back(c);
        } else if ((w & 0x4000) == 0) {
            t.chunks.push_back(PacketChunk::vector_single(w & 0x3FFF));
            remaining -= 14;
        } else {
            t.chunks.push_back(PacketChunk::vector_double(w & 0x3FFF));
            remaining -= 7;
        }
    }
    const Err small_err("Not enough buf for small deltas");
    const Err large_err("Not enough buf for large deltas");
    for (const auto& c : t.chunks) {
        switch (c.kind) {
            case PacketChunk::Kind::Run:
                if (c.status == PacketStatus::ReceivedSmallDelta) {
                    if (!extend_small_deltas(t.delta, body, pos, c.value))
                        return std::unexpected(small_err);
                } else if (c.status == PacketStatus::ReceivedLargeOrNegativeDelta) {
                    if (!extend_large_deltas(t.delta, body, pos, c.value))
                        return std::unexpected(large_err);
                }
                break;
            case PacketChunk::Kind::VectorSingle:
                // The first packet sits in the highest bit, so the walk goes downwards to read the
                // deltas in packet order. A set bit stands for one small delta.
                for (int i = 13; i >= 0; --i) {
                    if ((c.value >> i) & 1) {
                        if (!extend_small_deltas(t.delta, body, pos, 1))
                            return std::unexpected(small_err);
                    }
                }
                break;
            case PacketChunk::Kind::VectorDouble:
                for (int i = 6; i >= 0; --i) {
                    // Symbol 1 brings a one-byte delta and symbol 2 a two-byte one; the other
                    // values have no delta in the buffer.
                    const unsigned s = (c.value >> (2 * i)) & 3;
                    if (s == 1) {
                        if (!extend_small_deltas(t.delta, body, pos, 1))
                            return std::unexpected(small_err);
                    } else if (s == 2) {
                        if (!extend_large_deltas(t.delta, body, pos, 1))
                            return std::unexpected(large_err);
                    }
                }
                break;
        }
    }
    return t;
}

std::size_t Twcc::length_words() const {
    std::size_t bytes = 2 * chunks.size();
    for (const auto& d : delta) bytes += d.wire_bytes();
    // Five words for the RTCP header and the 16 fixed bytes, then chunks and deltas rounded up to
    // a word. One chunk and three small deltas make 5 bytes, so 5 + (5 + 3) / 4 = 7 words.
    return 5 + (bytes + 3) / 4;
}

// Greedy: at each position it takes the form that covers the most statuses. Each pass covers at
// least one, so the loop ends, and an empty input gives no chunks.
std::deque<PacketChunk> Twcc::chunks_for(std::span<const PacketStatus> statuses) {
    std::deque<PacketChunk> out;
    std::size_t i = 0;
    while (i < statuses.size()) {
        const std::size_t left = statuses.size() - i;
        // Run of equal statuses.
        std::size_t run = 1;
        while (run < left && run < 8191 && statuses[i + run] == statuses[i]) ++run;
        // One-bit vector: only NotReceived and ReceivedSmallDelta.
        std::size_t single = 0;
        while (single < 14 && single < left &&
               (statuses[i + single] == PacketStatus::NotReceived ||
                statuses[i + single] == PacketStatus::ReceivedSmallDelta)) {
            ++single;
        }
        // A one-bit vector always stands for 14 statuses: it must cover 14 or the rest.
        if (single < 14 && single < left) single = 0;
        // A two-bit vector can hold the statuses that a one-bit vector cannot, so it is the
        // fallback, and may be cut short by the end of the input.
        const std::size_t dbl = std::min<std::size_t>(7, left);
        // Ties go to the run, then to the one-bit vector. Ten small deltas followed by four lost
        // packets give run = 10 and single = 14, so the one-bit vector wins; twenty small deltas
        // give run = 20 and become a run.
        if (run >= single && run >= dbl) {
            out.push_back(PacketChunk::run(statuses[i], static_cast<std::uint16_t>(run)));
            i += run;
        } else if (single >= dbl) {
            // Filled from bit 13 downwards, the order in which parse reads it. When fewer than 14
            // statuses remain, the low bits stay zero, so parse expects no deltas for them.
            std::uint16_t sym = 0;
            for (std::size_t k = 0; k < single; ++k) {
                if (statuses[i + k] == PacketStatus::ReceivedSmallDelta)
                    sym |= static_cast<std::uint16_t>(1u << (13 - k));
            }
            out.push_back(PacketChunk::vector_single(sym));
            i += single;
        } else {
            std::uint16_t sym = 0;
            // The first status goes to bits 13 and 12, the seventh to bits 1 and 0. Places past
            // the end of the input stay zero here as well.
            for (std::size_t k = 0; k < dbl; ++k) {
                sym |= static_cast<std::uint16_t>(static_cast<unsigned>(statuses[i + k])
                                                  << (12 - 2 * k));
            }
            out.push_back(PacketChunk::vector_double(sym));
            i += dbl;
        }
    }
    return out;
}

}  // namespace rilk

#include "reassembly.hpp"

#include <utility>

namespace sylde {

namespace {

// Whether a packet begins an access unit for sure: its first NAL unit is an access unit
// delimiter or a sequence parameter set. Other packets after a loss or at the start of the
// stream may be the rest of a frame whose beginning is gone.
bool starts_access_unit(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return false;
    auto opens = [](std::uint8_t header) {
        const int type = header & 0x1F;
        return type == 7 || type == 9;
    };
    switch (payload[0] & 0x1F) {
        case 24:  // STAP-A: the first unit follows its 2-byte size
            return payload.size() > 3 && opens(payload[3]);
        case 28:  // FU-A: the start fragment of a unit
            return payload.size() > 1 && (payload[1] & 0x80) != 0 && opens(payload[1]);
        default:
            return opens(payload[0]);
    }
}

}  // namespace

std::optional<ReassembledFrame> reassemble(FrameReassembly& entry,
                                           std::span<const std::uint8_t> payload,
                                           std::uint64_t seq_no, std::uint32_t rtp_time,
                                           bool marker) {
    auto drop_frame = [&entry] {
        entry.frame.clear();
        entry.broken = true;
    };
    const bool first = !entry.previous_seq;
    if (!first && seq_no != *entry.previous_seq + 1) {
        drop_frame();
        // A unit cut by the loss must not come out as a short one (a cut IDR would pass for
        // the key frame that ends the break).
        entry.depacketizer.lost();
    }
    if (first || seq_no != *entry.previous_seq + 1) {
        // What follows a loss, or the first packet heard, is the rest of a frame without its
        // start (a key frame without its parameter sets cannot be decoded) unless the packet
        // plainly opens an access unit.
        entry.skipping = !starts_access_unit(payload);
    }
    entry.previous_seq = seq_no;
    if (entry.skipping) {
        if (marker) entry.skipping = false;
        return std::nullopt;
    }
    if (entry.frame.empty()) {
        entry.frame_time = rtp_time;
        entry.key_frame = false;
    }
    bool key = false;
    if (!entry.depacketizer.depacketize(payload, entry.frame, key)) {
        // The rest of the frame has lost what this packet held.
        drop_frame();
        entry.depacketizer.lost();
        entry.skipping = !marker;
        return std::nullopt;
    }
    if (key) entry.key_frame = true;
    if (entry.frame.size() > kMaxReassembledFrame) {
        drop_frame();
        entry.frame.shrink_to_fit();
        entry.depacketizer = rilk::H264Depacketizer();
        entry.skipping = !marker;
        return std::nullopt;
    }
    if (!marker) return std::nullopt;
    ReassembledFrame frame{std::exchange(entry.frame, {}), entry.frame_time, entry.key_frame};
    if (frame.access_unit.empty()) return std::nullopt;
    if (entry.broken) {
        if (!frame.key_frame) return std::nullopt;
        entry.broken = false;
    }
    return frame;
}

std::vector<std::uint8_t> frame_sink_bytes(const ReassembledFrame& frame) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(5 + frame.access_unit.size());
    bytes.push_back(frame.key_frame ? 1 : 0);
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<std::uint8_t>(frame.rtp_time >> shift));
    bytes.insert(bytes.end(), frame.access_unit.begin(), frame.access_unit.end());
    return bytes;
}

}  // namespace sylde

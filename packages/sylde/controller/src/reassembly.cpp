#include "reassembly.hpp"

#include <utility>

namespace sylde {

std::optional<ReassembledFrame> reassemble(FrameReassembly& entry,
                                           std::span<const std::uint8_t> payload,
                                           std::uint64_t seq_no, std::uint32_t rtp_time,
                                           bool marker) {
    auto drop_frame = [&entry] {
        entry.frame.clear();
        entry.broken = true;
    };
    if (entry.previous_seq && seq_no != *entry.previous_seq + 1) {
        drop_frame();
        // A unit cut by the loss must not come out as a short one (a cut IDR would pass for
        // the key frame that ends the break).
        entry.depacketizer.lost();
    }
    entry.previous_seq = seq_no;
    if (entry.overflowed) {
        // The rest of a frame that grew past the cap.
        if (marker) entry.overflowed = false;
        return std::nullopt;
    }
    if (entry.frame.empty()) {
        entry.frame_time = rtp_time;
        entry.key_frame = false;
    }
    bool key = false;
    if (!entry.depacketizer.depacketize(payload, entry.frame, key)) {
        drop_frame();
        return std::nullopt;
    }
    if (key) entry.key_frame = true;
    if (entry.frame.size() > kMaxReassembledFrame) {
        drop_frame();
        entry.frame.shrink_to_fit();
        entry.depacketizer = rilk::H264Depacketizer();
        entry.overflowed = !marker;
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

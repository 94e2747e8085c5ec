#pragma once
// Putting the RTP packets of one received video stream back into H.264 access units.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rilk/packet/packetizer.hpp"

namespace sylde {

// One received video stream being put back into H.264 access units.
struct FrameReassembly {
    std::optional<std::uint64_t> previous_seq;
    std::vector<std::uint8_t> frame;
    rilk::H264Depacketizer depacketizer;  // Annex B output
    std::uint32_t frame_time = 0;
    bool key_frame = false;
    bool broken = true;
    // Skipping to the end of a frame whose start is not known or that outgrew the cap.
    bool skipping = true;
};

// Upper bound of one frame under reassembly; a larger one is dropped and the stream waits
// for the next key frame.
inline constexpr std::size_t kMaxReassembledFrame = 8 * 1024 * 1024;

// A completed frame of a stream.
struct ReassembledFrame {
    std::vector<std::uint8_t> access_unit;  // Annex B
    std::uint32_t rtp_time = 0;
    bool key_frame = false;
};

// Takes one packet of the stream; a frame comes out on the packet with the marker, unless its
// start was not heard (lost, or before the stream was first heard) or the stream is broken
// and the frame holds no IDR picture.
std::optional<ReassembledFrame> reassemble(FrameReassembly& entry,
                                           std::span<const std::uint8_t> payload,
                                           std::uint64_t seq_no, std::uint32_t rtp_time,
                                           bool marker);

// The bytes a frame sink takes: key-frame byte, big-endian RTP time, access unit.
std::vector<std::uint8_t> frame_sink_bytes(const ReassembledFrame& frame);

}  // namespace sylde

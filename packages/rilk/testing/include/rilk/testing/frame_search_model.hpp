#pragma once
// The frames a depacketizing buffer emits, worked out by searching its whole queue at every
// poll (below the queue's bounds), for a payload format whose first byte flags its packets:
// 1 starts a frame, 2 ends one, and an empty payload is padding. Tests and the fuzz target
// hold the buffer's kept search against it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rilk/core/id.hpp"
#include "rilk/packet/depacketizer.hpp"

namespace rilk::testing {

// The flag-byte payload format: a frame's bytes are its payloads one after the other.
std::unique_ptr<Depacketizer> flag_byte_depacketizer();

struct FrameSpan {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool contiguous = false;
    friend bool operator==(const FrameSpan&, const FrameSpan&) = default;
};

class WholeQueueFrames {
  public:
    explicit WholeQueueFrames(std::size_t hold_limit) : hold_(hold_limit) {}

    // False for a packet not newer than the last emitted one, or a duplicate.
    bool insert(std::uint64_t seq, MediaTime time, std::span<const std::uint8_t> payload);
    // Emits every frame that comes out now.
    void drain();
    const std::vector<FrameSpan>& emitted() const { return out_; }
    std::size_t queued() const { return queue_.size(); }

  private:
    struct Packet {
        MediaTime time;
        bool start = false;
        bool end = false;
        bool padding = false;
    };
    std::map<std::uint64_t, Packet> queue_;
    std::optional<std::uint64_t> last_;
    std::size_t hold_;
    std::vector<FrameSpan> out_;
};

}  // namespace rilk::testing

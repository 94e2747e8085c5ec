#pragma once
// The per-voice reorder and de-jitter store of the playback thread: received Opus payloads
// keyed by their extended RTP sequence number, pulled once per 20 ms render tick.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace sylde {

// The outcome of one pull.
struct JitterPull {
    enum class Kind : std::uint8_t {
        Packet,   // the expected packet (payload), removed from the store
        Recover,  // the expected packet is missing: a copy of the earliest later packet and its
                  // distance
        Lost,     // the expected packet is missing and nothing later is stored: conceal one frame
        Idle,     // playout has not started (or was just reset): silence
    };

    Kind kind = Kind::Idle;
    std::vector<std::uint8_t> payload;
    std::uint32_t distance = 0;

    static JitterPull packet(std::vector<std::uint8_t> payload) {
        return {Kind::Packet, std::move(payload), 0};
    }
    static JitterPull recover(std::vector<std::uint8_t> payload, std::uint32_t distance) {
        return {Kind::Recover, std::move(payload), distance};
    }
    static JitterPull lost() { return {Kind::Lost, {}, 0}; }
    static JitterPull idle() { return {Kind::Idle, {}, 0}; }
};

// Depth bounds in packets from a playout policy's delays: (2, 10) when max_delay_ms is 0,
// otherwise max = max(max_delay_ms / 20, 1) and min = min(min_delay_ms / 20, max).
std::pair<std::uint64_t, std::uint64_t> jitter_depth_bounds(std::uint64_t min_delay_ms,
                                                            std::uint64_t max_delay_ms);

class JitterBuffer {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr float kPacketMs = 20.0f;
    static constexpr float kSmoothing = 0.0625f;
    static constexpr std::uint64_t kMaxGap = 25;
    static constexpr std::uint32_t kResetMisses = 26;
    // Bound of the store: a sender running ahead of the render clock, or a flood of packets
    // far ahead, cannot grow it further (2.56 s of 20 ms packets).
    static constexpr std::size_t kMaxStored = 128;
    // Largest payload kept: no 20 ms Opus packet comes near it, so a larger one is refused
    // (this bounds the store's bytes as well as its count).
    static constexpr std::size_t kMaxPayloadBytes = 4000;

    // An empty buffer; a min depth above max depth is lowered to it.
    JitterBuffer(std::uint64_t min_depth, std::uint64_t max_depth);

    // Stores one packet and updates the jitter estimate. Packets below the playout position
    // and payloads above kMaxPayloadBytes are dropped; a duplicate replaces the stored copy. When
    // the store is full, the packet that playout would reach first is dropped to make room for a
    // later one, and a packet earlier than everything stored is dropped.
    void insert(std::uint64_t seq, std::vector<std::uint8_t> payload, Clock::time_point arrival);

    // Called once per render tick.
    JitterPull pop();

    std::optional<std::uint64_t> next_expected() const { return next_expected_; }
    std::uint64_t target_depth() const { return target_depth_; }
    std::uint64_t min_depth() const { return min_depth_; }
    std::uint64_t max_depth() const { return max_depth_; }
    std::uint32_t misses() const { return misses_; }
    float jitter_ms() const { return jitter_; }
    bool primed() const { return primed_; }
    std::size_t stored() const { return packets_.size(); }

  private:
    std::optional<std::uint64_t> next_expected_;
    std::optional<Clock::time_point> last_arrival_;
    std::map<std::uint64_t, std::vector<std::uint8_t>> packets_;
    std::uint64_t target_depth_;
    std::uint64_t min_depth_;
    std::uint64_t max_depth_;
    std::uint32_t misses_ = 0;
    float jitter_ = 0.0f;
    bool primed_ = false;
};

}  // namespace sylde

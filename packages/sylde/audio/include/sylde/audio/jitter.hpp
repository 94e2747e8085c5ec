#pragma once
// The per-voice reorder and de-jitter store of the playback thread: received Opus payloads
// keyed by their extended RTP sequence number, pulled once per 20 ms render tick.
//
// Playout delay. Every packet has a slot: the time it would arrive at if it came as early as
// the earliest packets of the last few seconds (arrival minus sequence number x 20 ms, at its
// minimum). A packet's lateness is its arrival against its slot; a histogram of lateness with
// forgetting gives the 95th percentile, and the target depth asks for that much audio (within
// the configured bounds). The playout delay is the render time against the slot of the packet
// due. When it stays above its band, packets are offered for removal
// (`JitterPull::excess`): the caller drops those whose block is quiet. When it stays below,
// a tick after a quiet block is held (silence) so that the store refills. A voice that lost
// packets in the last seconds keeps one more packet stored, to rebuild a lost one from. A missing
// packet holds the position (it may only be late) until it is later than the delay bound;
// then playout moves on with the clock, and goes straight to the next packet that arrives.
// The frames concealed while it held stand in for the missing packets: when a later one comes,
// the positions they covered are not offered again (but the last one before it, for a rebuild).

#include <array>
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
        Idle,     // playout has not started (or was just reset), or this tick is held while the
                  // store refills after a quiet block: silence
    };

    Kind kind = Kind::Idle;
    std::vector<std::uint8_t> payload;
    std::uint32_t distance = 0;
    // Packet only: the voice holds more audio than its target and the next packet is stored.
    // When this packet's block is quiet the caller may drop it and play JitterBuffer::shed().
    bool excess = false;
    // Recover only: the missing frame was concealed already, by the Lost pulls while the
    // position waited for it. The caller may rebuild it; otherwise it plays the later packet
    // in its place (JitterBuffer::shed()) instead of concealing the frame a second time.
    bool concealed_before = false;
    // Recover only: missing positions before the expected one that the Lost pulls while the
    // position waited concealed; this pull passed over them.
    std::uint32_t passed = 0;

    static JitterPull packet(std::vector<std::uint8_t> payload, bool excess = false) {
        return {Kind::Packet, std::move(payload), 0, excess, false, 0};
    }
    static JitterPull recover(std::vector<std::uint8_t> payload, std::uint32_t distance,
                              bool concealed_before = false, std::uint32_t passed = 0) {
        return {Kind::Recover, std::move(payload), distance, false, concealed_before, passed};
    }
    static JitterPull lost() { return {Kind::Lost, {}, 0, false, false, 0}; }
    static JitterPull idle() { return {Kind::Idle, {}, 0, false, false, 0}; }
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
    // Largest depth bound kept, well inside the store.
    static constexpr std::uint64_t kMaxDepth = kMaxStored / 2;
    // Largest payload kept: no 20 ms Opus packet comes near it, so a larger one is refused
    // (this bounds the store's bytes as well as its count).
    static constexpr std::size_t kMaxPayloadBytes = 4000;

    // Lateness histogram: 4 ms bins up to 2048 ms; each packet keeps 0.999 of the old weight
    // (a memory of about 1000 packets, 20 s), and the target follows its 95th percentile. It
    // starts as kStartPackets on-time packets (0.4 s), and until the memory is full it is the
    // plain average of those and the packets so far.
    static constexpr std::size_t kLatenessBins = 512;
    static constexpr std::chrono::nanoseconds kLatenessBin = std::chrono::milliseconds(4);
    static constexpr float kForgetting = 0.999f;
    static constexpr float kQuantile = 0.95f;
    static constexpr std::uint64_t kStartPackets = 20;
    // Ticks over which the delay must stay off its band before it is corrected. The band is a
    // packet (20 ms) wide and starts 5 ms above the lateness percentile, but no more than
    // 10 ms below the target depth's delay and not above it.
    static constexpr std::size_t kDelayWindow = 16;
    static constexpr std::chrono::nanoseconds kMargin = std::chrono::milliseconds(5);
    static constexpr std::chrono::nanoseconds kMaxBelowTarget = std::chrono::milliseconds(10);
    // For this many packets after one was missing (5 s) the band is a packet higher, so that the
    // packet after a lost one is usually stored at its turn and can rebuild it.
    static constexpr std::uint64_t kLossMemory = 250;
    // Packets that arrive this long after the last pull waited on a stalled thread: their
    // lateness is not recorded.
    static constexpr std::chrono::nanoseconds kStalled = std::chrono::milliseconds(60);

    // An empty buffer; a min depth above max depth is lowered to it, a max depth above
    // kMaxDepth to that.
    JitterBuffer(std::uint64_t min_depth, std::uint64_t max_depth);

    // Stores one packet and updates the lateness record and the target. Packets below the
    // playout position and payloads above kMaxPayloadBytes are dropped; a duplicate replaces
    // the stored copy. A packet below the position that is newer than anything seen, or more
    // than kMaxGap older than that (the sender resumed or its numbering jumped back), restarts
    // playout with it. When the store is full the earliest packet is dropped and playout moves
    // on to the next stored one; a packet earlier than everything stored is dropped.
    void insert(std::uint64_t seq, std::vector<std::uint8_t> payload, Clock::time_point arrival);

    // Called once per render tick at `now`; `quiet_before` tells whether the voice's last
    // block was quiet (where a held tick goes unheard).
    JitterPull pop(Clock::time_point now, bool quiet_before = false);

    // After a Packet pull marked excess whose block was quiet: that block is dropped and the
    // next packet is pulled in its place (marked excess again while the excess lasts).
    JitterPull shed();

    std::optional<std::uint64_t> next_expected() const { return next_expected_; }
    std::uint64_t target_depth() const { return target_depth_; }
    std::uint64_t min_depth() const { return min_depth_; }
    std::uint64_t max_depth() const { return max_depth_; }
    std::uint32_t misses() const { return misses_; }
    float jitter_ms() const { return jitter_; }
    bool primed() const { return primed_; }
    std::size_t stored() const { return packets_.size(); }
    // The delay beyond which a missing packet no longer holds playout: max depth + 1 packets.
    std::chrono::nanoseconds delay_bound() const;

  private:
    void anchor(std::uint64_t seq, Clock::time_point arrival);
    std::optional<std::int64_t> offset(std::uint64_t seq, Clock::time_point arrival) const;
    std::int64_t delay_of(std::uint64_t seq, Clock::time_point now) const;
    void note_offset(std::int64_t offset, Clock::time_point arrival);
    std::int64_t reference() const;
    void record_lateness(std::int64_t lateness_ns);
    bool seen(std::uint64_t seq) const;
    void mark_seen(std::uint64_t seq);
    void restart();
    void push_delay(std::int64_t delay_ns);
    void shift_delays(std::int64_t by_ns);
    bool above_target() const;
    bool below_target() const;
    std::int64_t band_low() const;

    std::optional<std::uint64_t> next_expected_;
    std::optional<Clock::time_point> last_arrival_;
    std::optional<Clock::time_point> last_pull_;
    std::map<std::uint64_t, std::vector<std::uint8_t>> packets_;
    std::uint64_t target_depth_;
    std::uint64_t min_depth_;
    std::uint64_t max_depth_;
    std::uint32_t misses_ = 0;
    float jitter_ = 0.0f;
    bool primed_ = false;

    // The sender's timeline: offsets are (arrival - base arrival) - (seq - base seq) x 20 ms,
    // their minimum per second of arrivals kept for the last two seconds.
    bool anchored_ = false;
    std::uint64_t base_seq_ = 0;
    Clock::time_point base_time_{};
    struct Second {
        std::int64_t index = 0;
        std::int64_t min = 0;
        bool used = false;
    };
    std::array<Second, 2> seconds_{};
    std::uint64_t highest_seen_ = 0;
    std::uint64_t seen_mask_ = 0;  // bit i: highest_seen_ - i arrived
    // The position moved on with the clock past numbers never seen.
    bool advanced_ = false;
    // Lost pulls since the position last moved: frames concealed in its place.
    std::uint32_t held_lost_ = 0;
    // The last position offered for a rebuild from a later packet.
    std::optional<std::uint64_t> last_recover_;

    std::array<float, kLatenessBins> lateness_{};
    std::uint64_t recorded_ = 0;  // latenesses recorded so far
    std::chrono::nanoseconds quantile_{0};

    std::array<std::int64_t, kDelayWindow> delays_{};
    std::size_t delay_count_ = 0;
    std::size_t delay_at_ = 0;
    std::int64_t delay_ = 0;
};

}  // namespace sylde

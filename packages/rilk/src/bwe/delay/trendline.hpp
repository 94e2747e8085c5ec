#pragma once
// The delay signal: packets gathered into arrival groups, the growth of queuing delay between
// groups smoothed and fitted by a least-squares slope, compared with an adaptive threshold.

#include <cstdint>
#include <deque>
#include <optional>

#include "rilk/core/time_tricks.hpp"

namespace rilk {

struct AckedPacket {
    std::uint64_t seq = 0;
    std::uint64_t size = 0;
    Instant local_send_time{};
    Instant remote_recv_time{};
    Instant local_recv_time{};
};

enum class BandwidthUsage : std::uint8_t { Overuse, Normal, Underuse };

struct ArrivalGroup {
    std::optional<Instant> first_local_send_time;  // absent: empty
    Instant first_remote_recv_time{};
    Instant last_local_send_time{};
    Instant last_remote_recv_time{};
    std::uint64_t count = 0;

    // True: p starts a new group (p is not added).
    bool add_packet(const AckedPacket& p);

  private:
    void add(const AckedPacket& p);
};

struct Timing {
    Instant at{};
    double remote_recv_time_ms = 0;
    double smoothed_delay_ms = 0;
};

class Trendline {
  public:
    static constexpr std::size_t kWindow = 20;
    void update(Duration recv_delta, Duration send_delta, Instant at);
    BandwidthUsage state() const { return state_; }
    double threshold() const { return threshold_; }
    std::size_t history_len() const { return history_.size(); }
    double prev_slope() const { return prev_slope_; }

  private:
    std::deque<Timing> history_;
    std::uint64_t num_deltas_ = 0;
    double accumulated_delay_ms_ = 0;
    double smoothed_delay_ms_ = 0;
    std::optional<Instant> first_arrival_;
    double threshold_ = 12.5;
    std::optional<Instant> last_threshold_update_;
    double prev_slope_ = 0;
    std::optional<Duration> time_over_using_;
    std::uint64_t overuse_count_ = 0;
    BandwidthUsage state_ = BandwidthUsage::Normal;
};

// The groups and the trendline fed packet by packet.
struct DelayEstimator {
    ArrivalGroup current;
    std::optional<ArrivalGroup> previous;
    Trendline trendline;
    void add(const AckedPacket& p);
};

}  // namespace rilk

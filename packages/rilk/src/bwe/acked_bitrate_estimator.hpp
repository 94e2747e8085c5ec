#pragma once
// The rate at which the peer received what it acknowledged: fixed windows of remote receive
// time, folded into a running estimate that trusts samples far from it less.

#include <cstdint>
#include <optional>

#include "bwe/delay/trendline.hpp"
#include "rilk/core/units.hpp"

namespace rilk {

class AckedBitrateEstimator {
  public:
    void update(const AckedPacket& p);
    std::optional<Bitrate> estimate() const { return estimate_; }
    double estimate_var() const { return estimate_var_; }

  private:
    std::optional<Bitrate> estimate_;
    double estimate_var_ = 50;
    std::optional<Instant> prev_time_;
    Duration window_elapsed_{0};
    std::uint64_t window_bytes_ = 0;
};

}  // namespace rilk

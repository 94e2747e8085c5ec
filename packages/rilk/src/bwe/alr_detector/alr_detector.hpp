#pragma once
// The application-limited region: a byte budget that fills at 65 % of the target and drains
// by what is sent; a mostly full budget means the application leaves capacity idle.

#include <cstdint>
#include <optional>

#include "rilk/core/time_tricks.hpp"
#include "rilk/core/units.hpp"

namespace rilk {

class AlrBudget {
  public:
    explicit AlrBudget(Bitrate target_rate);
    void set_target_rate(Bitrate r);
    void use(std::uint64_t size);
    void fill(Duration dt);
    double level() const;
    Bitrate target_rate() const { return target_rate_; }
    std::int64_t max_bytes() const { return max_bytes_; }
    std::int64_t bytes_remaining() const { return bytes_remaining_; }
    bool can_build_up_underuse = true;

  private:
    Bitrate target_rate_;
    std::int64_t max_bytes_ = 0;
    std::int64_t bytes_remaining_ = 0;
};

class AlrDetector {
  public:
    static constexpr double kUsageRatio = 0.65;
    static constexpr double kStartLevel = 0.8;
    static constexpr double kStopLevel = 0.5;

    explicit AlrDetector(Bitrate initial) : budget_(initial * kUsageRatio) {}
    void set_target(Bitrate target);
    void on_bytes_sent(std::uint64_t size, Instant now);
    std::optional<Instant> alr_started_at() const { return started_at_; }
    const AlrBudget& budget() const { return budget_; }

  private:
    AlrBudget budget_;
    std::optional<Instant> started_at_;
    std::optional<Instant> last_send_time_;
};

}  // namespace rilk

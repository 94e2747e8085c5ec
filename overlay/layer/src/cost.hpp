#pragma once
// The optional frame-cost meter: with TAVRO_OVERLAY_COST set it keeps the overlay's
// working time per presented image and the interval between them, and writes their
// percentiles to standard error every 600 calls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"

namespace tavro::overlay::layer {

struct Percentiles {
    std::uint32_t p50 = 0;
    std::uint32_t p95 = 0;
    std::uint32_t p99 = 0;
    std::uint32_t max = 0;
    bool operator==(const Percentiles&) const = default;

    static std::optional<Percentiles> from_samples(std::span<const std::uint32_t> samples);
};

// Microseconds of a duration, rounded down, 0 when negative, capped at 2^32 - 1.
std::uint32_t duration_micros(std::chrono::nanoseconds d);

class CostMeter {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sink = std::function<void(std::string_view)>;

    static constexpr std::size_t kCapacity = 1024;

    CostMeter(bool enabled, Clock now, Sink write);

    // The process's meter, created on first use from the environment.
    static CostMeter& from_env();

    void record(std::chrono::nanoseconds working);

    bool enabled() const { return enabled_; }
    // The samples in the order of their slots, for inspection.
    std::vector<std::uint32_t> draw_samples();
    std::vector<std::uint32_t> frame_samples();
    std::uint64_t frames();
    void poison_for_test() { state_.poison_for_test(); }

  private:
    struct Ring {
        std::vector<std::uint32_t> samples;
        std::size_t next = 0;
        void put(std::uint32_t v);
    };
    struct State {
        Ring draw;
        Ring frame;
        std::optional<std::chrono::steady_clock::time_point> last;
        std::uint64_t frames = 0;
        std::uint64_t period = 600;
    };

    bool enabled_;
    Clock now_;
    Sink write_;
    Guarded<State> state_;
};

}  // namespace tavro::overlay::layer

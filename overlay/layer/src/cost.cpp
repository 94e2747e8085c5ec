/*
 * Turns each working time given to record() into microseconds and keeps it, with the interval
 * since the previous call, in two rings. When the call count reaches a multiple of the period,
 * both are sorted as copies and one line of percentiles goes to the sink. record() holds the
 * state's lock through the clock call and the write, so a slow sink delays other recording
 * threads.
 */
#include "cost.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

namespace tavro::overlay::layer {

std::optional<Percentiles> Percentiles::from_samples(std::span<const std::uint32_t> samples) {
    if (samples.empty()) return std::nullopt;
    std::vector<std::uint32_t> sorted(samples.begin(), samples.end());
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    // With 10 samples, at(950) gives rank (9500 + 999) / 1000 = 10 and index 9, the largest;
    // at(500) gives rank 5 and index 4.
    auto at = [&](std::size_t permille) {
        // Nearest rank: ceil(q * n), computed exactly in integers.
        const std::size_t rank = (permille * n + 999) / 1000;
        const std::size_t index = rank == 0 ? 0 : std::min(rank - 1, n - 1);
        return sorted[index];
    };
    return Percentiles{at(500), at(950), at(990), sorted.back()};
}

std::uint32_t duration_micros(std::chrono::nanoseconds d) {
    if (d.count() < 0) return 0;
    const auto secs = d.count() / 1000000000;
    const auto nanos = d.count() % 1000000000;
    const auto us =
        static_cast<std::uint64_t>(secs) * 1000000u + static_cast<std::uint64_t>(nanos / 1000);
    // The cap is reached at about 71 minutes; without it a longer pause would wrap to a small
    // number.
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(us, std::numeric_limits<std::uint32_t>::max()));
}

void CostMeter::Ring::put(std::uint32_t v) {
    if (samples.size() < kCapacity)
        samples.push_back(v);
    else
        samples[next] = v;
    // The position moves during filling too, so it is back at 0, the oldest sample, when
    // overwriting starts.
    next = (next + 1) % kCapacity;
}

CostMeter::CostMeter(bool enabled, Clock now, Sink write)
    : enabled_(enabled), now_(std::move(now)), write_(std::move(write)) {}

CostMeter& CostMeter::from_env() {
    static CostMeter* meter = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        // Setting the variable is enough, even to an empty value. The meter is never deleted, so
        // it outlives static destruction at exit.
        meter = new CostMeter(
            std::getenv("TAVRO_OVERLAY_COST") != nullptr,
            [] { return std::chrono::steady_clock::now(); },
            [](std::string_view line) {
                [[maybe_unused]] const ssize_t r = ::write(2, line.data(), line.size());
            });
    });
    return *meter;
}

void CostMeter::record(std::chrono::nanoseconds working) {
    if (!enabled_) return;
    auto state = state_.lock();
    if (state.poisoned()) return;
    state->draw.put(duration_micros(working));
    const auto now = now_();
    // The first call has no predecessor, so at frame 600 there are 600 draw samples but 599
    // intervals.
    if (state->last) state->frame.put(duration_micros(now - *state->last));
    state->last = now;
    state->frames += 1;
    if (state->frames % state->period != 0) return;
    const auto draw = Percentiles::from_samples(state->draw.samples);
    if (!draw) return;
    const auto frame = Percentiles::from_samples(state->frame.samples);
    if (!frame) return;
    using std::to_string;
    const std::string line =
        "[tavro overlay] cost over " + to_string(state->period) + " frames · draw p50 " +
        to_string(draw->p50) + " p95 " + to_string(draw->p95) + " p99 " + to_string(draw->p99) +
        " max " + to_string(draw->max) + " µs · frame p50 " + to_string(frame->p50) + " p95 " +
        to_string(frame->p95) + " p99 " + to_string(frame->p99) + " µs\n";
    write_(line);
}

std::vector<std::uint32_t> CostMeter::draw_samples() {
    return state_.lock()->draw.samples;
}
std::vector<std::uint32_t> CostMeter::frame_samples() {
    return state_.lock()->frame.samples;
}
std::uint64_t CostMeter::frames() {
    return state_.lock()->frames;
}

}  // namespace tavro::overlay::layer

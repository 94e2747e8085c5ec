/*
 * Shortens a block of samples by a factor: windowed pieces are read from the input at a spacing
 * widened by the factor and added up at a fixed hop in the output. For each piece after the first,
 * a search around the target position picks the start that best continues the piece before it.
 * Each choice therefore depends on the previous one, and the pieces must be placed in order.
 */
#include "sylde/notes/stretch.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/sat_cast.hpp"

namespace sylde::notes {
namespace {

constexpr std::size_t kWindow = kStretchWindow;
constexpr std::size_t kHop = kStretchHop;
constexpr std::size_t kRadius = kStretchSearchRadius;
constexpr std::size_t kStep = kStretchSearchStep;
constexpr std::size_t kOverlap = kStretchOverlap;
// Candidates scored side by side: independent sums, each still added up in order.
constexpr std::size_t kLanes = 8;

// The best candidate in lo, lo + 4, ... <= hi by the correlation of its first 480 samples
// with `reference`; ties keep the earlier one; `fallback` when no score beats the lowest
// float (NaN input).
std::size_t best_candidate(const float* x, const float* reference, std::size_t lo, std::size_t hi,
                           std::size_t fallback) {
    float best = -std::numeric_limits<float>::max();
    std::size_t chosen = fallback;
    // Both ends count: lo 100 and hi 110 with a step of 4 give 10 / 4 + 1 = 3 candidates, 100, 104
    // and 108. Needs lo <= hi, or the unsigned difference wraps.
    const std::size_t candidates = (hi - lo) / kStep + 1;
    for (std::size_t first = 0; first < candidates; first += kLanes) {
        const std::size_t lanes = std::min(kLanes, candidates - first);
        std::array<float, kLanes> score{};
        const float* base = x + lo + first * kStep;
        if (lanes == kLanes) {
            for (std::size_t j = 0; j < kOverlap; ++j) {
                const float r = reference[j];
                for (std::size_t l = 0; l < kLanes; ++l) score[l] += base[l * kStep + j] * r;
            }
        } else {
            for (std::size_t j = 0; j < kOverlap; ++j) {
                const float r = reference[j];
                for (std::size_t l = 0; l < lanes; ++l) score[l] += base[l * kStep + j] * r;
            }
        }
        for (std::size_t l = 0; l < lanes; ++l) {
            if (score[l] > best) {
                best = score[l];
                chosen = lo + (first + l) * kStep;
            }
        }
    }
    return chosen;
}

}  // namespace

std::vector<float> stretch_block(std::span<const float> input, float factor) {
    const std::size_t n = input.size();
    // The negated test also catches a NaN factor; like a too short input, it yields an unchanged
    // copy.
    if (n < kWindow || !(factor >= 1.0f)) return {input.begin(), input.end()};
    const auto length = tavro::sat_cast<std::size_t>(static_cast<float>(n) / factor);
    // The spare window leaves room for a piece that starts as late as length; the final resize
    // cuts it off.
    std::vector<float> y(length + kWindow, 0.0f);

    std::array<float, kWindow> w{};
    // Two copies of this curve 480 samples apart add up to 1, so overlapping pieces keep the
    // level.
    for (std::size_t j = 0; j < kWindow; ++j)
        w[j] = 0.5f - 0.5f * std::cos(static_cast<float>(j) * 6.2831855f / 960.0f);

    const float* x = input.data();
    const std::size_t last_start = n - kWindow;
    std::size_t previous = 0;
    for (std::size_t k = 0;; ++k) {
        const std::size_t o = kHop * k;
        if (o > length) break;
        const auto q = tavro::sat_cast<std::size_t>(static_cast<float>(o) * factor);
        std::size_t a = q;
        if (k > 0) {
            const std::size_t lo = q < kRadius ? 0 : q - kRadius;
            const std::size_t hi = std::min(q + kRadius, last_start);
            // Near the input's end hi stops at last_start while lo keeps growing, so the range can
            // vanish; the last full window is then read.
            if (lo < hi)
                a = best_candidate(x, x + previous + kHop, lo, hi, q);
            else
                a = std::min(q, last_start);
        }
        // Only the fallback q can lie past last_start; stopping here avoids reading beyond the
        // input.
        if (a > last_start) break;
        for (std::size_t j = 0; j < kWindow; ++j) y[o + j] += x[a + j] * w[j];
        previous = a;
    }
    y.resize(length);
    return y;
}

}  // namespace sylde::notes

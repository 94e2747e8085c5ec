#pragma once
// Saturating float-to-integer conversion: NaN becomes 0, out-of-range values clamp.

#include <cmath>
#include <concepts>
#include <limits>

namespace tavro {

template <std::integral I, std::floating_point F>
constexpr I sat_cast(F value) {
    if (std::isnan(value)) return 0;
    constexpr auto lo = std::numeric_limits<I>::min();
    constexpr auto hi = std::numeric_limits<I>::max();
    if (value <= static_cast<F>(lo)) return lo;
    // static_cast<F>(hi) may round up to 2^N; anything at or above it clamps.
    if (value >= static_cast<F>(hi)) return hi;
    return static_cast<I>(value);
}

}  // namespace tavro

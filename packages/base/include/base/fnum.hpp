#pragma once
// Floating-point helpers with fixed rules for NaN: min and max ignore a NaN operand, a clamp
// stops the program on bounds that make no sense, and rounding to an integer saturates.

#include <cmath>
#include <concepts>
#include <cstdio>
#include <cstdlib>

#include "base/sat_cast.hpp"

namespace tavro {

// The smaller operand; a NaN operand yields the other one.
inline double fmin_nan(double a, double b) {
    return std::fmin(a, b);
}
// The larger operand; a NaN operand yields the other one.
inline double fmax_nan(double a, double b) {
    return std::fmax(a, b);
}

// v kept within [lo, hi]. A NaN value stays NaN. A NaN bound or lo > hi stops the program
// with "min > max, or either was NaN. min = {lo}, max = {hi}".
inline double fclamp(double v, double lo, double hi) {
    if (!(lo <= hi)) {
        std::fprintf(stderr, "min > max, or either was NaN. min = %g, max = %g\n", lo, hi);
        std::abort();
    }
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

// Rounded half away from zero, then converted with saturation (NaN gives 0).
template <std::integral I>
I round_sat(double v) {
    return sat_cast<I>(std::round(v));
}

}  // namespace tavro

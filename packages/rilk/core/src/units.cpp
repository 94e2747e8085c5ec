/*
 * Formats bit rates in a unit picked by decimal magnitude, and stops through fatal when a
 * subtraction or size conversion would break its precondition.
 */
#include "rilk/core/units.hpp"

#include <fmt/format.h>

#include <cmath>

#include "rilk/core/fatal.hpp"

namespace rilk {

std::string Bitrate::to_string() const {
    const double v = bps;
    // For 1500000 the exponent is 6, giving "1.500Mbit/s"; zero has exponent -inf and prints in
    // bit/s.
    const double lg = std::floor(std::log10(v));
    // Negative, NaN and -inf exponents count as 0.
    const std::uint64_t e =
        (std::isnan(lg) || lg < 0) ? 0 : static_cast<std::uint64_t>(std::fmin(lg, 1e18));
    if (e <= 2) return fmt::format("{}bit/s", v);
    if (e <= 5) return fmt::format("{:.3f}kbit/s", v / 1000.0);
    if (e <= 8) return fmt::format("{:.3f}Mbit/s", v / 1000000.0);
    if (e <= 11) return fmt::format("{:.3f}Gbit/s", v / 1e9);
    return fmt::format("{:.3f}Tbit/s", v / 1e12);
}

Bitrate operator-(Bitrate a, Bitrate b) {
    // The negated comparison also rejects NaN on either side, which a plain less-than would let
    // through.
    if (!(a.bps >= b.bps)) {
        fatal(fmt::format(
            "Attempted to subtract Bitrates that would result in overflow. lhs={}, rhs={}",
            a.to_string(), b.to_string()));
    }
    return Bitrate(a.bps - b.bps);
}

std::size_t DataSize::as_usize() const {
    if (bytes < 0) fatal("DataSize i64 value must fit in usize");
    return static_cast<std::size_t>(bytes);
}

}  // namespace rilk

#pragma once
// Bit rates and byte counts.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

namespace rilk {

// Bits per second.
struct Bitrate {
    double bps = 0.0;
    constexpr Bitrate() = default;
    constexpr explicit Bitrate(double v) : bps(v) {}
    static constexpr Bitrate kbps(double v) { return Bitrate(v * 1e3); }
    static constexpr Bitrate mbps(double v) { return Bitrate(v * 1e6); }
    constexpr double as_f64() const { return bps; }
    // "999bit/s", "1.500Mbit/s", ...
    std::string to_string() const;
    friend constexpr bool operator==(Bitrate, Bitrate) = default;
    friend constexpr auto operator<=>(Bitrate a, Bitrate b) { return a.bps <=> b.bps; }
    friend constexpr Bitrate operator+(Bitrate a, Bitrate b) { return Bitrate(a.bps + b.bps); }
    // Requires a >= b; otherwise a broken invariant.
    friend Bitrate operator-(Bitrate a, Bitrate b);
    friend constexpr Bitrate operator*(Bitrate a, double f) { return Bitrate(a.bps * f); }
};

// A signed byte count.
struct DataSize {
    std::int64_t bytes = 0;
    constexpr DataSize() = default;
    constexpr explicit DataSize(std::int64_t b) : bytes(b) {}
    // Requires a non-negative count; otherwise a broken invariant.
    std::size_t as_usize() const;
    friend constexpr bool operator==(DataSize, DataSize) = default;
    friend constexpr auto operator<=>(DataSize, DataSize) = default;
    friend constexpr DataSize operator+(DataSize a, DataSize b) {
        return DataSize(a.bytes + b.bytes);
    }
    friend constexpr DataSize operator-(DataSize a, DataSize b) {
        return DataSize(a.bytes - b.bytes);
    }
};

}  // namespace rilk

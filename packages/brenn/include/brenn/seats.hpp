#pragma once
// The eight seats around the listener and the construction of a voice's
// renderer for a seat from the nearest measured directions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "brenn/reader.hpp"
#include "brenn/render.hpp"

namespace brenn {

struct SeatDirection {
    float azimuth;    // degrees, positive to the left
    float elevation;  // degrees, positive upwards
};

inline constexpr std::array<SeatDirection, 8> kSeats{{
    {-72.0f, -8.0f},
    {-31.0f, 11.0f},
    {8.0f, -5.0f},
    {44.0f, 14.0f},
    {79.0f, -3.0f},
    {-52.0f, 6.0f},
    {25.0f, -12.0f},
    {61.0f, 9.0f},
}};

inline constexpr SeatDirection seat_direction(std::uint64_t seat) {
    return kSeats[seat & 7];
}

// (measurement, weight) entries; at most 4 are ever used.
using WeightList = std::vector<std::pair<std::uint32_t, float>>;

// Appends the nearer of the pair's entries (the first on a tie) with weight
// 1 / distance, unless it is missing or practically at the target.
void push_nearest_weight(const HrtfSet& set, WeightList& weights,
                         std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> pair,
                         const Point& target);

struct ResponsePair {
    std::vector<float> left;
    std::vector<float> right;
};

// The interpolated responses for a seat (filter_length taps each; all zero
// when the set lacks what the lookup needs).
ResponsePair seat_responses(const HrtfSet& set, std::uint64_t seat);

// A renderer for the seat, or nothing when the renderer cannot be made.
std::optional<VoiceRenderer> build_voice_renderer(const HrtfSet& set, std::uint64_t seat);

}  // namespace brenn

#pragma once
// Pitch-keeping time compression of one block of 48 kHz mono audio: a windowed overlap-add
// whose input pieces are chosen by their similarity to the continuation of the piece placed
// before. Every block stands alone and starts with its first input sample.

#include <cstddef>
#include <span>
#include <vector>

namespace sylde::notes {

inline constexpr std::size_t kStretchWindow = 960;
inline constexpr std::size_t kStretchHop = 480;
inline constexpr std::size_t kStretchSearchRadius = 240;
inline constexpr std::size_t kStretchSearchStep = 4;
inline constexpr std::size_t kStretchOverlap = 480;
// Blocks shorter than this are played as they are.
inline constexpr std::size_t kStretchLeastInput = 1920;

// The block shortened by `factor` (input samples per output sample, 1.5 or 2.0 when
// playing): floor(n / factor) samples. A block shorter than one window, or a factor below 1
// (or NaN), comes back unchanged.
std::vector<float> stretch_block(std::span<const float> input, float factor);

}  // namespace sylde::notes

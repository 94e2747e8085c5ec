#pragma once
// The small waveform a finished note carries: at most 64 bytes, one per stretch of the note,
// from the RMS of each 20 ms frame.

#include <cstdint>
#include <span>
#include <vector>

namespace sylde::notes {

inline constexpr std::size_t kWaveformBins = 64;

// min(frames, 64) bytes: the frames spread evenly over the bins, each bin's average RMS
// relative to the loudest bin's, square-rooted (quiet passages lifted), scaled to 0..255.
// Negative and NaN levels count as 0; a recording that is silent throughout gives zeros.
std::vector<std::uint8_t> waveform_from_levels(std::span<const float> levels);

}  // namespace sylde::notes

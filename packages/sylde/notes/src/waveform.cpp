/*
 * Reduces a list of levels to at most kWaveformBins bytes by averaging neighbours, scaling to the
 * loudest average and taking the square root, which lifts quiet parts.
 */
#include "sylde/notes/waveform.hpp"

#include <algorithm>
#include <cmath>

#include "base/sat_cast.hpp"

namespace sylde::notes {

std::vector<std::uint8_t> waveform_from_levels(std::span<const float> levels) {
    const std::size_t count = levels.size();
    if (count == 0) return {};
    const std::size_t n = std::min(count, kWaveformBins);
    std::vector<float> sums(n, 0.0f);
    std::vector<std::uint32_t> counts(n, 0);
    for (std::size_t i = 0; i < count; ++i) {
        // Spreads the levels evenly: 10 levels in 4 bins get sizes 3, 2, 3 and 2. As n <= count,
        // no bin stays empty.
        const std::size_t bin = i * n / count;
        const float v = levels[i];
        sums[bin] += v > 0.0f ? v : 0.0f;  // NaN and negatives add nothing
        ++counts[bin];
    }
    std::vector<float> averages(n, 0.0f);
    float peak = 0.0f;
    for (std::size_t b = 0; b < n; ++b) {
        if (counts[b] != 0) averages[b] = sums[b] / static_cast<float>(counts[b]);
        peak = std::fmax(peak, averages[b]);
    }
    std::vector<std::uint8_t> bytes(n, 0);
    // Near silence stays all zero instead of being blown up to full scale or divided by zero.
    if (!(peak > 1.1920929e-7f)) return bytes;
    // An average at a quarter of the peak gives 0.5 * 255 = 127.5, rounded to 128.
    for (std::size_t b = 0; b < n; ++b) {
        // An infinite level makes its bin NaN here: saturation turns that into 0.
        bytes[b] =
            tavro::sat_cast<std::uint8_t>(std::round(std::sqrt(averages[b] / peak) * 255.0f));
    }
    return bytes;
}

}  // namespace sylde::notes

/*
 * Evens out loudness in two stages. level_voice steers one voice slowly towards a target level,
 * with its gain carried between blocks in VoiceLevel, and OutputLimiter holds down peaks of a
 * stereo signal with a gain kept between calls. Blocks must therefore arrive in order.
 */
#include "sylde/audio/leveling.hpp"

#include <algorithm>
#include <cmath>

namespace sylde {

namespace {
constexpr float kMinRms = kQuietRms;            // -50 dBFS
constexpr float kTargetRms = 0.05011873f;       // -26 dBFS
constexpr float kHotRms = 0.2004749f;           // -14 dBFS
constexpr float kLevellerRate = 0.0066666668f;  // 1/150 per block
constexpr float kEpsilon = 1.1920929e-7f;
}  // namespace

float block_rms(std::span<const float> block) {
    if (block.empty()) return 0.0f;
    float sum = 0.0f;
    for (float x : block) sum += x * x;
    return std::sqrt(sum / static_cast<float>(block.size()));
}

void level_voice(std::span<float> block, VoiceLevel& level) {
    if (block.empty()) return;
    const float rms = block_rms(block);
    float g = level.gain;
    // Near-silence leaves the gain where it was, so pauses do not drive it up to the maximum.
    if (rms > kMinRms) {
        const float target = std::clamp(kTargetRms / rms, 0.1f, 4.0f);
        // Moves 1/150 of the way per block: at rms 0.02 the target is about 2.5, so a gain of 1
        // becomes about 1.01.
        g = g + (target - g) * kLevellerRate;
        level.gain = g;
    }
    float applied = g;
    if (rms * g > kHotRms) {
        const float r = kHotRms / (rms * g);
        // Cuts a hot block at once, leaving a tenth of the excess: 0.4 comes out near 0.22.
        // level.gain is not touched by this.
        applied = g * (r + 0.1f * (1.0f - r));
    }
    // From the last block's gain to this one's, sample by sample: a step at the block
    // boundary would click.
    const float from = level.applied;
    level.applied = applied;
    if (std::fabs(from - 1.0f) <= kEpsilon && std::fabs(applied - 1.0f) <= kEpsilon) return;
    const float step = (applied - from) / static_cast<float>(block.size());
    for (std::size_t i = 0; i + 1 < block.size(); ++i)
        block[i] *= from + step * static_cast<float>(i + 1);
    // Uses the exact end gain, free of the ramp's rounding, because the next block starts from it.
    block.back() *= applied;
}

float OutputLimiter::soft_clip(float x) {
    if (std::isnan(x)) return 0.0f;
    const float magnitude = std::fabs(x);
    if (magnitude <= kKnee) return x;
    constexpr float kRoom = 0.19999999f;  // 1 - 0.8 in single precision
    // Joins the straight part at the knee with equal slope and bends towards, but not past, about
    // 1.
    return std::copysign(kKnee + kRoom * std::tanh((magnitude - kKnee) / kRoom), x);
}

void OutputLimiter::process(std::span<float> left, std::span<float> right) {
    const std::size_t n = std::min(left.size(), right.size());
    float g = gain_;
    for (std::size_t i = 0; i < n; ++i) {
        // One gain for both channels keeps the stereo balance; fmax ignores a NaN on one side.
        const float peak = std::fmax(std::fabs(left[i]), std::fabs(right[i]));
        const float target = peak > kCeiling ? kCeiling / peak : 1.0f;
        // The gain approaches its target gradually, so the start of a peak can still exceed the
        // ceiling and is left to soft_clip.
        const float c = g > target ? kAttack : kRelease;
        g = g + (target - g) * c;
        left[i] = soft_clip(left[i] * g);
        right[i] = soft_clip(right[i] * g);
    }
    gain_ = g;
}

}  // namespace sylde

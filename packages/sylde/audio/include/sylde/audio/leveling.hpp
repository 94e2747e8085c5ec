#pragma once
// Loudness of the received voices: the per-voice leveller that evens out each voice before
// mixing, and the output limiter with soft clip that keeps the mix within full scale.

#include <span>

namespace sylde {

// The leveller's state of one voice: the gain it tracks and the gain the last block ended on.
struct VoiceLevel {
    float gain = 1.0f;
    float applied = 1.0f;
};

// Blocks below this root-mean-square level (-50 dBFS) leave the leveller's gain alone; playout
// removes or holds audio only in such quiet blocks.
inline constexpr float kQuietRms = 0.0031622776f;
// Root-mean-square level of a block (0 for an empty one).
float block_rms(std::span<const float> block);

// Per-voice automatic gain on one 960-sample block: moves the voice's gain 1/150 of the way
// per block towards the gain that brings the block to -26 dBFS (within -20..+12 dB),
// ignoring blocks below -50 dBFS, and reduces what the gain would lift above -14 dBFS to a
// tenth. The block is scaled in place by a gain that ramps linearly from the last block's to
// this one's, reaching it on the last sample.
void level_voice(std::span<float> block, VoiceLevel& level);
// Peak limiter (ceiling 0.89, attack about 2 ms, release about 150 ms at 48 kHz) followed by
// a tanh soft clip above 0.8, so that no output sample exceeds 1.0 in magnitude.
class OutputLimiter {
  public:
    static constexpr float kCeiling = 0.89f;
    static constexpr float kAttack = 0.010362625f;
    static constexpr float kRelease = 0.00013887882f;
    static constexpr float kKnee = 0.8f;

    // Limits left and right (equal lengths) in place, frame by frame.
    void process(std::span<float> left, std::span<float> right);

    float gain() const { return gain_; }

    // The soft clip of one sample (not-a-number becomes silence).
    static float soft_clip(float x);

  private:
    float gain_ = 1.0f;
};

}  // namespace sylde

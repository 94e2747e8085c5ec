#pragma once
// Binaural rendering of one voice by uniformly partitioned convolution in the
// frequency domain (960-sample partitions, 1920-point real transforms,
// overlap-save), and the flat mix used when spatial audio is off.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace brenn {

inline constexpr std::size_t kPartition = 960;
inline constexpr std::size_t kTransformSize = 2 * kPartition;
inline constexpr std::size_t kSpectrumSize = kPartition + 1;
inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr float kOutputScale = 1.0f / 1920.0f;

struct RenderError {
    enum class Kind : std::uint8_t {
        // The input length is not a multiple of the block size.
        InputLength,
        // An output is not exactly as long as the input.
        OutputLength,
        // A transform reported a failure.
        Transform,
    };
    Kind kind = Kind::InputLength;
    std::size_t length = 0;  // the input (or output) length
    std::size_t block = kPartition;
    std::string detail;  // the transform's text

    std::string text() const;
};

// One mono block of one voice: its key and 960 samples at 48000 Hz.
struct VoiceBlock {
    std::uint32_t key = 0;
    std::span<const float> samples;
};

// The convolution state of one voice on one seat. Not copyable; movable.
class VoiceRenderer {
  public:
    // Builds a renderer for the left and right impulse responses, both
    // filter_length taps long (shorter spans are zero-padded). Nothing when a
    // transform cannot be planned or fails.
    static std::optional<VoiceRenderer> new_(std::span<const float> left_taps,
                                             std::span<const float> right_taps,
                                             std::size_t filter_length);

    VoiceRenderer(VoiceRenderer&&) noexcept;
    VoiceRenderer& operator=(VoiceRenderer&&) noexcept;
    VoiceRenderer(const VoiceRenderer&) = delete;
    VoiceRenderer& operator=(const VoiceRenderer&) = delete;
    ~VoiceRenderer();

    // Renders input block by block (its length must be a multiple of 960 and
    // both outputs exactly as long) and overwrites left and right with the
    // binaural signal. On a length error nothing is written or advanced.
    std::expected<void, RenderError> render(std::span<const float> input, std::span<float> left,
                                            std::span<float> right);

    std::size_t filter_length() const;
    std::size_t partitions() const;

  private:
    struct State;
    explicit VoiceRenderer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The plain mix: every voice in the middle, the mono sum on both channels.
struct FlatMixer {
    // Overwrites left with the sum of the blocks (each over its first
    // min(block length, left length) samples) and copies it to right. When
    // right is shorter than left, only its length is copied.
    static void mix(std::span<const VoiceBlock> blocks, std::span<float> left,
                    std::span<float> right);
};

}  // namespace brenn

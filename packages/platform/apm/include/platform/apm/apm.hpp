#pragma once
// The audio-processing module: echo cancellation against a far-end reference, noise
// suppression, high-pass filtering and a peak limiter on 10 ms blocks of float samples in
// -1..1. The real module is Debian's webrtc-audio-processing; a fake (testing/fake.hpp in the
// package's test support) stands in for tests that need scripted behaviour.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tavro::platform::apm {

struct StreamFormat {
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 1;

    // Samples in one 10 ms block (all channels, planar).
    std::size_t block_samples() const {
        return static_cast<std::size_t>(sample_rate) / 100 * channels;
    }
    bool operator==(const StreamFormat&) const = default;
};

// A failure of the module: its status code and a fixed text.
struct ApmError {
    int code = -1;
    std::string text() const;
};

enum class NoiseLevel : std::uint8_t { Low, Moderate, High, VeryHigh };

struct Config {
    StreamFormat capture_input{};
    StreamFormat capture_output{};
    StreamFormat render_input{};
    StreamFormat render_output{};
    bool high_pass_filter = true;
    bool echo_canceller = true;
    // The canceller estimates the render-to-capture delay itself (the reported stream delay is
    // only its starting point) and uses its long (128 ms) filter.
    bool delay_agnostic = true;
    bool extended_filter = true;
    bool noise_suppression = true;
    NoiseLevel noise_level = NoiseLevel::Moderate;
    // Fixed digital gain control: no gain below the knee, peaks limited at the target.
    bool limiter = true;
    int compression_gain_db = 0;
    int target_level_dbfs = 1;
};

// One module instance; used by one thread at a time.
class Processor {
  public:
    virtual ~Processor() = default;

    // Feeds one 10 ms block of the far-end signal; the module's render output goes to out.
    virtual std::expected<void, ApmError> process_render(std::span<const float> in,
                                                         StreamFormat in_format,
                                                         StreamFormat out_format,
                                                         std::span<float> out) = 0;
    // Cleans one 10 ms block of the near-end signal into out.
    virtual std::expected<void, ApmError> process_capture(std::span<const float> in,
                                                          StreamFormat in_format,
                                                          StreamFormat out_format,
                                                          std::span<float> out) = 0;
    // The delay between a render block's feed and the capture block that holds its echo. The
    // module needs it before every capture block while the echo canceller is on.
    virtual void set_stream_delay_ms(int delay_ms) = 0;
};

// The webrtc-audio-processing module configured and initialised as given.
std::expected<std::unique_ptr<Processor>, ApmError> create_processor(const Config& config);

}  // namespace tavro::platform::apm

#pragma once
// Voice processing of the microphone signal before it is encoded: echo cancellation against
// the far-end reference, noise suppression, high-pass filtering and peak limiting, done by
// the audio-processing module on 10 ms blocks of 48000 Hz mono.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "platform/apm/apm.hpp"

namespace sylde {

// What the capture thread holds its processor through.
class VoiceProcessing {
  public:
    virtual ~VoiceProcessing() = default;
    // Cleans capture in place (480-sample blocks; a shorter tail stays untouched), using
    // render as the far-end reference when it is not empty. Failures are logged, not returned.
    virtual void process(std::span<float> capture, std::span<const float> render) = 0;
};

class VoiceProcessor final : public VoiceProcessing {
  public:
    static constexpr std::size_t kBlock = 480;
    static constexpr std::uint32_t kRate = 48000;

    // The module configuration the processor asks for.
    static tavro::platform::apm::Config module_config();

    // A processor over the real module. Never fails: when the module cannot be built, the
    // failure is logged and the processor passes audio through unchanged.
    static std::unique_ptr<VoiceProcessor> new_();
    // A processor over the given module (a fake in tests).
    explicit VoiceProcessor(std::unique_ptr<tavro::platform::apm::Processor> module);

    VoiceProcessor(const VoiceProcessor&) = delete;
    VoiceProcessor& operator=(const VoiceProcessor&) = delete;

    void process(std::span<float> capture, std::span<const float> render) override;

    // The render-to-capture delay reported to the echo canceller with every block. The
    // canceller tracks the true delay itself; this is its starting point.
    void set_stream_delay_ms(int delay_ms);

  private:
    std::unique_ptr<tavro::platform::apm::Processor> module_;
    tavro::platform::apm::StreamFormat capture_format_{kRate, 1};
    tavro::platform::apm::StreamFormat render_format_{kRate, 1};
    std::vector<float> render_scratch_;
    std::vector<float> capture_block_;
};

}  // namespace sylde

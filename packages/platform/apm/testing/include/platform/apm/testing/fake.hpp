#pragma once
// A scripted audio-processing module for tests.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/apm/apm.hpp"

namespace tavro::platform::apm {

// A module that copies its input (times a gain) and fails the capture blocks it is told to.
class FakeProcessor final : public Processor {
  public:
    struct Calls {
        std::size_t render_blocks = 0;
        std::size_t capture_blocks = 0;
        // 'R' per render block and 'C' per capture block, in call order.
        std::string sequence;
        int delay_ms = -1;
    };

    explicit FakeProcessor(std::shared_ptr<Calls> calls, float capture_gain = 0.5f)
        : calls_(std::move(calls)), gain_(capture_gain) {}

    // Capture blocks with these 0-based indices (counted over the fake's life) fail.
    void fail_capture_blocks(std::vector<std::size_t> indices) { failing_ = std::move(indices); }
    void fail_render(bool fail) { fail_render_ = fail; }

    std::expected<void, ApmError> process_render(std::span<const float> in, StreamFormat in_format,
                                                 StreamFormat out_format,
                                                 std::span<float> out) override;
    std::expected<void, ApmError> process_capture(std::span<const float> in, StreamFormat in_format,
                                                  StreamFormat out_format,
                                                  std::span<float> out) override;
    void set_stream_delay_ms(int delay_ms) override;

  private:
    std::shared_ptr<Calls> calls_;
    float gain_;
    std::vector<std::size_t> failing_;
    bool fail_render_ = false;
};

}  // namespace tavro::platform::apm

/*
 * Implements a scripted processor that records each call in the shared Calls record, then either
 * fails or writes its output. Both block methods count first, test for a scripted failure second
 * and check sizes last, so failed and misshapen blocks are recorded too. Whoever holds the same
 * Calls pointer can read the order of calls afterwards.
 */
#include "platform/apm/testing/fake.hpp"

#include <algorithm>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace tavro::platform::apm {

std::expected<void, ApmError> FakeProcessor::process_render(std::span<const float> in,
                                                            StreamFormat in_format,
                                                            StreamFormat out_format,
                                                            std::span<float> out) {
    ++calls_->render_blocks;
    calls_->sequence += 'R';
    if (fail_render_) return std::unexpected(ApmError{webrtc::AudioProcessing::kUnspecifiedError});
    // Input and output must also match each other, since there is no resampling or channel mixing
    // here; formats with different block sizes are refused.
    if (in.size() != in_format.block_samples() || out.size() != out_format.block_samples() ||
        in.size() != out.size())
        return std::unexpected(ApmError{webrtc::AudioProcessing::kBadDataLengthError});
    std::copy(in.begin(), in.end(), out.begin());
    return {};
}

std::expected<void, ApmError> FakeProcessor::process_capture(std::span<const float> in,
                                                             StreamFormat in_format,
                                                             StreamFormat out_format,
                                                             std::span<float> out) {
    // The post-increment yields the 0-based index: with failing indices {0, 2}, the first and
    // third blocks fail and the second passes. A failed block leaves out untouched.
    const std::size_t index = calls_->capture_blocks++;
    calls_->sequence += 'C';
    if (std::find(failing_.begin(), failing_.end(), index) != failing_.end())
        return std::unexpected(ApmError{webrtc::AudioProcessing::kUnspecifiedError});
    if (in.size() != in_format.block_samples() || out.size() != out_format.block_samples() ||
        in.size() != out.size())
        return std::unexpected(ApmError{webrtc::AudioProcessing::kBadDataLengthError});
    std::transform(in.begin(), in.end(), out.begin(), [this](float x) { return x * gain_; });
    return {};
}

void FakeProcessor::set_stream_delay_ms(int delay_ms) {
    // Keeps just the latest value, unclamped.
    calls_->delay_ms = delay_ms;
}

}  // namespace tavro::platform::apm

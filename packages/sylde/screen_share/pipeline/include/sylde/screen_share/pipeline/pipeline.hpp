#pragma once
// The local capture pipeline of a share: the adapter that encodes H.264, the video device,
// the portal thread and the PipeWire thread, and the frame source the sender reads.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sylde/screen_share/share.hpp"

namespace sylde {

// Assembles the pipeline and returns at once (the portal and the first frame come later).
// Errors are ScreenShareError::Capture.
std::expected<std::unique_ptr<FrameSource>, ScreenShareError> open_share_pipeline(
    const std::string& source_id, const ShareEncoderConfig& config);

// Tests only: asked once just before the next pipeline's PipeWire thread would start; a
// text makes that start fail with it as the operating system's error.
void refuse_next_capture_thread_for_testing(std::function<std::optional<std::string>()> refusal);

}  // namespace sylde

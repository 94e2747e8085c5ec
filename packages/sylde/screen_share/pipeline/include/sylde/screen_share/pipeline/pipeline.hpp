#pragma once
// The local capture pipeline of a share: the adapter that encodes H.264, the video device,
// the portal thread and the PipeWire thread, and the frame source the sender reads.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/seam.hpp"
#include "sylde/screen_share/share.hpp"

namespace sylde {

// Assembles the pipeline and returns at once (the portal and the first frame come later).
// Errors are ScreenShareError::Capture.
std::expected<std::unique_ptr<FrameSource>, ScreenShareError> open_share_pipeline(
    const std::string& source_id, const ShareEncoderConfig& config);

struct PipelineTestAccess;
// Set by tests only (PipelineTestAccess): asked once just before the next pipeline's
// PipeWire thread would start; a text makes that start fail with it as the operating
// system's error.
using CaptureThreadRefusal = std::function<std::optional<std::string>()>;
extern tavro::Seam<CaptureThreadRefusal, PipelineTestAccess> capture_thread_refusal;

}  // namespace sylde

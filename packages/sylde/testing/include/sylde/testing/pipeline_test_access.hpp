#pragma once
// Test-only: makes the start of a share pipeline's PipeWire thread fail.

#include <utility>

#include "sylde/screen_share/pipeline/pipeline.hpp"

namespace sylde {

struct PipelineTestAccess {
    // refusal is asked once, just before the next pipeline's PipeWire thread would start.
    static void refuse_next_capture_thread(CaptureThreadRefusal refusal) {
        capture_thread_refusal.replace(std::move(refusal));
    }
};

}  // namespace sylde

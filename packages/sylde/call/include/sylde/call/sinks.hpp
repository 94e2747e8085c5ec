#pragma once
// The audio threads' report callables of a call, wired to the voice controller's queues:
// levels become "selfLevel" events, failures CaptureFailed and PlaybackFailed commands.
// They never block and never fail (a gone receiver drops the report).

#include <memory>

#include "sylde/audio/reports.hpp"
#include "sylde/core/queues.hpp"

namespace sylde {

std::shared_ptr<CaptureSink> make_capture_sink(EventSender events, ControllerHandle controller);
std::shared_ptr<PlaybackFailureSink> make_playback_failure_sink(ControllerHandle controller);

}  // namespace sylde

/*
 * Builds the callables that carry reports from the audio threads to the controller's side. Each
 * closure owns its own copies of the senders it needs, so it stays usable for as long as an audio
 * thread holds the shared pointer, and it forwards a report through the send variants meant for
 * audio threads.
 */
#include "sylde/call/sinks.hpp"

#include <utility>
#include <variant>

namespace sylde {

std::shared_ptr<CaptureSink> make_capture_sink(EventSender events, ControllerHandle controller) {
    return std::make_shared<CaptureSink>(
        [events = std::move(events), controller = std::move(controller)](CaptureReport report) {
            if (auto* level = std::get_if<CaptureReport::Level>(&report.report)) {
                // Levels skip the controller and go straight out as events; only failures need it,
                // since it decides on a fall-back device.
                events.emit_from_audio_thread(
                    SelfLevelEvent{level->report.dbov, level->report.speaking});
            } else if (auto* failed = std::get_if<CaptureReport::Failed>(&report.report)) {
                (void)controller.send_from_audio_thread(ControllerCommand{
                    ControllerCommand::CaptureFailed{std::move(failed->message)}});
            }
        });
}

std::shared_ptr<PlaybackFailureSink> make_playback_failure_sink(ControllerHandle controller) {
    return std::make_shared<PlaybackFailureSink>(
        [controller = std::move(controller)](std::string message) {
            (void)controller.send_from_audio_thread(
                ControllerCommand{ControllerCommand::PlaybackFailed{std::move(message)}});
        });
}

}  // namespace sylde

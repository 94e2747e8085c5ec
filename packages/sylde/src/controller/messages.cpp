/*
 * Carries commands to the controller and voice events to the listener over two channels, and gives
 * media kinds and connection states their text names. The audio side uses separate send paths that
 * post the receiver's wake-up to a runtime thread. The capture and playback sinks sit on top of
 * these: levels become events, while failures become commands, so that the controller's loop deals
 * with them in turn.
 */
#include "sylde/controller/messages.hpp"

#include "base/runtime.hpp"

namespace sylde {

std::string_view media_kind_name(MediaKind kind) {
    switch (kind) {
        case MediaKind::Audio:
            return "audio";
        case MediaKind::Video:
            return "video";
        case MediaKind::Screen:
            return "screen";
        case MediaKind::ScreenAudio:
            return "screen_audio";
    }
    // Reached only by a value outside the enumerators. Leaving default out of the switch lets the
    // compiler warn when a new kind has no name.
    return "audio";
}

std::string_view connection_state_name(ConnectionState state) {
    switch (state) {
        case ConnectionState::Idle:
            return "idle";
        case ConnectionState::Connecting:
            return "connecting";
        case ConnectionState::Connected:
            return "connected";
        case ConnectionState::Failed:
            return "failed";
    }
    return "idle";
}

// Success means the command was queued, not that it was handled. On failure it is not handed back.
std::expected<void, VoiceError> ControllerHandle::send(ControllerCommand command) const {
    if (!tx_.send(std::move(command)))
        return std::unexpected(VoiceError::internal("voice controller gone"));
    return {};
}

std::expected<void, VoiceError> ControllerHandle::send_from_audio_thread(
    ControllerCommand command) const {
    // The controller runs on the media thread: its wake-up goes there directly.
    if (!tx_.send_posting_waker(std::move(command), tavro::runtime::post_media))
        return std::unexpected(VoiceError::internal("voice controller gone"));
    return {};
}

// An event that can no longer be delivered is dropped, since the audio thread has no use for the
// error.
void EventSender::emit_from_audio_thread(VoiceEvent event) const {
    (void)tx_.send_posting_waker(std::move(event), tavro::runtime::post);
}

std::pair<ControllerHandle, CommandReceiver> controller_channel() {
    auto [tx, rx] = tavro::channel<ControllerCommand>();
    // Structured bindings are not moved implicitly, so both ends need std::move here.
    return {ControllerHandle(std::move(tx)), CommandReceiver(std::move(rx))};
}

std::pair<EventSender, tavro::Receiver<VoiceEvent>> event_channel() {
    auto [tx, rx] = tavro::channel<VoiceEvent>();
    return {EventSender(std::move(tx)), std::move(rx)};
}

struct CaptureSink::Queues {
    EventSender events;
    ControllerHandle controller;
};

CaptureSink::CaptureSink(EventSender events, ControllerHandle controller)
    : queues_(std::make_shared<const Queues>(Queues{std::move(events), std::move(controller)})) {}

std::shared_ptr<CaptureSink> CaptureSink::new_(EventSender events, ControllerHandle controller) {
    return std::make_shared<CaptureSink>(std::move(events), std::move(controller));
}

// The report is taken by value, which lets the failure text be moved into the command. A report of
// neither kind has no effect.
void CaptureSink::call(CaptureReport report) const {
    if (auto* level = std::get_if<CaptureReport::Level>(&report.report)) {
        queues_->events.emit_from_audio_thread(
            SelfLevelEvent{level->report.dbov, level->report.speaking});
    } else if (auto* failed = std::get_if<CaptureReport::Failed>(&report.report)) {
        (void)queues_->controller.send_from_audio_thread(
            ControllerCommand{ControllerCommand::CaptureFailed{std::move(failed->message)}});
    }
}

PlaybackFailureSink::PlaybackFailureSink(ControllerHandle controller)
    : controller_(std::make_shared<const ControllerHandle>(std::move(controller))) {}

std::shared_ptr<PlaybackFailureSink> PlaybackFailureSink::new_(ControllerHandle controller) {
    return std::make_shared<PlaybackFailureSink>(std::move(controller));
}

// Only queues the failure, so the calling thread does not wait for the controller to act on it.
void PlaybackFailureSink::call(std::string message) const {
    (void)controller_->send_from_audio_thread(
        ControllerCommand{ControllerCommand::PlaybackFailed{std::move(message)}});
}

}  // namespace sylde

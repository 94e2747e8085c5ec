/*
 * Implements sends on the controller's command and event queues and the factories that create both
 * ends. A command that cannot be delivered comes back as an Internal error, while an undeliverable
 * event is discarded.
 */
#include "sylde/core/queues.hpp"

#include "base/runtime.hpp"

namespace sylde {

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

// Posts the wake-up through post rather than the post_media used for commands, and ignores the
// result, as emit() does.
void EventSender::emit_from_audio_thread(VoiceEvent event) const {
    (void)tx_.send_posting_waker(std::move(event), tavro::runtime::post);
}

std::pair<ControllerHandle, CommandReceiver> controller_channel() {
    auto [tx, rx] = tavro::channel<ControllerCommand>();
    return {ControllerHandle(std::move(tx)), CommandReceiver(std::move(rx))};
}

std::pair<EventSender, tavro::Receiver<VoiceEvent>> event_channel() {
    auto [tx, rx] = tavro::channel<VoiceEvent>();
    return {EventSender(std::move(tx)), std::move(rx)};
}

}  // namespace sylde

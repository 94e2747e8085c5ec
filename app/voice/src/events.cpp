// The voice event forwarder: the only consumer of the call engine's event queue and the
// only code that emits "voice://" events.

#include "base/channel_async.hpp"
#include "base/log.hpp"

#include "tavro/voice/commands.hpp"

namespace tavro::voice {

namespace {

constexpr std::string_view kEventsLog = "tavro_desktop_lib::voice::commands";

}  // namespace

std::string_view voice_event_channel(const sylde::VoiceEvent& event) {
    return kVoiceEventNames[event.index()];
}

Task<> emit_voice_event(desktop::App app, Receiver<sylde::VoiceEvent> events) {
    for (;;) {
        std::optional<sylde::VoiceEvent> event = co_await async_recv(events);
        if (!event) co_return;
        const std::string_view name = voice_event_channel(*event);
        if (auto sent = app.emit(name, sylde::voice_event_json(*event)); !sent)
            TAVRO_WARN(kEventsLog, "voice event emit failed on {}: {}", name, sent.error());
    }
}

}  // namespace tavro::voice

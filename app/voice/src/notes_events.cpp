// The "voice-note://" events and the sinks through which the recorder and the player report.

#include "base/log.hpp"

#include "tavro/voice/notes.hpp"

namespace tavro::voice {

namespace {

// Translates what the recorder and the player report into JSON payloads and emits them as app
// events. Each sink wraps an app handle and passes its events to the matching emit function, which
// picks the event name and payload by the variant's type. Failures of both kinds go through one
// shared event, told apart by whether a URL is present.
constexpr std::string_view kNotesEventsLog = "tavro_desktop_lib::voice::notes";

// A failed emit is only logged, so reporting trouble does not interrupt the recorder or the
// player.
void emit_note_event(const desktop::App& app, std::string_view name, const Json& payload) {
    if (auto sent = app.emit(name, payload); !sent)
        TAVRO_WARN(kNotesEventsLog, "voice note event emit failed on {}: {}", name, sent.error());
}

class RecorderEventSink final : public sylde::notes::RecorderSink {
  public:
    explicit RecorderEventSink(desktop::App app) : app_(std::move(app)) {}
    void deliver(const RecorderEvent& event) override { emit_recorder_event(app_, event); }

  private:
    desktop::App app_;
};

// Player events carry no URL of their own, so the sink remembers the one it was created with.
// Events from a player that is being replaced thus still name their own note.
class PlayerEventSink final : public sylde::notes::PlayerSink {
  public:
    PlayerEventSink(desktop::App app, std::string url)
        : app_(std::move(app)), url_(std::move(url)) {}
    void deliver(const PlayerEvent& event) override { emit_player_event(app_, url_, event); }

  private:
    desktop::App app_;
    std::string url_;
};

}  // namespace

void emit_recorder_event(const desktop::App& app, const RecorderEvent& event) {
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, RecorderEvent::Level>) {
                Json payload = Json::object();
                payload["dbov"] = e.dbov;
                payload["speaking"] = e.speaking;
                payload["elapsedMs"] = e.elapsed_ms;
                emit_note_event(app, kNoteLevelEvent, payload);
            } else if constexpr (std::is_same_v<E, RecorderEvent::Full>) {
                // There is nothing to add to the event's name, so the payload is null.
                emit_note_event(app, kNoteFullEvent, Json(nullptr));
            } else {
                // This branch takes whatever alternative is left and needs it to have a message. A
                // new event type without one fails to compile here, but one with a message would
                // be reported as a failure.
                emit_note_failed(app, std::nullopt, e.message);
            }
        },
        event.event);
}

void emit_player_event(const desktop::App& app, const std::string& url, const PlayerEvent& event) {
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, PlayerEvent::Progress>) {
                Json payload = Json::object();
                payload["url"] = url;
                payload["positionMs"] = e.position_ms;
                emit_note_event(app, kNoteProgressEvent, payload);
            } else if constexpr (std::is_same_v<E, PlayerEvent::Finished>) {
                Json payload = Json::object();
                payload["url"] = url;
                emit_note_event(app, kNoteFinishedEvent, payload);
            } else {
                emit_note_failed(app, url, e.message);
            }
        },
        event.event);
}

// The url key is present in either case: a string for a playback failure, null for a recording
// failure, which belongs to no URL.
void emit_note_failed(const desktop::App& app, const std::optional<std::string>& url,
                      const std::string& message) {
    Json payload = Json::object();
    payload["url"] = url ? Json(*url) : Json(nullptr);
    payload["message"] = message;
    emit_note_event(app, kNoteFailedEvent, payload);
}

void emit_model_progress(const desktop::App& app, std::uint64_t done, std::uint64_t total) {
    Json payload = Json::object();
    payload["doneBytes"] = done;
    payload["totalBytes"] = total;
    emit_note_event(app, kModelProgressEvent, payload);
}

// Returns the base interface, so the recorder code needs no knowledge of the app or of event
// names.
std::shared_ptr<sylde::notes::RecorderSink> recorder_event_sink(desktop::App app) {
    return std::make_shared<RecorderEventSink>(std::move(app));
}

std::shared_ptr<sylde::notes::PlayerSink> player_event_sink(desktop::App app, std::string url) {
    return std::make_shared<PlayerEventSink>(std::move(app), std::move(url));
}

}  // namespace tavro::voice

/*
 * Turns voice events and the state snapshot into the JSON objects and channel names the web UI
 * receives. std::visit selects an overload by the alternative the event holds, once in EventJson
 * for the object and once in EventName for the channel. The snapshot is built by nested loops over
 * participants and their producers. Both paths share the small helpers for identifiers, optional
 * values and floats, so a value is written the same way in an event and in a snapshot. Nothing
 * here keeps state between calls.
 */
#include "sylde/core/events.hpp"

#include "base/json.hpp"

namespace sylde {

// These strings become the "kind" value in producer events and in the snapshot, so changing one
// changes what the web UI reads in both places.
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
    // Fallback for a value outside the enumerators; it equals the default kind of the event
    // records.
    return "audio";
}

// Used for "state" in the connection event and in the snapshot. A value outside the enumerators
// reads as "idle".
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

namespace {

using tavro::Json;

Json uuid(const tavro::Uuid& id) {
    return id.to_string();
}

// Returning nullptr yields a JSON null, so the key stays in the object when the identifier is
// absent and the reader finds the same keys each time.
Json optional_uuid(const std::optional<tavro::Uuid>& id) {
    if (!id) return nullptr;
    return id->to_string();
}

Json optional_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return *text;
}

// Present values take the same tavro::json::f32 path as plain floats. Since non-finite floats are
// written as null too, a null here does not prove that the option was empty.
Json optional_f32(const std::optional<float>& value) {
    if (!value) return nullptr;
    return tavro::json::f32(*value);
}

// The nested braces hold a pair whose first element is a string, which the JSON library reads as
// an object: typed("error") gives {"type":"error"}. The ordered object keeps insertion order, so
// "type" stays ahead of the fields added later.
Json typed(const char* type) {
    return Json{{"type", type}};
}

// Needs an overload for each alternative of VoiceEvent, otherwise std::visit does not compile. The
// order of the assignments is the order of the keys in the output.
struct EventJson {
    // An Idle state without room or error becomes
    // {"type":"connectionState","state":"idle","roomId":null,"errorCode":null}.
    Json operator()(const ConnectionStateEvent& e) const {
        Json j = typed("connectionState");
        j["state"] = connection_state_name(e.state);
        j["roomId"] = optional_uuid(e.room_id);
        j["errorCode"] = optional_text(e.error_code);
        return j;
    }
    Json operator()(const ParticipantProducerEvent& e) const {
        Json j = typed("participantProducer");
        j["userId"] = uuid(e.user_id);
        j["producerId"] = uuid(e.producer_id);
        j["kind"] = media_kind_name(e.kind);
        j["paused"] = e.paused;
        return j;
    }
    Json operator()(const ParticipantProducerClosedEvent& e) const {
        Json j = typed("participantProducerClosed");
        j["userId"] = uuid(e.user_id);
        j["producerId"] = uuid(e.producer_id);
        return j;
    }
    Json operator()(const ParticipantSeatEvent& e) const {
        Json j = typed("participantSeat");
        j["userId"] = uuid(e.user_id);
        j["azimuthDeg"] = tavro::json::f32(e.azimuth_deg);
        return j;
    }
    Json operator()(const PersonMixEvent& e) const {
        Json j = typed("personMix");
        j["userId"] = uuid(e.user_id);
        j["volume"] = tavro::json::f32(e.volume);
        j["muted"] = e.muted;
        return j;
    }
    Json operator()(const ReceptionEvent& e) const {
        // Created explicitly as an array, so an empty listener list is written as []; a
        // default-constructed Json would be written as null.
        Json listeners = Json::array();
        for (const auto& l : e.listeners)
            listeners.push_back(Json{
                {"userId", uuid(l.user_id)}, {"loss", tavro::json::f32(l.loss)}, {"poor", l.poor}});
        Json j = typed("reception");
        j["listeners"] = std::move(listeners);
        return j;
    }
    Json operator()(const ActiveSpeakersEvent& e) const {
        // An array from the start for the same reason: when nobody speaks the UI gets [] rather
        // than null.
        Json speakers = Json::array();
        for (const auto& s : e.speakers)
            speakers.push_back(Json{{"userId", uuid(s.user_id)}, {"volumeDbov", s.volume_dbov}});
        Json j = typed("activeSpeakers");
        j["speakers"] = std::move(speakers);
        return j;
    }
    Json operator()(const SelfLevelEvent& e) const {
        Json j = typed("selfLevel");
        // The library stores an int8_t as a number, not as a character, so silence appears as
        // -127.
        j["dbov"] = e.dbov;
        j["speaking"] = e.speaking;
        return j;
    }
    Json operator()(const CallStatsEvent& e) const {
        Json j = typed("callStats");
        // The three measurements are optional and become null while unknown, unlike the counters
        // below, which are written as plain numbers from 0 up.
        j["rttMs"] = optional_f32(e.rtt_ms);
        j["ingressLoss"] = optional_f32(e.ingress_loss);
        j["egressLoss"] = optional_f32(e.egress_loss);
        j["frames"] = e.frames;
        j["concealed"] = e.concealed;
        j["reconstructed"] = e.reconstructed;
        return j;
    }
    Json operator()(const SelfStateEvent& e) const {
        Json j = typed("selfState");
        j["muted"] = e.muted;
        return j;
    }
    Json operator()(const SelfScreenShareEvent& e) const {
        Json j = typed("selfScreenShare");
        j["active"] = e.active;
        return j;
    }
    Json operator()(const ErrorEvent& e) const {
        Json j = typed("error");
        // For an error sent through send_error, such as not_in_call(), code is
        // "voice.error.not_in_call" and message is "not connected to a Drop".
        j["code"] = e.code;
        j["message"] = e.message;
        return j;
    }
};

// Must cover the same alternatives as EventJson. Each name is the kebab-case form of the "type"
// string there, for example "participantProducer" and "participant-producer", so the two have to
// be changed together. The views refer to literals and outlive the event.
struct EventName {
    std::string_view operator()(const ConnectionStateEvent&) const { return "connection-state"; }
    std::string_view operator()(const ParticipantProducerEvent&) const {
        return "participant-producer";
    }
    std::string_view operator()(const ParticipantProducerClosedEvent&) const {
        return "participant-producer-closed";
    }
    std::string_view operator()(const ParticipantSeatEvent&) const { return "participant-seat"; }
    std::string_view operator()(const PersonMixEvent&) const { return "person-mix"; }
    std::string_view operator()(const ReceptionEvent&) const { return "reception"; }
    std::string_view operator()(const ActiveSpeakersEvent&) const { return "active-speakers"; }
    std::string_view operator()(const SelfLevelEvent&) const { return "self-level"; }
    std::string_view operator()(const CallStatsEvent&) const { return "call-stats"; }
    std::string_view operator()(const SelfStateEvent&) const { return "self-state"; }
    std::string_view operator()(const SelfScreenShareEvent&) const { return "self-screen-share"; }
    std::string_view operator()(const ErrorEvent&) const { return "error"; }
};

}  // namespace

Json voice_event_json(const VoiceEvent& event) {
    return std::visit(EventJson{}, event);
}

std::string_view voice_event_name(const VoiceEvent& event) {
    return std::visit(EventName{}, event);
}

Json voice_snapshot_json(const VoiceSnapshot& snapshot) {
    Json participants = Json::array();
    for (const auto& p : snapshot.participants) {
        // Declared inside the loop, so each participant starts with an empty list, and one without
        // producers gets [].
        Json producers = Json::array();
        for (const auto& producer : p.producers)
            producers.push_back(Json{{"producerId", uuid(producer.producer_id)},
                                     {"kind", media_kind_name(producer.kind)},
                                     {"paused", producer.paused}});
        // Starts as null and turns into an object at the first assignment by key.
        Json participant;
        participant["userId"] = uuid(p.user_id);
        participant["producers"] = std::move(producers);
        // Null while the participant has no azimuth, whereas a participantSeat event carries a
        // plain float.
        participant["azimuthDeg"] = optional_f32(p.azimuth_deg);
        participant["volume"] = tavro::json::f32(p.volume);
        // The personMix event names its flag "muted"; here the key is "mutedForMe", and the
        // "muted" further down belongs to the snapshot as a whole.
        participant["mutedForMe"] = p.muted_for_me;
        participants.push_back(std::move(participant));
    }
    Json j;
    j["state"] = connection_state_name(snapshot.state);
    j["roomId"] = optional_uuid(snapshot.room_id);
    j["participants"] = std::move(participants);
    j["muted"] = snapshot.muted;
    j["sharing"] = snapshot.sharing;
    j["inputDeviceId"] = optional_text(snapshot.input_device_id);
    j["outputDeviceId"] = optional_text(snapshot.output_device_id);
    j["spatialAudio"] = snapshot.spatial_audio;
    return j;
}

}  // namespace sylde

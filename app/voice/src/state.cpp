// The call state as the web UI reads it.

#include "tavro/voice/commands.hpp"

namespace tavro::voice {

namespace {

// Turns a voice snapshot into the JSON object that the web UI reads. voice_snapshot_json builds
// from the inside out: each producer goes into its participant, each participant into the list,
// and the list joins the call-wide fields at the end. Absent optional values become null, so their
// keys are present in every result.
Json optional_uuid(const std::optional<Uuid>& id) {
    if (!id) return nullptr;
    return id->to_string();
}

// An empty string stays an empty string; only an absent one gives null.
Json optional_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return *text;
}

}  // namespace

Json voice_snapshot_json(const sylde::VoiceSnapshot& snapshot) {
    Json participants = Json::array();
    for (const auto& p : snapshot.participants) {
        Json producers = Json::array();
        for (const auto& producer : p.producers) {
            Json one = Json::object();
            one["producerId"] = producer.producer_id.to_string();
            one["kind"] = sylde::media_kind_name(producer.kind);
            one["paused"] = producer.paused;
            producers.push_back(std::move(one));
        }
        Json participant = Json::object();
        participant["userId"] = p.user_id.to_string();
        participant["producers"] = std::move(producers);
        // Null says that no direction is set, which the UI can tell apart from 0 degrees.
        participant["azimuthDeg"] = p.azimuth_deg ? json::f32(*p.azimuth_deg) : Json(nullptr);
        participant["volume"] = json::f32(p.volume);
        participant["mutedForMe"] = p.muted_for_me;
        participants.push_back(std::move(participant));
    }
    Json out = Json::object();
    out["state"] = sylde::connection_state_name(snapshot.state);
    out["roomId"] = optional_uuid(snapshot.room_id);
    out["muted"] = snapshot.muted;
    out["sharing"] = snapshot.sharing;
    out["inputDeviceId"] = optional_text(snapshot.input_device_id);
    out["outputDeviceId"] = optional_text(snapshot.output_device_id);
    out["spatialAudio"] = snapshot.spatial_audio;
    out["participants"] = std::move(participants);
    return out;
}

}  // namespace tavro::voice

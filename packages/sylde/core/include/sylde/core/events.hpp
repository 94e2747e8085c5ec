#pragma once
// The call engine's event records and kinds: what the controller reports to the web UI
// (events, the snapshot), and the frames a screen-share source delivers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/uuid.hpp"

namespace sylde {

enum class MediaKind : std::uint8_t { Audio, Video, Screen, ScreenAudio };
std::string_view media_kind_name(MediaKind kind);  // "audio", "video", "screen", "screen_audio"

enum class ConnectionState : std::uint8_t { Idle, Connecting, Connected, Failed };
std::string_view connection_state_name(ConnectionState state);

// One encoded H.264 access unit (Annex B) with its capture time.
struct EncodedFrame {
    std::vector<std::uint8_t> data;
    std::int64_t capture_time_ns = 0;
};

// Takes one frame (key-frame byte, 4-byte big-endian RTP time stamp, Annex B access
// unit) and answers whether to keep receiving.
using FrameSink = std::function<bool(std::span<const std::uint8_t>)>;
using SharedFrameSink = std::shared_ptr<std::function<bool(std::span<const std::uint8_t>)>>;

// The element of a frame source's queue.
struct ShareEvent {
    struct Frame {
        EncodedFrame frame;
    };
    struct Ended {};
    struct Failed {
        std::string text;
    };
    std::variant<Frame, Ended, Failed> event;
};

struct ProducerView {
    tavro::Uuid producer_id;
    MediaKind kind = MediaKind::Audio;
    bool paused = false;
};

struct ParticipantView {
    tavro::Uuid user_id;
    std::vector<ProducerView> producers;
    std::optional<float> azimuth_deg;
    float volume = 1.0f;
    bool muted_for_me = false;
};

struct VoiceSnapshot {
    ConnectionState state = ConnectionState::Idle;
    std::optional<tavro::Uuid> room_id;
    std::vector<ParticipantView> participants;
    bool muted = false;
    bool sharing = false;
    std::optional<std::string> input_device_id;
    std::optional<std::string> output_device_id;
    bool spatial_audio = false;
};

struct ConnectionStateEvent {
    ConnectionState state = ConnectionState::Idle;
    std::optional<tavro::Uuid> room_id;
    std::optional<std::string> error_code;
};
struct ParticipantProducerEvent {
    tavro::Uuid user_id;
    tavro::Uuid producer_id;
    MediaKind kind = MediaKind::Audio;
    bool paused = false;
};
struct ParticipantProducerClosedEvent {
    tavro::Uuid user_id;
    tavro::Uuid producer_id;
};
struct ParticipantSeatEvent {
    tavro::Uuid user_id;
    float azimuth_deg = 0.0f;
};
struct PersonMixEvent {
    tavro::Uuid user_id;
    float volume = 1.0f;
    bool muted = false;
};
struct ListenerReception {
    tavro::Uuid user_id;
    float loss = 0.0f;
    bool poor = false;
};
struct ReceptionEvent {
    std::vector<ListenerReception> listeners;
};
struct ActiveSpeaker {
    tavro::Uuid user_id;
    std::int8_t volume_dbov = -127;
};
struct ActiveSpeakersEvent {
    std::vector<ActiveSpeaker> speakers;
};
struct SelfLevelEvent {
    std::int8_t dbov = -127;
    bool speaking = false;
};
struct CallStatsEvent {
    std::optional<float> rtt_ms;
    std::optional<float> ingress_loss;
    std::optional<float> egress_loss;
    std::uint64_t frames = 0;
    std::uint64_t concealed = 0;
    std::uint64_t reconstructed = 0;
};
struct SelfStateEvent {
    bool muted = false;
};
struct SelfScreenShareEvent {
    bool active = false;
};
struct ErrorEvent {
    std::string code;
    std::string message;
};

using VoiceEvent =
    std::variant<ConnectionStateEvent, ParticipantProducerEvent, ParticipantProducerClosedEvent,
                 ParticipantSeatEvent, PersonMixEvent, ReceptionEvent, ActiveSpeakersEvent,
                 SelfLevelEvent, CallStatsEvent, SelfStateEvent, SelfScreenShareEvent, ErrorEvent>;

// The JSON forms the web UI gets (tavro::Json): an event is an object whose "type" is
// the variant's camelCase name, followed by its fields; absent options and non-finite
// floats are null, identifiers lower-case hyphenated.
nlohmann::ordered_json voice_event_json(const VoiceEvent& event);
// The kebab-case name of the event's "voice://" channel, e.g. "connection-state".
std::string_view voice_event_name(const VoiceEvent& event);
nlohmann::ordered_json voice_snapshot_json(const VoiceSnapshot& snapshot);

}  // namespace sylde

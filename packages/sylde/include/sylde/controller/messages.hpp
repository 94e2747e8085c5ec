#pragma once
// What the voice controller hears (commands) and reports (events, snapshot). The two
// callables through which the audio threads report back (sylde/audio/reports.hpp) are
// built from its queues.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/channel.hpp"
#include "base/uuid.hpp"
#include "sylde/audio/reports.hpp"
#include "sylde/error.hpp"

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

struct ShareSource {
    struct Portal {
        std::string source_id;
    };
    struct External {
        std::shared_ptr<tavro::Receiver<ShareEvent>> frames;
    };
    std::variant<Portal, External> source;
};

struct ScreenCommand {
    struct Start {
        ShareSource source;
    };
    struct Stop {};
    struct ShareEnded {
        std::optional<std::string> reason;
    };
    struct Watch {
        tavro::Uuid producer_id;
        FrameSink sink;
    };
    struct Unwatch {
        tavro::Uuid producer_id;
    };
    struct WatchOwn {
        SharedFrameSink sink;
    };
    struct UnwatchOwn {};
    std::variant<Start, Stop, ShareEnded, Watch, Unwatch, WatchOwn, UnwatchOwn> command;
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

// The sending end of the one-shot reply of GetState.
using SnapshotReply = std::tuple_element_t<0, decltype(tavro::oneshot<VoiceSnapshot>())>;

struct ControllerCommand {
    struct Join {
        std::string gateway_url;
        std::string token;
        tavro::Uuid room_id;
    };
    struct Leave {};
    struct SetMute {
        bool muted = false;
    };
    struct PushToTalk {
        bool held = false;
    };
    struct Whisper {
        std::optional<std::vector<tavro::Uuid>> user_ids;
    };
    struct SetInputDevice {
        std::optional<std::string> device_id;
    };
    struct SetOutputDevice {
        std::optional<std::string> device_id;
    };
    struct SetSpatialAudio {
        bool enabled = false;
    };
    struct SetPersonVolume {
        tavro::Uuid user_id;
        float volume = 1.0f;
    };
    struct SetPersonMuted {
        tavro::Uuid user_id;
        bool muted = false;
    };
    struct Screen {
        ScreenCommand command;
    };
    struct CaptureFailed {
        std::string message;
    };
    struct PlaybackFailed {
        std::string message;
    };
    struct GetState {
        SnapshotReply reply;
    };
    std::variant<Join, Leave, SetMute, PushToTalk, Whisper, SetInputDevice, SetOutputDevice,
                 SetSpatialAudio, SetPersonVolume, SetPersonMuted, Screen, CaptureFailed,
                 PlaybackFailed, GetState>
        command;
};

class CommandReceiver;

// The cloneable sending end of the controller's command queue.
class ControllerHandle {
  public:
    explicit ControllerHandle(tavro::Sender<ControllerCommand> tx) : tx_(std::move(tx)) {}
    // Never blocks; fails with Internal "voice controller gone" once the receiver is gone.
    std::expected<void, VoiceError> send(ControllerCommand command) const;
    // The same from an audio thread: the controller task's wake-up is posted to the runtime
    // rather than run on the sending thread.
    std::expected<void, VoiceError> send_from_audio_thread(ControllerCommand command) const;

  private:
    mutable tavro::Sender<ControllerCommand> tx_;
};

class CommandReceiver {
  public:
    explicit CommandReceiver(tavro::Receiver<ControllerCommand> rx) : rx_(std::move(rx)) {}
    std::optional<ControllerCommand> recv() { return rx_.recv(); }
    tavro::Receiver<ControllerCommand>& raw() { return rx_; }

  private:
    tavro::Receiver<ControllerCommand> rx_;
};

std::pair<ControllerHandle, CommandReceiver> controller_channel();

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

// The sending end of the event queue.
class EventSender {
  public:
    explicit EventSender(tavro::Sender<VoiceEvent> tx) : tx_(std::move(tx)) {}
    // Drops the event silently when the forwarder is gone.
    void emit(VoiceEvent event) const { (void)tx_.send(std::move(event)); }
    // The same from an audio thread (see ControllerHandle::send_from_audio_thread).
    void emit_from_audio_thread(VoiceEvent event) const;
    void send_error(const VoiceError& error) const {
        emit(ErrorEvent{std::string(error.code()), error.to_string()});
    }

  private:
    mutable tavro::Sender<VoiceEvent> tx_;
};

std::pair<EventSender, tavro::Receiver<VoiceEvent>> event_channel();

}  // namespace sylde

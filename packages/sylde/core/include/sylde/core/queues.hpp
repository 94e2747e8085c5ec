#pragma once
// The voice controller's queues and handles: the commands it hears and the sending end of
// the events it reports (sylde/core/events.hpp).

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

#include "base/channel.hpp"
#include "base/uuid.hpp"
#include "sylde/core/error.hpp"
#include "sylde/core/events.hpp"

namespace sylde {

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

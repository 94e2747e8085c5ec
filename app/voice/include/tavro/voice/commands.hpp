#pragma once
// The voice command surface: the call and screen-share commands, the state query, the
// device and capture-source lists, the frame sink of watched shares and the task that
// forwards the call engine's events to the pages.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/json.hpp"
#include "base/task.hpp"
#include "desktop/desktop.hpp"
#include "sylde/audio/devices.hpp"
#include "sylde/core/error.hpp"
#include "sylde/core/queues.hpp"

#include "tavro/command_rows.hpp"
#include "tavro/voice/command_error.hpp"

namespace tavro::voice {

// Appends every voice row to the router's table.
void add_voice_commands(std::vector<CommandSpec>& table);

// Hands a watched share's frame messages to a page over its channel, as raw bytes.
// Usable from any thread.
class ChannelFrameSink {
  public:
    explicit ChannelFrameSink(desktop::Channel channel) : channel_(std::move(channel)) {}
    // False once the page's web view is gone (the first time logs that the watch ended). A
    // frame over the channel's limit is dropped (the first such frame of this sink logs a
    // warning) and the sink stays usable.
    bool send(std::span<const std::uint8_t> frame);

  private:
    desktop::Channel channel_;
    std::atomic<bool> warned_{false};
    std::atomic<bool> ended_{false};
};

// The sink forms the controller takes: owned by a watch of a remote share, or shared
// with the own share's sender.
sylde::FrameSink owned_frame_sink(desktop::Channel channel);
sylde::SharedFrameSink shared_frame_sink(desktop::Channel channel);

// Asks the controller for its snapshot through a one-shot reply and awaits it.
Task<std::expected<sylde::VoiceSnapshot, sylde::VoiceError>> voice_controller_request(
    const sylde::ControllerHandle& handle);

// A page that could steer the call is gone: the microphone is muted when a call runs.
void mute_for_ended_page(const desktop::App& app);
// A page that does not come back: the call is left.
void leave_for_ended_page(const desktop::App& app);

// The program ends: a running call is left (LEAVE_ROOM, then a normal close of the
// signaling connection), waiting at most `limit`.
inline constexpr std::chrono::milliseconds kLeaveAtExitLimit{2000};
void leave_call_at_exit(const desktop::App& app,
                        std::chrono::milliseconds limit = kLeaveAtExitLimit);

// The snapshot as the web UI reads it; participants last.
Json voice_snapshot_json(const sylde::VoiceSnapshot& snapshot);

// The blocking step of the device list: inputs, then outputs, from the current audio host.
std::expected<sylde::DeviceLists, sylde::VoiceError> enumerate_audio_devices_task();
Json device_lists_json(const sylde::DeviceLists& lists);

// The "voice://" event name of each event kind, by its position.
inline constexpr std::string_view kVoiceEventNames[] = {
    "voice://connection-state",
    "voice://participant-producer",
    "voice://participant-producer-closed",
    "voice://participant-seat",
    "voice://person-mix",
    "voice://reception",
    "voice://active-speakers",
    "voice://self-level",
    "voice://call-stats",
    "voice://self-state",
    "voice://self-screen-share",
    "voice://error",
};
static_assert(std::size(kVoiceEventNames) == std::variant_size_v<sylde::VoiceEvent>);

std::string_view voice_event_channel(const sylde::VoiceEvent& event);

// Drains the event queue into application-wide "voice://" events; returns once the
// queue has ended.
Task<> emit_voice_event(desktop::App app, Receiver<sylde::VoiceEvent> events);

}  // namespace tavro::voice

#pragma once
// The voice controller behind Controller::run, with its state: the call, the device and mix
// choices, the frame reassembly of watched streams and the messages set aside.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/task.hpp"
#include "reassembly.hpp"
#include "sylde/audio/playback.hpp"
#include "sylde/call/call.hpp"
#include "sylde/core/error.hpp"
#include "sylde/core/queues.hpp"
#include "sylde/screen_share/share.hpp"

namespace sylde {

struct PersonMixSetting {
    float volume = 1.0f;
    bool muted = false;
};

// A consume whose CONSUMER_CREATED is still awaited; meanwhile the controller serves its
// commands and session events and sets other messages aside.
struct PendingConsume {
    tavro::Uuid producer_id;
    tavro::Uuid user_id;
    MediaKind kind = MediaKind::Video;
    tavro::SteadyTime deadline;
    std::size_t set_aside_from = 0;  // the pending messages when it began
};

// Counts what a bound drops; warns for the first drop and then at most once an interval
// (10 s), with the number dropped since the last warning. A count still unwritten is
// written once its warning is due (due(), report_due()) or when the call ends (flush()).
class DropWarning {
  public:
    explicit DropWarning(std::string_view what,
                         tavro::SteadyTime::duration interval = std::chrono::seconds(10))
        : what_(what), interval_(interval) {}
    void dropped(tavro::SteadyTime now = std::chrono::steady_clock::now());
    // When the unwritten count's warning is due; nullopt while nothing is unwritten.
    std::optional<tavro::SteadyTime> due() const;
    // Writes the unwritten count if its warning is due at `now`.
    void report_due(tavro::SteadyTime now);
    // Writes the unwritten count now; the next drop warns at once.
    void flush();

  private:
    void write(std::optional<tavro::SteadyTime> now);

    std::string_view what_;
    tavro::SteadyTime::duration interval_;
    std::uint64_t unreported_ = 0;
    std::optional<tavro::SteadyTime> last_;
};

class VoiceController {
  public:
    VoiceController(std::string user_agent, EventSender events, ControllerHandle own);

    // The loop of Controller::run: pending messages first, then commands, the
    // call's signaling and its session events; returns once the command queue has ended.
    tavro::Task<> serve(CommandReceiver& commands);

    tavro::Task<> handle_command(ControllerCommand command);
    tavro::Task<> handle_screen_command(ScreenCommand command);
    tavro::Task<> handle_signal(SignalingMessage message);
    void handle_session_event(SessionEvent event);
    void end_call(const VoiceError& error);
    void apply_slot_assignments(const std::vector<SlotAssignment>& assignments);
    // Appends to the pending messages while they number fewer than kSetAsideLimit.
    void defer(SignalingMessage message);
    // A message that arrived while a consume waits: its reply, an ERROR that fails it, or
    // one to set aside.
    void on_consume_wait_message(SignalingMessage message);
    void finish_consume(std::expected<ConsumerCreatedPayload, VoiceError> outcome);
    // After a command: a reply that the command's own wait set aside ends the consume.
    void take_set_aside_reply();
    // Stores the producer unless the call already holds kCallProducerLimit others.
    bool record_producer(const tavro::Uuid& producer_id, ProducerEntry entry);
    // Stops the own share, if one runs: sets its stop flag, releases it, sends
    // SCREEN_SHARE_STOP while a call exists, then emits selfScreenShare false. Whatever
    // ends a call calls it first and Call::leave after, so the stop reaches the server.
    void stop_screen_share();
    VoiceSnapshot snapshot() const;

    // Replaces the call's playback after a change of output device or spatial-audio
    // setting, or a playback failure: starts a new playback from the call's settings,
    // replays the call's voices into it, then drops the old one (its thread gets Stop).
    // On error the call and its running playback are left as they were.
    static std::expected<void, VoiceError> rebuild_playback(Call& call);

    // Re-creates the call's voices on a playback: per opened slot AddVoice, then PlaceVoice
    // when its user has a seat and SetVolume when its user has a gain; then AddVoice for
    // every producer that has a receive stream. Failed sends are ignored.
    static void replay_voices(const Call& call, const PlaybackHandle& playback);

    // State, touched only by the controller task (the own-share slot excepted).
    std::optional<Call> call;
    std::string user_agent;
    std::deque<SignalingMessage> pending;
    std::optional<PendingConsume> consuming;
    DropWarning dropped_messages{"signaling messages set aside"};
    DropWarning dropped_producers{"producers past the call's limit"};
    std::optional<std::string> input_device;
    std::optional<std::string> output_device;
    EventSender events;
    ControllerHandle own;
    std::unordered_map<std::uint32_t, FrameReassembly> reassembly;  // by SSRC
    std::map<tavro::Uuid, FrameSink> watchers;                      // by producer id
    OwnShareSlot own_share;
    std::optional<ShareHandle> share;
    std::map<tavro::Uuid, PersonMixSetting> person_mix;  // by user id
    bool muted = false;
    bool spatial_audio = false;
    std::uint8_t playback_fallbacks = 0;
    std::uint8_t capture_fallbacks = 0;
};

}  // namespace sylde

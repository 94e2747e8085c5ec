// The controller's commands: join and leave, mute and push-to-talk, whispering, device and
// mix choices, device fall-backs and the state snapshot.

#include <cmath>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/log.hpp"
#include "sylde/call/sinks.hpp"
#include "voice_controller.hpp"

namespace sylde {

namespace {

constexpr std::string_view kCommandsLog = "sylde::controller";
// Allowed per call and counted separately for capture and playback; join_call sets both counters
// to 0. Failures one to three switch to the system default, and the fourth is only reported.
constexpr std::uint8_t kMaxFallbacks = 3;

// 0.0..2.0; NaN counts as 0.
float clamp_volume(float volume) {
    // fmax returns the other operand when one is NaN, which is what turns NaN into 0; std::clamp
    // would let it through. So 2.5 gives 2.0 and -1 gives 0.
    return std::fmin(std::fmax(volume, 0.0f), 2.0f);
}

float person_gain(const PersonMixSetting& setting) {
    // Muting leaves the stored volume alone, so unmuting brings the earlier gain back.
    return setting.muted ? 0.0f : clamp_volume(setting.volume);
}

SignalingMessage producer_message(std::string op, const tavro::Uuid& producer_id) {
    return SignalingMessage::new_(std::move(op), SignalJson{{"id", producer_id.to_string()}});
}

// No value ends the whisper: an empty id list with whispering false. A present but empty list
// still says whispering true.
SignalingMessage whisper_message(const std::optional<std::vector<tavro::Uuid>>& user_ids) {
    SignalJson ids = SignalJson::array();
    if (user_ids)
        for (const auto& id : *user_ids) ids.push_back(id.to_string());
    return SignalingMessage::new_(
        "WHISPER", SignalJson{{"user_ids", std::move(ids)}, {"whispering", user_ids.has_value()}});
}

// Settings for every capture start after the join, read from the call as it is now, so callers
// must update the mute state and device id first.
CaptureStart capture_start(const Call& call) {
    return CaptureStart{.gate_open = call.ptt_open && !call.muted,
                        .ssrc = call.ssrc,
                        .payload_type = call.audio_pt,
                        .opus = call.opus,
                        .input_device = call.input_device_id,
                        .sink = call.capture_sink,
                        .session = call.session,
                        .reference = call.playback.reference(),
                        .make_processor = {},
                        .rtp = call.rtp};
}

using C = ControllerCommand;

void report(VoiceController& c, const std::expected<void, VoiceError>& result) {
    if (!result) c.events.send_error(result.error());
}

// A fall-back's outcome: the device switched, or the device's failure and the fall-back's.
void report_fallback(VoiceController& c, const std::string& message,
                     const std::expected<void, VoiceError>& result) {
    if (result) {
        c.events.send_error(VoiceError::device_switched(message));
    } else {
        c.events.send_error(VoiceError::device(message));
        c.events.send_error(result.error());
    }
}

// join refers into the command that handle_command keeps in its coroutine frame, so it stays valid
// across the wait below.
tavro::Task<> join_call(VoiceController& c, C::Join& join) {
    if (c.call) {
        c.events.emit(
            ErrorEvent{std::string(VoiceError::already_in_call().code()), "already in a Drop"});
        co_return;
    }
    c.events.emit(ConnectionStateEvent{ConnectionState::Connecting, join.room_id, std::nullopt});
    auto joined = co_await Call::join(
        c.input_device, c.output_device, std::move(join.gateway_url), std::move(join.token),
        c.user_agent, make_capture_sink(c.events, c.own), make_playback_failure_sink(c.own),
        join.room_id, c.muted, c.spatial_audio);
    if (!joined) {
        // Connecting has already been announced, so a failed join goes through end_call rather
        // than just sending the error.
        c.end_call(joined.error());
        co_return;
    }
    Call& fresh = joined->call;
    fresh.gains.clear();
    // The mix is kept in the controller and outlives calls, so volumes set earlier apply to people
    // met again in a new call.
    for (const auto& [user, setting] : c.person_mix) fresh.gains[user] = person_gain(setting);
    for (const auto& [producer_id, entry] : fresh.producers)
        c.events.emit(
            ParticipantProducerEvent{entry.user_id, producer_id, entry.kind, entry.paused});
    // fresh is spent after this move; everything below has to go through c.call.
    c.call.emplace(std::move(fresh));
    c.playback_fallbacks = 0;
    c.capture_fallbacks = 0;
    // Reassembly is keyed by the consumer's SSRC. Entries are made for the video and screen
    // producers consumed during the join, before deferred messages are queued.
    for (const auto& [producer_id, entry] : c.call->producers) {
        if ((entry.kind == MediaKind::Video || entry.kind == MediaKind::Screen) && entry.consumer)
            c.reassembly.try_emplace(entry.consumer->ssrc);
    }
    // Messages that piled up during the join are deferred only now, when there is a call for them
    // to act on.
    for (auto& message : joined->pending) c.defer(std::move(message));
    c.events.emit(ConnectionStateEvent{ConnectionState::Connected, c.call->room_id, std::nullopt});
    c.events.emit(SelfStateEvent{c.muted});
}

void leave_call(VoiceController& c) {
    // The pending consume and the own screen share belong to the call, so they are ended while it
    // still exists. Idle is reported even when there was no call.
    c.consuming.reset();
    c.stop_screen_share();
    Call::leave(c.call);
    c.events.emit(ConnectionStateEvent{ConnectionState::Idle, std::nullopt, std::nullopt});
}

// The choice is kept in the controller as well as in the call, so muting without a call decides
// how the next join starts.
void set_mute(VoiceController& c, bool muted) {
    c.muted = muted;
    if (c.call) {
        c.call->muted = muted;
        bool started = true;
        if (c.call->capture.handle) {
            // An existing capture keeps running and only its gate changes. The gate opens when
            // push-to-talk is open and the mute is off, so unmuting with the key released keeps it
            // closed.
            c.call->capture.handle->transmit_gate->store(c.call->ptt_open && !muted);
        } else if (!muted) {
            // No capture exists yet, as after a muted join, so the first unmute starts it. Muting
            // in that state has nothing to gate.
            auto result = start_capture(c.call->capture.handle, capture_start(*c.call));
            report(c, result);
            started = result.has_value();
        }
        // A failed capture start holds back RESUME_PRODUCER, so the room is not told of audio that
        // isn't being captured. Muting always gets here with started true.
        if (started)
            report(c, c.call->signaling.sender().send(producer_message(
                          muted ? "PAUSE_PRODUCER" : "RESUME_PRODUCER", c.call->producer_id)));
    }
    c.events.emit(SelfStateEvent{c.muted});
}

void push_to_talk(VoiceController& c, bool held) {
    // Repeats of the same key state are dropped, so key repeat sends no extra messages.
    if (!c.call || c.call->ptt_open == held) return;
    c.call->ptt_open = held;
    // While muted, the key state is just recorded; set_mute reads it when it sets the gate on
    // unmute.
    if (c.muted) return;
    if (c.call->capture.handle)
        c.call->capture.handle->transmit_gate->store(held && !c.call->muted);
    report(c, c.call->signaling.sender().send(producer_message(
                  held ? "RESUME_PRODUCER" : "PAUSE_PRODUCER", c.call->producer_id)));
}

void set_input_device(VoiceController& c, std::optional<std::string> device_id) {
    // Copied here and moved below: the controller's value serves later joins, the call's value
    // serves capture restarts.
    c.input_device = device_id;
    if (!c.call) return;
    c.call->input_device_id = std::move(device_id);
    if (!c.muted) report(c, start_capture(c.call->capture.handle, capture_start(*c.call)));
}

void set_output_device(VoiceController& c, std::optional<std::string> device_id) {
    c.output_device = device_id;
    if (!c.call) return;
    c.call->output_device_id = std::move(device_id);
    // The output device is fixed when playback starts, so a change means rebuilding it. The new id
    // must be in the call before that.
    report(c, VoiceController::rebuild_playback(*c.call));
}

void set_spatial_audio(VoiceController& c, bool enabled) {
    c.spatial_audio = enabled;
    if (!c.call) return;
    c.call->spatial_audio = enabled;
    report(c, VoiceController::rebuild_playback(*c.call));
}

template <typename T>
void set_person_mix(VoiceController& c, const T& command) {
    // Creates the entry on first use, so setting only the volume or only the mute keeps the
    // default of the other.
    PersonMixSetting& setting = c.person_mix[command.user_id];
    if constexpr (std::is_same_v<T, C::SetPersonVolume>)
        setting.volume = clamp_volume(command.volume);
    else
        setting.muted = command.muted;
    if (c.call) {
        const float gain = person_gain(setting);
        // Stored per person as well as sent, because the loop below reaches just the slots that
        // carry this person now.
        c.call->gains[command.user_id] = gain;
        for (const auto& [consumer_id, slot] : c.call->slots) {
            if (slot.user == command.user_id)
                (void)c.call->playback.send(
                    PlaybackInput{PlaybackInput::SetVolume{slot.ssrc, gain}});
        }
    }
    c.events.emit(PersonMixEvent{command.user_id, setting.volume, setting.muted});
}

void capture_failed(VoiceController& c, const std::string& message) {
    // While muted, a failure is reported without a fall-back, since restarting would open a
    // microphone the user has turned off.
    if (c.muted || !c.call || c.capture_fallbacks >= kMaxFallbacks) {
        c.events.send_error(VoiceError::device(message));
        return;
    }
    ++c.capture_fallbacks;
    TAVRO_WARN(kCommandsLog,
               "voice capture: device failed ({}); falling back to the system default", message);
    // Both copies of the choice are cleared, so later joins use the system default too, not the
    // device that failed.
    c.input_device.reset();
    c.call->input_device_id.reset();
    report_fallback(c, message, start_capture(c.call->capture.handle, capture_start(*c.call)));
}

void playback_failed(VoiceController& c, const std::string& message) {
    // Unlike capture, this does not look at mute: others are still heard while the own microphone
    // is off.
    if (!c.call || c.playback_fallbacks >= kMaxFallbacks) {
        c.events.send_error(VoiceError::device(message));
        return;
    }
    ++c.playback_fallbacks;
    TAVRO_WARN(kCommandsLog,
               "voice playback: device failed ({}); falling back to the system default", message);
    c.output_device.reset();
    c.call->output_device_id.reset();
    report_fallback(c, message, VoiceController::rebuild_playback(*c.call));
}

}  // namespace

tavro::Task<> VoiceController::handle_command(ControllerCommand command) {
    // Join and Screen are handled apart from the visit because they suspend, and the visiting
    // lambda is no coroutine, so it can't await.
    if (auto* join = std::get_if<C::Join>(&command.command)) {
        co_await join_call(*this, *join);
        co_return;
    }
    if (auto* screen = std::get_if<C::Screen>(&command.command)) {
        co_await handle_screen_command(std::move(screen->command));
        co_return;
    }
    // The branches are chosen at compile time with no final else: a command type without a branch
    // compiles and does nothing.
    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, C::Leave>) {
                leave_call(*this);
            } else if constexpr (std::is_same_v<T, C::SetMute>) {
                set_mute(*this, c.muted);
            } else if constexpr (std::is_same_v<T, C::PushToTalk>) {
                push_to_talk(*this, c.held);
            } else if constexpr (std::is_same_v<T, C::Whisper>) {
                // A whisper without a call is ignored and no error is reported.
                if (call) report(*this, call->signaling.sender().send(whisper_message(c.user_ids)));
            } else if constexpr (std::is_same_v<T, C::SetInputDevice>) {
                set_input_device(*this, std::move(c.device_id));
            } else if constexpr (std::is_same_v<T, C::SetOutputDevice>) {
                set_output_device(*this, std::move(c.device_id));
            } else if constexpr (std::is_same_v<T, C::SetSpatialAudio>) {
                set_spatial_audio(*this, c.enabled);
            } else if constexpr (std::is_same_v<T, C::SetPersonVolume> ||
                                 std::is_same_v<T, C::SetPersonMuted>) {
                set_person_mix(*this, c);
            } else if constexpr (std::is_same_v<T, C::CaptureFailed>) {
                capture_failed(*this, c.message);
            } else if constexpr (std::is_same_v<T, C::PlaybackFailed>) {
                playback_failed(*this, c.message);
            } else if constexpr (std::is_same_v<T, C::GetState>) {
                (void)c.reply.send(snapshot());
            }
        },
        command.command);
}

}  // namespace sylde

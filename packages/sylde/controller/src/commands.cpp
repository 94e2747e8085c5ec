// The controller's commands: join and leave, mute and push-to-talk, whispering, device and
// mix choices, device fall-backs and the state snapshot.

#include <cmath>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/log.hpp"
#include "sylde/call/sinks.hpp"
#include "sylde/controller/controller.hpp"

namespace sylde {

namespace {

constexpr std::string_view kTarget = "sylde::controller";
constexpr std::uint8_t kMaxFallbacks = 3;

// 0.0..2.0; NaN counts as 0.
float clamp_volume(float volume) {
    return std::fmin(std::fmax(volume, 0.0f), 2.0f);
}

float person_gain(const PersonMixSetting& setting) {
    return setting.muted ? 0.0f : clamp_volume(setting.volume);
}

SignalingMessage producer_message(std::string op, const tavro::Uuid& producer_id) {
    return SignalingMessage::new_(std::move(op), SignalJson{{"id", producer_id.to_string()}});
}

SignalingMessage whisper_message(const std::optional<std::vector<tavro::Uuid>>& user_ids) {
    SignalJson ids = SignalJson::array();
    if (user_ids)
        for (const auto& id : *user_ids) ids.push_back(id.to_string());
    return SignalingMessage::new_(
        "WHISPER", SignalJson{{"user_ids", std::move(ids)}, {"whispering", user_ids.has_value()}});
}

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

}  // namespace

tavro::Task<> Controller::handle_command(ControllerCommand command) {
    using C = ControllerCommand;
    auto report = [this](const std::expected<void, VoiceError>& result) {
        if (!result) events.send_error(result.error());
    };

    if (auto* join = std::get_if<C::Join>(&command.command)) {
        if (call) {
            events.emit(
                ErrorEvent{std::string(VoiceError::already_in_call().code()), "already in a Drop"});
            co_return;
        }
        events.emit(ConnectionStateEvent{ConnectionState::Connecting, join->room_id, std::nullopt});
        auto joined = co_await Call::join(
            input_device, output_device, std::move(join->gateway_url), std::move(join->token),
            user_agent, make_capture_sink(events, own), make_playback_failure_sink(own),
            join->room_id, muted, spatial_audio);
        if (!joined) {
            end_call(joined.error());
            co_return;
        }
        Call& fresh = joined->call;
        fresh.gains.clear();
        for (const auto& [user, setting] : person_mix) fresh.gains[user] = person_gain(setting);
        for (const auto& [producer_id, entry] : fresh.producers)
            events.emit(
                ParticipantProducerEvent{entry.user_id, producer_id, entry.kind, entry.paused});
        call.emplace(std::move(fresh));
        playback_fallbacks = 0;
        capture_fallbacks = 0;
        for (const auto& [producer_id, entry] : call->producers) {
            if ((entry.kind == MediaKind::Video || entry.kind == MediaKind::Screen) &&
                entry.consumer)
                reassembly.try_emplace(entry.consumer->ssrc);
        }
        for (auto& message : joined->pending) defer(std::move(message));
        events.emit(ConnectionStateEvent{ConnectionState::Connected, call->room_id, std::nullopt});
        events.emit(SelfStateEvent{muted});
        co_return;
    }

    if (auto* screen = std::get_if<C::Screen>(&command.command)) {
        co_await handle_screen_command(std::move(screen->command));
        co_return;
    }

    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, C::Leave>) {
                consuming.reset();
                stop_screen_share();
                Call::leave(call);
                events.emit(
                    ConnectionStateEvent{ConnectionState::Idle, std::nullopt, std::nullopt});
            } else if constexpr (std::is_same_v<T, C::SetMute>) {
                muted = c.muted;
                if (call) {
                    call->muted = c.muted;
                    bool started = true;
                    if (call->capture.handle) {
                        call->capture.handle->transmit_gate->store(call->ptt_open && !c.muted);
                    } else if (!c.muted) {
                        auto result = start_capture(call->capture.handle, capture_start(*call));
                        report(result);
                        started = result.has_value();
                    }
                    if (started)
                        report(call->signaling.sender().send(producer_message(
                            c.muted ? "PAUSE_PRODUCER" : "RESUME_PRODUCER", call->producer_id)));
                }
                events.emit(SelfStateEvent{muted});
            } else if constexpr (std::is_same_v<T, C::PushToTalk>) {
                if (!call || call->ptt_open == c.held) return;
                call->ptt_open = c.held;
                if (muted) return;
                if (call->capture.handle)
                    call->capture.handle->transmit_gate->store(c.held && !call->muted);
                report(call->signaling.sender().send(producer_message(
                    c.held ? "RESUME_PRODUCER" : "PAUSE_PRODUCER", call->producer_id)));
            } else if constexpr (std::is_same_v<T, C::Whisper>) {
                if (call) report(call->signaling.sender().send(whisper_message(c.user_ids)));
            } else if constexpr (std::is_same_v<T, C::SetInputDevice>) {
                input_device = c.device_id;
                if (!call) return;
                call->input_device_id = std::move(c.device_id);
                if (!muted) report(start_capture(call->capture.handle, capture_start(*call)));
            } else if constexpr (std::is_same_v<T, C::SetOutputDevice>) {
                output_device = c.device_id;
                if (!call) return;
                call->output_device_id = std::move(c.device_id);
                report(rebuild_playback(*call));
            } else if constexpr (std::is_same_v<T, C::SetSpatialAudio>) {
                spatial_audio = c.enabled;
                if (!call) return;
                call->spatial_audio = c.enabled;
                report(rebuild_playback(*call));
            } else if constexpr (std::is_same_v<T, C::SetPersonVolume> ||
                                 std::is_same_v<T, C::SetPersonMuted>) {
                PersonMixSetting& setting = person_mix[c.user_id];
                if constexpr (std::is_same_v<T, C::SetPersonVolume>)
                    setting.volume = clamp_volume(c.volume);
                else
                    setting.muted = c.muted;
                if (call) {
                    const float gain = person_gain(setting);
                    call->gains[c.user_id] = gain;
                    for (const auto& [consumer_id, slot] : call->slots) {
                        if (slot.user == c.user_id)
                            (void)call->playback.send(
                                PlaybackInput{PlaybackInput::SetVolume{slot.ssrc, gain}});
                    }
                }
                events.emit(PersonMixEvent{c.user_id, setting.volume, setting.muted});
            } else if constexpr (std::is_same_v<T, C::CaptureFailed>) {
                if (muted || !call || capture_fallbacks >= kMaxFallbacks) {
                    events.send_error(VoiceError::device(c.message));
                    return;
                }
                ++capture_fallbacks;
                TAVRO_WARN(kTarget,
                           "voice capture: device failed ({}); falling back to the system default",
                           c.message);
                input_device.reset();
                call->input_device_id.reset();
                auto result = start_capture(call->capture.handle, capture_start(*call));
                if (result) {
                    events.send_error(VoiceError::device_switched(c.message));
                } else {
                    events.send_error(VoiceError::device(c.message));
                    events.send_error(result.error());
                }
            } else if constexpr (std::is_same_v<T, C::PlaybackFailed>) {
                if (!call || playback_fallbacks >= kMaxFallbacks) {
                    events.send_error(VoiceError::device(c.message));
                    return;
                }
                ++playback_fallbacks;
                TAVRO_WARN(kTarget,
                           "voice playback: device failed ({}); falling back to the system default",
                           c.message);
                output_device.reset();
                call->output_device_id.reset();
                auto result = rebuild_playback(*call);
                if (result) {
                    events.send_error(VoiceError::device_switched(c.message));
                } else {
                    events.send_error(VoiceError::device(c.message));
                    events.send_error(result.error());
                }
            } else if constexpr (std::is_same_v<T, C::GetState>) {
                (void)c.reply.send(snapshot());
            }
        },
        command.command);
}

}  // namespace sylde

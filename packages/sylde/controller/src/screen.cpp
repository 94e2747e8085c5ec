// Screen sharing on the controller: starting and stopping the own share, the watchers of
// remote shares and of the own share; and the state snapshot.

#include <map>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/log.hpp"
#include "base/random.hpp"
#include "brenn/seats.hpp"
#include "voice_controller.hpp"

namespace sylde {

namespace {

// Carries out screen-share commands and builds the state snapshot. Starting a share runs in fixed
// steps: announce the stream, wait for the server's producer, add the send stream to the session,
// then start the frame sender. Once the server has answered, a failed step also withdraws the
// share there. A running share is represented by a handle whose flag tells the sender to stop, and
// its frames can be watched through a locked slot that outlives single shares.
constexpr std::string_view kScreenLog = "sylde::screen_share";

}  // namespace

// Only the start command suspends; the other commands finish without waiting. Failures are
// reported as error events, not returned to the sender of the command.
tavro::Task<> VoiceController::handle_screen_command(ScreenCommand command) {
    using S = ScreenCommand;
    auto fail = [this](const ScreenShareError& error) {
        events.emit(ErrorEvent{error.code(), error.to_string()});
    };

    if (auto* start = std::get_if<S::Start>(&command.command)) {
        if (!call) {
            fail(ScreenShareError::voice(VoiceError::not_in_call()));
            co_return;
        }
        // One share at a time: a second start is refused and leaves the running one untouched.
        if (share) {
            fail(ScreenShareError::already_sharing());
            co_return;
        }
        if (!call->video_pt) {
            fail(ScreenShareError::video_unsupported());
            co_return;
        }
        // The same number is announced to the server, given to the session's send stream and used
        // by the sender, so all three speak of one stream.
        const std::uint32_t ssrc = tavro::random_u32();
        auto sent = call->signaling.sender().send(SignalingMessage::new_(
            "SCREEN_SHARE_START",
            SignalJson{{"ssrc", ssrc}, {"transport_id", call->transport_id.to_string()}}));
        if (!sent) {
            fail(ScreenShareError::voice(std::move(sent.error())));
            co_return;
        }
        std::vector<SignalingMessage> arrived;
        auto reply =
            co_await Signaling::wait_for(call->signaling.inbound(), arrived, "PRODUCER_CREATED");
        // Done before the reply is checked, so that unrelated messages read during the wait are
        // kept even when the start fails.
        for (auto& m : arrived) defer(std::move(m));
        if (!reply) {
            fail(ScreenShareError::voice(std::move(reply.error())));
            co_return;
        }

        // The server holds a producer for the share from here on: a failure withdraws it.
        auto withdraw = [&](const ScreenShareError& error) {
            // Failing to deliver the stop is only logged, and the error that caused the withdrawal
            // is still the one reported.
            auto stop =
                call->signaling.sender().send(SignalingMessage::new_("SCREEN_SHARE_STOP", nullptr));
            if (!stop)
                TAVRO_WARN(kScreenLog, "sylde: screen share stop not delivered: {}",
                           stop.error().to_string());
            fail(error);
        };
        auto created = reply->payload<ProducerCreatedPayload>();
        if (!created) {
            withdraw(ScreenShareError::voice(VoiceError::protocol("bad PRODUCER_CREATED payload")));
            co_return;
        }
        // The stream must exist in the session before the sender starts producing for it. The mid
        // comes from the server's reply, which is why this cannot happen earlier.
        auto added = call->session.send(
            SessionInput{SessionInput::AddSendStream{1, ssrc, std::move(created->mid)}});
        if (!added) {
            withdraw(ScreenShareError::voice(std::move(added.error())));
            co_return;
        }
        // The uplink shares the own_share slot with this controller, so WatchOwn and UnwatchOwn
        // take effect on a share that is already running. The payload type was checked above.
        ShareUplink uplink{call->session, own, own_share, ssrc, *call->video_pt};
        auto started = std::visit(
            [&](auto& source) -> std::expected<ShareHandle, ScreenShareError> {
                using T = std::decay_t<decltype(source)>;
                if constexpr (std::is_same_v<T, ShareSource::External>) {
                    return spawn_share_sender(
                        std::make_unique<ExternalFrameSource>(std::move(source.frames)),
                        std::move(uplink));
                } else {
                    const std::string source_id = std::move(source.source_id);
                    return start_screen_share(source_id, std::move(uplink));
                }
            },
            start->source.source);
        if (!started) {
            withdraw(started.error());
            co_return;
        }
        // Raises the stop flag of a handle still held before it is overwritten, as afterwards
        // nothing here could reach that sender.
        if (share && *share) (*share)->store(true);
        share = std::move(*started);
        events.emit(SelfScreenShareEvent{true});
        co_return;
    }

    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, S::Stop>) {
                stop_screen_share();
            } else if constexpr (std::is_same_v<T, S::ShareEnded>) {
                // A share may report its end after it was already stopped by command; then no
                // second event is sent.
                if (!share) return;
                stop_screen_share();
                // The capture error is built only to obtain its code; the text comes from the
                // share itself.
                if (c.reason)
                    events.emit(ErrorEvent{ScreenShareError::capture({}).code(), *c.reason});
            } else if constexpr (std::is_same_v<T, S::Watch>) {
                // The producer need not be known yet, because the watcher is looked up by id when
                // a frame arrives. A new sink replaces the earlier one. Outside a call the sink is
                // released at once.
                if (call)
                    watchers.insert_or_assign(c.producer_id, std::move(c.sink));
                else
                    c.sink = nullptr;
            } else if constexpr (std::is_same_v<T, S::Unwatch>) {
                watchers.erase(c.producer_id);
            } else if constexpr (std::is_same_v<T, S::WatchOwn> ||
                                 std::is_same_v<T, S::UnwatchOwn>) {
                if (!own_share) return;
                // Declared outside the locked block so that the old sink is destroyed after the
                // lock is released; its destructor then cannot hold up the sender or lock the slot
                // again.
                SharedFrameSink replaced;
                {
                    auto slot = own_share->lock();
                    if (slot.poisoned()) return;
                    if constexpr (std::is_same_v<T, S::WatchOwn>)
                        replaced = std::exchange(*slot, std::move(c.sink));
                    else
                        replaced = std::exchange(*slot, nullptr);
                }
            }
        },
        command.command);
}

// Must run before the call is left, because the stop message goes through the call's signaling.
// Calling it without a share does nothing, so every path that ends a call can use it.
void VoiceController::stop_screen_share() {
    if (!share) return;
    ShareHandle handle = std::move(*share);
    // Cleared first, so the controller no longer counts as sharing while the sender and the server
    // are being told.
    share.reset();
    if (handle) handle->store(true);
    handle.reset();
    if (call) {
        auto sent =
            call->signaling.sender().send(SignalingMessage::new_("SCREEN_SHARE_STOP", nullptr));
        if (!sent)
            TAVRO_WARN(kScreenLog, "sylde: screen share stop not delivered: {}",
                       sent.error().to_string());
    }
    // Sent even if the server could not be told, since the local sender has been stopped either
    // way.
    events.emit(SelfScreenShareEvent{false});
}

// Without a call only the state, the own settings and the device choices are filled in.
VoiceSnapshot VoiceController::snapshot() const {
    VoiceSnapshot out;
    out.state = call ? ConnectionState::Connected : ConnectionState::Idle;
    out.muted = muted;
    out.sharing = share.has_value();
    out.input_device_id = input_device;
    out.output_device_id = output_device;
    out.spatial_audio = spatial_audio;
    if (!call) return out;
    out.room_id = call->room_id;
    // Producers are grouped by user, so someone with a microphone and a screen becomes one
    // participant with two producers. A user without producers is not listed.
    std::map<tavro::Uuid, std::vector<ProducerView>> by_user;
    for (const auto& [producer_id, entry] : call->producers)
        by_user[entry.user_id].push_back(ProducerView{producer_id, entry.kind, entry.paused});
    for (auto& [user, producers] : by_user) {
        // Starts from neutral values: no direction until a seat is assigned, volume 1.0 and not
        // muted, which stay when no mix is stored for the person.
        ParticipantView person{user, std::move(producers), std::nullopt, 1.0f, false};
        if (auto seat = call->seats.find(user); seat != call->seats.end())
            person.azimuth_deg = brenn::seat_direction(seat->second).azimuth;
        if (auto mix = person_mix.find(user); mix != person_mix.end()) {
            person.volume = mix->second.volume;
            person.muted_for_me = mix->second.muted;
        }
        out.participants.push_back(std::move(person));
    }
    return out;
}

}  // namespace sylde

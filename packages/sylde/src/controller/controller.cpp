// g++ 12 pairs the coroutine frame's sized operator delete of Asio's awaitable with the
// wrong operator new (a false positive of that release).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "sylde/controller/controller.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "base/channel_async.hpp"
#include "base/log.hpp"
#include "controller/reassembly.hpp"

namespace sylde {
namespace {

// Runs the voice controller as one coroutine loop that holds at most one call. Without a call it
// waits for commands alone; with one it waits on commands, server messages and media session
// events together and hands what arrives to a handler. Session events turn into stats for the
// listener, frames for a watcher or voice packets for playback. A lost socket or session goes
// through end_call, and the loop then goes round again.
constexpr std::string_view kTarget = "sylde::controller";

// Step 7 of reassembly: the frame goes to the watcher of the producer whose receive
// stream carries it; a watcher whose receiver is gone is forgotten.
void deliver_frame(Controller& controller, std::uint32_t ssrc, const ReassembledFrame& frame) {
    if (!controller.call) return;
    for (const auto& [producer_id, entry] : controller.call->producers) {
        if (!entry.consumer || entry.consumer->ssrc != ssrc) continue;
        auto watcher = controller.watchers.find(producer_id);
        if (watcher == controller.watchers.end()) return;
        if (!watcher->second(frame_sink_bytes(frame))) controller.watchers.erase(watcher);
        return;
    }
}

}  // namespace

Controller::Controller(std::string user_agent_, EventSender events_, ControllerHandle own_)
    : user_agent(std::move(user_agent_)),
      events(std::move(events_)),
      own(std::move(own_)),
      own_share(std::make_shared<tavro::Guarded<SharedFrameSink>>()) {}

tavro::Task<> Controller::run(std::string user_agent, CommandReceiver commands, EventSender events,
                              ControllerHandle own) {
    Controller controller(std::move(user_agent), std::move(events), std::move(own));
    co_await controller.serve(commands);
}

tavro::Task<> Controller::serve(CommandReceiver& commands) {
    auto& commands_rx = commands.raw();
    for (;;) {
        // Waiting messages go before anything new, one per turn, so that the call is checked again
        // after each. The message leaves the queue before the await, which leaves the handler free
        // to change pending.
        if (call && !pending.empty()) {
            SignalingMessage message = std::move(pending.front());
            pending.pop_front();
            co_await handle_signal(std::move(message));
            continue;
        }
        if (!call) {
            // Messages left from an ended call must not reach the next one.
            pending.clear();
            auto command = co_await tavro::async_recv(commands_rx);
            if (!command) co_return;
            co_await handle_command(std::move(*command));
            continue;
        }
        // These references point into the call, so they are taken afresh each turn and not used
        // after a handler that could end it.
        auto& inbound = call->signaling.inbound().raw();
        auto& session_events = call->session_events;
        // The select only tells which queue to look at, by argument position: 0 for commands, 1
        // for server messages, otherwise session events. The item itself comes from try_recv;
        // finding nothing in a queue that is still open just leads to another turn.
        switch (co_await tavro::async_select(commands_rx, inbound, session_events)) {
            case 0: {
                auto command = commands_rx.try_recv();
                if (command) {
                    co_await handle_command(std::move(*command));
                } else if (commands_rx.is_closed()) {
                    co_return;
                }
                break;
            }
            case 1: {
                auto message = inbound.try_recv();
                if (message) {
                    co_await handle_signal(std::move(*message));
                } else if (inbound.is_closed()) {
                    end_call(VoiceError::signaling_closed("socket closed"));
                }
                break;
            }
            default: {
                auto event = session_events.try_recv();
                if (event) {
                    handle_session_event(std::move(*event));
                } else if (session_events.is_closed()) {
                    end_call(VoiceError::internal("media session gone"));
                }
                break;
            }
        }
    }
}

void Controller::handle_session_event(SessionEvent event) {
    std::visit(
        [this](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, SessionEvent::Failed>) {
                end_call(e.error);
            } else if constexpr (std::is_same_v<E, SessionEvent::Stats>) {
                if (!call) return;
                const auto& counters = call->playback.stats();
                CallStatsEvent stats;
                // The count is in nanoseconds: 1,250,000,000 splits into 1 second and 250,000,000
                // ns, giving (0.25 + 1) * 1000 = 1250 ms. Without a measurement rtt_ms keeps its
                // default.
                if (e.rtt) {
                    const auto total = e.rtt->count();
                    const auto seconds = total / 1'000'000'000;
                    const auto nanos = total % 1'000'000'000;
                    stats.rtt_ms =
                        (static_cast<float>(nanos) / 1e9f + static_cast<float>(seconds)) * 1000.0f;
                }
                stats.ingress_loss = e.ingress_loss;
                stats.egress_loss = e.egress_loss;
                if (counters) {
                    stats.frames = counters->frames.load();
                    stats.concealed = counters->concealed.load();
                    stats.reconstructed = counters->reconstructed.load();
                }
                events.emit(std::move(stats));
            } else if constexpr (std::is_same_v<E, SessionEvent::Media>) {
                // Packets of an ssrc with a reassembly entry must not fall through to playback,
                // which would take them for voice. A packet that yields no frame ends here too.
                if (auto entry = reassembly.find(e.ssrc); entry != reassembly.end()) {
                    auto frame =
                        reassemble(entry->second, e.payload, e.seq_no, e.rtp_time, e.marker);
                    if (frame) deliver_frame(*this, e.ssrc, *frame);
                    return;
                }
                if (!call) return;
                (void)call->playback.send(PlaybackInput{
                    PlaybackInput::VoicePacket{std::move(e.payload), e.seq_no, e.ssrc}});
            }
            // Connected and Closed carry nothing for the loop.
        },
        event.event);
}

// error is read again after the call has been left, so it must not refer to anything inside the
// call. The callers here pass a temporary or a field of the event that handle_session_event holds
// by value.
void Controller::end_call(const VoiceError& error) {
    TAVRO_ERROR(kTarget, "voice call failed: {}", error.to_string());
    // The own share goes with the call; stopping it first still reaches the server.
    stop_screen_share();
    Call::leave(call);
    events.emit(
        ConnectionStateEvent{ConnectionState::Failed, std::nullopt, std::string(error.code())});
}

// AddVoice goes first for each slot, since the later messages name the voice by its ssrc. Seats
// and gains are stored by user: a slot with ssrc 11 whose user has both gives add 11, place 11,
// volume 11.
void Controller::replay_voices(const Call& call, const PlaybackHandle& playback) {
    for (const auto& [consumer_id, slot] : call.slots) {
        (void)playback.send(PlaybackInput{PlaybackInput::AddVoice{slot.ssrc}});
        if (!slot.user) continue;
        if (auto seat = call.seats.find(*slot.user); seat != call.seats.end()) {
            (void)playback.send(PlaybackInput{PlaybackInput::PlaceVoice{seat->second, slot.ssrc}});
        }
        if (auto gain = call.gains.find(*slot.user); gain != call.gains.end()) {
            (void)playback.send(PlaybackInput{PlaybackInput::SetVolume{slot.ssrc, gain->second}});
        }
    }
    for (const auto& [producer_id, entry] : call.producers) {
        if (entry.consumer)
            (void)playback.send(PlaybackInput{PlaybackInput::AddVoice{entry.consumer->ssrc}});
    }
}

// Settings are read from the call, so a changed device or jitter bound must be stored there
// beforehand. The new playback starts while the call still holds the old one, which it keeps if
// the start fails.
std::expected<void, VoiceError> Controller::rebuild_playback(Call& call) {
    PlaybackConfig config{call.output_device_id, call.playback_failure_sink, call.jitter_min,
                          call.jitter_max};
    auto playback = start_playback(std::move(config), build_mixer(call.spatial_audio));
    if (!playback) return std::unexpected(std::move(playback.error()));
    // Nothing here suspends, so the loop cannot send a voice packet to the new playback before
    // these messages are queued.
    replay_voices(call, *playback);
    // Move-assigning sends Stop to the old thread before the new handle takes its place.
    call.playback = std::move(*playback);
    return {};
}

}  // namespace sylde

// g++ 12 pairs the coroutine frame's sized operator delete of Asio's awaitable with the
// wrong operator new (a false positive of that release).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "sylde/controller/controller.hpp"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/channel_async.hpp"
#include "base/log.hpp"
#include "reassembly.hpp"
#include "voice_controller.hpp"

namespace sylde {
namespace {

// Drives one voice call at a time from a single coroutine loop, which waits for commands,
// signaling messages, media session events or the nearest deadline and finishes handling one input
// before taking the next. While a request to consume a video stream is open, other signaling
// messages are set aside and replayed in arrival order once it ends. The reply creates reassembly
// state for the stream, and that state is what later steers its packets to a watcher instead of to
// playback. Drops from the bounded queue and producer table are counted and logged at intervals.
constexpr std::string_view kControllerLog = "sylde::controller";

// A reassembled frame goes to the watcher of the producer whose receive
// stream carries it; a watcher whose receiver is gone is forgotten.
void deliver_frame(VoiceController& controller, std::uint32_t ssrc, const ReassembledFrame& frame) {
    // Frames can still come out after the call ended, and without its producer table no watcher
    // can be matched.
    if (!controller.call) return;
    for (const auto& [producer_id, entry] : controller.call->producers) {
        // Producers are keyed by id, not by stream, so this is a linear search; an entry without a
        // consumer has no stream to compare.
        if (!entry.consumer || entry.consumer->ssrc != ssrc) continue;
        auto watcher = controller.watchers.find(producer_id);
        if (watcher == controller.watchers.end()) return;
        // The sink's false result means its receiver is gone. Erasing invalidates the iterator,
        // which is fine because the function returns right after.
        if (!watcher->second(frame_sink_bytes(frame))) controller.watchers.erase(watcher);
        return;
    }
}

}  // namespace

// The own-share slot is created here, before any share exists, so a watcher set early is already
// in place when a share starts and receives the same slot.
VoiceController::VoiceController(std::string user_agent_, EventSender events_,
                                 ControllerHandle own_)
    : user_agent(std::move(user_agent_)),
      events(std::move(events_)),
      own(std::move(own_)),
      own_share(std::make_shared<tavro::Guarded<SharedFrameSink>>()) {}

// Everything is taken by value because the coroutine may outlive its caller's arguments. The
// controller lives in this coroutine's frame and is destroyed when serve returns.
tavro::Task<> Controller::run(std::string user_agent, CommandReceiver commands, EventSender events,
                              ControllerHandle own) {
    VoiceController controller(std::move(user_agent), std::move(events), std::move(own));
    co_await controller.serve(commands);
}

// Returns only when the command channel is closed and empty; the end of a call merely brings the
// loop back to waiting for commands.
tavro::Task<> VoiceController::serve(CommandReceiver& commands) {
    auto& commands_rx = commands.raw();
    for (;;) {
        // Set-aside messages go before new input to keep the server's order. One is handled per
        // pass, because it may open another consume or end the call, and both must stop the
        // replay.
        if (call && !consuming && !pending.empty()) {
            SignalingMessage message = std::move(pending.front());
            // Popped before handling, since the handler reads the queue's size and may cause more
            // messages to be added.
            pending.pop_front();
            co_await handle_signal(std::move(message));
            continue;
        }
        // Outside a call only commands matter. Leftover messages and an open consume belong to the
        // call that ended and must not leak into the next one.
        if (!call) {
            pending.clear();
            consuming.reset();
            // The call's unwritten drop counts go with it.
            dropped_messages.flush();
            dropped_producers.flush();
            auto command = co_await tavro::async_recv(commands_rx);
            if (!command) co_return;
            co_await handle_command(std::move(*command));
            continue;
        }
        // Fetched again on each pass, because the handlers can end or replace the call these
        // references point into.
        auto& inbound = call->signaling.inbound().raw();
        auto& session_events = call->session_events;
        std::size_t ready = 0;
        std::optional<tavro::SteadyTime> wake;
        // The loop must wake for the earliest of the consume deadline and the two warnings. With a
        // consume due in 5 s and a warning due in 2 s it wakes after 2 s, writes the warning and
        // leaves the consume open.
        if (consuming) wake = consuming->deadline;
        for (const auto* warning : {&dropped_messages, &dropped_producers}) {
            if (auto due = warning->due(); due && (!wake || *due < *wake)) wake = due;
        }
        if (wake) {
            tavro::Deadline deadline(*wake);
            ready = co_await tavro::async_select(commands_rx, inbound, session_events, deadline);
        } else {
            ready = co_await tavro::async_select(commands_rx, inbound, session_events);
        }
        // The index follows the argument order of async_select: 0 commands, 1 signaling, 2 session
        // events, 3 the deadline if one was given.
        switch (ready) {
            case 0: {
                auto command = commands_rx.try_recv();
                if (command) {
                    co_await handle_command(std::move(*command));
                    // The command may have read the signaling channel itself and set the consume's
                    // reply aside, where the loop would not look until the consume ended.
                    take_set_aside_reply();
                } else if (commands_rx.is_closed()) {
                    dropped_messages.flush();
                    dropped_producers.flush();
                    co_return;
                }
                break;
            }
            case 1: {
                auto message = inbound.try_recv();
                if (message && consuming) {
                    on_consume_wait_message(std::move(*message));
                } else if (message) {
                    // Nothing older can be waiting here: with no consume open, the top of the loop
                    // has already emptied the queue.
                    co_await handle_signal(std::move(*message));
                } else if (inbound.is_closed()) {
                    end_call(VoiceError::signaling_closed("socket closed"));
                }
                break;
            }
            case 2: {
                auto event = session_events.try_recv();
                if (event) {
                    handle_session_event(std::move(*event));
                } else if (session_events.is_closed()) {
                    end_call(VoiceError::internal("media session gone"));
                }
                break;
            }
            default: {
                const auto now = std::chrono::steady_clock::now();
                // The wake may have been for a warning, so the consume is timed out only if its
                // own deadline has passed.
                if (consuming && now >= consuming->deadline)
                    finish_consume(std::unexpected(
                        VoiceError::protocol("timeout waiting for CONSUMER_CREATED")));
                dropped_messages.report_due(now);
                dropped_producers.report_due(now);
                break;
            }
        }
    }
}

void VoiceController::take_set_aside_reply() {
    if (!call || !consuming) return;
    // Only what arrived since the consume began (a screen-share start's own wait sets aside
    // what it is not waiting for).
    const auto from = pending.begin() + static_cast<std::ptrdiff_t>(
                                            std::min(consuming->set_aside_from, pending.size()));
    auto reply = std::find_if(from, pending.end(), [](const SignalingMessage& m) {
        return m.op == "CONSUMER_CREATED" || m.op == "ERROR";
    });
    if (reply == pending.end()) return;
    // Moved out before the erase, which destroys the element and invalidates the iterator.
    SignalingMessage message = std::move(*reply);
    pending.erase(reply);
    on_consume_wait_message(std::move(message));
}

// Sorts a message that arrives while a consume is open. Any ERROR counts as the answer to the
// consume, heartbeat replies are discarded, and the rest is kept for handle_signal.
void VoiceController::on_consume_wait_message(SignalingMessage message) {
    if (!call || !consuming) return;
    if (message.op == "CONSUMER_CREATED") {
        finish_consume(Call::consumed(*call, message));
    } else if (message.op == "ERROR") {
        auto error = message.payload<ErrorPayload>();
        finish_consume(std::unexpected(
            error ? VoiceError::server_rejected(error->code, std::move(error->message))
                  : VoiceError::server_rejected(0, "unknown server error")));
    } else if (message.op != "HEARTBEAT_ACK") {
        defer(std::move(message));
    }
}

// Closes the open consume with either result. A second call finds nothing open and does nothing,
// so one request reports at most one outcome.
void VoiceController::finish_consume(std::expected<ConsumerCreatedPayload, VoiceError> outcome) {
    if (!consuming) return;
    // Copied because the reset below destroys the original, while its ids are still needed for the
    // entry and the event.
    const PendingConsume done = *consuming;
    consuming.reset();
    if (!outcome) {
        events.send_error(outcome.error());
        return;
    }
    // This entry marks the stream as video: without it handle_session_event would pass the packets
    // to playback as voice. An existing entry keeps its state.
    reassembly.try_emplace(outcome->ssrc);
    if (!call) return;
    if (record_producer(done.producer_id,
                        ProducerEntry{std::move(*outcome), done.user_id, done.kind, false}))
        events.emit(ParticipantProducerEvent{done.user_id, done.producer_id, done.kind, false});
}

// When the queue is full the newest message is dropped, so those already waiting keep their order
// and their indexes.
void VoiceController::defer(SignalingMessage message) {
    if (pending.size() >= kSetAsideLimit) {
        dropped_messages.dropped();
        return;
    }
    pending.push_back(std::move(message));
}

// Returns whether the producer is now in the table, and callers announce it only then. A known id
// is replaced even at the limit, since that does not grow the table.
bool VoiceController::record_producer(const tavro::Uuid& producer_id, ProducerEntry entry) {
    if (!call) return false;
    auto found = call->producers.find(producer_id);
    if (found != call->producers.end()) {
        found->second = std::move(entry);
        return true;
    }
    if (call->producers.size() >= kCallProducerLimit) {
        dropped_producers.dropped();
        return false;
    }
    call->producers.emplace(producer_id, std::move(entry));
    return true;
}

// The first drop is written at once and later ones are gathered. With a 10 s interval, drops at 0,
// 3 and 4 s give a warning of 1 at 0 s and a warning of 2 at 10 s, when report_due runs.
void DropWarning::dropped(tavro::SteadyTime now) {
    ++unreported_;
    if (last_ && now - *last_ < interval_) return;
    write(now);
}

// Empty when there is nothing to report, so an idle counter never wakes the loop. A count with no
// earlier warning is overdue at once.
std::optional<tavro::SteadyTime> DropWarning::due() const {
    if (unreported_ == 0) return std::nullopt;
    return last_ ? *last_ + interval_ : tavro::SteadyTime::min();
}

void DropWarning::report_due(tavro::SteadyTime now) {
    if (auto at = due(); at && now >= *at) write(now);
}

void DropWarning::flush() {
    if (unreported_ > 0) write(std::nullopt);
    // Forgetting the last write lets the next drop be written immediately, even if it comes within
    // the interval.
    last_.reset();
}

void DropWarning::write(std::optional<tavro::SteadyTime> now) {
    TAVRO_WARN(kControllerLog, "voice controller: {} {} dropped", unreported_, what_);
    unreported_ = 0;
    last_ = now;
}

void VoiceController::handle_session_event(SessionEvent event) {
    // The visitor takes the event by mutable reference so that the packet payload can be moved out
    // instead of copied.
    std::visit(
        [this](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, SessionEvent::Failed>) {
                end_call(e.error);
            } else if constexpr (std::is_same_v<E, SessionEvent::Stats>) {
                if (!call) return;
                const auto& counters = call->playback.stats();
                CallStatsEvent stats;
                if (e.rtt) {
                    // Whole seconds and the remainder are converted separately: 1,250,000,000 ns
                    // gives 1 and 250,000,000, which becomes 1.25 s and then 1250 ms.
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
                // Reassembly state decides the route. The return below applies even when no frame
                // is complete yet, so video packets do not reach playback.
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

void VoiceController::end_call(const VoiceError& error) {
    TAVRO_ERROR(kControllerLog, "voice call failed: {}", error.to_string());
    // The own share goes with the call; stopping it first still reaches the server.
    stop_screen_share();
    Call::leave(call);
    events.emit(
        ConnectionStateEvent{ConnectionState::Failed, std::nullopt, std::string(error.code())});
}

// Tells a fresh playback about the voices the call already has. Each voice is added before it is
// placed or given a volume, and a slot without a user gets only the voice itself.
void VoiceController::replay_voices(const Call& call, const PlaybackHandle& playback) {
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

// The new playback is started and filled before it replaces the old one, so a failed start leaves
// the call with the playback it had.
std::expected<void, VoiceError> VoiceController::rebuild_playback(Call& call) {
    PlaybackConfig config{call.output_device_id, call.playback_failure_sink, call.jitter_min,
                          call.jitter_max};
    auto playback = start_playback(std::move(config), build_mixer(call.spatial_audio));
    if (!playback) return std::unexpected(std::move(playback.error()));
    replay_voices(call, *playback);
    // Move-assigning sends Stop to the old thread before the new handle takes its place.
    call.playback = std::move(*playback);
    return {};
}

}  // namespace sylde

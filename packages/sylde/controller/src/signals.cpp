// The server's notifications during a call: errors, reception and speaker reports,
// producers coming, going, pausing and resuming, slot assignments, and the end of the room.

#include <chrono>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "base/text.hpp"
#include "brenn/seats.hpp"
#include "voice_controller.hpp"

namespace sylde {

namespace {

// Applies the server's messages to the call and turns them into events for the user of the
// controller. Messages that change the call check that one exists and ignore unknown ids, and most
// unreadable payloads are skipped silently. A new video or screen producer is only requested here:
// the request is noted and the serve loop records the producer when the reply comes. Slot
// assignments also drive playback, which is told who speaks in which voice and from where.
constexpr std::string_view kSignalsLog = "sylde::controller";

// These kinds need a consumer of their own before they can be received; the others are recorded
// straight away without one.
bool is_consumed_kind(MediaKind kind) {
    return kind == MediaKind::Video || kind == MediaKind::Screen;
}

}  // namespace

tavro::Task<> VoiceController::handle_signal(SignalingMessage message) {
    // A view into the message, which therefore must not be moved or changed while the handler
    // runs.
    const std::string_view op = message.op;

    if (op == "ERROR") {
        // The event carries the general code for a server rejection and the server's text; the
        // number in the payload is not passed on.
        if (auto p = message.payload<ErrorPayload>())
            events.emit(ErrorEvent{std::string(VoiceError::server_rejected(0, {}).code()),
                                   std::move(p->message)});
    } else if (op == "RECEPTION") {
        if (auto p = message.payload<ReceptionPayload>()) {
            ReceptionEvent event;
            for (const auto& entry : p->listeners)
                event.listeners.push_back(ListenerReception{entry.user_id, entry.loss, entry.poor});
            events.emit(std::move(event));
        }
    } else if (op == "ACTIVE_SPEAKER") {
        if (auto p = message.payload<ActiveSpeakerPayload>()) {
            ActiveSpeakersEvent event;
            for (const auto& entry : p->speakers)
                event.speakers.push_back(ActiveSpeaker{entry.user_id, entry.volume_dbov});
            events.emit(std::move(event));
        }
    } else if (op == "NEW_PRODUCER") {
        auto p = message.payload<NewProducerPayload>();
        if (!p || !call) co_return;
        // Checked before the request, so the server is not asked for a consumer that could not be
        // recorded. A producer announced again still passes at the limit.
        if (call->producers.size() >= kCallProducerLimit &&
            !call->producers.contains(p->producer_id)) {
            dropped_producers.dropped();
            co_return;
        }
        if (is_consumed_kind(p->kind)) {
            // The reply is awaited by the loop, which goes on serving everything else; the
            // producer is recorded once the consumer exists.
            if (auto sent = Call::request_consume(*call, p->producer_id); !sent) {
                events.send_error(sent.error());
                co_return;
            }
            // The queue length separates older messages from the reply. If three were queued and
            // this one was popped, two remain, so the search starts at index 2 and an ERROR from
            // before the request is not taken as its answer.
            consuming = PendingConsume{p->producer_id, p->user_id, p->kind,
                                       std::chrono::steady_clock::now() + Signaling::reply_limit(),
                                       pending.size()};
            co_return;
        }
        if (record_producer(p->producer_id,
                            ProducerEntry{std::nullopt, p->user_id, p->kind, false}))
            events.emit(ParticipantProducerEvent{p->user_id, p->producer_id, p->kind, false});
    } else if (op == "PRODUCER_CLOSED") {
        // A close that arrives while its producer is still being consumed is set aside, so it is
        // handled after the producer has been recorded.
        auto p = message.payload<ProducerClosedPayload>();
        if (!p || !call) co_return;
        auto found = call->producers.find(p->producer_id);
        if (found == call->producers.end()) co_return;
        // Moved out before the erase, because the consumer's stream and the user id are needed for
        // the cleanup and the event.
        ProducerEntry entry = std::move(found->second);
        call->producers.erase(found);
        if (entry.consumer) {
            (void)call->playback.send(
                PlaybackInput{PlaybackInput::RemoveVoice{entry.consumer->ssrc}});
            // The partial frame goes with the stream; a later stream with the same number starts
            // fresh and waits for a key frame.
            reassembly.erase(entry.consumer->ssrc);
        }
        watchers.erase(p->producer_id);
        events.emit(ParticipantProducerClosedEvent{entry.user_id, p->producer_id});
    } else if (op == "PRODUCER_PAUSED" || op == "PRODUCER_RESUMED") {
        auto p = message.payload<PauseResumePayload>();
        if (!p || !call || call->producers.empty()) co_return;
        auto found = call->producers.find(p->id);
        if (found == call->producers.end()) co_return;
        // The operation is one of two here, so anything but a pause means resumed. A repeated
        // message emits the same state again.
        found->second.paused = op == "PRODUCER_PAUSED";
        events.emit(ParticipantProducerEvent{found->second.user_id, p->id, found->second.kind,
                                             found->second.paused});
    } else if (op == "SLOT_ASSIGNMENT") {
        if (auto p = message.payload<SlotAssignmentPayload>())
            apply_slot_assignments(p->assignments);
    } else if (op == "ROOM_CLOSED") {
        // Stopping the share comes first, as it needs the call to tell the server. A closed room
        // is a normal end, so the state becomes Idle and no error event follows.
        stop_screen_share();
        Call::leave(call);
        events.emit(ConnectionStateEvent{ConnectionState::Idle, std::nullopt, std::nullopt});
    } else if (op == "DISCONNECTED") {
        auto p = message.payload<DisconnectedPayload>();
        // An unreadable payload still ends the call; only the reason falls back to a fixed word.
        std::string reason = p ? std::move(p->reason) : std::string("unknown");
        const std::string code(VoiceError::disconnected({}).code());
        stop_screen_share();
        Call::leave(call);
        events.emit(ConnectionStateEvent{ConnectionState::Idle, std::nullopt, code});
        events.emit(ErrorEvent{code, std::move(reason)});
    } else if (op == "IDENTIFY" || op == "HEARTBEAT_ACK" || op == "PRODUCER_CREATED" ||
               op == "CONSUMER_CREATED" || op == "CONNECT_TRANSPORT") {
    } else {
        // The opcode is text from the server, so it is cut before logging, and the warning is
        // rate-limited against a stream of unknown messages.
        TAVRO_WARN_LIMITED(kSignalsLog, "voice controller: unhandled opcode {}",
                           tavro::cut_outside(op));
    }
    co_return;
}

// Gives the server's fixed set of receive slots to users. Assignments for unknown slots are
// skipped, while the rest of the list still applies.
void VoiceController::apply_slot_assignments(const std::vector<SlotAssignment>& assignments) {
    if (!call || assignments.empty()) return;
    for (const auto& assignment : assignments) {
        if (call->slots.empty()) return;
        auto found = call->slots.find(assignment.consumer_id);
        if (found == call->slots.end()) continue;
        VoiceSlot& slot = found->second;
        // A repeated assignment must change nothing, or the reset below would interrupt a voice
        // that is playing.
        if (slot.user == assignment.user_id) continue;
        slot.user = assignment.user_id;
        (void)call->playback.send(PlaybackInput{PlaybackInput::ResetVoice{slot.ssrc}});
        // A slot without a user has its voice reset but gets no seat or volume until someone is
        // assigned.
        if (!slot.user) continue;
        const tavro::Uuid user = *slot.user;
        // The size is read before the insertion, so seats are numbered from 0: with two users
        // seated, a third gets 2. A user who returns in another slot keeps the earlier seat.
        auto [seat, is_new] = call->seats.try_emplace(user, call->seats.size());
        (void)call->playback.send(
            PlaybackInput{PlaybackInput::PlaceVoice{seat->second, slot.ssrc}});
        // A volume is sent even when none is stored, because the voice may still have the one set
        // for the slot's previous user.
        auto gain = call->gains.find(user);
        (void)call->playback.send(PlaybackInput{
            PlaybackInput::SetVolume{slot.ssrc, gain == call->gains.end() ? 1.0f : gain->second}});
        // Only a first seat is announced, as the direction does not change when a user moves
        // between slots.
        if (is_new)
            events.emit(ParticipantSeatEvent{user, brenn::seat_direction(seat->second).azimuth});
    }
}

}  // namespace sylde

// g++ 12 pairs the coroutine frame's sized operator delete of Asio's awaitable with the
// wrong operator new (a false positive of that release).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "sylde/call/call.hpp"

#include <chrono>
#include <mutex>
#include <string_view>

#include "base/channel_async.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "join_rules.hpp"
#include "sylde/audio/jitter.hpp"

namespace sylde {
namespace {

constexpr std::string_view kCallLog = "sylde::call";
// Guards current_limits, which limits() and set_limits() share across threads; both hold it just
// long enough to copy the struct.
std::mutex limits_mutex;
Call::Limits current_limits;
// Stream numbers the media session is given for its send and receive streams. Screen shares count
// as video, so camera and screen both go under 1.
constexpr std::uint8_t kAudioStream = 0;
constexpr std::uint8_t kVideoStream = 1;

SignalJson uuid_json(const tavro::Uuid& id) {
    return SignalJson(id.to_string());
}

// Waits for the media path: Connected ends the wait, Failed and a closed queue fail it,
// everything else is dropped; the deadline is set once.
tavro::Task<std::expected<void, VoiceError>> wait_connected(SessionEventReceiver& events,
                                                            std::chrono::milliseconds limit) {
    // One absolute point in time, set outside the loop. A limit restarted on each event would let
    // a steady flow of dropped events put off the timeout.
    tavro::Deadline deadline(std::chrono::steady_clock::now() + limit);
    for (;;) {
        const std::size_t ready = co_await tavro::async_select(events, deadline);
        // Index 1 is the deadline. When it passes while an event is also queued, the event is
        // still read, so a Connected that arrives at the last moment wins over the timeout.
        if (ready == 1 && !events.ready()) co_return std::unexpected(VoiceError::udp_blocked());
        auto event = events.try_recv();
        if (!event) {
            // Closure is looked at only after try_recv finds nothing, so events queued before the
            // sender went away are handled first. An empty queue that is still open just waits
            // again.
            if (events.is_closed())
                co_return std::unexpected(VoiceError::internal("media session gone"));
            continue;
        }
        if (std::holds_alternative<SessionEvent::Connected>(event->event))
            co_return std::expected<void, VoiceError>{};
        if (auto* failed = std::get_if<SessionEvent::Failed>(&event->event))
            co_return std::unexpected(std::move(failed->error));
    }
}

// JOIN_ROOM, then the room as ROOM_JOINED describes it.
tavro::Task<std::expected<RoomJoinedPayload, VoiceError>> join_room(
    Signaling& signaling, std::vector<SignalingMessage>& pending, const tavro::Uuid& room_id) {
    SignalJson join_room;
    join_room["room_id"] = uuid_json(room_id);
    if (auto sent = signaling.sender().send(SignalingMessage::new_("JOIN_ROOM", join_room)); !sent)
        co_return std::unexpected(std::move(sent.error()));
    // The same pending vector goes through every wait of the join and ends up in JoinResult, from
    // which the controller defers its messages once the call is in place.
    auto joined_msg = co_await Signaling::wait_for(signaling.inbound(), pending, "ROOM_JOINED");
    if (!joined_msg) co_return std::unexpected(std::move(joined_msg.error()));
    auto joined = joined_msg->payload<RoomJoinedPayload>();
    if (!joined) co_return std::unexpected(VoiceError::protocol("bad ROOM_JOINED payload"));
    co_return std::move(*joined);
}

// CONNECT_TRANSPORT with the session's own ICE parameters and its DTLS parameters as client.
std::expected<void, VoiceError> connect_transport(Signaling& signaling,
                                                  const SessionStart& started) {
    SignalJson ice = to_signal_json(started.local_ice);
    // The session's own parameters are sent with this one field overridden: this end is announced
    // as a full ICE agent, not a lite one.
    ice["ice_lite"] = false;
    // A copy, so the role and the shortened fingerprint list affect the message alone and not the
    // session's start data.
    DtlsParameters local_dtls = started.local_dtls;
    local_dtls.role = DtlsRole::Client;
    // Keeps the first fingerprint alone when there are several; an empty list is left empty.
    if (local_dtls.fingerprints.size() > 1) local_dtls.fingerprints.resize(1);
    SignalJson connect;
    connect["transport_id"] = uuid_json(started.transport_id);
    connect["ice_parameters"] = std::move(ice);
    connect["dtls_parameters"] = to_signal_json(local_dtls);
    // Waits for no signaling reply. Whether the transport came up shows in the session's events,
    // which wait_connected reads next.
    return signaling.sender().send(SignalingMessage::new_("CONNECT_TRANSPORT", connect));
}

// PRODUCE the own audio stream, then its send stream under the mid PRODUCER_CREATED gives.
tavro::Task<std::expected<ProducerCreatedPayload, VoiceError>> produce_audio(
    Signaling& signaling, SessionSender& session, std::vector<SignalingMessage>& pending,
    std::uint32_t ssrc, const tavro::Uuid& transport_id) {
    SignalJson produce;
    produce["kind"] = "audio";
    produce["ssrc"] = ssrc;
    produce["transport_id"] = uuid_json(transport_id);
    if (auto sent = signaling.sender().send(SignalingMessage::new_("PRODUCE", produce)); !sent)
        co_return std::unexpected(std::move(sent.error()));
    auto created_msg =
        co_await Signaling::wait_for(signaling.inbound(), pending, "PRODUCER_CREATED");
    if (!created_msg) co_return std::unexpected(std::move(created_msg.error()));
    auto created = created_msg->payload<ProducerCreatedPayload>();
    if (!created) co_return std::unexpected(VoiceError::protocol("bad PRODUCER_CREATED payload"));
    // The send stream needs the mid from the reply, so it can't be added before PRODUCER_CREATED.
    // The mid is moved out here, so the returned payload's mid must not be used; join reads just
    // its producer_id.
    if (auto sent = session.send(
            SessionInput{SessionInput::AddSendStream{kAudioStream, ssrc, std::move(created->mid)}});
        !sent)
        co_return std::unexpected(std::move(sent.error()));
    co_return std::move(*created);
}

// OPEN_SLOTS, then a receive stream and a playback voice per slot SLOTS_OPENED gives.
tavro::Task<std::expected<std::map<tavro::Uuid, VoiceSlot>, VoiceError>> open_slots(
    Signaling& signaling, SessionSender& session, const PlaybackHandle& playback,
    std::vector<SignalingMessage>& pending) {
    if (auto sent = signaling.sender().send(open_slots_message()); !sent)
        co_return std::unexpected(std::move(sent.error()));
    auto slots_msg = co_await Signaling::wait_for(signaling.inbound(), pending, "SLOTS_OPENED");
    if (!slots_msg) co_return std::unexpected(std::move(slots_msg.error()));
    auto opened = slots_msg->payload<SlotsOpenedPayload>();
    if (!opened) co_return std::unexpected(VoiceError::protocol("bad SLOTS_OPENED payload"));
    std::map<tavro::Uuid, VoiceSlot> slots;
    // The reply's list decides how many streams are added, not the count that was asked for. Audio
    // of a slot is received under its own SSRC, which is also the key of its playback voice.
    for (auto& slot : opened->slots) {
        // A refused receive stream fails the join, while the result of adding the playback voice
        // below is ignored.
        if (auto sent = session.send(SessionInput{
                SessionInput::AddReceiveStream{kAudioStream, slot.ssrc, std::move(slot.mid)}});
            !sent)
            co_return std::unexpected(std::move(sent.error()));
        (void)playback.send(PlaybackInput{PlaybackInput::AddVoice{slot.ssrc}});
        slots[slot.consumer_id] = VoiceSlot{slot.ssrc, std::nullopt};
    }
    co_return slots;
}

// The producers already in the room, up to the call's limit; video and screen ones are
// consumed.
tavro::Task<std::expected<void, VoiceError>> record_room_producers(
    Call& call, std::vector<SignalingMessage>& pending,
    const std::vector<ExistingParticipant>& participants) {
    std::size_t over_limit = 0;
    for (const auto& participant : participants) {
        for (const auto& producer : participant.producers) {
            // A producer id that is already recorded passes even at the limit, because replacing
            // its entry doesn't make the map grow. Only new ids are turned away and counted for
            // the one warning at the end.
            if (call.producers.size() >= kCallProducerLimit &&
                !call.producers.contains(producer.producer_id)) {
                ++over_limit;
                continue;
            }
            std::optional<ConsumerCreatedPayload> consumer;
            // Audio producers are recorded without a consumer of their own. Each video or screen
            // one is requested and answered before the next, so one failed consume ends the join.
            if (producer.kind == MediaKind::Video || producer.kind == MediaKind::Screen) {
                auto consumed = co_await Call::consume(call, pending, producer.producer_id);
                if (!consumed) co_return std::unexpected(std::move(consumed.error()));
                consumer = std::move(*consumed);
            }
            call.producers[producer.producer_id] = ProducerEntry{
                std::move(consumer), participant.user_id, producer.kind, producer.paused};
        }
    }

    if (over_limit > 0)
        TAVRO_WARN(kCallLog, "voice call: {} producers past the call's limit of {} dropped",
                   over_limit, kCallProducerLimit);
    co_return std::expected<void, VoiceError>{};
}

// A muted join pauses its producer; otherwise capture starts.
std::expected<void, VoiceError> start_sending(Call& call, bool muted) {
    // This path leaves the capture handle empty. set_mute relies on that: on the first unmute it
    // finds no handle and starts capture then.
    if (muted) {
        SignalJson pause;
        pause["id"] = uuid_json(call.producer_id);
        return call.signaling.sender().send(SignalingMessage::new_("PAUSE_PRODUCER", pause));
    }
    // Positional fields, in the order capture_start in the controller names them: the leading true
    // is the open gate and the empty braces are make_processor. A field added in the middle of
    // CaptureStart shifts the ones after it.
    CaptureStart start{true,
                       call.ssrc,
                       call.audio_pt,
                       call.opus,
                       call.input_device_id,
                       call.capture_sink,
                       call.session,
                       call.playback.reference(),
                       {},
                       call.rtp};
    // The new capture is stored in call.capture.handle, and it shares the sink and the RTP
    // counters with the call.
    return start_capture(call.capture.handle, std::move(start));
}

}  // namespace

// Builds the call in a fixed order: signaling, room, media session, connected transport, own
// producer, playback, slots, then the producers already present and capture. Each step uses
// something an earlier one gave. The strings and ids are taken by value because the coroutine
// suspends many times and references to the caller's temporaries could dangle.
tavro::Task<std::expected<JoinResult, VoiceError>> Call::join(
    std::optional<std::string> input_device_id, std::optional<std::string> output_device_id,
    std::string gateway_url, std::string token, std::string user_agent,
    std::shared_ptr<CaptureSink> capture_sink,
    std::shared_ptr<PlaybackFailureSink> playback_failure_sink, tavro::Uuid room_id, bool muted,
    bool spatial_audio) {
    // The parts are held by locals until the call is assembled; an early return releases
    // the ones that exist in the reverse order of their creation.
    auto connected = co_await Signaling::connect(std::move(gateway_url), std::move(token),
                                                 std::move(user_agent));
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    Signaling signaling = std::move(*connected);
    std::vector<SignalingMessage> pending;

    auto joined = co_await join_room(signaling, pending, room_id);
    if (!joined) co_return std::unexpected(std::move(joined.error()));
    // Checked before the media session starts, so a room whose audio can't be sent is refused
    // without opening a transport.
    auto audio_pt = audio_payload_type(joined->codec_profile);
    if (!audio_pt) co_return std::unexpected(std::move(audio_pt.error()));
    // front() depends on the check above, which has already returned for a profile without audio.
    const OpusSettings opus = opus_settings(joined->codec_profile.audio.front());
    const auto [jitter_min, jitter_max] = jitter_depth_bounds(
        joined->codec_profile.playout.min_delay_ms, joined->codec_profile.playout.max_delay_ms);
    // No usable video payload type is not an error; the join goes on and the call holds an empty
    // value.
    const auto video_pt = video_payload_type(joined->codec_profile.video);

    auto started = co_await MediaSession::start(joined->transport);
    if (!started) co_return std::unexpected(std::move(started.error()));
    // The session and its events are moved out of started, but the rest stays: connect_transport
    // still reads the local ICE and DTLS parameters and the transport id from it.
    SessionSender session = std::move(started->session);
    SessionEventReceiver session_events = std::move(started->events);
    const tavro::Uuid transport_id = started->transport_id;
    if (auto sent = connect_transport(signaling, *started); !sent)
        co_return std::unexpected(std::move(sent.error()));
    // The limit is read once, at this point, so a later set_limits does not change a wait already
    // under way.
    if (auto up = co_await wait_connected(session_events, limits().connected); !up)
        co_return std::unexpected(std::move(up.error()));

    // A secret-grade random SSRC: a time-ordered id's bits would make it guessable.
    const std::uint32_t ssrc = tavro::random_u32();
    auto created = co_await produce_audio(signaling, session, pending, ssrc, transport_id);
    if (!created) co_return std::unexpected(std::move(created.error()));

    // Playback has to run before open_slots, which adds a voice to it for each slot. The device id
    // and the failure sink are copied, as the call keeps both for later rebuilds of playback.
    auto playback = start_playback(
        PlaybackConfig{output_device_id, playback_failure_sink, jitter_min, jitter_max},
        build_mixer(spatial_audio));
    if (!playback) co_return std::unexpected(std::move(playback.error()));
    auto slots = co_await open_slots(signaling, session, *playback, pending);
    if (!slots) co_return std::unexpected(std::move(slots.error()));

    // The four parts move into the call here, and the locals they came from are spent. From this
    // point on an early return releases them through the call.
    Call call(std::move(*playback), std::move(session_events), std::move(session),
              std::move(signaling));
    call.slots = std::move(*slots);
    call.input_device_id = std::move(input_device_id);
    call.output_device_id = std::move(output_device_id);
    call.capture_sink = std::move(capture_sink);
    call.playback_failure_sink = std::move(playback_failure_sink);
    call.room_id = room_id;
    call.producer_id = created->producer_id;
    call.jitter_min = jitter_min;
    call.jitter_max = jitter_max;
    call.transport_id = transport_id;
    call.opus = opus;
    call.ssrc = ssrc;
    // Counters for the same SSRC that was announced in PRODUCE; capture receives them through
    // CaptureStart, so they must exist before start_sending.
    call.rtp = std::make_shared<RtpCounters>(ssrc);
    call.video_pt = video_pt;
    call.spatial_audio = spatial_audio;
    call.audio_pt = *audio_pt;

    // Runs on the assembled call because consuming a producer needs its signaling, session and
    // playback together.
    if (auto recorded = co_await record_room_producers(call, pending, joined->participants);
        !recorded)
        co_return std::unexpected(std::move(recorded.error()));
    // Capture comes last, so no later step of the join can fail while the microphone is already
    // running.
    if (auto sending = start_sending(call, muted); !sending)
        co_return std::unexpected(std::move(sending.error()));
    co_return JoinResult{std::move(call), std::move(pending)};
}

// Returns a copy, so the caller reads its values without holding the lock.
Call::Limits Call::limits() {
    std::lock_guard lock(limits_mutex);
    return current_limits;
}

void Call::set_limits(const Limits& limits) {
    std::lock_guard lock(limits_mutex);
    current_limits = limits;
}

// Sends the request and returns without waiting. The reply goes to consumed(), either through
// consume(), which waits for it, or from a caller that receives CONSUMER_CREATED itself.
std::expected<void, VoiceError> Call::request_consume(Call& call, tavro::Uuid producer_id) {
    SignalJson request;
    request["producer_id"] = uuid_json(producer_id);
    return call.signaling.sender().send(SignalingMessage::new_("CONSUME", request));
}

// Second half of consuming: turns the reply into a receive stream and, for audio, a playback
// voice. It doesn't suspend, so it can run wherever the reply turns up.
std::expected<ConsumerCreatedPayload, VoiceError> Call::consumed(Call& call,
                                                                 const SignalingMessage& reply) {
    auto consumer = reply.payload<ConsumerCreatedPayload>();
    if (!consumer) return std::unexpected(VoiceError::protocol("bad CONSUMER_CREATED"));
    const bool video = consumer->kind == MediaKind::Video || consumer->kind == MediaKind::Screen;
    // The mid is copied rather than moved, since the whole payload is returned to the caller.
    if (auto sent = call.session.send(SessionInput{SessionInput::AddReceiveStream{
            video ? kVideoStream : kAudioStream, consumer->ssrc, consumer->mid}});
        !sent)
        return std::unexpected(std::move(sent.error()));
    // Video and screen streams get no voice in the mixer; their SSRCs are instead given to frame
    // reassembly by the controller.
    if (!video) (void)call.playback.send(PlaybackInput{PlaybackInput::AddVoice{consumer->ssrc}});
    return std::move(*consumer);
}

tavro::Task<std::expected<ConsumerCreatedPayload, VoiceError>> Call::consume(
    Call& call, std::vector<SignalingMessage>& pending, tavro::Uuid producer_id) {
    if (auto sent = request_consume(call, producer_id); !sent)
        co_return std::unexpected(std::move(sent.error()));
    auto reply =
        co_await Signaling::wait_for(call.signaling.inbound(), pending, "CONSUMER_CREATED");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return consumed(call, *reply);
}

// Takes the call out of its holder and tears it down. An empty holder is a no-op, so leaving twice
// sends nothing the second time.
void Call::leave(std::optional<Call>& holder) {
    if (!holder) return;
    Call call = std::move(*holder);
    // Moving from an optional leaves it engaged with a spent call; the reset is what makes the
    // holder read as having no call.
    holder.reset();
    // The handle is empty when the call was joined muted and never unmuted.
    if (call.capture.handle) call.capture.handle->stop();
    // A closing level with speaking false, so that the last level reported before the stop doesn't
    // remain on display. With the sink from make_capture_sink it becomes an ordinary
    // SelfLevelEvent.
    if (call.capture_sink) (*call.capture_sink)(CaptureReport{CaptureReport::Level{{-128, false}}});
    (void)call.session.send(SessionInput{SessionInput::Close{}});
    SignalJson leave_room;
    leave_room["room_id"] = uuid_json(call.room_id);
    // A failed send is only logged: the call is released either way, and the caller gets no error
    // from leaving.
    if (auto sent = call.signaling.sender().send(SignalingMessage::new_("LEAVE_ROOM", leave_room));
        !sent)
        TAVRO_DEBUG(kCallLog, "voice call: LEAVE_ROOM not sent: {}", sent.error().to_string());
    // Leaving the scope releases the call in its member order.
}

}  // namespace sylde

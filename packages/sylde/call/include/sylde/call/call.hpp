#pragma once
// One joined call as the controller keeps it, and the records of its tables.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/task.hpp"
#include "base/uuid.hpp"
#include "sylde/audio/capture.hpp"
#include "sylde/audio/playback.hpp"
#include "sylde/core/queues.hpp"
#include "sylde/session/session.hpp"
#include "sylde/signaling/payloads.hpp"
#include "sylde/signaling/signaling.hpp"

namespace sylde {

// What the call knows of one remote producer; the consumer is present once consumed.
struct ProducerEntry {
    std::optional<ConsumerCreatedPayload> consumer;
    tavro::Uuid user_id;
    MediaKind kind = MediaKind::Audio;
    bool paused = false;
};

// An opened receive slot: the SSRC the server sends into it (the key of its playback
// voice) and the person whose speech it currently carries.
struct VoiceSlot {
    std::uint32_t ssrc = 0;
    std::optional<tavro::Uuid> user;
};

// The capture run of a call; releasing it clears the run's running flag.
struct CaptureSlot {
    CaptureSlot() = default;
    CaptureSlot(CaptureSlot&&) noexcept = default;
    CaptureSlot& operator=(CaptureSlot&&) noexcept = default;
    ~CaptureSlot() {
        if (handle && handle->running) handle->running->store(false);
    }
    std::optional<CaptureHandle> handle;
};

struct JoinResult;

// Producers a call keeps: a room of a thousand people with four producers each.
inline constexpr std::size_t kCallProducerLimit = 4096;

// Members are declared so that destruction releases them in this order: the signaling
// connection (reader and heartbeat aborted, sender and inbound dropped; the writer
// drains and closes), the session input end, the session events, the playback (Stop),
// the capture (running flag cleared), then the tables.
struct Call {
    // Tables, freed last.
    std::map<tavro::Uuid, ProducerEntry> producers;  // by producer id
    std::map<tavro::Uuid, VoiceSlot> slots;          // by consumer id
    std::map<tavro::Uuid, std::uint64_t> seats;      // by user id
    std::map<tavro::Uuid, float> gains;              // by user id; absent means 1.0

    std::optional<std::string> input_device_id;   // none: the system default
    std::optional<std::string> output_device_id;  // none: the system default
    std::shared_ptr<CaptureSink> capture_sink;
    std::shared_ptr<PlaybackFailureSink> playback_failure_sink;
    tavro::Uuid room_id;
    tavro::Uuid producer_id;       // the own audio producer
    std::uint64_t jitter_min = 2;  // 20 ms packets
    std::uint64_t jitter_max = 10;
    tavro::Uuid transport_id;
    OpusSettings opus;
    std::uint32_t ssrc = 0;                // the own audio stream
    std::shared_ptr<RtpCounters> rtp;      // its numbering across capture runs
    std::optional<std::uint8_t> video_pt;  // none: the room takes no video
    bool muted = false;
    bool spatial_audio = false;
    bool ptt_open = true;
    std::uint8_t audio_pt = 0;

    CaptureSlot capture;
    PlaybackHandle playback;
    SessionEventReceiver session_events;
    SessionSender session;
    Signaling signaling;

    Call(PlaybackHandle playback_, SessionEventReceiver events_, SessionSender session_,
         Signaling signaling_)
        : playback(std::move(playback_)),
          session_events(std::move(events_)),
          session(std::move(session_)),
          signaling(std::move(signaling_)) {}

    // Opens the signaling connection, joins the room, brings up the media path, creates
    // the own audio producer, starts playback, opens five receive slots, records the
    // producers already there (consuming video and screen ones) and starts capture or
    // pauses the producer.
    static tavro::Task<std::expected<JoinResult, VoiceError>> join(
        std::optional<std::string> input_device_id, std::optional<std::string> output_device_id,
        std::string gateway_url, std::string token, std::string user_agent,
        std::shared_ptr<CaptureSink> capture_sink,
        std::shared_ptr<PlaybackFailureSink> playback_failure_sink, tavro::Uuid room_id, bool muted,
        bool spatial_audio);

    // CONSUME, wait for CONSUMER_CREATED (messages set aside go to pending), then the
    // receive stream and, for audio kinds, a playback voice.
    static tavro::Task<std::expected<ConsumerCreatedPayload, VoiceError>> consume(
        Call& call, std::vector<SignalingMessage>& pending, tavro::Uuid producer_id);
    // The two halves of consume for a caller that waits in its own way: the CONSUME request,
    // and what the CONSUMER_CREATED reply brings (the receive stream, a playback voice).
    static std::expected<void, VoiceError> request_consume(Call& call, tavro::Uuid producer_id);
    static std::expected<ConsumerCreatedPayload, VoiceError> consumed(
        Call& call, const SignalingMessage& reply);

    // Takes the call out of the holder and ends it: capture stopped, a final level
    // report, Close to the media session, LEAVE_ROOM, release. Nothing without a call.
    static void leave(std::optional<Call>& holder);

    // The join's wait for the media path after CONNECT_TRANSPORT; only tests change it
    // (through CallTestAccess).
    struct Limits {
        std::chrono::milliseconds connected{6'000};
    };

  private:
    friend struct CallTestAccess;
    static Limits limits();
    static void set_limits(const Limits& limits);
};

struct JoinResult {
    Call call;
    std::vector<SignalingMessage> pending;
};

// The OPEN_SLOTS envelope {"count": 5}.
SignalingMessage open_slots_message();

// The first "video/h264" codec's payload type (ASCII case ignored), else the first
// codec's; none for an empty list or a payload type above 255.
std::optional<std::uint8_t> find_h264_payload_type(const std::vector<VideoCodec>& codecs);

}  // namespace sylde

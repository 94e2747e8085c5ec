/*
 * Plain structs for what signaling messages carry, and the writers for the ICE and DTLS parameters
 * the client sends. SignalingMessage::payload() turns a message's generic value into one of them
 * through read_record(), which follows the record's field table in records.cpp and reads nested
 * records the same way. A new field needs a row in that table at the same position, and a new
 * record also a line in SYLDE_SIGNALING_RECORDS. The initializers here are what a field keeps when
 * the table marks it as defaulted and the server leaves it out.
 */
#pragma once
// The payload records of the signaling protocol, each field in declaration order (its
// position in the array form). Readers follow one rule (signaling.hpp: read_record);
// the few records the client writes have writers below.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "sylde/core/events.hpp"

namespace sylde {

// The generic value of a payload: objects keep their members in ascending byte order, so
// outgoing payloads are written with sorted keys.
using SignalJson = nlohmann::json;

// Travels as a name, not a number. The names are in EnumNames in records.cpp; a value without an
// entry there cannot be read, and dtls_role_name() writes it as "auto".
enum class DtlsRole : std::uint8_t { Auto, Client, Server };

struct ReadyPayload {
    tavro::Uuid session_id;
    std::uint32_t heartbeat_interval_ms = 0;
};

struct IdentifyPayload {
    std::string token;
};

struct ErrorPayload {
    // Read as u16: 65536 or a negative number makes the whole payload fail to read.
    std::uint16_t code = 0;
    // Passed through cut_outside() by payload(); read_record() alone leaves it as sent.
    std::string message;
};

struct AudioCodec {
    std::string mime_type;
    std::uint32_t payload_type = 0;
    std::uint32_t clock_rate = 0;
    std::uint32_t channels = 0;
    std::uint32_t min_ptime_ms = 0;
    bool use_inband_fec = false;
    // The fields from here to the end may be left out. A 0 or false then cannot be told from one
    // the server sent.
    std::uint32_t max_average_bitrate = 0;
    std::uint32_t ptime_ms = 0;
    bool use_dtx = false;
    bool use_cbr = false;
    bool stereo = false;
    std::uint32_t dred_duration_ms = 0;
};

struct VideoCodec {
    std::string mime_type;
    std::uint32_t payload_type = 0;
    std::uint32_t clock_rate = 0;
    std::vector<std::string> rtcp_feedback;
};

struct HeaderExtension {
    std::uint32_t id = 0;
    std::string uri;
};

struct PlayoutPolicy {
    std::uint32_t min_delay_ms = 0;
    std::uint32_t max_delay_ms = 0;
};

struct CodecProfile {
    std::uint32_t version = 0;
    std::vector<AudioCodec> audio;
    std::vector<VideoCodec> video;
    std::vector<HeaderExtension> header_extensions;
    // Left out, or sent as an empty object, it leaves both delays at 0.
    PlayoutPolicy playout;
};

struct IceParameters {
    std::string username_fragment;
    std::string password;
    bool ice_lite = false;
};

struct IceCandidate {
    std::string foundation;
    std::uint32_t priority = 0;
    // start_session() parses this together with the port as a socket address and refuses the start
    // when that fails.
    std::string address;
    std::uint32_t port = 0;
    std::string protocol;
    std::string candidate_type;
};

struct DtlsFingerprint {
    std::string algorithm;
    std::string value;
};

struct DtlsParameters {
    DtlsRole role = DtlsRole::Auto;
    std::vector<DtlsFingerprint> fingerprints;
};

struct TransportInfo {
    tavro::Uuid id;
    IceParameters ice_parameters;
    // An empty list reads without a fault, but start_session() then fails with a protocol error.
    std::vector<IceCandidate> ice_candidates;
    DtlsParameters dtls_parameters;
};

struct TurnCredentials {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
};

struct ExistingProducer {
    tavro::Uuid producer_id;
    MediaKind kind = MediaKind::Audio;
    bool paused = false;
};

struct ExistingParticipant {
    tavro::Uuid user_id;
    std::vector<ExistingProducer> producers;
};

struct RoomJoinedPayload {
    tavro::Uuid room_id;
    CodecProfile codec_profile;
    TransportInfo transport;
    std::vector<ExistingParticipant> participants;
    TurnCredentials turn_credentials;
};

struct ProducerCreatedPayload {
    tavro::Uuid producer_id;
    std::string mid;
};

struct SlotInfo {
    tavro::Uuid consumer_id;
    std::uint32_t ssrc = 0;
    std::string mid;
    std::uint32_t payload_type = 0;
};

struct SlotsOpenedPayload {
    std::vector<SlotInfo> slots;
};

// The server's answer to CONSUME: the consumer and the stream it sends.
struct ConsumerCreatedPayload {
    tavro::Uuid consumer_id;
    tavro::Uuid producer_id;
    MediaKind kind = MediaKind::Audio;
    std::uint32_t ssrc = 0;  // the receive stream
    std::string mid;
    std::uint32_t payload_type = 0;
};

struct ReceptionEntry {
    tavro::Uuid user_id;
    float loss = 0.0f;
    bool poor = false;
};

struct ReceptionPayload {
    std::vector<ReceptionEntry> listeners;
};

struct ActiveSpeakerEntry {
    tavro::Uuid user_id;
    // Read as i8, so -30 is accepted while 200 makes the whole payload fail.
    std::int8_t volume_dbov = 0;
};

struct ActiveSpeakerPayload {
    std::vector<ActiveSpeakerEntry> speakers;
};

struct NewProducerPayload {
    tavro::Uuid producer_id;
    tavro::Uuid user_id;
    MediaKind kind = MediaKind::Audio;
};

struct ProducerClosedPayload {
    tavro::Uuid producer_id;
    tavro::Uuid user_id;
};

struct PauseResumePayload {
    tavro::Uuid id;
};

// In the array form the two optional ids still take up their places, as in [consumer, null, null,
// listener]; in an object they may be null or left out.
struct SlotAssignment {
    tavro::Uuid consumer_id;
    std::optional<tavro::Uuid> producer_id;
    std::optional<tavro::Uuid> user_id;
    tavro::Uuid listener;
};

struct SlotAssignmentPayload {
    std::vector<SlotAssignment> assignments;
};

struct DisconnectedPayload {
    std::string reason;
};

// Writers of what the client sends inside CONNECT_TRANSPORT (member names as read).
SignalJson to_signal_json(const IceParameters& value);
SignalJson to_signal_json(const DtlsParameters& value);
SignalJson to_signal_json(const DtlsFingerprint& value);
std::string_view dtls_role_name(DtlsRole role);  // "auto", "client", "server"

}  // namespace sylde

#pragma once
// One joined call as the controller keeps it, and the records of its tables.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/uuid.hpp"
#include "sylde/audio/playback.hpp"
#include "sylde/controller/messages.hpp"

namespace sylde {

// The server's answer to CONSUME: the consumer and the stream it sends.
struct ConsumerCreatedPayload {
    tavro::Uuid consumer_id;
    tavro::Uuid producer_id;
    MediaKind kind = MediaKind::Audio;
    std::uint32_t ssrc = 0;  // the receive stream
    std::string mid;
    std::uint32_t payload_type = 0;
};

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

struct Call {
    explicit Call(PlaybackHandle playback_) : playback(std::move(playback_)) {}

    PlaybackHandle playback;
    std::optional<std::string> output_device_id;     // none: the system default
    std::map<tavro::Uuid, ProducerEntry> producers;  // by producer id
    std::map<tavro::Uuid, VoiceSlot> slots;          // by consumer id
    std::map<tavro::Uuid, std::uint64_t> seats;      // by user id
    std::map<tavro::Uuid, float> gains;              // by user id; absent means 1.0
    std::shared_ptr<PlaybackFailureSink> playback_failure_sink;
    std::uint64_t jitter_min = 2;  // 20 ms packets
    std::uint64_t jitter_max = 10;
    bool spatial_audio = false;
};

}  // namespace sylde

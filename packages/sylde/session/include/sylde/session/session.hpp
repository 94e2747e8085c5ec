#pragma once
// The media session of a call: one task that alone owns the call's UDP socket and its
// Rtc, fed through SessionInput (sylde/core/session_input.hpp) and reporting SessionEvent.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/task.hpp"
#include "base/uuid.hpp"
#include "sylde/core/error.hpp"
#include "sylde/core/session_input.hpp"
#include "sylde/signaling/payloads.hpp"

namespace sylde {

struct SessionEvent {
    struct Connected {};
    struct Stats {
        std::optional<float> ingress_loss;
        std::optional<float> egress_loss;
        std::optional<std::chrono::nanoseconds> rtt;
    };
    struct Media {
        std::vector<std::uint8_t> payload;
        std::uint64_t seq_no = 0;
        std::uint32_t ssrc = 0;
        std::uint32_t rtp_time = 0;
        bool marker = false;
    };
    struct Failed {
        VoiceError error;
    };
    struct Closed {};
    std::variant<Connected, Stats, Media, Failed, Closed> event;
};

using SessionEventReceiver = tavro::Receiver<SessionEvent>;

struct SessionStart {
    SessionSender session;
    SessionEventReceiver events;
    IceParameters local_ice;
    DtlsParameters local_dtls;
    tavro::Uuid transport_id;
};

struct ServerFingerprint {
    std::string hash_func;
    std::vector<std::uint8_t> digest;
};

class MediaSession {
  public:
    // Binds a UDP socket, connects it to the server's first candidate, builds the Rtc
    // toward the server transport, starts DTLS as client and spawns the task.
    static tavro::Task<std::expected<SessionStart, VoiceError>> start(
        const TransportInfo& transport);

    // The time limits of the task that start spawns; only tests change them (through
    // MediaSessionTestAccess).
    struct Limits {
        std::chrono::milliseconds handshake{5'000};  // ICE and DTLS up after the start
        std::chrono::milliseconds consent{30'000};   // a connected path that brings nothing
    };

  private:
    friend struct MediaSessionTestAccess;
    static Limits limits();
    static void set_limits(const Limits& limits);
};

// The first fingerprint of the list, its colon-hex value as bytes. Only "sha-256" (any
// letter case) with a 32-byte digest is taken.
std::expected<ServerFingerprint, VoiceError> parse_server_fingerprint(
    const std::vector<DtlsFingerprint>& fingerprints);

}  // namespace sylde

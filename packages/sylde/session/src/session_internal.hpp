#pragma once
// Inside the media session: the task's start state and its pieces that tests reach.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/task.hpp"
#include "base/udp.hpp"
#include "rilk/ice/candidate.hpp"
#include "rilk/rtc.hpp"
#include "sylde/session/session.hpp"

namespace sylde {

inline constexpr std::string_view SESSION_TARGET = "sylde::session";
inline constexpr std::size_t RECEIVE_BUFFER_BYTES = 2048;
inline constexpr std::chrono::seconds HANDSHAKE_LIMIT{5};
// Consent freshness (RFC 7675): a connected path that brings nothing authenticated (STUN
// with a valid integrity, SRTP or SRTCP that unprotects) for this long is lost.
inline constexpr std::chrono::seconds CONSENT_LIMIT{30};

// What the task did with received datagrams (tests only).
struct SessionProbe {
    std::atomic<std::uint64_t> handed_stun{0};
    std::atomic<std::uint64_t> handed_dtls{0};
    std::atomic<std::uint64_t> handed_rtp{0};
    std::atomic<std::uint64_t> handed_rtcp{0};
    std::atomic<std::uint64_t> unclassified{0};
    std::atomic<std::uint64_t> oversized{0};
    // Sleeps begun although the transport's timeout had already come.
    std::atomic<std::uint64_t> slept_when_due{0};
    // Called on the session's thread before each look at whether the path is lost (set before
    // the session starts).
    std::function<void()> before_watch;

    std::uint64_t handed() const {
        return handed_stun.load() + handed_dtls.load() + handed_rtp.load() + handed_rtcp.load();
    }
};

struct SessionOptions {
    std::chrono::nanoseconds consent_limit = CONSENT_LIMIT;
    std::shared_ptr<SessionProbe> probe;
    std::chrono::nanoseconds handshake_limit = HANDSHAKE_LIMIT;
};

static_assert(MediaSession::Limits{}.handshake == HANDSHAKE_LIMIT);
static_assert(MediaSession::Limits{}.consent == CONSENT_LIMIT);

// Everything the task owns.
struct SessionState {
    std::optional<rilk::Rtc> rtc;
    std::optional<tavro::UdpSocket> socket;
    rilk::SocketAddr server;
    rilk::SocketAddr local;
    std::optional<tavro::Receiver<SessionInput>> inputs;
    std::optional<tavro::Sender<SessionEvent>> events;
    SessionOptions options;
};

// A host candidate of the address: the protocol (any case) is udp, tcp, ssltcp or tls, and
// the address is one a peer can send to.
std::expected<rilk::Candidate, std::string> host_candidate(const rilk::SocketAddr& address,
                                                           std::string_view protocol);

// How long the task sleeps toward the transport's next timeout: 1 ms to 50 ms.
std::chrono::nanoseconds sleep_toward(tavro::SteadyTime timeout_at, tavro::SteadyTime now);

// Timer inputs given in a row without a wait, when the transport's timeout has come at the end
// of a pass (a written packet to stamp, the pacer's look after a send: two per audio frame).
inline constexpr unsigned DUE_TIMEOUTS_IN_A_ROW = 4;

// At the end of a pass: nothing when the transport's timeout has come and fewer than
// DUE_TIMEOUTS_IN_A_ROW timer inputs were given since the last wait (the timer input is given
// now, in the wake that is running), else the sleep toward it.
std::optional<std::chrono::nanoseconds> wait_before_timeout(tavro::SteadyTime timeout_at,
                                                            tavro::SteadyTime now,
                                                            unsigned given_in_a_row);

// Whether an alarm armed by an earlier pass stands for a sleep that ends at `end`: it is still
// ahead, runs out no later than `end`, and not before the transport's timeout or `end`,
// whichever comes first, so that its wake is the one the sleep asks for.
bool keep_alarm(tavro::SteadyTime alarm_at, tavro::SteadyTime timeout_at, tavro::SteadyTime end,
                tavro::SteadyTime now);

// The digest as colon-separated upper-case hex ("0A:FF").
std::string colon_hex(const std::vector<std::uint8_t>& digest);

// The task body.
tavro::Task<> run_session(SessionState state);

tavro::Task<std::expected<SessionStart, VoiceError>> start_session(TransportInfo transport,
                                                                   SessionOptions options);

// Tests only: a start with shorter limits and a probe, and the limits of MediaSession::start.
struct MediaSessionTestAccess {
    static tavro::Task<std::expected<SessionStart, VoiceError>> start(
        const TransportInfo& transport, SessionOptions options) {
        return start_session(transport, std::move(options));
    }
    static void set_limits(const MediaSession::Limits& limits) { MediaSession::set_limits(limits); }
    static MediaSession::Limits limits() { return MediaSession::limits(); }
};

}  // namespace sylde

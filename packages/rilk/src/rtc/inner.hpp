#pragma once
// Inside the transport: the state of an Rtc (its own file so that the test support can set
// up keys without a handshake). Not for users of the package.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "rilk/rtc.hpp"
#include "rtc/session.hpp"

namespace rilk {

inline constexpr std::size_t kDtlsScratch = 2000;

struct Rtc::Inner {
    Inner(Session::Config sc, IceCredentials creds)
        : ice(std::move(creds)), session(std::move(sc)) {}

    std::shared_ptr<const CryptoProvider> provider;
    IceAgent ice;
    Session session;

    std::unique_ptr<DtlsInstance> dtls;
    std::optional<Instant> dtls_timeout;
    std::deque<std::vector<std::uint8_t>> dtls_out;
    bool dtls_connected = false;
    std::optional<bool> dtls_active;
    Fingerprint local_fingerprint;
    std::optional<Fingerprint> remote_fingerprint;
    std::optional<Fingerprint> received_fingerprint;
    std::vector<std::uint8_t> scratch = std::vector<std::uint8_t>(kDtlsScratch, 0);

    bool alive = true;
    Instant last_now;
    bool anchor_pending = true;
    std::uint64_t bytes_rx = 0;
    std::uint64_t bytes_tx = 0;

    std::optional<std::pair<Protocol, std::pair<SocketAddr, SocketAddr>>> route;
    std::deque<std::pair<Protocol, SocketAddr>> discovered;

    std::optional<Duration> stats_interval;
    std::optional<Instant> last_stats;

    // Set only from a test seed; installed for the length of every call into the session.
    std::optional<SeededRng> rng;
    SeededRng* seeded() { return rng ? &*rng : nullptr; }
    std::deque<RtcEvent> stats;

    std::expected<void, RtcError> run_timers(Instant now);
    // A received datagram to the part of the session its kind goes to.
    std::expected<void, RtcError> handle_datagram(Instant now, const IncomingDatagram& d);
    std::expected<std::optional<RtcOutput>, RtcError> poll_dtls();
    bool dtls_source_allowed(Protocol protocol, const SocketAddr& source) const {
        if (route) return route->first == protocol && route->second.second == source;
        return ice.remote_verified(protocol, source);
    }
    std::optional<RtcEvent> poll_session_event();
    RtcOutput send(std::vector<std::uint8_t> bytes) {
        bytes_tx += bytes.size();
        return RtcOutput{OutgoingDatagram{route->first, route->second.first, route->second.second,
                                          std::move(bytes)}};
    }
};

}  // namespace rilk

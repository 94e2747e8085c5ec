// The media session start: the socket toward the server's first candidate, the Rtc, the task.

#include <mutex>
#include <utility>

#include "base/runtime_asio.hpp"
#include "session_internal.hpp"

namespace sylde {
namespace {

// Held around each copy of current_limits in limits() and set_limits(), so a start never pairs the
// handshake limit of one setting with the consent limit of another.
std::mutex limits_mutex;
MediaSession::Limits current_limits;

std::optional<rilk::SocketAddr> socket_addr_of(const tavro::UdpAddr& addr) {
    auto ip = rilk::IpAddr::parse(addr.ip);
    if (!ip) return std::nullopt;
    return rilk::SocketAddr{*ip, addr.port};
}

}  // namespace

// Both parameters are taken by value so that they live in the coroutine frame: MediaSession::start
// is a plain function whose locals are gone once it has returned the task. Each failure returns
// before the spawn, so a failed start leaves no session task running.
tavro::Task<std::expected<SessionStart, VoiceError>> start_session(TransportInfo transport,
                                                                   SessionOptions options) {
    using Result = std::expected<SessionStart, VoiceError>;
    auto fail = [](VoiceError e) { return Result(std::unexpect, std::move(e)); };

    if (transport.ice_candidates.empty())
        co_return fail(VoiceError::protocol("server transport carries no candidate"));
    // Only the first candidate is tried; the rest of the list is ignored.
    const IceCandidate& first = transport.ice_candidates.front();
    const auto server = rilk::SocketAddr::parse(first.address + ":" + std::to_string(first.port));
    if (!server) co_return fail(VoiceError::protocol("server candidate is not an address"));

    auto socket = tavro::UdpSocket::bind({"0.0.0.0", 0});
    if (!socket) co_return fail(VoiceError::device("udp bind: " + socket.error()));
    // Connecting a UDP socket sends nothing; it fixes the peer and lets the system choose the
    // local address for that route. Read before this, local_addr() would still give the wildcard
    // address of the bind, to which no peer can send.
    if (auto c = socket->connect({server->ip.to_string(), server->port}); !c)
        co_return fail(VoiceError::device("udp connect: " + c.error()));
    auto local_text = socket->local_addr();
    if (!local_text) co_return fail(VoiceError::device("udp local_addr: " + local_text.error()));
    const auto local = socket_addr_of(*local_text);
    if (!local)
        co_return fail(VoiceError::device("udp local_addr: not an address: " + local_text->ip));

    rilk::RtcConfig config = rilk::RtcConfig::new_();
    config.set_rtp_mode(true).set_stats_interval(std::chrono::seconds(1));
    rilk::Rtc rtc = std::move(config).create_rtc(std::chrono::steady_clock::now());

    auto own = host_candidate(*local, "udp");
    if (!own) co_return fail(VoiceError::internal("local candidate: " + own.error()));
    (void)rtc.ice_agent().add_own_candidate(std::move(*own));
    // The remote candidate is built anew from the parsed address as a udp host candidate; the
    // foundation, priority, protocol and type the server sent are not used.
    auto remote = host_candidate(*server, "udp");
    if (!remote) co_return fail(VoiceError::internal("remote candidate: " + remote.error()));
    (void)rtc.ice_agent().add_peer_candidate(std::move(*remote));
    rtc.ice_agent().set_peer_credentials(rilk::IceCredentials{
        transport.ice_parameters.username_fragment, transport.ice_parameters.password});

    // The fingerprint from signaling is what the peer's certificate is held against, so it is set
    // before begin_dtls().
    auto fingerprint = parse_server_fingerprint(transport.dtls_parameters.fingerprints);
    if (!fingerprint) co_return fail(std::move(fingerprint.error()));
    rtc.direct_api().set_peer_fingerprint(
        rilk::Fingerprint{std::move(fingerprint->hash_func), std::move(fingerprint->digest)});
    if (auto started = rtc.direct_api().begin_dtls(); !started)
        co_return fail(VoiceError::internal("start_dtls: " + started.error().text()));

    const rilk::IceCredentials creds = rtc.direct_api().own_ice_credentials();
    IceParameters local_ice{creds.ufrag, creds.pwd, false};
    // A reference obtained from rtc, so its contents are written into local_dtls before rtc is
    // moved into the state.
    const rilk::Fingerprint& own_fp = rtc.local_fingerprint();
    DtlsParameters local_dtls{DtlsRole::Client,
                              {DtlsFingerprint{own_fp.hash_func, colon_hex(own_fp.bytes)}}};

    auto [input_tx, input_rx] = session_input_channel();
    auto [event_tx, event_rx] = tavro::channel<SessionEvent>();

    SessionState state;
    state.rtc.emplace(std::move(rtc));
    state.socket.emplace(std::move(*socket));
    state.server = *server;
    state.local = *local;
    state.inputs.emplace(std::move(input_rx));
    state.events.emplace(std::move(event_tx));
    state.options = std::move(options);
    // The task owns the socket and the Rtc from here on. The start returns without waiting for ICE
    // or DTLS, so its success does not mean that the path is connected.
    tavro::runtime::spawn(run_session(std::move(state)));

    co_return SessionStart{std::move(input_tx), std::move(event_rx), std::move(local_ice),
                           std::move(local_dtls), transport.id};
}

tavro::Task<std::expected<SessionStart, VoiceError>> MediaSession::start(
    const TransportInfo& transport) {
    // A copy taken at the call: a later set_limits() does not reach this session.
    const Limits limit = limits();
    SessionOptions options;
    options.handshake_limit = limit.handshake;
    options.consent_limit = limit.consent;
    return start_session(transport, std::move(options));
}

MediaSession::Limits MediaSession::limits() {
    std::lock_guard lock(limits_mutex);
    return current_limits;
}

void MediaSession::set_limits(const Limits& limits) {
    std::lock_guard lock(limits_mutex);
    current_limits = limits;
}

}  // namespace sylde

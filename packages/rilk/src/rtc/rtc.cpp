/*
 * Drives one WebRTC connection without doing any I/O: the caller feeds in datagrams and times and
 * polls for what to send, report or wait for. handle_input sorts a datagram to ICE, DTLS or the
 * session and then runs the timers, while poll_output returns one item per call and ends with a
 * Timeout once nothing else is ready. ICE nomination sets the route that DTLS and media are sent
 * on, and the DTLS handshake yields the SRTP keys that session events wait for. Fatal DTLS
 * failures clear alive, after which input is ignored.
 */
#include "rilk/rtc.hpp"

#include <algorithm>

#include "base/overloaded.hpp"
#include "base/try.hpp"
#include "rilk/core/fatal.hpp"
#include "rilk/rtp/srtp.hpp"
#include "rtc/inner.hpp"
#include "rtc/session.hpp"

namespace rilk {
namespace {

// When more peer addresses are discovered, poll_output drops the oldest first.
constexpr std::size_t kMaxDiscovered = 20;

RtcError dtls_failure(const DtlsImplError& e) {
    return RtcError::from_crypto(CryptoError::other("DTLS error: " + e.text()));
}

}  // namespace

// ---- Configuration ------------------------------------------------------------------------

RtcConfig RtcConfig::new_() {
    RtcConfig c;
    c.codec_config = default_codec_config();
    c.extension_ids = ExtensionIds::default_mapping();
    return c;
}

// Uses up the config and treats a setup error as fatal. Callers that want to handle the error use
// new_from_config.
Rtc RtcConfig::create_rtc(Instant start) && {
    auto rtc = Rtc::new_from_config(std::move(*this), start);
    if (!rtc) fatal("Failed to create Rtc from config");
    return std::move(*rtc);
}

// ---- State --------------------------------------------------------------------------------

std::expected<Rtc, RtcError> Rtc::new_from_config(RtcConfig config, Instant start) {
    std::shared_ptr<const CryptoProvider> provider =
        config.crypto_provider ? config.crypto_provider : CryptoProvider::new_default();
    std::optional<SeededRng> rng;
    if (config.random_seed_) rng.emplace(*config.random_seed_);
    // Must stand before the first random draw below. Without a seed the scope gets a null pointer.
    const SeededRngScope scope(rng ? &*rng : nullptr);

    // The result is nonzero and fits in 62 bits. Larger values are shifted down until they fit,
    // which cannot reach zero: 0x8000000000000000 takes two shifts and becomes 0x2000000000000000.
    std::uint64_t random_value = 0;
    while (random_value == 0) random_value = thread_rng_u64();
    while (random_value > 0x3fffffffffffffffull) random_value >>= 1;

    IceCredentials creds =
        config.local_ice_credentials ? *config.local_ice_credentials : IceCredentials::new_();

    Session::Config sc;
    sc.codecs = std::move(config.codec_config);
    sc.extension_ids = std::move(config.extension_ids);
    sc.send_buffer_audio = config.send_buffer_audio;
    sc.send_buffer_video = config.send_buffer_video;
    sc.rtp_mode = config.rtp_mode;
    sc.raw_packet_events = config.raw_packet_events;
    sc.reordering_size_audio = config.reordering_size_audio;
    sc.reordering_size_video = config.reordering_size_video;
    sc.random_value = random_value;
    if (config.initial_bitrate && !(config.initial_bitrate->bps >= 0))
        fatal("min > max. min = " + std::to_string(-config.initial_bitrate->bps) +
              ", max = " + std::to_string(config.initial_bitrate->bps));
    sc.initial_bitrate = config.initial_bitrate;
    auto inner = std::make_unique<Inner>(std::move(sc), std::move(creds));
    inner->provider = provider;

    IceAgent& ice = inner->ice;
    const std::size_t attempts = config.stun_max_attempts.value_or(9);
    const Duration initial = config.stun_initial_rto.value_or(std::chrono::milliseconds(250));
    const Duration max = config.stun_max_rto.value_or(std::chrono::seconds(3));
    // The agent is told only when a value differs from these defaults. They appear both here and
    // in the value_or calls above, so the two places must change together.
    if (attempts != 9 || initial != Duration(std::chrono::milliseconds(250)) ||
        max != Duration(std::chrono::seconds(3))) {
        ice.set_timing(attempts, initial, max);
    }
    ice.set_ice_lite(config.ice_lite);
    ice.set_sha1_hmac_provider(provider->sha1_hmac_provider);

    // A configured certificate wins over a generated one. Having neither is fatal, whereas a
    // failure to create the DTLS instance is returned to the caller.
    std::optional<DtlsCert> cert = config.dtls_cert;
    if (!cert) cert = provider->dtls_provider->generate_certificate();
    if (!cert) {
        fatal(
            "No DTLS certificate provided and the crypto provider cannot generate one. Either "
            "provide a "
            "certificate via RtcConfig::set_dtls_cert or use a crypto provider that supports "
            "certificate "
            "generation.");
    }
    auto dtls = provider->dtls_provider->create_dtls_instance(*cert, start, config.dtls_version);
    if (!dtls) return std::unexpected(RtcError::dtls(DtlsError::crypto(dtls.error())));
    inner->dtls = std::move(*dtls);
    // Hashes the same certificate that was given to the DTLS instance, so the fingerprint
    // signalled to the peer fits the one shown in the handshake.
    const Sha256Digest digest = provider->sha256_provider->sha256(cert->certificate);
    inner->local_fingerprint =
        Fingerprint{"sha-256", std::vector<std::uint8_t>(digest.begin(), digest.end())};

    // run_timers ignores any time before this one.
    inner->last_now = start;
    inner->stats_interval = config.stats_interval;
    // Copied after the draws above, so later calls go on from the state that setup left and do not
    // repeat its values.
    inner->rng = rng;
    return Rtc(std::move(inner));
}

Rtc::Rtc(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
Rtc::Rtc(Rtc&&) noexcept = default;
Rtc& Rtc::operator=(Rtc&&) noexcept = default;
Rtc::~Rtc() = default;

IceAgent& Rtc::ice_agent() {
    return inner_->ice;
}
const Fingerprint& Rtc::local_fingerprint() const {
    return inner_->local_fingerprint;
}
bool Rtc::is_alive() const {
    return inner_->alive;
}
Streams& Rtc::streams() {
    return inner_->session.streams;
}
const std::vector<Media>& Rtc::medias() const {
    return inner_->session.medias;
}
std::uint64_t Rtc::random_value() const {
    return inner_->session.random_value;
}
const std::optional<std::pair<Protocol, std::pair<SocketAddr, SocketAddr>>>& Rtc::send_route()
    const {
    return inner_->route;
}
const std::deque<std::pair<Protocol, SocketAddr>>& Rtc::discovered_addresses() const {
    return inner_->discovered;
}
std::uint8_t Rtc::last_timeout_reason() const {
    return inner_->session.last_timeout_reason;
}
// Adds what ICE and the session each count for themselves.
std::uint64_t Rtc::authenticated_received() const {
    return inner_->ice.authenticated_received() + inner_->session.authenticated_rx;
}

const RtpDropCounts& Rtc::rtp_drops() const {
    return inner_->session.rtp_drops;
}

// Needs a working ICE pair, a finished DTLS handshake and SRTP keys for both directions.
bool Rtc::is_connected() const {
    const IceState s = inner_->ice.state();
    return (s == IceState::Connected || s == IceState::Completed) && inner_->dtls_connected &&
           inner_->session.srtp_rx && inner_->session.srtp_tx;
}

// ---- Input --------------------------------------------------------------------------------

std::expected<DatagramContents, std::string> DatagramContents::classify(ByteView bytes) {
    // The first byte is read below, so an empty datagram must be turned away here.
    if (bytes.empty()) return std::unexpected(std::string("Empty datagram"));
    const std::uint8_t b0 = bytes[0];
    // The first byte tells the protocols that share the port apart. A STUN header has 20 bytes; a
    // shorter datagram with such a first byte falls through and ends as unknown.
    if (b0 < 2 && bytes.size() >= 20) {
        auto m = StunMessage::parse(bytes);
        if (!m) {
            const std::string* text = m.error().parse_text();
            return std::unexpected(text ? *text : m.error().text());
        }
        return DatagramContents{std::move(*m)};
    }
    if (b0 >= 20 && b0 <= 63) return DatagramContents{Dtls{bytes}};
    // 128 to 191 is RTP version 2 in the top two bits. The size check also covers the read of the
    // second byte below.
    if (bytes.size() < 3 || b0 < 128 || b0 > 191)
        return std::unexpected(std::string("Unknown datagram"));
    // Takes second bytes whose low seven bits are 64 to 95 as RTCP. A sender report, 200, gives
    // 0x40 under the mask; payload type 96 gives 0x60 with or without the marker bit and is RTP.
    if ((bytes[1] & 0x60) == 0x40) return DatagramContents{Rtcp{bytes}};
    return DatagramContents{Rtp{bytes}};
}

// Does nothing and reports success once the connection is dead. The random scope covers all the
// work done for the input.
std::expected<void, RtcError> Rtc::handle_input(RtcInput input) {
    Inner& r = *inner_;
    if (!r.alive) return {};
    const SeededRngScope scope(r.seeded());
    return std::visit(
        tavro::Overloaded{[&](const RtcInput::Timeout& t) -> std::expected<void, RtcError> {
                              return r.run_timers(t.now);
                          },
                          [&](const RtcInput::Incoming& in) -> std::expected<void, RtcError> {
                              // The datagram goes first, so the timers see its effects. If it
                              // fails, the timers do not run for this input.
                              TAVRO_TRY_VOID(r.handle_datagram(in.now, in.datagram));
                              return r.run_timers(in.now);
                          }},
        input.value);
}

std::expected<void, RtcError> Rtc::Inner::handle_datagram(Instant now, const IncomingDatagram& d) {
    using Handled = std::expected<void, RtcError>;
    return std::visit(
        tavro::Overloaded{[&](const StunMessage& stun) -> Handled {
                              // Only binding requests and responses reach the ICE agent;
                              // indications and other methods are ignored. STUN bytes are not
                              // added to bytes_rx.
                              if (stun.method == StunMethod::Binding &&
                                  stun.cls != StunClass::Indication)
                                  ice.handle_packet(now, stun, d.source, d.destination, d.protocol);
                              return {};
                          },
                          [&](const DatagramContents::Dtls& dtls_in) -> Handled {
                              // DTLS has no authentication of its own before the handshake ends:
                              // one forged alert would end it. Only the selected pair's peer, or
                              // before nomination a peer address whose check succeeded, reaches the
                              // DTLS instance.
                              if (!dtls_source_allowed(d.protocol, d.source)) return {};
                              bytes_rx += dtls_in.bytes.size();
                              // Until begin_dtls has set the role, datagrams are counted but not
                              // given to the DTLS instance.
                              if (dtls_active) {
                                  auto res = dtls->receive(dtls_in.bytes);
                                  if (!res) return std::unexpected(dtls_failure(res.error()));
                              }
                              return {};
                          },
                          [&](const DatagramContents::Rtcp& rtcp) -> Handled {
                              bytes_rx += rtcp.bytes.size();
                              session.apply_rtcp(now, rtcp.bytes);
                              return {};
                          },
                          [&](const DatagramContents::Rtp& rtp) -> Handled {
                              bytes_rx += rtp.bytes.size();
                              session.handle_rtp(now, rtp.bytes);
                              return {};
                          }},
        d.contents.value);
}

std::expected<void, RtcError> Rtc::Inner::run_timers(Instant now) {
    // Calls beginning_of_time once, on the first run, before any other timer work.
    if (anchor_pending) {
        (void)beginning_of_time();
        anchor_pending = false;
    }
    // Time never runs backwards here: an older now is ignored, while an equal one still runs the
    // timers.
    if (now < last_now) return {};
    last_now = now;
    ice.handle_timeout(now);
    if (auto res = session.run_timers(now); !res) return res;
    if (!stats_interval) return {};
    // The first run only sets the starting point, so the first snapshot comes one full interval
    // later. With an interval of one second and a first run at 10 s, it is taken at the first run
    // from 11 s on.
    if (!last_stats) {
        last_stats = now;
        return {};
    }
    if (now < *last_stats + *stats_interval) return {};
    std::optional<std::pair<SocketAddr, SocketAddr>> pair;
    if (route) pair = route->second;
    session.snapshot(now, stats, bytes_rx, bytes_tx, pair);
    // Counts from the actual time and not from the planned one, so a late run moves the following
    // snapshots back as well.
    last_stats = now;
    return {};
}

// ---- Output -------------------------------------------------------------------------------

std::expected<std::optional<RtcOutput>, RtcError> Rtc::Inner::poll_dtls() {
    // Cleared before the call, so that the deadline does not fire again unless the instance sets a
    // new one below. A failure here ends the connection.
    if (dtls_timeout && last_now >= *dtls_timeout) {
        dtls_timeout.reset();
        if (auto res = dtls->on_timeout(last_now); !res) {
            alive = false;
            return std::unexpected(dtls_failure(res.error()));
        }
    }
    // The event is held back until the loop stops, so outputs that come after Connected, such as
    // keys, are handled before the caller hears of it.
    bool report_connected = false;
    // Each output ends the round (a datagram to send, a time to wait for), fails it, or is
    // taken and the next one read.
    enum class Then : std::uint8_t { Stop, Next };
    using Step = std::expected<Then, RtcError>;
    const auto take = tavro::Overloaded{
        [&](const dtls_output::Packet& p) -> Step {
            // Copied out because the next call to next_output writes into scratch again. The
            // datagram waits in dtls_out until there is a route.
            dtls_out.emplace_back(scratch.begin(),
                                  scratch.begin() + static_cast<std::ptrdiff_t>(p.len));
            // A deadline in the past makes the next poll run on_timeout and keeps poll_output from
            // asking for a long wait, as this Stop may leave further output unread.
            dtls_timeout = already_happened();
            return Then::Stop;
        },
        [&](const dtls_output::Timeout& t) -> Step {
            dtls_timeout = t.at;
            return Then::Stop;
        },
        [&](const dtls_output::Connected&) -> Step {
            // Reported once, even if the instance says it again.
            if (!dtls_connected) {
                dtls_connected = true;
                report_connected = true;
            }
            return Then::Next;
        },
        [&](const dtls_output::PeerCert& c) -> Step {
            const Sha256Digest digest = provider->sha256_provider->sha256(c.der);
            // Stored before the checks, so it is set even when the certificate is then refused.
            received_fingerprint =
                Fingerprint{"sha-256", std::vector<std::uint8_t>(digest.begin(), digest.end())};
            // Without a fingerprint from signalling there is nothing to tie the certificate to the
            // expected peer, so the connection ends here.
            if (!remote_fingerprint) {
                alive = false;
                return std::unexpected(RtcError::remote_sdp("no a=fingerprint before dtls"));
            }
            // Hashes with the function the peer named in its own fingerprint, which need not be
            // SHA-256.
            const FingerprintCheck check =
                check_peer_fingerprint(*provider->sha256_provider, remote_fingerprint->hash_func,
                                       remote_fingerprint->bytes, c.der);
            if (check != FingerprintCheck::Match) {
                alive = false;
                return std::unexpected(RtcError::remote_sdp("remote fingerprint no match"));
            }
            return Then::Next;
        },
        [&](const dtls_output::KeyingMaterial& k) -> Step {
            if (!dtls_active) fatal("DTLS must be inited by now");
            const bool active = *dtls_active;
            // Both directions come from the same keying material. The last argument is opposite
            // for the two and follows the DTLS role, so swapping it would have each side decrypt
            // with its own sending key.
            session.srtp_rx = SrtpKey::new_(k.suite, *provider, k.material, !active);
            session.srtp_tx = SrtpKey::new_(k.suite, *provider, k.material, active);
            return Then::Next;
        },
        [](const dtls_output::Error& e) -> Step {
            return std::unexpected(RtcError::dtls(DtlsError::io(IoError{e.error.text()})));
        },
        [](const dtls_output::ApplicationData&) -> Step { return Then::Next; }};
    for (;;) {
        TAVRO_TRY(const Then then, std::visit(take, dtls->next_output(scratch)));
        if (then == Then::Stop) break;
    }
    if (report_connected) return RtcOutput{RtcEvent{event::Connected{}}};
    return std::optional<RtcOutput>();
}

// Returns at most one event per call, and none until both SRTP keys exist. The order of the checks
// is the order of priority, and each one clears its own flag or slot so that an event is not given
// twice.
std::optional<RtcEvent> Rtc::Inner::poll_session_event() {
    Session& s = session;
    if (!s.srtp_rx || !s.srtp_tx) return std::nullopt;
    if (s.raw_events && !s.raw_events->empty()) {
        auto rec = std::move(s.raw_events->front());
        s.raw_events->pop_front();
        return RtcEvent{event::RawPacket{std::move(rec)}};
    }
    for (auto& rx : s.streams.rx_streams()) {
        if (rx->ssrc().get() == 0) continue;
        if (rx->take_unpaused()) {
            // A paused stream loses its buffered packets, so an unfinished frame is not joined
            // with what comes after the pause. The event carries the current state and so tells of
            // a pause as well as its end.
            if (rx->paused()) s.discard_frame_buffers(rx->mid(), rx->rid());
            return RtcEvent{event::StreamPaused{rx->mid(), rx->rid(), rx->paused()}};
        }
    }
    if (s.rtp_mode && s.rtp_slot) {
        event::RtpPacket e{std::move(*s.rtp_slot)};
        // Moving from an optional leaves it engaged, so without the reset the slot would be
        // reported again.
        s.rtp_slot.reset();
        return RtcEvent{std::move(e)};
    }
    for (auto& tx : s.streams.tx_streams()) {
        if (auto k = tx->take_keyframe_request())
            return RtcEvent{event::KeyframeRequest{tx->mid(), tx->rid, *k}};
    }
    for (auto& rx : s.streams.rx_streams()) {
        const auto& sr = rx->sender_report();
        if (sr && !sr->reported) {
            rx->mark_sender_report_reported();
            return RtcEvent{event::SenderInfoReceived{rx->mid(), rx->rid(), sr->arrival, sr->info}};
        }
    }
    if (auto remb = s.streams.take_remb())
        return RtcEvent{event::EgressBitrateEstimate{remb->first, remb->second}};
    for (auto& m : s.medias) {
        // A media with both flags set gives MediaAdded first, and MediaChanged on a later call.
        if (m.announce) {
            m.announce = false;
            return RtcEvent{event::MediaAdded{m.mid, m.kind, m.direction}};
        }
        if (m.changed) {
            m.changed = false;
            return RtcEvent{event::MediaChanged{m.mid, m.direction}};
        }
    }
    return std::nullopt;
}

// Call it until it returns a Timeout, since each call gives a single item. Events come before
// datagrams, and the wait is worked out only when nothing else is ready.
std::expected<RtcOutput, RtcError> Rtc::poll_output() {
    Inner& r = *inner_;
    if (!r.alive) return RtcOutput{RtcOutput::Timeout{not_happening()}};
    const SeededRngScope scope(r.seeded());

    // Only a state change leaves the loop. The other events update the route or the address list,
    // and the next one is read.
    while (auto ev = r.ice.poll_event()) {
        using Out = std::optional<RtcOutput>;
        Out out = std::visit(
            tavro::Overloaded{
                [](const AgentEvent::StateChange& s) -> Out {
                    return RtcOutput{RtcEvent{event::IceStateChanged{s.state}}};
                },
                [&](const AgentEvent::NominatedSend& n) -> Out {
                    // A later nomination replaces the route, and from then on DTLS and media go to
                    // the new pair.
                    r.route = std::make_pair(n.protocol, std::make_pair(n.source, n.destination));
                    return std::nullopt;
                },
                [&](const AgentEvent::DiscoveredRecv& d) -> Out {
                    r.discovered.emplace_back(d.protocol, d.source);
                    while (r.discovered.size() > kMaxDiscovered) r.discovered.pop_front();
                    return std::nullopt;
                },
                [](const AgentEvent::LocalCredentials&) -> Out { return std::nullopt; }},
            ev->value);
        if (out) return std::move(*out);
    }

    // Runs before the session is polled, so keys found in this round already count below.
    // Datagrams made here are only queued; what comes back is the Connected event.
    TAVRO_TRY(auto dtls, r.poll_dtls());
    if (dtls) return std::move(*dtls);

    if (auto e = r.session.take_estimate_report())
        return RtcOutput{RtcEvent{event::EgressBitrateEstimate{std::nullopt, *e}}};

    if (auto ev = r.poll_session_event()) return RtcOutput{std::move(*ev)};

    // In RTP mode packets go out through poll_session_event, one by one, and no frames are
    // assembled.
    if (!r.session.rtp_mode) {
        if (auto frame = r.session.poll_media_data()) {
            if (!*frame) return std::unexpected(std::move(frame->error()));
            return RtcOutput{RtcEvent{std::move(**frame)}};
        }
    }

    if (!r.stats.empty()) {
        RtcEvent e = std::move(r.stats.front());
        r.stats.pop_front();
        return RtcOutput{std::move(e)};
    }

    // ICE datagrams carry their own addresses, so they can go out before a route exists, as they
    // must for one to be found.
    if (auto t = r.ice.poll_transmit()) {
        r.bytes_tx += t->contents.size();
        return RtcOutput{
            OutgoingDatagram{t->protocol, t->source, t->destination, std::move(t->contents)}};
    }

    // Without a route no RTCP can be sent, so it is cleared. Handshake datagrams stay in dtls_out
    // and go out once a pair is nominated.
    if (!r.route) {
        r.session.clear_rtcp();
    } else {
        // Handshake datagrams go ahead of media. send reads the route without a check, so both
        // calls must stay inside this branch.
        if (!r.dtls_out.empty()) {
            std::vector<std::uint8_t> d = std::move(r.dtls_out.front());
            r.dtls_out.pop_front();
            return r.send(std::move(d));
        }
        if (auto p = r.session.poll_packet(r.last_now)) return r.send(std::move(*p));
    }

    // Takes the earliest of the DTLS, ICE, session and statistics deadlines, where an unset one
    // does not count.
    std::optional<Instant> at = r.dtls_timeout;
    auto consider = [&](std::optional<Instant> c) {
        if (c && (!at || *c < *at)) at = c;
    };
    consider(r.ice.next_wakeup());
    auto [session_at, reason] = r.session.next_timeout();
    // This is the session's own reason, stored even when another deadline turns out to be earlier.
    r.session.last_timeout_reason = reason;
    consider(session_at);
    if (r.stats_interval && r.last_stats) consider(*r.last_stats + *r.stats_interval);
    Instant t = at.value_or(not_happening());
    // An overdue deadline becomes last_now, so the caller is not handed a time before the last one
    // it gave.
    if (t < r.last_now) t = r.last_now;
    return RtcOutput{RtcOutput::Timeout{t}};
}

// ---- Direct setup -------------------------------------------------------------------------

void Rtc::set_desired_bitrate(Bitrate bitrate) {
    // Has no effect when the session was set up without bandwidth estimation.
    if (inner_->session.bwe) inner_->session.bwe->set_desired_bitrate(bitrate);
}

void DirectChange::set_peer_fingerprint(Fingerprint fp) {
    // Must be set before the peer's certificate is read in poll_dtls, which otherwise ends the
    // connection.
    rtc_.inner_->remote_fingerprint = std::move(fp);
}

// Starts the handshake as the DTLS client. A second call does nothing, since the role is already
// set.
std::expected<void, RtcError> DirectChange::begin_dtls() {
    Rtc::Inner& r = *rtc_.inner_;
    if (r.dtls_active) return {};
    const SeededRngScope scope(r.seeded());
    // Lets handle_datagram pass on DTLS input and later picks the key for each direction, so it
    // must agree with the role given to set_client.
    r.dtls_active = true;
    r.dtls->set_client(true);
    // Uses last_now, which is the start time until timers have run. The resulting datagrams are
    // fetched by poll_output.
    if (auto res = r.dtls->on_timeout(r.last_now); !res)
        return std::unexpected(dtls_failure(res.error()));
    (void)r.dtls->receive(ByteView());
    return {};
}

IceCredentials DirectChange::own_ice_credentials() const {
    return rtc_.inner_->ice.local_credentials();
}

Media& DirectChange::add_media(Mid mid, MediaType kind) {
    const SeededRngScope scope(rtc_.inner_->seeded());
    return rtc_.inner_->session.add_media(mid, kind);
}

// The media must have been added first; an unknown mid is fatal. The rtx stream and the rid are
// set only when given.
StreamTx& DirectChange::declare_stream_tx(Ssrc ssrc, std::optional<Ssrc> rtx, Mid mid,
                                          std::optional<Rid> rid) {
    Session& s = rtc_.inner_->session;
    const SeededRngScope scope(rtc_.inner_->seeded());
    Media* m = s.media(mid);
    if (!m) fatal("No media declared for mid: " + mid.to_string());
    // Audio and video have separate limits for the send buffer, so the kind of the media decides.
    const std::size_t max = m->kind == MediaType::Audio ? s.send_buffer_audio : s.send_buffer_video;
    StreamTx& tx = s.streams.declare_stream_tx(ssrc, mid, m->kind, max);
    if (rtx) tx.set_rtx(*rtx);
    if (rid) tx.rid = rid;
    tx.codecs = s.codecs;
    return tx;
}

void DirectChange::declare_stream_rx(Mid mid, Ssrc ssrc, std::optional<Ssrc> rtx,
                                     std::optional<Rid> rid) {
    Session& s = rtc_.inner_->session;
    // As for sending, the media has to exist before a stream can be tied to it.
    if (!s.media(mid)) fatal("No media declared for mid: " + mid.to_string());
    s.streams.add_receive_stream(ssrc, rtx, rid, mid, false);
}

StreamTx* DirectChange::stream_tx(Ssrc ssrc) {
    return rtc_.inner_->session.streams.tx(ssrc);
}

}  // namespace rilk

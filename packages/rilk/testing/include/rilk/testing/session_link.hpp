/*
 * Output from both sides is queued in `to_peer` and `to_rtc` by `drain_rtc` and `drain_peer`, and
 * `run_until` delivers it through `peer_receive` and `feed_rtc`. Once both queues are empty,
 * `run_until` moves `now` to the nearest deadline and fires the timers there, so a test runs
 * without real waiting. What arrives collects in `events`, `peer_rtp` and `peer_rtcp`. A test
 * first gets keys through `connect` or `connect_with_keys`, because `peer_packet` and
 * `peer_rtcp_packet` dereference `peer_srtp_tx`. The packets those two build are returned, not
 * queued, and reach the session through `feed_rtc`.
 */
#pragma once
// An in-memory link between one Rtc (the DTLS client) and a scripted peer built from the
// transport's parts (a controlling ICE agent, a DTLS server instance, SRTP contexts), on a
// virtual clock. Datagrams can be dropped or altered on the way.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "rilk/rtc.hpp"
#include "rilk/rtp/srtp.hpp"
#include "rilk/testing/rtc_test_access.hpp"

namespace rilk::testing {

enum class Dir { ToPeer, ToRtc };

// An RTP packet that the peer managed to unprotect: the header as parsed with `peer_ids` and the
// decrypted payload.
struct PeerRtp {
    RtpHeader header;
    std::vector<std::uint8_t> payload;
};

struct SessionLink {
    // Both addresses are named from the session's point of view, so the peer's own candidate is
    // `remote` and its packets travel from `remote` to `local`.
    SocketAddr local = *SocketAddr::parse("10.0.0.1:4000");
    SocketAddr remote = *SocketAddr::parse("10.0.0.2:5000");
    // The real clock is read once to get a valid Instant; later times are computed from `now`,
    // which `run_until` advances.
    Instant start = std::chrono::steady_clock::now();
    Instant now = start;

    std::shared_ptr<const CryptoProvider> provider = CryptoProvider::new_default();
    std::optional<Rtc> rtc;
    // The deadline from the latest `drain_rtc`, which sets it on each of its ways out; this is why
    // `run_until` need not clear it after firing.
    std::optional<Instant> rtc_timeout;

    // The peer.
    IceAgent peer_ice;
    std::unique_ptr<DtlsInstance> peer_dtls;
    std::optional<Instant> peer_dtls_timeout;
    // Unprotects with the client's key, since the session is the DTLS client; `peer_srtp_tx`
    // protects with the server's. Both stay empty until keys exist, and `peer_receive` drops RTP
    // and RTCP until then.
    std::optional<SrtpState> peer_srtp_rx;
    std::optional<SrtpState> peer_srtp_tx;
    Fingerprint peer_fingerprint;
    bool peer_dtls_done = false;
    std::optional<dtls_output::KeyingMaterial> peer_keys;  // as the peer's handshake gave them
    // The peer reads and writes header extensions with these ids, so a session configured with
    // another mapping needs the same one set here.
    ExtensionIds peer_ids = ExtensionIds::default_mapping();

    // What each side got.
    std::vector<RtcEvent> events;
    std::vector<PeerRtp> peer_rtp;
    std::vector<RtcpPacket> peer_rtcp;
    // `feed_rtc`, `drain_rtc` and `run_until` keep the first error and ignore later ones, so the
    // root cause is not hidden by its consequences.
    std::optional<RtcError> error;

    // Return false to drop a datagram.
    std::function<bool(Dir, std::vector<std::uint8_t>&)> filter;

    // Datagrams under way. The filter runs on delivery, not when they are queued here.
    std::deque<std::vector<std::uint8_t>> to_peer;
    std::deque<std::vector<std::uint8_t>> to_rtc;

    // `peer_cert`: the peer's certificate instead of a fresh one; `peer_dtls_on` false leaves
    // the peer without a DTLS instance (for connect_with_keys).
    explicit SessionLink(RtcConfig config = RtcConfig::new_().set_rtp_mode(true),
                         std::optional<DtlsCert> peer_cert = std::nullopt,
                         bool peer_dtls_on = true) {
        // Overwrites the provider of the passed config, so that the session and the peer work with
        // the same one.
        config.crypto_provider = provider;
        rtc.emplace(std::move(config).create_rtc(now));
        // The peer takes the controlling role, leaving the controlled one to the session.
        peer_ice.set_controlling(true);
        DtlsCert cert =
            peer_cert ? std::move(*peer_cert) : *provider->dtls_provider->generate_certificate();
        if (peer_dtls_on) {
            peer_dtls = std::move(
                *provider->dtls_provider->create_dtls_instance(cert, now, DtlsVersion::Dtls12));
            peer_dtls->set_client(false);
        }
        // Computed even without a DTLS instance, because `connect_with_keys` still hands this
        // fingerprint to the session.
        const Sha256Digest d = provider->sha256_provider->sha256(cert.certificate);
        peer_fingerprint = Fingerprint{"sha-256", {d.begin(), d.end()}};

        // Each agent gets its own address, the other's address and the other's credentials
        // directly, which stands in for the offer and answer exchange.
        IceAgent& ice = rtc->ice_agent();
        ice.add_own_candidate(Candidate::host(local));
        ice.add_peer_candidate(Candidate::host(remote));
        ice.set_peer_credentials(peer_ice.local_credentials());
        peer_ice.add_own_candidate(Candidate::host(remote));
        peer_ice.add_peer_candidate(Candidate::host(local));
        peer_ice.set_peer_credentials(rtc->direct_api().own_ice_credentials());
    }

    // The usual set-up: expected fingerprint, DTLS as client.
    void begin(std::optional<Fingerprint> expected = std::nullopt) {
        // Passing an `expected` that differs from the hash of the peer's certificate sets up a
        // fingerprint mismatch. No datagram moves until `run_until` is called.
        rtc->direct_api().set_peer_fingerprint(expected ? *expected : peer_fingerprint);
        auto r = rtc->direct_api().begin_dtls();
        if (!r) error = r.error();
    }

    void feed_rtc(std::vector<std::uint8_t> bytes) {
        // The filter sees the bytes before they are classified, so what it alters is what the
        // session gets. Datagrams that cannot be classified are dropped silently.
        if (filter && !filter(Dir::ToRtc, bytes)) return;
        auto contents = DatagramContents::classify(bytes);
        if (!contents) return;
        auto r = rtc->handle_input(RtcInput::incoming(
            now, IncomingDatagram{Protocol::Udp, remote, local, std::move(*contents)}));
        if (!r && !error) error = r.error();
    }

    // Polls until the session answers with a timeout, which means it has nothing more to send or
    // report for now.
    void drain_rtc() {
        for (;;) {
            auto out = rtc->poll_output();
            if (!out) {
                if (!error) error = out.error();
                // After a failed poll the deadline is put an hour ahead, so a session in error
                // does not hold the clock at `now`.
                rtc_timeout = now + std::chrono::hours(1);
                return;
            }
            if (auto* t = out->timeout()) {
                rtc_timeout = t->at;
                return;
            }
            if (auto* s = out->send()) {
                to_peer.push_back(std::move(s->contents));
                continue;
            }
            events.push_back(std::move(*out->event()));
        }
    }

    void peer_receive(std::vector<std::uint8_t> bytes) {
        if (filter && !filter(Dir::ToPeer, bytes)) return;
        auto contents = DatagramContents::classify(bytes);
        if (!contents) return;
        if (auto* stun = std::get_if<StunMessage>(&contents->value)) {
            peer_ice.handle_packet(now, *stun, local, remote, Protocol::Udp);
        } else if (std::holds_alternative<DatagramContents::Dtls>(contents->value)) {
            if (peer_dtls) (void)peer_dtls->receive(bytes);
        } else if (std::holds_alternative<DatagramContents::Rtp>(contents->value)) {
            // RTP that overtakes the end of the handshake is dropped here, as on a real peer
            // without keys.
            if (!peer_srtp_rx) return;
            auto h = RtpHeader::parse(bytes, peer_ids);
            if (!h) return;
            // The peer sees few packets per stream: the 16-bit number is the index here.
            auto p = peer_srtp_rx->unprotect_rtp(bytes, h->header_len, h->sequence_number);
            if (p) peer_rtp.push_back(PeerRtp{*h, std::move(*p)});
        } else if (std::holds_alternative<DatagramContents::Rtcp>(contents->value)) {
            if (!peer_srtp_rx) return;
            auto c = peer_srtp_rx->unprotect_rtcp(bytes);
            if (!c) return;
            std::deque<RtcpPacket> ps;
            RtcpPacket::read_compound(*c, ps);
            for (auto& p : ps) peer_rtcp.push_back(std::move(p));
        }
    }

    void drain_peer() {
        while (auto t = peer_ice.poll_transmit()) to_rtc.push_back(std::move(t->contents));
        // The peer's ICE events are not used; they are polled just to empty its queue.
        while (peer_ice.poll_event()) {
        }
        if (!peer_dtls) return;
        // The DTLS instance writes each packet to the front of this buffer, so the bytes are
        // copied out before the next call reuses it.
        std::vector<std::uint8_t> scratch(2000);
        for (;;) {
            DtlsOutput o = peer_dtls->next_output(scratch);
            if (auto* p = std::get_if<dtls_output::Packet>(&o)) {
                to_rtc.emplace_back(scratch.begin(),
                                    scratch.begin() + static_cast<std::ptrdiff_t>(p->len));
                continue;
            }
            // A timeout is the one output that ends the loop. The others, keys and the connected
            // notice among them, are taken and polling goes on.
            if (auto* t = std::get_if<dtls_output::Timeout>(&o)) {
                peer_dtls_timeout = t->at;
                break;
            }
            if (auto* k = std::get_if<dtls_output::KeyingMaterial>(&o)) {
                peer_keys = *k;
                // The last argument picks the client's key (true) or the server's (false),
                // mirroring `RtcTestAccess::install` on the session's side.
                peer_srtp_rx = SrtpKey::new_(k->suite, *provider, k->material, true);
                peer_srtp_tx = SrtpKey::new_(k->suite, *provider, k->material, false);
            }
            if (std::holds_alternative<dtls_output::Connected>(o)) peer_dtls_done = true;
        }
    }

    // Moves datagrams and time until `until`, or until nothing is left to do.
    void run_until(Instant until) {
        // The bound stops a test whose two sides keep answering each other or keep asking for a
        // timeout at `now`; the loop then ends without an error.
        for (int guard = 0; guard < 100000; ++guard) {
            drain_rtc();
            drain_peer();
            // Delivery takes no virtual time. The loop starts over afterwards so that replies are
            // drained and delivered before the clock moves.
            if (!to_peer.empty() || !to_rtc.empty()) {
                while (!to_peer.empty()) {
                    auto b = std::move(to_peer.front());
                    to_peer.pop_front();
                    peer_receive(std::move(b));
                }
                while (!to_rtc.empty()) {
                    auto b = std::move(to_rtc.front());
                    to_rtc.pop_front();
                    feed_rtc(std::move(b));
                }
                continue;
            }
            Instant next = until;
            if (rtc_timeout) next = std::min(next, *rtc_timeout);
            if (auto w = peer_ice.next_wakeup()) next = std::min(next, *w);
            if (peer_dtls_timeout) next = std::min(next, *peer_dtls_timeout);
            // An overdue deadline fires at `now` instead of turning the clock back. With `now` at
            // 0 ms, `until` at 50 ms and a single timer at 20 ms that is not set again, the clock
            // goes to 20 ms and then to 50 ms.
            if (next < now) next = now;
            if (next > until || (next == until && now == until)) return;
            now = next;
            if (rtc_timeout && now >= *rtc_timeout) {
                auto r = rtc->handle_input(RtcInput::timeout(now));
                if (!r && !error) error = r.error();
            }
            peer_ice.handle_timeout(now);
            if (peer_dtls_timeout && now >= *peer_dtls_timeout) {
                // Cleared before the call; the next `drain_peer` stores the new deadline.
                peer_dtls_timeout.reset();
                (void)peer_dtls->on_timeout(now);
            }
            // Timers that fire exactly at `until` may produce output, so both sides are drained
            // once more. If datagrams came out, another round delivers them before returning.
            if (now == until) {
                drain_rtc();
                drain_peer();
                if (to_peer.empty() && to_rtc.empty()) return;
            }
        }
    }
    void run_for(Duration d) { run_until(now + d); }

    // Runs until ICE, DTLS and SRTP are up on both sides (at most 10 virtual seconds).
    bool connect() {
        begin();
        for (int i = 0; i < 200 && !(rtc->is_connected() && peer_srtp_tx); ++i)
            run_for(std::chrono::milliseconds(50));
        // The peer's keys are checked too, since a connected session alone does not prove that
        // `peer_packet` can be used.
        return rtc->is_connected() && peer_srtp_tx.has_value();
    }

    // Connects with SRTP keys kept from an earlier handshake: ICE runs, DTLS does not (the
    // peer's DTLS never hears from the session).
    bool connect_with_keys(const dtls_output::KeyingMaterial& keys) {
        rtc->direct_api().set_peer_fingerprint(peer_fingerprint);
        RtcTestAccess::use_keys(*rtc, keys.suite, keys.material);
        peer_srtp_rx = SrtpKey::new_(keys.suite, *provider, keys.material, true);
        peer_srtp_tx = SrtpKey::new_(keys.suite, *provider, keys.material, false);
        // The present filter is kept inside the new one, so a test's own filter must be set before
        // this call; assigning `filter` later would let DTLS through again.
        auto inner = filter;
        filter = [inner](Dir dir, std::vector<std::uint8_t>& b) {
            // First bytes 20 to 63 mark DTLS when it shares a port with STUN and RTP. STUN starts
            // lower and RTP and RTCP higher, so both pass.
            if (dir == Dir::ToPeer && !b.empty() && b[0] >= 20 && b[0] <= 63) return false;
            return !inner || inner(dir, b);
        };
        for (int i = 0; i < 200 && !rtc->is_connected(); ++i)
            run_for(std::chrono::milliseconds(50));
        return rtc->is_connected();
    }

    // An SRTP packet from the peer.
    std::vector<std::uint8_t> peer_packet(Ssrc ssrc, Pt pt, std::uint16_t seq, std::uint32_t ts,
                                          std::vector<std::uint8_t> payload, ExtensionSet ext = {},
                                          std::optional<std::uint64_t> index = std::nullopt) {
        RtpHeader h;
        h.payload_type = pt;
        h.sequence_number = seq;
        h.timestamp = ts;
        h.ssrc = ssrc;
        h.ext_vals = std::move(ext);
        h.has_extension = true;
        std::vector<std::uint8_t> buf(2000);
        const std::size_t hl = h.write_to(buf, peer_ids);
        // Header and payload together must fit into the 2000 bytes of `buf`, as the copy itself
        // has no bound.
        std::copy(payload.begin(), payload.end(), buf.begin() + static_cast<std::ptrdiff_t>(hl));
        buf.resize(hl + payload.size());
        // The index is the sequence number extended by the rollover count. After one wrap,
        // sequence number 5 needs index 65536 + 5 = 65541; the default suits streams that have not
        // wrapped.
        return peer_srtp_tx->protect_rtp(buf, hl, index.value_or(seq));
    }

    // An SRTCP compound from the peer.
    std::vector<std::uint8_t> peer_rtcp_packet(const std::vector<RtcpPacket>& packets) {
        std::vector<std::uint8_t> buf(1500);
        std::size_t off = 0;
        // Each packet is written right behind the previous one, and `off` ends as the compound's
        // length.
        for (const auto& p : packets) off += p.write_to(std::span(buf).subspan(off));
        buf.resize(off);
        return peer_srtp_tx->protect_rtcp(buf);
    }

    // The pointers lead into `events`, so they become invalid when a later run appends to it or a
    // test clears it.
    template <class T>
    std::vector<const T*> events_of() const {
        std::vector<const T*> out;
        for (const auto& e : events) {
            if (auto* v = e.get_if<T>()) out.push_back(v);
        }
        return out;
    }
};

}  // namespace rilk::testing

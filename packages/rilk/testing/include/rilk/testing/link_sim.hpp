/*
 * Runs everything off one clock: run_until jumps to the earliest due event, and step delivers
 * packets, writes frames, sends feedback, fires timers and then drains both sessions. Packets from
 * a go through enqueue_forward, which turns queueing, loss and delay into an arrival time in
 * in_flight_; packets from b and the feedback reports enter the same map with just the delay
 * added. observe_at_b notes what arrives at b, and send_feedback turns those notes into reports to
 * a. The estimates a then emits set app_rate_, which sizes the next frames and closes the loop.
 */
#pragma once
// Two session objects over a simulated link on a virtual clock. The forward path (sender to
// receiver) has a bottleneck: a rate, a FIFO with a byte limit, random loss, a propagation
// delay that can step, and optional cross traffic sharing the queue. The return path only
// delays. The sender runs the bandwidth estimator and writes video at the rate its estimate
// events allow; a feedback writer beside the receiver reports the transport-wide sequence
// numbers that reached it, as a receiving browser would.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "rilk/rtc.hpp"
#include "rilk/rtp/srtp.hpp"
#include "rilk/testing/rtc_test_access.hpp"

namespace rilk::testing {

// The functions are called as each packet enters the queue, with the time since the start, so a
// change affects later packets and not those already scheduled. The rate must stay above zero
// because service time divides by it.
struct LinkProfile {
    // Bottleneck rate at a given time (bit/s).
    std::function<double(Duration since_start)> rate = [](Duration) { return 2e6; };
    // A probability from 0 to 1, applied to the sender's packets and not to cross traffic.
    double loss = 0.0;                               // random loss on the forward path
    // At the default 2 Mbit/s, 60,000 bytes take 240 ms to drain, which bounds the queueing delay.
    std::size_t queue_bytes = 60'000;                // the bottleneck's buffer
    Duration delay = std::chrono::milliseconds(20);  // one-way propagation
    std::function<Duration(Duration since_start)> delay_step = [](Duration) {
        return Duration::zero();
    };
    double cross_traffic = 0.0;  // bit/s of other packets through the same queue
};

// Taken for the sender's packets that the queue accepted; tail drops and cross traffic leave no
// sample. The delay is the wait before service and leaves out the packet's own sending time.
struct LinkSample {
    Duration at{0};
    double queue_delay_ms = 0;  // of the packet that entered the queue at `at`
};

class LinkSim {
  public:
    static constexpr Pt VP8{96};
    static constexpr Pt VP8_RTX{97};

    LinkProfile profile;
    // Declared ahead of now and the private schedule times, whose initializers read it; members
    // are initialized in declaration order.
    Instant start = std::chrono::steady_clock::now();
    Instant now = start;
    std::optional<Rtc> a;  // sender, with bandwidth estimation
    std::optional<Rtc> b;  // receiver
    // Estimate events seen by the sender, in order.
    std::vector<std::pair<Duration, double>> estimates;
    std::vector<LinkSample> queue_samples;
    std::vector<PeerStats> a_stats;
    double app_cap = 10e6;   // the source never writes more than this
    double app_share = 1.0;  // of the latest estimate
    Duration feedback_every = std::chrono::milliseconds(50);

    explicit LinkSim(LinkProfile p, Bitrate initial = Bitrate::mbps(1),
                     Bitrate desired = Bitrate::mbps(2.5), std::uint64_t seed = 1)
        : profile(std::move(p)), rng_(seed) {
        RtcConfig ca = RtcConfig::new_().set_rtp_mode(true).set_initial_bitrate(initial);
        ca.set_stats_interval(std::chrono::seconds(1));
        // Fixed seeds make the random draws repeatable, and the + 1 keeps the two sessions from
        // sharing one seed.
        RtcConfigTestAccess::set_random_seed(ca, seed);
        RtcConfig cb = RtcConfig::new_().set_rtp_mode(true);
        RtcConfigTestAccess::set_random_seed(cb, seed + 1);
        a.emplace(std::move(ca).create_rtc(now));
        b.emplace(std::move(cb).create_rtc(now));
        a->set_desired_bitrate(desired);
        // Until the first estimate arrives, the source writes at the initial bitrate.
        app_rate_ = initial.bps;

        const SocketAddr aa = *SocketAddr::parse("10.0.0.1:4000");
        const SocketAddr ba = *SocketAddr::parse("10.0.0.2:5000");
        a_addr_ = aa;
        b_addr_ = ba;
        // ICE needs one controlling side, so only a is told to take that role. Candidates and
        // credentials are then handed across directly, each side getting the other's, in place of
        // signalling.
        a->ice_agent().set_controlling(true);
        a->ice_agent().add_own_candidate(Candidate::host(aa));
        a->ice_agent().add_peer_candidate(Candidate::host(ba));
        b->ice_agent().add_own_candidate(Candidate::host(ba));
        b->ice_agent().add_peer_candidate(Candidate::host(aa));
        a->ice_agent().set_peer_credentials(b->direct_api().own_ice_credentials());
        b->ice_agent().set_peer_credentials(a->direct_api().own_ice_credentials());

        // Both sessions and the separate feedback context start from the same bytes, or neither
        // end could authenticate what the other sent. The two calls differ because the sessions
        // take opposite roles with the shared keys.
        KeyingMaterial keys;
        for (int i = 0; i < 60; ++i) keys.bytes.push_back(static_cast<std::uint8_t>(i * 7 + 3));
        RtcTestAccess::use_keys(*a, SrtpSuite::Aes128CmSha1_80, keys);
        RtcTestAccess::use_server_keys(*b, SrtpSuite::Aes128CmSha1_80, keys);
        provider_ = CryptoProvider::new_default();
        feedback_srtp_ = SrtpKey::new_(SrtpSuite::Aes128CmSha1_80, *provider_, keys, false);

        // Mid and both SSRCs must match between the two declarations, so that b assigns what a
        // writes to its declared stream.
        auto da = a->direct_api();
        da.add_media(Mid::from("v"), MediaType::Video);
        tx_ = &da.declare_stream_tx(Ssrc(0xA1), Ssrc(0xA2), Mid::from("v"), std::nullopt);
        auto db = b->direct_api();
        db.add_media(Mid::from("v"), MediaType::Video);
        db.declare_stream_rx(Mid::from("v"), Ssrc(0xA1), Ssrc(0xA2), std::nullopt);
        ids_ = ExtensionIds::default_mapping();
    }

    Duration elapsed() const { return now - start; }

    // The latest estimate the sender reported (its initial bitrate before any).
    double estimate() const { return estimates.empty() ? app_rate_ : estimates.back().second; }

    // The limit counts from start, not from the previous call: run_until(1 s) followed by
    // run_until(3 s) simulates two more seconds, and a limit already passed does nothing.
    void run_until(Duration until) {
        const Instant end = start + until;
        while (now < end) {
            Instant next = end;
            if (a_timeout_) next = std::min(next, *a_timeout_);
            if (b_timeout_) next = std::min(next, *b_timeout_);
            if (!in_flight_.empty()) next = std::min(next, in_flight_.begin()->first);
            next = std::min(next, next_frame_);
            next = std::min(next, next_feedback_);
            if (profile.cross_traffic > 0) next = std::min(next, next_cross_);
            // A session may ask for a time already past; the clock must not go backwards.
            if (next < now) next = now;
            if (next == now) {
                if (++same_ > 10000) {
                    // A session that wants its timer at the same instant over and over
                    // would spin its driver: fail loudly instead of hanging.
                    std::fprintf(stderr, "sessions stuck at %.6f s, sender's reason %u\n",
                                 std::chrono::duration<double>(now - start).count(),
                                 a->last_timeout_reason());
                    std::abort();
                }
            } else {
                same_ = 0;
            }
            // The clock moves before the step, so all that step does is stamped with the event's
            // own time.
            now = next;
            step();
        }
    }

  private:
    // One packet under way in either direction. Empty bytes stand for cross traffic, which takes
    // up the queue but is handed to no session.
    struct Flight {
        bool to_b = true;
        std::vector<std::uint8_t> bytes;
    };

    // Input comes first and draining last, so the packets and timeouts collected reflect
    // everything that happened at this instant. Anything that falls due at the same instant during
    // the drain is picked up by the next pass of run_until.
    void step() {
        // Deliveries due.
        while (!in_flight_.empty() && in_flight_.begin()->first <= now) {
            Flight f = std::move(in_flight_.begin()->second);
            in_flight_.erase(in_flight_.begin());
            if (f.bytes.empty()) continue;  // cross traffic
            if (f.to_b) {
                // Noted before the session sees the packet, so the feedback does not depend on how
                // b handles it.
                observe_at_b(f.bytes);
                feed(*b, f.bytes, a_addr_, b_addr_);
            } else {
                feed(*a, f.bytes, b_addr_, a_addr_);
            }
        }
        if (now >= next_frame_) {
            write_frame();
            next_frame_ = now + FRAME;
        }
        if (now >= next_feedback_) {
            send_feedback();
            next_feedback_ = now + feedback_every;
        }
        if (profile.cross_traffic > 0 && now >= next_cross_) {
            enqueue_forward({}, 1200);
            // One 1200-byte packet is 9600 bits, so cross traffic of 1 Mbit/s enters a packet
            // every 9.6 ms.
            next_cross_ =
                now + Duration(static_cast<std::int64_t>(1200 * 8 / profile.cross_traffic * 1e9));
        }
        if (a_timeout_ && now >= *a_timeout_) (void)a->handle_input(RtcInput::timeout(now));
        if (b_timeout_ && now >= *b_timeout_) (void)b->handle_input(RtcInput::timeout(now));
        drain(*a, true);
        drain(*b, false);
    }

    void feed(Rtc& r, const std::vector<std::uint8_t>& bytes, SocketAddr from, SocketAddr to) {
        auto c = DatagramContents::classify(bytes);
        if (!c) return;
        (void)r.handle_input(
            RtcInput::incoming(now, IncomingDatagram{Protocol::Udp, from, to, std::move(*c)}));
    }

    // Polls until the session reports its next timeout, which ends the round. Stopping earlier
    // would leave packets unsent and the stored timeout out of date.
    void drain(Rtc& r, bool is_a) {
        for (;;) {
            auto out = r.poll_output();
            if (!out) return;
            if (auto* t = out->timeout()) {
                (is_a ? a_timeout_ : b_timeout_) = t->at;
                return;
            }
            if (auto* s = out->send()) {
                if (is_a) {
                    enqueue_forward(std::move(s->contents), 0);
                } else {
                    in_flight_.emplace(now + profile.delay, Flight{false, std::move(s->contents)});
                }
                continue;
            }
            // Events from b are discarded; from here on only the sender's matter.
            if (!is_a) continue;
            const RtcEvent& e = *out->event();
            // An estimate that names a mid is passed over; one without it is recorded and becomes
            // the source's new rate.
            if (auto* est = e.get_if<event::EgressBitrateEstimate>(); est && !est->mid) {
                estimates.emplace_back(elapsed(), est->bitrate.bps);
                app_rate_ = est->bitrate.bps;
            } else if (auto* ps = e.get_if<PeerStats>()) {
                a_stats.push_back(*ps);
            }
        }
    }

    // The bottleneck: tail drop at the byte limit, FIFO service at the current rate.
    void enqueue_forward(std::vector<std::uint8_t> bytes, std::size_t filler) {
        const std::size_t size = bytes.empty() ? filler : bytes.size();
        const bool real = !bytes.empty();
        const double rate = profile.rate(elapsed());
        // An idle link earns no credit: without this, a packet after a pause would be served in
        // the past.
        if (busy_until_ < now) busy_until_ = now;
        const double backlog_s = std::chrono::duration<double>(busy_until_ - now).count();
        // The backlog is kept as time and converted at the current rate: 100 ms is 25,000 bytes at
        // 2 Mbit/s.
        const double backlog_bytes = backlog_s * rate / 8;
        if (backlog_bytes + static_cast<double>(size) > static_cast<double>(profile.queue_bytes))
            return;
        if (real) queue_samples.push_back(LinkSample{elapsed(), backlog_s * 1000});
        // Service starts when the queue ahead has drained; 1100 bytes at 2 Mbit/s add 4.4 ms.
        busy_until_ +=
            Duration(static_cast<std::int64_t>(static_cast<double>(size) * 8 / rate * 1e9));
        // Loss comes after service, so a lost packet has still used its share of the bottleneck.
        // Cross traffic draws no random number, which leaves the sequence of draws to the sender's
        // packets.
        if (real && profile.loss > 0 && uniform_(rng_) < profile.loss) return;
        const Instant arrive = busy_until_ + profile.delay + profile.delay_step(elapsed());
        // No reordering: a packet never overtakes the one before it.
        const Instant at = std::max(arrive, last_arrival_);
        last_arrival_ = at;
        in_flight_.emplace(at, Flight{true, std::move(bytes)});
    }

    void write_frame() {
        if (!a->is_connected()) return;
        const double rate = std::min(app_cap, app_rate_ * app_share);
        // Payload bytes for one frame interval: 1 Mbit/s gives 4166, sent as three packets of 1100
        // and one of 866. A rate of zero writes no packet.
        std::size_t bytes =
            static_cast<std::size_t>(rate * std::chrono::duration<double>(FRAME).count() / 8);
        // 3000 ticks are a thirtieth of a second on the 90 kHz RTP video clock. Frames skipped
        // before the connection do not advance the count.
        std::uint32_t ts = static_cast<std::uint32_t>(frame_no_ * 3000);
        ++frame_no_;
        while (bytes > 0) {
            const std::size_t n = std::min<std::size_t>(bytes, 1100);
            bytes -= n;
            ExtensionSet ext;
            (void)tx_->write_rtp(VP8, seq_++, ts, now, bytes == 0, ext, true,
                                 std::vector<std::uint8_t>(n, 0x42));
        }
        (void)a->handle_input(RtcInput::timeout(now));
    }

    // The transport-wide numbers that reached the receiver, reported as a browser would.
    void observe_at_b(const std::vector<std::uint8_t>& bytes) {
        auto c = DatagramContents::classify(bytes);
        if (!c || !std::holds_alternative<DatagramContents::Rtp>(c->value)) return;
        // SRTP leaves the RTP header readable, so the number can be taken without decrypting the
        // packet. ids_ must agree with the extension mapping a writes with.
        auto h = RtpHeader::parse(bytes, ids_);
        if (!h || !h->ext_vals.transport_cc) return;
        const std::uint16_t s = *h->ext_vals.transport_cc;
        std::uint64_t ext = s;
        if (highest_) {
            // Extends the 16-bit number by its signed distance from the highest seen: after 65535,
            // a 2 is 3 ahead and becomes 65538, while a number slightly behind gives a negative
            // distance.
            const std::int64_t d =
                static_cast<std::int16_t>(static_cast<std::uint16_t>(s - (*highest_ & 0xFFFF)));
            ext = static_cast<std::uint64_t>(static_cast<std::int64_t>(*highest_) + d);
        }
        // Reporting starts at the first number that arrives, so losses before it go unreported.
        if (!next_report_) next_report_ = ext;
        if (ext < *next_report_) return;  // already reported as lost
        arrivals_[ext] = now;
        highest_ = highest_ ? std::max(*highest_, ext) : ext;
    }

    void send_feedback() {
        if (!highest_ || !next_report_ || *next_report_ > *highest_) return;
        const std::uint64_t from = *next_report_;
        // One report covers at most 501 numbers; the remainder waits for the next call.
        const std::uint64_t to = std::min(*highest_, from + 500);
        auto first = arrivals_.lower_bound(from);
        if (first == arrivals_.end()) return;
        const Duration since = first->second - start;
        // The reference time counts whole 64 ms steps, rounded down. A first arrival at 1000.3 ms
        // gives 15, or 960 ms, and its delta is 161 units of 250 µs.
        const std::int64_t ref = since / std::chrono::milliseconds(64);
        Twcc t;
        t.sender_ssrc = Ssrc(0xB0);
        t.ssrc = Ssrc(0xA1);
        t.base_seq = static_cast<std::uint16_t>(from);
        t.status_count = static_cast<std::uint16_t>(to - from + 1);
        t.reference_time = static_cast<std::uint32_t>(ref) & 0xFFFFFF;
        t.feedback_count = fb_count_++;
        Duration cursor = std::chrono::milliseconds(64) * ref;
        std::vector<PacketStatus> statuses;
        for (std::uint64_t s = from; s <= to; ++s) {
            auto it = arrivals_.find(s);
            if (it == arrivals_.end()) {
                statuses.push_back(PacketStatus::NotReceived);
                continue;
            }
            const auto units = (it->second - start - cursor) / std::chrono::microseconds(250);
            // The cursor moves by the rounded delta, not to the true arrival time, so rounding
            // errors do not add up: after 1000.25 ms, an arrival at 1001 ms is 3 units.
            cursor += std::chrono::microseconds(250) * units;
            // A small delta is one unsigned byte, up to 63.75 ms; longer or negative gaps need the
            // signed 16-bit form.
            if (units >= 0 && units <= 255) {
                statuses.push_back(PacketStatus::ReceivedSmallDelta);
                t.delta.push_back(Delta::make_small(static_cast<std::uint8_t>(units)));
            } else {
                statuses.push_back(PacketStatus::ReceivedLargeOrNegativeDelta);
                t.delta.push_back(Delta::make_large(
                    static_cast<std::int16_t>(std::clamp<std::int64_t>(units, -32768, 32767))));
            }
        }
        t.chunks = Twcc::chunks_for(statuses);
        // Everything up to `to` is now final: its arrivals are dropped, and observe_at_b ignores
        // any of those numbers that turn up later.
        arrivals_.erase(arrivals_.begin(), arrivals_.upper_bound(to));
        next_report_ = to + 1;
        // The packet length is counted in 32-bit words, hence the factor of 4.
        std::vector<std::uint8_t> buf(4 * RtcpPacket(t).length_words());
        const std::size_t n = RtcpPacket(t).write_to(buf);
        buf.resize(n);
        // Goes straight towards a under this object's own SRTP context, without passing through b.
        in_flight_.emplace(now + profile.delay, Flight{false, feedback_srtp_->protect_rtcp(buf)});
    }

    static constexpr Duration FRAME = std::chrono::microseconds(33'333);

    std::mt19937_64 rng_;
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
    SocketAddr a_addr_, b_addr_;
    std::shared_ptr<const CryptoProvider> provider_;
    std::optional<SrtpState> feedback_srtp_;
    // Set once in the constructor and used unchecked by write_frame, so a must keep this stream
    // declared for as long as the simulation runs.
    StreamTx* tx_ = nullptr;
    ExtensionIds ids_;
    std::optional<Instant> a_timeout_, b_timeout_;
    // Holds both directions, ordered by arrival. Entries with equal times keep their insertion
    // order, which preserves the FIFO when arrivals are held to the same instant.
    std::multimap<Instant, Flight> in_flight_;
    // When the bottleneck finishes its last accepted packet; its distance from now is the whole
    // queue state.
    Instant busy_until_ = start;
    Instant last_arrival_ = start;
    Instant next_frame_ = start;
    Instant next_feedback_ = start;
    Instant next_cross_ = start;
    double app_rate_ = 0;
    std::uint64_t frame_no_ = 0;
    std::uint64_t seq_ = 1000;
    std::optional<std::uint64_t> highest_;
    // The lowest number not yet covered by a report; empty until the first arrival.
    std::optional<std::uint64_t> next_report_;
    std::map<std::uint64_t, Instant> arrivals_;
    std::uint8_t fb_count_ = 0;
    int same_ = 0;
};

}  // namespace rilk::testing

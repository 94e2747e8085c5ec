// Packets per second through a connected session object: receive (SRTP unprotect, demux,
// RTP-mode event) and send (write, timers, protect, poll), for audio- and video-sized
// packets, and what a call's media costs of one core.
#include <chrono>
#include <cstdio>
#include <vector>

#include "rilk/rtc.hpp"
#include "rilk/testing/session_link.hpp"

using namespace rilk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t AUDIO = 80;
constexpr std::size_t kVideo = 1100;
// With at most 2000 as the first sequence number, 20000 packets end at 21999, below 65536, so a
// 16-bit sequence number never wraps within a run.
constexpr std::size_t N = 20000;

// Both packet sizes run over media "a", with 0x1111 as the sending stream and 0x2222 as the
// receiving one; "v" is added but gets no stream. tx points at the object that declare_stream_tx
// returned by reference, so it is usable only while the session in link keeps that stream.
struct Bench {
    testing::SessionLink link;
    StreamTx* tx = nullptr;
    Bench() : link(RtcConfig::new_().set_rtp_mode(true)) {
        auto api = link.rtc->direct_api();
        api.add_media(Mid::from("a"), MediaType::Audio);
        api.add_media(Mid::from("v"), MediaType::Video);
        tx = &api.declare_stream_tx(Ssrc(0x1111), std::nullopt, Mid::from("a"), std::nullopt);
        api.declare_stream_rx(Mid::from("a"), Ssrc(0x2222), std::nullopt, std::nullopt);
        if (!link.connect()) {
            std::fprintf(stderr, "session did not connect\n");
            std::exit(1);
        }
        // Lets the session settle after connecting and drops the events collected so far, so that
        // the timed part starts from a quiet link.
        link.run_for(std::chrono::milliseconds(10));
        link.events.clear();
    }

    // Drains the session; returns the number of received-packet events.
    std::size_t drain() {
        std::size_t n = 0;
        // Polls until the session offers only a timeout. A failed poll ends the loop in the same
        // way, and shows up in the caller as a packet count that is too low.
        for (;;) {
            auto out = link.rtc->poll_output();
            if (!out || out->timeout()) return n;
            if (out->event() && out->event()->get_if<event::RtpPacket>()) ++n;
        }
    }
};

// All packets are built and protected by the peer before the clock starts, so only the receiving
// side is timed.
double receive_rate(std::size_t payload, std::uint16_t seq0) {
    Bench b;
    std::vector<std::vector<std::uint8_t>> packets;
    packets.reserve(N);
    for (std::size_t i = 0; i < N; ++i) {
        const std::uint64_t index = seq0 + i;
        packets.push_back(b.link.peer_packet(Ssrc(0x2222), Pt(111),
                                             static_cast<std::uint16_t>(index),
                                             static_cast<std::uint32_t>(960 * i),
                                             std::vector<std::uint8_t>(payload, 0x5A), {}, index));
    }
    std::size_t events = 0;
    const auto start = Clock::now();
    for (auto& p : packets) {
        // Session time is simulated: 100 us per packet makes 2 s for the whole run, however long
        // the machine really takes.
        b.link.now += std::chrono::microseconds(100);
        auto contents = DatagramContents::classify(p);
        (void)b.link.rtc->handle_input(RtcInput::incoming(
            b.link.now,
            IncomingDatagram{Protocol::Udp, b.link.remote, b.link.local, std::move(*contents)}));
        events += b.drain();
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Dropped packets cost less than delivered ones and would make the rate look better, so a
    // shortfall ends the program without a result.
    if (events < N) {
        std::fprintf(stderr, "only %zu of %zu packets came out\n", events, N);
        std::exit(1);
    }
    return static_cast<double>(N) / secs;
}

double send_rate(std::size_t payload) {
    Bench b;
    const std::vector<std::uint8_t> body(payload, 0xA5);
    std::size_t sent = 0;
    std::uint64_t seq = b.tx->next_seq();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < N; ++i) {
        b.link.now += std::chrono::microseconds(100);
        (void)b.tx->write_rtp(Pt(111), seq++, static_cast<std::uint32_t>(960 * i), b.link.now,
                              false, {}, false, body);
        (void)b.link.rtc->handle_input(RtcInput::timeout(b.link.now));
        // The timeout input above moves the session to the new time, and this loop then takes out
        // everything it has to send. Any outgoing datagram is counted, whatever it carries, so the
        // check after the loop is a lower bound.
        for (;;) {
            auto out = b.link.rtc->poll_output();
            if (!out || out->timeout()) break;
            if (out->send()) ++sent;
        }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (sent < N) {
        std::fprintf(stderr, "only %zu of %zu packets were sent\n", sent, N);
        std::exit(1);
    }
    return static_cast<double>(N) / secs;
}

}  // namespace

int main() {
    const double rx_audio = receive_rate(AUDIO, 1000);
    const double rx_video = receive_rate(kVideo, 2000);
    const double tx_audio = send_rate(AUDIO);
    const double tx_video = send_rate(kVideo);
    std::printf("receive audio-sized (%zu B): %.0f packets/s\n", AUDIO, rx_audio);
    std::printf("receive video-sized (%zu B): %.0f packets/s\n", kVideo, rx_video);
    std::printf("send audio-sized (%zu B): %.0f packets/s\n", AUDIO, tx_audio);
    std::printf("send video-sized (%zu B): %.0f packets/s\n", kVideo, tx_video);
    // A call: Opus both ways at 50 packets/s, plus an 8 Mbit/s screen share of 1100-byte packets
    // (sent, or received from another sharer; the dearer direction counts).
    const double share_pps = 8e6 / 8.0 / kVideo;
    // 8 Mbit/s in 1100-byte packets is about 909 packets/s; at a rate of 100000 packets/s that
    // takes 0.0091 of a core, printed as 0.909 %. The lower rate is the dearer direction, hence
    // the min.
    const double share_cost = share_pps / std::min(rx_video, tx_video);
    const double audio_cost = 50.0 / rx_audio + 50.0 / tx_audio;
    std::printf("call media (audio both ways + 8 Mbit/s share): %.3f %% of one core\n",
                100.0 * (share_cost + audio_cost));
    return 0;
}

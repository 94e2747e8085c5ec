// RTP header and RTCP compound parse rates.
#include <chrono>
#include <cstdio>
#include <deque>
#include <vector>

#include "rilk/rtp/header.hpp"
#include "rilk/rtp/rtcp.hpp"

using namespace rilk;
using Clock = std::chrono::steady_clock;

namespace {

// Returns items per second, where one call of f handles per_call items. The clock is read once per
// 1000 calls, so that reading it hardly counts, and the last reading also ends the measured span,
// which therefore covers exactly the calls counted.
template <class F>
double rate(F&& f, std::size_t per_call) {
    // Runs for about a second after a short warm-up.
    for (int i = 0; i < 1000; ++i) f();
    std::size_t calls = 0;
    const auto start = Clock::now();
    auto now = start;
    while (now - start < std::chrono::seconds(1)) {
        for (int i = 0; i < 1000; ++i) f();
        calls += 1000;
        now = Clock::now();
    }
    return static_cast<double>(calls * per_call) /
           std::chrono::duration<double>(now - start).count();
}

volatile std::size_t g_sink;

}  // namespace

int main() {
    const ExtensionIds ids = ExtensionIds::default_mapping();
    RtpHeader h;
    h.has_extension = true;
    h.payload_type = Pt(111);
    h.sequence_number = 1;
    h.timestamp = 960;
    h.ssrc = Ssrc(0x1234);
    h.ext_vals.audio_level = -30;
    h.ext_vals.voice_activity = true;
    h.ext_vals.transport_cc = 77;
    h.ext_vals.mid = Mid::from("0");
    h.ext_vals.abs_send_time = already_happened() + std::chrono::seconds(5);
    std::vector<std::uint8_t> rtp(1200);
    const std::size_t n = h.write_to(rtp, ids);
    // Cuts the scratch buffer to the n header bytes plus an 80-byte payload. The write benchmark
    // below reuses this buffer, which still has room for the same header.
    rtp.resize(n + 80);

    const double rtp_rate = rate(
        [&] {
            auto p = RtpHeader::parse(rtp, ids);
            g_sink = p ? p->header_len : 0;
        },
        1);
    std::printf("rtp header parse: %.0f packets/s\n", rtp_rate);

    const double rtp_write = rate([&] { g_sink = h.write_to(rtp, ids); }, 1);
    std::printf("rtp header write: %.0f packets/s\n", rtp_write);

    // A typical compound: receiver report with two blocks, SDES CNAME, transport-wide feedback.
    ReceiverReport rr;
    rr.sender_ssrc = Ssrc(1);
    rr.reports.push(ReceptionReport{Ssrc(2), 1, 2, 3, 4, 5, 6});
    rr.reports.push(ReceptionReport{Ssrc(3), 1, 2, 3, 4, 5, 6});
    Descriptions sd;
    Sdes c;
    c.ssrc = Ssrc(1);
    c.values.push({SdesType::CNAME, "abcdefghijklmnop"});
    sd.reports.push(c);
    Twcc tw;
    tw.sender_ssrc = Ssrc(1);
    tw.ssrc = Ssrc(2);
    // The status count, the chunks and the deltas describe the same 40 packets and have to be
    // changed together: each status is a small delta, so there is one delta for each.
    tw.status_count = 40;
    std::vector<PacketStatus> st(40, PacketStatus::ReceivedSmallDelta);
    tw.chunks = Twcc::chunks_for(st);
    for (int i = 0; i < 40; ++i) tw.delta.push_back(Delta::make_small(4));
    std::vector<std::uint8_t> compound;
    // RTCP lengths are in 32-bit words, hence the factor 4. Writing the packets one after another
    // is what makes the compound.
    for (const RtcpPacket& p : {RtcpPacket(rr), RtcpPacket(sd), RtcpPacket(tw)}) {
        std::vector<std::uint8_t> b(p.length_words() * 4);
        p.write_to(b);
        compound.insert(compound.end(), b.begin(), b.end());
    }
    std::deque<RtcpPacket> q;
    const double rtcp_rate = rate(
        [&] {
            // Starts each call with an empty queue, so that results do not pile up over the run.
            q.clear();
            RtcpPacket::read_compound(compound, q);
            g_sink = q.size();
        },
        3);
    // The rate is of single packets, not compounds; the 3 passed above has to match the number of
    // packets put into the compound.
    std::printf("rtcp compound parse: %.0f packets/s\n", rtcp_rate);
    return 0;
}

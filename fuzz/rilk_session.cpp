// libFuzzer target for a connected session object: arbitrary datagrams, and datagrams that
// the peer protects with the session's SRTP keys so they pass authentication, interleaved
// with the passing of time. No input may abort.
//
// Input: records of [op][len][bytes...]; op bits 0-1: 0 the bytes as they are, 1 the bytes as
// an RTP packet protected by the peer (its sequence number as index), 2 the bytes as an
// RTCP compound protected by the peer, 3 time only; bits 2-7 the time advanced (5 ms units).
//
// Inputs of odd length run the session outside RTP mode, where received packets go through
// frame assembly.
//
// Certificates and SRTP keys come from one real handshake at start-up; each input then starts
// from a fresh session that is connected through ICE with those keys, and every random draw
// replays from a fixed seed, so a failing input fails again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rilk/rtc.hpp"
#include "rilk/testing/rtc_test_access.hpp"
#include "rilk/testing/session_link.hpp"

namespace {

rilk::RtcConfig fuzz_config(bool rtp_mode = true) {
    rilk::RtcConfig c =
        rilk::RtcConfig::new_().set_rtp_mode(rtp_mode).set_stats_interval(std::chrono::seconds(1));
    c.codec_config[0].resend = rilk::Pt(112);
    c.raw_packet_events = true;
    return c;
}

struct Identities {
    rilk::DtlsCert session_cert;
    rilk::DtlsCert peer_cert;
    rilk::dtls_output::KeyingMaterial keys;
};

// One real handshake between two fixed certificates.
const Identities& identities() {
    static const Identities ids = [] {
        auto provider = rilk::CryptoProvider::new_default();
        Identities out;
        out.session_cert = *provider->dtls_provider->generate_certificate();
        out.peer_cert = *provider->dtls_provider->generate_certificate();
        rilk::RtcConfig config = fuzz_config();
        config.set_dtls_cert(out.session_cert);
        rilk::testing::SessionLink link(std::move(config), out.peer_cert);
        if (!link.connect() || !link.peer_keys) __builtin_trap();
        out.keys = *link.peer_keys;
        return out;
    }();
    return ids;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)identities();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rilk;
    const Identities& ids = identities();
    // The peer's draws replay too.
    SeededRng peer_rng(0x9E3779B97F4A7C15ull);
    const SeededRngScope peer_scope(&peer_rng);
    RtcConfig config = fuzz_config(size % 2 == 0);
    config.set_dtls_cert(ids.session_cert);
    RtcConfigTestAccess::set_random_seed(config, 0x5EED);
    testing::SessionLink link(std::move(config), ids.peer_cert, false);
    auto api = link.rtc->direct_api();
    Media& a = api.add_media(Mid::from("a"), MediaType::Audio);
    (void)a;
    Media& v = api.add_media(Mid::from("v"), MediaType::Video);
    v.rids = RidSetting{true, {}};
    StreamTx& tx = api.declare_stream_tx(Ssrc(0x1111), Ssrc(0x1112), Mid::from("a"), std::nullopt);
    api.declare_stream_rx(Mid::from("a"), Ssrc(0x2222), Ssrc(0x2223), std::nullopt);
    if (!link.connect_with_keys(ids.keys)) return 0;
    for (std::uint64_t i = 0; i < 3; ++i) {
        (void)tx.write_rtp(Pt(111), tx.next_seq() + i, 960 * static_cast<std::uint32_t>(i),
                           link.now, false, {}, true, {1, 2, 3});
    }
    link.run_for(std::chrono::milliseconds(5));

    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::uint8_t op = data[at];
        const std::size_t len = std::min<std::size_t>(data[at + 1], size - at - 2);
        std::vector<std::uint8_t> bytes(data + at + 2, data + at + 2 + len);
        at += 2 + len;
        switch (op & 3) {
            case 0:
                link.feed_rtc(std::move(bytes));
                break;
            case 1:
                if (auto h = RtpHeader::parse(bytes, link.peer_ids);
                    h && h->header_len <= bytes.size()) {
                    link.feed_rtc(
                        link.peer_srtp_tx->protect_rtp(bytes, h->header_len, h->sequence_number));
                }
                break;
            case 2:
                if (bytes.size() >= 8) link.feed_rtc(link.peer_srtp_tx->protect_rtcp(bytes));
                break;
            default:
                break;
        }
        link.run_for(std::chrono::milliseconds(5 * (op >> 2)));
    }
    link.run_for(std::chrono::milliseconds(100));
    return 0;
}

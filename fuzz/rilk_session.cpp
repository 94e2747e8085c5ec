// libFuzzer target for a connected session object: arbitrary datagrams, and datagrams that
// the peer protects with the session's SRTP keys so they pass authentication, interleaved
// with the passing of time. No input may abort.
//
// Input: records of [op][len][bytes...]; op bits 0-1: 0 the bytes as they are, 1 the bytes as
// an RTP packet protected by the peer (its sequence number as index), 2 the bytes as an
// RTCP compound protected by the peer, 3 time only; bits 2-7 the time advanced (5 ms units).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rilk/rtc.hpp"
#include "rilk/testing/session_link.hpp"

namespace {

rilk::RtcConfig fuzz_config() {
    rilk::RtcConfig c =
        rilk::RtcConfig::new_().set_rtp_mode(true).set_stats_interval(std::chrono::seconds(1));
    c.codec_config[0].resend = rilk::Pt(112);
    c.raw_packet_events = true;
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rilk;
    testing::SessionLink link(fuzz_config());
    auto api = link.rtc->direct_api();
    Media& a = api.add_media(Mid::from("a"), MediaType::Audio);
    (void)a;
    Media& v = api.add_media(Mid::from("v"), MediaType::Video);
    v.rids = RidSetting{true, {}};
    StreamTx& tx = api.declare_stream_tx(Ssrc(0x1111), Ssrc(0x1112), Mid::from("a"), std::nullopt);
    api.declare_stream_rx(Mid::from("a"), Ssrc(0x2222), Ssrc(0x2223), std::nullopt);
    if (!link.connect()) return 0;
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

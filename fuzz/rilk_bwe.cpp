// The congestion controller fed arbitrary transport-wide feedback: a send log of packets
// (some in probe clusters), reports read from the input, and the estimator's timer work in
// between. Nothing a peer reports may stop the program.
#include <cstddef>
#include <cstdint>
#include <span>

#include "bwe/bwe.hpp"
#include "bwe/send_log.hpp"
#include "rilk/rtp/rtcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rilk;
    using namespace std::chrono_literals;
    static const Instant t0 = std::chrono::steady_clock::now();
    Instant now = t0;
    TwccSentLog log;
    Bwe bwe(Bitrate::mbps(1));
    bwe.set_desired_bitrate(Bitrate::mbps(3));
    bwe.probe.probing_allowed = true;
    bwe.probe.max_allocated = Bitrate::mbps(3);
    std::uint64_t seq = 0;
    std::size_t pos = 0;
    auto next = [&]() -> std::uint8_t { return pos < size ? data[pos++] : 0; };
    while (pos < size) {
        const std::uint8_t op = next();
        switch (op % 4) {
            case 0: {  // packets leave, 1 ms apart; the high bit puts them in a probe cluster
                const int n = next() % 64;
                std::optional<TwccClusterId> cluster;
                if ((op & 0x80) && !bwe.cluster_stats.empty())
                    cluster = TwccClusterId{bwe.cluster_stats.back().request.id};
                for (int i = 0; i < n; ++i) {
                    log.register_send(TwccPacketId{TwccSeq{seq++}, cluster}, now,
                                      static_cast<std::uint64_t>(next()) * 8);
                    bwe.alr.on_bytes_sent(1000, now);
                    now += 1ms;
                }
                break;
            }
            case 1: {  // a report read from the input
                const std::size_t len = next();
                const std::size_t take = std::min(len, size - pos);
                auto t = Twcc::parse(std::span(data + pos, take));
                pos += take;
                if (!t) break;
                auto v = log.apply_report(*t, now);
                if (v) bwe.apply_feedback(*v, now);
                break;
            }
            case 2: {  // time passes; the timer's estimator work
                now += std::chrono::milliseconds(next());
                bwe.delay_control.update(bwe.delay.trendline.state(), bwe.acked.estimate(),
                                         std::nullopt, bwe.rtt(), now);
                (void)bwe.update_target(now);
                if (auto r = bwe.probe.run(now)) {
                    ProbeClusterStats st;
                    st.request = *r;
                    st.created = now;
                    if (bwe.cluster_stats.size() < 20) bwe.cluster_stats.push_back(st);
                }
                (void)bwe.estimate();
                break;
            }
            case 3:  // the application-limited state changes
                bwe.loss.reset_observations();
                break;
        }
    }
    (void)log.rtt();
    (void)log.loss(now, 1s);
    return 0;
}

#pragma once
// The stream registry of a session: receive streams and send streams by SSRC.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "rilk/streams/rx.hpp"
#include "rilk/streams/tx.hpp"

namespace rilk {

class Streams {
  public:
    // Highest sequence numbers remembered for SSRCs (seeds of new registers).
    static constexpr std::size_t kMaxHighestSeq = 1024;

    // Receive streams the session keeps at most (the driver's own declarations aside).
    static constexpr std::size_t kMaxRxStreams = 64;

    // Creates the stream when missing (NACK off when `suppress_nack`); sets a new RTX SSRC.
    StreamRx& add_receive_stream(Ssrc ssrc, std::optional<Ssrc> rtx, std::optional<Rid> rid,
                                 Mid mid, bool suppress_nack);
    // The same for a received packet. At kMaxRxStreams a new stream first frees the least
    // recently received stream that a packet declared; nothing when there is none.
    StreamRx* add_packet_stream(Ssrc ssrc, std::optional<Ssrc> rtx, std::optional<Rid> rid, Mid mid,
                                bool suppress_nack);
    // Creates the send stream when missing; (re)configures its retransmission cache.
    StreamTx& declare_stream_tx(Ssrc ssrc, Mid mid, MediaKind kind, std::size_t max_packets);

    StreamRx* rx(Ssrc ssrc);
    // The receive stream whose SSRC or RTX SSRC is `ssrc`.
    StreamRx* rx_by_any(Ssrc ssrc);
    StreamTx* tx(Ssrc ssrc);
    std::vector<std::unique_ptr<StreamRx>>& rx_streams() { return rx_; }
    std::vector<std::unique_ptr<StreamTx>>& tx_streams() { return tx_; }

    // Receives one RTP packet on the stream owning its SSRC (main or RTX).
    std::optional<ReceivedPacket> receive(Instant now, const RtpHeader& header,
                                          std::span<const std::uint8_t> payload,
                                          std::uint32_t clock_rate, Pt main_pt);

    // The highest sequence number remembered for an SSRC.
    std::optional<std::uint64_t> highest_seq(Ssrc ssrc) const {
        auto it = highest_seq_.find(ssrc);
        return it == highest_seq_.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
    }
    // Moves the stream of `from` to SSRC `to` with fresh registers and counters.
    void rebind_rx(Ssrc from, Ssrc to);

    // Whether any receive stream has NACK on.
    bool any_nack_enabled() const;

    // Applies one received RTCP packet, split into SSRC-directed items; transport-wide
    // feedback is left to the session (returns true when one was met).
    bool apply_rtcp(Instant now, const RtcpPacket& packet);

    // Timed RTCP of all streams: receive streams first, then send streams; streams of
    // a media report together.
    void timed_rtcp(Instant now, Ssrc feedback_ssrc, bool feedback_tick,
                    std::deque<RtcpPacket>& out);

    // A send stream's pending REMB, with its mid.
    std::optional<std::pair<Mid, Bitrate>> take_remb();

  private:
    void reception_report(Instant now, const ReceptionReport& r);
    void note_highest(Ssrc ssrc, std::uint64_t seq);
    std::vector<std::unique_ptr<StreamRx>> rx_;
    std::vector<std::unique_ptr<StreamTx>> tx_;
    std::unordered_map<Ssrc, std::uint64_t> highest_seq_;
};

}  // namespace rilk

#pragma once
// Send streams: the send queue, the retransmission cache and the per-stream send step.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rilk/config/payload.hpp"
#include "rilk/core/id.hpp"
#include "rilk/core/time_tricks.hpp"
#include "rilk/core/units.hpp"
#include "rilk/error.hpp"
#include "rilk/rtp/header.hpp"
#include "rilk/rtp/rtcp.hpp"

namespace rilk {

// A packet waiting in a send queue or kept for retransmission.
struct RtpPacket {
    RtpHeader header;
    std::uint64_t seq_no = 0;  // extended; also the SRTP index
    MediaTime time;
    std::vector<std::uint8_t> payload;
    Instant timestamp{};  // not_happening() while only written
    bool nackable = false;
};

class SendQueue {
  public:
    void push(RtpPacket p) { packets_.push_back(std::move(p)); }
    // Takes the newest packets still unseen into accounting.
    void mark_queued(Instant now);
    void update_timing(Instant now);
    // The head, once it is seen by the timers.
    std::optional<RtpPacket> pop(Instant now);
    RtpPacket* head() { return packets_.empty() ? nullptr : &packets_.front(); }
    // Whether the newest packet is still unseen by the timers.
    bool has_unseen() const {
        return !packets_.empty() && packets_.back().timestamp == not_happening();
    }
    std::size_t len() const { return packets_.size(); }

    Duration queue_time() const { return queue_time_; }
    std::uint64_t unsent_count() const { return unsent_count_; }
    std::uint64_t unsent_size() const { return unsent_size_; }
    std::optional<Instant> last_pop() const { return last_pop_; }
    // The queued-at time of the oldest packet the timers have seen and not yet sent.
    std::optional<Instant> first_unsent_at() const {
        if (packets_.empty() || packets_.front().timestamp == not_happening()) return std::nullopt;
        return packets_.front().timestamp;
    }

  private:
    std::deque<RtpPacket> packets_;
    std::optional<Instant> last_update_;
    std::uint64_t unsent_count_ = 0;
    std::uint64_t unsent_size_ = 0;
    Duration queue_time_{0};
    std::optional<Instant> last_pop_;
};

class RtxCache {
  public:
    static constexpr std::size_t kSizeBuckets = 80;
    RtxCache() = default;
    RtxCache(std::size_t max_packets, Duration max_age, std::size_t initial_slots = 10);

    bool enabled() const { return !slots_.empty() && max_age_ > Duration::zero(); }
    void insert(RtpPacket packet, Instant now);
    const RtpPacket* get(std::uint64_t seq_no) const;
    // A cached packet shorter than (limit / 25) * 25 bytes, from the size index.
    const RtpPacket* find_for_padding(std::size_t limit) const;

    std::size_t slot_count() const { return slots_.size(); }
    std::size_t max_packets() const { return max_packets_; }
    std::optional<std::uint64_t> oldest() const { return oldest_; }
    std::optional<std::uint64_t> newest() const { return newest_; }

  private:
    struct Entry {
        RtpPacket packet;
        Instant sent;
        std::uint64_t seq_no;
    };
    std::vector<std::optional<Entry>> slots_;
    std::size_t max_packets_ = 0;
    Duration max_age_{0};
    std::optional<std::uint64_t> oldest_;
    std::optional<std::uint64_t> newest_;
    Instant last_clean_ = already_happened();
    std::array<std::optional<std::uint64_t>, kSizeBuckets> by_size_{};
};

struct ResendRequest {
    std::uint64_t seq_no = 0;
    std::uint64_t payload_len = 0;
    Instant queued{};
};

enum class MediaKind : std::uint8_t { Audio, Video };

// One RTP datagram produced by a send stream, before SRTP.
struct OutgoingRtp {
    enum class Kind : std::uint8_t { Media, Resend, Padding };
    Kind kind = Kind::Media;
    std::vector<std::uint8_t> bytes;  // header and payload
    std::size_t header_len = 0;
    std::uint64_t srtp_index = 0;
    std::size_t payload_size = 0;  // payload bytes written (with the OSN prefix or padding)
    Ssrc ssrc{};
    std::optional<std::uint16_t> transport_seq;
};

// What the session lends a send stream while it sends: its codecs, the media's
// extension map and mid, and the transport-wide sequence counter.
struct SendContext {
    std::span<const PayloadSpec> codecs;
    const ExtensionIds* extensions = nullptr;
    Mid mid;
    std::uint64_t* transport_seq = nullptr;
};

class StreamTx {
  public:
    static constexpr std::size_t kDatagram = 2000;

    // `first_seqs`: next_seq, rtx_seq and last_sent_seq (each in 1..32767 for a new stream).
    StreamTx(Ssrc ssrc, Mid mid, MediaKind kind, std::size_t max_packets,
             std::array<std::uint64_t, 3> first_seqs);

    Ssrc ssrc() const { return ssrc_; }
    std::optional<Ssrc> rtx() const { return rtx_; }
    void set_rtx(Ssrc rtx) { rtx_ = rtx; }
    const Mid& mid() const { return mid_; }
    std::optional<Rid> rid;
    MediaKind kind() const { return kind_; }

    // Queues one packet. A payload type without a codec entry is refused.
    std::expected<void, RtcError> write_rtp(std::span<const PayloadSpec> codecs, Pt pt,
                                            std::uint64_t seq_no, std::uint32_t rtp_time,
                                            Instant wallclock, bool marker, ExtensionSet ext,
                                            bool nackable, std::vector<std::uint8_t> payload);

    // The next datagram of this stream: a requested retransmission, else the queued head.
    std::optional<OutgoingRtp> poll_packet(Instant now, const SendContext& ctx);

    // Received feedback.
    void apply_reception_report(Instant now, const ReceptionReport& report);
    void acknowledge_rtx() { rtx_mid_acked_ = true; }
    void apply_nack(Instant now, const Nack& nack);
    void apply_keyframe_request(KeyframeKind kind);
    void apply_remb(float bitrate) { pending_remb_ = Bitrate(static_cast<double>(bitrate)); }
    std::optional<KeyframeKind> take_keyframe_request();
    std::optional<Bitrate> take_remb();

    // Sender report and CNAME, when due (every 5 s for audio, 1 s for video).
    bool sender_report_due(Instant now) const;
    Instant last_sender_report() const { return last_sr_; }
    // Codec table for write_rtp without one (set by the session that declares the stream).
    std::shared_ptr<const std::vector<PayloadSpec>> codecs;
    std::expected<void, RtcError> write_rtp(Pt pt, std::uint64_t seq_no, std::uint32_t rtp_time,
                                            Instant wallclock, bool marker, ExtensionSet ext,
                                            bool nackable, std::vector<std::uint8_t> payload);
    void timed_rtcp(Instant now, std::deque<RtcpPacket>& out);
    std::optional<std::string> sdes_cname;

    SendQueue& send_queue() { return queue_; }
    RtxCache& rtx_cache() { return cache_; }
    const std::deque<ResendRequest>& resends() const { return resends_; }
    std::uint64_t last_sent_seq() const { return last_sent_seq_; }
    std::uint64_t next_seq() const { return next_seq_; }
    bool mid_rid_acked() const { return mid_rid_acked_; }
    bool rtx_mid_acked() const { return rtx_mid_acked_; }
    std::optional<Duration> round_trip_time() const { return rtt_; }
    std::optional<float> loss() const { return loss_; }
    // Loss over the reports since the last call, weighted by how far max_seq grew; the
    // latest report starts the next interval. Nothing with fewer than two reports.
    std::optional<float> take_interval_loss();
    static constexpr std::size_t kMaxLossEntries = 64;
    std::uint64_t nacks_received() const { return nacks_; }
    std::uint64_t bytes_sent() const { return bytes_sent_; }
    std::uint64_t bytes_resent() const { return bytes_resent_; }
    std::uint64_t packets_sent() const { return packets_sent_; }
    std::uint64_t packets_resent() const { return packets_resent_; }
    std::optional<float> rtx_ratio_cap = 0.15f;
    // Padding bytes wanted on the repair stream (raised by a pacer that probes).
    std::uint64_t padding = 0;
    std::optional<Pt> last_rtx_pt() const { return last_rtx_pt_; }
    void set_last_rtx_pt(Pt pt) { last_rtx_pt_ = pt; }
    // When the stream last sent a packet of any kind; absent before the first.
    std::optional<Instant> last_send() const {
        if (last_send_ == already_happened()) return std::nullopt;
        return last_send_;
    }
    // The stream can carry padding: it has a repair SSRC and a payload type to pad under.
    bool can_pad() const { return rtx_.has_value() && last_rtx_pt_.has_value(); }

    static constexpr std::size_t kMaxResends = 1000;

  private:
    struct Window {
        std::deque<std::pair<Instant, std::uint64_t>> entries;
        std::uint64_t total = 0;
        void push(Instant t, std::uint64_t n) {
            entries.emplace_back(t, n);
            total += n;
        }
        void expire(Instant now) {
            while (!entries.empty() && now - entries.front().first > std::chrono::seconds(1)) {
                total -= entries.front().second;
                entries.pop_front();
            }
        }
    };
    std::optional<OutgoingRtp> write_out(Instant now, const SendContext& ctx, const RtpPacket& pkt,
                                         const PayloadSpec& codec, bool resend,
                                         std::uint16_t rtx_seq, std::uint8_t pad = 0);
    std::optional<OutgoingRtp> poll_padding(Instant now, const SendContext& ctx);

    Ssrc ssrc_;
    std::optional<Ssrc> rtx_;
    Mid mid_;
    MediaKind kind_;
    SendQueue queue_;
    RtxCache cache_;
    std::deque<ResendRequest> resends_;
    std::uint64_t rtx_seq_;
    std::uint64_t last_sent_seq_;
    std::uint64_t next_seq_;
    Instant last_send_ = already_happened();
    std::optional<Pt> last_rtx_pt_;
    std::uint32_t last_clock_rate_ = 0;
    bool mid_rid_acked_ = false;
    bool rtx_mid_acked_ = false;
    Window media_window_;
    Window resend_window_;
    float ratio_ = 0.0f;
    std::optional<Instant> ratio_at_;
    std::uint64_t bytes_sent_ = 0;
    std::uint64_t bytes_resent_ = 0;
    std::uint64_t packets_sent_ = 0;
    std::uint64_t packets_resent_ = 0;
    // Feedback state.
    std::optional<Duration> rtt_;
    std::optional<std::pair<ReceptionReport, std::uint64_t>> last_report_;
    std::optional<float> loss_;
    std::deque<std::pair<std::uint64_t, float>> loss_list_;
    std::uint64_t nacks_ = 0;
    std::uint64_t plis_ = 0;
    std::uint64_t firs_ = 0;
    std::optional<KeyframeKind> pending_keyframe_;
    std::optional<Bitrate> pending_remb_;
    // Sender reports.
    Instant last_sr_ = already_happened();
    std::optional<std::pair<std::uint32_t, Instant>> last_written_;
};

}  // namespace rilk

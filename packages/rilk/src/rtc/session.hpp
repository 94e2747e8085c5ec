#pragma once
// The media half of a session object: medias, streams, SRTP contexts, RTCP queues, the
// pacer, the transport-wide send log, the optional bandwidth estimator and the session timers.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bwe/bwe.hpp"
#include "bwe/send_log.hpp"
#include "pacer/pacer.hpp"
#include "rilk/rtc.hpp"
#include "rilk/rtp/srtp.hpp"
#include "rilk/streams/frames.hpp"

namespace rilk {

// Transport-wide sequence numbers of received packets (for the ingress loss).
struct TwccArrivalLog {
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> highest;
    std::uint64_t count = 0;
    void record(std::uint16_t seq);
};

// Extends a 16-bit transport-wide number against the highest one seen (48-bit upper part).
std::uint64_t extend_twcc_seq(std::optional<std::uint64_t> highest, std::uint16_t seq);

class Session {
  public:
    struct Config {
        std::vector<PayloadSpec> codecs;
        ExtensionIds extension_ids;
        std::size_t send_buffer_audio = 50;
        std::size_t send_buffer_video = 1000;
        bool rtp_mode = false;
        bool raw_packet_events = false;
        std::size_t reordering_size_audio = 15;
        std::size_t reordering_size_video = 30;
        std::uint64_t random_value = 1;
        // Set: the bandwidth estimator and the leaky pacer, started at this rate.
        std::optional<Bitrate> initial_bitrate;
    };
    explicit Session(Config config);

    // Receive side.
    void handle_rtp(Instant now, ByteView datagram);
    void apply_rtcp(Instant now, ByteView datagram);

    // Timers and scheduling.
    std::expected<void, RtcError> run_timers(Instant now);
    std::pair<std::optional<Instant>, std::uint8_t> next_timeout();

    // Send side: one protected datagram (RTCP first), or nothing.
    std::optional<std::vector<std::uint8_t>> poll_packet(Instant now);
    void clear_rtcp();

    // Media mode: the next completed frame of any media's depacketizing buffers, medias in
    // declaration order, or a frame's depacketizing failure.
    std::optional<std::expected<MediaData, RtcError>> poll_media_data();
    // Discards the depacketizing buffers of a media's rid (a paused receive stream).
    void discard_frame_buffers(const Mid& mid, const std::optional<Rid>& rid);

    Media& add_media(Mid mid, MediaType kind);
    Media* media(const Mid& mid);

    // The statistics snapshot queued by the session object.
    void snapshot(Instant now, std::deque<RtcEvent>& out, std::uint64_t peer_bytes_rx,
                  std::uint64_t peer_bytes_tx,
                  std::optional<std::pair<SocketAddr, SocketAddr>> pair);

    Streams streams;
    std::vector<Media> medias;
    std::shared_ptr<const std::vector<PayloadSpec>> codecs;
    ExtensionIds extension_ids;
    std::size_t send_buffer_audio;
    std::size_t send_buffer_video;
    bool rtp_mode;
    std::optional<std::deque<std::unique_ptr<RawPacketRecord>>> raw_events;
    std::optional<ReceivedPacket> rtp_slot;
    std::optional<SrtpState> srtp_rx;
    std::optional<SrtpState> srtp_tx;
    std::uint64_t random_value;
    std::uint8_t last_timeout_reason = 8;
    RtpDropCounts rtp_drops;
    // Received SRTP packets and SRTCP compounds that unprotected.
    std::uint64_t authenticated_rx = 0;

    // Congestion control. The send log is kept in every mode: the statistics read it.
    TwccSentLog send_log;
    std::optional<Bwe> bwe;
    std::optional<LeakyPacer> leaky;
    NullPacer null_pacer;
    bool rtp_sent = false;
    // Output polling: the mean of the estimate history when a new report is due.
    std::optional<Bitrate> take_estimate_report();

  private:
    struct Pending;
    // A media's depacketizing buffer for one (payload type, rid).
    struct FrameBuffer {
        Mid mid;
        DepacketizingBuffer buffer;
        std::uint64_t last_insert = 0;
    };
    // Buffers a media keeps at most; past it the least recently fed one is discarded.
    static constexpr std::size_t kMaxFrameBuffersPerMedia = 32;
    void deliver_to_frames(ReceivedPacket packet);

    std::optional<Pending> resolve_unknown(const RtpHeader& h);
    void raw(RawPacketRecord r);
    void drop(RtpDropReason r) { rtp_drops.add(r); }
    void run_estimator(Instant now);
    bool padding_eligible() const;

    std::deque<RtcpPacket> rtcp_out_;
    std::deque<RtcpPacket> rtcp_in_;
    Ssrc feedback_ssrc_{0};
    Instant last_feedback_ = already_happened();
    std::uint64_t transport_seq_ = 0;
    std::optional<PayloadSpec> probe_params_;
    TwccArrivalLog twcc_rx_;
    std::optional<std::uint64_t> stats_prev_highest_;
    std::uint64_t stats_prev_count_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::vector<FrameBuffer> frame_buffers_;
    std::uint64_t frame_inserts_ = 0;
    std::size_t reordering_size_audio_;
    std::size_t reordering_size_video_;
};

// The receive stream of padding and probe packets sent before any stream exists.
Mid probe_mid();

}  // namespace rilk

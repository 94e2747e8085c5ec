#pragma once
// Receive streams: sequence registers, reception statistics, receiver reports and NACKs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rilk/core/id.hpp"
#include "rilk/core/time_tricks.hpp"
#include "rilk/core/units.hpp"
#include "rilk/error.hpp"
#include "rilk/rtp/header.hpp"
#include "rilk/rtp/rtcp.hpp"

namespace rilk {

// Extends a 16-bit sequence number against a reference (48-bit roll-over count, wrapping).
std::uint64_t extend_u16_wrapping(std::uint64_t reference, std::uint16_t v);
// Extends a 32-bit value against a reference (32-bit roll-over count, wrapping).
std::uint64_t extend_u32_wrapping(std::uint64_t reference, std::uint32_t v);

// Received flags of the last 101 sequence numbers of one sequence space, with jitter.
class ReceiveRegister {
  public:
    static constexpr std::size_t kSlots = 101;
    static constexpr std::uint8_t kMaxNacks = 5;

    struct Slot {
        bool received = false;
        std::uint8_t nack_count = 0;
    };

    // A register whose base and max start at a number known from before (marked received).
    static ReceiveRegister seeded(std::uint64_t seq);

    bool active() const { return active_; }
    std::uint64_t base() const { return base_; }
    std::uint64_t max() const { return max_; }
    std::optional<std::uint64_t> first_seq() const { return first_seq_; }
    std::uint64_t received() const { return received_; }
    float jitter_us() const { return jitter_; }
    std::uint32_t clock_rate() const { return clock_rate_; }

    // Below base, or at most max and already received.
    bool is_stale_or_duplicate(std::uint64_t seq) const;
    bool is_received(std::uint64_t seq) const;
    std::uint8_t nack_count(std::uint64_t seq) const;

    // Registers a packet; true when it is new. Updates jitter (RFC 3550 6.4.1).
    bool update(std::uint64_t seq, Instant arrival, std::uint32_t rtp_time,
                std::uint32_t clock_rate);

    // NACK entries for the missing numbers between base and max (each number at most 5 times).
    std::vector<NackEntry> nack_entries();

  private:
    Slot& slot(std::uint64_t seq) { return slots_[seq % kSlots]; }
    const Slot& slot(std::uint64_t seq) const { return slots_[seq % kSlots]; }

    bool active_ = false;
    std::uint64_t base_ = 0;
    std::uint64_t max_ = 0;
    std::array<Slot, kSlots> slots_{};
    std::optional<std::uint64_t> first_seq_;
    bool have_last_ = false;
    Instant last_arrival_{};
    std::uint32_t last_rtp_time_ = 0;
    std::uint32_t clock_rate_ = 0;
    std::uint64_t received_ = 0;
    float jitter_ = 0.0f;
};

// The latest sender report of a stream: arrival, sender info with the 64-bit RTP time.
struct SenderReportMapping {
    Instant arrival{};
    SenderInfo info;
    bool reported = false;
};

// A received packet as handed on: header after RTX unwrapping, extended numbers, payload.
struct ReceivedPacket {
    RtpHeader header;
    std::uint64_t seq_no = 0;
    MediaTime time;  // extended RTP time at the clock rate of the payload type
    Instant arrival{};
    std::vector<std::uint8_t> payload;
    std::optional<SenderReportMapping> sender_report;
    bool was_rtx = false;
};

// Splits an RTX payload: the original sequence number and the repaired payload
// (a payload shorter than 2 bytes gives sequence number 0 and nothing; the receive path
// drops such repairs before unwrapping).
std::pair<std::uint16_t, std::span<const std::uint8_t>> unwrap_rtx_payload(
    std::span<const std::uint8_t> payload);

class StreamRx {
  public:
    StreamRx(Ssrc ssrc, Mid mid, std::optional<Rid> rid, bool nack_enabled);

    Ssrc ssrc() const { return ssrc_; }
    std::optional<Ssrc> rtx() const { return rtx_; }
    const Mid& mid() const { return mid_; }
    const std::optional<Rid>& rid() const { return rid_; }
    bool nack_enabled() const { return nack_enabled_; }
    // Moves the stream to another SSRC: fresh main register, counters and times.
    void rebind(Ssrc to);
    std::optional<Ssrc> previous_ssrc() const { return previous_ssrc_; }
    // Sets the repair SSRC; a different one drops the repair register.
    void set_rtx(Ssrc rtx);

    // Extends a sequence number in the main or repair space; a missing register is created,
    // seeded from `seed` (the highest number known for the SSRC) when given.
    std::uint64_t extend_seq(std::uint16_t seq, bool is_rtx, std::optional<std::uint64_t> seed);
    // A number below the register's base or a duplicate.
    bool should_drop(std::uint64_t seq, bool is_rtx) const;

    struct StepResult {
        std::uint64_t ext_rtp_time = 0;
        std::uint32_t clock_rate = 0;
        bool is_new = false;
    };
    // Activity, register, jitter and the extended RTP time of one packet.
    StepResult packet_step(Instant now, std::uint32_t rtp_time, std::uint32_t clock_rate,
                           bool is_rtx, std::uint64_t seq);

    // The whole per-packet receive step. An RTX packet (SSRC = rtx()) is unwrapped into the
    // main stream with `main_pt`. Returns nothing for stale, duplicate or foreign packets.
    std::optional<ReceivedPacket> receive(Instant now, const RtpHeader& header,
                                          std::span<const std::uint8_t> payload,
                                          std::uint32_t clock_rate, Pt main_pt,
                                          std::optional<std::uint64_t> seed = std::nullopt);

    const ReceiveRegister* register_main() const { return reg_ ? &*reg_ : nullptr; }
    const ReceiveRegister* register_rtx() const { return rtx_reg_ ? &*rtx_reg_ : nullptr; }

    // Receiver report block (RFC 3550 A.3); updates the counts at the previous report.
    // Nothing before the first packet.
    std::optional<ReceptionReport> reception_report(Instant now);
    // NACK packets (at most 31 entries each) for what is missing; each is counted.
    std::vector<Nack> nack_packets(Ssrc sender_ssrc);

    // Whether a receiver report is due at `now` (every 1 s with RTX, 5 s without).
    bool report_due(Instant now) const;
    // The stream's timed RTCP: keyframe request, REMB, and when `report` the receiver
    // report with an RRTR block; NACKs when `feedback_tick`.
    void timed_rtcp(Instant now, Ssrc feedback_ssrc, bool report, bool feedback_tick,
                    std::deque<RtcpPacket>& out);

    // Received RTCP for this stream.
    void apply_sender_info(Instant now, const SenderInfo& info);
    void apply_dlrr(Instant now, const DlrrItem& item);
    void apply_sdes(const Sdes& chunk);
    void request_keyframe(KeyframeKind kind) { pending_keyframe_ = kind; }
    void request_remb(Bitrate b) { pending_remb_ = b.as_f64(); }

    Instant last_receive() const { return last_receive_; }
    // When the stream counts as paused if no packet comes; none while paused.
    std::optional<Instant> inactive_at() const { return inactive_at_; }
    // Pauses a stream whose inactivity deadline has passed (the change is to be reported).
    bool pause_if_inactive(Instant now);
    Instant last_receiver_report() const { return last_rr_; }
    // The extended number a packet would get, without creating a register.
    std::uint64_t peek_extended_seq(std::uint16_t seq, bool is_rtx,
                                    std::optional<std::uint64_t> seed) const;
    bool paused() const { return paused_; }
    bool take_unpaused() {
        const bool v = unpaused_pending_;
        unpaused_pending_ = false;
        return v;
    }
    std::uint64_t received_bytes() const { return received_bytes_; }
    std::uint64_t received_packets() const { return received_packets_; }
    const std::optional<SenderReportMapping>& sender_report() const { return sr_; }
    void mark_sender_report_reported() {
        if (sr_) sr_->reported = true;
    }
    std::optional<Duration> round_trip_time() const { return rtt_; }
    const std::optional<std::string>& cname() const { return cname_; }
    std::optional<float> last_fraction_lost() const { return last_fraction_lost_; }
    std::uint64_t nacks_sent() const { return nack_count_; }
    std::uint64_t plis_sent() const { return pli_count_; }
    std::uint64_t firs_sent() const { return fir_count_; }

    Duration pause_threshold = std::chrono::milliseconds(1500);
    // Declared for a received packet rather than by the driver (such streams can be freed).
    bool from_packet = false;

  private:
    Ssrc ssrc_;
    std::optional<Ssrc> previous_ssrc_;
    std::optional<Ssrc> rtx_;
    Mid mid_;
    std::optional<Rid> rid_;
    bool nack_enabled_;
    std::optional<ReceiveRegister> reg_;
    std::optional<ReceiveRegister> rtx_reg_;
    Instant last_receive_;
    std::optional<Instant> inactive_at_;
    bool paused_ = true;
    bool unpaused_pending_ = false;
    std::optional<std::uint64_t> last_time_;
    std::uint64_t received_bytes_ = 0;
    std::uint64_t received_packets_ = 0;
    Pt last_payload_type_{};
    std::uint32_t last_clock_rate_ = 0;
    std::optional<SenderReportMapping> sr_;
    std::optional<Duration> rtt_;
    std::optional<std::string> cname_;
    // Feedback state.
    std::optional<KeyframeKind> pending_keyframe_;
    std::uint8_t fir_seq_ = 0;
    std::uint64_t pli_count_ = 0;
    std::uint64_t fir_count_ = 0;
    std::uint64_t nack_count_ = 0;
    std::optional<double> pending_remb_;
    Instant last_rr_;
    std::uint64_t expected_prior_ = 0;
    std::uint64_t received_prior_ = 0;
    std::optional<float> last_fraction_lost_;
};

// Round-trip time from an echoed NTP middle word and delay (1/65536 s units) at `now`.
std::optional<Duration> rtt_from_report(Instant now, std::uint32_t echoed, std::uint32_t delay);

}  // namespace rilk

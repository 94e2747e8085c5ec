#pragma once
// The transport-wide send log: one record per packet sent with a transport-wide sequence
// number, stamped with the receive times that the peer's feedback reports.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "rilk/core/time_tricks.hpp"
#include "rilk/rtp/rtcp.hpp"

namespace rilk {

struct TwccSeq {
    std::uint64_t v = 0;
    friend constexpr auto operator<=>(TwccSeq, TwccSeq) = default;
};
struct TwccClusterId {
    std::uint64_t v = 0;
    friend constexpr auto operator<=>(TwccClusterId, TwccClusterId) = default;
};

struct TwccPacketId {
    TwccSeq seq;
    std::optional<TwccClusterId> cluster;
};

struct TwccRecvReport {
    Instant local_recv_time{};
    std::optional<Instant> remote_recv_time;  // absent: reported as not received
    std::uint64_t apply_report_counter = 0;
};

struct TwccSendRecord {
    TwccPacketId packet_id;
    Instant local_send_time{};
    std::uint16_t size = 0;  // payload bytes, saturated
    std::optional<TwccRecvReport> recv_report;

    // Diagnostic form with the field names in order.
    std::string debug() const;
};

// One item of a report: the extended number and the remote receive time (absent: lost).
struct TwccReportItem {
    TwccSeq seq;
    std::optional<Instant> remote;
};

// Walks the statuses of a report. Remote times start at `base`; the walk ends early when the
// report's deltas do not match its statuses (a report built elsewhere than by the reader).
class TwccReportIter {
  public:
    TwccReportIter(const Twcc& report, std::uint64_t extended_base, Instant base);
    std::optional<TwccReportItem> next();

  private:
    std::optional<std::uint8_t> next_status();
    const Twcc& r_;
    std::uint64_t seq_;
    std::uint32_t left_;
    Instant time_;
    std::size_t chunk_ = 0;
    std::uint16_t in_chunk_ = 0;
    std::size_t delta_ = 0;
};

class TwccSentLog;

// The run of records one report covered: sequence numbers first..=last from queue index
// (consecutive, but for numbers the send path used without sending a packet).
struct TwccReportView {
    std::uint64_t counter = 0;
    TwccSeq first;
    TwccSeq last;
    std::size_t index = 0;
    const TwccSentLog* log = nullptr;

    // Calls f(record) for first..=last in order.
    template <class F>
    void for_each(F&& f) const;
    // Whether the record is new in this report.
    bool is_new(const TwccSendRecord& r) const {
        return r.recv_report && r.recv_report->apply_report_counter == counter;
    }
};

class TwccSentLog {
  public:
    static constexpr std::size_t kMaxLen = 1000;
    // Records older than this (by send time) leave at the next registration as well.
    static constexpr Duration kMaxAge = std::chrono::seconds(30);

    void register_send(TwccPacketId id, Instant now, std::uint64_t size);
    std::optional<TwccReportView> apply_report(const Twcc& report, Instant now);

    const std::deque<TwccSendRecord>& records() const { return queue_; }
    std::optional<Instant> time_anchor() const { return time_anchor_; }
    std::uint64_t counter() const { return counter_; }
    TwccSeq last_seq() const { return last_seq_; }

    // For the statistics: the round-trip time of the newest record that has a receive report,
    // and the share of records reported on within `window` before now that were lost.
    std::optional<Duration> rtt() const;
    std::optional<float> loss(Instant now, Duration window) const;

  private:
    std::deque<TwccSendRecord> queue_;
    std::optional<Instant> time_anchor_;
    std::uint64_t counter_ = 0;
    TwccSeq last_seq_{0};
};

template <class F>
void TwccReportView::for_each(F&& f) const {
    const auto& q = log->records();
    for (std::size_t i = index; i < q.size() && q[i].packet_id.seq.v <= last.v; ++i) f(q[i]);
}

// Extends a 16-bit transport-wide number against a 64-bit reference (48-bit roll-over count).
std::uint64_t extend_twcc_base(std::uint64_t last, std::uint16_t seq);

}  // namespace rilk

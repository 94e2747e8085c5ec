/*
 * Keeps sent packets in sequence order and stamps them with what the peer's feedback says about
 * their arrival. A send appends a record and sets the reference against which a report's 16-bit
 * base number is widened; a report is then decoded item by item and matched to the records.
 * Round-trip time and loss are read back from the stamped records. Sends must be registered with
 * rising numbers, because the match starts with a binary search. A returned view indexes into the
 * queue, so a later registration that drops old records makes it stale.
 */
#include "bwe/send_log.hpp"

#include <algorithm>
#include <string>

namespace rilk {
namespace {

constexpr Duration kDeltaUnit = std::chrono::microseconds(250);

std::string instant_text(Instant t) {
    return std::to_string(t.time_since_epoch().count()) + "ns";
}

}  // namespace

std::string TwccSendRecord::debug() const {
    const std::string cluster =
        packet_id.cluster ? "Some(TwccClusterId(" + std::to_string(packet_id.cluster->v) + "))"
                          : "None";
    std::string report = "None";
    if (recv_report) {
        report =
            "Some(TwccRecvReport { local_recv_time: " + instant_text(recv_report->local_recv_time) +
            ", remote_recv_time: " +
            (recv_report->remote_recv_time
                 ? "Some(" + instant_text(*recv_report->remote_recv_time) + ")"
                 : std::string("None")) +
            ", apply_report_counter: " + std::to_string(recv_report->apply_report_counter) + " })";
    }
    return "TwccSendRecord { packet_id: TwccPacketId { seq: TwccSeq(" +
           std::to_string(packet_id.seq.v) + "), cluster: " + cluster +
           " }, local_send_time: " + instant_text(local_send_time) +
           ", size: " + std::to_string(size) + ", recv_report: " + report + " }";
}

// Picks the roll-over count that puts the result nearest to last. With last 0x1FFF0 and seq 5, the
// count goes from 1 to 2 and gives 0x20005; with last 0x10005 and seq 0xFFF0, it goes back to 0
// and gives 0xFFF0.
std::uint64_t extend_twcc_base(std::uint64_t last, std::uint16_t seq) {
    const std::uint64_t low = last & 0xFFFF;
    std::uint64_t roc = last >> 16;
    if (low < 0x8000 && seq > low + 0x8000) {
        roc -= 1;
    } else if (low >= 0x8000 && low > static_cast<std::uint64_t>(seq) + 0x8000) {
        roc += 1;
    }
    // A step back from count 0 wraps round, and the mask cuts the result to the 48 bits that the
    // shift leaves room for.
    roc &= (std::uint64_t{1} << 48) - 1;
    return (roc << 16) | seq;
}

TwccReportIter::TwccReportIter(const Twcc& report, std::uint64_t extended_base, Instant base)
    : r_(report), seq_(extended_base), left_(report.status_count), time_(base) {}

std::optional<std::uint8_t> TwccReportIter::next_status() {
    while (chunk_ < r_.chunks.size()) {
        const PacketChunk& c = r_.chunks[chunk_];
        if (in_chunk_ >= c.count) {
            ++chunk_;
            in_chunk_ = 0;
            continue;
        }
        const std::uint16_t k = in_chunk_++;
        switch (c.kind) {
            case PacketChunk::Kind::Run:
                return static_cast<std::uint8_t>(c.status);
            case PacketChunk::Kind::VectorSingle:
                // The first status sits in bit 13, so a count above 14 would make the shift
                // negative.
                return static_cast<std::uint8_t>((c.value >> (13 - k)) & 1);
            case PacketChunk::Kind::VectorDouble:
                // Two bits per status, the first in bits 13 and 12, so the word holds seven.
                return static_cast<std::uint8_t>((c.value >> (12 - 2 * k)) & 3);
        }
    }
    return std::nullopt;
}

std::optional<TwccReportItem> TwccReportIter::next() {
    if (left_ == 0) return std::nullopt;
    const std::optional<std::uint8_t> s = next_status();
    if (!s) return std::nullopt;
    --left_;
    TwccReportItem item{TwccSeq{seq_++}, std::nullopt};
    // Status 1 takes a small delta and 2 a large one; the others carry no time and use up no
    // delta.
    if (*s == 1 || *s == 2) {
        // A delta of the other size, or none, is a report the reader would not have built.
        if (delta_ >= r_.delta.size() || r_.delta[delta_].large != (*s == 2)) {
            left_ = 0;
            return std::nullopt;
        }
        // Deltas add up from item to item: values 4 and then 8 give the base plus 1 ms and plus 3
        // ms.
        time_ += kDeltaUnit * r_.delta[delta_++].value;
        item.remote = time_;
    }
    return item;
}

void TwccSentLog::register_send(TwccPacketId id, Instant now, std::uint64_t size) {
    queue_.push_back(TwccSendRecord{
        id, now, static_cast<std::uint16_t>(std::min<std::uint64_t>(size, 65535)), std::nullopt});
    last_seq_ = id.seq;
    while (queue_.size() > kMaxLen) queue_.pop_front();
    while (queue_.size() > 1 && now - queue_.front().local_send_time > kMaxAge) queue_.pop_front();
}

std::optional<TwccReportView> TwccSentLog::apply_report(const Twcc& report, Instant now) {
    // The first report fixes the origin of remote times, even when the log is empty, so that all
    // later reports share one scale.
    if (!time_anchor_) time_anchor_ = now;
    const std::uint64_t c = ++counter_;
    if (queue_.empty()) return std::nullopt;

    const std::uint64_t base = extend_twcc_base(last_seq_.v, report.base_seq);
    const Instant start = *time_anchor_ + std::chrono::milliseconds(64) *
                                              static_cast<std::int64_t>(report.reference_time);
    TwccReportIter it(report, base, start);

    const std::uint64_t oldest = queue_.front().packet_id.seq.v;
    std::optional<TwccReportItem> item = it.next();
    while (item && item->seq.v < oldest) item = it.next();
    if (!item) return std::nullopt;
    const std::uint64_t n = item->seq.v;
    auto pos = std::lower_bound(
        queue_.begin(), queue_.end(), n,
        [](const TwccSendRecord& r, std::uint64_t s) { return r.packet_id.seq.v < s; });
    // The first item that is not older than the log needs a record of its own; only after it are
    // gaps stepped over.
    if (pos == queue_.end() || pos->packet_id.seq.v != n) return std::nullopt;
    std::size_t idx = static_cast<std::size_t>(pos - queue_.begin());

    // Walk report items and records in lock step. A number the send path used without
    // sending leaves a gap in the log: the walk steps over it instead of giving up.
    const std::size_t first_idx = idx;
    std::uint64_t last = n;
    while (item && idx < queue_.size()) {
        TwccSendRecord& r = queue_[idx];
        if (r.packet_id.seq.v < item->seq.v) {
            ++idx;
            continue;
        }
        if (r.packet_id.seq.v > item->seq.v) {
            item = it.next();
            continue;
        }
        // A packet already known as received keeps its remote time and counter, so is_new is false
        // for it. One that was reported lost is overwritten in full and counts as new.
        if (r.recv_report && r.recv_report->remote_recv_time) {
            r.recv_report->local_recv_time = now;
        } else {
            r.recv_report = TwccRecvReport{now, item->remote, c};
        }
        last = item->seq.v;
        ++idx;
        item = it.next();
    }
    return TwccReportView{c, TwccSeq{n}, TwccSeq{last}, first_idx, this};
}

std::optional<Duration> TwccSentLog::rtt() const {
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
        if (it->recv_report) {
            // Measures up to the arrival of the report, so a record reported as lost yields a time
            // too.
            const Duration d = it->recv_report->local_recv_time - it->local_send_time;
            return d < Duration::zero() ? Duration::zero() : d;
        }
    }
    return std::nullopt;
}

std::optional<float> TwccSentLog::loss(Instant now, Duration window) const {
    std::uint64_t total = 0;
    std::uint64_t lost = 0;
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
        // Records without a report yet count neither as received nor as lost.
        if (!it->recv_report) continue;
        if (now - it->recv_report->local_recv_time > window) break;
        ++total;
        if (!it->recv_report->remote_recv_time) ++lost;
    }
    if (total == 0) return std::nullopt;
    return static_cast<float>(static_cast<double>(lost) / static_cast<double>(total));
}

}  // namespace rilk

// Diagnostic rendering of RTCP packets: records with their field names, lists in brackets.
#include <fmt/format.h>

#include "rilk/error.hpp"
#include "rilk/rtp/rtcp.hpp"

namespace rilk {
namespace {

// The d overloads share one name so that list can render an element of any type that has one. A
// new element type needs its own overload, declared above list.
std::string d(Ssrc s) {
    return s.debug();
}
std::string d(const MediaTime& t) {
    return t.debug();
}
// Splits the time since the epoch into seconds and leftover nanoseconds: 1.5 s prints tv_sec: 1,
// tv_nsec: 500000000. The doubled braces in the format string are fmt's escape for a literal
// brace.
std::string d(SystemTime t) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return fmt::format("SystemTime {{ tv_sec: {}, tv_nsec: {} }}", ns / 1000000000,
                       ns % 1000000000);
}

// With no default case, a compiler that checks enum switches can report a new enumerator missing
// here. A value outside the enumerators reaches the final return and prints as Unknown.
std::string d(SdesType t) {
    switch (t) {
        case SdesType::END:
            return "END";
        case SdesType::CNAME:
            return "CNAME";
        case SdesType::NAME:
            return "NAME";
        case SdesType::EMAIL:
            return "EMAIL";
        case SdesType::PHONE:
            return "PHONE";
        case SdesType::LOC:
            return "LOC";
        case SdesType::TOOL:
            return "TOOL";
        case SdesType::NOTE:
            return "NOTE";
        case SdesType::PRIV:
            return "PRIV";
        case SdesType::RtpStreamId:
            return "RtpStreamId";
        case SdesType::RepairedRtpStreamId:
            return "RepairedRtpStreamId";
        case SdesType::Unknown:
            return "Unknown";
    }
    return "Unknown";
}

std::string d(PacketStatus s) {
    switch (s) {
        case PacketStatus::NotReceived:
            return "NotReceived";
        case PacketStatus::ReceivedSmallDelta:
            return "ReceivedSmallDelta";
        case PacketStatus::ReceivedLargeOrNegativeDelta:
            return "ReceivedLargeOrNegativeDelta";
        case PacketStatus::Unknown:
            return "Unknown";
    }
    return "Unknown";
}

std::string d(const ReceptionReport& r) {
    return fmt::format(
        "ReceptionReport {{ ssrc: {}, fraction_lost: {}, packets_lost: {}, max_seq: {}, jitter: "
        "{}, "
        "last_sr_time: {}, last_sr_delay: {} }}",
        d(r.ssrc), r.fraction_lost, r.packets_lost, r.max_seq, r.jitter, r.last_sr_time,
        r.last_sr_delay);
}

// Prints a tuple of item type and text. The text passes through debug_quote while the type name
// stays bare, so the two can be told apart in the output.
std::string d(const std::pair<SdesType, std::string>& v) {
    return "(" + d(v.first) + ", " + debug_quote(v.second) + ")";
}
std::string d(const NackEntry& e) {
    return fmt::format("NackEntry {{ pid: {}, blp: {} }}", e.pid, e.blp);
}
std::string d(const FirEntry& e) {
    return fmt::format("FirEntry {{ ssrc: {}, seq_no: {} }}", d(e.ssrc), e.seq_no);
}
std::string d(const DlrrItem& i) {
    return fmt::format("DlrrItem {{ ssrc: {}, last_rr_time: {}, last_rr_delay: {} }}", d(i.ssrc),
                       i.last_rr_time, i.last_rr_delay);
}
// A run prints its status and then its value, such as Run(NotReceived, 5). The vector kinds print
// the value undecoded, followed by count, and leave status out because it plays no part in their
// output.
std::string d(const PacketChunk& c) {
    switch (c.kind) {
        case PacketChunk::Kind::Run:
            return fmt::format("Run({}, {})", d(c.status), c.value);
        case PacketChunk::Kind::VectorSingle:
            return fmt::format("VectorSingle({}, {})", c.value, c.count);
        case PacketChunk::Kind::VectorDouble:
            return fmt::format("VectorDouble({}, {})", c.value, c.count);
    }
    return {};
}
// The value is printed as stored, without scaling to a time unit; the prefix comes from the large
// flag.
std::string d(const Delta& x) {
    return fmt::format("{}({})", x.large ? "Large" : "Small", x.value);
}

// These two must be declared before list. Inside the template d is found by ordinary lookup at its
// definition, and argument-dependent lookup does not search the unnamed namespace. Both functions
// call list themselves, so they cannot simply be moved above it.
std::string d(const Sdes& s);
std::string d(const ReportBlock& b);

// Joins the rendered elements with a comma and a space. The separator goes in front of each
// element but the first, so an empty range gives [] and no trailing comma appears.
template <class Range>
std::string list(const Range& r) {
    std::string out = "[";
    bool first = true;
    for (const auto& x : r) {
        if (!first) out += ", ";
        out += d(x);
        first = false;
    }
    return out + "]";
}

std::string d(const Sdes& s) {
    return "Sdes { ssrc: " + d(s.ssrc) + ", values: " + list(s.values) + " }";
}
// The name appears twice because the outer one is the variant's tag and the inner one the record.
// Whatever is not an Rrtr is taken as a Dlrr, and std::get throws for another alternative, so a
// new block type needs a branch of its own here.
std::string d(const ReportBlock& b) {
    if (auto* r = std::get_if<Rrtr>(&b)) return "Rrtr(Rrtr { ntp_time: " + d(r->ntp_time) + " })";
    return "Dlrr(Dlrr { items: " + list(std::get<Dlrr>(b).items) + " })";
}

// One overload for each packet type, picked by std::visit in RtcpPacket::debug. An alternative
// that no overload accepts fails to compile. Overloads that join strings use single braces and
// those that call fmt::format use doubled ones, so text moved between the two styles must be
// adapted.
struct Visitor {
    std::string operator()(const SenderReport& s) const {
        const auto& i = s.sender_info;
        return fmt::format(
            "SenderReport {{ sender_info: SenderInfo {{ ssrc: {}, ntp_time: {}, rtp_time: {}, "
            "sender_packet_count: "
            "{}, sender_octet_count: {} }}, reports: {} }}",
            d(i.ssrc), d(i.ntp_time), d(i.rtp_time), i.sender_packet_count, i.sender_octet_count,
            list(s.reports));
    }
    std::string operator()(const ReceiverReport& r) const {
        return "ReceiverReport { sender_ssrc: " + d(r.sender_ssrc) +
               ", reports: " + list(r.reports) + " }";
    }
    std::string operator()(const ExtendedReport& x) const {
        return "ExtendedReport { ssrc: " + d(x.ssrc) + ", blocks: " + list(x.blocks) + " }";
    }
    std::string operator()(const Descriptions& x) const {
        return "Descriptions { reports: " + list(x.reports) + " }";
    }
    std::string operator()(const Goodbye& g) const {
        return "Goodbye { reports: " + list(g.reports) + " }";
    }
    std::string operator()(const Nack& n) const {
        return "Nack { sender_ssrc: " + d(n.sender_ssrc) + ", ssrc: " + d(n.ssrc) +
               ", reports: " + list(n.reports) + " }";
    }
    std::string operator()(const Pli& p) const {
        return "Pli { sender_ssrc: " + d(p.sender_ssrc) + ", ssrc: " + d(p.ssrc) + " }";
    }
    std::string operator()(const Fir& f) const {
        return "Fir { sender_ssrc: " + d(f.sender_ssrc) + ", reports: " + list(f.reports) + " }";
    }
    // Chunks and deltas are listed as two separate sequences, without matching a delta to the
    // packet it belongs to. The reference time is likewise printed as the stored number.
    std::string operator()(const Twcc& t) const {
        return fmt::format(
            "Twcc {{ sender_ssrc: {}, ssrc: {}, base_seq: {}, status_count: {}, reference_time: "
            "{}, "
            "feedback_count: {}, chunks: {}, delta: {} }}",
            d(t.sender_ssrc), d(t.ssrc), t.base_seq, t.status_count, t.reference_time,
            t.feedback_count, list(t.chunks), list(t.delta));
    }
    std::string operator()(const Remb& r) const {
        return fmt::format("Remb {{ sender_ssrc: {}, ssrc: {}, bitrate: {}, ssrcs: {} }}",
                           d(r.sender_ssrc), d(r.ssrc), r.bitrate, list(r.ssrcs));
    }
};

}  // namespace

// Wraps the rendered record in the packet's name, giving the same tag-and-record shape as the
// report blocks.
std::string RtcpPacket::debug() const {
    return std::string(name()) + "(" + std::visit(Visitor{}, v_) + ")";
}

}  // namespace rilk

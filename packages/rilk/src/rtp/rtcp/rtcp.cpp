/*
 * Turns compound RTCP buffers into typed packets and back. Reading starts in
 * RtcpPacket::read_compound, which cuts the buffer by the header lengths, strips padding and hands
 * each piece to read_packet, which picks a body parser by type and format. Writing starts in
 * write_to, which takes the size from length_words before it emits a byte and compares the two at
 * the end, so the size formulas and the write branches must change together. The read_ helpers get
 * the packet with its 4-byte header, while the parse members of Nack, Fir, Remb and Twcc get the
 * body after it, so their offsets differ by 4.
 */
#include "rilk/rtp/rtcp.hpp"

#include <cmath>
#include <cstring>

#include "base/try.hpp"
#include "util/bytes.hpp"
#include "util/utf8.hpp"

namespace rilk {
namespace {

using Err = std::string_view;

// An SDES text as written: at most 255 bytes, cut at a character boundary.
std::string_view sdes_text(const std::string& s) {
    if (s.size() <= 255) return s;
    // s[n] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx), the cut
    // falls inside a character, so n moves back to the lead byte. A three-byte character at
    // offsets 254 to 256 gives n = 254 and is dropped whole.
    std::size_t n = 255;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return std::string_view(s).substr(0, n);
}

// Does no bounds check: the caller must have 24 readable bytes at p. Both report readers ensure
// this by dividing the remaining size by 24.
ReceptionReport read_report_block(const std::uint8_t* p) {
    ReceptionReport r;
    r.ssrc = Ssrc(be::u32(p));
    r.fraction_lost = p[4];
    r.packets_lost = be::u24(p + 5);
    r.max_seq = be::u32(p + 8);
    r.jitter = be::u32(p + 12);
    r.last_sr_time = be::u32(p + 16);
    r.last_sr_delay = be::u32(p + 20);
    return r;
}

// Mirrors the layout of read_report_block. The caller needs room for 24 bytes and moves its own
// position on afterwards.
void write_report_block(std::uint8_t* p, const ReceptionReport& r) {
    be::put32(p, r.ssrc.get());
    p[4] = r.fraction_lost;
    // The loss count shares a 32-bit word with fraction_lost, so just its low 24 bits have room on
    // the wire.
    be::put24(p + 5, r.packets_lost & 0xFFFFFF);
    be::put32(p + 8, r.max_seq);
    be::put32(p + 12, r.jitter);
    be::put32(p + 16, r.last_sr_time);
    be::put32(p + 20, r.last_sr_delay);
}

std::expected<SenderReport, Err> read_sender_report(std::span<const std::uint8_t> pkt) {
    // pkt still includes the RTCP header, so the fixed part is 4 + 24 = 28 bytes although the
    // message speaks of 24.
    if (pkt.size() < 28) return std::unexpected(Err("Less than 24 bytes for SenderInfo"));
    SenderReport sr;
    sr.sender_info.ssrc = Ssrc(be::u32(&pkt[4]));
    sr.sender_info.ntp_time = ntp_to_system_time(be::u64(&pkt[8]));
    // The packet does not carry the RTP clock rate, so the timestamp is kept as raw ticks.
    sr.sender_info.rtp_time = MediaTime(be::u32(&pkt[16]), Frequency::kOne);
    sr.sender_info.sender_packet_count = be::u32(&pkt[20]);
    sr.sender_info.sender_octet_count = be::u32(&pkt[24]);
    // The number of blocks comes from the packet length, not from the count in the header. A
    // 76-byte packet gives (76 - 28) / 24 = 2. A tail shorter than 24 bytes is ignored, and 31 is
    // the largest count that five header bits can express.
    const std::size_t n = std::min<std::size_t>((pkt.size() - 28) / 24, 31);
    for (std::size_t i = 0; i < n; ++i) sr.reports.push(read_report_block(&pkt[28 + 24 * i]));
    return sr;
}

std::expected<ReceiverReport, Err> read_receiver_report(std::span<const std::uint8_t> pkt) {
    if (pkt.size() < 8) return std::unexpected(Err("Less than 4 bytes for ReceiverReport"));
    ReceiverReport rr;
    rr.sender_ssrc = Ssrc(be::u32(&pkt[4]));
    // Same scheme as for the sender report, but the blocks start at byte 8, right after the SSRC.
    // A packet of exactly 8 bytes gives an empty list.
    const std::size_t n = std::min<std::size_t>((pkt.size() - 8) / 24, 31);
    for (std::size_t i = 0; i < n; ++i) rr.reports.push(read_report_block(&pkt[8 + 24 * i]));
    return rr;
}

// Walks the chunks by their own contents, since the source count in the header is not passed in.
// One malformed chunk fails the whole packet, including the chunks already read.
std::expected<Descriptions, Err> read_descriptions(std::span<const std::uint8_t> pkt) {
    Descriptions d;
    std::size_t pos = 4;
    // The smallest chunk is 8 bytes: an SSRC, then an END byte padded to a full word. A shorter
    // tail is ignored. pos starts at 4 and never passes pkt.size(), which keeps the unsigned
    // subtraction from wrapping.
    while (d.reports.len() < 31 && pkt.size() - pos >= 8) {
        const std::size_t start = pos;
        Sdes chunk;
        chunk.ssrc = Ssrc(be::u32(&pkt[pos]));
        pos += 4;
        // Counts the item bytes, type and length bytes included but END left out. The padding is
        // worked out from it after the loop.
        std::size_t c = 0;
        for (;;) {
            const std::size_t left = pkt.size() - pos;
            if (left == 0) return std::unexpected(Err("Less than 2 bytes for next Sdes value"));
            // A single remaining byte can be an END marker but not an item, because the length
            // byte at pos + 1 would lie outside the packet.
            if (left == 1 && pkt[pos] != 0)
                return std::unexpected(Err("Less than 2 bytes for next Sdes value"));
            if (pkt[pos] == 0) break;  // END
            const std::uint8_t t = pkt[pos];
            const std::size_t len = pkt[pos + 1];
            if (left < 2 + len) return std::unexpected(Err("Not enough buf.len() for Sdes value"));
            const auto text = pkt.subspan(pos + 2, len);
            // Items past the 31st of a chunk are passed over; the chunk is still read to its end.
            if (valid_utf8(text) && !chunk.values.is_full()) {
                chunk.values.push(
                    {sdes_type_from_code(t),
                     std::string(reinterpret_cast<const char*>(text.data()), text.size())});
            }
            // Reached also for an item whose text is not valid UTF-8: that item alone is dropped,
            // and stepping over it keeps the next one aligned.
            pos += 2 + len;
            c += 2 + len;
        }
        // Covers the END byte and the zeros after it, so it is 1 to 4 and never 0. With c = 5 it
        // is 3; with c = 4 the items end on a word boundary and a full word of 4 is still needed
        // to hold END.
        const std::size_t need = 4 - (c % 4);
        if (pkt.size() - pos < need)
            return std::unexpected(Err("Not enough buf.len() for Sdes padding"));
        pos = start + 4 + c + need;
        d.reports.push(std::move(chunk));
    }
    return d;
}

std::expected<Goodbye, Err> read_goodbye(std::span<const std::uint8_t> pkt, std::uint8_t count) {
    const std::size_t body = pkt.size() - 4;
    if (body < 4) return std::unexpected(Err("Less than 4 bytes for Goodbye"));
    // Checking the announced count first keeps the loop below within the packet. Bytes after the
    // SSRC list, such as a reason text, are not read.
    if (body < 4 * std::size_t{count})
        return std::unexpected(Err("Less than count * 4 bytes for Goodbye"));
    Goodbye g;
    for (std::size_t i = 0; i < count && i < 31; ++i)
        g.reports.push(Ssrc(be::u32(&pkt[4 + 4 * i])));
    return g;
}

// Collects blocks until one cannot be read and returns what it has so far. Failing to hold the 8
// bytes up to the end of the SSRC is the one error.
std::expected<ExtendedReport, Err> read_extended_report(std::span<const std::uint8_t> pkt) {
    if (pkt.size() < 8) return std::unexpected(Err("Less than 4 bytes for ExtendedReport"));
    ExtendedReport xr;
    xr.ssrc = Ssrc(be::u32(&pkt[4]));
    std::size_t pos = 8;
    // A block that is cut short, or of an unknown type, ends the block list.
    while (pkt.size() - pos >= 4) {
        const std::uint8_t bt = pkt[pos];
        if (bt == 4) {
            // An Rrtr block takes 12 bytes: a 4-byte block header and a 64-bit NTP time.
            if (pkt.size() - pos < 12) break;
            xr.blocks.emplace_back(Rrtr{ntp_to_system_time(be::u64(&pkt[pos + 4]))});
            pos += 12;
        } else if (bt == 5) {
            const std::size_t l = be::u16(&pkt[pos + 2]);
            if (l <= 2) {
                xr.blocks.emplace_back(Dlrr{});
                pos += 4;
                continue;
            }
            const std::size_t k = l / 3;
            // The loop condition has already ensured the 4-byte block header, so subtracting 4
            // cannot wrap. Testing before the reserve also bounds the allocation by the size of
            // the packet, whatever length the block announces.
            if (pkt.size() - pos - 4 < 12 * k) break;
            Dlrr d;
            d.items.reserve(k);
            for (std::size_t i = 0; i < k; ++i) {
                const std::uint8_t* p = &pkt[pos + 4 + 12 * i];
                d.items.push_back(DlrrItem{Ssrc(be::u32(p)), be::u32(p + 4), be::u32(p + 8)});
            }
            xr.blocks.emplace_back(std::move(d));
            pos += 4 + 12 * k;
        } else {
            break;
        }
    }
    return xr;
}

std::expected<Pli, Err> read_pli(std::span<const std::uint8_t> pkt) {
    if (pkt.size() < 12) return std::unexpected(Err("Pli less than 8 bytes"));
    return Pli{Ssrc(be::u32(&pkt[4])), Ssrc(be::u32(&pkt[8]))};
}

// Lifts the result of one parser into the common packet type and passes an error on unchanged, so
// that read_packet can return results of different types from one switch.
template <class T>
std::expected<RtcpPacket, Err> wrap(std::expected<T, Err> r) {
    if (!r) return std::unexpected(r.error());
    return RtcpPacket(std::move(*r));
}

// Expects a header that RtcpHeader::parse accepted for this same pkt, already stripped of padding.
// That guarantees the 4 bytes which the subspan skips. An error returned here costs this packet
// alone, as read_compound goes on with the next.
std::expected<RtcpPacket, Err> read_packet(const RtcpHeader& h, std::span<const std::uint8_t> pkt) {
    const auto body = pkt.subspan(4);
    switch (h.rtcp_type) {
        case RtcpType::SenderReport:
            return wrap(read_sender_report(pkt));
        case RtcpType::ReceiverReport:
            return wrap(read_receiver_report(pkt));
        case RtcpType::SourceDescription:
            return wrap(read_descriptions(pkt));
        case RtcpType::Goodbye:
            return wrap(read_goodbye(pkt, h.feedback_message_type.value));
        case RtcpType::ApplicationDefined:
            return std::unexpected(Err("Ignore RTCP type: ApplicationDefined"));
        case RtcpType::TransportLayerFeedback:
            // The header parser lets just the formats 1 and 15 through for this type, so a packet
            // that is not a Nack is handled as Twcc.
            if (h.feedback_message_type.value == static_cast<std::uint8_t>(TransportType::Nack)) {
                return wrap(Nack::parse(body));
            }
            return wrap(Twcc::parse(body));
        case RtcpType::PayloadSpecificFeedback:
            // The cast relies on RtcpHeader::parse having checked the number with
            // payload_type_from_fmt.
            switch (static_cast<PayloadType>(h.feedback_message_type.value)) {
                case PayloadType::PictureLossIndication:
                    return wrap(read_pli(pkt));
                case PayloadType::SliceLossIndication:
                    return std::unexpected(Err("Ignore PayloadType type: SLI"));
                case PayloadType::ReferencePictureSelection:
                    return std::unexpected(Err("Ignore PayloadType type: RPSI"));
                case PayloadType::FullIntraRequest:
                    return wrap(Fir::parse(body));
                case PayloadType::ApplicationLayer: {
                    auto r = Remb::parse(body);
                    // Application layer feedback can hold formats other than REMB, so a failed
                    // parse is reported as an ignored packet and the error from Remb::parse is
                    // replaced.
                    if (!r) return std::unexpected(Err("Ignore PayloadType: ApplicationLayer"));
                    return RtcpPacket(std::move(*r));
                }
            }
            return std::unexpected(Err("Uknown PayloadType"));
        case RtcpType::ExtendedReport:
            return wrap(read_extended_report(pkt));
    }
    return std::unexpected(Err("Unknown RtcpType"));
}

}  // namespace

// Serves RtcpHeader::parse as a validity check: the result is discarded there and the raw number
// is stored, which read_packet later casts back. A format added here therefore needs a case in
// read_packet too.
std::expected<PayloadType, std::string_view> payload_type_from_fmt(std::uint8_t fmt) {
    switch (fmt) {
        case 1:
            return PayloadType::PictureLossIndication;
        case 2:
            return PayloadType::SliceLossIndication;
        case 3:
            return PayloadType::ReferencePictureSelection;
        case 4:
            return PayloadType::FullIntraRequest;
        case 15:
            return PayloadType::ApplicationLayer;
        default:
            return std::unexpected(std::string_view("Uknown PayloadType"));
    }
}

// The same five header bits hold a count, a subtype or a format, depending on the packet type.
// Asking for a count when they hold something else is a programming error, hence fatal and not an
// error result.
std::uint8_t FeedbackMessageType::count() const {
    if (kind != Kind::ReportCount && kind != Kind::SourceCount) fatal("Not a count");
    return value;
}

// Looks at the first 4 bytes only. Whether the announced length fits the buffer is left to
// read_compound.
std::expected<RtcpHeader, std::string_view> RtcpHeader::parse(std::span<const std::uint8_t> buf) {
    if (buf.size() < 4) return std::unexpected(Err("Need 4 bytes for RTCP header"));
    if ((buf[0] >> 6) != 2) return std::unexpected(Err("RTCP header version should be 2"));
    // Must come before the cast below, so that the switch meets just the packet types it handles.
    if (buf[1] < 200 || buf[1] > 207) return std::unexpected(Err("Unknown RtcpType"));
    RtcpHeader h;
    h.rtcp_type = static_cast<RtcpType>(buf[1]);
    // The low five bits; the kind stored beside them records how to read them. The bit above,
    // 0x20, is the padding flag, which read_compound tests itself.
    const std::uint8_t fmt = buf[0] & 0x1F;
    using K = FeedbackMessageType::Kind;
    switch (h.rtcp_type) {
        case RtcpType::SenderReport:
        case RtcpType::ReceiverReport:
            h.feedback_message_type = {K::ReportCount, fmt};
            break;
        case RtcpType::SourceDescription:
        case RtcpType::Goodbye:
            h.feedback_message_type = {K::SourceCount, fmt};
            break;
        case RtcpType::ApplicationDefined:
            h.feedback_message_type = {K::Subtype, fmt};
            break;
        case RtcpType::TransportLayerFeedback:
            if (fmt != 1 && fmt != 15) return std::unexpected(Err("Uknown TransportType"));
            h.feedback_message_type = {K::TransportFeedback, fmt};
            break;
        case RtcpType::PayloadSpecificFeedback: {
            TAVRO_TRY_VOID(payload_type_from_fmt(fmt));
            h.feedback_message_type = {K::PayloadFeedback, fmt};
            break;
        }
        case RtcpType::ExtendedReport:
            // These five bits have no meaning for an extended report, so whatever arrived in them
            // is dropped.
            h.feedback_message_type = {K::NotUsed, 0};
            break;
    }
    // Counts 32-bit words without the header word. A sender report with no blocks has 6 here,
    // which read_compound turns into (6 + 1) * 4 = 28 bytes.
    h.words_less_one = be::u16(&buf[2]);
    return h;
}

// Codes without a matching enumerator fold into Unknown, so their number is lost once the item is
// read.
SdesType sdes_type_from_code(std::uint8_t code) {
    if (code <= 8 || code == 12 || code == 13) return static_cast<SdesType>(code);
    return SdesType::Unknown;
}

std::size_t Sdes::word_len() const {
    std::size_t a = 0;
    // Measures the text after the cut by sdes_text, because write_to emits the cut form. Using the
    // full size would make the two disagree for texts above 255 bytes.
    for (const auto& [t, text] : values) a += 2 + sdes_text(text).size();
    // SSRC, items and one END byte, rounded up to a word. With a = 3 that is 8 bytes, or 2 words;
    // with a = 4 the END byte spills over and it becomes 12 bytes, or 3 words.
    const std::size_t bytes = (4 + a + 1 + 3) / 4 * 4;
    return bytes / 4;
}

std::expected<Nack, std::string_view> Nack::parse(std::span<const std::uint8_t> body) {
    // Two SSRCs and at least one 4-byte entry, so a Nack without entries is refused.
    if (body.size() < 12) return std::unexpected(Err("Nack less than 12 bytes"));
    Nack n;
    n.sender_ssrc = Ssrc(be::u32(&body[0]));
    n.ssrc = Ssrc(be::u32(&body[4]));
    // A 20-byte body gives (20 - 8) / 4 = 3 entries. Entries past the 31st are dropped without an
    // error.
    const std::size_t count = std::min<std::size_t>((body.size() - 8) / 4, 31);
    for (std::size_t i = 0; i < count; ++i) {
        n.reports.push(NackEntry{be::u16(&body[8 + 4 * i]), be::u16(&body[10 + 4 * i])});
    }
    return n;
}

std::expected<Fir, std::string_view> Fir::parse(std::span<const std::uint8_t> body) {
    // Two SSRC words and at least one 8-byte entry. The second word is not read, since each entry
    // names its own SSRC.
    if (body.size() < 16) return std::unexpected(Err("Fir less than 16 bytes"));
    Fir f;
    f.sender_ssrc = Ssrc(be::u32(&body[0]));
    const std::size_t count = std::min<std::size_t>((body.size() - 8) / 8, 31);
    for (std::size_t i = 0; i < count; ++i) {
        // An entry is an SSRC, one sequence number byte and three bytes that are skipped.
        f.reports.push(FirEntry{Ssrc(be::u32(&body[8 + 8 * i])), body[12 + 8 * i]});
    }
    return f;
}

std::expected<Remb, std::string_view> Remb::parse(std::span<const std::uint8_t> body) {
    if (body.size() < 16) return std::unexpected(Err("Remb less than 16 bytes"));
    if (be::u32(&body[4]) != 0) return std::unexpected(Err("Ssrc must be zero"));
    if (std::memcmp(&body[8], "REMB", 4) != 0)
        return std::unexpected(Err("Missing remb identifier"));
    // Byte 12 is the number of SSRCs. The next 24 bits are a 6-bit exponent and an 18-bit
    // mantissa: the bytes 0B D0 90 give exp = 2 and mantissa = 250000, which is a bitrate of
    // 250000 * 4 = 1000000.
    const std::size_t num = body[12];
    const int exp = body[13] >> 2;
    const std::uint32_t mantissa = (std::uint32_t{body[13] & 3u} << 16) | be::u16(&body[14]);
    // The SSRC list must lie within the packet.
    if (body.size() - 16 < 4 * num) return std::unexpected(Err("Remb less than 16 bytes"));
    Remb r;
    r.sender_ssrc = Ssrc(be::u32(&body[0]));
    r.ssrc = Ssrc(0);
    // An 18-bit mantissa fits a float exactly, and even with the largest exponent, 63, the result
    // stays within its range.
    r.bitrate = std::ldexp(static_cast<float>(mantissa), exp);
    r.ssrcs.reserve(num);
    for (std::size_t i = 0; i < num; ++i) r.ssrcs.push_back(Ssrc(be::u32(&body[16 + 4 * i])));
    return r;
}

// Appends to out and leaves its earlier contents alone. A bad header or length ends the walk,
// because the start of the next packet is then unknown; packets already appended stay.
void RtcpPacket::read_compound(std::span<const std::uint8_t> buf, std::deque<RtcpPacket>& out) {
    std::span<const std::uint8_t> rest = buf;
    while (!rest.empty()) {
        const auto h = RtcpHeader::parse(rest);
        if (!h) return;
        const std::size_t total = (std::size_t{h->words_less_one} + 1) * 4;
        if (total > rest.size()) return;
        std::span<const std::uint8_t> pkt = rest.first(total);
        if (rest[0] & 0x20) {
            // The last byte of the packet gives the padding size, itself included. Padding has to
            // go before the body is parsed, because several readers derive their entry count from
            // the length and would take it for more entries.
            const std::size_t pad = pkt[total - 1];
            if (pad > total) return;
            pkt = pkt.first(total - pad);
        }
        // Moves on by the untrimmed length and before the continue below, so that a skipped packet
        // cannot stall the loop. total is at least 4, so rest shrinks on each pass.
        rest = rest.subspan(total);
        // Trimming may have left fewer than 4 bytes. Parsing the header again catches that, and
        // the readers that subtract 4 from the size depend on it.
        const auto h2 = RtcpHeader::parse(pkt);
        if (!h2) continue;
        auto p = read_packet(*h2, pkt);
        if (p) out.push_back(std::move(*p));
    }
}

std::string_view RtcpPacket::name() const {
    // Indexed by the active alternative of v_, so the order must follow that of the variant's
    // types. A new alternative needs its name at the same position.
    static constexpr std::string_view names[] = {"SenderReport",
                                                 "ReceiverReport",
                                                 "ExtendedReport",
                                                 "SourceDescription",
                                                 "Goodbye",
                                                 "Nack",
                                                 "Pli",
                                                 "Fir",
                                                 "Twcc",
                                                 "Remb"};
    return names[v_.index()];
}

namespace {

// Two words for the header and the SSRC, then per block: 3 for an Rrtr, and for a Dlrr 1 for the
// block header plus 3 per item.
std::size_t xr_words(const ExtendedReport& xr) {
    std::size_t w = 2;
    for (const auto& b : xr.blocks) {
        if (std::holds_alternative<Rrtr>(b)) {
            w += 3;
        } else {
            w += 1 + 3 * std::get<Dlrr>(b).items.size();
        }
    }
    return w;
}

// Gives sizes in 32-bit words with the RTCP header included. For a sender report the fixed 28
// bytes are 7 words and a 24-byte block adds 6, so two blocks give 19 words, or 76 bytes.
struct LengthVisitor {
    std::size_t operator()(const SenderReport& s) const { return 7 + 6 * s.reports.len(); }
    std::size_t operator()(const ReceiverReport& r) const { return 2 + 6 * r.reports.len(); }
    std::size_t operator()(const ExtendedReport& x) const { return xr_words(x); }
    std::size_t operator()(const Descriptions& d) const {
        std::size_t w = 1;
        for (const auto& c : d.reports) w += c.word_len();
        return w;
    }
    std::size_t operator()(const Goodbye& g) const { return 1 + g.reports.len(); }
    std::size_t operator()(const Nack& n) const { return 3 + n.reports.len(); }
    std::size_t operator()(const Pli&) const { return 3; }
    std::size_t operator()(const Fir& f) const { return 3 + 2 * f.reports.len(); }
    std::size_t operator()(const Twcc& t) const { return t.length_words(); }
    // The five fixed words are the header, two SSRCs, the identifier, and the word that holds the
    // SSRC count and the bitrate.
    std::size_t operator()(const Remb& r) const { return 5 + r.ssrcs.size(); }
};

// words includes the header itself, so it must be at least 1 or the subtraction wraps. b0 arrives
// complete: version bits, padding flag, and count or format.
void write_header(std::uint8_t* p, std::uint8_t b0, RtcpType t, std::size_t words) {
    p[0] = b0;
    p[1] = static_cast<std::uint8_t>(t);
    const std::size_t l = words - 1;
    be::put16(p + 2, static_cast<std::uint16_t>(l > 0xFFFF ? 0xFFFF : l));
}

// Fills in the body first and the header last, because the padding flag in b0 depends on where the
// deltas end. write_to has already checked that p has room for words * 4 bytes, padding included.
std::size_t write_twcc(const Twcc& t, std::uint8_t* p, std::size_t words) {
    std::size_t pos = 4;
    be::put32(p + pos, t.sender_ssrc.get());
    be::put32(p + pos + 4, t.ssrc.get());
    be::put16(p + pos + 8, t.base_seq);
    be::put16(p + pos + 10, t.status_count);
    be::put24(p + pos + 12, t.reference_time & 0xFFFFFF);
    p[pos + 15] = t.feedback_count;
    pos += 16;
    for (const auto& c : t.chunks) {
        std::uint16_t w = 0;
        switch (c.kind) {
            case PacketChunk::Kind::Run:
                // The length has 13 bits; a larger value would spill into the status bits above
                // it. Status 1 with length 20 gives 0x2000 | 0x14 = 0x2014.
                if (c.value > 8191) fatal("TWCC run longer than 8191");
                w = static_cast<std::uint16_t>((static_cast<unsigned>(c.status) << 13) | c.value);
                break;
            case PacketChunk::Kind::VectorSingle:
                // The top two bits, 10 here and 11 in the next case, tell the vector forms apart.
                // That leaves 14 bits for symbols: 14 of one bit or 7 of two.
                if (c.value > 0x3FFF || c.count != 14) fatal("TWCC one-bit vector malformed");
                w = static_cast<std::uint16_t>(0x8000 | c.value);
                break;
            case PacketChunk::Kind::VectorDouble:
                if (c.value > 0x3FFF || c.count != 7) fatal("TWCC two-bit vector malformed");
                w = static_cast<std::uint16_t>(0xC000 | c.value);
                break;
        }
        be::put16(p + pos, w);
        pos += 2;
    }
    for (const auto& d : t.delta) {
        // The sizes used here have to match Delta::wire_bytes, from which Twcc::length_words
        // computes the packet length.
        if (d.large) {
            be::put16(p + pos, static_cast<std::uint16_t>(d.value));
            pos += 2;
        } else {
            p[pos++] = static_cast<std::uint8_t>(d.value);
        }
    }
    std::uint8_t b0 = 0x8F;
    // One chunk and three small deltas end at 20 + 2 + 3 = 25, so fill is 3 and the packet is 28
    // bytes long. The last byte holds the fill count and 0x20 announces it, which is what
    // read_compound uses to strip it again.
    if (pos % 4 != 0) {
        const std::size_t fill = 4 - pos % 4;
        std::memset(p + pos, 0, fill);
        pos += fill;
        p[pos - 1] = static_cast<std::uint8_t>(fill);
        b0 |= 0x20;
    }
    write_header(p, b0, RtcpType::TransportLayerFeedback, words);
    return pos;
}

}  // namespace

std::size_t RtcpPacket::length_words() const {
    return std::visit(LengthVisitor{}, v_);
}

// Tells whether a packet whose content is a list has nothing in it. A sender report counts as
// filled even without blocks, as it still carries the sender info; Pli, Twcc and Remb also fall
// through to false.
bool RtcpPacket::is_empty() const {
    if (auto* r = get_if<ReceiverReport>()) return r->reports.empty();
    if (auto* x = get_if<ExtendedReport>()) return x->blocks.empty();
    if (auto* d = get_if<Descriptions>()) return d->reports.empty();
    if (auto* g = get_if<Goodbye>()) return g->reports.empty();
    if (auto* n = get_if<Nack>()) return n->reports.empty();
    if (auto* f = get_if<Fir>()) return f->reports.empty();
    return false;
}

std::size_t RtcpPacket::write_to(std::span<std::uint8_t> buf) const {
    const std::size_t words = length_words();
    // Checked once for the whole packet; the branches below write through the raw pointer without
    // further bounds checks.
    if (buf.size() < words * 4) fatal("RTCP packet does not fit the buffer");
    std::uint8_t* p = buf.data();
    // Starts behind the header, which write_header fills in separately at p. Each branch must
    // leave pos at the end of what it wrote.
    std::size_t pos = 4;
    auto put32 = [&](std::uint32_t v) {
        be::put32(p + pos, v);
        pos += 4;
    };
    if (auto* s = get_if<SenderReport>()) {
        // The count is merged into the low five bits of the first byte, so it must stay at 31 or
        // below to keep clear of the padding flag.
        const auto n = static_cast<std::uint8_t>(s->reports.len());
        write_header(p, 0x80 | n, RtcpType::SenderReport, words);
        put32(s->sender_info.ssrc.get());
        be::put64(p + pos, system_time_to_ntp(s->sender_info.ntp_time));
        pos += 8;
        // An RTP timestamp has 32 bits on the wire, so higher bits of the tick count are cut off
        // and the value wraps.
        put32(static_cast<std::uint32_t>(s->sender_info.rtp_time.ticks));
        put32(s->sender_info.sender_packet_count);
        put32(s->sender_info.sender_octet_count);
        for (const auto& r : s->reports) {
            write_report_block(p + pos, r);
            pos += 24;
        }
    } else if (auto* r = get_if<ReceiverReport>()) {
        write_header(p, static_cast<std::uint8_t>(0x80 | r->reports.len()),
                     RtcpType::ReceiverReport, words);
        put32(r->sender_ssrc.get());
        for (const auto& b : r->reports) {
            write_report_block(p + pos, b);
            pos += 24;
        }
    } else if (auto* d = get_if<Descriptions>()) {
        write_header(p, static_cast<std::uint8_t>(0x80 | d->reports.len()),
                     RtcpType::SourceDescription, words);
        for (const auto& c : d->reports) {
            // Padding is measured from the start of the chunk, as each chunk ends on a word
            // boundary by itself.
            const std::size_t start = pos;
            put32(c.ssrc.get());
            for (const auto& [t, text] : c.values) {
                const auto s = sdes_text(text);
                p[pos++] = static_cast<std::uint8_t>(t);
                p[pos++] = static_cast<std::uint8_t>(s.size());
                std::memcpy(p + pos, s.data(), s.size());
                pos += s.size();
            }
            // The END byte is written even when the items already end on a word boundary; without
            // it a reader would take the next SSRC for an item. Zeros then fill up the word.
            p[pos++] = 0;
            while ((pos - start) % 4 != 0) p[pos++] = 0;
            if (pos - start != c.word_len() * 4) fatal("Sdes is padded to word boundary");
        }
    } else if (auto* g = get_if<Goodbye>()) {
        write_header(p, static_cast<std::uint8_t>(0x80 | g->reports.len()), RtcpType::Goodbye,
                     words);
        for (const auto& s : g->reports) put32(s.get());
    } else if (auto* n = get_if<Nack>()) {
        // 0x81 is version 2 with format 1. The same byte serves Pli below, where the packet type
        // makes the difference; 0x84 and 0x8F carry the formats 4 and 15.
        write_header(p, 0x81, RtcpType::TransportLayerFeedback, words);
        put32(n->sender_ssrc.get());
        put32(n->ssrc.get());
        for (const auto& e : n->reports) {
            be::put16(p + pos, e.pid);
            be::put16(p + pos + 2, e.blp);
            pos += 4;
        }
    } else if (auto* pli = get_if<Pli>()) {
        write_header(p, 0x81, RtcpType::PayloadSpecificFeedback, words);
        put32(pli->sender_ssrc.get());
        put32(pli->ssrc.get());
    } else if (auto* f = get_if<Fir>()) {
        write_header(p, 0x84, RtcpType::PayloadSpecificFeedback, words);
        put32(f->sender_ssrc.get());
        put32(f->reports.empty() ? 0 : f->reports[0].ssrc.get());
        for (const auto& e : f->reports) {
            put32(e.ssrc.get());
            p[pos] = e.seq_no;
            p[pos + 1] = p[pos + 2] = p[pos + 3] = 0;
            pos += 4;
        }
    } else if (auto* remb = get_if<Remb>()) {
        write_header(p, 0x8F, RtcpType::PayloadSpecificFeedback, words);
        put32(remb->sender_ssrc.get());
        put32(0);
        std::memcpy(p + pos, "REMB", 4);
        pos += 4;
        // Limits the rate to what 18 bits of mantissa and a 6-bit exponent can hold, 262143 *
        // 2^63. A negative rate becomes 0, and so does NaN, because fmax returns its other
        // argument.
        double b = std::fmin(std::fmax(static_cast<double>(remb->bitrate), 0.0),
                             262143.0 * 9223372036854775808.0);
        std::uint32_t exp = 0;
        // Halves until the value fits 18 bits: 1000000 becomes 500000, then 250000 with exp = 2.
        // The limit above keeps exp at 63 or less. The cast afterwards drops any fraction, so the
        // rate sent is never above the one given.
        while (b >= 262144.0) {
            b /= 2.0;
            ++exp;
        }
        const auto mantissa = static_cast<std::uint32_t>(b);
        p[pos] = static_cast<std::uint8_t>(std::min<std::size_t>(remb->ssrcs.size(), 255));
        p[pos + 1] = static_cast<std::uint8_t>((exp << 2) | (mantissa >> 16));
        be::put16(p + pos + 2, static_cast<std::uint16_t>(mantissa));
        pos += 4;
        for (const auto& s : remb->ssrcs) put32(s.get());
    } else if (auto* t = get_if<Twcc>()) {
        pos = write_twcc(*t, p, words);
    } else if (auto* x = get_if<ExtendedReport>()) {
        write_header(p, 0x80, RtcpType::ExtendedReport, words);
        put32(x->ssrc.get());
        for (const auto& b : x->blocks) {
            if (auto* rr = std::get_if<Rrtr>(&b)) {
                p[pos] = 4;
                p[pos + 1] = 0;
                // Block lengths count the words after the 4-byte block header, so the 8-byte time
                // gives 2.
                be::put16(p + pos + 2, 2);
                be::put64(p + pos + 4, system_time_to_ntp(rr->ntp_time));
                pos += 12;
            } else {
                const auto& dl = std::get<Dlrr>(b);
                const std::size_t l = 3 * dl.items.size();
                p[pos] = 5;
                p[pos + 1] = 0;
                be::put16(p + pos + 2, static_cast<std::uint16_t>(l > 0xFFFD ? 0xFFFD : l));
                pos += 4;
                for (const auto& it : dl.items) {
                    put32(it.ssrc.get());
                    put32(it.last_rr_time);
                    put32(it.last_rr_delay);
                }
            }
        }
    }
    // Catches a size formula that has drifted from its write branch. The header already holds the
    // computed length, so a mismatch would make a receiver look for the next packet in the wrong
    // place.
    if (pos != words * 4) fatal("length_words equals write_to length");
    return pos;
}

}  // namespace rilk

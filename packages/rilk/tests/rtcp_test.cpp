/*
 * Checks RTCP parsing, writing and debug text against packets assembled byte by byte. Helpers add
 * the common header with a matching length field, join packets into a datagram, and run the
 * compound reader into a queue. The reader reports no error, so a rejected packet shows only as a
 * missing queue entry; many cases therefore append a valid PLI to tell skipping one packet from
 * stopping altogether. Exact error texts are checked by calling the individual parsers, which take
 * the body without the common header. Several cases also feed the writer's output back to the
 * reader.
 */
#include <gtest/gtest.h>

#include "rilk/rtp/rtcp.hpp"

using namespace rilk;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Appends in network byte order, highest byte first.
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A packet with the given first byte and type; the length field follows the body.
Bytes pkt(std::uint8_t b0, std::uint8_t type, const Bytes& body) {
    Bytes b = {b0, type, 0, 0};
    b.insert(b.end(), body.begin(), body.end());
    // RTCP counts 32-bit words minus one, so an eight-byte packet stores 1. The body must be a
    // multiple of four bytes, or the division drops the rest and the length no longer matches.
    const std::size_t words = b.size() / 4 - 1;
    b[2] = static_cast<std::uint8_t>(words >> 8);
    b[3] = static_cast<std::uint8_t>(words);
    return b;
}

std::deque<RtcpPacket> read(const Bytes& b) {
    std::deque<RtcpPacket> q;
    RtcpPacket::read_compound(b, q);
    return q;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes write(const RtcpPacket& p) {
    // The buffer is exactly as large as the packet announces, so a disagreement between the length
    // calculation and the writer shows up here for each packet written.
    Bytes b(p.length_words() * 4);
    EXPECT_EQ(p.write_to(b), b.size());
    return b;
}

// The first byte holds the version 2 in its top bits and the count or format in the low five. This
// is a receiver report with no blocks; the PLI below uses format 1.
const Bytes kRr = pkt(0x80, 201, {0, 0, 0, 9});
const Bytes kPli = pkt(0x81, 206, {0, 0, 0, 1, 0, 0, 0, 2});

}  // namespace

TEST(RtcpHeader, Failures) {
    struct Case {
        Bytes b;
        std::string_view err;
    } cases[] = {
        {{0x80, 200, 0}, "Need 4 bytes for RTCP header"},
        {{0x40, 200, 0, 0}, "RTCP header version should be 2"},
        {{0x80, 199, 0, 0}, "Unknown RtcpType"},
        {{0x80, 208, 0, 0}, "Unknown RtcpType"},
        {{0x83, 205, 0, 0}, "Uknown TransportType"},
        {{0x85, 206, 0, 0}, "Uknown PayloadType"},
    };
    for (const auto& c : cases) {
        const auto h = RtcpHeader::parse(c.b);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error(), c.err);
    }
    // Format 15 in the low five bits belongs to payload feedback. For reports the same five bits
    // are a count, as the last check shows with 5.
    const auto h = RtcpHeader::parse(Bytes{0x8F, 206, 0x01, 0x02});
    ASSERT_TRUE(h);
    EXPECT_EQ(h->feedback_message_type.kind, FeedbackMessageType::Kind::PayloadFeedback);
    EXPECT_EQ(h->words_less_one, 0x0102);
    EXPECT_EQ(RtcpHeader::parse(Bytes{0x85, 201, 0, 0})->feedback_message_type.count(), 5);
}

TEST(RtcpCompound, StopsAndSkips) {
    // A header failure stops reading: the PLI after the format-3 packet is not read.
    auto q = read(concat({kRr, pkt(0x83, 205, {0, 0, 0, 1, 0, 0, 0, 2}), kPli}));
    ASSERT_EQ(q.size(), 1u);
    EXPECT_TRUE(q[0].get_if<ReceiverReport>());
    // A length beyond the datagram stops reading.
    Bytes bad = kPli;
    // 100 would mean 404 bytes, while the packet has 12. The report read before it stays in the
    // queue.
    bad[3] = 100;
    q = read(concat({kRr, bad}));
    EXPECT_EQ(q.size(), 1u);
    // Padding equal to the whole length skips the packet; the next one is read.
    Bytes padded = pkt(0xA0, 201, {0, 0, 0, 9, 0, 0, 0, 8});
    padded.back() = 12;
    q = read(concat({padded, kPli}));
    ASSERT_EQ(q.size(), 1u);
    EXPECT_TRUE(q[0].get_if<Pli>());
    // Padding larger than the packet stops reading.
    padded.back() = 13;
    EXPECT_TRUE(read(concat({padded, kPli})).empty());
    // Ignored and malformed packets are skipped.
    q = read(concat({pkt(0x80, 204, {0, 0, 0, 1, 'n', 'a', 'm', 'e'}), pkt(0x81, 206, {0, 0, 0, 1}),
                     pkt(0x82, 206, {0, 0, 0, 1, 0, 0, 0, 2}), kPli}));
    ASSERT_EQ(q.size(), 1u);
    EXPECT_TRUE(q[0].get_if<Pli>());
}

TEST(RtcpReports, BlocksFollowTheLength) {
    Bytes body;
    put32(body, 0x11);
    // These seconds are the Unix epoch counted from 1900, the start of NTP time.
    put32(body, 0x83AA7E80);  // NTP seconds
    put32(body, 0);
    put32(body, 1234);  // RTP time
    put32(body, 5);
    put32(body, 6);
    put32(body, 0x22);
    // One byte of fraction lost, then a 24-bit loss count. All ones must read as 16777215, not as
    // -1.
    body.insert(body.end(), {0x10, 0xFF, 0xFF, 0xFF});
    for (int i = 0; i < 4; ++i) put32(body, 7);
    // Count 2, one block present.
    const auto q = read(pkt(0x82, 200, body));
    ASSERT_EQ(q.size(), 1u);
    const auto* sr = q[0].get_if<SenderReport>();
    ASSERT_TRUE(sr);
    ASSERT_EQ(sr->reports.len(), 1u);
    EXPECT_EQ(sr->reports[0].packets_lost, 16777215u);
    EXPECT_EQ(sr->reports[0].fraction_lost, 0x10);
    EXPECT_EQ(sr->sender_info.rtp_time, MediaTime(1234, Frequency::kOne));
    EXPECT_EQ(sr->sender_info.ntp_time, ntp_to_system_time(std::uint64_t{0x83AA7E80} << 32));
    // Round trip through the writer.
    EXPECT_EQ(write(*sr), pkt(0x81, 200, body));

    const auto rr = read(kRr);
    ASSERT_EQ(rr.size(), 1u);
    EXPECT_EQ(rr[0].get_if<ReceiverReport>()->reports.len(), 0u);
    // A receiver report without blocks counts as empty, while a default sender report further down
    // does not, because it still carries the sender information.
    EXPECT_TRUE(rr[0].is_empty());
    // Too short for the sender SSRC here, and for the sender information in the next line; such
    // packets are skipped whole.
    EXPECT_TRUE(read(pkt(0x80, 201, {})).empty());
    EXPECT_TRUE(read(pkt(0x80, 200, {0, 0, 0, 1, 0, 0, 0, 0})).empty());

    // More than 31 blocks keeps 31.
    Bytes many;
    put32(many, 1);
    // 33 blocks of six words each. The five-bit count cannot say more than 31, and the list stops
    // there as well.
    for (int i = 0; i < 33 * 6; ++i) put32(many, static_cast<std::uint32_t>(i));
    const auto m = read(pkt(0x9F, 201, many));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].get_if<ReceiverReport>()->reports.len(), 31u);
}

TEST(RtcpSdes, ChunksItemsAndPadding) {
    // CNAME "a", a NOTE that is not UTF-8, NAME "b"; then a second chunk.
    Bytes body;
    put32(body, 1);
    // The items take 3 + 4 + 3 bytes, then an END byte and one zero bring the chunk to a multiple
    // of four. The next SSRC can only be found if that zero is skipped.
    body.insert(body.end(), {1, 1, 'a', 7, 2, 0xC3, 0x28, 2, 1, 'b', 0, 0});
    put32(body, 2);
    body.insert(body.end(), {12, 2, 'h', 'i', 9, 1, 'x', 0});
    auto q = read(pkt(0x82, 202, body));
    ASSERT_EQ(q.size(), 1u);
    const auto* d = q[0].get_if<Descriptions>();
    ASSERT_TRUE(d);
    ASSERT_EQ(d->reports.len(), 2u);
    // The NOTE is left out because 0xC3 0x28 is not valid UTF-8, but its length is still honoured,
    // so the NAME after it is read.
    ASSERT_EQ(d->reports[0].values.len(), 2u);
    EXPECT_EQ(d->reports[0].values[0], std::make_pair(SdesType::CNAME, std::string("a")));
    EXPECT_EQ(d->reports[0].values[1], std::make_pair(SdesType::NAME, std::string("b")));
    EXPECT_EQ(d->reports[1].ssrc, Ssrc(2));
    EXPECT_EQ(d->reports[1].values[0].first, SdesType::RtpStreamId);
    // An item type without a name of its own is kept as Unknown, unlike text that fails to decode,
    // which is dropped.
    EXPECT_EQ(d->reports[1].values[1].first, SdesType::Unknown);

    // END byte at a multiple of 4 with fewer than 4 bytes left: the packet is skipped.
    const Bytes fits = pkt(0x81, 202, {0, 0, 0, 1, 1, 2, 'a', 'b', 0, 0, 0, 0});
    EXPECT_EQ(read(fits).size(), 1u);
    const Bytes tight =
        pkt(0xA1, 202, {0, 0, 0, 1, 1, 2, 'a', 'b', 0, 0, 0, 2});  // 2 bytes of padding
    // The two bytes of padding are removed before parsing, which leaves half of that word. The PLI
    // proves that only this packet is given up.
    q = read(concat({tight, kPli}));
    ASSERT_EQ(q.size(), 1u);
    EXPECT_TRUE(q[0].get_if<Pli>());

    // A chunk with 40 items keeps 31 and the next chunk is still found.
    Bytes big;
    put32(big, 1);
    // Each item is three bytes, so the chunk is 4 + 120 + 1 bytes and is padded to 128. The parser
    // has to walk over the nine items it does not store to reach the second chunk.
    for (int i = 0; i < 40; ++i)
        big.insert(big.end(), {2, 1, static_cast<std::uint8_t>('A' + i % 26)});
    big.push_back(0);
    while (big.size() % 4) big.push_back(0);
    put32(big, 2);
    big.insert(big.end(), {1, 1, 'z', 0});
    q = read(pkt(0x82, 202, big));
    ASSERT_EQ(q.size(), 1u);
    d = q[0].get_if<Descriptions>();
    ASSERT_EQ(d->reports.len(), 2u);
    EXPECT_EQ(d->reports[0].values.len(), 31u);
    EXPECT_EQ(d->reports[1].values[0].second, "z");

    // Writing: word length and a text over 255 bytes cut to 255.
    Sdes s;
    s.ssrc = Ssrc(3);
    s.values.push({SdesType::CNAME, std::string(300, 'x')});
    // SSRC, item header with 255 bytes of text, END byte, and 3 to round up: 265 / 4 = 66 words.
    // The length must use the cut text, or it would not match what is written.
    EXPECT_EQ(s.word_len(), (4 + 257 + 1 + 3) / 4);
    Descriptions w;
    w.reports.push(s);
    const Bytes out = write(w);
    q = read(out);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].get_if<Descriptions>()->reports[0].values[0].second, std::string(255, 'x'));
    // Even without items there is an END byte, so 4 + 1 bytes round up to two words.
    EXPECT_EQ(Sdes{}.word_len(), 2u);
}

TEST(RtcpGoodbye, CountAndBody) {
    auto q = read(pkt(0x80, 203, {0, 0, 0, 1}));
    ASSERT_EQ(q.size(), 1u);
    // The count of zero wins over the SSRC present in the body, so the packet is read but holds no
    // sources.
    EXPECT_TRUE(q[0].is_empty());
    // Unlike the reports, a goodbye with fewer sources than its count is rejected as a whole.
    EXPECT_TRUE(read(pkt(0x82, 203, {0, 0, 0, 1})).empty());
    // The text after the two SSRCs is the optional reason, a length byte and three letters. It
    // does not disturb the sources.
    q = read(pkt(0x82, 203, {0, 0, 0, 1, 0, 0, 0, 2, 3, 'b', 'y', 'e'}));
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].get_if<Goodbye>()->reports.len(), 2u);
}

TEST(RtcpFeedback, NackFirRemb) {
    Bytes nb;
    put32(nb, 1);
    put32(nb, 2);
    // The packet id sits in the upper half of each word and the bitmask in the lower half, so the
    // shift makes entries with ids 0 to 39. The first 31 are kept, ending with id 30.
    for (int i = 0; i < 40; ++i) put32(nb, static_cast<std::uint32_t>(i << 16));
    auto q = read(pkt(0x81, 205, nb));
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].get_if<Nack>()->reports.len(), 31u);
    EXPECT_EQ(q[0].get_if<Nack>()->reports[30].pid, 30);
    // Eight bytes hold the two SSRCs but no entry; at least one is required.
    EXPECT_EQ(Nack::parse(Bytes(8)).error(), "Nack less than 12 bytes");

    EXPECT_EQ(Fir::parse(Bytes(12)).error(), "Fir less than 16 bytes");
    Bytes fb;
    put32(fb, 1);
    put32(fb, 99);
    put32(fb, 5);
    // An entry is the target SSRC, a one-byte sequence number and three reserved bytes.
    fb.insert(fb.end(), {3, 0, 0, 0});
    const auto fir = Fir::parse(fb);
    ASSERT_TRUE(fir);
    EXPECT_EQ(fir->reports[0], (FirEntry{Ssrc(5), 3}));

    // b13 carries a six-bit exponent and the top two bits of the mantissa, and low the other 16
    // bits. The byte before it is the number of SSRCs that follow.
    auto remb_body = [](std::uint8_t b13, std::uint16_t low, std::uint32_t media) {
        Bytes b;
        put32(b, 1);
        put32(b, media);
        b.insert(b.end(), {'R', 'E', 'M', 'B', 1, b13, static_cast<std::uint8_t>(low >> 8),
                           static_cast<std::uint8_t>(low)});
        put32(b, 77);
        return b;
    };
    // Exponent 3 and mantissa 1000 give 1000 * 2^3 = 8000. A zero mantissa gives zero whatever the
    // exponent is.
    auto r = Remb::parse(remb_body(3 << 2, 1000, 0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bitrate, 8000.0f);
    EXPECT_EQ(r->ssrcs, std::vector<Ssrc>{Ssrc(77)});
    EXPECT_EQ(Remb::parse(remb_body(3 << 2, 0, 0))->bitrate, 0.0f);
    EXPECT_EQ(Remb::parse(remb_body(0, 0, 1)).error(), "Ssrc must be zero");
    // The nonzero media SSRC that gives an error from the parser makes the compound reader skip
    // the packet.
    EXPECT_TRUE(read(pkt(0x8F, 206, remb_body(3 << 2, 1000, 1))).empty());
    Bytes noid = remb_body(0, 0, 0);
    noid[8] = 'X';
    EXPECT_EQ(Remb::parse(noid).error(), "Missing remb identifier");
    // Round trip of a large bitrate.
    Remb w;
    w.sender_ssrc = Ssrc(1);
    w.bitrate = 123456789.0f;
    w.ssrcs = {Ssrc(2)};
    q = read(write(w));
    ASSERT_EQ(q.size(), 1u);
    // The mantissa has 18 bits, so a large bitrate loses its low bits. A normalised mantissa is at
    // least 2^17 = 131072, which bounds the relative error by one part in that number.
    EXPECT_NEAR(q[0].get_if<Remb>()->bitrate, 123456789.0f, 123456789.0f / 131072);
}

TEST(RtcpExtendedReport, Blocks) {
    Bytes body;
    put32(body, 1);
    // A block of type 7 with no content comes first. The complete DLRR behind it is not stored
    // either, so an unsupported block ends the list instead of being stepped over.
    body.insert(body.end(), {7, 0, 0, 0});
    body.insert(body.end(), {5, 0, 0, 3});
    for (int i = 0; i < 3; ++i) put32(body, 1);
    auto q = read(pkt(0x80, 207, body));
    ASSERT_EQ(q.size(), 1u);
    EXPECT_TRUE(q[0].get_if<ExtendedReport>()->blocks.empty());

    Bytes b2;
    put32(b2, 1);
    // The length of six words holds two items of three words each. Filled with 0 to 5, the delay
    // of the second item is the last word, 5.
    b2.insert(b2.end(), {5, 0, 0, 6});
    for (int i = 0; i < 6; ++i) put32(b2, static_cast<std::uint32_t>(i));
    b2.insert(b2.end(), {4, 0, 0, 2});
    put32(b2, 2208988801u);
    put32(b2, 0);
    q = read(pkt(0x80, 207, b2));
    ASSERT_EQ(q.size(), 1u);
    const auto* xr = q[0].get_if<ExtendedReport>();
    ASSERT_EQ(xr->blocks.size(), 2u);
    EXPECT_EQ(std::get<Dlrr>(xr->blocks[0]).items.size(), 2u);
    EXPECT_EQ(std::get<Dlrr>(xr->blocks[0]).items[1].last_rr_delay, 5u);
    EXPECT_EQ(std::get<Rrtr>(xr->blocks[1]).ntp_time, SystemTime{} + 1s);
    EXPECT_EQ(write(*xr), pkt(0x80, 207, b2));
    // A DLRR whose items run past the packet ends the block list.
    Bytes b3;
    put32(b3, 1);
    // The block claims nine words and only one follows. The report itself is still delivered,
    // without blocks.
    b3.insert(b3.end(), {5, 0, 0, 9});
    put32(b3, 1);
    q = read(pkt(0x80, 207, b3));
    ASSERT_EQ(q.size(), 1u);
    EXPECT_TRUE(q[0].get_if<ExtendedReport>()->blocks.empty());
}

TEST(RtcpWrite, LengthsAndEmptiness) {
    Fir fir;
    EXPECT_TRUE(RtcpPacket(fir).is_empty());
    // An FIR without entries is considered empty, yet writing it still produces a well-formed
    // header and both SSRCs, 12 bytes in total.
    EXPECT_EQ(write(fir), (Bytes{0x84, 206, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(RtcpPacket(Pli{}).is_empty());
    EXPECT_FALSE(RtcpPacket(SenderReport{}).is_empty());
    Goodbye g;
    g.reports.push(Ssrc(4));
    EXPECT_EQ(write(g), (Bytes{0x81, 203, 0, 1, 0, 0, 0, 4}));
    EXPECT_EQ(RtcpPacket(g).name(), "Goodbye");
}

TEST(Twcc, ParseEdgeCases) {
    // The fixed part: two SSRCs, base sequence 16, the status count, a 24-bit reference time of 1
    // and the feedback count 5. Together with the four header bytes, which are not included here,
    // it makes 20 bytes on the wire.
    auto fixed = [](std::uint16_t count) {
        Bytes b;
        put32(b, 1);
        put32(b, 2);
        b.insert(b.end(), {0x00, 0x10, static_cast<std::uint8_t>(count >> 8),
                           static_cast<std::uint8_t>(count), 0, 0, 1, 5});
        return b;
    };
    // status_count 0: nothing more is read.
    Bytes b = fixed(0);
    b.insert(b.end(), {0xFF, 0xFF});
    auto t = Twcc::parse(b);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->chunks.empty());
    EXPECT_EQ(t->reference_time, 1u);
    EXPECT_EQ(t->feedback_count, 5);

    // Run of 3 large, one-bit vector with 2 set bits: 3 two-byte then 2 one-byte deltas.
    b = fixed(17);
    // 0x4003 is a run of three large deltas. 0xA001 is a vector of 14 one-bit symbols with the
    // first and last set, so 3 + 14 covers the 17 statuses. Large deltas are signed 16-bit values,
    // so 0xFFFE is -2; small ones are a single unsigned byte.
    b.insert(b.end(), {0x40, 0x03, 0xA0, 0x01, 0xFF, 0xFE, 0x00, 0x02, 0x00, 0x03, 0x09, 0x0A});
    t = Twcc::parse(b);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->delta.size(), 5u);
    EXPECT_EQ(t->delta[0], Delta::make_large(-2));
    EXPECT_EQ(t->delta[2], Delta::make_large(3));
    EXPECT_EQ(t->delta[3], Delta::make_small(9));
    EXPECT_EQ(t->delta[4], Delta::make_small(10));

    // status_count 20 with a run of 25: one chunk.
    b = fixed(20);
    // A run may go past the status count. Parsing stops once the statuses are covered and does not
    // look for a second chunk.
    b.insert(b.end(), {0x00, 25});
    t = Twcc::parse(b);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->chunks.size(), 1u);

    // Two-bit vector 1,2,0,3,1,0,0: small, large, small.
    b = fixed(7);
    // Symbols are packed from the top, two bits each, below the two marker bits 0xC0. The reserved
    // symbol 3 takes no delta bytes, which is why four bytes serve the three deltas.
    const std::uint16_t sym = (1 << 12) | (2 << 10) | (0 << 8) | (3 << 6) | (1 << 4);
    b.insert(b.end(), {static_cast<std::uint8_t>(0xC0 | (sym >> 8)), static_cast<std::uint8_t>(sym),
                       1, 0, 2, 3});
    t = Twcc::parse(b);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->delta.size(), 3u);
    EXPECT_EQ(t->delta[1], Delta::make_large(2));
    EXPECT_EQ(t->delta[2], Delta::make_small(3));

    EXPECT_EQ(Twcc::parse(Bytes(15)).error(), "Less than 16 bytes for start of Twcc");
    EXPECT_EQ(Twcc::parse(fixed(1)).error(), "Less than 2 bytes for PacketChunk");
    b = fixed(2);
    // Two small deltas need two bytes and one is there. The large case below needs four and has
    // three.
    b.insert(b.end(), {0x20, 0x02, 1});
    EXPECT_EQ(Twcc::parse(b).error(), "Not enough buf for small deltas");
    b = fixed(2);
    b.insert(b.end(), {0x40, 0x02, 1, 2, 3});
    EXPECT_EQ(Twcc::parse(b).error(), "Not enough buf for large deltas");
}

TEST(Twcc, WritePadsAndRoundTrips) {
    Twcc t;
    t.sender_ssrc = Ssrc(1);
    t.ssrc = Ssrc(2);
    t.base_seq = 10;
    t.status_count = 30;
    // The runs cover 3 + 25 + 2 = 30 statuses, and the deltas must match the five received ones.
    t.chunks = {PacketChunk::run(PacketStatus::ReceivedSmallDelta, 3),
                PacketChunk::run(PacketStatus::NotReceived, 25),
                PacketChunk::run(PacketStatus::ReceivedSmallDelta, 2)};
    for (int i = 0; i < 5; ++i) t.delta.push_back(Delta::make_small(static_cast<std::uint8_t>(i)));
    // 4 header bytes, 16 fixed, 6 for the chunks and 5 for the deltas make 31, rounded up to 32.
    EXPECT_EQ(t.length_words(), 8u);
    const Bytes b = write(t);
    ASSERT_EQ(b.size(), 32u);
    // 0xAF is version 2, the padding bit and format 15. The single padding byte holds its own
    // count, 1, and the reader has to remove it before the comparison below can hold.
    EXPECT_EQ(b[0], 0xAF);
    EXPECT_EQ(b.back(), 1);
    auto q = read(b);
    ASSERT_EQ(q.size(), 1u);
    const auto* back = q[0].get_if<Twcc>();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);

    // Chunk choice: every status list is described exactly.
    using S = PacketStatus;
    // The third list has 14 statuses that fit one-bit symbols and then a large one, so the choice
    // of chunk has to change at the boundary. The 9000 equal ones exceed the 8191 that the 13-bit
    // run length can hold.
    const std::vector<std::vector<S>> lists = {
        {S::ReceivedSmallDelta},
        std::vector<S>(9000, S::NotReceived),
        {S::ReceivedSmallDelta, S::NotReceived, S::ReceivedSmallDelta, S::ReceivedSmallDelta,
         S::NotReceived, S::ReceivedSmallDelta, S::ReceivedSmallDelta, S::ReceivedSmallDelta,
         S::NotReceived, S::NotReceived, S::ReceivedSmallDelta, S::ReceivedSmallDelta,
         S::NotReceived, S::ReceivedSmallDelta, S::ReceivedLargeOrNegativeDelta},
        {S::ReceivedLargeOrNegativeDelta, S::ReceivedSmallDelta, S::NotReceived},
    };
    for (const auto& st : lists) {
        const auto chunks = Twcc::chunks_for(st);
        std::vector<S> expanded;
        for (const auto& c : chunks) {
            if (c.kind == PacketChunk::Kind::Run) {
                expanded.insert(expanded.end(), c.value, c.status);
            } else if (c.kind == PacketChunk::Kind::VectorSingle) {
                // The first status is in the highest bit, for one-bit and two-bit vectors alike.
                for (int i = 13; i >= 0; --i)
                    expanded.push_back((c.value >> i) & 1 ? S::ReceivedSmallDelta : S::NotReceived);
            } else {
                for (int i = 6; i >= 0; --i)
                    expanded.push_back(static_cast<S>((c.value >> (2 * i)) & 3));
            }
        }
        // A vector describes 14 or 7 statuses at a time, so the last chunk may run past the list.
        // The surplus is cut off before comparing; the status count of a real packet does the same
        // job.
        ASSERT_GE(expanded.size(), st.size());
        expanded.resize(st.size());
        EXPECT_EQ(expanded, st);
    }
    EXPECT_EQ(Twcc::chunks_for(std::vector<S>(9000, S::NotReceived)).size(), 2u);
}

TEST(RtcpNtp, Conversions) {
    // Zero lies 70 years before the Unix epoch, yet the result is the epoch itself rather than an
    // earlier time.
    EXPECT_EQ(ntp_to_system_time(0), SystemTime{});
    EXPECT_EQ(ntp_to_system_time(std::uint64_t{2208988801} << 32), SystemTime{} + 1s);
}

TEST(RtcpDebug, RecordsWithFieldNames) {
    Nack n;
    n.sender_ssrc = Ssrc(1);
    n.ssrc = Ssrc(2);
    n.reports.push(NackEntry{5, 3});
    // The outer name is the packet kind and the inner one the record type, which differ for source
    // descriptions below.
    EXPECT_EQ(RtcpPacket(n).debug(),
              "Nack(Nack { sender_ssrc: Ssrc(1), ssrc: Ssrc(2), reports: [NackEntry { pid: 5, blp: "
              "3 }] })");
    Descriptions sd;
    Sdes s;
    s.ssrc = Ssrc(9);
    // The quote inside the text must come out escaped, or the printed string would seem to end
    // early.
    s.values.push({SdesType::CNAME, "a\"b"});
    sd.reports.push(s);
    EXPECT_EQ(RtcpPacket(sd).debug(),
              "SourceDescription(Descriptions { reports: [Sdes { ssrc: Ssrc(9), values: [(CNAME, "
              "\"a\\\"b\")] }] })");
    Twcc t;
    t.chunks = {PacketChunk::run(PacketStatus::ReceivedSmallDelta, 2)};
    t.delta = {Delta::make_small(1), Delta::make_large(-1)};
    // Only a part of the text is matched, which leaves the other fields free to change without
    // breaking this check.
    EXPECT_NE(RtcpPacket(t).debug().find(
                  "chunks: [Run(ReceivedSmallDelta, 2)], delta: [Small(1), Large(-1)]"),
              std::string::npos);
    ExtendedReport x;
    x.blocks.emplace_back(Rrtr{SystemTime{} + std::chrono::seconds(3)});
    EXPECT_NE(
        RtcpPacket(x).debug().find("Rrtr(Rrtr { ntp_time: SystemTime { tv_sec: 3, tv_nsec: 0 } })"),
        std::string::npos);
}

/*
 * Pins the exact wording of the error types. Each error has a plain text() and a debug() form that
 * spells out its nesting, and the tests build values through the factory functions and compare
 * whole strings, so a changed space or quote fails. Numeric kind() tags are checked as well, which
 * makes the order of the error kinds part of what is tested. The tests share no state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include "rilk/error.hpp"

using namespace rilk;

TEST(RtcErrorText, DisplayAndDebug) {
    // One error with both of its renderings. debug shows every wrapping layer, while display may
    // pass the innermost message through unchanged: an IoError under net shows as "refused" but
    // debugs as Net(Io(Custom("refused"))).
    struct Case {
        RtcError err;
        std::string display;
        std::string debug;
    };
    // Rows that wrap the same inner type differ on purpose: a CryptoError given to from_crypto
    // lands under Dtls, one given through RtpError under Rtp, and only debug tells them apart.
    // Optional rids appear as None or Some(...).
    const Case cases[] = {
        {RtcError::remote_sdp("no a=fingerprint before dtls"),
         "remote sdp: no a=fingerprint before dtls", "RemoteSdp(\"no a=fingerprint before dtls\")"},
        {RtcError::sdp(SdpError::parse_error("x")), "SDP parse: x", "Sdp(ParseError(\"x\"))"},
        {RtcError::sdp(SdpError::inconsistent("y")), "SDP inconsistent: y",
         "Sdp(Inconsistent(\"y\"))"},
        {RtcError::rtp(RtpError::parse_header()), "Failed to parse RTP header", "Rtp(ParseHeader)"},
        {RtcError::rtp(RtpError::crypto(CryptoError::other("AES-GCM decrypt failed: bad tag"))),
         "AES-GCM decrypt failed: bad tag",
         "Rtp(CryptoError(Other(\"AES-GCM decrypt failed: bad tag\")))"},
        {RtcError::from_crypto(CryptoError::other("DTLS error: handshake failure")),
         "DTLS error: handshake failure",
         "Dtls(CryptoError(Other(\"DTLS error: handshake failure\")))"},
        {RtcError::dtls(DtlsError::io(IoError{"peer closed"})), "peer closed",
         "Dtls(Io(Custom(\"peer closed\")))"},
        {RtcError::packet(Mid::from("0"), Pt(96),
                          PacketError::stap_a_size_larger_than_buffer(1200, 40)),
         "0 96 H264 StapA size larger than buffer: 1200 > 40",
         "Packet(Mid(0), Pt(96), StapASizeLargerThanBuffer(1200, 40))"},
        {RtcError::unknown_pt(Pt(111)), "PT is unknown 111", "UnknownPt(Pt(111))"},
        {RtcError::unknown_rid(Rid::from("hi")), "RID is unknown hi", "UnknownRid(Rid(hi))"},
        {RtcError::no_sender_source(), "No sender source", "NoSenderSource"},
        {RtcError::resend_requires_rtx_pt(),
         "When outgoing stream has RTX, write_rtp must be called with rtp_pt set",
         "ResendRequiresRtxPt"},
        {RtcError::not_sending_direction(static_cast<Direction>(1)),
         "Direction does not allow sending: recvonly", "NotSendingDirection(RecvOnly)"},
        {RtcError::not_receiving_direction(), "Direction does not allow receiving",
         "NotReceivingDirection"},
        {RtcError::no_receiver_source(std::nullopt), "No receiver source (rid: None)",
         "NoReceiverSource(None)"},
        {RtcError::no_receiver_source(Rid::from("r1")), "No receiver source (rid: Some(Rid(r1)))",
         "NoReceiverSource(Some(Rid(r1)))"},
        {RtcError::feedback_not_enabled(static_cast<KeyframeKind>(1)),
         "Requested feedback is not enabled: Fir", "FeedbackNotEnabled(Fir)"},
        {RtcError::net(NetError::stun(StunError::parse("bad attr"))), "STUN parse error: bad attr",
         "Net(Stun(Parse(\"bad attr\")))"},
        {RtcError::net(NetError::stun(StunError::io(IoError{"eof"}))), "STUN io: eof",
         "Net(Stun(Io(Custom(\"eof\"))))"},
        {RtcError::net(NetError::io(IoError{"refused"})), "refused",
         "Net(Io(Custom(\"refused\")))"},
        {RtcError::ice(IceError::bad_candidate("q")), "ICE bad candidate: q",
         "Ice(BadCandidate(\"q\"))"},
        {RtcError::changes_out_of_order(), "Changes made out of order", "ChangesOutOfOrder"},
        {RtcError::write_without_poll(),
         "Consecutive calls to write() without poll_output() in between", "WriteWithoutPoll"},
        {RtcError::io(IoError{"a\"b"}), "a\"b", "Io(Custom(\"a\\\"b\"))"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the printed strings
    // identify the row.
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.text(), c.display);
        EXPECT_EQ(c.err.debug(), c.debug);
    }
    // Tags follow declaration order.
    EXPECT_EQ(static_cast<int>(RtcError::write_without_poll().kind()), 17);
    // Only the outer kind counts: an I/O error inside net gives net's tag, whatever its message.
    EXPECT_EQ(static_cast<int>(RtcError::net(NetError::io(IoError{})).kind()), 14);
}

TEST(PacketErrorText, EveryVariant) {
    using K = PacketError::Kind;
    // Row order matters, because the loop below takes a row's position as its expected tag. A new
    // kind needs its row at the matching place.
    const std::pair<PacketError, std::string> cases[] = {
        {K::ErrShortPacket, "Packet is too short"},
        {K::ErrTooManySpatialLayers, "Too many spatial layers"},
        {K::ErrTooManyPDiff, "Too many P-Diff"},
        {K::ErrH265CorruptedPacket, "H265 corrupted packet"},
        {K::ErrInvalidH265PacketType, "H265 invalid packet type"},
        {K::ErrH265PACIPHESTooLong, "H265 PACI PHES field exceeds maximum size of 31 bytes"},
        {PacketError::stap_a_size_larger_than_buffer(3, 2),
         "H264 StapA size larger than buffer: 3 > 2"},
        {PacketError::nalu_type_is_not_handled(29), "H264 NALU type is not handled: 29"},
        {K::ErrVP9CorruptedPacket, "VP9 corrupted packet"},
        {K::ErrAv1CorruptedPacket, "AV1 corrupted packet"},
    };
    int tag = 0;
    for (const auto& [e, text] : cases) {
        EXPECT_EQ(e.text(), text);
        // Compares first, then advances: the NALU type row is eighth, so its kind must be 7.
        EXPECT_EQ(static_cast<int>(e.kind()), tag++);
    }
    EXPECT_EQ(PacketError(K::ErrShortPacket).debug(), "ErrShortPacket");
    // A zero argument is still printed, and kinds without arguments, as above, have no
    // parentheses.
    EXPECT_EQ(PacketError::nalu_type_is_not_handled(0).debug(), "NaluTypeIsNotHandled(0)");
}

TEST(CryptoErrorText, Forms) {
    const auto impl =
        CryptoError::dtls_impl("error:0A000126:SSL routines::unexpected eof", 0x0A000126);
    EXPECT_EQ(impl.text(), "error:0A000126:SSL routines::unexpected eof");
    EXPECT_EQ(impl.debug(), "DtlsImpl(\"error:0A000126:SSL routines::unexpected eof\")");
    // The number is stored separately from the message; debug() shows only the message.
    EXPECT_EQ(impl.code(), 0x0A000126u);
    EXPECT_EQ(CryptoError::io(IoError{"x"}).text(), "x");
    EXPECT_EQ(DtlsError::crypto(CryptoError::other("o")).text(), "o");
    EXPECT_EQ(RtpError::io(IoError{"i"}).debug(), "Io(Custom(\"i\"))");
    // Directions have two spellings: lowercase for text, the enumerator's name for debug.
    EXPECT_EQ(to_string(Direction::SendRecv), "sendrecv");
    EXPECT_EQ(debug(Direction::Inactive), "Inactive");
    EXPECT_EQ(debug_quote("a\nb\x01"), "\"a\\nb\\u{1}\"");
}

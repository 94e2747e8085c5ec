/*
 * Turns the library's error values into strings, in two forms: text() gives a message for people,
 * and debug() gives the name of the case with its payload in brackets. Wrapper errors pass the
 * call down to the error they hold, so a nested failure shows its whole chain in the debug form
 * but mostly just the innermost message in the text form. The top-level error picks the held value
 * by its kind, so the two must have been set together.
 */
#include "rilk/error.hpp"

#include <fmt/format.h>

namespace rilk {

// Gives the lower-case direction words that SDP uses; debug below gives the enumerator names
// instead.
std::string to_string(Direction d) {
    switch (d) {
        case Direction::SendOnly:
            return "sendonly";
        case Direction::RecvOnly:
            return "recvonly";
        case Direction::SendRecv:
            return "sendrecv";
        case Direction::Inactive:
            return "inactive";
    }
    // Reached only for a value outside the enumerators, which then reads as inactive.
    return "inactive";
}

std::string debug(Direction d) {
    switch (d) {
        case Direction::SendOnly:
            return "SendOnly";
        case Direction::RecvOnly:
            return "RecvOnly";
        case Direction::SendRecv:
            return "SendRecv";
        case Direction::Inactive:
            return "Inactive";
    }
    return "Inactive";
}

std::string debug(KeyframeKind k) {
    // Whatever is not Fir prints as Pli, so a third kind would need its own case here.
    return k == KeyframeKind::Fir ? "Fir" : "Pli";
}

std::string SdpError::text() const {
    return (kind_ == Kind::ParseError ? "SDP parse: " : "SDP inconsistent: ") + detail_;
}
std::string SdpError::debug() const {
    // The detail goes through debug_quote here, while text() appends it as it is.
    return (kind_ == Kind::ParseError ? "ParseError(" : "Inconsistent(") + debug_quote(detail_) +
           ")";
}

// Derives the kind from the value held; with neither a crypto nor an I/O error it is a header
// parse failure, which has no detail to print.
RtpError::Kind RtpError::kind() const {
    if (std::holds_alternative<CryptoError>(v_)) return Kind::CryptoError;
    if (std::holds_alternative<IoError>(v_)) return Kind::Io;
    return Kind::ParseHeader;
}
std::string RtpError::text() const {
    // The inner message is returned without a prefix, so only debug() shows that it came through
    // this type.
    if (auto* c = crypto_error()) return c->text();
    if (auto* i = io_error()) return i->text();
    return "Failed to parse RTP header";
}
std::string RtpError::debug() const {
    if (auto* c = crypto_error()) return "CryptoError(" + c->debug() + ")";
    if (auto* i = io_error()) return "Io(" + i->debug() + ")";
    return "ParseHeader";
}

std::string DtlsError::text() const {
    if (auto* c = crypto_error()) return c->text();
    // Dereferenced without a check: an object that holds no crypto error must hold an I/O error.
    return io_error()->text();
}
std::string DtlsError::debug() const {
    if (auto* c = crypto_error()) return "CryptoError(" + c->debug() + ")";
    return "Io(" + io_error()->debug() + ")";
}

// The numbers a_ and b_ are read for two kinds only, the StapA size and the NALU type; elsewhere
// they have no effect on the output.
std::string PacketError::text() const {
    switch (kind_) {
        case Kind::ErrShortPacket:
            return "Packet is too short";
        case Kind::ErrTooManySpatialLayers:
            return "Too many spatial layers";
        case Kind::ErrTooManyPDiff:
            return "Too many P-Diff";
        case Kind::ErrH265CorruptedPacket:
            return "H265 corrupted packet";
        case Kind::ErrInvalidH265PacketType:
            return "H265 invalid packet type";
        case Kind::ErrH265PACIPHESTooLong:
            return "H265 PACI PHES field exceeds maximum size of 31 bytes";
        case Kind::StapASizeLargerThanBuffer:
            // With a_ 1200 and b_ 900 this ends in "1200 > 900", and the debug form is
            // StapASizeLargerThanBuffer(1200, 900).
            return fmt::format("H264 StapA size larger than buffer: {} > {}", a_, b_);
        case Kind::NaluTypeIsNotHandled:
            return fmt::format("H264 NALU type is not handled: {}", a_);
        case Kind::ErrVP9CorruptedPacket:
            return "VP9 corrupted packet";
        case Kind::ErrAv1CorruptedPacket:
            return "AV1 corrupted packet";
    }
    // The switch has no default, so a compiler can warn about a kind added without a message; a
    // value outside the enum gives an empty string.
    return {};
}

std::string PacketError::debug() const {
    switch (kind_) {
        case Kind::ErrShortPacket:
            return "ErrShortPacket";
        case Kind::ErrTooManySpatialLayers:
            return "ErrTooManySpatialLayers";
        case Kind::ErrTooManyPDiff:
            return "ErrTooManyPDiff";
        case Kind::ErrH265CorruptedPacket:
            return "ErrH265CorruptedPacket";
        case Kind::ErrInvalidH265PacketType:
            return "ErrInvalidH265PacketType";
        case Kind::ErrH265PACIPHESTooLong:
            return "ErrH265PACIPHESTooLong";
        case Kind::StapASizeLargerThanBuffer:
            return fmt::format("StapASizeLargerThanBuffer({}, {})", a_, b_);
        case Kind::NaluTypeIsNotHandled:
            return fmt::format("NaluTypeIsNotHandled({})", a_);
        case Kind::ErrVP9CorruptedPacket:
            return "ErrVP9CorruptedPacket";
        case Kind::ErrAv1CorruptedPacket:
            return "ErrAv1CorruptedPacket";
    }
    return {};
}

std::string NetError::text() const {
    if (auto* i = io_error()) return i->text();
    // As with the DTLS error, one of the two must be held: without an I/O error the STUN error is
    // used unchecked.
    return stun_error()->text();
}
std::string NetError::debug() const {
    if (auto* i = io_error()) return "Io(" + i->debug() + ")";
    return "Stun(" + stun_error()->debug() + ")";
}

namespace {
// Writes an absent rid as None and a present one as Some(...), for both forms of the top-level
// error.
std::string debug_optional_rid(const std::optional<Rid>& r) {
    return r ? "Some(" + r->debug() + ")" : std::string("None");
}
}  // namespace

// Each std::get must name the type stored for that kind; a mismatch throws std::bad_variant_access
// out of the formatting call. When adding a kind, extend debug() as well.
std::string RtcError::text() const {
    switch (kind_) {
        case Kind::RemoteSdp:
            return "remote sdp: " + std::get<std::string>(v_);
        case Kind::Sdp:
            return std::get<SdpError>(v_).text();
        case Kind::Rtp:
            return std::get<RtpError>(v_).text();
        case Kind::Io:
            return std::get<IoError>(v_).text();
        case Kind::Dtls:
            return std::get<DtlsError>(v_).text();
        case Kind::Packet: {
            const auto& p = std::get<PacketFailure>(v_);
            // Joins mid, payload type number and message with spaces, so a mid printed as m0 with
            // type 96 gives "m0 96 Packet is too short".
            return p.mid.to_string() + " " + std::to_string(p.pt.get()) + " " + p.error.text();
        }
        case Kind::UnknownPt:
            return "PT is unknown " + std::to_string(std::get<Pt>(v_).get());
        case Kind::UnknownRid:
            return "RID is unknown " + std::get<Rid>(v_).to_string();
        case Kind::NoSenderSource:
            return "No sender source";
        case Kind::ResendRequiresRtxPt:
            return "When outgoing stream has RTX, write_rtp must be called with rtp_pt set";
        case Kind::NotSendingDirection:
            // Uses the SDP word here, such as recvonly, whereas debug() prints RecvOnly.
            return "Direction does not allow sending: " + to_string(std::get<Direction>(v_));
        case Kind::NotReceivingDirection:
            return "Direction does not allow receiving";
        case Kind::NoReceiverSource:
            // A missing rid is still shown, as "(rid: None)", which tells a stream without a rid
            // from one whose rid did not match.
            return "No receiver source (rid: " +
                   debug_optional_rid(std::get<std::optional<Rid>>(v_)) + ")";
        case Kind::FeedbackNotEnabled:
            // The namespace is spelled out because the member debug() hides the free functions of
            // that name.
            return "Requested feedback is not enabled: " + rilk::debug(std::get<KeyframeKind>(v_));
        case Kind::Net:
            return std::get<NetError>(v_).text();
        case Kind::Ice:
            return std::get<IceError>(v_).text();
        case Kind::ChangesOutOfOrder:
            return "Changes made out of order";
        case Kind::WriteWithoutPoll:
            return "Consecutive calls to write() without poll_output() in between";
    }
    return {};
}

// Mirrors the cases of text(), but wraps each nested value in the name of its kind: an RTP header
// failure becomes Rtp(ParseHeader).
std::string RtcError::debug() const {
    switch (kind_) {
        case Kind::RemoteSdp:
            return "RemoteSdp(" + debug_quote(std::get<std::string>(v_)) + ")";
        case Kind::Sdp:
            return "Sdp(" + std::get<SdpError>(v_).debug() + ")";
        case Kind::Rtp:
            return "Rtp(" + std::get<RtpError>(v_).debug() + ")";
        case Kind::Io:
            return "Io(" + std::get<IoError>(v_).debug() + ")";
        case Kind::Dtls:
            return "Dtls(" + std::get<DtlsError>(v_).debug() + ")";
        case Kind::Packet: {
            const auto& p = std::get<PacketFailure>(v_);
            return "Packet(" + p.mid.debug() + ", " + p.pt.debug() + ", " + p.error.debug() + ")";
        }
        case Kind::UnknownPt:
            return "UnknownPt(" + std::get<Pt>(v_).debug() + ")";
        case Kind::UnknownRid:
            return "UnknownRid(" + std::get<Rid>(v_).debug() + ")";
        case Kind::NoSenderSource:
            return "NoSenderSource";
        case Kind::ResendRequiresRtxPt:
            return "ResendRequiresRtxPt";
        case Kind::NotSendingDirection:
            return "NotSendingDirection(" + rilk::debug(std::get<Direction>(v_)) + ")";
        case Kind::NotReceivingDirection:
            return "NotReceivingDirection";
        case Kind::NoReceiverSource:
            return "NoReceiverSource(" + debug_optional_rid(std::get<std::optional<Rid>>(v_)) + ")";
        case Kind::FeedbackNotEnabled:
            return "FeedbackNotEnabled(" + rilk::debug(std::get<KeyframeKind>(v_)) + ")";
        case Kind::Net:
            return "Net(" + std::get<NetError>(v_).debug() + ")";
        case Kind::Ice:
            return "Ice(" + std::get<IceError>(v_).debug() + ")";
        case Kind::ChangesOutOfOrder:
            return "ChangesOutOfOrder";
        case Kind::WriteWithoutPoll:
            return "WriteWithoutPoll";
    }
    return {};
}

}  // namespace rilk

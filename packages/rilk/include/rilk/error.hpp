/*
 * Carries failures of the media transport as plain values, each built through a factory that pairs
 * a kind with its payload. The narrower errors (SDP, RTP, DTLS, packet and network) nest inside
 * RtcError, which adds the session-level cases. None of the classes has a default constructor, so
 * "no error" has to be expressed outside them, for instance with std::expected. An I/O failure can
 * sit directly in an RtcError or one level down in its RTP, DTLS or network error, so code that
 * looks for one has to check all four places.
 */
#pragma once
// Errors of the media transport: each type has a text and a debug form.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "rilk/core/error.hpp"
#include "rilk/core/id.hpp"
#include "rilk/crypto/error.hpp"
#include "rilk/ice/error.hpp"

namespace rilk {

// Direction of a media.
enum class Direction : std::uint8_t { SendOnly = 0, RecvOnly = 1, SendRecv = 2, Inactive = 3 };
std::string to_string(Direction d);  // "sendonly", "recvonly", "sendrecv", "inactive"
std::string debug(Direction d);      // "SendOnly", ...

// Kind of keyframe request.
enum class KeyframeKind : std::uint8_t { Pli = 0, Fir = 1 };
std::string debug(KeyframeKind k);  // "Pli" or "Fir"

// Both kinds carry the same payload, a free text, so the kind is the only thing that tells a parse
// failure from an inconsistency. Equality compares the text too: two parse errors with different
// wording are unequal.
class SdpError {
  public:
    enum class Kind : std::uint8_t { ParseError = 0, Inconsistent = 1 };
    static SdpError parse_error(std::string t) { return SdpError(Kind::ParseError, std::move(t)); }
    static SdpError inconsistent(std::string t) {
        return SdpError(Kind::Inconsistent, std::move(t));
    }
    Kind kind() const { return kind_; }
    // The reference points into this object and lives only as long as it does; copy the string
    // when the error is a temporary.
    const std::string& detail() const { return detail_; }
    std::string text() const;
    std::string debug() const;
    friend bool operator==(const SdpError&, const SdpError&) = default;

  private:
    SdpError(Kind k, std::string t) : kind_(k), detail_(std::move(t)) {}
    Kind kind_;
    std::string detail_;
};

// ParseHeader has no payload and is represented by the monostate alternative; the two other kinds
// are told apart by the type held, so no separate kind field can drift from the value.
class RtpError {
  public:
    enum class Kind : std::uint8_t { CryptoError, Io, ParseHeader };
    static RtpError crypto(CryptoError e) { return RtpError(std::move(e)); }
    static RtpError io(IoError e) { return RtpError(std::move(e)); }
    static RtpError parse_header() { return RtpError(std::monostate{}); }
    // The enum and the variant are ordered differently: ParseHeader is 2 while its monostate is
    // alternative 0, and CryptoError is 0 while its alternative is 1. The variant index therefore
    // can't be cast to Kind.
    Kind kind() const;
    // Null unless the error holds this alternative; otherwise the pointer refers into this object
    // and ends with it.
    const CryptoError* crypto_error() const { return std::get_if<CryptoError>(&v_); }
    const IoError* io_error() const { return std::get_if<IoError>(&v_); }
    std::string text() const;
    std::string debug() const;
    friend bool operator==(const RtpError&, const RtpError&) = default;

  private:
    using V = std::variant<std::monostate, CryptoError, IoError>;
    explicit RtpError(V v) : v_(std::move(v)) {}
    V v_;
};

class DtlsError {
  public:
    enum class Kind : std::uint8_t { CryptoError, Io };
    static DtlsError crypto(CryptoError e) { return DtlsError(std::move(e)); }
    static DtlsError io(IoError e) { return DtlsError(std::move(e)); }
    Kind kind() const {
        // Whatever isn't a CryptoError is reported as Io, which holds only while the variant has
        // exactly two alternatives. A third one needs its own branch here.
        return std::holds_alternative<CryptoError>(v_) ? Kind::CryptoError : Kind::Io;
    }
    const CryptoError* crypto_error() const { return std::get_if<CryptoError>(&v_); }
    const IoError* io_error() const { return std::get_if<IoError>(&v_); }
    std::string text() const;
    std::string debug() const;
    friend bool operator==(const DtlsError&, const DtlsError&) = default;

  private:
    using V = std::variant<CryptoError, IoError>;
    explicit DtlsError(V v) : v_(std::move(v)) {}
    V v_;
};

// Payload-format errors.
class PacketError {
  public:
    enum class Kind : std::uint8_t {
        ErrShortPacket = 0,
        ErrTooManySpatialLayers = 1,
        ErrTooManyPDiff = 2,
        ErrH265CorruptedPacket = 3,
        ErrInvalidH265PacketType = 4,
        ErrH265PACIPHESTooLong = 5,
        StapASizeLargerThanBuffer = 6,
        NaluTypeIsNotHandled = 7,
        ErrVP9CorruptedPacket = 8,
        ErrAv1CorruptedPacket = 9,
    };
    // A variant without payload (not StapASizeLargerThanBuffer or NaluTypeIsNotHandled).
    constexpr PacketError(Kind k) : kind_(k) {}  // NOLINT: implicit by design
    static constexpr PacketError stap_a_size_larger_than_buffer(std::size_t announced,
                                                                std::size_t left) {
        // Starts from the bare kind and then fills the numbers. With 1200 bytes announced and 800
        // left, a_ becomes 1200 and b_ 800; building the error from the kind alone would leave
        // both at zero.
        PacketError e(Kind::StapASizeLargerThanBuffer);
        e.a_ = announced;
        e.b_ = left;
        return e;
    }
    static constexpr PacketError nalu_type_is_not_handled(std::uint8_t t) {
        PacketError e(Kind::NaluTypeIsNotHandled);
        // The type is widened into the shared a_ field and b_ stays 0, so a_ means a byte count or
        // a NAL unit type depending on kind_.
        e.a_ = t;
        return e;
    }
    constexpr Kind kind() const { return kind_; }
    std::string text() const;
    std::string debug() const;
    friend constexpr bool operator==(const PacketError&, const PacketError&) = default;

  private:
    Kind kind_;
    // Zero for kinds that carry no numbers, so the defaulted equality reduces to comparing the
    // kind for them.
    std::size_t a_ = 0;
    std::size_t b_ = 0;
};

class NetError {
  public:
    enum class Kind : std::uint8_t { Io, Stun };
    static NetError io(IoError e) { return NetError(std::move(e)); }
    static NetError stun(StunError e) { return NetError(std::move(e)); }
    // Here the fallback is Stun, so an alternative added to the variant would be reported as Stun
    // until this test is extended.
    Kind kind() const { return std::holds_alternative<IoError>(v_) ? Kind::Io : Kind::Stun; }
    const IoError* io_error() const { return std::get_if<IoError>(&v_); }
    const StunError* stun_error() const { return std::get_if<StunError>(&v_); }
    std::string text() const;
    std::string debug() const;
    friend bool operator==(const NetError&, const NetError&) = default;

  private:
    using V = std::variant<IoError, StunError>;
    explicit NetError(V v) : v_(std::move(v)) {}
    V v_;
};

// The session's error.
class RtcError {
  public:
    enum class Kind : std::uint8_t {
        RemoteSdp = 0,
        Sdp = 1,
        Rtp = 2,
        Io = 3,
        Dtls = 4,
        Packet = 5,
        UnknownPt = 6,
        UnknownRid = 7,
        NoSenderSource = 8,
        ResendRequiresRtxPt = 9,
        NotSendingDirection = 10,
        NotReceivingDirection = 11,
        NoReceiverSource = 12,
        FeedbackNotEnabled = 13,
        Net = 14,
        Ice = 15,
        ChangesOutOfOrder = 16,
        WriteWithoutPoll = 17,
    };
    // Adds the media and payload type to a PacketError, which by itself doesn't say which stream
    // it came from.
    struct PacketFailure {
        Mid mid;
        Pt pt;
        PacketError error;
        friend bool operator==(const PacketFailure&, const PacketFailure&) = default;
    };

    static RtcError remote_sdp(std::string text) {
        return RtcError(Kind::RemoteSdp, std::move(text));
    }
    static RtcError sdp(SdpError e) { return RtcError(Kind::Sdp, std::move(e)); }
    static RtcError rtp(RtpError e) { return RtcError(Kind::Rtp, std::move(e)); }
    static RtcError io(IoError e) { return RtcError(Kind::Io, std::move(e)); }
    static RtcError dtls(DtlsError e) { return RtcError(Kind::Dtls, std::move(e)); }
    // A crypto failure reaches the session through DtlsError::CryptoError.
    static RtcError from_crypto(CryptoError e) { return dtls(DtlsError::crypto(std::move(e))); }
    static RtcError packet(Mid mid, Pt pt, PacketError e) {
        return RtcError(Kind::Packet, PacketFailure{mid, pt, e});
    }
    static RtcError unknown_pt(Pt pt) { return RtcError(Kind::UnknownPt, pt); }
    static RtcError unknown_rid(Rid rid) { return RtcError(Kind::UnknownRid, rid); }
    static RtcError no_sender_source() { return RtcError(Kind::NoSenderSource, std::monostate{}); }
    static RtcError resend_requires_rtx_pt() {
        return RtcError(Kind::ResendRequiresRtxPt, std::monostate{});
    }
    static RtcError not_sending_direction(Direction d) {
        return RtcError(Kind::NotSendingDirection, d);
    }
    static RtcError not_receiving_direction() {
        return RtcError(Kind::NotReceivingDirection, std::monostate{});
    }
    // An absent rid is still stored as an optional, not as monostate. get_if<std::optional<Rid>>()
    // then returns a non-null pointer to an empty optional, so readers need two checks. UnknownRid
    // stores a plain Rid, a different alternative.
    static RtcError no_receiver_source(std::optional<Rid> rid) {
        return RtcError(Kind::NoReceiverSource, rid);
    }
    static RtcError feedback_not_enabled(KeyframeKind k) {
        return RtcError(Kind::FeedbackNotEnabled, k);
    }
    static RtcError net(NetError e) { return RtcError(Kind::Net, std::move(e)); }
    static RtcError ice(IceError e) { return RtcError(Kind::Ice, std::move(e)); }
    static RtcError changes_out_of_order() {
        return RtcError(Kind::ChangesOutOfOrder, std::monostate{});
    }
    static RtcError write_without_poll() {
        return RtcError(Kind::WriteWithoutPoll, std::monostate{});
    }

    Kind kind() const { return kind_; }
    // The payload of the variant, when it has the asked type.
    template <class T>
    const T* get_if() const {
        // T must be exactly one of the variant's alternatives or the call doesn't compile. Nested
        // errors are reached in steps: a crypto failure is get_if<DtlsError>() followed by
        // crypto_error().
        return std::get_if<T>(&v_);
    }
    std::string text() const;
    std::string debug() const;
    friend bool operator==(const RtcError&, const RtcError&) = default;

  private:
    using V = std::variant<std::monostate, std::string, SdpError, RtpError, IoError, DtlsError,
                           PacketFailure, Pt, Rid, Direction, std::optional<Rid>, KeyframeKind,
                           NetError, IceError>;
    // Nothing checks that the kind matches the value; the private constructor leaves that pairing
    // to the factories, and a new kind should get one too.
    RtcError(Kind k, V v) : kind_(k), v_(std::move(v)) {}
    // Can't be derived from v_: NoSenderSource, ChangesOutOfOrder and WriteWithoutPoll, among
    // others, all hold monostate and differ only here.
    Kind kind_;
    V v_;
};

}  // namespace rilk

#pragma once
// The media session object of one call: ICE, DTLS, SRTP/SRTCP, RTP and RTCP on one UDP
// 5-tuple. Sans-IO: the driver hands in received datagrams and the passing of time, and polls
// out datagrams to send, events and the next deadline. Nothing here owns a thread, socket,
// lock or clock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rilk/config/payload.hpp"
#include "rilk/core/id.hpp"
#include "rilk/core/time_tricks.hpp"
#include "rilk/core/units.hpp"
#include "rilk/crypto/provider.hpp"
#include "rilk/error.hpp"
#include "rilk/ice/agent.hpp"
#include "rilk/ice/stun.hpp"
#include "rilk/rtp/header.hpp"
#include "rilk/rtp/rtcp.hpp"
#include "rilk/streams/frames.hpp"
#include "rilk/streams/streams.hpp"

namespace rilk {

class Rtc;
class Session;

// ---- Configuration -----------------------------------------------------------------------

struct RtcConfig {
    std::optional<IceCredentials> local_ice_credentials;    // unset: random ones
    std::optional<DtlsCert> dtls_cert;                      // unset: the provider generates one
    std::shared_ptr<const CryptoProvider> crypto_provider;  // unset: the OpenSSL default
    std::vector<PayloadSpec> codec_config;
    ExtensionIds extension_ids;
    std::optional<std::size_t> stun_max_attempts;  // 9 when unset
    std::optional<Duration> stun_initial_rto;      // 250 ms when unset
    std::optional<Duration> stun_max_rto;          // 3 s when unset
    std::optional<Duration> stats_interval;        // unset: no statistics
    // Set: send-side bandwidth estimation and the leaky pacer, started at this rate (not
    // negative). Unset: the pass-through pacer and no estimator.
    std::optional<Bitrate> initial_bitrate;
    std::size_t reordering_size_audio = 15;
    std::size_t reordering_size_video = 30;
    std::size_t send_buffer_audio = 50;
    std::size_t send_buffer_video = 1000;
    bool ice_lite = false;
    bool rtp_mode = false;
    bool raw_packet_events = false;
    bool vp9_non_flexible = true;
    DtlsVersion dtls_version = DtlsVersion::Dtls12;

    // The defaults: 13 codec entries, 7 extension ids.
    static RtcConfig new_();
    void set_dtls_cert(DtlsCert cert) { dtls_cert = std::move(cert); }
    RtcConfig& set_rtp_mode(bool on) {
        rtp_mode = on;
        return *this;
    }
    RtcConfig& set_stats_interval(std::optional<Duration> interval) {
        stats_interval = interval;
        return *this;
    }
    RtcConfig& set_initial_bitrate(std::optional<Bitrate> bitrate) {
        initial_bitrate = bitrate;
        return *this;
    }
    // Builds the session; a construction failure ends the program.
    Rtc create_rtc(Instant start) &&;

  private:
    friend class Rtc;
    // Tests only (through RtcConfigTestAccess): every identifier, credential, tie-breaker,
    // transaction id and starting sequence number the session draws comes from a generator
    // with this seed instead of the per-thread generator and the CSPRNG.
    friend struct RtcConfigTestAccess;
    std::optional<std::uint64_t> random_seed_;
};

// ---- Medias ------------------------------------------------------------------------------

using MediaType = MediaKind;

inline bool direction_sends(Direction d) {
    return (static_cast<std::uint8_t>(d) & 1) == 0;
}
inline bool direction_receives(Direction d) {
    return d == Direction::RecvOnly || d == Direction::SendRecv;
}

// Which rids a media accepts on packets of unknown SSRCs.
struct RidSetting {
    bool any = false;
    std::vector<Rid> list;
};

struct Media {
    Mid mid;
    MediaType kind = MediaType::Audio;
    std::uint64_t index = 0;
    std::string cname;      // 20 characters: SDES CNAME of its send streams
    std::string stream_id;  // 30 characters
    std::string track_id;   // 30 characters
    ExtensionIds extensions;
    std::optional<RidSetting> rids;
    std::vector<Pt> payload_types;
    Direction direction = Direction::SendRecv;
    bool announce = true;
    bool changed = false;
    bool padding_excluded = false;
};

struct Fingerprint {
    std::string hash_func;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// ---- Input -------------------------------------------------------------------------------

// The classified bytes of one received datagram; the byte forms borrow the caller's buffer.
struct DatagramContents {
    struct Dtls {
        ByteView bytes;
    };
    struct Rtp {
        ByteView bytes;
    };
    struct Rtcp {
        ByteView bytes;
    };
    std::variant<StunMessage, Dtls, Rtp, Rtcp> value;

    // "Empty datagram", "Unknown datagram", or the STUN parse error's text.
    static std::expected<DatagramContents, std::string> classify(ByteView bytes);
};

struct IncomingDatagram {
    Protocol protocol = Protocol::Udp;
    SocketAddr source;
    SocketAddr destination;
    DatagramContents contents;
};

struct RtcInput {
    struct Timeout {
        Instant now;
    };
    struct Incoming {
        Instant now;
        IncomingDatagram datagram;
    };
    std::variant<Timeout, Incoming> value;

    static RtcInput timeout(Instant now) { return RtcInput{Timeout{now}}; }
    static RtcInput incoming(Instant now, IncomingDatagram d) {
        return RtcInput{Incoming{now, std::move(d)}};
    }
};

// ---- Output ------------------------------------------------------------------------------

struct OutgoingDatagram {
    Protocol protocol = Protocol::Udp;
    SocketAddr source;
    SocketAddr destination;
    std::vector<std::uint8_t> contents;
};

// Why the receive path dropped an RTP packet.
enum class RtpDropReason : std::uint8_t {
    InvalidHeader = 0,       // not an RTP header, or a header longer than the datagram
    UnknownSsrc = 1,         // no stream, and no mid or rid that declares one
    NoSrtpKeys = 2,          // before the DTLS handshake delivered keys
    UnknownPayloadType = 3,  // no payload parameters for it
    RepairSsrcMismatch = 4,  // a repair payload type on the main SSRC, or the reverse
    StaleOrDuplicate = 5,    // below the receive window or already received
    UnprotectFailed = 6,     // SRTP authentication or decryption failed
    BadPadding = 7,          // a padding count larger than the payload
    StreamLimit = 8,         // no room for another receive stream
    RtxTooShort = 9,         // a repair without its original sequence number
    NotNew = 10,             // the register did not count it new (a repair already received)
    ProbeOnly = 11,          // a padding or probe packet (counted, never delivered)
    NotReceiving = 12,       // outside RTP mode, for a media that does not receive
};
inline constexpr std::size_t kRtpDropReasons = 13;

// One debug counter per drop reason.
struct RtpDropCounts {
    std::array<std::uint64_t, kRtpDropReasons> counts{};
    std::uint64_t operator[](RtpDropReason r) const { return counts[static_cast<std::size_t>(r)]; }
    void add(RtpDropReason r) { ++counts[static_cast<std::size_t>(r)]; }
    std::uint64_t total() const {
        std::uint64_t n = 0;
        for (const std::uint64_t c : counts) n += c;
        return n;
    }
    friend bool operator==(const RtpDropCounts&, const RtpDropCounts&) = default;
};

struct PeerStats {
    std::optional<Bitrate> egress_bitrate_estimate;
    std::optional<float> egress_loss_fraction;
    std::optional<float> ingress_loss_fraction;
    Instant timestamp{};
    std::optional<Duration> rtt;
    std::uint64_t peer_bytes_rx = 0;
    std::uint64_t peer_bytes_tx = 0;
    std::uint64_t bytes_rx = 0;
    std::uint64_t bytes_tx = 0;
    std::optional<std::pair<SocketAddr, SocketAddr>> selected_candidate_pair;
    RtpDropCounts rtp_drops;  // since the session began
};

struct MediaIngressStats {
    Mid mid;
    std::optional<Rid> rid;
    Instant timestamp{};
    std::uint64_t bytes = 0;
    std::uint64_t packets = 0;
    std::uint64_t nacks = 0;
    std::uint64_t plis = 0;
    std::uint64_t firs = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> loss_counts;  // (expected, received)
    std::optional<float> jitter_us;
    std::optional<Duration> rtt;
    std::optional<float> loss;
};

struct MediaEgressStats {
    Mid mid;
    std::optional<Rid> rid;
    Instant timestamp{};
    std::uint64_t bytes = 0;
    std::uint64_t packets = 0;
    std::uint64_t bytes_resent = 0;
    std::uint64_t packets_resent = 0;
    std::uint64_t nacks = 0;
    std::optional<Duration> rtt;
    std::optional<float> loss;
};

// A copy of one packet the session sent or received (only with raw_packet_events).
struct RawPacketRecord {
    enum class Kind : std::uint8_t { RtcpSent, RtcpReceived, RtpSent, RtpReceived };
    Kind kind = Kind::RtpReceived;
    std::optional<RtcpPacket> rtcp;
    std::optional<RtpHeader> header;
    std::vector<std::uint8_t> payload;
};

namespace event {
struct Connected {};
struct IceStateChanged {
    IceState state;
};
struct MediaAdded {
    Mid mid;
    MediaType kind;
    Direction direction;
};
struct MediaChanged {
    Mid mid;
    Direction direction;
};
struct EgressBitrateEstimate {
    std::optional<Mid> mid;  // set for a REMB value received for one media
    Bitrate bitrate;
};
struct KeyframeRequest {
    Mid mid;
    std::optional<Rid> rid;
    KeyframeKind kind;
};
struct StreamPaused {
    Mid mid;
    std::optional<Rid> rid;
    bool paused = false;
};
struct SenderInfoReceived {
    Mid mid;
    std::optional<Rid> rid;
    Instant arrival{};
    SenderInfo info;
};
// One received RTP packet of a declared stream (RTP mode).
struct RtpPacket {
    ReceivedPacket packet;
};
struct RawPacket {
    std::unique_ptr<RawPacketRecord> record;
};
}  // namespace event

struct RtcEvent {
    std::variant<event::Connected, event::IceStateChanged, event::MediaAdded, MediaData,
                 event::MediaChanged, PeerStats, MediaIngressStats, MediaEgressStats,
                 event::EgressBitrateEstimate, event::KeyframeRequest, event::StreamPaused,
                 event::SenderInfoReceived, event::RtpPacket, event::RawPacket>
        value;
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
};

struct RtcOutput {
    struct Timeout {
        Instant at;
    };
    std::variant<RtcEvent, Timeout, OutgoingDatagram> value;

    const RtcEvent* event() const { return std::get_if<RtcEvent>(&value); }
    const Timeout* timeout() const { return std::get_if<Timeout>(&value); }
    const OutgoingDatagram* send() const { return std::get_if<OutgoingDatagram>(&value); }
    RtcEvent* event() { return std::get_if<RtcEvent>(&value); }
    OutgoingDatagram* send() { return std::get_if<OutgoingDatagram>(&value); }
};

// ---- Direct setup ------------------------------------------------------------------------

// Set-up without a session description: the caller hands in what its own signaling learned.
class DirectChange {
  public:
    explicit DirectChange(Rtc& rtc) : rtc_(rtc) {}

    void set_peer_fingerprint(Fingerprint fp);
    // Starts DTLS as client, once.
    std::expected<void, RtcError> begin_dtls();
    IceCredentials own_ice_credentials() const;
    Media& add_media(Mid mid, MediaType kind);
    // The send stream of the SSRC, created when missing; its retransmission cache is reset.
    // Ends the program when no media has the mid.
    StreamTx& declare_stream_tx(Ssrc ssrc, std::optional<Ssrc> rtx, Mid mid,
                                std::optional<Rid> rid);
    void declare_stream_rx(Mid mid, Ssrc ssrc, std::optional<Ssrc> rtx, std::optional<Rid> rid);
    StreamTx* stream_tx(Ssrc ssrc);

  private:
    Rtc& rtc_;
};

// ---- The session object ------------------------------------------------------------------

class Rtc {
  public:
    static std::expected<Rtc, RtcError> new_from_config(RtcConfig config, Instant start);

    Rtc(Rtc&&) noexcept;
    Rtc& operator=(Rtc&&) noexcept;
    ~Rtc();

    // Drops what is malformed, unexpected or unauthenticated; fails only for DTLS and timers.
    std::expected<void, RtcError> handle_input(RtcInput input);
    // One item per call; Timeout when nothing else is pending.
    std::expected<RtcOutput, RtcError> poll_output();

    DirectChange direct_api() { return DirectChange(*this); }
    IceAgent& ice_agent();
    const Fingerprint& local_fingerprint() const;
    // ICE connected or completed, DTLS done and SRTP keys in both directions.
    bool is_connected() const;
    bool is_alive() const;

    // Inspection.
    Streams& streams();
    const std::vector<Media>& medias() const;
    std::uint64_t random_value() const;
    const std::optional<std::pair<Protocol, std::pair<SocketAddr, SocketAddr>>>& send_route() const;
    const std::deque<std::pair<Protocol, SocketAddr>>& discovered_addresses() const;
    std::uint8_t last_timeout_reason() const;
    // Received RTP packets dropped so far, by reason.
    const RtpDropCounts& rtp_drops() const;
    // Received datagrams so far that passed their authentication: STUN binding messages whose
    // MESSAGE-INTEGRITY verified, SRTP packets and SRTCP compounds that unprotected. DTLS
    // records are not counted.
    std::uint64_t authenticated_received() const;
    // What the application would like to send. With bandwidth estimation, a non-zero value
    // lets the estimator probe up to twice this rate; without it, nothing happens.
    void set_desired_bitrate(Bitrate bitrate);

    struct Inner;

  private:
    friend class DirectChange;
    // The test support installs SRTP keys without a handshake (rilk::testing).
    friend struct RtcTestAccess;
    explicit Rtc(std::unique_ptr<Inner> inner);
    std::unique_ptr<Inner> inner_;
};

}  // namespace rilk

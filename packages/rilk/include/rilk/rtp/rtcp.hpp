#pragma once
// RTCP packet model and wire format: SR, RR, SDES, BYE, XR (RRTR, DLRR), generic NACK,
// PLI, FIR, REMB and transport-wide congestion-control feedback.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rilk/core/fatal.hpp"
#include "rilk/core/id.hpp"
#include "rilk/core/time_tricks.hpp"

namespace rilk {

// A list of at most 31 items (the capacity of the 5-bit count field), filled from the front.
template <class T>
class RtcpItemList {
  public:
    static constexpr std::size_t kCapacity = 31;

    std::size_t len() const { return n_; }
    bool empty() const { return n_ == 0; }
    bool is_full() const { return n_ == kCapacity; }
    // Pushing into a full list is a broken invariant.
    void push(T item) {
        if (n_ == kCapacity) fatal("RtcpItemList is full");
        if constexpr (kInline) {
            items_[n_] = std::move(item);
        } else {
            items_.push_back(std::move(item));
        }
        ++n_;
    }
    const T& operator[](std::size_t i) const { return items_[i]; }
    T& operator[](std::size_t i) { return items_[i]; }
    const T* begin() const { return items_.data(); }
    const T* end() const { return items_.data() + n_; }
    friend bool operator==(const RtcpItemList& a, const RtcpItemList& b) {
        if (a.n_ != b.n_) return false;
        for (std::size_t i = 0; i < a.n_; ++i) {
            if (!(a.items_[i] == b.items_[i])) return false;
        }
        return true;
    }

  private:
    // Small items live inside the list; larger ones on the heap.
    static constexpr bool kInline = sizeof(T) <= 32;
    std::conditional_t<kInline, std::array<T, kCapacity>, std::vector<T>> items_{};
    std::size_t n_ = 0;
};

enum class RtcpType : std::uint8_t {
    SenderReport = 200,
    ReceiverReport = 201,
    SourceDescription = 202,
    Goodbye = 203,
    ApplicationDefined = 204,
    TransportLayerFeedback = 205,
    PayloadSpecificFeedback = 206,
    ExtendedReport = 207,
};

enum class TransportType : std::uint8_t { Nack = 1, TransportWide = 15 };
enum class PayloadType : std::uint8_t {
    PictureLossIndication = 1,
    SliceLossIndication = 2,
    ReferencePictureSelection = 3,
    FullIntraRequest = 4,
    ApplicationLayer = 15,
};
std::expected<PayloadType, std::string_view> payload_type_from_fmt(std::uint8_t fmt);

// What the 5-bit field of the header carries, by packet type.
struct FeedbackMessageType {
    enum class Kind : std::uint8_t {
        ReportCount,
        SourceCount,
        Subtype,
        TransportFeedback,
        PayloadFeedback,
        NotUsed
    };
    Kind kind = Kind::NotUsed;
    std::uint8_t value = 0;  // count, subtype, or the TransportType / PayloadType code
    // Only ReportCount and SourceCount have a count ("Not a count" otherwise).
    std::uint8_t count() const;
    friend bool operator==(const FeedbackMessageType&, const FeedbackMessageType&) = default;
};

struct RtcpHeader {
    RtcpType rtcp_type{};
    FeedbackMessageType feedback_message_type;
    std::uint16_t words_less_one = 0;
    // Reads the first 4 bytes.
    static std::expected<RtcpHeader, std::string_view> parse(std::span<const std::uint8_t> buf);
};

struct ReceptionReport {
    Ssrc ssrc{};
    std::uint8_t fraction_lost = 0;
    std::uint32_t packets_lost = 0;  // 24-bit wire value, unsigned
    std::uint32_t max_seq = 0;
    std::uint32_t jitter = 0;
    std::uint32_t last_sr_time = 0;
    std::uint32_t last_sr_delay = 0;
    friend bool operator==(const ReceptionReport&, const ReceptionReport&) = default;
};

struct SenderInfo {
    Ssrc ssrc{};
    SystemTime ntp_time{};
    MediaTime rtp_time{};
    std::uint32_t sender_packet_count = 0;
    std::uint32_t sender_octet_count = 0;
    friend bool operator==(const SenderInfo&, const SenderInfo&) = default;
};

struct SenderReport {
    SenderInfo sender_info;
    RtcpItemList<ReceptionReport> reports;
    friend bool operator==(const SenderReport&, const SenderReport&) = default;
};

struct ReceiverReport {
    Ssrc sender_ssrc{};
    RtcpItemList<ReceptionReport> reports;
    friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

enum class SdesType : std::uint8_t {
    END = 0,
    CNAME = 1,
    NAME = 2,
    EMAIL = 3,
    PHONE = 4,
    LOC = 5,
    TOOL = 6,
    NOTE = 7,
    PRIV = 8,
    RtpStreamId = 12,
    RepairedRtpStreamId = 13,
    Unknown = 14,  // any other code; written as 14
};
SdesType sdes_type_from_code(std::uint8_t code);

struct Sdes {
    Ssrc ssrc{};
    RtcpItemList<std::pair<SdesType, std::string>> values;
    // Chunk length in 32-bit words (texts count at most 255 bytes).
    std::size_t word_len() const;
    friend bool operator==(const Sdes&, const Sdes&) = default;
};

struct Descriptions {
    RtcpItemList<Sdes> reports;
    friend bool operator==(const Descriptions&, const Descriptions&) = default;
};

struct Goodbye {
    RtcpItemList<Ssrc> reports;
    friend bool operator==(const Goodbye&, const Goodbye&) = default;
};

struct NackEntry {
    std::uint16_t pid = 0;
    std::uint16_t blp = 0;
    friend bool operator==(const NackEntry&, const NackEntry&) = default;
};

struct Nack {
    Ssrc sender_ssrc{};
    Ssrc ssrc{};
    RtcpItemList<NackEntry> reports;
    static std::expected<Nack, std::string_view> parse(std::span<const std::uint8_t> body);
    friend bool operator==(const Nack&, const Nack&) = default;
};

struct Pli {
    Ssrc sender_ssrc{};
    Ssrc ssrc{};
    friend bool operator==(const Pli&, const Pli&) = default;
};

struct FirEntry {
    Ssrc ssrc{};
    std::uint8_t seq_no = 0;
    friend bool operator==(const FirEntry&, const FirEntry&) = default;
};

struct Fir {
    Ssrc sender_ssrc{};
    RtcpItemList<FirEntry> reports;
    static std::expected<Fir, std::string_view> parse(std::span<const std::uint8_t> body);
    friend bool operator==(const Fir&, const Fir&) = default;
};

struct Remb {
    Ssrc sender_ssrc{};
    Ssrc ssrc{};  // always 0
    float bitrate = 0.0f;
    std::vector<Ssrc> ssrcs;
    static std::expected<Remb, std::string_view> parse(std::span<const std::uint8_t> body);
    friend bool operator==(const Remb&, const Remb&) = default;
};

// Transport-wide congestion-control feedback.
enum class PacketStatus : std::uint8_t {
    NotReceived = 0,
    ReceivedSmallDelta = 1,
    ReceivedLargeOrNegativeDelta = 2,
    Unknown = 3,
};

struct PacketChunk {
    enum class Kind : std::uint8_t { Run, VectorSingle, VectorDouble };
    Kind kind = Kind::Run;
    PacketStatus status = PacketStatus::NotReceived;  // Run only
    std::uint16_t value = 0;                          // run length, or the 14 symbol bits
    std::uint16_t count = 0;                          // statuses covered: run length, 14 or 7

    static PacketChunk run(PacketStatus s, std::uint16_t length) {
        return {Kind::Run, s, length, length};
    }
    static PacketChunk vector_single(std::uint16_t symbols) {
        return {Kind::VectorSingle, {}, symbols, 14};
    }
    static PacketChunk vector_double(std::uint16_t symbols) {
        return {Kind::VectorDouble, {}, symbols, 7};
    }
    friend bool operator==(const PacketChunk&, const PacketChunk&) = default;
};

struct Delta {
    bool large = false;
    std::int16_t value = 0;  // Small: 0..255; Large: signed. Units of 250 microseconds.
    static Delta make_small(std::uint8_t v) { return {false, static_cast<std::int16_t>(v)}; }
    static Delta make_large(std::int16_t v) { return {true, v}; }
    std::size_t wire_bytes() const { return large ? 2 : 1; }
    friend bool operator==(const Delta&, const Delta&) = default;
};

struct Twcc {
    Ssrc sender_ssrc{};
    Ssrc ssrc{};
    std::uint16_t base_seq = 0;
    std::uint16_t status_count = 0;
    std::uint32_t reference_time = 0;  // 24 bits, multiples of 64 ms
    std::uint8_t feedback_count = 0;
    std::deque<PacketChunk> chunks;
    std::deque<Delta> delta;

    static std::expected<Twcc, std::string_view> parse(std::span<const std::uint8_t> body);
    std::size_t length_words() const;
    // The chunks that describe a list of statuses: each chunk is the candidate
    // (run, one-bit vector, two-bit vector) that covers the most of what is left.
    static std::deque<PacketChunk> chunks_for(std::span<const PacketStatus> statuses);
    friend bool operator==(const Twcc&, const Twcc&) = default;
};

// Appends n deltas read from consecutive bytes; false when bytes are missing.
bool extend_small_deltas(std::deque<Delta>& out, std::span<const std::uint8_t> buf,
                         std::size_t& pos, std::size_t n);
bool extend_large_deltas(std::deque<Delta>& out, std::span<const std::uint8_t> buf,
                         std::size_t& pos, std::size_t n);

struct Rrtr {
    SystemTime ntp_time{};
    friend bool operator==(const Rrtr&, const Rrtr&) = default;
};

struct DlrrItem {
    Ssrc ssrc{};
    std::uint32_t last_rr_time = 0;
    std::uint32_t last_rr_delay = 0;
    friend bool operator==(const DlrrItem&, const DlrrItem&) = default;
};

struct Dlrr {
    std::vector<DlrrItem> items;
    friend bool operator==(const Dlrr&, const Dlrr&) = default;
};

using ReportBlock = std::variant<Rrtr, Dlrr>;

struct ExtendedReport {
    Ssrc ssrc{};
    std::vector<ReportBlock> blocks;
    friend bool operator==(const ExtendedReport&, const ExtendedReport&) = default;
};

// One RTCP packet; the alternatives are in their fixed order.
class RtcpPacket {
  public:
    using Value = std::variant<SenderReport, ReceiverReport, ExtendedReport, Descriptions, Goodbye,
                               Nack, Pli, Fir, Twcc, Remb>;
    template <class T>
    RtcpPacket(T v) : v_(std::move(v)) {}  // NOLINT: implicit from each record

    const Value& value() const { return v_; }
    Value& value() { return v_; }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&v_);
    }
    // "SenderReport", "Twcc", ...
    std::string_view name() const;
    // Diagnostic form: the variant name around its record, fields in declaration order.
    std::string debug() const;

    // Reads a plain compound packet, appending each packet read in wire order.
    static void read_compound(std::span<const std::uint8_t> buf, std::deque<RtcpPacket>& out);

    // Length in 32-bit words, header included.
    std::size_t length_words() const;
    bool is_empty() const;
    // Writes the packet; `buf` must hold length_words() x 4 bytes. Returns the bytes written.
    std::size_t write_to(std::span<std::uint8_t> buf) const;

    friend bool operator==(const RtcpPacket&, const RtcpPacket&) = default;

  private:
    Value v_;
};

}  // namespace rilk

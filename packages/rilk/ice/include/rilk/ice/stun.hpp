#pragma once
// STUN messages (RFC 5389 with the ICE attributes of RFC 8445 and the TURN attributes
// of RFC 5766): a parser that borrows from the datagram and a writer that appends
// MESSAGE-INTEGRITY and FINGERPRINT.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "rilk/crypto/provider.hpp"
#include "rilk/ice/addr.hpp"
#include "rilk/ice/error.hpp"

namespace rilk {

enum class StunClass : std::uint8_t { Request = 0, Indication = 1, Success = 2, Failure = 3 };

enum class StunMethod : std::uint8_t {
    Binding = 0,
    Allocate = 1,
    Refresh = 2,
    Send = 3,
    Data = 4,
    CreatePermission = 5,
    ChannelBind = 6,
    Unknown = 7,
};

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;

struct StunErrorCode {
    std::uint16_t code = 0;
    std::string_view reason;
};

struct StunNetworkCost {
    std::uint16_t network_id = 0;
    std::uint16_t cost = 0;
};

using TransactionId = std::array<std::uint8_t, 12>;

struct StunMessage {
    std::optional<std::uint64_t> ice_controlled;
    std::optional<std::uint64_t> ice_controlling;
    std::optional<std::uint32_t> lifetime;
    std::optional<std::uint32_t> priority;
    std::optional<SocketAddr> xor_peer_address;
    std::optional<SocketAddr> xor_relayed_address;
    std::optional<SocketAddr> xor_mapped_address;
    std::optional<std::string_view> username;
    std::optional<ByteView> message_integrity;  // 20 bytes
    std::optional<StunErrorCode> error_code;
    std::optional<ByteView> data;
    std::optional<std::string_view> realm;
    std::optional<std::string_view> nonce;
    std::optional<std::string_view> token_0022;
    std::optional<std::uint16_t> channel_number;
    std::optional<StunNetworkCost> network_cost;
    std::optional<std::uint32_t> fingerprint;
    bool use_candidate = false;
    ByteView raw;
    std::size_t integrity_covered_len = 0;
    std::uint16_t integrity_len = 0;
    TransactionId transaction_id{};
    StunClass cls = StunClass::Request;
    StunMethod method = StunMethod::Binding;

    // Parses one datagram of at least 20 bytes. The result borrows from `bytes`.
    static std::expected<StunMessage, StunError> parse(ByteView bytes);

    // Size of the attribute area written before MESSAGE-INTEGRITY and FINGERPRINT.
    std::size_t attributes_len() const;

    // Writes the whole message with MESSAGE-INTEGRITY (keyed with `password`) and
    // FINGERPRINT; returns its length.
    std::expected<std::size_t, StunError> to_bytes(MutByteView buf, ByteView password,
                                                   const Sha1HmacProvider& hmac) const;

    // Verifies MESSAGE-INTEGRITY with `password` (constant-time); false without one.
    bool check_integrity(ByteView password, const Sha1HmacProvider& hmac) const;

    // A Binding request/response skeleton with a fresh CSPRNG transaction id.
    static StunMessage binding(StunClass cls);
};

namespace stun {

std::expected<std::string_view, StunError> parse_str_attr(std::uint16_t attr_type,
                                                          std::size_t max_len, ByteView value);
// "left:right" -> (left, right); none without ':' or with nothing after it.
std::optional<std::pair<std::string_view, std::string_view>> split_username(std::string_view text);
std::expected<SocketAddr, StunError> parse_xor_address(ByteView value,
                                                       const TransactionId& transaction_id);
// CRC-32/ISO-HDLC.
std::uint32_t crc32(ByteView data);
// 12 bytes from the CSPRNG.
TransactionId random_transaction_id();

}  // namespace stun

}  // namespace rilk

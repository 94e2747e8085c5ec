/*
 * Address values compare, order and hash by content, so they can be keys of ordered and hashed
 * containers alike. Both families share one 16-byte array, and the family field tells how to read
 * it.
 */
#pragma once
// IP socket addresses as plain values (no sockets).

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rilk {

enum class IpFamily : std::uint8_t { V4 = 4, V6 = 6 };

struct IpAddr {
    IpFamily family = IpFamily::V4;
    // The twelve bytes after an IPv4 address must stay zero, because equality, ordering and
    // hashing read all 16.
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4

    static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    static IpAddr v6(const std::array<std::uint8_t, 16>& b);
    // Literal IPv4 or IPv6 text (no brackets).
    static std::optional<IpAddr> parse(std::string_view text);
    bool is_v4() const { return family == IpFamily::V4; }
    std::string to_string() const;
    friend bool operator==(const IpAddr&, const IpAddr&) = default;
    friend auto operator<=>(const IpAddr&, const IpAddr&) = default;
};

struct SocketAddr {
    IpAddr ip;
    std::uint16_t port = 0;

    // "192.0.2.1:3478" or "[2001:db8::1]:3478".
    static std::optional<SocketAddr> parse(std::string_view text);
    std::string to_string() const;
    bool is_v4() const { return ip.is_v4(); }
    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
    friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

}  // namespace rilk

template <>
struct std::hash<rilk::SocketAddr> {
    // Family, port and all 16 bytes go in, the same fields equality compares, so equal addresses
    // hash alike. Overflow wraps, as size_t is unsigned.
    std::size_t operator()(const rilk::SocketAddr& a) const noexcept {
        std::size_t h = static_cast<std::size_t>(a.ip.family) * 1000003u + a.port;
        for (std::uint8_t b : a.ip.bytes) h = h * 131u + b;
        return h;
    }
};

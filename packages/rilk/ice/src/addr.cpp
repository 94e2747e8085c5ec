/*
 * Builds addresses from bytes and converts them to and from text. SocketAddr splits its text into
 * host and port and leaves the host to IpAddr::parse, which rejects host names. Failed parsing
 * yields an empty optional, never a partly filled address.
 */
#include "rilk/ice/addr.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace rilk {

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddr ip;
    ip.family = IpFamily::V4;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& b) {
    IpAddr ip;
    ip.family = IpFamily::V6;
    ip.bytes = b;
    return ip;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    // At most 63 characters fit beside the terminator that inet_pton needs and a string_view may
    // lack.
    if (text.empty() || text.size() > 63) return std::nullopt;
    char buf[64];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    IpAddr ip;
    if (inet_pton(AF_INET, buf, ip.bytes.data()) == 1) {
        ip.family = IpFamily::V4;
        return ip;
    }
    if (inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) {
        ip.family = IpFamily::V6;
        return ip;
    }
    return std::nullopt;
}

std::string IpAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
    return buf;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // For "[::1]:80" the bracket closes at 4, the colon must sit at 5 and the port starts at
        // 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // A second colon means IPv6 without brackets, where host and port cannot be told apart.
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    auto ip = IpAddr::parse(host);
    if (!ip || port.empty()) return std::nullopt;
    // Brackets are for IPv6 alone.
    if (text.front() == '[' && ip->is_v4()) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number must use up the whole port text: "80x" and 65536 fail, 0 passes.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
    return SocketAddr{*ip, static_cast<std::uint16_t>(value)};
}

std::string SocketAddr::to_string() const {
    if (is_v4()) return ip.to_string() + ":" + std::to_string(port);
    return "[" + ip.to_string() + "]:" + std::to_string(port);
}

}  // namespace rilk

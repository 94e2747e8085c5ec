// The media session's pure pieces: the server fingerprint, host candidates, the sleep.

#include <algorithm>
#include <cctype>

#include "session_internal.hpp"

namespace sylde {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // Comparing sizes first keeps std::equal from reading past the end of b. The casts matter
    // because tolower is undefined for a negative char.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One piece: an optional '+', then base-16 digits worth 0 to 255.
std::optional<std::uint8_t> hex_byte(std::string_view piece) {
    // A lone '+' leaves an empty piece, which the next line refuses.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
        const int d = hex_value(c);
        if (d < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(d);
        // Checked after every digit, so value never exceeds 255 * 16 + 15 and cannot overflow
        // however long the piece is. "00ff" passes as 255, while "100" reaches 256 and is refused.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

// Decodes the value before looking at the algorithm, so a malformed value is reported as not
// colon-hex whatever algorithm it names.
std::expected<ServerFingerprint, VoiceError> parse_server_fingerprint(
    const std::vector<DtlsFingerprint>& fingerprints) {
    if (fingerprints.empty())
        return std::unexpected(VoiceError::protocol("server transport carries no fingerprint"));
    const DtlsFingerprint& first = fingerprints.front();
    std::vector<std::uint8_t> digest;
    std::string_view rest = first.value;
    for (;;) {
        const std::size_t colon = rest.find(':');
        // For the last piece colon is npos and substr takes all that is left. A trailing colon
        // leaves an empty last piece, which hex_byte refuses.
        auto byte = hex_byte(rest.substr(0, colon));
        if (!byte)
            return std::unexpected(VoiceError::protocol("server fingerprint is not colon-hex"));
        digest.push_back(*byte);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    // The transport checks only sha-256; anything else would fail the handshake later.
    if (!equal_ignoring_case(first.algorithm, "sha-256") || digest.size() != 32)
        return std::unexpected(VoiceError::protocol("server fingerprint is not sha-256"));
    return ServerFingerprint{"sha-256", std::move(digest)};
}

// The protocol is matched first, so when both arguments are bad the error names the protocol.
std::expected<rilk::Candidate, std::string> host_candidate(const rilk::SocketAddr& address,
                                                           std::string_view protocol) {
    rilk::Protocol proto;
    if (equal_ignoring_case(protocol, "udp"))
        proto = rilk::Protocol::Udp;
    else if (equal_ignoring_case(protocol, "tcp"))
        proto = rilk::Protocol::Tcp;
    else if (equal_ignoring_case(protocol, "ssltcp"))
        proto = rilk::Protocol::SslTcp;
    else if (equal_ignoring_case(protocol, "tls"))
        proto = rilk::Protocol::Tls;
    else
        return std::unexpected(std::string("invalid protocol"));

    const auto& b = address.ip.bytes;
    bool refused;
    if (address.ip.is_v4()) {
        const bool any = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
        const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
        const bool link_local = b[0] == 169 && b[1] == 254;
        const bool multicast = b[0] >= 224 && b[0] <= 239;
        refused = any || broadcast || link_local || multicast;
    } else {
        const bool unspecified = std::all_of(b.begin(), b.end(), [](auto x) { return x == 0; });
        refused = unspecified || b[0] == 0xff;
    }
    if (refused) return std::unexpected("invalid ip " + address.ip.to_string());
    return rilk::Candidate::host(address, proto);
}

// A timeout already past gives 1 ms, one 20 ms away gives 20 ms, and one 200 ms away gives 50 ms.
// The result is never zero, so the caller's wait has a real length.
std::chrono::nanoseconds sleep_toward(tavro::SteadyTime timeout_at, tavro::SteadyTime now) {
    using namespace std::chrono_literals;
    const std::chrono::nanoseconds d = timeout_at > now ? timeout_at - now : 0ns;
    return std::clamp<std::chrono::nanoseconds>(d, 1ms, 50ms);
}

// An empty result tells the session loop to serve the due timeout at once. After
// DUE_TIMEOUTS_IN_A_ROW of those it gets the 1 ms minimum instead, so an Rtc whose timeout is
// always due cannot keep the loop from waiting on its socket and inputs.
std::optional<std::chrono::nanoseconds> wait_before_timeout(tavro::SteadyTime timeout_at,
                                                            tavro::SteadyTime now,
                                                            unsigned given_in_a_row) {
    if (timeout_at <= now && given_in_a_row < DUE_TIMEOUTS_IN_A_ROW) return std::nullopt;
    return sleep_toward(timeout_at, now);
}

// With the timeout at 0.4 ms and the end at 1 ms from now, an alarm at 0.7 ms is kept and one at
// 0.3 ms is replaced. When the timeout lies at or beyond the end, only an alarm exactly at the end
// is kept.
bool keep_alarm(tavro::SteadyTime alarm_at, tavro::SteadyTime timeout_at, tavro::SteadyTime end,
                tavro::SteadyTime now) {
    return alarm_at > now && alarm_at <= end && alarm_at >= std::min(timeout_at, end);
}

// Writes the form parse_server_fingerprint reads: bytes 0x0A and 0xFF become "0A:FF". An empty
// digest gives an empty string.
std::string colon_hex(const std::vector<std::uint8_t>& digest) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        if (i) out.push_back(':');
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 15]);
    }
    return out;
}

}  // namespace sylde

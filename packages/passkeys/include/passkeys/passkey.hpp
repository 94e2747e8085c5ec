#pragma once
// Passkeys on FIDO2 security keys: the WebAuthn client for registration and sign-in.
// A ceremony checks the origin, watches a key source for a usable key, builds the
// client data, has the key make a credential or an assertion (libfido2 over our own
// report transport) and answers the credential in WebAuthn's JSON form.
//
// Key sources:
//  - the USB one: hidraw devices found and watched through libudev, those whose HID
//    report descriptor has the FIDO usage page;
//  - a socket folder: each AF_UNIX SOCK_SEQPACKET socket in it is a key, one 64-byte
//    CTAPHID report per message. A key is plugged in by renaming its socket into the
//    folder once it listens, and removed by unlinking it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

#include "passkeys/answer.hpp"

namespace tavro::passkeys {

struct CredentialDescriptor {
    std::string type;
    Bytes id;
    std::vector<std::string> transports;
};

struct CreationOptions {
    std::string rp_id;
    std::string rp_name;
    Bytes user_id;
    std::string user_name;
    std::string user_display_name;
    Bytes challenge;
    std::vector<std::int64_t> algorithms;  // "pubKeyCredParams" in order
    std::optional<double> timeout_ms;
    std::vector<CredentialDescriptor> exclude;
    std::optional<std::string> user_verification;
};

struct RequestOptions {
    Bytes challenge;
    std::string rp_id;
    std::vector<CredentialDescriptor> allow;
    std::string user_verification;
    std::optional<double> timeout_ms;
};

// The "challenge" arguments; faults in the JSON reader's words ("missing field `rp`").
std::expected<CreationOptions, std::string> read_creation_options(const Json& v);
std::expected<RequestOptions, std::string> read_request_options(const Json& v);

// Base64 as options carry it: base64url without and with padding, then standard
// base64 with and without padding; the first that decodes wins.
std::optional<Bytes> decode_base64_any(std::string_view text);
std::string base64url(std::span<const std::uint8_t> bytes);

// The origin as the client data carries it, or "invalid RP origin: {}". The origin must
// be https with the service domain or a subdomain of it as host, and the RP id the host
// or a registrable suffix of it (not a public suffix).
std::expected<std::string, std::string> checked_origin(std::string_view origin,
                                                       std::string_view rp_id,
                                                       std::string_view service_domain);

// The CollectedClientData bytes: type, challenge, origin, tokenBinding null.
std::string client_data(std::string_view type, std::span<const std::uint8_t> challenge,
                        std::string_view origin);

// The ceremony's limit from the options' "timeout": 10 to 600 s, 120 s without one.
std::chrono::milliseconds time_limit(std::optional<double> timeout_ms);

// Where the user is asked: the PIN prompt and the key's progress lines.
class Console {
  public:
    virtual ~Console() = default;
    virtual void line(std::string_view text) = 0;
    // Writes "Enter PIN: " and reads one line; nothing at the end of the input.
    virtual std::optional<std::string> pin() = 0;
};
// Standard output and input; echo off while standard input is a terminal.
Console& terminal_console();

struct Limit {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::shared_ptr<const std::atomic<bool>> cancelled;  // may be empty
    bool over() const;
};

struct KeySource {
    enum class Kind { Usb, Sockets };
    Kind kind = Kind::Usb;
    std::filesystem::path folder;  // for Sockets
};

struct Ceremony {
    std::string service_domain;
    KeySource source;
    Console* console = nullptr;
    Limit limit;
};

// The registration answer, or the failure text ("passkey register failed: {}", ...).
std::expected<Json, std::string> register_passkey(const CreationOptions& options,
                                                  std::string_view origin, const Ceremony& c);
// The assertion answer, or the failure text ("passkey auth failed: {}", ...).
std::expected<Json, std::string> authenticate_passkey(const RequestOptions& options,
                                                      std::string_view origin, const Ceremony& c);

}  // namespace tavro::passkeys

#pragma once
// HTTP client for downloads, on libcurl: one GET per call, blocking (run it on the blocking
// pool from a task). https always; plain http only to a loopback host (127.0.0.0/8, ::1,
// "localhost"), for every hop of a redirect as well, and only when the request began at one. Every
// request has a connect time-out, and may have a total time-out, a stall time-out and a cap on the
// body; the body is either collected (get) or handed over chunk by chunk as it arrives
// (get_streaming). libcurl stays inside the layer.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::platform::http {

enum class ErrorKind {
    InvalidUrl,        // not an absolute http(s) URL with a host
    SchemeRefused,     // another scheme, or plain http to a host that is not loopback
    Connect,           // name resolution, proxy, TCP
    Tls,               // handshake or certificate check
    TimedOut,          // connect, total or stall time-out
    TooManyRedirects,  // more hops than Options::max_redirects
    Protocol,          // a malformed response
    BodyTooLarge,      // the body went past Options::max_body_bytes
    Body,              // the connection failed while the body was read
    Stopped,           // the sink asked to stop
};

// The text is meant for an error text or a log line; it never shows the URL's user-info,
// path or query.
struct Error {
    ErrorKind kind = ErrorKind::Connect;
    std::string detail;  // the whole text
    // The final response's head had arrived when the request failed (so the failure is
    // one of reading its body).
    bool in_body = false;

    std::string text() const { return detail; }
};

struct Options {
    std::chrono::milliseconds connect_timeout{10'000};
    std::optional<std::chrono::milliseconds> total_timeout{std::chrono::milliseconds{60'000}};
    // Fails the request when no byte arrived for this long (whole seconds).
    std::optional<std::chrono::seconds> stall_timeout;
    // Fails the request (BodyTooLarge) as soon as the body would go past this many bytes;
    // nothing past the cap reaches the caller. A Content-Length above it fails at once.
    std::optional<std::uint64_t> max_body_bytes;
    // PEM file of the trusted certificates. Empty: the system trust store, which the
    // SSL_CERT_FILE and SSL_CERT_DIR variables replace as they do for OpenSSL.
    std::string ca_file;
    int max_redirects = 10;
};

// The final response's status line and length, before its body.
struct Head {
    int status = 0;
    std::optional<std::uint64_t> content_length;
};

struct Response {
    int status = 0;
    std::string body;  // empty for a status outside 200..299 (its body is not read)
};

// GET url and collect the body. A response with a status outside 200..299 comes back
// without reading its body.
std::expected<Response, Error> get(std::string_view url, const Options& options = {});

struct Sink {
    // Once, with the final response's head, before any body byte (also for an empty
    // body). false stops the request (ErrorKind::Stopped).
    std::function<bool(const Head&)> head;
    // Each chunk of the body as it arrives (at most 256 KiB). false stops the request.
    std::function<bool(std::string_view)> data;
};

// GET url and hand the body over chunk by chunk. Succeeds with the head once the whole body
// went to the sink.
std::expected<Head, Error> get_streaming(std::string_view url, const Options& options, Sink sink);

// "404 Not Found": the status code, a blank and its registered reason phrase, or
// "<unknown status code>" for a code without one.
std::string status_text(int status);

}  // namespace tavro::platform::http

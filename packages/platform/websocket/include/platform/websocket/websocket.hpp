#pragma once
// WebSocket client over TCP or TLS: the standard client handshake plus extra request
// headers, text, binary, ping, pong and close frames, one connection split into a
// receiving half and a sending half that two tasks use at once. Boost.Beast and OpenSSL
// stay inside the layer.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/task.hpp"

namespace tavro::platform::websocket {

// An error of the layer; its text is meant for a log line or an error text and never
// carries the URL's user-info, path or query.
struct Error {
    std::string detail;  // the whole text
    std::string text() const { return detail; }
};

struct Frame {
    enum class Kind { Text, Binary, Ping, Pong, Close };
    Kind kind = Kind::Text;
    std::string data;  // payload bytes (a close frame: its code and reason, as sent)
};

struct Header {
    std::string name;
    std::string value;
};

struct ConnectOptions {
    std::vector<Header> headers;  // added after the standard handshake headers
    // The whole of name resolution, TCP, TLS and the upgrade.
    std::chrono::steady_clock::time_point deadline;
};

// What connect failed with: the deadline passing, or an error of one of its steps.
struct ConnectError {
    bool timed_out = false;
    Error error;
    std::string text() const { return error.text(); }
};

class Connection;

// Receiving half: one reader task.
class ReadHalf {
  public:
    // The next frame; Close once the peer's close frame arrived; an error when the
    // connection ended without one (end of stream, reset, TLS failure). Pings are answered
    // while a read is pending; ping and pong frames are reported in arrival order, ahead of
    // the message or end that follows them. A read also ends when the connection is closed
    // on this side (close(), a send past its deadline).
    Task<std::expected<Frame, Error>> read();

    struct Shared;
    explicit ReadHalf(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  private:
    std::shared_ptr<Shared> shared_;
};

// Sending half: one writer task.
class WriteHalf {
  public:
    // Writes one text frame and flushes it; fails when the deadline passes first (the
    // connection is then closed).
    Task<std::expected<void, Error>> send_text(std::string text,
                                               std::chrono::steady_clock::time_point deadline);
    // A close frame without status code or reason, flushed, within the deadline; the
    // connection is closed afterwards whatever the outcome.
    Task<std::expected<void, Error>> close(std::chrono::steady_clock::time_point deadline);

    explicit WriteHalf(std::shared_ptr<ReadHalf::Shared> shared) : shared_(std::move(shared)) {}

  private:
    std::shared_ptr<ReadHalf::Shared> shared_;
};

class Connection {
  public:
    // Reads and writes before the split (the READY wait, the first message). read_for
    // reads like ReadHalf::read within limit, which a ping or pong frame renews; when the
    // limit passes it sets timed_out and fails, and the connection is closed.
    Task<std::expected<Frame, Error>> read_for(std::chrono::steady_clock::duration limit,
                                               bool& timed_out);
    Task<std::expected<void, Error>> send_text(std::string text);
    std::pair<ReadHalf, WriteHalf> split() &&;

    explicit Connection(std::shared_ptr<ReadHalf::Shared> shared) : shared_(std::move(shared)) {}

  private:
    std::shared_ptr<ReadHalf::Shared> shared_;
};

// Connects to a "ws" or "wss" URL (explicit port wins over 80 and 443). "wss" verifies
// the server's certificate for the URL's host against the system trust store (which
// SSL_CERT_FILE / SSL_CERT_DIR can replace) with TLS 1.2 or 1.3 and no client
// certificate. The request target is the URL's path and query ("/" when empty); Host is
// the authority without user-info.
Task<std::expected<Connection, ConnectError>> connect(std::string url, ConnectOptions options);

}  // namespace tavro::platform::websocket

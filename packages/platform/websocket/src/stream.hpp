#pragma once
// Inside the layer: one open connection behind a small interface, so that the Beast client
// and the test fake (testing/) stand behind the same connect(). Not for users of the layer.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/seam.hpp"
#include "platform/websocket/websocket.hpp"

namespace tavro::platform::websocket::detail {

struct ReadResult {
    std::expected<Frame, Error> frame;
    bool timed_out = false;
};

// One connection. Reads come from one task at a time and writes (send_text, close) from
// one task at a time; a read and a write may be pending together.
class Stream {
  public:
    virtual ~Stream() = default;
    // The next frame. With a limit, the read fails with timed_out once the limit passes
    // without a frame (a control frame renews it); the connection is then closed.
    virtual Task<ReadResult> read(std::optional<std::chrono::steady_clock::duration> limit) = 0;
    // Without a deadline the write waits as long as it takes; a deadline that passes
    // closes the connection.
    virtual Task<std::expected<void, Error>> send_text(std::string text,
                                                       std::optional<SteadyTime> deadline) = 0;
    // A close frame without code or reason, then the end of the connection.
    virtual Task<std::expected<void, Error>> close(SteadyTime deadline) = 0;
    // Ends the connection at once, without a close frame; pending operations fail.
    virtual void abort() = 0;
};

// What connect() made of its URL and options.
struct Target {
    bool tls = false;
    std::string host;  // for resolution and certificate checks (no IPv6 brackets)
    bool host_is_ip = false;
    std::uint16_t port = 0;
    std::string authority;  // the Host header: host, and ":" port when the URL has one
    std::string target;     // path and query, "/" at least
    std::string peer;       // host:port, the only part of the URL that error texts show
    std::vector<Header> extra_headers;
    SteadyTime deadline;
};

// The handshake request's headers in the order they are sent: Host, Connection, Upgrade,
// Sec-WebSocket-Version, Sec-WebSocket-Key, then each extra header, which replaces an
// earlier one of the same name (letter case ignored).
std::vector<Header> request_headers(const Target& target, std::string_view key);

using StreamResult = std::expected<std::shared_ptr<Stream>, ConnectError>;
using Connector = std::function<Task<StreamResult>(Target)>;

struct ConnectorTestAccess;
using Connectors = std::map<std::string, Connector, std::less<>>;
// Hosts (lower-case, as URLs parse them) whose connections go to a connector in place of
// the network: the test fake's routes, set through ConnectorTestAccess.
Seam<Connectors, ConnectorTestAccess>& connectors();

// The real client.
Task<StreamResult> connect_beast(Target target);

bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace tavro::platform::websocket::detail

namespace tavro::platform::websocket {

// Shared by the connection and its two halves; the last owner's going closes it.
struct ReadHalf::Shared {
    explicit Shared(std::shared_ptr<detail::Stream> s) : stream(std::move(s)) {}
    ~Shared() { stream->abort(); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    std::shared_ptr<detail::Stream> stream;
};

}  // namespace tavro::platform::websocket

#pragma once
// A scripted WebSocket server inside the test process, reached through the real connect():
// a FakeGateway registers a host name, and every connect() to a ws:// or wss:// URL with
// that host while the gateway lives lands here instead of the network. The test answers the
// upgrade, sees the request, sends frames to the client, reads what the client sent and
// closes or drops the connection.
//
//   testing::FakeGateway gw("fake.test");
//   ... connect("wss://fake.test/voice", options) on a task ...
//   std::shared_ptr<testing::FakePeer> peer = gw.next_peer();
//   peer->send_text(R"({"op":"READY"})");
//   std::optional<Frame> f = peer->next_frame();  // what the client sent
//
// The waiting calls (next_peer, next_frame, wait_closed) block the calling thread: call
// them from the test's own thread, not from a task on the runtime.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/websocket/websocket.hpp"

namespace tavro::platform::websocket::testing {

using namespace std::chrono_literals;

// An upgrade request as the server receives it.
struct FakeRequest {
    bool tls = false;             // the URL was wss
    std::uint16_t port = 0;       // explicit or default
    std::string target;           // path and query
    std::vector<Header> headers;  // in the order sent

    // How many headers have that name (letter case ignored), and the first one's value.
    std::size_t count(std::string_view name) const;
    std::optional<std::string> header(std::string_view name) const;
};

// The server end of one accepted connection. Thread-safe.
class FakePeer {
  public:
    const FakeRequest& request() const;

    // Frames to the client, read in this order. Once the peer has sent a close frame or
    // dropped the connection, or the client has closed it, these do nothing.
    void send_text(std::string text);
    void send_binary(std::string data);
    void send_ping(std::string data = {});  // the client answers with a pong (see next_frame)
    void send_pong(std::string data = {});
    // A close frame; payload is its code and reason (two bytes big-endian, then text) or
    // empty. The client reads Frame{Close, payload}, answers with a close frame carrying
    // the same payload and ends the connection.
    void send_close(std::string payload = {});
    // The connection ends without a close frame: the client's reads fail once the frames
    // sent before are read; its sends fail at once.
    void drop();

    // While stalled, the client's sends do not complete: each fails when its deadline
    // passes (and the connection is closed, as with the real client), or goes out once
    // the stall is lifted. Sends without a deadline wait for the stall to end.
    void stall_sends(bool stall);

    // The next frame the client sent (Text from send_text, Pong answering a ping, Close
    // from close() or answering the peer's close frame); nothing when none came within
    // limit.
    std::optional<Frame> next_frame(std::chrono::milliseconds limit = 5s);
    // Waits until the client has ended the connection (close(), a read or send that timed
    // out, its answer to the peer's close frame, or the last handle of the connection
    // gone); false when it did not within limit.
    bool wait_closed(std::chrono::milliseconds limit = 5s);
    bool closed() const;

    struct Link;
    FakePeer(FakeRequest request, std::shared_ptr<Link> link);

  private:
    void push(Frame frame);
    FakeRequest request_;
    std::shared_ptr<Link> link_;
};

class FakeGateway {
  public:
    enum class Answer {
        Accept,  // 101: the connection opens and next_peer() hands out its server end
        Refuse,  // the upgrade is refused with the status of set_answer (connect fails)
        Silent,  // no answer: connect fails when its deadline passes (timed_out)
    };

    // Routes connections to host (lower case, as in the URL) here until destroyed.
    explicit FakeGateway(std::string host);
    ~FakeGateway();
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    // How later upgrade requests are answered (default: Accept).
    void set_answer(Answer answer, int status = 403);
    // The next accepted connection, in connect order; nullptr when none within limit.
    std::shared_ptr<FakePeer> next_peer(std::chrono::milliseconds limit = 5s);
    // Every upgrade request received so far, refused and unanswered ones included.
    std::vector<FakeRequest> requests() const;

    struct State;

  private:
    std::string host_;
    std::shared_ptr<State> state_;
};

}  // namespace tavro::platform::websocket::testing

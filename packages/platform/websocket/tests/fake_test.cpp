// The fake server behind connect(): what the users' tests rely on.

#include <future>
#include <utility>  // Boost 1.74 awaitable.hpp needs std::exchange

#include <gtest/gtest.h>

#include "base/runtime_asio.hpp"
#include "platform/websocket/testing/fake.hpp"
#include "platform/websocket/websocket.hpp"
#include "task_runner.hpp"

namespace tavro::platform::websocket {
namespace {

using namespace std::chrono_literals;
using Kind = Frame::Kind;
using testing::FakeGateway;

using test::in;
using test::run;
using test::start;

// The deadline is a fixed point in time counted from this call, so each connect() gets freshly
// built options. The two User-Agent spellings differ only in case, to show that names compare
// without case and the later value wins.
ConnectOptions fake_options(std::chrono::milliseconds limit = 5000ms) {
    return ConnectOptions{{{"User-Agent", "first"}, {"user-agent", "ua/2"}, {"X-Trace", "t"}},
                          in(limit)};
}

// Puts kind and data into one string, so a single comparison checks both and a failure prints
// readably. A frame starts with its kind's number, so it can never equal an "error: " text.
std::string shown(const std::expected<Frame, Error>& f) {
    if (!f) return "error: " + f.error().text();
    return std::to_string(static_cast<int>(f->kind)) + ":" + f->data;
}
std::string shown(const Frame& f) {
    return shown(std::expected<Frame, Error>(f));
}
std::string shown(const std::optional<Frame>& f) {
    return f ? shown(*f) : "nothing";
}

TEST(FakeGatewayTest, ConnectionCarriesTheRequestAndFramesBothWays) {
    FakeGateway gw("Fake.Test");
    // The host matches "Fake.Test" whatever its case. User info and fragment stay out of the
    // request, while the explicit port and the query are kept.
    auto conn = run(connect("wss://user:pw@FAKE.test:8443/voice?v=1#frag", fake_options()));
    ASSERT_TRUE(conn) << conn.error().text();
    auto peer = gw.next_peer(1s);
    ASSERT_TRUE(peer);

    const auto& req = peer->request();
    EXPECT_TRUE(req.tls);
    EXPECT_EQ(req.port, 8443);
    EXPECT_EQ(req.target, "/voice?v=1");
    std::vector<std::string> names;
    for (const auto& h : req.headers) names.push_back(h.name);
    // The handshake's own headers come first, then the caller's in the order given, with the
    // duplicate User-Agent sent once.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                        "Sec-WebSocket-Key", "user-agent", "X-Trace"}));
    EXPECT_EQ(req.header("host"), "fake.test:8443");
    EXPECT_EQ(req.count("User-Agent"), 1u);
    EXPECT_EQ(req.header("User-Agent"), "ua/2");
    EXPECT_EQ(req.header("Sec-WebSocket-Key")->size(), 24u);  // 16 random bytes in base64
    EXPECT_FALSE(req.header("Origin"));
    EXPECT_EQ(gw.requests().size(), 1u);

    peer->send_text("ready");
    // Starts as the opposite of the expected value, so the check below proves that read_for writes
    // it on success too.
    bool timed_out = true;
    EXPECT_EQ(shown(run(conn->read_for(1s, timed_out))), shown(Frame{Kind::Text, "ready"}));
    EXPECT_FALSE(timed_out);
    ASSERT_TRUE(run(conn->send_text("identify")));
    EXPECT_EQ(shown(peer->next_frame(1s)), shown(Frame{Kind::Text, "identify"}));

    auto [reader, writer] = std::move(*conn).split();
    // The length is explicit because the data holds a NUL byte; without it the string would end
    // after "b".
    const std::string binary("b\0n", 3);
    peer->send_binary(binary);
    peer->send_ping("p");
    peer->send_pong("q");
    EXPECT_EQ(shown(run(reader.read())), shown(Frame{Kind::Binary, binary}));
    EXPECT_EQ(shown(run(reader.read())), shown(Frame{Kind::Ping, "p"}));
    // The pong repeats the ping's payload and goes out without any call on the writer.
    EXPECT_EQ(shown(peer->next_frame(1s)), shown(Frame{Kind::Pong, "p"}));  // answered
    EXPECT_EQ(shown(run(reader.read())), shown(Frame{Kind::Pong, "q"}));

    // A read pending while the writer sends.
    auto pending = start(reader.read());
    // The read was begun with start() because run() would block this thread until a frame came,
    // and the send has to happen while that read still waits.
    ASSERT_TRUE(run(writer.send_text("while reading", in(1000ms))));
    EXPECT_EQ(shown(peer->next_frame(1s)), shown(Frame{Kind::Text, "while reading"}));
    // A close payload begins with a two-byte big-endian code: 0x0F 0xA0 is 15 * 256 + 160 = 4000.
    // The client's reply below repeats the code but not the reason "done".
    peer->send_close(std::string("\x0f\xa0", 2) + "done");
    EXPECT_EQ(shown(pending.get()), shown(Frame{Kind::Close, std::string("\x0f\xa0", 2) + "done"}));
    EXPECT_EQ(shown(peer->next_frame(1s)), shown(Frame{Kind::Close, std::string("\x0f\xa0", 2)}));
    EXPECT_TRUE(peer->wait_closed(1s));
    // Once the close exchange is over, both halves report an error instead of waiting.
    EXPECT_FALSE(run(reader.read()));
    EXPECT_FALSE(run(writer.send_text("late", in(1000ms))));
}

TEST(FakeGatewayTest, UpgradeAnswers) {
    FakeGateway gw("fake.test");
    gw.set_answer(FakeGateway::Answer::Refuse, 401);
    auto refused = run(connect("wss://fake.test/?token=secret", fake_options()));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().timed_out);
    // The text names host and port, here the wss default 443, but not the query, which holds a
    // token.
    EXPECT_EQ(refused.error().text(), "upgrade refused by fake.test:443: HTTP 401");

    gw.set_answer(FakeGateway::Answer::Silent);
    // Taken before fake_options() computes its deadline, so the measured time cannot come out
    // below 150 ms when the limit is kept.
    auto started = std::chrono::steady_clock::now();
    auto silent = run(connect("ws://fake.test/", fake_options(150ms)));
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    EXPECT_EQ(silent.error().text(), "timeout connecting to fake.test:80");

    // Refused and unanswered attempts are both recorded as requests, yet neither produces a peer.
    auto requests = gw.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].tls);
    EXPECT_EQ(requests[0].target, "/?token=secret");
    EXPECT_FALSE(requests[1].tls);
    EXPECT_EQ(requests[1].port, 80);
    EXPECT_FALSE(gw.next_peer(10ms));
}

TEST(FakeGatewayTest, EndsOfAConnection) {
    FakeGateway gw("fake.test");
    {
        SCOPED_TRACE("dropped by the peer after a frame");
        auto conn = run(connect("wss://fake.test/", fake_options()));
        ASSERT_TRUE(conn);
        auto peer = gw.next_peer(1s);
        peer->send_text("last");
        peer->drop();
        auto [reader, writer] = std::move(*conn).split();
        // A frame sent before the drop is still delivered; only the next read sees the end.
        EXPECT_EQ(shown(run(reader.read())), shown(Frame{Kind::Text, "last"}));
        auto end = run(reader.read());
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().text(), "connection to fake.test:443 ended without a close frame");
        EXPECT_FALSE(run(writer.send_text("x", in(1000ms))));
    }
    {
        SCOPED_TRACE("read_for passes its limit");
        auto conn = run(connect("wss://fake.test/", fake_options()));
        ASSERT_TRUE(conn);
        auto peer = gw.next_peer(1s);
        // Starts as false here, so the timeout must be what sets it.
        bool timed_out = false;
        auto r = run(conn->read_for(100ms, timed_out));
        EXPECT_FALSE(r);
        EXPECT_TRUE(timed_out);
        // Checked without waiting: the connection is already closed when the timed-out read
        // returns.
        EXPECT_TRUE(peer->closed());
    }
    {
        SCOPED_TRACE("a stalled send passes its deadline, a pending read ends with it");
        auto conn = run(connect("wss://fake.test/", fake_options()));
        ASSERT_TRUE(conn);
        auto peer = gw.next_peer(1s);
        auto [reader, writer] = std::move(*conn).split();
        // The read must be under way before the send stalls, to show that a timeout on one half
        // also ends the other.
        auto pending = start(reader.read());
        peer->stall_sends(true);
        auto sent = run(writer.send_text("slow", in(100ms)));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().text(), "send to fake.test:443 timed out");
        EXPECT_TRUE(peer->wait_closed(1s));
        EXPECT_FALSE(pending.get());
        // The stalled text never reaches the peer, even after the failure.
        EXPECT_FALSE(peer->next_frame(10ms));
    }
    {
        SCOPED_TRACE("a lifted stall lets the send through");
        auto conn = run(connect("wss://fake.test/", fake_options()));
        ASSERT_TRUE(conn);
        auto peer = gw.next_peer(1s);
        peer->stall_sends(true);
        // Uses start() because this same thread lifts the stall later; run() would wait for a send
        // that cannot finish.
        auto sent = start(conn->send_text("held"));
        EXPECT_FALSE(peer->next_frame(50ms));
        peer->stall_sends(false);
        EXPECT_EQ(shown(peer->next_frame(1s)), shown(Frame{Kind::Text, "held"}));
        EXPECT_TRUE(sent.get());
    }
    {
        SCOPED_TRACE("close() by the client, then the handles go");
        auto conn = run(connect("wss://fake.test/", fake_options()));
        ASSERT_TRUE(conn);
        auto peer = gw.next_peer(1s);
        auto [reader, writer] = std::move(*conn).split();
        EXPECT_TRUE(run(writer.close(in(1000ms))));
        // The client's close frame has an empty payload, so it carries no code.
        EXPECT_EQ(shown(peer->next_frame(1s)), shown(Frame{Kind::Close, ""}));
        EXPECT_TRUE(peer->closed());
        EXPECT_FALSE(run(reader.read()));
    }
    {
        SCOPED_TRACE("the last handle going closes the connection");
        auto conn = run(connect("wss://fake.test/", fake_options()));
        ASSERT_TRUE(conn);
        auto peer = gw.next_peer(1s);
        // Still open while conn holds the connection. The inner block then moves it into a handle
        // that dies at once, leaving no other owner.
        EXPECT_FALSE(peer->closed());
        { Connection last = std::move(*conn); }
        EXPECT_TRUE(peer->wait_closed(1s));
    }
}

}  // namespace
}  // namespace tavro::platform::websocket

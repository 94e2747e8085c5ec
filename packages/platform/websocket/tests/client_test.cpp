// The client against Python's websockets server over Python's ssl (tests/ws_peer.py).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>  // Boost 1.74 awaitable.hpp needs std::exchange

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/runtime_asio.hpp"
#include "base/testing/tree_path.hpp"
#include "platform/websocket/websocket.hpp"
#include "task_runner.hpp"

// posix_spawn takes the environment as an argument; passing this one lets the server inherit the
// test's.
extern char** environ;

namespace tavro::platform::websocket {
namespace {

using namespace std::chrono_literals;
using Kind = Frame::Kind;
using nlohmann::json;

using test::in;
using test::run;
using test::start;

// The deadline is worked out when options() is called, so build the options right at the connect()
// they are for.
ConnectOptions options(std::vector<Header> headers = {}, std::chrono::milliseconds limit = 5000ms) {
    return ConnectOptions{std::move(headers), in(limit)};
}

// The server process: its first line, then its events on a queue.
class PeerProcess {
  public:
    PeerProcess() {
        // This array hides test::in inside the constructor.
        int in[2], out[2];
        // With O_CLOEXEC the child keeps only the two ends duplicated onto 0 and 1 below.
        // Otherwise it would inherit the write end of its own input and never see that input end
        // when the destructor closes stdin_.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string script = tavro::testing::tree_path(WS_PEER_SCRIPT);
        char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), nullptr};
        if (posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv, environ) != 0) {
            std::abort();
        }
        // The child now has its own descriptors. The parent must give up its copy of out[1] as
        // well, or reading would not reach end of file when the server exits.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = fdopen(out[0], "r");
        // Blocks until the server has printed its first line. An empty result means its output
        // ended first; info then stays null, ok() is false and SetUp fails the test.
        std::string first = line();
        if (first.empty()) return;
        info = json::parse(first);
        auto [tx, rx] = channel<json>();
        events_.emplace(std::move(rx));
        // Started only after the first line has been read, so stdout_ is used by one thread at a
        // time. The thread ends when the server's output does.
        reader_ = std::thread([this, tx = std::move(tx)]() mutable {
            for (std::string l = line(); !l.empty(); l = line()) tx.send(json::parse(l));
        });
    }
    ~PeerProcess() {
        ::close(stdin_);  // the server stops at the end of its input
        // The order matters: closing the input ends the server, which ends its output and lets the
        // reader thread finish. Only then may stdout_ be closed, since that thread reads from it;
        // waitpid then reaps the process.
        if (reader_.joinable()) reader_.join();
        std::fclose(stdout_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    bool ok() const { return info.is_object(); }
    // Joins an entry of info and a path. The server's URLs end in a slash, so "echo?x=1" arrives
    // there as "/echo?x=1". Entries that are file names, such as ca_file, are fetched in the same
    // way.
    std::string url(const char* name, std::string_view path = "") const {
        return info[name].get<std::string>() + std::string(path);
    }

    // The "closed" event of the connection to path; nothing when none came.
    std::optional<json> closed_event(const std::string& path) {
        // One limit of five seconds covers the whole search: each receive gets only the time left.
        // Events that do not match are taken off the queue and lost to later calls.
        auto until = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < until) {
            auto e = events_->recv_for(until - std::chrono::steady_clock::now());
            if (!e) break;
            if ((*e)["event"] == "closed" && (*e)["path"] == path) return e;
        }
        return std::nullopt;
    }

    // The server's first line: its URLs and certificate files by name.
    json info;

  private:
    // Returns a line with its newline, so a blank line is "\n" and an empty string means end of
    // file; the reader loop relies on this. Lines longer than the buffer are put together from
    // several pieces.
    std::string line() {
        std::string out;
        char buf[4096];
        while (std::fgets(buf, sizeof buf, stdout_)) {
            out += buf;
            if (!out.empty() && out.back() == '\n') break;
        }
        return out;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    FILE* stdout_ = nullptr;
    std::thread reader_;
    std::optional<Receiver<json>> events_;
};

// One server process serves the whole suite. Tests connect under paths of their own, by which
// closed_event() tells their connections apart.
class ClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        peer = new PeerProcess();
        // OpenSSL takes its default CA file from this variable, which makes the test server's
        // certificate acceptable to the client.
        if (peer->ok()) setenv("SSL_CERT_FILE", peer->url("ca_file").c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(peer->ok()) << "the test server did not start"; }

    static PeerProcess* peer;
};
PeerProcess* ClientTest::peer = nullptr;

std::string port_of(const std::string& url) {
    auto colon = url.rfind(':');
    return url.substr(colon + 1, url.find('/', colon) - colon - 1);
}

// Puts kind and data in one string, so a single EXPECT_EQ compares both and prints the error text
// when there is no frame.
std::string frame_text(const std::expected<Frame, Error>& f) {
    if (!f) return "error: " + f.error().text();
    return std::to_string(static_cast<int>(f->kind)) + ":" + f->data;
}

// One wss connection through the steps the users take: the handshake's request, frames of
// every kind before and after the split, and the server's close frame.
TEST_F(ClientTest, TlsConnectionCarriesTheRequestAndEveryFrameKind) {
    std::string url = peer->url("wss_url", "echo?x=1");
    auto conn = run(connect(url, options({{"User-Agent", "tavro-test/1.0"}, {"X-Extra", "a b"}})));
    ASSERT_TRUE(conn) << conn.error().text();

    // Texts that start with "!" are commands to the server; other texts come back as they are.
    // This one asks for the request as the server received it.
    ASSERT_TRUE(run(conn->send_text("!headers")));
    // Starts as true so that the check below shows read_for() has written to it.
    bool timed_out = true;
    auto reply = run(conn->read_for(5s, timed_out));
    EXPECT_FALSE(timed_out);
    ASSERT_TRUE(reply && reply->kind == Kind::Text) << frame_text(reply);
    json seen = json::parse(reply->data);
    EXPECT_EQ(seen["path"], "/echo?x=1");
    EXPECT_TRUE(seen["sni"].is_null());  // no server name for an IP address
    std::vector<std::string> names;
    int user_agents = 0;
    for (auto& h : seen["headers"]) {
        names.push_back(h[0]);
        if (h[0] == "User-Agent") {
            ++user_agents;
            EXPECT_EQ(h[1], "tavro-test/1.0");
        }
        if (h[0] == "Host") {
            // The port is not the default one, so it has to appear in the Host header.
            EXPECT_EQ(h[1], "127.0.0.1:" + port_of(url));
        } else if (h[0] == "Connection") {
            EXPECT_EQ(h[1], "Upgrade");
        } else if (h[0] == "Upgrade") {
            EXPECT_EQ(h[1], "websocket");
        } else if (h[0] == "Sec-WebSocket-Version") {
            EXPECT_EQ(h[1], "13");
        }
    }
    EXPECT_EQ(user_agents, 1);
    // The order is checked too: the handshake's own headers first, then the caller's in the order
    // given.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                        "Sec-WebSocket-Key", "User-Agent", "X-Extra"}));

    // The two bytes \xc3\xa9 are one UTF-8 character, so text beyond ASCII is covered.
    ASSERT_TRUE(run(conn->send_text("hello \xc3\xa9")));
    auto echo = run(conn->read_for(5s, timed_out));
    EXPECT_EQ(frame_text(echo), frame_text(Frame{Kind::Text, "hello \xc3\xa9"}));

    // split() moves the connection's state out; from here on only reader and writer may be used.
    auto [reader, writer] = std::move(*conn).split();
    ASSERT_TRUE(run(writer.send_text("!binary b\x01z", in(3000ms))));
    EXPECT_EQ(frame_text(run(reader.read())), frame_text(Frame{Kind::Binary, "b\x01z"}));

    // The ping is answered while the read is pending and reported ahead of the next message.
    ASSERT_TRUE(run(writer.send_text("!ping p1", in(3000ms))));
    EXPECT_EQ(frame_text(run(reader.read())), frame_text(Frame{Kind::Ping, "p1"}));
    EXPECT_EQ(frame_text(run(reader.read())), frame_text(Frame{Kind::Text, "pong p1"}));

    ASSERT_TRUE(run(writer.send_text("!close 4001 bye", in(3000ms))));
    // Code 4001 is 0x0fa1 (15 * 256 + 161), high byte first. The literal is in two parts because
    // 'b' is a hex digit and would otherwise be read as part of the \xa1 escape.
    EXPECT_EQ(frame_text(run(reader.read())), frame_text(Frame{Kind::Close,
                                                               "\x0f\xa1"
                                                               "bye"}));
    // Once the close frame has been read, both halves report errors.
    EXPECT_FALSE(run(reader.read()));
    EXPECT_FALSE(run(writer.send_text("late", in(1000ms))));
}

TEST_F(ClientTest, DomainNameSendsServerNameAndHost) {
    std::string port = port_of(peer->url("wss_url"));
    // The same server as the wss_url address, but reached by name: now a server name is sent in
    // the TLS handshake, and Host carries the name with the port.
    auto conn = run(connect("wss://localhost:" + port + "/sni", options()));
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(run(conn->send_text("!headers")));
    bool timed_out = false;
    auto reply = run(conn->read_for(5s, timed_out));
    ASSERT_TRUE(reply) << reply.error().text();
    json seen = json::parse(reply->data);
    EXPECT_EQ(seen["sni"], "localhost");
    EXPECT_EQ(seen["headers"][0], json::array({"Host", "localhost:" + port}));
}

struct FailureCase {
    const char* name;
    std::string url;
    const char* ca;        // which CA file SSL_CERT_FILE names
    std::string expected;  // part of the description
    // Also selects the short connect limit in the loop below.
    bool timed_out = false;
};

TEST_F(ClientTest, ConnectFailuresDescribeTheStepWithoutUrlSecrets) {
    auto with_secrets = [](std::string url) {
        // user info, path and query that must not show in any description
        url.insert(url.find("//") + 2, "user:secretpass@");
        return url + "secretpath?token=secrettoken";
    };
    std::string wss = peer->url("wss_url");
    std::string mismatch = peer->url("mismatch_url");
    std::string silent = peer->url("silent_url");
    std::string host = "127.0.0.1:" + port_of(wss);
    // A port nothing listens on: bound, then released.
    asio::io_context io;
    // Port 0 lets the system choose a free port, whose number must be read before the close.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::string closed_port = std::to_string(probe.local_endpoint().port());
    probe.close();

    // Each case fails at a different point, from parsing the URL to waiting for the answer.
    // with_secrets appends to the path, so the refused request asks for "/refusesecretpath".
    std::vector<FailureCase> cases{
        {"wrong CA", with_secrets(wss), "wrong_ca_file",
         "TLS handshake with " + host + " failed: certificate verify failed"},
        {"IP not in the certificate", with_secrets(mismatch), "ca_file", "IP address mismatch"},
        {"name not in the certificate", with_secrets("wss://localhost:" + port_of(mismatch) + "/"),
         "ca_file", "hostname mismatch"},
        {"upgrade refused", with_secrets(wss + "refuse"), "ca_file",
         "upgrade refused by " + host + ": HTTP 403"},
        {"server never answers", with_secrets(silent), "ca_file",
         "timeout connecting to 127.0.0.1:" + port_of(silent), true},
        {"nothing listens", with_secrets("ws://127.0.0.1:" + closed_port + "/"), "ca_file",
         "cannot connect to 127.0.0.1:" + closed_port},
        {"not a WebSocket scheme", with_secrets("https://127.0.0.1/"), "ca_file",
         "unsupported URL scheme \"https\""},
        {"no URL", "secretpath", "ca_file", "invalid URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("SSL_CERT_FILE", peer->url(c.ca).c_str(), 1);
        auto started = std::chrono::steady_clock::now();
        // Only the case meant to time out gets 300 ms; the others get 5 s, so that a slow machine
        // does not turn their error into a timeout.
        auto conn = run(connect(c.url, options({}, c.timed_out ? 300ms : 5000ms)));
        auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(conn);
        const std::string& text = conn.error().text();
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(conn.error().timed_out, c.timed_out) << text;
        if (c.timed_out) {
            // The clock was started before the deadline was computed, so a connect() that waits
            // until its deadline takes at least this long.
            EXPECT_GE(took, 300ms);
        }
    }
    // The loop leaves the last case's file set; the tests that follow need the right CA.
    setenv("SSL_CERT_FILE", peer->url("ca_file").c_str(), 1);
}

TEST_F(ClientTest, ReadForGivesUpAtItsLimit) {
    auto conn = run(connect(peer->url("ws_url", "quiet"), options()));
    ASSERT_TRUE(conn) << conn.error().text();
    bool timed_out = false;
    auto started = std::chrono::steady_clock::now();
    auto frame = run(conn->read_for(200ms, timed_out));
    EXPECT_FALSE(frame);
    EXPECT_TRUE(timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    // The connection is closed afterwards; the server sees no close frame.
    EXPECT_FALSE(run(conn->send_text("after")));
    auto closed = peer->closed_event("/quiet");
    ASSERT_TRUE(closed);
    // 1006 is the code an endpoint reports itself when the connection ended without a close frame.
    EXPECT_EQ((*closed)["code"], 1006);
}

TEST_F(ClientTest, ReadForLimitIsRenewedByAPing) {
    auto conn = run(connect(peer->url("ws_url", "slow"), options()));
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(run(conn->send_text("!slow 200 late")));
    // The text comes 400 ms after the command, the ping halfway: each within the 300 ms limit
    // of the frame before it.
    bool timed_out = false;
    EXPECT_EQ(frame_text(run(conn->read_for(300ms, timed_out))),
              frame_text(Frame{Kind::Ping, "slow"}));
    EXPECT_FALSE(timed_out);
    // The ping ended the first call, so this one starts a new 300 ms. Counted from the command,
    // the text at 400 ms would come too late.
    EXPECT_EQ(frame_text(run(conn->read_for(300ms, timed_out))),
              frame_text(Frame{Kind::Text, "late"}));
    EXPECT_FALSE(timed_out);
}

TEST_F(ClientTest, SendPastItsDeadlineClosesTheConnection) {
    auto conn = run(connect(peer->url("ws_url", "stall"), options()));
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(run(conn->send_text("!stall 30")));
    auto [reader, writer] = std::move(*conn).split();
    // Left pending on purpose: the failed send must end this read too.
    auto pending = start(reader.read());
    // The server reads nothing: its frame queue (32 MiB) and the socket buffers (the receive
    // buffer grows to 32 MiB here) fill and one send stays unfinished.
    const std::string big(1 << 20, 'x');
    std::optional<Error> failure;
    // At most 256 sends of 1 MiB, far more than the two 32 MiB buffers hold, so a send has to
    // stall before the loop runs out. The bound keeps the test finite if none does.
    for (int i = 0; i < 256 && !failure; ++i) {
        auto sent = run(writer.send_text(big, in(300ms)));
        if (!sent) failure = sent.error();
    }
    ASSERT_TRUE(failure) << "every send went through";
    EXPECT_NE(failure->text().find("timed out"), std::string::npos) << failure->text();
    // The pending read ends with the connection, as does every later send.
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(pending.get());
    EXPECT_FALSE(run(writer.send_text("after", in(300ms))));
}

TEST_F(ClientTest, DroppedConnectionIsAnErrorNotAClose) {
    // Over TLS and over plain TCP alike, a connection lost without a close frame must give an
    // error.
    for (const char* name : {"wss_url", "ws_url"}) {
        SCOPED_TRACE(name);
        auto conn = run(connect(peer->url(name, "drop"), options()));
        ASSERT_TRUE(conn) << conn.error().text();
        auto [reader, writer] = std::move(*conn).split();
        ASSERT_TRUE(run(writer.send_text("!drop", in(3000ms))));
        auto frame = run(reader.read());
        EXPECT_FALSE(frame) << frame_text(frame);
        // The error lasts: a second read fails as well and does not wait.
        EXPECT_FALSE(run(reader.read()));
    }
}

// A reader task with a read pending all along and a writer task, both on the runtime's
// worker threads; then the writer closes while the read is still pending.
Task<std::vector<std::string>> read_texts(ReadHalf& reader, std::size_t n) {
    // The task holds reader by reference, so the caller must keep it in place until the future is
    // ready.
    std::vector<std::string> got;
    while (got.size() < n) {
        auto f = co_await reader.read();
        if (!f) {
            // The error becomes the last entry, so comparing the result with the expected texts
            // fails and shows it.
            got.push_back("error: " + f.error().text());
            break;
        }
        got.push_back(f->data);
    }
    co_return got;
}

Task<std::vector<std::string>> write_texts(WriteHalf& writer, std::vector<std::string> texts) {
    // Each send is awaited before the next, which keeps the order. A failure does not stop the
    // loop; an empty result means that every text went out.
    std::vector<std::string> failures;
    for (auto& t : texts) {
        auto r = co_await writer.send_text(t, in(3000ms));
        if (!r) failures.push_back(r.error().text());
    }
    co_return failures;
}

// Three stages on one connection: many sends against one pending read, echoes crossing with sends,
// and a close while a read is pending.
TEST_F(ClientTest, ReaderAndWriterTasksShareTheConnection) {
    constexpr std::size_t kMessages = 300;
    for (const char* name : {"wss_url", "ws_url"}) {
        SCOPED_TRACE(name);
        // A path for each round lets closed_event() find the right connection. The URL already
        // ends in a slash, so substr(1) drops this one.
        std::string path = std::string("/stress-") + name;
        auto conn = run(connect(peer->url(name, path.substr(1)), options()));
        ASSERT_TRUE(conn) << conn.error().text();
        auto [reader, writer] = std::move(*conn).split();

        // The read stays pending while every message goes out.
        std::vector<std::string> sunk{"!sink"};
        // With "!sink" ahead and "!count" behind, 302 texts go out, and the only frame expected
        // back is "count 300".
        for (std::size_t i = 0; i < kMessages; ++i) sunk.push_back("s" + std::to_string(i));
        sunk.push_back("!count");
        auto count = start(read_texts(reader, 1));
        // get() returns once the last text is sent; only then is the reader's result looked at.
        EXPECT_TRUE(start(write_texts(writer, sunk)).get().empty());
        ASSERT_EQ(count.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(count.get(), std::vector<std::string>{"count " + std::to_string(kMessages)});

        // Echoes come back while later messages are still being written.
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < kMessages; ++i) texts.push_back("m" + std::to_string(i));
        // The reader starts first, so echoes are taken off the connection while the writer is
        // still busy.
        auto echoes = start(read_texts(reader, kMessages));
        auto failures = start(write_texts(writer, texts));
        ASSERT_EQ(echoes.wait_for(10s), std::future_status::ready);
        // Compares the order as well as the contents.
        EXPECT_EQ(echoes.get(), texts);
        EXPECT_TRUE(failures.get().empty());

        // close() with a read pending: the server sees a close frame without code, the read
        // reports the server's answering close frame.
        auto last = start(reader.read());
        // Gives the read time to be pending on the runtime before close() begins.
        std::this_thread::sleep_for(20ms);
        auto closed = run(writer.close(in(3000ms)));
        EXPECT_TRUE(closed) << closed.error().text();
        ASSERT_EQ(last.wait_for(5s), std::future_status::ready);
        auto frame = last.get();
        EXPECT_TRUE(frame && frame->kind == Kind::Close) << frame_text(frame);
        auto event = peer->closed_event(path);
        ASSERT_TRUE(event);
        EXPECT_EQ((*event)["code"], 1005);  // a close frame without status code
    }
}

// Here close() has no read under way beside it, and its close frame must still reach the server.
TEST_F(ClientTest, CloseWithoutPendingReadSendsACloseFrame) {
    auto conn = run(connect(peer->url("ws_url", "plain-close"), options()));
    ASSERT_TRUE(conn) << conn.error().text();
    auto [reader, writer] = std::move(*conn).split();
    ASSERT_TRUE(run(writer.send_text("plain", in(3000ms))));
    // Takes the echo first, so no message is left unread when the connection closes.
    EXPECT_EQ(frame_text(run(reader.read())), frame_text(Frame{Kind::Text, "plain"}));
    auto closed = run(writer.close(in(3000ms)));
    EXPECT_TRUE(closed) << closed.error().text();
    auto event = peer->closed_event("/plain-close");
    ASSERT_TRUE(event);
    // 1005 is what an endpoint reports for a close frame that carried no code.
    EXPECT_EQ((*event)["code"], 1005);
    EXPECT_FALSE(run(reader.read()));
}

}  // namespace
}  // namespace tavro::platform::websocket

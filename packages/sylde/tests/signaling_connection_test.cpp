// The signaling connection against the loopback voice service (a real, independent
// server) and, for what that server cannot script, against the in-process fake server:
// connect, the READY wait, IDENTIFY, the reader, writer and heartbeat tasks, wait_for,
// the release.

#include <cstdlib>
#include <future>
#include <thread>
#include <utility>  // Boost 1.74 awaitable.hpp needs std::exchange

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime_asio.hpp"
#include "base/testing/log_capture.hpp"
#include "platform/websocket/testing/fake.hpp"
#include "signaling_test_access.hpp"
#include "sylde/signaling/signaling.hpp"
#include "sylde/testing/signaling_service.hpp"

using namespace sylde;
using namespace std::chrono_literals;
using Kind = VoiceError::Kind;
using tavro::log::Level;
using tavro::platform::websocket::Frame;
using tavro::platform::websocket::testing::FakeGateway;
using tavro::platform::websocket::testing::FakePeer;

namespace {

constexpr const char* kUserAgent = "tavro-desktop-test/1.0 (linux)";
constexpr const char* kSession = "6f1c1a52-27a4-4f0e-9f8b-3d7e0b8e51a1";

template <typename T>
tavro::Task<void> deliver(tavro::Task<T> task, std::shared_ptr<std::promise<T>> promise) {
    promise->set_value(co_await std::move(task));
}

template <typename T>
std::future<T> start(tavro::Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    boost::asio::co_spawn(tavro::runtime::io_context(), deliver(std::move(task), promise),
                          boost::asio::detached);
    return result;
}

template <typename T>
T finish(std::future<T>& result) {
    if (result.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "task did not finish";
        std::abort();
    }
    return result.get();
}

template <typename T>
T run(tavro::Task<T> task) {
    auto result = start(std::move(task));
    return finish(result);
}

using Connected = std::expected<Signaling, VoiceError>;
using Awaited = std::expected<SignalingMessage, VoiceError>;

Connected connect(const std::string& url, const std::string& token = "alice",
                  const std::string& user_agent = kUserAgent) {
    return run(Signaling::connect(url, token, user_agent));
}

tavro::Task<Awaited> wait_for(Signaling* s, std::vector<SignalingMessage>* aside, std::string op) {
    co_return co_await Signaling::wait_for(s->inbound(), *aside, op);
}

tavro::Task<std::optional<SignalingMessage>> recv(Signaling* s) {
    co_return co_await s->inbound().recv();
}

std::string describe(const VoiceError& e) {
    return std::string(e.code()) + ": " + e.detail();
}

// ---- against the voice service -----------------------------------------------------------

class SignalingService : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        service_ = new test::VoiceService({"--heartbeat-ms", "2000"});
        ASSERT_TRUE(service_->ok()) << "the voice service did not start";
        setenv("SSL_CERT_FILE", service_->ca_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    struct Open {
        Signaling signaling;
        int conn = 0;
        std::string user_id;
    };
    // Connects as `token`; the connection with the service's number and user id for it.
    Open open(const std::string& token, const std::string& query = "") {
        auto s = connect(service_->wss_url() + query, token);
        if (!s) {
            ADD_FAILURE() << describe(s.error());
            std::abort();
        }
        auto identified = service_->next("identify");
        if (!identified) {
            ADD_FAILURE() << "no identify event";
            std::abort();
        }
        return {std::move(*s), identified->value("conn", 0), identified->value("user_id", "")};
    }

    // Has the service send a frame to the user ("d" left out when payload is empty).
    void push(const std::string& user, const std::string& op,
              std::optional<nlohmann::json> d = {}) {
        nlohmann::json cmd{{"cmd", "send"}, {"user", user}, {"op", op}};
        if (d) cmd["d"] = *d;
        auto answer = service_->command(cmd);
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->value("ok", false)) << answer->dump();
    }
    void push_text(const std::string& user, const std::string& text) {
        auto answer = service_->command({{"cmd", "send"}, {"user", user}, {"text", text}});
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->value("ok", false)) << answer->dump();
    }

    // The text of the next frame the service received on the connection.
    std::string received(int conn) {
        auto e = service_->next("recv", conn);
        return e ? e->value("text", "") : "<none>";
    }

    static test::VoiceService* service_;
};

test::VoiceService* SignalingService::service_ = nullptr;

TEST_F(SignalingService, ConnectIdentifiesThenHeartbeats) {
    auto s = connect(service_->wss_url() + "?fault=no-reply", "tok\"en");
    ASSERT_TRUE(s.has_value()) << describe(s.error());
    auto connected = service_->next("connect");
    ASSERT_TRUE(connected.has_value());
    const int conn = connected->value("conn", 0);
    EXPECT_EQ(connected->value("path", ""), "/voice?fault=no-reply");
    std::vector<std::string> names;
    for (const auto& h : connected->at("headers")) {
        names.push_back(h.at(0).get<std::string>());
        if (h.at(0) == "User-Agent") {
            EXPECT_EQ(h.at(1), kUserAgent);
        }
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), "User-Agent"), 1);
    for (const char* absent : {"Authorization", "Cookie", "Origin", "Sec-WebSocket-Protocol"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), absent), 0) << absent;
    }
    EXPECT_EQ(received(conn), R"({"op":"IDENTIFY","d":{"token":"tok\"en"}})");
    EXPECT_EQ(received(conn), R"({"op":"HEARTBEAT"})");
    // The service answers each heartbeat; the ack arrives on the inbound queue.
    auto ack = run(recv(&*s));
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->op, "HEARTBEAT_ACK");
    EXPECT_FALSE(ack->d.has_value());
    EXPECT_EQ(service_->count("violation", conn), 0u);
}

TEST_F(SignalingService, PlainWebSocketOnLoopbackAndSendsInQueueOrder) {
    auto s = connect(service_->plain_url(), "bob");
    ASSERT_TRUE(s.has_value()) << describe(s.error());
    auto identified = service_->next("identify");
    ASSERT_TRUE(identified.has_value());
    const int conn = identified->value("conn", 0);
    EXPECT_EQ(received(conn), R"({"op":"HEARTBEAT"})");
    SignalJson payload = SignalJson::object();
    payload["zeta"] = 1;
    payload["alpha"] = SignalJson::array({"x"});
    ASSERT_TRUE(s->sender().send(SignalingMessage::new_("FIRST", payload)).has_value());
    ASSERT_TRUE(s->sender().send(SignalingMessage::new_("SECOND")).has_value());
    EXPECT_EQ(received(conn), R"({"op":"FIRST","d":{"alpha":["x"],"zeta":1}})");
    EXPECT_EQ(received(conn), R"({"op":"SECOND"})");
}

TEST_F(SignalingService, WaitForSetsAsideDropsAcksAndReturnsTheReply) {
    auto o = open("carol");
    push(o.user_id, "NEW_PRODUCER", nlohmann::json{{"producer_id", kSession}});
    push(o.user_id, "HEARTBEAT_ACK");
    push(o.user_id, "ROOM_JOINED", nlohmann::json{{"room_id", kSession}});
    std::vector<SignalingMessage> aside;
    auto got = run(wait_for(&o.signaling, &aside, "ROOM_JOINED"));
    ASSERT_TRUE(got.has_value()) << describe(got.error());
    EXPECT_EQ(got->op, "ROOM_JOINED");
    EXPECT_EQ(got->d->dump(), std::string(R"({"room_id":")") + kSession + R"("})");
    ASSERT_EQ(aside.size(), 1u);  // the acks of the heartbeats are dropped too
    EXPECT_EQ(aside[0].op, "NEW_PRODUCER");
}

TEST_F(SignalingService, ErrorDuringAWaitIsAServerRejection) {
    auto& log = tavro::testing::CapturingLogger::installed();
    auto o = open("dave");
    struct Case {
        std::optional<nlohmann::json> d;
        std::uint16_t code;
        const char* message;
        std::size_t warn_lines;
    } cases[] = {
        {nlohmann::json{{"code", 403}, {"message", "room full"}}, 403, "room full", 0},
        {std::nullopt, 0, "unknown server error", 0},
        {nlohmann::json(nullptr), 0, "unknown server error", 0},
        {nlohmann::json{{"code", 70000}, {"message", "x"}}, 0, "unknown server error", 1},
        {nlohmann::json{{"code", 4.0}, {"message", "x"}}, 0, "unknown server error", 1},
    };
    for (const auto& c : cases) {
        log.clear();
        push(o.user_id, "ERROR", c.d);
        std::vector<SignalingMessage> aside;
        auto got = run(wait_for(&o.signaling, &aside, "ROOM_JOINED"));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), VoiceError::server_rejected(c.code, c.message));
        EXPECT_EQ(log.count(Level::Warn, "voice signaling: bad ERROR payload: "), c.warn_lines);
    }
    // A fault of the service: the heartbeat is answered, then ERROR follows.
    auto f = open("erin", "?fault=error@HEARTBEAT");
    std::vector<SignalingMessage> aside;
    auto got = run(wait_for(&f.signaling, &aside, "ROOM_JOINED"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), VoiceError::server_rejected(500, "internal server error"));
}

TEST_F(SignalingService, ReaderDeliversInOrderSkipsUndecodableAndEndsWithTheConnection) {
    auto& log = tavro::testing::CapturingLogger::installed();
    auto o = open("frank", "?fault=no-reply@HEARTBEAT");
    log.clear();
    push_text(o.user_id, R"({"op":"A","extra":true,"d":{"k":1}})");
    for (const char* bad : {R"({"d":1})", "[]", R"("A")", R"({"op":"A"} x)"})
        push_text(o.user_id, bad);
    push_text(o.user_id, R"(["B",null])");
    auto a = run(recv(&o.signaling));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->op, "A");
    EXPECT_EQ(a->d->dump(), R"({"k":1})");
    auto b = run(recv(&o.signaling));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->op, "B");
    EXPECT_FALSE(b->d.has_value());
    EXPECT_EQ(log.count(Level::Warn, "voice signaling: undecodable frame: "), 4u);

    // DISCONNECTED, then the service closes the WebSocket: the queue ends after it.
    auto answer =
        service_->command({{"cmd", "disconnect"}, {"user", o.user_id}, {"reason", "kicked"}});
    ASSERT_TRUE(answer.has_value());
    auto d = run(recv(&o.signaling));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->op, "DISCONNECTED");
    EXPECT_EQ(d->payload<DisconnectedPayload>().value().reason, "kicked");
    EXPECT_FALSE(run(recv(&o.signaling)).has_value());
    std::vector<SignalingMessage> aside;
    auto closed = run(wait_for(&o.signaling, &aside, "ROOM_JOINED"));
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), VoiceError::signaling_closed("closed during join"));
}

// A server flooding undecodable frames of 50,000 bytes gets a few short warn lines: the
// frame's text is cut, and the rest of the flood is counted, not written.
TEST_F(SignalingService, UndecodableFloodIsCutAndRateLimited) {
    auto& log = tavro::testing::CapturingLogger::installed();
    auto o = open("gina", "?fault=no-reply@HEARTBEAT");
    log.clear();
    // (The service takes command lines below 64 KiB.)
    const std::string flood = "{\"op\":\"A\",\"d\":\"" + std::string(50'000, 'a');
    constexpr int kFrames = 60;
    for (int i = 0; i < kFrames; ++i) push_text(o.user_id, flood);
    push_text(o.user_id, R"(["B",null])");
    auto b = run(recv(&o.signaling));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->op, "B");
    std::size_t written = 0;
    for (const auto& line : log.lines()) {
        if (line.message.find("undecodable frame") == std::string::npos) continue;
        ++written;
        EXPECT_LE(line.message.size(), 300u) << line.message.substr(0, 300);
        EXPECT_TRUE(line.message.ends_with(" \u2026[cut]")) << line.message.substr(0, 300);
    }
    // A burst per interval: all of them only if the flood took six intervals to arrive.
    EXPECT_GE(written, 1u);
    EXPECT_LT(written, static_cast<std::size_t>(kFrames));
}

TEST_F(SignalingService, ReleaseStillWritesWhatIsQueuedThenCloses) {
    auto o = open("gina");
    EXPECT_EQ(received(o.conn), R"({"op":"HEARTBEAT"})");
    ASSERT_TRUE(o.signaling.sender()
                    .send(SignalingMessage::new_("LEAVE_ROOM", SignalJson{{"room_id", kSession}}))
                    .has_value());
    { Signaling released = std::move(o.signaling); }
    EXPECT_EQ(received(o.conn),
              std::string(R"({"op":"LEAVE_ROOM","d":{"room_id":")") + kSession + R"("}})");
    auto closed = service_->next("closed", o.conn);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->value("code", 0), 1005);  // a close frame without a status code
    EXPECT_EQ(service_->count("violation", o.conn), 0u);
}

TEST_F(SignalingService, RefusedIdentifyShowsAfterConnect) {
    auto s = connect(service_->wss_url() + "?fault=refuse@IDENTIFY", "mallory");
    ASSERT_TRUE(s.has_value()) << describe(s.error());
    auto error = run(recv(&*s));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->op, "ERROR");
    auto payload = error->payload<ErrorPayload>();
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->code, 4001);
    EXPECT_FALSE(run(recv(&*s)).has_value());
}

TEST_F(SignalingService, ConnectFailures) {
    const std::string wss = service_->wss_url();
    struct Case {
        const char* name;
        std::string url;
        std::string user_agent;
        Kind kind;
        std::string text;  // a part of the error's text
    } cases[] = {
        {"upgrade refused", wss + "?fault=refuse@CONNECT", kUserAgent, Kind::ConnectFailed, "403"},
        {"READY cut off", wss + "?fault=bad-json@CONNECT", kUserAgent, Kind::Protocol,
         "parse error"},
        {"READY of the wrong type", wss + "?fault=bad-payload@CONNECT", kUserAgent, Kind::Protocol,
         "invalid type: string \"2000\", expected u32"},
        {"closed before READY", wss + "?fault=close@CONNECT", kUserAgent, Kind::Protocol,
         "unexpected pre-READY frame: Close("},
        {"dropped before READY", wss + "?fault=close@CONNECT=abort", kUserAgent,
         Kind::ConnectFailed, "without a close frame"},
        {"user agent with a line feed", wss, "agent\nX-Injected: 1", Kind::Internal,
         "user agent is not a header value: failed to parse header value"},
        {"user agent with DEL", wss, "agent\x7f", Kind::Internal,
         "user agent is not a header value"},
        {"not a WebSocket scheme", "https://127.0.0.1/voice", kUserAgent, Kind::ConnectFailed,
         "scheme"},
        {"no URL", "not a url", kUserAgent, Kind::ConnectFailed, "invalid URL"},
        {"plain to a remote host", "ws://192.0.2.1:9/voice", kUserAgent, Kind::ConnectFailed,
         "192.0.2.1 is not a loopback host"},
        {"plain to a named host", "ws://voice.example/voice", kUserAgent, Kind::ConnectFailed,
         "voice.example is not a loopback host"},
    };
    for (const auto& c : cases) {
        auto s = connect(c.url, "alice", c.user_agent);
        ASSERT_FALSE(s.has_value()) << c.name;
        EXPECT_EQ(s.error().kind(), c.kind) << c.name << ": " << describe(s.error());
        EXPECT_NE(s.error().detail().find(c.text), std::string::npos)
            << c.name << ": " << describe(s.error());
    }
    // Bytes from 0x80 up and tabs are header value bytes.
    auto s = connect(wss, "alice", "agent\t\xc3\xa9");
    EXPECT_TRUE(s.has_value()) << describe(s.error());
}

TEST_F(SignalingService, CertificateFromAnotherAuthorityIsRefused) {
    setenv("SSL_CERT_FILE", "/dev/null", 1);
    auto s = connect(service_->wss_url());
    setenv("SSL_CERT_FILE", service_->ca_file().c_str(), 1);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), Kind::ConnectFailed) << describe(s.error());
    EXPECT_NE(s.error().detail().find("certificate"), std::string::npos) << describe(s.error());
    EXPECT_EQ(s.error().detail().find("/voice"), std::string::npos) << describe(s.error());
}

// ---- against the fake server --------------------------------------------------------------

class SignalingFake : public ::testing::Test {
  protected:
    SignalingFake() : gateway_("fake.test") {}

    // Starts connect and hands back the server end of its connection.
    std::shared_ptr<FakePeer> begin(const std::string& url = "wss://fake.test/voice") {
        pending_ = start(Signaling::connect(url, "tok", kUserAgent));
        auto peer = gateway_.next_peer();
        EXPECT_NE(peer, nullptr);
        return peer;
    }
    Connected result() { return finish(pending_); }

    // A connection past READY and IDENTIFY, with the first heartbeat read.
    std::pair<Signaling, std::shared_ptr<FakePeer>> live() {
        auto peer = begin();
        peer->send_text(ready());
        auto s = result();
        if (!s) {
            ADD_FAILURE() << describe(s.error());
            std::abort();
        }
        EXPECT_EQ(text_of(peer->next_frame()), R"({"op":"IDENTIFY","d":{"token":"tok"}})");
        EXPECT_EQ(text_of(peer->next_frame()), R"({"op":"HEARTBEAT"})");
        return {std::move(*s), peer};
    }

    static std::string ready(std::uint32_t interval = 45000) {
        return std::string(R"({"op":"READY","d":{"session_id":")") + kSession +
               R"(","heartbeat_interval_ms":)" + std::to_string(interval) + "}}";
    }
    // The next frame the client sent that is not a pong (the client answers pings itself).
    static std::optional<Frame> next_sent(FakePeer& peer, std::chrono::milliseconds limit = 5s) {
        for (;;) {
            auto f = peer.next_frame(limit);
            if (!f || f->kind != Frame::Kind::Pong) return f;
        }
    }
    static std::string text_of(const std::optional<Frame>& f) {
        if (!f) return "<none>";
        if (f->kind != Frame::Kind::Text)
            return "<kind " + std::to_string(static_cast<int>(f->kind)) + ">";
        return f->data;
    }

    FakeGateway gateway_;
    std::future<Connected> pending_;
};

TEST_F(SignalingFake, ReadyWaitSkipsAndFails) {
    struct Case {
        const char* name;
        std::function<void(FakePeer&)> script;
        std::optional<VoiceError> error;  // none: connected
        std::string prefix;               // for errors whose text is the decoder's
    } cases[] = {
        {"pings, pongs and other ops before READY",
         [](FakePeer& p) {
             p.send_ping();
             p.send_text(R"({"op":"HEARTBEAT_ACK"})");
             p.send_pong();
             p.send_text(R"({"op":"ready"})");
             p.send_text(ready());
         },
         std::nullopt, ""},
        {"an extra member in READY",
         [](FakePeer& p) {
             p.send_text(std::string(R"({"op":"READY","d":{"x":[1],"session_id":")") + kSession +
                         R"(","heartbeat_interval_ms":0}})");
         },
         std::nullopt, ""},
        {"READY as an array",
         [](FakePeer& p) { p.send_text(std::string(R"(["READY",[")") + kSession + R"(",1]])"); },
         std::nullopt, ""},
        {"binary before READY", [](FakePeer& p) { p.send_binary(std::string("\x01\x02\xff", 3)); },
         VoiceError::protocol("unexpected pre-READY frame: Binary(3 bytes: [01 02 ff])"), ""},
        {"close before READY", [](FakePeer& p) { p.send_close(std::string("\x03\xe8") + "bye"); },
         VoiceError::protocol(R"(unexpected pre-READY frame: Close(code 1000, reason "bye"))"), ""},
        {"READY with null", [](FakePeer& p) { p.send_text(R"({"op":"READY","d":null})"); },
         VoiceError::protocol("READY without payload"), ""},
        {"READY without d", [](FakePeer& p) { p.send_text(R"({"op":"READY"})"); },
         VoiceError::protocol("READY without payload"), ""},
        {"negative interval",
         [](FakePeer& p) {
             p.send_text(std::string(R"({"op":"READY","d":{"session_id":")") + kSession +
                         R"(","heartbeat_interval_ms":-1}})");
         },
         VoiceError::protocol("invalid value: integer `-1`, expected u32"), ""},
        {"fractional interval",
         [](FakePeer& p) {
             p.send_text(std::string(R"({"op":"READY","d":{"session_id":")") + kSession +
                         R"(","heartbeat_interval_ms":1.5}})");
         },
         VoiceError::protocol("invalid type: floating point `1.5`, expected u32"), ""},
        {"interval above u32",
         [](FakePeer& p) {
             p.send_text(std::string(R"({"op":"READY","d":{"session_id":")") + kSession +
                         R"(","heartbeat_interval_ms":4294967296}})");
         },
         VoiceError::protocol("invalid value: integer `4294967296`, expected u32"), ""},
        {"not an envelope", [](FakePeer& p) { p.send_text(R"({"op":"READY"} trailing)"); },
         std::nullopt, "[json.exception.parse_error"},
        {"dropped", [](FakePeer& p) { p.drop(); }, std::nullopt, "connection to fake.test:443"},
    };
    for (const auto& c : cases) {
        auto peer = begin();
        ASSERT_NE(peer, nullptr) << c.name;
        c.script(*peer);
        auto s = result();
        if (c.error) {
            ASSERT_FALSE(s.has_value()) << c.name;
            EXPECT_EQ(s.error(), *c.error) << c.name << ": " << describe(s.error());
        } else if (!c.prefix.empty()) {
            ASSERT_FALSE(s.has_value()) << c.name;
            EXPECT_TRUE(s.error().detail().starts_with(c.prefix))
                << c.name << ": " << describe(s.error());
        } else {
            ASSERT_TRUE(s.has_value()) << c.name << ": " << describe(s.error());
            EXPECT_EQ(text_of(next_sent(*peer)), R"({"op":"IDENTIFY","d":{"token":"tok"}})")
                << c.name;
        }
    }
}

TEST_F(SignalingFake, TimeLimitsOfConnectAndReady) {
    ScopedSignalingLimits limits(
        {.connect = 300ms, .ready_frame = 300ms, .reply = 300ms, .write = 300ms});
    // Frames within the limit of each other keep the READY wait going past it.
    auto peer = begin();
    for (int i = 0; i < 6; ++i) {  // 600 ms in all
        std::this_thread::sleep_for(75ms);
        peer->send_ping();
        std::this_thread::sleep_for(25ms);
        peer->send_text(R"({"op":"HEARTBEAT_ACK"})");
    }
    peer->send_text(ready());
    EXPECT_TRUE(result().has_value());

    begin();  // never READY
    auto late = result();
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), VoiceError::connect_failed("timeout waiting for READY"));

    gateway_.set_answer(FakeGateway::Answer::Silent);
    auto silent = connect("wss://user:secret@fake.test:8443/voice/room?token=hidden#frag");
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error(),
              VoiceError::connect_failed("timeout connecting to wss://fake.test:8443"));
    auto default_port = connect("wss://fake.test/v?t=1");
    ASSERT_FALSE(default_port.has_value());
    EXPECT_EQ(default_port.error(),
              VoiceError::connect_failed("timeout connecting to wss://fake.test:443"));
}

TEST_F(SignalingFake, UrlPartsBeyondHostAndPortStayOutOfErrors) {
    gateway_.set_answer(FakeGateway::Answer::Refuse, 401);
    auto s = connect("wss://user:secret@fake.test/voice?token=hidden");
    ASSERT_FALSE(s.has_value());
    for (const char* hidden : {"user", "secret", "voice", "token", "hidden"}) {
        EXPECT_EQ(s.error().detail().find(hidden), std::string::npos) << describe(s.error());
    }
    const auto requests = gateway_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/voice?token=hidden");
    EXPECT_EQ(requests.back().header("Host"), "fake.test");
    EXPECT_EQ(requests.back().header("User-Agent"), kUserAgent);
    EXPECT_EQ(requests.back().count("Authorization"), 0u);
}

TEST_F(SignalingFake, RefusalsBeforeAnyNetworkActivity) {
    struct Case {
        const char* url;
        const char* user_agent;
        VoiceError error;
    } cases[] = {
        {"wss://fake.test/voice", "agent\r\nX: 1",
         VoiceError::internal("user agent is not a header value: failed to parse header value")},
        {"wss://fake.test/voice", "agent\x01",
         VoiceError::internal("user agent is not a header value: failed to parse header value")},
        {"ws://fake.test/voice", kUserAgent,
         VoiceError::connect_failed(
             "unencrypted gateway refused: fake.test is not a loopback host")},
    };
    for (const auto& c : cases) {
        auto s = connect(c.url, "tok", c.user_agent);
        ASSERT_FALSE(s.has_value()) << c.url;
        EXPECT_EQ(s.error(), c.error) << describe(s.error());
    }
    EXPECT_TRUE(gateway_.requests().empty());
}

TEST(SignalingPlain, OnlyLoopbackHostsTakeUnencryptedWebSockets) {
    struct Case {
        const char* url;
        const char* routed_host;  // the host the fake serves, as the URL parses
        bool allowed;
    } cases[] = {
        {"ws://localhost/voice", "localhost", true},
        {"ws://LOCALHOST:8080/voice", "localhost", true},
        {"ws://127.8.9.10/voice", "127.8.9.10", true},
        {"ws://0x7f.1/voice", "127.0.0.1", true},
        {"ws://[::1]:9000/voice", "::1", true},
        {"ws://128.0.0.1/voice", "128.0.0.1", false},
        {"ws://[::2]/voice", "::2", false},
        {"ws://[::ffff:127.0.0.1]/voice", "::ffff:7f00:1", false},
        {"ws://localhost.example/voice", "localhost.example", false},
        {"ws://127.0.0.1.example/voice", "127.0.0.1.example", false},
    };
    for (const auto& c : cases) {
        FakeGateway gateway(c.routed_host);
        auto pending = start(Signaling::connect(c.url, "tok", kUserAgent));
        if (c.allowed) {
            auto peer = gateway.next_peer();
            ASSERT_NE(peer, nullptr) << c.url;
            peer->send_text(std::string(R"({"op":"READY","d":[")") + kSession + R"(",0]})");
        }
        auto s = finish(pending);
        EXPECT_EQ(s.has_value(), c.allowed) << c.url << (s ? "" : ": " + describe(s.error()));
        if (!c.allowed) {
            EXPECT_TRUE(gateway.requests().empty()) << c.url;
            EXPECT_NE(s.error().detail().find("is not a loopback host"), std::string::npos)
                << c.url;
        }
    }
}

TEST_F(SignalingFake, BinaryFramesAfterReadyAreReadAsText) {
    auto [s, peer] = live();
    peer->send_binary(R"({"op":"BIN","d":"caf)" + std::string("\xff") + R"("})");
    auto m = run(recv(&s));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->op, "BIN");
    EXPECT_EQ(m->d->get<std::string>(), "caf\xef\xbf\xbd");
    peer->send_close();
    EXPECT_FALSE(run(recv(&s)).has_value());
}

TEST_F(SignalingFake, HeartbeatsComeAtTheirPeriod) {
    auto peer = begin();
    peer->send_text(ready(0));  // period 1000 ms
    auto s = result();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(text_of(peer->next_frame()), R"({"op":"IDENTIFY","d":{"token":"tok"}})");
    EXPECT_EQ(text_of(peer->next_frame(200ms)), R"({"op":"HEARTBEAT"})");
    EXPECT_EQ(peer->next_frame(700ms), std::nullopt);
    EXPECT_EQ(text_of(peer->next_frame(2000ms)), R"({"op":"HEARTBEAT"})");
}

TEST_F(SignalingFake, WaitForTimesOutOnceWhileMessagesKeepComing) {
    ScopedSignalingLimits limits({.reply = 200ms});
    auto [s, peer] = live();
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        while (!stop) {
            peer->send_text(R"({"op":"NEW_PRODUCER"})");
            std::this_thread::sleep_for(20ms);
        }
    });
    std::vector<SignalingMessage> aside;
    auto got = run(wait_for(&s, &aside, "ROOM_JOINED"));
    stop = true;
    feeder.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), VoiceError::protocol("timeout waiting for ROOM_JOINED"));
    EXPECT_GE(aside.size(), 3u);
    for (const auto& m : aside) EXPECT_EQ(m.op, "NEW_PRODUCER");
}

TEST_F(SignalingFake, WriterSkipsWhatCannotBeEncoded) {
    auto& log = tavro::testing::CapturingLogger::installed();
    log.clear();
    auto [s, peer] = live();
    ASSERT_TRUE(s.sender().send(SignalingMessage::new_("BAD", SignalJson("\xff"))).has_value());
    ASSERT_TRUE(s.sender().send(SignalingMessage::new_("GOOD")).has_value());
    EXPECT_EQ(text_of(peer->next_frame()), R"({"op":"GOOD"})");
    EXPECT_EQ(log.count(Level::Error, "voice signaling: failed to encode outgoing BAD"), 1u);
}

TEST_F(SignalingFake, SlowWriteEndsTheWriterAndLaterSendsFail) {
    ScopedSignalingLimits limits({.write = 100ms});
    auto [s, peer] = live();
    peer->stall_sends(true);
    ASSERT_TRUE(s.sender().send(SignalingMessage::new_("SLOW")).has_value());
    // The writer gives up after its limit; from then on sending fails.
    std::expected<void, VoiceError> sent;
    for (int i = 0; i < 200 && sent; ++i) {
        std::this_thread::sleep_for(10ms);
        sent = s.sender().send(SignalingMessage::new_("LATER"));
    }
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), VoiceError::signaling_closed("send on closed signaling"));
    EXPECT_TRUE(peer->wait_closed());
    peer->stall_sends(false);
    EXPECT_EQ(peer->next_frame(300ms), std::nullopt);
}

TEST_F(SignalingFake, ReleaseDrainsTheQueueThenSendsACloseFrame) {
    auto [s, peer] = live();
    for (const char* op : {"ONE", "TWO", "LEAVE_ROOM"}) {
        ASSERT_TRUE(s.sender().send(SignalingMessage::new_(op)).has_value());
    }
    { Signaling released = std::move(s); }
    EXPECT_EQ(text_of(peer->next_frame()), R"({"op":"ONE"})");
    EXPECT_EQ(text_of(peer->next_frame()), R"({"op":"TWO"})");
    EXPECT_EQ(text_of(peer->next_frame()), R"({"op":"LEAVE_ROOM"})");
    auto close = peer->next_frame();
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->kind, Frame::Kind::Close);
    EXPECT_TRUE(close->data.empty());
    EXPECT_TRUE(peer->wait_closed());
}

TEST(SignalingHeartbeat, PeriodIsHalfTheIntervalFromTwoSecondsUp) {
    struct Case {
        std::uint32_t interval;
        long period;
    } cases[] = {{0, 1000},
                 {1999, 1000},
                 {2000, 1000},
                 {2001, 1000},
                 {2003, 1001},
                 {45000, 22500},
                 {4294967295u, 2147483647}};
    for (const auto& c : cases) {
        EXPECT_EQ(heartbeat_period(c.interval).count(), c.period) << c.interval;
    }
}

}  // namespace

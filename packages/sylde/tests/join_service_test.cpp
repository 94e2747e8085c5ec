// Joining the loopback voice service (tests/peers/voice_service.py, an independent server of
// signaling and media): a join through the controller ends connected and a leave idle, and a
// lost signaling connection or a silent media path ends the call failed; every fault the
// server can play ends the join with its error and releases what the join built, threads and
// sockets included; and joining again in the same process works.

#include <chrono>
#include <filesystem>
#include <thread>

#include "service_rig.hpp"
#include "sylde/call/sinks.hpp"

using namespace svc;

namespace {

std::size_t entries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}
std::size_t thread_count() {
    return entries("/proc/self/task");
}
std::size_t fd_count() {
    return entries("/proc/self/fd");
}

tavro::Uuid room(int n) {
    return id(n);
}

class JoinService : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (HasFatalFailure()) return;
        auto [h, c] = controller_channel();
        auto [e, r] = event_channel();
        capture_sink = make_capture_sink(e, h);
        playback_sink = make_playback_failure_sink(h);
        commands.emplace(std::move(c));
        events.emplace(std::move(r));
    }

    std::expected<JoinResult, VoiceError> join(const std::string& fault, const std::string& token,
                                               bool muted = true, std::string to = {}) {
        if (to.empty()) to = url();
        if (!fault.empty()) to += "?fault=" + fault;
        auto result =
            sylde::testing::run(Call::join(std::nullopt, std::nullopt, to, token, "tavro-test",
                                           capture_sink, playback_sink, room(7), muted, false),
                                60s);
        if (!result) return std::unexpected(VoiceError::internal("the join did not end"));
        return std::move(*result);
    }

    std::shared_ptr<CaptureSink> capture_sink;
    std::shared_ptr<PlaybackFailureSink> playback_sink;
    std::optional<CommandReceiver> commands;
    std::optional<tavro::Receiver<VoiceEvent>> events;
};

// The connection states and errors a controller reports, the rest left out.
std::string next_state(BackgroundController& c) {
    for (;;) {
        const auto e = c.next();
        if (e == "none" || e.starts_with("state") || e.starts_with("error")) return e;
    }
}

}  // namespace

TEST_F(JoinService, ThroughTheControllerAJoinEndsConnectedALeaveIdleAndAJoinAgainWorks) {
    BackgroundController controller;
    using C = ControllerCommand;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(
            controller.send(C{C::Join{url(), fmt::format("user-{}", round), room(20 + round)}}));
        EXPECT_EQ(next_state(controller),
                  "state connecting room " + room(20 + round).to_string() + " code -");
        EXPECT_EQ(next_state(controller),
                  "state connected room " + room(20 + round).to_string() + " code -");
        ASSERT_TRUE(controller.send(C{C::Leave{}}));
        EXPECT_EQ(next_state(controller), "state idle room - code -");
    }
    // Signaling lost in a connected call: the server closes the socket on the PAUSE_PRODUCER
    // of a muted join, after the join has succeeded.
    ASSERT_TRUE(controller.send(C{C::SetMute{true}}));
    ASSERT_TRUE(controller.send(C{C::Join{url("close@PAUSE_PRODUCER"), "user-lost", room(30)}}));
    EXPECT_EQ(next_state(controller), "state connecting room " + room(30).to_string() + " code -");
    EXPECT_EQ(next_state(controller), "state connected room " + room(30).to_string() + " code -");
    EXPECT_EQ(next_state(controller), "state failed room - code voice.error.signaling_closed");
    // Media lost in a connected call: the server's transport goes silent once DTLS is up, and
    // the call ends when the path has brought nothing for the (here shortened) limit.
    {
        ScopedJoinLimits limits({.session = {.consent = 1500ms}});
        ASSERT_TRUE(controller.send(C{C::Join{url("go-silent"), "user-silent", room(32)}}));
        EXPECT_EQ(next_state(controller),
                  "state connecting room " + room(32).to_string() + " code -");
        EXPECT_EQ(next_state(controller),
                  "state connected room " + room(32).to_string() + " code -");
        EXPECT_EQ(next_state(controller), "state failed room - code voice.error.disconnected");
        EXPECT_EQ(iotest::count_lines(tavro::log::Level::Error,
                                      "voice call failed: disconnected by the server: media path "
                                      "lost: nothing from the server for 1 s"),
                  1u);
    }
    // And the controller joins again after them.
    ASSERT_TRUE(controller.send(C{C::Join{url(), "user-after", room(31)}}));
    EXPECT_EQ(next_state(controller), "state connecting room " + room(31).to_string() + " code -");
    EXPECT_EQ(next_state(controller), "state connected room " + room(31).to_string() + " code -");
    ASSERT_TRUE(controller.send(C{C::Leave{}}));
    EXPECT_EQ(next_state(controller), "state idle room - code -");
    EXPECT_TRUE(controller.stop());
}

TEST_F(JoinService, EveryFaultEndsTheJoinWithItsErrorAndReleasesWhatItBuilt) {
    // A first call brings up the runtime's workers and the libraries' lazy state.
    {
        auto warm = join("", "warm-up", false);
        ASSERT_TRUE(warm.has_value()) << warm.error().to_string();
        std::optional<Call> holder = std::move(warm->call);
        Call::leave(holder);
    }
    auto settled = [](std::size_t threads, std::size_t fds) {
        return iotest::wait_until([&] { return thread_count() <= threads && fd_count() <= fds; },
                                  15000);
    };
    std::this_thread::sleep_for(500ms);
    const std::size_t threads = thread_count();
    const std::size_t fds = fd_count();

    struct Case {
        std::string fault;
        std::string error;  // the display text, or the code where url is set
        std::string url = {};
        JoinLimits limits = {};  // shortened where the fault makes the join wait them out
    } cases[] = {
        {"refuse", "server rejected (4001): authentication failed"},
        {"refuse@JOIN_ROOM", "server rejected (403): room full"},
        {"refuse@PRODUCE", "server rejected (403): not allowed"},
        {"error@PRODUCE", "server rejected (500): internal server error"},
        {"no-reply",
         "signaling protocol error: timeout waiting for ROOM_JOINED",
         "",
         {.signaling = {.reply = 1000ms}}},
        {"no-reply@OPEN_SLOTS",
         "signaling protocol error: timeout waiting for SLOTS_OPENED",
         "",
         {.signaling = {.reply = 2000ms}}},
        {"bad-payload", "signaling protocol error: bad ROOM_JOINED payload"},
        {"bad-payload@PRODUCE", "signaling protocol error: bad PRODUCER_CREATED payload"},
        {"bad-payload@OPEN_SLOTS", "signaling protocol error: bad SLOTS_OPENED payload"},
        {"drop-udp",
         "ICE/DTLS handshake timed out, UDP path blocked",
         "",
         {.call = {.connected = 2000ms}, .session = {.handshake = 1000ms}}},
        {"bad-fingerprint=not-hex",
         "signaling protocol error: server fingerprint is not colon-hex"},
        {"bad-fingerprint=none",
         "signaling protocol error: server transport carries no fingerprint"},
        {"bad-fingerprint=algorithm",
         "signaling protocol error: server fingerprint is not sha-256"},
        {"bad-fingerprint=digest",
         "internal: rtc poll_output: remote sdp: remote fingerprint no match"},
        {"close", "signaling closed: closed during join"},
        {"close@OPEN_SLOTS=abort", "signaling closed: closed during join"},
        // Roads before the service: nobody listening, TLS spoken to a plain socket, and a
        // certificate from a CA the trust store does not hold.
        {"", "voice.error.connect_failed", "wss://127.0.0.1:1/voice"},
        {"", "voice.error.connect_failed", "tls-to-plain"},
        {"", "voice.error.connect_failed", "other-trust-store"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault + " " + c.url);
        std::string to = c.url;
        std::optional<std::string> trust;
        if (to == "tls-to-plain") {
            to = service->plain_url();
            to.replace(0, 2, "wss");
        } else if (to == "other-trust-store") {
            to.clear();
            trust = service->ca_file();
            setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
        }
        std::optional<std::expected<JoinResult, VoiceError>> result;
        {
            ScopedJoinLimits limits(c.limits);
            result = join(c.fault, "faulty", false, to);
        }
        if (trust) setenv("SSL_CERT_FILE", trust->c_str(), 1);
        ASSERT_FALSE(result->has_value());
        if (c.url.empty())
            EXPECT_EQ(result->error().to_string(), c.error);
        else
            EXPECT_EQ(result->error().code(), c.error) << result->error().to_string();
        EXPECT_TRUE(settled(threads, fds)) << "threads " << thread_count() << " (before " << threads
                                           << "), fds " << fd_count() << " (before " << fds << ")";
        // The playback and capture threads have let go of their sinks.
        EXPECT_TRUE(iotest::wait_until([&] { return playback_sink.use_count() == 1; }));
        EXPECT_TRUE(iotest::wait_until([&] { return capture_sink.use_count() == 1; }));
    }

    // The process still joins.
    auto again = join("", "after-faults", false);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(again->call.slots.size(), 5u);
    EXPECT_TRUE(again->call.capture.handle.has_value());
    std::optional<Call> holder = std::move(again->call);
    Call::leave(holder);
    EXPECT_TRUE(settled(threads, fds));
}

// Joining the loopback voice service (tests/peers/voice_service.py, an independent server of
// signaling and media): a join through the controller ends connected and a leave idle, and a
// lost signaling connection ends the call failed; every
// fault the server can play ends the join with its error and releases what the join built,
// threads and sockets included; and joining again in the same process works.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/runtime_asio.hpp"
#include "io_fixture.hpp"
#include "platform/audio/testing/fake.hpp"
#include "sylde/controller/controller.hpp"

extern char** environ;

using namespace sylde;
using namespace std::chrono_literals;
namespace pa = tavro::platform::audio;

namespace {

// The server process, spoken to only over the network once it has announced its URL.
class VoiceService {
  public:
    VoiceService() {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string script =
            (std::filesystem::path(TAVRO_SOURCE_DIR) / "tests/peers/voice_service.py").string();
        std::vector<std::string> args = {"/usr/bin/python3", script,          "--no-stdin",
                                         "--plain",          "--max-seconds", "600"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            pid_ = -1;
            close(out[0]);
            return;
        }
        std::string line;
        char c = 0;
        pollfd pfd{out[0], POLLIN, 0};
        while (poll(&pfd, 1, 20000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        auto announced = nlohmann::json::parse(line, nullptr, false);
        if (announced.is_object() && announced.value("event", "") == "listening") {
            ws_url = announced.value("ws_url", "");
            plain_url = announced.value("plain_url", "");
            ca_file = announced.value("ca_file", "");
        }
    }
    ~VoiceService() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    VoiceService(const VoiceService&) = delete;
    VoiceService& operator=(const VoiceService&) = delete;

    std::string ws_url;
    std::string plain_url;
    std::string ca_file;

  private:
    pid_t pid_ = -1;
};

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

template <typename T>
std::optional<T> run(tavro::Task<T> task, std::chrono::seconds limit = 40s) {
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    tavro::runtime::spawn(
        [](tavro::Task<T> body, std::shared_ptr<std::promise<T>> p) -> tavro::Task<> {
            p->set_value(co_await std::move(body));
        }(std::move(task), promise));
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result.get();
}

tavro::Uuid room(int n) {
    return *tavro::Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012d}", n));
}

std::string describe(const VoiceEvent& event) {
    if (auto* s = std::get_if<ConnectionStateEvent>(&event))
        return fmt::format("state {}{}", connection_state_name(s->state),
                           s->error_code ? " " + *s->error_code : "");
    if (auto* s = std::get_if<SelfStateEvent>(&event))
        return fmt::format("self muted {}", s->muted);
    if (auto* e = std::get_if<ErrorEvent>(&event)) return "error " + e->message;
    return "other";
}

class JoinService : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        service = new VoiceService();
        if (!service->ca_file.empty()) setenv("SSL_CERT_FILE", service->ca_file.c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(service->ws_url.empty()) << "the voice service did not start";
        iotest::logger();
        host = pa::FakeHost::create();
        pa::FakeDeviceSpec mic;
        mic.name = "mic";
        mic.direction = pa::HintDirection::Input;
        mic.input_config =
            pa::SupportedConfig{pa::SampleFormat::F32, 48000, 1, pa::BufferSizeRange{64, 4096}};
        host->add_device(mic);
        host->add_device(iotest::speaker("spk"));
        host->set_default_input("mic");
        host->set_default_output("spk");
        pa::set_current_host(host);
        auto [h, c] = controller_channel();
        auto [e, r] = event_channel();
        capture_sink = CaptureSink::new_(e, h);
        playback_sink = PlaybackFailureSink::new_(h);
        commands.emplace(std::move(c));
        events.emplace(std::move(r));
    }
    void TearDown() override { pa::set_current_host(nullptr); }

    std::expected<JoinResult, VoiceError> join(const std::string& fault, const std::string& token,
                                               bool muted = true, std::string url = {}) {
        if (url.empty()) url = service->ws_url;
        if (!fault.empty()) url += "?fault=" + fault;
        auto result = run(Call::join(std::nullopt, std::nullopt, url, token, "tavro-test",
                                     capture_sink, playback_sink, room(7), muted, false));
        if (!result) return std::unexpected(VoiceError::internal("the join did not end"));
        return std::move(*result);
    }

    static inline VoiceService* service = nullptr;
    std::shared_ptr<pa::FakeHost> host;
    std::shared_ptr<CaptureSink> capture_sink;
    std::shared_ptr<PlaybackFailureSink> playback_sink;
    std::optional<CommandReceiver> commands;
    std::optional<tavro::Receiver<VoiceEvent>> events;
};

}  // namespace

TEST_F(JoinService, ThroughTheControllerAJoinEndsConnectedALeaveIdleAndAJoinAgainWorks) {
    auto [handle, receiver] = controller_channel();
    auto [event_tx, event_rx] = event_channel();
    // The controller's own handle feeds another queue, so that dropping the test's handle
    // ends the task.
    ControllerHandle own_handle(tavro::channel<ControllerCommand>().first);
    auto controller_done = std::async(std::launch::async, [&, r = std::move(receiver),
                                                           e = std::move(event_tx),
                                                           own = own_handle]() mutable {
        return run(
                   [](CommandReceiver r, EventSender e, ControllerHandle own) -> tavro::Task<bool> {
                       co_await Controller::run("tavro-test", std::move(r), std::move(e),
                                                std::move(own));
                       co_return true;
                   }(std::move(r), std::move(e), std::move(own)),
                   120s)
            .value_or(false);
    });
    auto next_state = [&] {
        for (;;) {
            auto event = event_rx.recv_for(30s);
            if (!event) return std::string("none");
            const auto text = describe(*event);
            if (text.starts_with("state") || text.starts_with("error")) return text;
        }
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(handle.send(ControllerCommand{ControllerCommand::Join{
            service->ws_url, fmt::format("user-{}", round), room(20 + round)}}));
        EXPECT_EQ(next_state(), "state connecting");
        EXPECT_EQ(next_state(), "state connected");
        ASSERT_TRUE(handle.send(ControllerCommand{ControllerCommand::Leave{}}));
        EXPECT_EQ(next_state(), "state idle");
    }
    // Signaling lost in a connected call: the server closes the socket on the PAUSE_PRODUCER
    // of a muted join, after the join has succeeded.
    ASSERT_TRUE(handle.send(ControllerCommand{ControllerCommand::SetMute{true}}));
    ASSERT_TRUE(handle.send(ControllerCommand{ControllerCommand::Join{
        service->ws_url + "?fault=close@PAUSE_PRODUCER", "user-lost", room(30)}}));
    EXPECT_EQ(next_state(), "state connecting");
    EXPECT_EQ(next_state(), "state connected");
    EXPECT_EQ(next_state(), "state failed voice.error.signaling_closed");
    // And the controller joins again after it.
    ASSERT_TRUE(handle.send(
        ControllerCommand{ControllerCommand::Join{service->ws_url, "user-after", room(31)}}));
    EXPECT_EQ(next_state(), "state connecting");
    EXPECT_EQ(next_state(), "state connected");
    ASSERT_TRUE(handle.send(ControllerCommand{ControllerCommand::Leave{}}));
    EXPECT_EQ(next_state(), "state idle");
    { auto gone = std::move(handle); }
    EXPECT_TRUE(controller_done.get());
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
    } cases[] = {
        {"refuse", "server rejected (4001): authentication failed"},
        {"refuse@JOIN_ROOM", "server rejected (403): room full"},
        {"refuse@PRODUCE", "server rejected (403): not allowed"},
        {"error@PRODUCE", "server rejected (500): internal server error"},
        {"no-reply", "signaling protocol error: timeout waiting for ROOM_JOINED"},
        {"no-reply@OPEN_SLOTS", "signaling protocol error: timeout waiting for SLOTS_OPENED"},
        {"bad-payload", "signaling protocol error: bad ROOM_JOINED payload"},
        {"bad-payload@PRODUCE", "signaling protocol error: bad PRODUCER_CREATED payload"},
        {"bad-payload@OPEN_SLOTS", "signaling protocol error: bad SLOTS_OPENED payload"},
        {"drop-udp", "ICE/DTLS handshake timed out, UDP path blocked"},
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
        std::string url = c.url;
        std::optional<std::string> trust;
        if (url == "tls-to-plain") {
            url = service->plain_url;
            url.replace(0, 2, "wss");
        } else if (url == "other-trust-store") {
            url.clear();
            trust = service->ca_file;
            setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
        }
        auto result = join(c.fault, "faulty", false, url);
        if (trust) setenv("SSL_CERT_FILE", trust->c_str(), 1);
        ASSERT_FALSE(result.has_value());
        if (c.url.empty())
            EXPECT_EQ(result.error().to_string(), c.error);
        else
            EXPECT_EQ(result.error().code(), c.error) << result.error().to_string();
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

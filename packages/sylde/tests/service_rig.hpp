#pragma once
// Controllers that call through the loopback voice service (tests/peers/voice_service.py, an
// independent server of signaling and media, here with its events): the service for the
// whole suite, the fake audio host's devices, and controller tasks run in the background.
//
// Devices: "mic" (the default input), "mic2", "badmic" (no configuration), "spk" (the default
// output), "spk2", "badspk" (no configuration), and "micB"/"spkB" for a second caller.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/testing/time_scale.hpp"
#include "io_fixture.hpp"
#include "join_limits.hpp"
#include "platform/audio/testing/fake.hpp"
#include "sylde/audio/capture.hpp"
#include "sylde/controller/controller.hpp"
#include "sylde/testing/helpers.hpp"
#include "sylde/testing/signaling_service.hpp"

namespace svc {

using namespace sylde;
namespace pa = tavro::platform::audio;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using sylde::testing::describe;
using sylde::testing::id;

// A controller task on the runtime, fed by the test's handle, reporting into the test's
// event queue. Its own handle (through which its sinks report device failures) feeds a
// queue of its own that a thread forwards into the command queue, so that stopping ends
// the task.
class BackgroundController {
  public:
    BackgroundController() {
        auto [handle, commands] = controller_channel();
        auto [event_tx, event_rx] = event_channel();
        auto [own_tx, own_rx] = tavro::channel<ControllerCommand>();
        events_.emplace(std::move(event_rx));
        handle_.emplace(handle);
        forwarder_ = std::thread([this, rx = std::move(own_rx), to = handle]() mutable {
            while (!stopping_.load())
                if (auto c = rx.recv_for(20ms)) (void)to.send(std::move(*c));
        });
        done_ = sylde::testing::start(Controller::run("tavro-test", std::move(commands),
                                                      std::move(event_tx),
                                                      ControllerHandle(std::move(own_tx))));
    }
    ~BackgroundController() { (void)stop(); }
    BackgroundController(const BackgroundController&) = delete;
    BackgroundController& operator=(const BackgroundController&) = delete;

    // Ends the task (a call it holds is released); false when it did not end.
    bool stop() {
        stopping_ = true;
        if (forwarder_.joinable()) forwarder_.join();
        handle_.reset();
        return !done_.valid() || done_.wait_for(60s) == std::future_status::ready;
    }

    bool send(ControllerCommand command) { return handle_ && handle_->send(std::move(command)); }

    // The next event, level reports and statistics left out; "none" when none came.
    std::string next(std::chrono::milliseconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            auto e = events_->recv_for(std::max(left, 0ms));
            if (!e) return "none";
            if (auto* level = std::get_if<SelfLevelEvent>(&*e)) {
                count(*level);
                continue;
            }
            if (auto* stats = std::get_if<CallStatsEvent>(&*e)) {
                keep(*stats);
                continue;
            }
            return describe(*e);
        }
    }
    // Skips events until one starts with the text; that one, or "none".
    std::string next_starting(std::string_view start, std::chrono::milliseconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            const auto e = next(std::max(left, 0ms));
            if (e == "none" || e.starts_with(start)) return e;
        }
    }

    // The snapshot; every event of the commands sent before it has been emitted by then.
    VoiceSnapshot state() {
        auto [tx, rx] = tavro::oneshot<VoiceSnapshot>();
        EXPECT_TRUE(send(ControllerCommand{ControllerCommand::GetState{std::move(tx)}}));
        auto snapshot = rx.recv_for(60s);
        EXPECT_TRUE(snapshot.has_value()) << "no snapshot";
        return snapshot.value_or(VoiceSnapshot{});
    }
    // The events emitted up to now (after a snapshot: those of the commands before it),
    // level reports and statistics left out.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        while (auto e = events_->try_recv()) {
            if (auto* level = std::get_if<SelfLevelEvent>(&*e))
                count(*level);
            else if (auto* stats = std::get_if<CallStatsEvent>(&*e))
                keep(*stats);
            else
                out.push_back(describe(*e));
        }
        return out;
    }

    // Level reports seen so far, those that said speaking and those that did not.
    std::size_t speaking = 0;
    std::size_t silent = 0;
    // The playback's decoded frames as the latest call statistics gave them.
    std::uint64_t decoded = 0;
    // Every call statistics event so far, in order.
    std::vector<CallStatsEvent> stats;

  private:
    void count(const SelfLevelEvent& level) { ++(level.speaking ? speaking : silent); }
    void keep(const CallStatsEvent& s) {
        decoded = std::max(decoded, s.frames);
        stats.push_back(s);
    }

    std::optional<ControllerHandle> handle_;
    std::optional<tavro::Receiver<VoiceEvent>> events_;
    std::atomic<bool> stopping_{false};
    std::thread forwarder_;
    std::future<void> done_;
};

// The service, started once for the suite; TLS is verified against its test CA.
class ServiceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        service = new sylde::test::VoiceService({"--max-seconds", "900"});
        if (service->ok()) setenv("SSL_CERT_FILE", service->ca_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(service->ok()) << "the voice service did not start";
        frames_seen = service->written();
        iotest::logger();
        host = iotest::host_with({"mic", "mic2", "micB"}, {"spk", "spk2", "spkB"});
    }
    void TearDown() override { pa::HostTestAccess::set_current_host(nullptr); }

    static std::string url(std::string_view fault = {}) {
        std::string u = service->wss_url();
        if (!fault.empty()) u += "?fault=" + std::string(fault);
        return u;
    }

    // The service's view of a caller: its connection number and user id, from the next
    // IDENTIFY the service has seen (conn 0 when none came).
    struct Caller {
        int conn = 0;
        std::string user;
        tavro::Uuid uuid() const { return tavro::Uuid::parse(user).value_or(tavro::Uuid{}); }
    };
    static Caller next_caller() {
        auto e = service->next("identify", 0, 30s);
        if (!e) return {};
        return Caller{e->value("conn", 0), e->value("user_id", "")};
    }

    // The next frame the connection sent with one of the ops (after the one found last), as
    // "OP d-text"; "none".
    std::string received(int conn, std::vector<std::string> ops,
                         std::chrono::milliseconds limit = 30s) {
        std::string out = "none";
        service->find_from(
            frames_seen,
            [&](const Json& j) {
                if (j.value("event", "") != "recv" || j.value("conn", 0) != conn) return false;
                auto frame = Json::parse(j.value("text", ""), nullptr, false);
                if (!frame.is_object()) return false;
                const std::string op = frame.value("op", "");
                if (std::find(ops.begin(), ops.end(), op) == ops.end()) return false;
                out = frame.contains("d") ? op + " " + frame["d"].dump() : op;
                return true;
            },
            limit);
        return out;
    }

    // A count the service keeps of the user's audio producers: "packets" (received so far),
    // "voice_packets" (of those, flagged as voice), "paused_voice_packets" (of those, the
    // ones that came while the producer was paused); -1 when the service did not answer.
    static std::int64_t packets_from(const std::string& user_id, const char* count = "packets") {
        auto answer = service->command(Json{{"cmd", "producers"}});
        if (!answer || !answer->value("ok", false)) return -1;
        std::int64_t n = 0;
        for (const auto& p : (*answer)["detail"])
            if (p.value("user_id", "") == user_id && p.value("kind", "") == "audio")
                n += p.value(count, 0);
        return n;
    }

    // Runs the fake devices one 20 ms period at a time until the condition holds (checked
    // every few periods); false when it did not within `periods`.
    template <typename Pred>
    bool play_until(Pred pred, int periods = 3000) {
        for (int i = 0; i < periods; ++i) {
            host->advance(960);
            auto played = host->take_output("spk");
            on_spk.insert(on_spk.end(), played.begin(), played.end());
            (void)host->take_output("spk2");
            (void)host->take_output("spkB");
            if (i % 5 == 4) {
                if (pred()) return true;
                std::this_thread::sleep_for(2ms);  // lets the audio threads keep up
            }
        }
        return pred();
    }

    // play_until for what a controller's capture must take in: the clock runs at most
    // kCaptureLead periods ahead of the capture's level reports (one per
    // CaptureEngine::kFramesPerReport frames), so however late the capture thread is on a
    // busy machine its ring (500 ms) never overflows and nothing spoken is lost. A capture
    // that stays silent for `stall` (scaled) missed what was played before its stream started
    // (it started or restarted late): the clock goes on, paced again from there.
    template <typename Pred>
    bool play_paced_by(BackgroundController& controller, Pred pred, int periods = 3000,
                       std::chrono::milliseconds stall = 5s) {
        constexpr int kPerReport = sylde::CaptureEngine::kFramesPerReport;
        constexpr int kCaptureLead = 2 * kPerReport;
        (void)controller.take();
        const auto reports = [&] { return controller.speaking + controller.silent; };
        int base = 0;  // the period the pacing counts reports from
        std::size_t reports_at_base = reports();
        const auto limit = tavro::testing::scaled(stall);
        for (int i = 0; i < periods; ++i) {
            const auto waited_since = std::chrono::steady_clock::now();
            for (;;) {
                (void)controller.take();
                const auto counted = static_cast<int>(reports() - reports_at_base);
                if (i < base + counted * kPerReport + kCaptureLead) break;
                if (std::chrono::steady_clock::now() - waited_since > limit) {
                    base = i;
                    reports_at_base = reports();
                    break;
                }
                std::this_thread::sleep_for(1ms);
            }
            host->advance(960);
            auto played = host->take_output("spk");
            on_spk.insert(on_spk.end(), played.begin(), played.end());
            (void)host->take_output("spk2");
            (void)host->take_output("spkB");
            if (i % 5 == 4 && pred()) return true;
        }
        return pred();
    }

    static inline sylde::test::VoiceService* service = nullptr;
    std::shared_ptr<pa::FakeHost> host;
    std::vector<float> on_spk;    // what play_until played on "spk", for the test to clear
    std::size_t frames_seen = 0;  // where received() goes on in the service's output
};

}  // namespace svc

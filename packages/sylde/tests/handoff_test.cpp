// What the audio threads hand to the runtime: frames to the media session, level events and
// failures to the controller. Sending must not run runtime work on the audio thread, so the
// sends complete while every runtime worker is busy, and the receivers' wake-ups run later
// on a worker.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "io_fixture.hpp"
#include "platform/audio/testing/fake.hpp"
#include "sylde/audio/capture.hpp"
#include "sylde/call/sinks.hpp"
#include "sylde/core/queues.hpp"

using namespace sylde;
namespace pa = tavro::platform::audio;

namespace {

struct PassThrough final : VoiceProcessing {
    void process(std::span<float>, std::span<const float>) override {}
};

std::string thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Where and whether a receiver's wake-up ran.
struct Wake {
    std::atomic<bool> ran{false};
    std::mutex mutex;
    std::string on;
    template <typename R>
    void arm(R& receiver) {
        receiver.on_ready([this] {
            {
                std::lock_guard lock(mutex);
                on = thread_name();
            }
            ran = true;
        });
    }
    std::string where() {
        std::lock_guard lock(mutex);
        return on;
    }
};

// Occupies every runtime thread (the shared workers and the media thread) until released.
class BusyRuntime {
    struct State {
        std::atomic<std::size_t> busy{0};
        std::atomic<bool> release{false};
    };

  public:
    BusyRuntime() {
        const std::size_t n = tavro::runtime::worker_count();
        auto hold = [state = state_] {
            state->busy.fetch_add(1);
            while (!state->release.load()) std::this_thread::yield();
        };
        for (std::size_t i = 0; i < n; ++i) tavro::runtime::post(hold);
        tavro::runtime::post_media(hold);
        EXPECT_TRUE(iotest::wait_until([&] { return state_->busy.load() == n + 1; }, 20000));
    }
    void release() { state_->release = true; }
    ~BusyRuntime() { release(); }

  private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

TEST(AudioHandOff, AudioThreadsSendWhileTheRuntimeIsBusyAndLeaveTheWakeUpsToIt) {
    iotest::logger();
    auto host = pa::FakeHost::create();
    host->add_device(iotest::microphone("mic"));
    host->set_default_input("mic");
    pa::HostTestAccess::set_current_host(host);
    auto [controller, commands] = controller_channel();
    auto [events, event_rx] = event_channel();
    auto [session, session_rx] = session_input_channel();
    auto sink = make_capture_sink(events, controller);
    auto playback_sink = make_playback_failure_sink(controller);

    std::optional<CaptureHandle> capture;
    CaptureStart args{.gate_open = true,
                      .ssrc = 9,
                      .payload_type = 111,
                      .opus = {},
                      .input_device = std::nullopt,
                      .sink = sink,
                      .session = session,
                      .reference = make_render_reference(),
                      .make_processor = [] { return std::make_unique<PassThrough>(); },
                      .rtp = {}};
    ASSERT_TRUE(start_capture(capture, std::move(args)).has_value());
    ASSERT_TRUE(iotest::wait_until([&] { return host->playing_count("mic") == 1; }));
    host->set_input_signal("mic", iotest::speech("one two three", 48000, 1, 0.05f));

    Wake frames, levels, failures;
    {
        BusyRuntime busy;
        frames.arm(session_rx);
        levels.arm(event_rx);
        failures.arm(commands.raw());
        // Ten frames and two level reports from the capture thread; a device failure from
        // the stream's error path, and one of the playback side's.
        for (int i = 0; i < 10; ++i) host->advance(960);
        EXPECT_TRUE(iotest::wait_until([&] { return session_rx.size() >= 10; }, 20000))
            << "the capture thread is held up: " << session_rx.size() << " frames";
        EXPECT_TRUE(iotest::wait_until([&] { return event_rx.size() >= 2; }, 20000));
        host->inject_error("mic", pa::AudioError{pa::ErrorKind::DeviceNotAvailable, "gone"});
        on_output_stream_error(playback_sink,
                               pa::AudioError{pa::ErrorKind::BackendSpecific, "write: I/O error"});
        EXPECT_EQ(commands.raw().size(), 2u);
        struct Case {
            const char* queue;
            Wake& wake;
        } cases[] = {{"session", frames}, {"events", levels}, {"controller", failures}};
        for (auto& c : cases) {
            EXPECT_FALSE(c.wake.ran.load())
                << c.queue << ": woken on the sending thread " << c.wake.where();
        }
        busy.release();
        for (auto& c : cases) {
            EXPECT_TRUE(iotest::wait_until([&] { return c.wake.ran.load(); }, 20000)) << c.queue;
            EXPECT_NE(c.wake.where(), "voice-capture") << c.queue;
        }
    }
    capture->running->store(false);
    host->advance(960);
    iotest::wait_released(sink);
    pa::HostTestAccess::set_current_host(nullptr);
}

// The echo canceller fed through the running call: the playback thread plays Opus speech on a
// fake speaker, the speaker's output comes back through an echo path into a fake microphone,
// and the capture thread cleans it against the far-end blocks that playback handed over. The
// echo that remains is compared with what the same module leaves when it gets the device's
// output block for block, with and without other threads loading the machine.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "io_fixture.hpp"
#include "platform/audio/testing/fake.hpp"
#include "speech_fixture.hpp"
#include "sylde/audio/capture.hpp"
#include "sylde/audio/playback.hpp"
#include "sylde/call/sinks.hpp"
#include "sylde/core/queues.hpp"
#include "vanto/testing/raw_opus.hpp"

using namespace sylde;
namespace pa = tavro::platform::audio;

namespace {

constexpr std::size_t kBlock = 960;
constexpr std::uint32_t kFarSsrc = 0x5151;

// The real processor, with what it was given and what it made recorded.
struct Recorded {
    std::mutex mutex;
    std::vector<float> output;
    std::size_t frames = 0;
};

struct TappedProcessor final : VoiceProcessing {
    explicit TappedProcessor(std::shared_ptr<Recorded> r)
        : real(VoiceProcessor::new_()), record(std::move(r)) {}
    void process(std::span<float> capture, std::span<const float> render) override {
        real->process(capture, render);
        std::lock_guard lock(record->mutex);
        record->output.insert(record->output.end(), capture.begin(), capture.end());
        ++record->frames;
    }
    std::unique_ptr<VoiceProcessor> real;
    std::shared_ptr<Recorded> record;
};

// Busy threads that compete with the audio threads for the processor.
class Load {
  public:
    explicit Load(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i)
            workers_.emplace_back([this] {
                volatile std::uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x * 3 + 1;
            });
    }
    ~Load() {
        stop_ = true;
        for (auto& w : workers_) w.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
};

// The echo path from speaker to microphone: 20 ms and a short decaying response.
struct EchoPath {
    static constexpr std::size_t kDelay = kBlock;
    static constexpr float kTaps[] = {0.4f, 0.2f, -0.1f, 0.05f};
    static constexpr std::size_t kSpacing = 37;

    // The echo of `played` (mono) over [from, from + n); needs played up to from + n - kDelay.
    static std::vector<float> echo(const std::vector<float>& played, std::size_t from,
                                   std::size_t n) {
        std::vector<float> out(n, 0.0f);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = 0; k < std::size(kTaps); ++k) {
                const std::size_t lag = kDelay + k * kSpacing;
                const std::size_t t = from + i;
                if (t >= lag && t - lag < played.size()) out[i] += kTaps[k] * played[t - lag];
            }
        return out;
    }
};

struct CallResult {
    std::vector<float> played;   // mono, as the speaker played it
    std::vector<float> echo;     // what reached the microphone from the speaker
    std::vector<float> mic;      // echo plus microphone noise
    std::vector<float> cleaned;  // the capture thread's processed frames
    std::uint64_t dropped = 0;   // far-end blocks the capture thread lost
    std::uint64_t missing = 0;   // far-end blocks it found late and replaced by silence
};

class EchoPathTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new sylde::test::TempDir();
        far_ = sylde::test::speech(*dir_, "far",
                                   "The quick brown fox jumps over the lazy dog. Please call me "
                                   "back when you get this message. We meet at noon in the old "
                                   "library on the hill.",
                                   "en", -3.0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // A call with both threads on fake devices; the test is the devices' clock and advances
    // it one 20 ms period at a time once both threads have kept up with the last one.
    CallResult run_call() {
        iotest::logger();
        auto host = pa::FakeHost::create();
        host->add_device(iotest::microphone("mic"));
        host->add_device(iotest::speaker("spk"));
        host->set_default_input("mic");
        host->set_default_output("spk");
        pa::HostTestAccess::set_current_host(host);

        auto packets = vanto::testing::raw_opus_encode(far_);
        EXPECT_TRUE(packets.has_value());
        if (!packets) return {};

        auto [controller, commands] = controller_channel();
        auto [events, event_rx] = event_channel();
        auto [session, session_rx] = session_input_channel();
        std::optional<PlaybackHandle> playback;
        {
            auto started = start_playback(PlaybackConfig{.output_device = std::nullopt,
                                                         .failure_sink = nullptr,
                                                         .jitter_min = 2,
                                                         .jitter_max = 10},
                                          std::make_unique<FlatMixer>());
            EXPECT_TRUE(started.has_value());
            if (!started) return {};
            playback.emplace(std::move(*started));
        }
        playback->send(PlaybackInput{PlaybackInput::AddVoice{kFarSsrc}});
        auto send_packet = [&](std::size_t k) {
            playback->send(
                PlaybackInput{PlaybackInput::VoicePacket{(*packets)[k], k + 1, kFarSsrc}});
        };
        // Two packets ahead, so that every period's block holds speech.
        send_packet(0);
        send_packet(1);

        auto record = std::make_shared<Recorded>();
        auto sink = make_capture_sink(events, controller);
        std::optional<CaptureHandle> capture;
        CaptureStart args{
            .gate_open = false,
            .ssrc = 1,
            .payload_type = 111,
            .opus = {},
            .input_device = std::nullopt,
            .sink = sink,
            .session = session,
            .reference = playback->reference(),
            .make_processor = [record] { return std::make_unique<TappedProcessor>(record); },
            .rtp = {}};
        EXPECT_TRUE(start_capture(capture, std::move(args)).has_value());
        EXPECT_TRUE(iotest::wait_until(
            [&] { return host->playing_count("mic") == 1 && host->playing_count("spk") == 1; }));

        CallResult r;
        std::mt19937 rng(11);
        std::normal_distribution<float> hiss(0.0f, 0.0003f);  // about -70 dBFS
        // Playback fills its queue ahead of the device (two blocks) before the first period.
        const auto& reference = *playback->reference();
        EXPECT_TRUE(iotest::wait_until([&] { return reference.published() >= 2; }, 20000));
        const std::uint64_t ahead = reference.published();
        const std::size_t steps = packets->size() - 2;
        for (std::size_t i = 0; i < steps; ++i) {
            send_packet(i + 2);
            auto echo = EchoPath::echo(r.played, i * kBlock, kBlock);
            std::vector<float> mic(kBlock);
            for (std::size_t k = 0; k < kBlock; ++k) mic[k] = echo[k] + hiss(rng);
            r.echo.insert(r.echo.end(), echo.begin(), echo.end());
            r.mic.insert(r.mic.end(), mic.begin(), mic.end());
            host->set_input_signal("mic", mic);
            host->advance(kBlock);
            const auto out = host->take_output("spk");
            for (std::size_t k = 0; k + 1 < out.size(); k += 2)
                r.played.push_back((out[k] + out[k + 1]) * 0.5f);
            // A patient device: the next period starts once playback has refilled its queue
            // and capture has cleaned this one.
            const bool kept_up = iotest::wait_until(
                [&] {
                    std::lock_guard lock(record->mutex);
                    return record->frames >= i + 1 && reference.published() >= ahead + i + 1;
                },
                20000);
            EXPECT_TRUE(kept_up) << "period " << i;
            if (!kept_up) break;
        }
        r.dropped = playback->reference()->dropped();
        r.missing = playback->reference()->missing();
        capture->running->store(false);
        host->advance(kBlock);
        playback.reset();
        iotest::wait_released(sink);
        EXPECT_TRUE(iotest::wait_until([&] { return host->stream_count("spk") == 0; }));
        pa::HostTestAccess::set_current_host(nullptr);
        std::lock_guard lock(record->mutex);
        r.cleaned = record->output;
        return r;
    }

    // The echo the module leaves when it gets the speaker's output block for block.
    static double aligned_erle(const CallResult& r, std::size_t from) {
        std::vector<float> out = r.mic;
        auto processor = VoiceProcessor::new_();
        const std::size_t n = std::min(out.size(), r.played.size()) / kBlock * kBlock;
        for (std::size_t at = 0; at < n; at += kBlock)
            processor->process(std::span(out).subspan(at, kBlock),
                               std::span<const float>(r.played).subspan(at, kBlock));
        return erle(r.echo, out, from, n);
    }

    static double erle(const std::vector<float>& echo, const std::vector<float>& out,
                       std::size_t from, std::size_t to) {
        to = std::min({to, echo.size(), out.size()});
        if (to <= from) return 0.0;
        return sylde::test::rms_db(std::span<const float>(echo).subspan(from, to - from)) -
               sylde::test::rms_db(std::span<const float>(out).subspan(from, to - from));
    }

    static sylde::test::TempDir* dir_;
    static std::vector<float> far_;
};
sylde::test::TempDir* EchoPathTest::dir_ = nullptr;
std::vector<float> EchoPathTest::far_;

}  // namespace

TEST_F(EchoPathTest, HandedOverFarEndCancelsAsWellAsTheAlignedOne) {
    ASSERT_GT(far_.size(), 48000u * 6) << "espeak-ng and sox must make test speech";
    struct Case {
        const char* name;
        unsigned load_threads;
    } cases[] = {
        {"idle", 0},
        {"loaded", 2 * std::max(1u, std::thread::hardware_concurrency())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CallResult r;
        {
            Load load(c.load_threads);
            r = run_call();
        }
        ASSERT_GT(r.cleaned.size(), 48000u * 6);
        const std::size_t from = 2 * 48000;  // after two seconds of adaptation
        const double through = erle(r.echo, r.cleaned, from, r.cleaned.size());
        const double aligned = aligned_erle(r, from);
        std::printf(
            "%s: ERLE through the hand-over %.1f dB, aligned %.1f dB; far-end blocks dropped "
            "%llu, missing %llu\n",
            c.name, through, aligned, static_cast<unsigned long long>(r.dropped),
            static_cast<unsigned long long>(r.missing));
        RecordProperty(std::string("erle_db_") + c.name, std::to_string(through));
        RecordProperty(std::string("aligned_erle_db_") + c.name, std::to_string(aligned));
        EXPECT_GT(aligned, 20.0) << "the echo path must be cancellable at all";
        EXPECT_GT(through, aligned - 3.0);
        // The device waits for both threads, so playback is never far enough ahead to drop,
        // and the block each period needs was published by the one before.
        EXPECT_EQ(r.dropped, 0u);
        EXPECT_EQ(r.missing, 0u);
    }
}

// The note recorder on its own thread: devices of the fake audio host (and one real ALSA file
// device) in, Ogg Opus notes out, read back by our reader and by opusinfo, oggz-validate and
// opusdec; levels, the waveform, the length cap and failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/thread.hpp"
#include "io_fixture.hpp"
#include "platform/audio/testing/fake.hpp"
#include "sylde/notes/recorder.hpp"
#include "vanto/ogg.hpp"

namespace sylde::notes {
namespace {

namespace pa = tavro::platform::audio;
using tavro::log::Level;

// The espeak text behind the speech signals here. Its pauses between words matter: the first test
// expects some levels marked as speaking and some not.
constexpr const char* kSpeech = "record a short voice note for the team, then play it back";

// Collects what the recorder reports. deliver() runs on the recorder thread while the test thread
// reads, so both sides go through the mutex.
class EventLog final : public RecorderSink {
  public:
    void deliver(const RecorderEvent& event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    // Returns a copy made under the lock, so callers walk a snapshot while the recorder keeps
    // adding. levels() and count() take the lock only through this method; locking it themselves
    // as well would deadlock, since std::mutex is not recursive.
    std::vector<RecorderEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<RecorderEvent::Level> levels() const {
        std::vector<RecorderEvent::Level> out;
        for (const auto& e : events())
            if (auto* l = std::get_if<RecorderEvent::Level>(&e.event)) out.push_back(*l);
        return out;
    }
    template <typename T>
    std::size_t count() const {
        std::size_t n = 0;
        for (const auto& e : events()) n += std::holds_alternative<T>(e.event);
        return n;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<RecorderEvent> events_;
};

// Leaves frames as they are and counts them, so a test knows how far the recorder got.
struct Counting final : VoiceProcessing {
    // The counter is shared because the processor is created and owned on the recorder thread,
    // while feed() polls the same number from the test thread.
    explicit Counting(std::shared_ptr<std::atomic<std::size_t>> n) : frames(std::move(n)) {}
    void process(std::span<float>, std::span<const float>) override { frames->fetch_add(1); }
    std::shared_ptr<std::atomic<std::size_t>> frames;
};

// The test's end of a running recorder. Clearing `running` asks it to stop, and `outcome` delivers
// the note or the error. `frames` moves only with the Counting processor, so after start(device,
// true) it stays 0 and feed() would time out.
struct Recording {
    tavro::Receiver<RecordingOutcome> outcome;
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<EventLog> sink;
    std::shared_ptr<std::atomic<std::size_t>> frames;
};

// Starts a "voice-note-record" thread on the device, as the start command does.
Recording start(const std::string& device, bool real_processor = false) {
    auto opened = open_input_device(device);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only leave functions that
    // return void.
    EXPECT_TRUE(opened.has_value()) << device;
    // The config is read before the opened device is moved into the run below.
    auto config = opened->handle->default_input_config();
    EXPECT_TRUE(config.has_value());
    auto [tx, rx] = tavro::channel<RecordingOutcome>();
    auto frames = std::make_shared<std::atomic<std::size_t>>(0);
    RecorderRun run{std::move(tx), std::move(*opened),
                    *config,       std::make_shared<EventLog>(),
                    device,        std::make_shared<std::atomic<bool>>(true),
                    nullptr,       {}};
    if (!real_processor)
        run.make_processor = [frames] { return std::make_unique<Counting>(frames); };
    // The flag and the sink are copied out while `run` still owns them, since the next line moves
    // it away. The downcast holds because the sink was created as an EventLog just above.
    Recording r{std::move(rx), run.running, std::static_pointer_cast<EventLog>(run.sink), frames};
    // The run sits behind a shared_ptr because a plain lambda sees its by-value captures as const
    // and could not move the run out. Through the pointer it can.
    auto shared = std::make_shared<RecorderRun>(std::move(run));
    auto thread = tavro::spawn_thread("voice-note-record",
                                      [shared] { recorder_thread_main(std::move(*shared)); });
    EXPECT_TRUE(thread.has_value());
    // Nobody joins this thread. Tests notice its end through the outcome channel or by waiting
    // until it has released the sink.
    thread->detach();
    return r;
}

// Ends a recording the way a user's stop does: clear the flag, then wait for the result. If none
// comes within 30 seconds the caller gets an internal error, so its own ASSERT fails cleanly
// instead of reading an empty optional.
RecordingOutcome stop(Recording& r) {
    r.running->store(false);
    auto outcome = r.outcome.recv_for(std::chrono::seconds(30));
    EXPECT_TRUE(outcome.has_value()) << "the recorder sends one outcome";
    if (!outcome) return std::unexpected(VoiceError::internal("no outcome"));
    EXPECT_FALSE(r.outcome.recv_for(std::chrono::seconds(5)).has_value()) << "and then ends";
    return std::move(*outcome);
}

// Quotes a path for the shell command lines given to iotest::run, so that spaces in it do not
// split the argument.
std::string q(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

// The stream closes on return, so the file is complete before an external tool opens it.
void write_bytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

class RecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        iotest::logger();
        // Tests count exact numbers of log lines, so lines from earlier tests must not be left
        // over.
        iotest::clear_log();
        host = pa::FakeHost::create();
        host->add_device(iotest::microphone("mic", pa::SampleFormat::F32, 48000, 1));
        host->add_device(iotest::microphone("mic44", pa::SampleFormat::I16, 44100, 2));
        host->set_default_input("mic");
        pa::HostTestAccess::set_current_host(host);
    }
    void TearDown() override { pa::HostTestAccess::set_current_host(nullptr); }

    // Called before audio is fed, so that the clock of the fake device moves only once the
    // recorder's stream is playing.
    void wait_streams(const std::string& device) {
        ASSERT_TRUE(iotest::wait_until([&] { return host->playing_count(device) == 1; }));
    }
    // Feeds `frames` 20 ms frames' worth of device audio in steps (100 ms unless given; the
    // ring holds 500 ms), each time waiting until the recorder has handled all but `slack` of
    // the 48 kHz frames fed so far.
    void feed(const Recording& r, std::uint32_t rate, std::size_t frames, std::size_t slack = 0,
              std::size_t step_frames = 5) {
        // Counting from the current value lets a test feed several times. A second feed of 10
        // frames after a first one starts at 10 and waits for 15, then 20.
        const std::size_t before = r.frames->load();
        for (std::size_t done = 0; done < frames;) {
            const std::size_t step = std::min<std::size_t>(step_frames, frames - done);
            // The device's own sample count for the step: 48000 / 50 * 5 = 4800 samples, or 44100
            // / 50 * 5 = 4410. Both rates divide by 50 exactly, so no samples are lost to
            // rounding.
            host->advance(static_cast<std::uint32_t>(rate / 50 * step));
            done += step;
            ASSERT_TRUE(iotest::wait_until(
                [&] { return r.frames->load() + slack >= before + done; }, 20000))
                << "recorder at " << r.frames->load() << " of " << before + done;
        }
    }

    std::shared_ptr<pa::FakeHost> host;
};

// The expected waveform byte of each bin, from the frames' RMS in double precision.
std::vector<double> expected_waveform(std::span<const float> signal, std::size_t frames) {
    // With no more bins than frames, each bin receives at least one frame and the division by
    // count below is never by zero. For 70 frames there are 64 bins: frames 0 and 1 fall in bin 0,
    // frame 2 in bin 1 (128 / 70) and frame 69 in bin 63. The signal must not be all silence, as
    // its peak is a divisor.
    const std::size_t bins = std::min<std::size_t>(frames, 64);
    std::vector<double> sum(bins, 0.0);
    std::vector<int> count(bins, 0);
    for (std::size_t f = 0; f < frames; ++f) {
        const auto bin = f * bins / frames;
        sum[bin] += iotest::rms(signal.subspan(f * 960, 960));
        ++count[bin];
    }
    double peak = 0.0;
    // The loop does two jobs: it turns each sum into the bin's mean and finds the largest mean.
    for (std::size_t b = 0; b < bins; ++b) peak = std::max(peak, sum[b] /= count[b]);
    std::vector<double> out(bins);
    // The square root lifts quiet parts: a bin at a quarter of the peak gives 0.5 * 255 = 127.5,
    // and the peak itself gives 255.
    for (std::size_t b = 0; b < bins; ++b) out[b] = std::sqrt(sum[b] / peak) * 255.0;
    return out;
}

TEST_F(RecorderTest, SpeechBecomesANoteThatIndependentReadersAcceptAndWhoseWaveformFollowsIt) {
    auto voice = iotest::speech(kSpeech, 48000, 1, 0.05f);
    // Whole frames, rounded down to a multiple of five so that the last level report is complete.
    // For 157000 samples that is 163 frames, then 160.
    const std::size_t frames = voice.size() / 960 / 5 * 5;
    ASSERT_GT(frames, 100u);
    host->set_input_signal("mic", voice);
    auto r = start("alsa:mic");
    wait_streams("mic");
    EXPECT_EQ(host->last_stream_config("mic")->buffer_frames, 960u);
    feed(r, 48000, frames);
    auto outcome = stop(r);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(outcome->duration_ms, 20 * frames);
    // Polled, because the line is written by the recorder thread.
    EXPECT_TRUE(iotest::wait_until([&] {
        return iotest::count_lines(Level::Info, "voice note recorded: " +
                                                    std::to_string(20 * frames) + " ms in ") == 1;
    }));

    // Levels every fifth frame: time so far and the loudest of the five.
    const auto levels = r.sink->levels();
    ASSERT_EQ(levels.size(), frames / 5);
    std::size_t speaking = 0;
    for (std::size_t k = 0; k < levels.size(); ++k) {
        // The time is the start of the group's last frame: frames 0 to 4 report 80 ms, frames 5 to
        // 9 report 180 ms.
        EXPECT_EQ(levels[k].elapsed_ms, 80 + 100 * k);
        double loudest = -200.0;
        for (std::size_t f = 5 * k; f < 5 * k + 5; ++f)
            loudest =
                std::max(loudest, iotest::db(iotest::rms(std::span(voice).subspan(f * 960, 960))));
        // The measured loudness is rounded and clamped to the -127 to 0 range as the report is;
        // the tolerance of 1 absorbs a value rounding the other way.
        EXPECT_NEAR(levels[k].dbov, std::clamp(std::round(loudest), -127.0, 0.0), 1.0) << k;
        EXPECT_EQ(levels[k].speaking, levels[k].dbov >= -54);
        speaking += levels[k].speaking;
    }
    EXPECT_GT(speaking, levels.size() / 2);
    EXPECT_LT(speaking, levels.size());  // the pauses between words

    // The waveform is the speech's envelope.
    ASSERT_EQ(outcome->waveform.size(), 64u);
    const auto expected = expected_waveform(voice, frames);
    for (std::size_t b = 0; b < 64; ++b)
        EXPECT_NEAR(outcome->waveform[b], expected[b], 2.0) << "bin " << b;

    // The note: our reader, then opusinfo, oggz-validate and opusdec.
    auto note = vanto::ogg::read_ogg_opus(outcome->bytes);
    ASSERT_TRUE(note.has_value()) << note.error().text();
    ASSERT_EQ(note->packets.size(), frames);
    EXPECT_GT(note->pre_skip, 0);
    EXPECT_LT(note->pre_skip, 960);
    // The decoder drops the first pre_skip samples, so the playable length is a little below
    // duration_ms, which counts whole frames. With 160 frames and a pre-skip of 312 it is 153600 -
    // 312 = 153288 samples.
    EXPECT_EQ(note->total_samples, frames * 960 - note->pre_skip);
    const auto dir = iotest::temp_dir();
    const auto file = dir / "recorded.opus";
    const auto raw = dir / "recorded.f32";
    write_bytes(file, outcome->bytes);
    EXPECT_EQ(iotest::run("oggz-validate " + q(file)), 0);
    EXPECT_EQ(iotest::run("opusinfo " + q(file)), 0);
    ASSERT_EQ(iotest::run("opusdec --quiet --float --rate 48000 " + q(file) + " " + q(raw)), 0);
    EXPECT_EQ(std::filesystem::file_size(raw), note->total_samples * sizeof(float));
    // Opus is lossy, so the loudness is compared and not the samples.
    EXPECT_NEAR(iotest::db(iotest::sox_rms(raw, 48000, 1)),
                iotest::db(iotest::rms(std::span(voice).first(frames * 960))), 2.0);
    // Waits for the detached recorder thread to let go of the sink before the test ends.
    iotest::wait_released(r.sink);
}

TEST_F(RecorderTest, A44kStereoDeviceIsConvertedTo48kMono) {
    const auto voice = iotest::speech(kSpeech, 44100, 2, 0.05f);
    host->set_input_signal("mic44", voice);
    auto r = start("alsa:mic44");
    wait_streams("mic44");
    EXPECT_EQ(host->last_stream_config("mic44")->buffer_frames, 882u);
    // The signal interleaves two channels, and 882 samples per channel are 20 ms at 44.1 kHz.
    const std::size_t chunks = voice.size() / 2 / 882;
    // The converter holds back a few samples, so the last frame may not be complete yet. Without
    // the slack of one, feed() would wait for a frame that needs more input.
    feed(r, 44100, chunks, 1);
    auto outcome = stop(r);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    // One 48 kHz frame per 882-sample chunk, but for the converter's few samples of delay.
    EXPECT_GE(outcome->duration_ms, 20 * (chunks - 1));
    EXPECT_LE(outcome->duration_ms, 20 * chunks);
    auto note = vanto::ogg::read_ogg_opus(outcome->bytes);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->packets.size(), outcome->duration_ms / 20);
    const auto file = iotest::temp_dir() / "recorded44.opus";
    const auto raw = iotest::temp_dir() / "recorded44.f32";
    write_bytes(file, outcome->bytes);
    // The note is coded at 48 kHz, but its header keeps the device's rate. The status of a
    // pipeline is that of grep, so 0 means the line was found.
    const auto info =
        iotest::run("opusinfo " + q(file) + " | grep -q 'Original sample rate: 44100 Hz'");
    EXPECT_EQ(info, 0);
    ASSERT_EQ(iotest::run("opusdec --quiet --float --rate 48000 " + q(file) + " " + q(raw)), 0);
    EXPECT_NEAR(iotest::db(iotest::sox_rms(raw, 48000, 1)), iotest::db(0.05), 2.0);
}

// A processor slower than real time, as a busy machine makes it.
struct Slow final : VoiceProcessing {
    // Each 20 ms frame costs at least 30 ms. During the 2.4 s of feeding at most about 80 of the
    // 120 frames get done, which leaves some 40 frames, or 800 ms, waiting.
    explicit Slow(std::shared_ptr<std::atomic<std::size_t>> n) : frames(std::move(n)) {}
    void process(std::span<float>, std::span<const float>) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        frames->fetch_add(1);
    }
    std::shared_ptr<std::atomic<std::size_t>> frames;
};

TEST_F(RecorderTest, ARecorderBehindTheDeviceLosesNothingAndFinishesAtTheStop) {
    // 2.4 s of sound made in real time, 20 ms per period, while each frame takes 30 ms to
    // clean: the recorder falls most of a second behind.
    constexpr std::size_t kPeriods = 120;
    host->set_input_signal("mic", iotest::speech(kSpeech, 48000, 1, 0.05f));
    auto frames = std::make_shared<std::atomic<std::size_t>>(0);
    auto opened = open_input_device("alsa:mic");
    ASSERT_TRUE(opened.has_value());
    auto config = opened->handle->default_input_config();
    ASSERT_TRUE(config.has_value());
    auto [tx, rx] = tavro::channel<RecordingOutcome>();
    auto running = std::make_shared<std::atomic<bool>>(true);
    // Built by hand because start() can only install Counting or leave the factory null.
    auto run = std::make_shared<RecorderRun>(
        RecorderRun{std::move(tx),
                    std::move(*opened),
                    *config,
                    std::make_shared<EventLog>(),
                    std::nullopt,
                    running,
                    [frames] { return std::make_unique<Slow>(frames); },
                    {}});
    auto thread =
        tavro::spawn_thread("voice-note-record", [run] { recorder_thread_main(std::move(*run)); });
    ASSERT_TRUE(thread.has_value());
    thread->detach();
    wait_streams("mic");
    auto next = std::chrono::steady_clock::now();
    for (std::size_t p = 0; p < kPeriods; ++p) {
        host->advance(960);
        // Sleeping until fixed points in time keeps the average period at 20 ms, as late wake-ups
        // do not add up.
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    // A backlog of more than 25 frames exceeds the 500 ms ring. Since the test also expects no
    // loss, the waiting audio has to be held somewhere besides the ring.
    EXPECT_LT(frames->load(), kPeriods - 25) << "behind by more than 500 ms";
    // The stop comes with frames still waiting; they must all be processed before the outcome is
    // sent, hence the longer wait.
    running->store(false);
    auto outcome = rx.recv_for(std::chrono::seconds(60));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << outcome->error().to_string();
    EXPECT_EQ((*outcome)->duration_ms, 20 * kPeriods) << "every period the device delivered";
    EXPECT_EQ(frames->load(), kPeriods);
    auto note = vanto::ogg::read_ogg_opus((*outcome)->bytes);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->packets.size(), kPeriods);
}

TEST_F(RecorderTest, ShortAndSilentRecordings) {
    struct Case {
        const char* name;
        std::size_t frames;
    };
    // The cases sit around the level interval and the waveform size: 0 frames give an empty
    // waveform, 4 frames no level, 5 frames exactly one, and 70 frames 14 levels and a waveform
    // capped at 64 bytes.
    for (const Case c : {Case{"stopped before the first frame", 0}, Case{"four frames", 4},
                         Case{"five frames", 5}, Case{"silence", 70}}) {
        SCOPED_TRACE(c.name);
        host->set_input_signal("mic", std::vector<float>(c.frames * 960, 0.0f));
        auto r = start("alsa:mic");
        wait_streams("mic");
        if (c.frames > 0) feed(r, 48000, c.frames);
        auto outcome = stop(r);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->duration_ms, 20 * c.frames);
        // Silence has no peak to scale by, and must still give zeros.
        EXPECT_EQ(outcome->waveform,
                  std::vector<std::uint8_t>(std::min<std::size_t>(c.frames, 64), 0));
        const auto levels = r.sink->levels();
        ASSERT_EQ(levels.size(), c.frames / 5);
        for (std::size_t k = 0; k < levels.size(); ++k)
            EXPECT_EQ(levels[k], (RecorderEvent::Level{static_cast<std::uint32_t>(80 + 100 * k),
                                                       -127, false}));
        auto note = vanto::ogg::read_ogg_opus(outcome->bytes);
        ASSERT_TRUE(note.has_value()) << note.error().text();
        EXPECT_EQ(note->packets.size(), c.frames);
        const auto file = iotest::temp_dir() / "short.opus";
        write_bytes(file, outcome->bytes);
        EXPECT_EQ(iotest::run("oggz-validate " + q(file)), 0);
        iotest::wait_released(r.sink);
    }
}

TEST_F(RecorderTest, TheLengthCapEndsTheNoteAtThreeHundredSeconds) {
    // A tone, so that every frame encodes to a real packet.
    std::vector<float> tone(48000 * 302);
    // 220 Hz completes whole cycles in a second, so wrapping the index at 48000 leaves no jump in
    // the tone and keeps the float argument small enough to stay precise.
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] =
            0.1f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i % 48000) / 48000.0f);
    host->set_input_signal("mic", tone);
    auto r = start("alsa:mic");
    wait_streams("mic");
    // Steps of 20 frames are 400 ms, which still fits the ring and needs a quarter of the waits.
    feed(r, 48000, kRecorderFrameCap, 0, 20);
    ASSERT_TRUE(iotest::wait_until([&] { return !r.running->load(); }))
        << "the recorder clears the running flag itself";
    // This extra second must not lengthen the note, which stays at 15000 frames of 20 ms.
    host->advance(48000);  // audio after the cap
    auto outcome = r.outcome.recv_for(std::chrono::seconds(30));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ((*outcome)->duration_ms, 300000u);
    EXPECT_EQ(r.sink->count<RecorderEvent::Full>(), 1u);
    EXPECT_EQ(r.sink->levels().size(), 3000u);
    // Full comes after the last of the 3000 levels, one per five frames.
    EXPECT_TRUE(std::holds_alternative<RecorderEvent::Full>(r.sink->events().back().event));
    auto note = vanto::ogg::read_ogg_opus((*outcome)->bytes);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->packets.size(), 15000u);
    EXPECT_EQ((*outcome)->waveform.size(), 64u);
}

TEST_F(RecorderTest, SetUpFailuresAreTheOutcomeAndAreLoggedOnce) {
    auto failing = iotest::microphone("failing", pa::SampleFormat::F32, 48000, 1);
    failing.build_error =
        pa::AudioError{pa::ErrorKind::DeviceBusy, "open failing: Device or resource busy"};
    host->add_device(failing);
    auto unstartable = iotest::microphone("unstartable", pa::SampleFormat::F32, 48000, 1);
    // With no message of its own, the error is reported with the standard text of its kind, as the
    // third case expects.
    unstartable.play_error = pa::AudioError{pa::ErrorKind::DeviceNotAvailable, std::nullopt};
    host->add_device(unstartable);
    host->add_device(iotest::microphone("mic32", pa::SampleFormat::I32, 48000, 1));
    struct Case {
        const char* device;
        std::string text;
    };
    const Case cases[] = {
        {"alsa:mic32", "audio device error: unsupported input sample format I32"},
        {"alsa:failing", "audio device error: input stream: open failing: Device or resource busy"},
        {"alsa:unstartable",
         "audio device error: input start: The requested audio device is not available. It may "
         "have been disconnected."},
    };
    // Each device fails at a different stage: sample format, opening the stream, starting it. The
    // outcome arrives although nobody clears the running flag.
    for (const auto& c : cases) {
        iotest::clear_log();
        auto r = start(c.device);
        auto outcome = r.outcome.recv_for(std::chrono::seconds(10));
        ASSERT_TRUE(outcome.has_value()) << c.device;
        ASSERT_FALSE(outcome->has_value()) << c.device;
        EXPECT_EQ(outcome->error().kind(), VoiceError::Kind::Device);
        EXPECT_EQ(outcome->error().to_string(), c.text);
        // Read without polling, so the recorder has to log the failure before it sends the
        // outcome.
        EXPECT_EQ(iotest::count_lines(Level::Error, "voice note recording failed: " + c.text), 1u);
        // A failure during set-up is told through the outcome alone, with no Failed event.
        EXPECT_TRUE(r.sink->events().empty()) << c.device;
        EXPECT_EQ(r.frames->load(), 0u);
    }
    EXPECT_EQ(lookahead_out_of_range().to_string(), "audio codec error: lookahead out of range");
}

TEST_F(RecorderTest, AnUnderrunIsLoggedButALostDeviceEndsTheRecording) {
    host->set_input_signal("mic", iotest::speech(kSpeech, 48000, 1, 0.05f));
    auto r = start("alsa:mic");
    wait_streams("mic");
    feed(r, 48000, 10);
    host->inject_error("mic", pa::AudioError{pa::ErrorKind::Xrun, std::nullopt});
    // This second feed succeeds only if the recorder keeps processing after the underrun. Ten
    // frames before and ten after make four levels.
    feed(r, 48000, 10);
    // A frame's level reaches the sink just after the frame is counted.
    EXPECT_TRUE(iotest::wait_until([&] { return r.sink->events().size() >= 4; }));
    EXPECT_EQ(r.sink->events().size(), 4u);
    EXPECT_EQ(r.sink->count<RecorderEvent::Failed>(), 0u);
    EXPECT_EQ(iotest::count_lines(Level::Info, "voice note capture: "), 1u);

    host->inject_error("mic", pa::AudioError{pa::ErrorKind::DeviceNotAvailable, std::nullopt});
    auto outcome = r.outcome.recv_for(std::chrono::seconds(10));
    ASSERT_TRUE(outcome.has_value()) << "the recorder ends by itself";
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().to_string(), "audio device error: the microphone stopped");
    // The event carries the device's own message, while the outcome above has the general one.
    const auto failed = r.sink->events().back();
    ASSERT_TRUE(std::holds_alternative<RecorderEvent::Failed>(failed.event));
    EXPECT_EQ(std::get<RecorderEvent::Failed>(failed.event).message,
              "The requested audio device is not available. It may have been disconnected.");
    EXPECT_EQ(iotest::count_lines(Level::Error, "voice note capture stream error: "), 1u);
    EXPECT_EQ(iotest::count_lines(
                  Level::Error,
                  "voice note recording failed: audio device error: the microphone stopped"),
              1u);
    EXPECT_TRUE(r.running->load()) << "only the application clears the flag then";
    iotest::wait_released(r.sink);
}

// ---- through real ALSA ----------------------------------------------------------

TEST(RecorderAlsa, EspeakSpeechFromAnAlsaFileDeviceBecomesANote) {
    iotest::logger();
    const auto dir = iotest::temp_dir();
    auto voice = iotest::speech(kSpeech, 48000, 1, 0.05f);
    // 19200 samples are 0.4 s, or 20 frames, which is exactly four level reports.
    voice.resize(std::min<std::size_t>(voice.size(), 19200));  // fits the 0.5 s ring
    {
        // The enclosing block closes both files, so their contents are on disk before ALSA reads
        // them.
        std::ofstream f(dir / "note-mic.f32", std::ios::binary);
        f.write(reinterpret_cast<const char*>(voice.data()),
                static_cast<std::streamsize>(voice.size() * 4));
        std::ofstream rc(dir / "note-asoundrc");
        // A file plugin over the null device: what is captured comes from infile as raw samples,
        // and the hint lists the device as an input.
        rc << "pcm.tavro_note_mic {\n type file\n slave.pcm null\n file \"/dev/null\"\n infile \""
           << (dir / "note-mic.f32").string()
           << "\"\n format raw\n hint { show on description \"Note Mic|IOIDInput\" }\n}\n";
    }
    // ALSA loads the files of this colon-separated list in order, so the test's device is added to
    // the system's configuration. It has to be set before the device is opened.
    const std::string path = "/usr/share/alsa/alsa.conf:" + (dir / "note-asoundrc").string();
    ::setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    pa::HostTestAccess::set_current_host(pa::alsa_host());

    auto r = start("alsa:tavro_note_mic", true);
    // The real processor does not count frames, so progress is read from the levels. Four of them
    // mean that all 20 frames of speech have passed.
    ASSERT_TRUE(iotest::wait_until([&] { return r.sink->levels().size() >= 4; }, 20000));
    auto outcome = stop(r);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_GE(outcome->duration_ms, 400u);
    ASSERT_FALSE(outcome->waveform.empty());
    // The waveform is scaled to its loudest bin, so any recording with sound in it reaches 255.
    EXPECT_EQ(*std::max_element(outcome->waveform.begin(), outcome->waveform.end()), 255);
    const auto file = dir / "alsa-note.opus";
    const auto raw = dir / "alsa-note.f32";
    write_bytes(file, outcome->bytes);
    EXPECT_EQ(iotest::run("oggz-validate " + q(file)), 0);
    ASSERT_EQ(iotest::run("opusdec --quiet --float --rate 48000 " + q(file) + " " + q(raw)), 0);
    const auto decoded = iotest::read_f32(raw);
    // One frame less than was recorded, to allow for the pre-skip that the decoder removes.
    ASSERT_GE(decoded.size(), 19200u - 960u);
    // The speech is there, cleaned by the voice processor but not lost.
    EXPECT_GT(iotest::rms(std::span(decoded).first(19200 - 960)), 0.005);
    pa::HostTestAccess::set_current_host(nullptr);
}

}  // namespace
}  // namespace sylde::notes

// The capture engine without a device, and the capture thread: device samples in, Opus
// packets out, checked by decoding them with libopus itself; levels, the transmit gate,
// restarts and failures.

#include <gtest/gtest.h>
#include <opus.h>

#include <filesystem>
#include <fstream>

#include "base/testing/thread_stats.hpp"
#include "io_fixture.hpp"
#include "platform/audio/testing/fake.hpp"
#include "sylde/audio/capture.hpp"
#include "sylde/call/sinks.hpp"
#include "sylde/core/queues.hpp"
#include "vanto/testing/raw_opus.hpp"

using namespace sylde;
namespace pa = tavro::platform::audio;
using tavro::log::Level;

namespace {

// Spoken at 48 kHz mono or 44.1 kHz stereo, depending on the device under test. It has to last
// over a second to give the level checks enough frames.
constexpr const char* kSpeech = "the quick brown fox jumps over the lazy dog";

// Leaves the frame as it is, so levels and packet counts depend on the device path and the encoder
// alone.
struct PassThrough final : VoiceProcessing {
    void process(std::span<float>, std::span<const float>) override {}
};

using iotest::microphone;

// Decodes packets with libopus directly and returns the concatenated 48 kHz signal.
std::vector<float> decode_all(const std::vector<SessionInput::AudioFrame>& frames) {
    std::vector<vanto::testing::Packet> packets;
    for (const auto& f : frames) packets.push_back(f.payload);
    auto decoded = vanto::testing::raw_opus_decode(packets);
    EXPECT_TRUE(decoded.has_value()) << "libopus error " << (decoded ? 0 : decoded.error());
    // A decoding error is recorded without ending the test, and the caller gets an empty signal.
    return decoded.value_or(std::vector<float>{});
}

// Runs the real capture thread against a fake host. A test moves the device clock with
// host->advance(); audio packets then arrive on session_rx, level reports on events and failure
// commands on commands. The thread works on its own time, so the helpers wait for a state or a
// packet count instead of assuming that a delivery has been processed.
class CaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        iotest::logger();
        host = pa::FakeHost::create();
        host->add_device(microphone("mic", pa::SampleFormat::F32, 48000, 1));
        host->add_device(microphone("mic44", pa::SampleFormat::I16, 44100, 2));
        // Its I32 format is one that capture refuses; the device failure test relies on that.
        host->add_device(microphone("mic32", pa::SampleFormat::I32, 48000, 1));
        host->set_default_input("mic");
        // Has to come before a start, so that capture opens its devices on this host and not on a
        // real one.
        pa::HostTestAccess::set_current_host(host);
        auto [h, c] = controller_channel();
        handle.emplace(std::move(h));
        commands.emplace(std::move(c));
        auto [e, er] = event_channel();
        events.emplace(std::move(er));
        // The sink takes the event sender and gets the controller handle as well, so levels and
        // failures both leave the thread through it.
        sink = make_capture_sink(std::move(e), *handle);
        auto [s, sr] = session_input_channel();
        session.emplace(std::move(s));
        session_rx.emplace(std::move(sr));
    }
    void TearDown() override {
        // The order matters: stop the run, wait until the sink is released, and only then take the
        // host away, so that no capture thread is still using it. The handle is empty if no run
        // was started through it.
        if (capture) capture->stop();
        iotest::wait_released(sink);
        pa::HostTestAccess::set_current_host(nullptr);
    }

    // Arguments for a run with an open gate. The session sender and the sink stay with the
    // fixture, so one test can start several runs into the same queues. The rtp share is left
    // empty; a test sets it to continue the numbering of an earlier run whose handle is gone.
    CaptureStart start_args(std::optional<std::string> device, bool passthrough,
                            std::uint32_t ssrc = 0x1234) {
        CaptureStart s{.gate_open = true,
                       .ssrc = ssrc,
                       .payload_type = 111,
                       .opus = {},
                       .input_device = std::move(device),
                       .sink = sink,
                       .session = *session,
                       .reference = make_render_reference(),
                       .make_processor = {},
                       .rtp = {}};
        // Otherwise the factory stays empty and the choice of a processor is left to
        // start_capture.
        if (passthrough) s.make_processor = [] { return std::make_unique<PassThrough>(); };
        return s;
    }

    // Advances the device 20 ms at a time and collects the frames that come out.
    std::vector<SessionInput::AudioFrame> pump(const std::string& device,
                                               std::size_t frames_per_step, std::size_t steps,
                                               std::size_t expect_packets) {
        // After step i the device has delivered i + 1 pieces, but the wait is only for i packets.
        // The thread may thus lag by one piece, for instance when a resampler holds samples back,
        // without stalling the loop. With 3 steps and 3 packets expected, the waits are for 0, 1
        // and 2, and the last collect waits for the third.
        std::vector<SessionInput::AudioFrame> got;
        for (std::size_t i = 0; i < steps; ++i) {
            host->advance(static_cast<std::uint32_t>(frames_per_step));
            // Keep pace with the thread (a device delivers in real time; the ring holds 0.5 s).
            collect(got, std::min(i, expect_packets));
            (void)device;
        }
        collect(got, expect_packets);
        return got;
    }
    // Waits up to two seconds for each message while fewer than `until` frames are in, then takes
    // only what is already queued. With `until` at 0 it never waits. On a time-out it returns
    // short, and the caller's size check reports it.
    void collect(std::vector<SessionInput::AudioFrame>& got, std::size_t until) {
        for (;;) {
            auto m = got.size() < until ? session_rx->recv_for(std::chrono::seconds(2))
                                        : session_rx->try_recv();
            if (!m) return;
            // Other session inputs are read and dropped, and don't count towards `until`.
            if (auto* f = std::get_if<SessionInput::AudioFrame>(&m->input))
                got.push_back(std::move(*f));
        }
    }
    // Empties the event queue and drops other kinds of event, so a caller that polls has to add up
    // the results itself.
    std::vector<SelfLevelEvent> levels() {
        std::vector<SelfLevelEvent> out;
        while (auto e = events->try_recv())
            if (auto* l = std::get_if<SelfLevelEvent>(&*e)) out.push_back(*l);
        return out;
    }
    // `built` counts every stream made on the device so far, for example 2 after one restart.
    // Requiring a single stream that is also playing makes sure the old run's is gone; otherwise
    // the next advance could feed the wrong thread.
    void wait_replaced(std::size_t built) {
        ASSERT_TRUE(iotest::wait_until([&] {
            return host->streams_built("mic") == built && host->stream_count("mic") == 1 &&
                   host->playing_count("mic") == 1;
        }));
    }
    // The stream is opened on the capture thread, after start_capture has returned. Samples
    // delivered before it plays would be lost to the test.
    void wait_streams(const std::string& device) {
        ASSERT_TRUE(iotest::wait_until([&] { return host->playing_count(device) == 1; }));
    }

    std::shared_ptr<pa::FakeHost> host;
    std::optional<ControllerHandle> handle;
    std::optional<CommandReceiver> commands;
    std::optional<tavro::Receiver<VoiceEvent>> events;
    std::shared_ptr<CaptureSink> sink;
    // Kept for the whole test, so the session channel stays open between runs.
    std::optional<SessionSender> session;
    std::optional<tavro::Receiver<SessionInput>> session_rx;
    // The current run. A further start on it replaces the run, and a failed start leaves it empty.
    std::optional<CaptureHandle> capture;
};

}  // namespace

TEST_F(CaptureTest, SpeechBecomesOpusThatDecodesBackAtTheSameLevel) {
    const auto voice = iotest::speech(kSpeech, 48000, 1, 0.05f);  // -26 dBFS
    ASSERT_GT(voice.size(), 48000u);
    host->set_input_signal("mic", voice);
    ASSERT_TRUE(start_capture(capture, start_args(std::nullopt, false)).has_value());
    wait_streams("mic");
    // 960 samples are 20 ms at 48 kHz, the length of one packet.
    EXPECT_EQ(host->last_stream_config("mic")->buffer_frames, 960u);

    // Whole frames only; the division drops a shorter rest, which would never fill a packet.
    const std::size_t n = voice.size() / 960;
    auto frames = pump("mic", 960, n, n);
    ASSERT_EQ(frames.size(), n);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Sequence numbers start at 1 and RTP time at 0, in steps of 960 samples: the third frame
        // (i = 2) has number 3 and time 1920.
        ASSERT_EQ(frames[i].seq_no, i + 1);
        ASSERT_EQ(frames[i].rtp_time, i * 960);
        ASSERT_EQ(frames[i].ssrc, 0x1234u);
        ASSERT_EQ(frames[i].pt, 111);
        // The voice flag is the level compared with -54 dBov, with the limit itself counting as
        // voice.
        ASSERT_EQ(frames[i].voice, frames[i].level >= -54);
        ASSERT_LE(frames[i].payload.size(), 4000u);
    }
    const auto decoded = decode_all(frames);
    // Only the part of the input that was sent as packets is measured, since the unsent rest would
    // shift the average.
    const double in_db = iotest::db(iotest::rms(std::span(voice).subspan(0, n * 960)));
    const double out_db = iotest::db(iotest::rms(decoded));
    EXPECT_NEAR(out_db, in_db, 3.0) << "decoded speech level";
    std::size_t voiced = 0;
    for (auto& f : frames) voiced += f.voice;
    EXPECT_GT(voiced, n / 2);

    auto reports = levels();
    // One report for every five frames, which is each 100 ms; an incomplete group gives none. 52
    // frames would give 10 reports.
    EXPECT_EQ(reports.size(), n / 5);
    std::size_t speaking = 0;
    for (auto& r : reports) speaking += r.speaking;
    EXPECT_GT(speaking, reports.size() / 2);
}

// The signal is interleaved stereo at 44.1 kHz, so 20 ms are 882 sample pairs, and the packets
// must still come out as 48 kHz mono at the same level.
TEST_F(CaptureTest, A44kStereo16BitDeviceIsResampledTo48kMono) {
    const auto voice = iotest::speech(kSpeech, 44100, 2, 0.05f);
    host->set_input_signal("mic44", voice);
    ASSERT_TRUE(start_capture(capture, start_args("alsa:mic44", true)).has_value());
    wait_streams("mic44");
    EXPECT_EQ(host->last_stream_config("mic44")->buffer_frames, 882u);
    // Halved for the two channels, then divided into 20 ms pieces: 88200 values are 44100 pairs,
    // or 50 steps.
    const std::size_t steps = voice.size() / 2 / 882;
    // The resampler may keep back the end of its input, so the last packet may not come. The wait
    // is for one packet fewer than the steps, and either count is accepted below.
    auto frames = pump("mic44", 882, steps, steps - 1);
    ASSERT_GE(frames.size(), steps - 1);
    ASSERT_LE(frames.size(), steps);
    const auto decoded = decode_all(frames);
    EXPECT_NEAR(iotest::db(iotest::rms(decoded)), iotest::db(0.05), 3.0);
}

// Follows one packet numbering through a closed gate, a restart, a failed start and a change of
// SSRC. The parts build on each other: every expected number depends on how many packets were sent
// before it.
TEST_F(CaptureTest, ClosedGateKeepsLevelReportsAndRestartsContinueTheNumbering) {
    host->set_input_signal("mic", iotest::speech(kSpeech, 48000, 1, 0.05f));
    auto args = start_args(std::nullopt, true);
    args.gate_open = false;
    ASSERT_TRUE(start_capture(capture, args).has_value());
    wait_streams("mic");
    // Expecting no packets means pump doesn't wait for the thread. Ten pieces are 200 ms, which
    // fits the 0.5 s ring even if the thread reads none of them meanwhile.
    auto none = pump("mic", 960, 10, 0);
    // Two level reports: the thread has been through all ten frames, and sent none of them.
    std::vector<SelfLevelEvent> reports;
    // levels() empties the queue on each poll, so the reports are gathered here until both are in.
    ASSERT_TRUE(iotest::wait_until([&] {
        auto l = levels();
        reports.insert(reports.end(), l.begin(), l.end());
        return reports.size() >= 2;
    }));
    EXPECT_EQ(reports.size(), 2u);
    // By now all ten frames are processed, so a packet wrongly sent would already be queued and
    // needs no wait.
    collect(none, 0);
    EXPECT_TRUE(none.empty());

    // Opens the gate on the running thread, without a restart. The ten frames held back used up no
    // numbers, so the first packet sent has number 1 and RTP time 0.
    capture->transmit_gate->store(true);
    auto first = pump("mic", 960, 3, 3);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].seq_no, 1u);
    EXPECT_EQ(first[2].rtp_time, 2u * 960);

    // A new run on the same SSRC (a new device, a fall-back) continues the stream.
    ASSERT_TRUE(start_capture(capture, start_args(std::nullopt, true)).has_value());
    wait_replaced(2);
    auto second = pump("mic", 960, 2, 2);
    ASSERT_EQ(second.size(), 2u);
    // Three packets went out before, so the new run goes on with number 4 and time 3 * 960 = 2880.
    EXPECT_EQ(second[0].seq_no, 4u);
    EXPECT_EQ(second[0].rtp_time, 3u * 960);
    EXPECT_EQ(second[1].seq_no, 5u);

    // A start that fails leaves no handle; the call's own share keeps the numbering.
    auto kept = capture->rtp;
    auto broken = microphone("noconfig", pa::SampleFormat::F32, 48000, 1);
    // An error in reading the device's configuration is found before a thread exists, so
    // start_capture itself returns it.
    broken.config_error = pa::AudioError{pa::ErrorKind::DeviceNotAvailable, "gone"};
    host->add_device(broken);
    ASSERT_FALSE(start_capture(capture, start_args("alsa:noconfig", true)).has_value());
    ASSERT_FALSE(capture.has_value());
    auto again = start_args(std::nullopt, true);
    // There is no earlier handle to take the numbering from, so the saved share is passed in. Five
    // packets have been sent, and the next one is number 6.
    again.rtp = kept;
    ASSERT_TRUE(start_capture(capture, std::move(again)).has_value());
    wait_replaced(3);
    auto resumed = pump("mic", 960, 1, 1);
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0].seq_no, 6u);

    // Another SSRC is another stream and starts afresh.
    ASSERT_TRUE(start_capture(capture, start_args(std::nullopt, true, 0x9999)).has_value());
    // The fourth stream on "mic": the failed start was on another device and isn't counted here.
    wait_replaced(4);
    auto third = pump("mic", 960, 1, 1);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].seq_no, 1u);
    EXPECT_EQ(third[0].rtp_time, 0u);
    EXPECT_EQ(third[0].ssrc, 0x9999u);
}

// Two ways of failing. A device that can't be opened or started is found out on the capture
// thread, so the start succeeds and the error follows as a CaptureFailed command and a log line. A
// missing configuration or a missing default device is returned by start_capture, and the handle
// stays empty.
TEST_F(CaptureTest, DeviceFailuresInsideTheThreadReachTheController) {
    auto failing = microphone("failing", pa::SampleFormat::F32, 48000, 1);
    failing.build_error =
        pa::AudioError{pa::ErrorKind::DeviceBusy, "open failing: Device or resource busy"};
    host->add_device(failing);
    auto unstartable = microphone("unstartable", pa::SampleFormat::F32, 48000, 1);
    // Without a text of its own, the error is reported with the general description of its kind,
    // which the expected message spells out.
    unstartable.play_error = pa::AudioError{pa::ErrorKind::DeviceNotAvailable, std::nullopt};
    host->add_device(unstartable);
    struct Case {
        const char* device;
        std::string text;
    } cases[] = {
        {"alsa:mic32", "unsupported input sample format I32"},
        {"alsa:failing", "input stream: open failing: Device or resource busy"},
        {"alsa:unstartable",
         "input start: The requested audio device is not available. It may have been "
         "disconnected."},
    };
    for (const auto& c : cases) {
        iotest::clear_log();
        // A fresh handle for each case, so no run counts as the continuation of another.
        std::optional<CaptureHandle> h;
        ASSERT_TRUE(start_capture(h, start_args(c.device, true)).has_value());
        auto cmd = commands->raw().recv_for(std::chrono::seconds(5));
        ASSERT_TRUE(cmd.has_value()) << c.device;
        ASSERT_TRUE(std::holds_alternative<ControllerCommand::CaptureFailed>(cmd->command));
        EXPECT_EQ(std::get<ControllerCommand::CaptureFailed>(cmd->command).message, c.text);
        // The log line comes from the capture thread and may appear after the command, hence the
        // wait. The command carries the text alone, the log line puts a prefix before it.
        EXPECT_TRUE(iotest::wait_until([&] {
            return iotest::count_lines(Level::Error,
                                       "voice capture failed: audio device error: " + c.text) == 1;
        }));
        // Waits until the failed run has let go of the sink, so that it can't write into the log
        // that the next case clears and counts.
        iotest::wait_released(sink);
    }

    auto broken = microphone("noconfig", pa::SampleFormat::F32, 48000, 1);
    broken.config_error = pa::AudioError{pa::ErrorKind::DeviceNotAvailable, "gone"};
    host->add_device(broken);
    std::optional<CaptureHandle> h;
    auto r = start_capture(h, start_args("alsa:noconfig", true));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "audio device error: input config: gone");
    EXPECT_FALSE(h.has_value());
    // With no default input and no device named there is nothing to open. This has its own error
    // kind, apart from the device errors above.
    host->set_default_input(std::nullopt);
    EXPECT_EQ(start_capture(h, start_args(std::nullopt, true)).error().kind(),
              VoiceError::Kind::MicUnavailable);
}

// Two stream errors on a running stream must lead to a single command to the controller, and the
// samples delivered afterwards must still become packets.
TEST_F(CaptureTest, StreamErrorsWhileRunningAreReportedAndTheThreadKeepsGoing) {
    ASSERT_TRUE(start_capture(capture, start_args(std::nullopt, true)).has_value());
    wait_streams("mic");
    host->inject_error("mic", pa::AudioError{pa::ErrorKind::Xrun, std::nullopt});
    host->inject_error("mic", pa::AudioError{pa::ErrorKind::DeviceNotAvailable, std::nullopt});
    auto cmd = commands->raw().recv_for(std::chrono::seconds(2));
    ASSERT_TRUE(cmd.has_value());
    EXPECT_TRUE(std::holds_alternative<ControllerCommand::CaptureFailed>(cmd->command));
    EXPECT_FALSE(commands->raw().try_recv().has_value());
    // One packet per 960-sample piece, so the thread still reads the stream after both errors.
    EXPECT_EQ(pump("mic", 960, 2, 2).size(), 2u);
}

// Only the input callback (when its samples complete a frame) and a stop wake the thread:
// its safety time-out is longer than the test.
TEST_F(CaptureTest, TheThreadSleepsUntilTheDeviceCompletesAFrameAndAStopWakesIt) {
    auto args = start_args(std::nullopt, true);
    // Far longer than the waits in this test, so a missing wake-up shows as a failure and isn't
    // covered up by the time-out.
    args.wake_timeout = std::chrono::hours(1);
    ASSERT_TRUE(start_capture(capture, std::move(args)).has_value());
    wait_streams("mic");
    // Half-frame deliveries: the second of each pair completes a frame.
    std::vector<SessionInput::AudioFrame> got;
    for (std::size_t i = 0; i < 5; ++i) {
        // 480 samples are half a frame and complete nothing; the second delivery makes 960, and
        // its callback has to wake the thread.
        host->advance(480);
        host->advance(480);
        collect(got, i + 1);
        // Checked in each round, because a wake-up missed once could be made up for by the next
        // delivery.
        ASSERT_EQ(got.size(), i + 1) << "the completed frame did not wake the thread";
    }
    // While the device delivers nothing the thread sleeps. The window is a measurement, not
    // a wait for an event: with a 2 ms poll it would see about 50 wake-ups.
    const std::uint64_t before = tavro::testing::thread_switches("voice-capture");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A few switches are allowed for a thread that is just going back to sleep, still far from the
    // 50 of a 2 ms poll.
    EXPECT_LE(tavro::testing::thread_switches("voice-capture") - before, 3u);

    capture->stop();
    // The stream disappears when the thread ends. With the hour-long time-out only the wake sent
    // by stop() can bring that about here.
    EXPECT_TRUE(iotest::wait_until([&] { return host->stream_count("mic") == 0; }))
        << "the stop did not wake the thread";
}

TEST_F(CaptureTest, TheSafetyTimeOutNoticesAClearedFlagWithoutAWake) {
    auto args = start_args(std::nullopt, true);
    // Short enough that the thread checks its running flag again soon, though nothing else wakes
    // it.
    args.wake_timeout = std::chrono::milliseconds(20);
    ASSERT_TRUE(start_capture(capture, std::move(args)).has_value());
    wait_streams("mic");
    capture->running->store(false);  // no wake: the device is silent and nobody notifies
    EXPECT_TRUE(iotest::wait_until([&] { return host->stream_count("mic") == 0; }));
}

TEST_F(CaptureTest, ClosingTheSessionEndsTheThreadQuietly) {
    ASSERT_TRUE(start_capture(capture, start_args(std::nullopt, true)).has_value());
    wait_streams("mic");
    iotest::clear_log();
    // Drops the receiving end, so the next packet the thread tries to send finds the channel
    // closed.
    session_rx.reset();
    // One full frame, since the thread learns of the closed session only when it has a packet to
    // hand over.
    host->advance(960);
    ASSERT_TRUE(iotest::wait_until([&] { return host->stream_count("mic") == 0; }));
    // The end of a call is a normal reason to stop and must not appear in the log as a capture
    // failure.
    EXPECT_EQ(iotest::count_lines(Level::Error, "voice capture"), 0u);
}

// A constant signal has its own value as RMS, so the level is 20 * log10 of it, rounded to the
// nearest whole number: 0.0019 is -54.4 and gives -54, 0.0018 is -54.9 and gives -55. Results are
// held at -127 from below, which also covers zero, where the logarithm has no finite value.
TEST(FrameLevel, DbovOfProcessedFrames) {
    struct Case {
        float rms;
        std::int8_t level;
    } cases[] = {{0.0f, -127},   {1.0f, 0},      {0.002f, -54},
                 {0.0019f, -54}, {0.0018f, -55}, {1e-9f, -127}};
    for (const auto& c : cases) {
        std::vector<float> f(960, c.rms);
        EXPECT_EQ(frame_level(f), c.level) << c.rms;
    }
    std::vector<float> sine(960);
    // At 1 kHz a period is 48 samples, so the frame holds exactly 20 of them and the RMS is 1 /
    // sqrt(2), or -3.01 dB.
    for (std::size_t i = 0; i < 960; ++i)
        sine[i] = std::sin(2 * 3.14159265358979 * 1000.0 * i / 48000.0);
    EXPECT_EQ(frame_level(sine), -3);
}

TEST(EncoderSettings, BitrateRangeAndUnavailableDeepRedundancy) {
    auto enc = vanto::OpusEncoder::create(48000, 1, vanto::kApplicationVoip);
    ASSERT_TRUE(enc.has_value());
    // The setting is unsigned, but libopus takes a signed 32-bit number, whose largest value is
    // 2147483647. This one has to be refused and not wrapped into a negative bitrate.
    auto r = configure_encoder(*enc, OpusSettings{.bitrate = 3000000000u});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "audio codec error: bitrate out of range");
    // Deep redundancy asked for but missing from this libopus must not stop capture.
    EXPECT_TRUE(
        configure_encoder(
            *enc, OpusSettings{.bitrate = 32000, .dred_duration_ms = 100, .inband_fec = true})
            .has_value());
    // None of the expected values is -1, so a setting that could not be read back fails the
    // checks.
    opus_int32 loss = -1, fec = -1, bitrate = -1;
    opus_encoder_ctl(enc->raw(), OPUS_GET_PACKET_LOSS_PERC(&loss));
    opus_encoder_ctl(enc->raw(), OPUS_GET_INBAND_FEC(&fec));
    opus_encoder_ctl(enc->raw(), OPUS_GET_BITRATE(&bitrate));
    // The settings above don't name a loss rate; configure_encoder gives the encoder this one
    // itself.
    EXPECT_EQ(loss, 10);
    EXPECT_EQ(fec, 1);
    EXPECT_EQ(bitrate, 32000);
}

// ---- the engine, without a device -----------------------------------------------

namespace {

// Records what the engine hands the processor and halves the signal.
struct Halving final : VoiceProcessing {
    // One entry per call of process(), so the size also tells how many frames were processed.
    std::vector<std::vector<float>> references;
    void process(std::span<float> capture, std::span<const float> reference) override {
        references.emplace_back(reference.begin(), reference.end());
        // Half the amplitude is about 6 dB less, which makes it visible whether a level was
        // measured before or after processing.
        for (float& v : capture) v *= 0.5f;
    }
};

// The sample count is rate times seconds, cut to a whole number; the RMS is the amplitude divided
// by sqrt(2).
std::vector<float> tone(std::uint32_t rate, double seconds, float amplitude) {
    std::vector<float> out(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2 * 3.14159265358979 * 440.0 * i / rate));
    return out;
}

// Takes frames until less than a whole one is buffered. `now` belongs to the caller and moves on
// 20 ms per frame, so the time runs on over several calls.
std::vector<CaptureFrame> drain(CaptureEngine& engine, bool transmit,
                                CaptureEngine::Clock::time_point& now) {
    std::vector<CaptureFrame> out;
    while (auto f = engine.next_frame(transmit, now)) {
        out.push_back(std::move(*f));
        now += std::chrono::milliseconds(20);
    }
    return out;
}

}  // namespace

// Pushes one second of tone in uneven pieces and takes the frames out as they become ready. The
// size of the pieces must not show in the result: the timestamps, the report rhythm and the levels
// are the same as for an even feed.
TEST(CaptureEngine, FramesLevelsReportsAndPacketsFromSamplesAtAnyRate) {
    struct Case {
        std::uint32_t rate;
        std::size_t piece;  // samples per push, uneven on purpose
        float amplitude;
        bool transmit;
        std::int8_t level;  // of a full-tone frame
    } cases[] = {
        {48000, 1024, 0.5f, true, -9},    // 0.5 / sqrt(2): -9 dBov
        {48000, 333, 0.05f, false, -29},  // below a gate that is closed: levels only
        {44100, 1000, 0.5f, true, -9},   {16000, 77, 0.25f, true, -15},
        {48000, 960, 0.0f, true, -127},  // silence
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, amplitude " << c.amplitude);
        // No processor and no far-end reference, so the levels are those of the input itself.
        auto engine = CaptureEngine::create(c.rate, OpusSettings{}, nullptr, {});
        ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
        const std::vector<float> in = tone(c.rate, 1.0, c.amplitude);
        // The engine is given the time and reads no clock of its own here, so the timestamps can
        // be compared exactly. The starting value is arbitrary.
        auto now = CaptureEngine::Clock::time_point{} + std::chrono::seconds(7);
        const auto start = now;
        std::vector<CaptureFrame> frames;
        for (std::size_t at = 0; at < in.size(); at += c.piece) {
            const std::size_t n = std::min(c.piece, in.size() - at);
            engine->push(std::span<const float>(in.data() + at, n));
            auto got = drain(*engine, c.transmit, now);
            frames.insert(frames.end(), std::make_move_iterator(got.begin()),
                          std::make_move_iterator(got.end()));
        }
        // One second in is 50 frames out, less what the resampler still holds back.
        EXPECT_GE(frames.size(), c.rate == 48000 ? 50u : 48u);
        EXPECT_LE(frames.size(), 50u);
        // Each push was followed by a full drain, so at most 959 samples can be left.
        EXPECT_LT(engine->buffered(), CaptureEngine::kFrame);
        std::vector<SessionInput::AudioFrame> packets;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const CaptureFrame& f = frames[i];
            EXPECT_EQ(f.at, start + std::chrono::milliseconds(20) * i) << i;
            EXPECT_EQ(f.voice, f.level >= -54) << i;
            // Past the resampler's start-up, every frame carries the whole tone.
            if (i >= 3) {
                // A sine's level comes from its amplitude: 0.25 / sqrt(2) is 0.177, or -15 dBov.
                // One step of tolerance covers rounding and the resampler.
                EXPECT_NEAR(f.level, c.level, 1) << i;
            }
            // Frames 5, 10, 15 and so on carry a report, which are the indices 4, 9 and 14.
            EXPECT_EQ(f.report.has_value(), (i + 1) % 5 == 0) << i;
            // The first report is left out, because it covers the frames of the resampler's
            // start-up.
            if (f.report && i >= 5) {
                EXPECT_NEAR(f.report->dbov, c.level, 1) << i;
                EXPECT_EQ(f.report->speaking, c.level >= -54) << i;
            }
            // Only the gate decides about a packet. The silent case still gets one for each frame,
            // and with the gate closed a loud frame would get none.
            EXPECT_EQ(f.packet.has_value(), c.transmit) << i;
            if (f.packet) {
                SessionInput::AudioFrame p;
                p.payload = *f.packet;
                packets.push_back(std::move(p));
            }
        }
        // Silence is left out, as a lossy codec can't be held to a level of -127.
        if (c.transmit && c.amplitude > 0) {
            // The packets decode back to the tone's level.
            std::vector<float> decoded = decode_all(packets);
            ASSERT_GT(decoded.size(), 20u * 960);
            // Cuts ten frames from each end, so the codec's start and the end of the tone don't
            // count. The check above guarantees that samples remain: 48 decoded frames leave 28.
            std::span<const float> tail(decoded.data() + 10 * 960, decoded.size() - 20 * 960);
            EXPECT_NEAR(frame_level(tail), c.level, 2);
        }
    }
}

// Follows the far-end blocks into the processor: which block a frame gets, in what order, and what
// happens when there is none.
TEST(CaptureEngine, TheProcessorCleansEachFrameAgainstTheFarEndBlocksInOrder) {
    auto processor = std::make_unique<Halving>();
    // The engine takes ownership of the processor. This pointer only looks into it and is valid as
    // long as the engine is.
    Halving* seen = processor.get();
    RenderReference reference = make_render_reference();
    publish_render_reference(reference, std::vector<float>(960, 0.75f));  // before the run
    auto engine = CaptureEngine::create(48000, OpusSettings{}, std::move(processor), reference);
    ASSERT_TRUE(engine.has_value());
    auto now = CaptureEngine::Clock::time_point{};
    const std::vector<float> in = tone(48000, 0.12, 0.5f);

    // Less than a frame waits; nothing reaches the processor.
    engine->push(std::span<const float>(in.data(), 959));
    EXPECT_FALSE(engine->next_frame(true, now));
    EXPECT_EQ(engine->buffered(), 959u);
    EXPECT_TRUE(seen->references.empty());

    // This single sample completes the frame.
    engine->push(std::span<const float>(in.data() + 959, 1));
    auto first = engine->next_frame(true, now);
    ASSERT_TRUE(first);
    // The tone alone would be at -9 dBov; halved by the processor it is -15.
    EXPECT_NEAR(first->level, -15, 1) << "the processed frame is measured";
    ASSERT_EQ(seen->references.size(), 1u);
    EXPECT_EQ(seen->references[0], std::vector<float>(960, 0.75f))
        << "the newest far-end block when the run started";

    // Two blocks at once are used by two frames, one each; a frame without its block
    // gets silence.
    const std::vector<float> a(960, 0.25f), b(960, -0.25f);
    publish_render_reference(reference, a);
    publish_render_reference(reference, b);
    engine->push(std::span<const float>(in.data() + 960, 3 * 960));
    // The gate is closed for these frames, but the processor must run for each of them all the
    // same.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(engine->next_frame(false, now));
    ASSERT_EQ(seen->references.size(), 4u);
    EXPECT_EQ(seen->references[1], a);
    EXPECT_EQ(seen->references[2], b);
    EXPECT_EQ(seen->references[3], std::vector<float>(960, 0.0f));
    // Only the third of these frames went without a block. The first frame of the run had the one
    // published before it, and so isn't counted as missing.
    EXPECT_EQ(reference->missing(), 1u);
    EXPECT_EQ(reference->dropped(), 0u);
}

// The encoder is configured while the engine is created, so a bad setting is known before any
// audio is taken in.
TEST(CaptureEngine, EncoderSettingsOutOfRangeFailTheStart) {
    auto engine = CaptureEngine::create(48000, OpusSettings{.bitrate = 3000000000u}, nullptr, {});
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error().to_string(), "audio codec error: bitrate out of range");
}

// ---- through real ALSA ----------------------------------------------------------

TEST(CaptureAlsa, SpeechFromAnAlsaFilePcmBecomesOpus) {
    iotest::logger();
    auto dir = iotest::temp_dir();
    auto voice = iotest::speech("hello world", 48000, 2, 0.05f);
    voice.resize(std::min<std::size_t>(voice.size(), 2 * 19200));  // fits the 0.5 s capture ring
    {
        // Both streams live in this inner block, so their contents are written out and closed
        // before ALSA reads the files.
        std::ofstream f(dir / "alsa-mic.f32", std::ios::binary);
        f.write(reinterpret_cast<const char*>(voice.data()),
                static_cast<std::streamsize>(voice.size() * 4));
        std::ofstream rc(dir / "asoundrc");
        // The slave "null" stands for the hardware, while `infile` supplies the recorded samples
        // in its place. The hint gives the PCM a description and marks it as an input in ALSA's
        // device list.
        rc << "pcm.tavro_mic {\n type file\n slave.pcm null\n file \"/dev/null\"\n infile \""
           << (dir / "alsa-mic.f32").string()
           << "\"\n format raw\n hint { show on description \"Test Mic|IOIDInput\" }\n}\n";
    }
    // A colon separates the files to load. The system's own configuration stays first, as the new
    // PCM refers to its "null" device. The variable has to be set before ALSA loads its
    // configuration.
    const std::string path = "/usr/share/alsa/alsa.conf:" + (dir / "asoundrc").string();
    ::setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    pa::HostTestAccess::set_current_host(pa::alsa_host());

    auto [handle, commands] = controller_channel();
    auto [events, event_rx] = event_channel();
    auto [session, session_rx] = session_input_channel();
    std::optional<CaptureHandle> capture;
    auto sink = make_capture_sink(events, handle);
    CaptureStart args{
        .gate_open = true,
        .ssrc = 7,
        .payload_type = 111,
        .opus = {},
        .input_device = "alsa:tavro_mic",
        .sink = sink,
        .session = session,
        .reference = make_render_reference(),
        // The processor's effect on level is checked above; here only the device path.
        .make_processor = [] { return std::make_unique<PassThrough>(); },
        .rtp = {}};
    ASSERT_TRUE(start_capture(capture, std::move(args)).has_value());
    // Pairs of samples divided into 20 ms frames: at most 19200 / 960 = 20.
    const std::size_t n = voice.size() / 2 / 960;
    std::vector<SessionInput::AudioFrame> frames;
    // Ends at exactly n frames, so the decoded signal covers the same stretch as the reference
    // below. Other session inputs are passed over.
    while (frames.size() < n) {
        auto m = session_rx.recv_for(std::chrono::seconds(5));
        ASSERT_TRUE(m.has_value()) << "after " << frames.size() << " frames";
        if (auto* f = std::get_if<SessionInput::AudioFrame>(&m->input))
            frames.push_back(std::move(*f));
    }
    // Clears the flag without a wake; the thread sees it at its next turn.
    capture->running->store(false);
    // The thread has to be finished before the next check, so that a failure reported while it was
    // closing down would be found, and before the host is replaced at the end.
    iotest::wait_released(sink);
    EXPECT_FALSE(commands.raw().try_recv().has_value());
    // The reference is the average of the left and right samples, the mono signal the packets are
    // expected to carry.
    std::vector<float> mono(n * 960);
    for (std::size_t i = 0; i < mono.size(); ++i)
        mono[i] = (voice[2 * i] + voice[2 * i + 1]) * 0.5f;
    const auto decoded = decode_all(frames);
    EXPECT_NEAR(iotest::db(iotest::rms(decoded)), iotest::db(iotest::rms(mono)), 3.0);
    pa::HostTestAccess::set_current_host(nullptr);
}

/*
 * Checks how a voice processor splits audio into blocks and how well it cleans up sound. The block
 * tests put a fake module behind the processor that halves samples and records its calls, so block
 * order, untouched tails and logging can be compared exactly. The later tests run synthesised
 * speech, noise and hum through the real module and compare RMS levels before and after. They skip
 * the start of a signal where the module is still adapting, so their limits hold only for the
 * settled part.
 */
#include "sylde/audio/processing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "base/testing/log_capture.hpp"
#include "platform/apm/testing/fake.hpp"
#include "speech_fixture.hpp"

namespace sylde {
namespace {

namespace apm = tavro::platform::apm;
using tavro::testing::CapturingLogger;

// Gives a repeatable sawtooth from -0.3 up to 0.399. Its period of 700 samples is not a multiple
// of the 480-sample block, so the two blocks of a 960-sample frame differ and swapped or repeated
// blocks would show up.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.001f * static_cast<float>(i % 700) - 0.3f;
    return v;
}

struct FakeRig {
    // Shared with the fake, so a test can read the record while the processor owns the module
    // itself.
    std::shared_ptr<apm::FakeProcessor::Calls> calls =
        std::make_shared<apm::FakeProcessor::Calls>();
    // Non-owning: the module belongs to the processor, so this pointer is valid only as long as
    // that processor lives.
    apm::FakeProcessor* fake = nullptr;
    std::unique_ptr<VoiceProcessor> processor;

    FakeRig() {
        auto module = std::make_unique<apm::FakeProcessor>(calls, 0.5f);
        // The raw pointer has to be taken before the move on the next line, which leaves the local
        // unique_ptr null.
        fake = module.get();
        processor = std::make_unique<VoiceProcessor>(std::move(module));
    }
};

struct BlockCase {
    const char* name;
    // Lengths here are in samples, while the expected counts below are in whole blocks.
    std::size_t capture;
    std::size_t render;
    std::size_t render_blocks;
    std::size_t capture_blocks;
    // One letter for each block handed to the module, in call order: R for render, C for capture.
    const char* sequence;
};

// Render has to come first because an echo canceller needs the reference before the capture block
// that may contain its echo.
TEST(VoiceProcessorBlocks, FeedsCompleteRenderBlocksFirstAndProcessesCompleteCaptureBlocksInPlace) {
    const BlockCase cases[] = {
        {"render absent, one frame", 960, 0, 0, 2, "CC"},
        {"render of 500: one block, tail ignored", 960, 500, 1, 2, "RCC"},
        {"frame with a full reference", 960, 960, 2, 2, "RRCC"},
        {"capture of 700: tail untouched", 700, 960, 2, 1, "RRC"},
        {"capture shorter than a block", 300, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRig rig;
        const auto input = ramp(c.capture);
        // Processing overwrites its buffer, so the untouched input stays behind as the basis for
        // the expected values.
        auto capture = input;
        const auto render = ramp(c.render);
        rig.processor->process(capture, render);

        EXPECT_EQ(rig.calls->render_blocks, c.render_blocks);
        EXPECT_EQ(rig.calls->capture_blocks, c.capture_blocks);
        EXPECT_EQ(rig.calls->sequence, c.sequence);
        const std::size_t processed = c.capture_blocks * VoiceProcessor::kBlock;
        for (std::size_t i = 0; i < c.capture; ++i) {
            // With a capture of 700 samples and one processed block, samples 0 to 479 must be
            // halved and 480 to 699 must equal the input.
            const float want = i < processed ? input[i] * 0.5f : input[i];
            ASSERT_FLOAT_EQ(capture[i], want) << "sample " << i;
        }
    }
}

TEST(VoiceProcessorBlocks, FailingCaptureBlockKeepsItsSamplesAndLogsOneError) {
    auto& logger = CapturingLogger::installed();
    // The logger is shared between tests, so lines left by earlier ones are discarded before
    // anything is counted.
    logger.take();
    FakeRig rig;
    // Block numbers start at 0, so this fails the second block, samples 480 to 959.
    rig.fake->fail_capture_blocks({1});
    const auto input = ramp(960);
    auto capture = input;
    rig.processor->process(capture, {});

    for (std::size_t i = 0; i < 480; ++i) ASSERT_FLOAT_EQ(capture[i], input[i] * 0.5f);
    for (std::size_t i = 480; i < 960; ++i) ASSERT_FLOAT_EQ(capture[i], input[i]);
    auto lines = logger.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, tavro::log::Level::Error);
    EXPECT_EQ(lines[0].target, "sylde::processing");
    EXPECT_EQ(lines[0].message, "voice processing: capture failed: unspecified error");

    // The next frame is processed normally.
    capture = input;
    rig.processor->process(capture, {});
    for (std::size_t i = 0; i < 960; ++i) ASSERT_FLOAT_EQ(capture[i], input[i] * 0.5f);
    EXPECT_TRUE(logger.take().empty());
}

TEST(VoiceProcessorBlocks, RefusedRenderBlockIsLoggedAndCaptureStillProcessed) {
    auto& logger = CapturingLogger::installed();
    logger.take();
    FakeRig rig;
    rig.fake->fail_render(true);
    const auto input = ramp(960);
    auto capture = input;
    rig.processor->process(capture, ramp(960));

    // Both render blocks are still offered: a refusal of the first stops neither the second nor
    // the capture blocks.
    EXPECT_EQ(rig.calls->sequence, "RRCC");
    for (std::size_t i = 0; i < 960; ++i) ASSERT_FLOAT_EQ(capture[i], input[i] * 0.5f);
    auto lines = logger.take();
    // One warning for each refused block, not one for the whole frame.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, tavro::log::Level::Warn);
        EXPECT_EQ(line.message, "voice processing: render feed failed: unspecified error");
    }
}

// ---- the real module ----

// Runs the far-end signal through an echo path (delay and a short decaying response) into
// the capture signal, adds the near-end, and processes 20 ms frames the way the capture
// thread does: the frame's far-end block as reference.
struct EchoRun {
    // All five have the same length and time base, so one offset addresses the same moment in
    // each. The output starts as a copy of the capture and is then processed in place.
    std::vector<float> far, echo, near, capture, output;
};

// The length of the far end sets the length of the run, so a caller that wants only near-end
// speech passes silence of the wanted length.
EchoRun run_echo(std::vector<float> far, std::vector<float> near, std::size_t delay_ms,
                 bool reference = true) {
    EchoRun run;
    // Rounds down to whole frames: 100000 samples become 104 frames, or 99840 samples. The frame
    // loop below relies on this to stay in range.
    const std::size_t n = far.size() / 960 * 960;
    far.resize(n);
    // Pads a short near end with silence and cuts a long one; an empty one becomes all silence.
    near.resize(n, 0.0f);
    run.echo.assign(n, 0.0f);
    const float taps[] = {0.4f, 0.2f, -0.1f, 0.05f};
    // 48 samples per millisecond at 48 kHz, so a delay of 20 ms is 960 samples and one of 60 ms is
    // 2880.
    const std::size_t delay = delay_ms * 48;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t lag = delay + k * 37;
            // The indices are unsigned, so without this check the subtraction would wrap for
            // samples before the echo arrives.
            if (i >= lag) run.echo[i] += taps[k] * far[i - lag];
        }
    // A fixed seed gives each run the same noise sequence, which keeps the measured levels
    // comparable.
    std::mt19937 rng(7);
    std::normal_distribution<float> hiss(0.0f, 0.0003f);  // about -70 dBFS of microphone noise
    run.capture.resize(n);
    for (std::size_t i = 0; i < n; ++i) run.capture[i] = run.echo[i] + near[i] + hiss(rng);
    run.output = run.capture;
    // A new processor for each run, so no adaptation carries over from an earlier one.
    auto processor = VoiceProcessor::new_();
    for (std::size_t at = 0; at < n; at += 960)
        processor->process(
            std::span(run.output).subspan(at, 960),
            reference ? std::span<const float>(far).subspan(at, 960) : std::span<const float>{});
    // Moved only after the loop, because the reference spans point into this vector.
    run.far = std::move(far);
    run.near = std::move(near);
    return run;
}

// Synthesises the speech once for the whole suite. The tests share it and must leave it unchanged,
// so they hand out copies.
class VoiceProcessorModule : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        far_ = test::speech(
            *dir_, "far",
            "The quick brown fox jumps over the lazy dog. Please call me back when you get this "
            "message. We meet at noon in the old library on the hill.",
            "en", -3.0);
        near_ = test::speech(*dir_, "near",
                             "Hello there, this is the near end talking into the microphone.",
                             "en+f3", 0.0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static test::TempDir* dir_;
    static std::vector<float> far_;
    static std::vector<float> near_;
};
test::TempDir* VoiceProcessorModule::dir_ = nullptr;
std::vector<float> VoiceProcessorModule::far_;
std::vector<float> VoiceProcessorModule::near_;

TEST_F(VoiceProcessorModule, EchoCancellerRemovesFarEndPlayedIntoCapture) {
    // The first two seconds are skipped when measuring, so six seconds of speech leave more than
    // four to judge.
    ASSERT_GT(far_.size(), 48000u * 6) << "espeak-ng and sox must make test speech";
    for (std::size_t delay_ms : {20u, 60u}) {
        SCOPED_TRACE(delay_ms);
        auto run = run_echo(far_, {}, delay_ms);
        // After two seconds of adaptation.
        const std::size_t from = 2 * 48000;
        const auto echo = std::span<const float>(run.echo).subspan(from);
        const auto residual = std::span<const float>(run.output).subspan(from);
        // Echo return loss enhancement: the echo's level minus what is left of it. An echo at -25
        // dB with a residual at -50 dB gives 25 dB. This works because the near end is silent, so
        // the output holds only residual echo and noise.
        const double erle = test::rms_db(echo) - test::rms_db(residual);
        const auto sox_echo = test::sox_rms_db(*dir_, echo);
        const auto sox_residual = test::sox_rms_db(*dir_, residual);
        ASSERT_TRUE(sox_echo && sox_residual);
        const double sox_erle = *sox_echo - *sox_residual;
        std::printf(
            "echo path %zu ms: echo %.1f dBFS, residual %.1f dBFS, ERLE %.1f dB (sox %.1f dB)\n",
            delay_ms, *sox_echo, *sox_residual, erle, sox_erle);
        // The delay is part of the key because a repeated key would overwrite the earlier value.
        RecordProperty("erle_db_" + std::to_string(delay_ms) + "ms", std::to_string(erle));
        // Cross-checks the helper's own RMS against sox, so a mistake in one measurement can't
        // pass unnoticed.
        EXPECT_NEAR(erle, sox_erle, 0.5);
        EXPECT_GT(sox_erle, 20.0);
    }

    // Without the reference the same echo passes: it is the canceller that removes it.
    auto blind = run_echo(far_, {}, 60, false);
    const std::size_t from = 2 * 48000;
    const double passed = test::rms_db(std::span<const float>(blind.echo).subspan(from)) -
                          test::rms_db(std::span<const float>(blind.output).subspan(from));
    EXPECT_LT(passed, 6.0);
}

TEST_F(VoiceProcessorModule, NearEndSpeechKeepsItsLevelAndSurvivesDoubleTalk) {
    ASSERT_FALSE(near_.empty());
    // Near end alone: the fixed digital gain is 0 dB, so the level stays.
    auto alone = run_echo(std::vector<float>(near_.size() + 48000, 0.0f), near_, 40);
    const auto in_db = test::sox_rms_db(*dir_, alone.capture);
    const auto out_db = test::sox_rms_db(*dir_, alone.output);
    ASSERT_TRUE(in_db && out_db);
    EXPECT_NEAR(*out_db, *in_db, 1.5);

    // Both talking after the canceller has adapted: the near end stays within 6 dB while the
    // echo alone would have been removed.
    std::vector<float> near(far_.size(), 0.0f);
    const std::size_t start = 4 * 48000;
    // Places the speech four seconds in and drops whatever would run past the far end's length.
    for (std::size_t i = 0; i < near_.size() && start + i < near.size(); ++i)
        near[start + i] = near_[i];
    auto both = run_echo(far_, near, 40);
    // The run may be shorter than the far-end speech after rounding to whole frames, so the window
    // is limited to what was really processed.
    const std::size_t end = std::min(both.near.size(), start + near_.size());
    const double near_db =
        test::rms_db(std::span<const float>(both.near).subspan(start, end - start));
    const double out_both =
        test::rms_db(std::span<const float>(both.output).subspan(start, end - start));
    // The limit is two-sided: leftover echo would raise the level and a suppressed near end would
    // lower it.
    EXPECT_NEAR(out_both, near_db, 6.0);
}

TEST_F(VoiceProcessorModule, SteadyNoiseAndRumbleAreRemoved) {
    const std::size_t n = 4 * 48000;
    std::mt19937 rng(3);
    std::normal_distribution<float> white(0.0f, 0.01f);  // -40 dBFS
    std::vector<float> noise(n), hum(n);
    for (std::size_t i = 0; i < n; ++i) {
        noise[i] = white(rng);
        // A 50 Hz sine with a peak of 0.1 has an RMS of about 0.071, or roughly -23 dB relative to
        // 1.0.
        hum[i] = 0.1f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 50.0 *
                                                    static_cast<double>(i) / 48000.0));
    }
    // Takes the signal by value, so the caller's original remains for the comparison. The empty
    // render span means there is no reference, which leaves echo cancellation out of the result.
    auto processed = [](std::vector<float> signal) {
        auto processor = VoiceProcessor::new_();
        for (std::size_t at = 0; at + 960 <= signal.size(); at += 960)
            processor->process(std::span(signal).subspan(at, 960), {});
        return signal;
    };
    const std::size_t from = 48000;  // after the suppressor's first second
    const auto noise_out = processed(noise);
    const auto hum_out = processed(hum);
    // Noise going in at about -40 dB must come out below about -46 dB.
    EXPECT_LT(test::rms_db(std::span<const float>(noise_out).subspan(from)),
              test::rms_db(std::span<const float>(noise).subspan(from)) - 6.0);
    // The hum has to fall much further than the noise, from about -23 dB to below about -43 dB.
    EXPECT_LT(test::rms_db(std::span<const float>(hum_out).subspan(from)),
              test::rms_db(std::span<const float>(hum).subspan(from)) - 20.0);
}

}  // namespace
}  // namespace sylde

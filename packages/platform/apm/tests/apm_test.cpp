/*
 * Runs processors made by create_processor through whole blocks of 48 kHz mono audio and checks
 * levels, refusals and delay handling. One test feeds a steady sine and compares energy and peak
 * after the module has settled; the other mixes valid and misshapen blocks on a single module, so
 * it also shows that a refused block does not stop later ones from working.
 */
#include "platform/apm/apm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace tavro::platform::apm {
namespace {

constexpr StreamFormat kMono48{48000, 1};

// Turns off the three optional stages so that the level test measures gain and limiting alone. It
// uses EXPECT because ASSERT macros cannot return from a non-void function; callers must therefore
// check for null.
std::unique_ptr<Processor> limiter_only() {
    Config config;
    config.echo_canceller = false;
    config.noise_suppression = false;
    config.high_pass_filter = false;
    auto made = create_processor(config);
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
}

TEST(AudioProcessingModule, FixedDigitalGainPassesSpeechLevelsAndLimitsPeaks) {
    struct Case {
        float amplitude;
        float max_gain_db;
        float min_gain_db;
        float max_peak;
    };
    const Case cases[] = {
        {0.01f, 0.5f, -1.0f, 0.011f},
        {0.1f, 0.5f, -1.0f, 0.11f},
        {0.5f, 0.5f, -1.0f, 0.51f},
        {1.0f, 0.0f, -3.0f, 0.9f},  // limited just below -1 dBFS
    };
    for (const auto& c : cases) {
        // A fresh module per case keeps the gain state of one amplitude from leaking into the
        // next.
        auto module = limiter_only();
        ASSERT_NE(module, nullptr);
        std::vector<float> in(480), out(480);
        double in_energy = 0.0, out_energy = 0.0;
        float peak = 0.0f;
        for (int block = 0; block < 200; ++block) {
            // The sample position runs on across blocks (block 1 starts at 480), so the sine has
            // no jumps at block edges that could disturb the limiter.
            for (std::size_t i = 0; i < in.size(); ++i)
                in[i] = c.amplitude *
                        static_cast<float>(std::sin(
                            2.0 * std::numbers::pi * 440.0 *
                            static_cast<double>(block * 480 + static_cast<int>(i)) / 48000.0));
            ASSERT_TRUE(module->process_capture(in, kMono48, kMono48, out).has_value());
            if (block < 100) continue;  // settled
            for (std::size_t i = 0; i < in.size(); ++i) {
                in_energy += static_cast<double>(in[i]) * in[i];
                out_energy += static_cast<double>(out[i]) * out[i];
                peak = std::max(peak, std::fabs(out[i]));
            }
        }
        // An energy ratio takes 10 log10, so halving the amplitude gives about -6 dB. The measured
        // 100 blocks are 48000 samples, exactly 440 sine periods.
        const double gain_db = 10.0 * std::log10(out_energy / in_energy);
        EXPECT_LE(gain_db, c.max_gain_db) << c.amplitude;
        EXPECT_GE(gain_db, c.min_gain_db) << c.amplitude;
        EXPECT_LE(peak, c.max_peak) << c.amplitude;
    }
}

TEST(AudioProcessingModule, RefusesBlocksOfTheWrongShape) {
    auto made = create_processor(Config{});
    ASSERT_TRUE(made.has_value());
    auto& module = **made;
    // 10 ms of mono at 48000 Hz is 480 samples, so 479 is one short.
    std::vector<float> block(480), out(480), odd(479);
    EXPECT_TRUE(module.process_render(block, kMono48, kMono48, out).has_value());
    module.set_stream_delay_ms(40);
    EXPECT_TRUE(module.process_capture(block, kMono48, kMono48, out).has_value());

    auto short_block = module.process_capture(odd, kMono48, kMono48, out);
    ASSERT_FALSE(short_block.has_value());
    EXPECT_EQ(short_block.error().text(), "bad data length");
    auto no_channels = module.process_render(block, StreamFormat{48000, 0}, kMono48, out);
    ASSERT_FALSE(no_channels.has_value());
    EXPECT_EQ(no_channels.error().text(), "bad data length");
    // An absurd delay is clamped, not refused.
    module.set_stream_delay_ms(100000);
    EXPECT_TRUE(module.process_capture(block, kMono48, kMono48, out).has_value());
}

}  // namespace
}  // namespace tavro::platform::apm

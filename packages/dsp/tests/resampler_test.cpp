// The polynomial resampler against the ideal resampled sine, and against libsoxr, an
// independent band-limited converter: tones above the new Nyquist frequency must not fold
// back into the band when the rate goes down, and tones inside the band must come out at
// the level libsoxr gives them.

#include <gtest/gtest.h>
#include <soxr.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "dsp/resampler.hpp"

using namespace dsp;

namespace {

// Interleaved sine at half of full scale. Channel c starts c radians into the cycle, so the
// channels carry different samples.
std::vector<float> tone(double freq, double rate, std::size_t frames, std::size_t channels) {
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < channels; ++c)
            out[i * channels + c] = static_cast<float>(
                0.5 * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate +
                               static_cast<double>(c)));
    return out;
}

// Interleaved through our converter, one chunk at a time.
std::vector<float> ours(const std::vector<float>& in, std::size_t channels, std::size_t chunk,
                        double ratio) {
    // A failed EXPECT lets the function go on, and an ASSERT cannot be used where a value is
    // returned, hence the early returns. The empty result then reads as 0 dB in middle_db, far
    // from the tone's -9 dB.
    auto r = Resampler::new_(chunk, channels, ratio);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    std::vector<float> out;
    const std::size_t frames = in.size() / channels;
    std::vector<std::vector<float>> planes(channels, std::vector<float>(chunk));
    // A trailing partial chunk would be dropped, since process takes full chunks; the caller's
    // frame count is a multiple of the chunk.
    for (std::size_t at = 0; at + chunk <= frames; at += chunk) {
        for (std::size_t i = 0; i < chunk; ++i)
            for (std::size_t c = 0; c < channels; ++c) planes[c][i] = in[(at + i) * channels + c];
        std::vector<std::span<const float>> spans(planes.begin(), planes.end());
        auto o = r->process(spans);
        EXPECT_TRUE(o.has_value());
        if (!o) return {};
        for (std::size_t i = 0; i < (*o)[0].size(); ++i)
            for (std::size_t c = 0; c < channels; ++c) out.push_back((*o)[c][i]);
    }
    return out;
}

std::vector<float> by_soxr(const std::vector<float>& in, std::size_t channels, double in_rate,
                           double out_rate) {
    const std::size_t frames = in.size() / channels;
    // The 64 spare floats leave room for rounding; the real length is set from done, which counts
    // frames, not floats.
    std::vector<float> out(static_cast<std::size_t>(frames * out_rate / in_rate) * channels + 64);
    std::size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    // The whole signal goes through in one call, so no chunk borders are involved. A delay between
    // the two converters does not matter, as only levels are compared.
    const soxr_error_t error =
        soxr_oneshot(in_rate, out_rate, static_cast<unsigned>(channels), in.data(), frames, nullptr,
                     out.data(), out.size() / channels, &done, &io, &quality, nullptr);
    EXPECT_EQ(error, nullptr) << (error ? error : "");
    out.resize(done * channels);
    return out;
}

// RMS level in dB of the middle of an interleaved signal, away from start-up and end.
double middle_db(const std::vector<float>& s, std::size_t channels, double rate) {
    // A tenth of a second is cut from each end, which covers the low-pass's fill time in these
    // cases. Multiplying by channels after the truncation keeps the cut on a frame boundary.
    const std::size_t margin = static_cast<std::size_t>(0.1 * rate) * channels;
    if (s.size() <= 2 * margin) return 0.0;
    double sum = 0.0;
    for (std::size_t i = margin; i < s.size() - margin; ++i)
        sum += static_cast<double>(s[i]) * s[i];
    const double mean = sum / static_cast<double>(s.size() - 2 * margin);
    // The floor turns pure silence into -300 dB instead of minus infinity.
    return 10.0 * std::log10(std::max(mean, 1e-30));
}

}  // namespace

TEST(ResamplerBandLimit, DownSamplingRejectsAliasesAndKeepsThePassBandLikeLibsoxr) {
    struct Case {
        double in_rate, out_rate;
        std::size_t channels, chunk;
        // Where the 8-point interpolator itself starts to roll off, the pass band is checked
        // only as far as it stays flat.
        double flat_to;  // fraction of the new Nyquist frequency
    } cases[] = {
        {48000, 16000, 1, 960, 0.9},   // speech for recognition
        {96000, 48000, 1, 1920, 0.9},  // a 96 kHz microphone
        {48000, 44100, 2, 960, 0.5},   // call playback on a 44.1 kHz device
        {48000, 24000, 1, 960, 0.9},
    };
    for (const auto& c : cases) {
        const double ratio = c.out_rate / c.in_rate;
        const double nyquist = c.out_rate / 2.0;
        // 0.6 s cut down to whole chunks: 48000 Hz and 960 give 30 chunks, of which middle_db
        // measures the central 0.4 s.
        const std::size_t frames = static_cast<std::size_t>(0.6 * c.in_rate) / c.chunk * c.chunk;
        // RMS of a sine of amplitude 0.5, about -9.03 dB; rejection is how far the output lies
        // below it.
        const double in_db = 20.0 * std::log10(0.5 / std::sqrt(2.0));
        double worst_alias = 1000.0, worst_soxr_alias = 1000.0, worst_band = 0.0;
        // Tones above the new Nyquist frequency should vanish. Unfiltered, 2.9 * 8000 = 23200 Hz
        // sampled at 16000 Hz would show up at 7200 Hz, inside the band.
        for (double f : {1.01, 1.05, 1.2, 1.5, 2.0, 2.5, 2.9}) {
            const double freq = f * nyquist;
            // Tones must also fit below the input's own Nyquist frequency: 48000 to 44100 Hz stops
            // at 23520 Hz, so just the factors 1.01 and 1.05 remain there.
            if (freq >= 0.98 * c.in_rate / 2.0) continue;
            SCOPED_TRACE(::testing::Message()
                         << c.in_rate << " -> " << c.out_rate << ", tone " << freq << " Hz");
            const auto in = tone(freq, c.in_rate, frames, c.channels);
            const double rejection =
                in_db - middle_db(ours(in, c.channels, c.chunk, ratio), c.channels, c.out_rate);
            const double reference =
                in_db -
                middle_db(by_soxr(in, c.channels, c.in_rate, c.out_rate), c.channels, c.out_rate);
            EXPECT_GE(rejection, 80.0);
            EXPECT_GE(reference, 80.0) << "libsoxr, the measurement's own check";
            worst_alias = std::min(worst_alias, rejection);
            worst_soxr_alias = std::min(worst_soxr_alias, reference);
        }
        for (double f : {0.0125, 0.1, 0.25, 0.5, 0.7, 0.8, 0.9}) {
            // The stereo case stops at 0.5, which is 11025 Hz; the others reach 0.9, the edge of
            // the low-pass's flat range.
            if (f > c.flat_to) continue;
            const double freq = f * nyquist;
            SCOPED_TRACE(::testing::Message()
                         << c.in_rate << " -> " << c.out_rate << ", tone " << freq << " Hz");
            const auto in = tone(freq, c.in_rate, frames, c.channels);
            const double level =
                middle_db(ours(in, c.channels, c.chunk, ratio), c.channels, c.out_rate);
            const double reference =
                middle_db(by_soxr(in, c.channels, c.in_rate, c.out_rate), c.channels, c.out_rate);
            EXPECT_NEAR(level, reference, 0.5);
            worst_band = std::max(worst_band, std::fabs(level - reference));
        }
        std::printf(
            "%.0f -> %.0f Hz: alias rejection %.1f dB (libsoxr %.1f dB), pass-band error "
            "%.3f dB\n",
            c.in_rate, c.out_rate, worst_alias, worst_soxr_alias, worst_band);
    }
}

TEST(ResamplerBandLimit, UpSamplingKeepsThePlainInterpolator) {
    // Ratio 1.0 is the border case: the low-pass needs a ratio strictly below 1.
    for (double ratio : {48000.0 / 44100.0, 3.0, 1.0}) {
        auto r = Resampler::new_(480, 1, ratio);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->filter_taps(), 0u) << ratio;
        EXPECT_EQ(r->delay_frames(), 0.0) << ratio;
        // An impulse comes out as the interpolator's own weights: at whole-sample positions
        // the sample itself.
        std::vector<float> chunk(480, 0.0f);
        chunk[100] = 1.0f;
        std::span<const float> one[] = {chunk};
        auto out = r->process(one);
        ASSERT_TRUE(out.has_value());
        const std::size_t at = static_cast<std::size_t>(std::lround(100 * ratio));
        // Ratios 3 and 1 put the impulse at outputs 300 and 100. At 48000 / 44100 it falls at
        // 108.84, between two outputs, so no exact value is expected.
        if (std::fabs(100 * ratio - static_cast<double>(at)) < 1e-9) {
            EXPECT_FLOAT_EQ((*out)[0][at], 1.0f) << ratio;
        }
    }
    auto down = Resampler::new_(960, 1, 16000.0 / 48000.0);
    ASSERT_TRUE(down.has_value());
    EXPECT_GT(down->filter_taps(), 100u);
    EXPECT_EQ(down->delay_frames(), static_cast<double>(down->filter_taps() - 1) / 2.0);
}

TEST(ResamplerTest, ConvertsASineBetweenRatesKeepingFrequencyAndLevel) {
    struct Case {
        double in_rate, out_rate;
        std::size_t chunk, channels;
    } cases[] = {{44100, 48000, 882, 1}, {48000, 44100, 960, 2}, {16000, 48000, 320, 1}};
    // Each chunk is 20 ms, so 50 of them make one second of a 1000 Hz tone.
    for (const auto& c : cases) {
        auto r = Resampler::new_(c.chunk, c.channels, c.out_rate / c.in_rate);
        ASSERT_TRUE(r.has_value());
        std::vector<std::vector<float>> out(c.channels);
        std::size_t n_in = 0;
        for (int k = 0; k < 50; ++k) {
            std::vector<std::vector<float>> in(c.channels, std::vector<float>(c.chunk));
            for (std::size_t i = 0; i < c.chunk; ++i)
                for (std::size_t ch = 0; ch < c.channels; ++ch)
                    in[ch][i] =
                        0.5f *
                        std::sin(2 * std::numbers::pi * 1000.0 * (n_in + i) / c.in_rate + ch);
            // Advancing n_in keeps the phase continuous across chunks; a jump would show up as
            // error.
            n_in += c.chunk;
            std::vector<std::span<const float>> spans(in.begin(), in.end());
            auto o = r->process(spans);
            ASSERT_TRUE(o.has_value());
            // The first chunk is short by the interpolator's 4-sample lookahead.
            ASSERT_NEAR(static_cast<double>((*o)[0].size()), c.chunk * c.out_rate / c.in_rate,
                        2.0 + 5.0 * c.out_rate / c.in_rate);
            for (std::size_t ch = 0; ch < c.channels; ++ch)
                out[ch].insert(out[ch].end(), (*o)[ch].begin(), (*o)[ch].end());
        }
        // The same tolerance holds for the total of 50 chunks: the shortfall occurs once and must
        // not grow.
        ASSERT_NEAR(static_cast<double>(out[0].size()), n_in * c.out_rate / c.in_rate,
                    2.0 + 5.0 * c.out_rate / c.in_rate);
        // Compare against the ideal resampled sine, late by the low-pass's delay.
        for (std::size_t ch = 0; ch < c.channels; ++ch) {
            double err = 0, sig = 0;
            // Skips the outputs shaped by the zeros before the first input. At 48000 to 44100 Hz
            // the 127 taps fill after 126 input frames, about 116 outputs.
            for (std::size_t m = 200; m < out[ch].size(); ++m) {
                // The delay is counted in input frames, so it is divided by the input rate; it is
                // 0 when the rate rises.
                const double t = m / c.out_rate - r->delay_frames() / c.in_rate;
                const double ideal = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * t + ch);
                err += (out[ch][m] - ideal) * (out[ch][m] - ideal);
                sig += ideal * ideal;
            }
            // The error energy must stay below a millionth of the signal's.
            EXPECT_LT(10 * std::log10(err / sig), -60.0) << c.in_rate << "->" << c.out_rate;
        }
    }
    // Zero and negative ratios are refused at creation; further down, a chunk of 100 frames where
    // 960 were agreed is refused by process.
    EXPECT_FALSE(Resampler::new_(960, 1, 0.0).has_value());
    EXPECT_FALSE(Resampler::new_(960, 1, -1.0).has_value());
    auto r = Resampler::new_(960, 1, 1.0);
    std::vector<float> short_chunk(100);
    std::span<const float> one[] = {short_chunk};
    EXPECT_FALSE(r->process(one).has_value());
}

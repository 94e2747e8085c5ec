#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "speech_fixture.hpp"
#include "sylde/notes/stretch.hpp"
#include "sylde/notes/waveform.hpp"

namespace sylde::notes {
namespace {

using test::TempDir;

// ---- waveform ----

TEST(Waveform, SmallCasesFollowTheRules) {
    struct Case {
        const char* name;
        std::vector<float> levels;
        std::vector<std::uint8_t> bytes;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"no frames", {}, {}},
        {"one frame", {0.01f}, {255}},
        {"one byte per frame, the loudest 255, a quarter of it 128",
         {0.8f, 0.2f, 0.0f, 0.4f},
         {255, 128, 0, 180}},
        {"negative and NaN levels count as 0", {-1.0f, nan, 0.5f}, {0, 0, 255}},
        {"silent", {0.0f, 0.0f, 0.0f}, {0, 0, 0}},
        {"no louder than 2^-23", {1e-7f, 1.1920929e-7f}, {0, 0}},
        {"just above 2^-23", {2.4e-7f, 0.6e-7f}, {255, 128}},
    };
    for (const auto& c : cases) EXPECT_EQ(waveform_from_levels(c.levels), c.bytes) << c.name;

    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(waveform_from_levels(std::vector<float>{inf, 0.5f}).size(), 2u);
}

TEST(Waveform, HundredFramesSpreadOverSixtyFourBins) {
    // Every odd frame silent: a bin of two frames averages half the peak (sqrt: 180), a bin of
    // one frame is 255 or 0.
    std::vector<float> levels(100);
    for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = (i % 2 == 0) ? 0.6f : 0.0f;
    const auto bytes = waveform_from_levels(levels);
    ASSERT_EQ(bytes.size(), 64u);
    EXPECT_EQ(bytes[0], 180);  // frames 0 and 1
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 180), 36);
    EXPECT_EQ(
        std::count(bytes.begin(), bytes.end(), 255) + std::count(bytes.begin(), bytes.end(), 0),
        28);
    levels.assign(100, 0.6f);
    levels[2] = 0.0f;  // frame 2 shares bin 1 with frame 3
    const auto second = waveform_from_levels(levels);
    EXPECT_EQ(second[0], 255);
    EXPECT_EQ(second[1], 180);
}

TEST(Waveform, FollowsTheEnvelopeOfARecording) {
    // 12 s of a voiced tone whose amplitude swells and fades (a known envelope), measured
    // frame by frame as the recorder does; every byte lies within 2 of the envelope's value.
    constexpr std::size_t kFrames = 600;
    const auto envelope = [](double t) {
        return 0.05 + 0.45 * std::pow(std::sin(std::numbers::pi * t / 12.0), 2.0) *
                          (0.6 + 0.4 * std::cos(2.0 * std::numbers::pi * t / 3.0));
    };
    std::vector<float> levels;
    std::vector<double> frame_env;
    for (std::size_t f = 0; f < kFrames; ++f) {
        double sum = 0.0;
        for (std::size_t i = 0; i < 960; ++i) {
            const double t = static_cast<double>(f * 960 + i) / 48000.0;
            const double s = envelope(t) * std::sin(2.0 * std::numbers::pi * 200.0 * t);
            const float sample = static_cast<float>(s);
            sum += static_cast<double>(sample) * sample;
        }
        levels.push_back(static_cast<float>(std::sqrt(sum / 960.0)));
        frame_env.push_back(envelope((static_cast<double>(f) + 0.5) * 0.02) / std::sqrt(2.0));
    }
    const auto bytes = waveform_from_levels(levels);
    ASSERT_EQ(bytes.size(), 64u);
    // The expected byte: the envelope's mean RMS over the frames of each bin (frames spread
    // evenly, 600 / 64 = 9 or 10 a bin), relative to the loudest bin, square-rooted.
    std::vector<double> bins(64, 0.0);
    std::vector<int> counts(64, 0);
    for (std::size_t f = 0; f < kFrames; ++f) {
        const auto b = static_cast<std::size_t>(
            std::floor(static_cast<double>(f) * 64.0 / static_cast<double>(kFrames)));
        bins[b] += frame_env[f];
        ++counts[b];
    }
    double peak = 0.0;
    for (std::size_t b = 0; b < 64; ++b) {
        EXPECT_TRUE(counts[b] == 9 || counts[b] == 10) << b;
        bins[b] /= counts[b];
        peak = std::max(peak, bins[b]);
    }
    int loudest = 0;
    for (std::size_t b = 0; b < 64; ++b) {
        const double expected = std::sqrt(bins[b] / peak) * 255.0;
        EXPECT_NEAR(bytes[b], expected, 2.0) << "bin " << b;
        loudest = std::max<int>(loudest, bytes[b]);
    }
    EXPECT_EQ(loudest, 255);
    // Shape: quiet at both ends, loud in the middle.
    EXPECT_LT(bytes.front(), 100);
    EXPECT_LT(bytes.back(), 100);
    EXPECT_GT(bytes[32], 200);
}

// ---- time stretch: where the pieces go ----

// A straight line x[i] = a + b i: from the output, each piece's input position can be read
// back, since within a hop the two overlapping pieces' window weights sum to 1.
struct Ramp {
    float a;
    float b;
    std::vector<float> make(std::size_t n) const {
        std::vector<float> x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = a + b * static_cast<float>(i);
        return x;
    }
    double index_of(double value) const { return (value - a) / b; }
    double at(double index) const { return a + b * index; }
};

double hann(std::size_t j) {
    return 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(j) / 960.0);
}

// The input position of every piece that reaches the output.
std::vector<long> piece_positions(const Ramp& ramp, const std::vector<float>& y) {
    std::vector<long> positions;
    for (std::size_t o = 0; o < y.size(); o += 480) {
        const std::size_t j = std::min<std::size_t>(240, y.size() - o - 1);
        double value = y[o + j];
        if (!positions.empty())
            value -= ramp.at(static_cast<double>(positions.back() + 480) + static_cast<double>(j)) *
                     hann(480 + j);
        positions.push_back(std::lround(ramp.index_of(value / hann(j)) - static_cast<double>(j)));
    }
    return positions;
}

TEST(TimeStretch, PlacesPiecesAsTheSearchDecides) {
    struct Case {
        const char* name;
        std::size_t n;
        float factor;
        Ramp ramp;
        std::size_t length;
        std::vector<long> positions;  // of the pieces that reach the output
    };
    const Ramp rising{0.001f, 0.0005f};
    const Ramp falling{2.0f, -0.0005f};
    const Case cases[] = {
        // Rising: the best score is the highest candidate; the last nominal position (2880,
        // then 3840) lies past n - 960, so the range is empty and the piece sits at 2880.
        {"3840 at double, rising", 3840, 2.0f, rising, 1920, {0, 1200, 2160, 2880}},
        {"3840 at double, falling", 3840, 2.0f, falling, 1920, {0, 720, 1680, 2640}},
        {"3840 at one and a half, rising",
         3840,
         1.5f,
         rising,
         2560,
         {0, 960, 1680, 2400, 2880, 2880}},
        {"3840 at one and a half, falling",
         3840,
         1.5f,
         falling,
         2560,
         {0, 480, 1200, 1920, 2640, 2880}},
        // The second piece is searched in 720 .. 960 only.
        {"1920 at double, rising", 1920, 2.0f, rising, 960, {0, 960}},
        {"1920 at double, falling", 1920, 2.0f, falling, 960, {0, 720}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto y = stretch_block(c.ramp.make(c.n), c.factor);
        ASSERT_EQ(y.size(), c.length);
        EXPECT_EQ(piece_positions(c.ramp, y), c.positions);
        // The first 480 samples fade in (only the first piece's rising half).
        for (std::size_t j = 0; j < 480; j += 60)
            EXPECT_NEAR(y[j], c.ramp.at(static_cast<double>(j)) * hann(j), 1e-4) << j;
    }
}

TEST(TimeStretch, SilenceStaysSilentAndShortOrOddInputPassesThrough) {
    const auto silent = stretch_block(std::vector<float>(3840, 0.0f), 2.0f);
    ASSERT_EQ(silent.size(), 1920u);
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](float v) { return v == 0.0f; }));

    // Past the fade-in, pieces sum to unit gain: a constant stays constant.
    const auto flat = stretch_block(std::vector<float>(7680, 0.25f), 1.5f);
    ASSERT_EQ(flat.size(), 5120u);
    for (std::size_t i = 480; i < flat.size(); ++i) ASSERT_NEAR(flat[i], 0.25f, 1e-6f) << i;

    const std::vector<float> short_block(959, 0.5f);
    EXPECT_EQ(stretch_block(short_block, 2.0f), short_block);
    const std::vector<float> block(1920, 0.5f);
    EXPECT_EQ(stretch_block(block, 0.5f), block);
    EXPECT_EQ(stretch_block(block, std::numeric_limits<float>::quiet_NaN()), block);
}

// ---- time stretch: duration and pitch, measured by sox and numpy ----

// The fundamental of a mono 48 kHz signal by numpy: the median autocorrelation pitch of the
// voiced 32 ms frames (hop 10 ms; the shortest lag within 90 % of the best correlation;
// frames below a tenth of the loudest energy, or whose lag correlates below half, are left
// out). Short frames see the pitch within a stretched
// block; the few that straddle a block boundary do not move the median.
std::optional<double> fundamental(const TempDir& dir, std::span<const float> samples) {
    const auto raw = dir.path() / "pitch.f32";
    test::write_f32(raw, samples);
    const auto script = dir.path() / "pitch.py";
    {
        std::ofstream out(script);
        out << "import sys\n"
               "import numpy as np\n"
               "x = np.fromfile(sys.argv[1], dtype='<f4').astype(np.float64)\n"
               "fs, frame, hop = 48000.0, 1536, 480\n"
               "starts = range(0, len(x) - frame, hop)\n"
               "energy = [np.mean(x[i:i + frame] ** 2) for i in starts]\n"
               "loud = max(energy)\n"
               "lo, hi = int(fs / 400), int(fs / 70)\n"
               "pitches = []\n"
               "for k, i in enumerate(starts):\n"
               "    if energy[k] < loud * 0.1:\n"
               "        continue\n"
               "    seg = x[i:i + frame] - np.mean(x[i:i + frame])\n"
               "    ac = np.correlate(seg, seg, 'full')[frame - 1:]\n"
               "    ac = ac / (frame - np.arange(frame))\n"
               "    band = ac[lo:hi]\n"
               "    lag = lo + int(np.argmax(band >= 0.9 * band.max()))\n"
               "    while lag + 1 < hi and ac[lag + 1] > ac[lag]:\n"
               "        lag += 1\n"
               "    if ac[lag] > 0.5 * ac[0]:\n"
               "        a, b, c = ac[lag - 1], ac[lag], ac[lag + 1]\n"
               "        shift = 0.5 * (a - c) / (a - 2 * b + c) if a - 2 * b + c != 0 else 0\n"
               "        pitches.append(fs / (lag + shift))\n"
               "print(np.median(pitches) if len(pitches) >= 10 else 0)\n";
    }
    const std::string cmd = "/usr/bin/python3 " + test::quoted(script) + " " + test::quoted(raw);
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return std::nullopt;
    double f = 0.0;
    const bool read = std::fscanf(pipe, "%lf", &f) == 1;
    if (::pclose(pipe) != 0 || !read || f <= 0.0) return std::nullopt;
    return f;
}

// The length sox reads from a WAV file of the samples, in seconds.
std::optional<double> sox_duration(const TempDir& dir, std::span<const float> samples) {
    const auto raw = dir.path() / "length.f32";
    const auto wav = dir.path() / "length.wav";
    test::write_f32(raw, samples);
    const std::string convert = "sox -t raw -r 48000 -c 1 -e floating-point -b 32 " +
                                test::quoted(raw) + " " + test::quoted(wav) + " 2>/dev/null";
    if (std::system(convert.c_str()) != 0) return std::nullopt;
    FILE* pipe = ::popen(("sox --i -D " + test::quoted(wav)).c_str(), "r");
    if (!pipe) return std::nullopt;
    double seconds = 0.0;
    const bool read = std::fscanf(pipe, "%lf", &seconds) == 1;
    ::pclose(pipe);
    if (!read) return std::nullopt;
    return seconds;
}

// As the player does: blocks of four 20 ms packets, each stretched on its own.
std::vector<float> stretch_in_blocks(std::span<const float> x, float factor) {
    std::vector<float> out;
    for (std::size_t at = 0; at < x.size(); at += 3840) {
        const auto block = x.subspan(at, std::min<std::size_t>(3840, x.size() - at));
        if (block.size() < kStretchLeastInput) {
            out.insert(out.end(), block.begin(), block.end());
            continue;
        }
        const auto y = stretch_block(block, factor);
        out.insert(out.end(), y.begin(), y.end());
    }
    return out;
}

TEST(TimeStretch, KeepsThePitchOfAToneAndOfSpeechAtBothRates) {
    TempDir dir;
    // A voiced tone: 170 Hz with falling harmonics, 3 s.
    std::vector<float> tone(144000);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        double s = 0.0;
        for (int h = 1; h <= 6; ++h) s += std::sin(2.0 * std::numbers::pi * 170.0 * h * t) / h;
        tone[i] = static_cast<float>(0.25 * s);
    }
    const auto voice = test::speech(
        dir, "voice", "The quarterly numbers look good, and the launch stays on schedule.");
    ASSERT_GT(voice.size(), 48000u) << "espeak-ng and sox make the test speech";

    struct Input {
        const char* name;
        const std::vector<float>* samples;
    };
    const Input inputs[] = {{"tone", &tone}, {"speech", &voice}};
    for (const auto& input : inputs) {
        const auto before = fundamental(dir, *input.samples);
        ASSERT_TRUE(before.has_value()) << input.name << ": numpy measures the pitch";
        const double seconds = static_cast<double>(input.samples->size()) / 48000.0;
        for (float factor : {1.5f, 2.0f}) {
            SCOPED_TRACE(std::string(input.name) + " at " + std::to_string(factor));
            const auto out = stretch_in_blocks(*input.samples, factor);
            const auto duration = sox_duration(dir, out);
            ASSERT_TRUE(duration.has_value());
            EXPECT_NEAR(*duration, seconds / factor, 0.02 * seconds / factor);
            const auto after = fundamental(dir, out);
            ASSERT_TRUE(after.has_value());
            std::printf("%s x%.1f: %.3f s -> %.3f s, fundamental %.1f Hz -> %.1f Hz\n", input.name,
                        static_cast<double>(factor), seconds, *duration, *before, *after);
            EXPECT_NEAR(*after, *before, 0.03 * *before);
        }
        // For contrast, the measure sees a plain speed-up (every second sample) an octave up.
        std::vector<float> faster;
        for (std::size_t i = 0; i < input.samples->size(); i += 2)
            faster.push_back((*input.samples)[i]);
        const auto chipmunk = fundamental(dir, faster);
        ASSERT_TRUE(chipmunk.has_value());
        EXPECT_NEAR(*chipmunk, 2.0 * *before, 0.03 * 2.0 * *before) << input.name;
    }
}

}  // namespace
}  // namespace sylde::notes

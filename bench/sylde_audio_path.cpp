// Cost per 20 ms frame of the capture path (resampling from the microphone's rate, voice
// processing against the far-end blocks, level, Opus encoding with and without in-band FEC) and of
// the playback path for 1, 5 and 8 voices (jitter buffer, Opus decoding, levelling, flat or spatial
// mix, limiter and far-end reference).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include "sylde/audio/capture.hpp"
#include "sylde/audio/playback.hpp"
#include "vanto/testing/raw_opus.hpp"

using namespace sylde;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFrame = 960;
constexpr std::size_t kFrames = 1500;  // 30 s of audio per measurement

// A speech-like signal: a voiced harmonic series with a wandering pitch, syllable-rate
// amplitude modulation and a little noise.
std::vector<float> voice_signal(std::size_t samples, unsigned seed, double rate = 48000.0) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    std::vector<float> s(samples);
    double phase = 0.0;
    const double base = 110.0 + 40.0 * (seed % 4);
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double f0 = base * (1.0 + 0.1 * std::sin(2 * std::numbers::pi * 0.7 * t));
        phase += 2 * std::numbers::pi * f0 / rate;
        double v = 0.0;
        for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
        const double env = std::max(0.0, std::sin(2 * std::numbers::pi * 4.0 * t + seed));
        s[i] = static_cast<float>(0.08 * env * v) + noise(rng);
    }
    return s;
}

std::vector<std::vector<std::uint8_t>> encode(const std::vector<float>& pcm) {
    vanto::testing::RawEncoderSettings settings;
    settings.bitrate = 64000;
    settings.complexity = 10;
    return vanto::testing::raw_opus_encode(pcm, settings)
        .value_or(std::vector<std::vector<std::uint8_t>>{});
}

double ms_per_frame(Clock::duration d, std::size_t frames) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(frames);
}

// The capture engine as the capture thread drives it: device periods of 20 ms in, a far-end
// block published per frame, every frame cleaned, measured and encoded.
double capture_cost(std::uint32_t mic_rate, bool inband_fec) {
    RenderReference reference = make_render_reference();
    auto engine = CaptureEngine::create(mic_rate, OpusSettings{.inband_fec = inband_fec},
                                        VoiceProcessor::new_(), reference);
    if (!engine) {
        std::fprintf(stderr, "capture engine set-up failed\n");
        return -1.0;
    }
    const std::size_t period = mic_rate / 50;
    const auto mic = voice_signal(kFrames * period, 1, mic_rate);
    const auto far = voice_signal(kFrames * kFrame, 2);
    std::size_t bytes = 0;
    int level_sum = 0;
    auto now = CaptureEngine::Clock::now();
    const auto start = Clock::now();
    for (std::size_t f = 0; f < kFrames; ++f) {
        publish_render_reference(reference,
                                 std::span<const float>(far).subspan(f * kFrame, kFrame));
        engine->push(std::span<const float>(mic).subspan(f * period, period));
        while (auto frame = engine->next_frame(true, now)) {
            level_sum += frame->level;
            if (frame->packet) bytes += frame->packet->size();
            now += std::chrono::milliseconds(20);
        }
    }
    const auto elapsed = Clock::now() - start;
    if (bytes == 0 || level_sum == 0) std::fprintf(stderr, "no output\n");
    return ms_per_frame(elapsed, kFrames);
}

double playback_cost(std::size_t voices, bool spatial = false) {
    std::vector<std::vector<std::vector<std::uint8_t>>> packets;
    for (std::size_t v = 0; v < voices; ++v)
        packets.push_back(encode(voice_signal(kFrames * kFrame, 10 + v)));
    PlaybackEngine engine(spatial ? build_mixer(true) : std::make_unique<FlatMixer>(), 2, 10,
                          make_render_reference(), std::make_shared<PlaybackStats>());
    auto now = PlaybackEngine::Clock::now();
    for (std::size_t v = 0; v < voices; ++v)
        engine.handle(PlaybackInput{PlaybackInput::AddVoice{static_cast<std::uint32_t>(v + 1)}},
                      now);
    std::vector<float> left(kFrame), right(kFrame);
    float sink = 0.0f;
    const auto start = Clock::now();
    for (std::size_t f = 0; f < kFrames; ++f) {
        now += std::chrono::milliseconds(20);
        for (std::size_t v = 0; v < voices; ++v) {
            engine.handle(PlaybackInput{PlaybackInput::VoicePacket{
                              packets[v][f], f + 1, static_cast<std::uint32_t>(v + 1)}},
                          now);
        }
        engine.render(left, right);
        sink += left[f % kFrame];
    }
    const auto elapsed = Clock::now() - start;
    if (!std::isfinite(sink)) std::fprintf(stderr, "bad output\n");
    return ms_per_frame(elapsed, kFrames);
}

}  // namespace

int main() {
    std::printf("capture path per 20 ms frame: %.4f ms\n", capture_cost(48000, false));
    std::printf("capture path per 20 ms frame, in-band FEC: %.4f ms\n", capture_cost(48000, true));
    std::printf("capture path per 20 ms frame, 44.1 kHz microphone: %.4f ms\n",
                capture_cost(44100, false));
    std::printf("capture path per 20 ms frame, 44.1 kHz microphone, in-band FEC: %.4f ms\n",
                capture_cost(44100, true));
    for (std::size_t voices : {1u, 5u, 8u}) {
        std::printf("playback path per 20 ms frame, %zu voice%s: %.4f ms\n", voices,
                    voices == 1 ? "" : "s", playback_cost(voices));
    }
    // With spatial audio on (the built-in HRTF set).
    std::printf("playback path per 20 ms frame, 8 voices, spatial: %.4f ms\n",
                playback_cost(8, true));
    return 0;
}

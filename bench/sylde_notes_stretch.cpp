// Cost of the voice-note time stretch: milliseconds of work per second of 48 kHz audio, in
// the player's blocks of four 20 ms packets, at both fast rates.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "sylde/notes/stretch.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A voiced, syllable-rate modulated signal with breath noise.
std::vector<float> voice_like(std::size_t n) {
    // The fixed seed gives the same noise on each run, so timings of different runs compare like
    // with like.
    std::mt19937 rng(7);
    std::normal_distribution<float> breath(0.0f, 0.01f);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const double pitch = 120.0 + 20.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
        const double envelope = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 4.0 * t);
        double s = 0.0;
        for (int h = 1; h <= 8; ++h) s += std::sin(2.0 * std::numbers::pi * pitch * h * t) / h;
        v[i] = static_cast<float>(0.15 * envelope * s) + breath(rng);
    }
    return v;
}

}  // namespace

int main() {
    constexpr std::size_t kSeconds = 10;
    // 3840 samples are 80 ms at 48 kHz, so the 480000 samples split into exactly 125 blocks with
    // no tail left over.
    constexpr std::size_t kBlock = 3840;
    const auto audio = voice_like(48000 * kSeconds);
    for (float factor : {1.5f, 2.0f}) {
        // The fastest of five rounds is kept, as the one least disturbed by other work on the
        // machine.
        double best = 1e30;
        float sink = 0.0f;
        for (int round = 0; round < 5; ++round) {
            const auto start = Clock::now();
            for (std::size_t at = 0; at + kBlock <= audio.size(); at += kBlock) {
                const auto y =
                    sylde::notes::stretch_block(std::span(audio).subspan(at, kBlock), factor);
                // Reading one sample of each result keeps the work from being optimized away; it
                // needs a non-empty result.
                sink += y[y.size() / 2];
            }
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            // Divides by the seconds of input, not of shortened output: 20 ms for the whole signal
            // counts as 2 ms.
            best = std::min(best, ms / static_cast<double>(kSeconds));
        }
        std::printf("stretch x%.1f per second of audio: %.3f ms\n", static_cast<double>(factor),
                    best);
        // The comparison makes the sum observable, so the compiler cannot drop it; the value
        // itself has no meaning.
        if (sink == 12345.0f) std::printf("%f\n", static_cast<double>(sink));
    }
    return 0;
}

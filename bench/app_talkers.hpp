#pragma once
// The talkers of the call benchmarks: a synthetic voice per person, its WAV file, and
// `voice-call` processes that speak it in a room of the loopback service.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "rilk/testing/child_process.hpp"

namespace bench {

inline constexpr std::uint32_t kTalkerRate = 48000;

// Sample `i` of a talker at its own pitch: a voiced harmonic series with a wandering pitch and
// syllable-rate amplitude modulation, 16-bit mono. `phase` carries over from sample to sample.
inline std::int16_t talker_sample(std::size_t i, int talker, double& phase) {
    const double t = static_cast<double>(i) / kTalkerRate;
    const double base = 110.0 + 45.0 * talker;
    phase += 2 * std::numbers::pi * base * (1.0 + 0.1 * std::sin(2 * std::numbers::pi * 0.7 * t)) /
             kTalkerRate;
    double v = 0.0;
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
    const double env = std::max(0.0, std::sin(2 * std::numbers::pi * 4.0 * t + talker));
    return static_cast<std::int16_t>(std::lround(0.1 * env * v * 32767.0));
}

inline void write_voice_wav(const std::filesystem::path& path, double seconds, int talker) {
    const auto n = static_cast<std::size_t>(seconds * kTalkerRate);
    std::vector<std::int16_t> pcm(n);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) pcm[i] = talker_sample(i, talker, phase);
    std::ofstream out(path, std::ios::binary);
    auto put = [&](std::uint32_t v, int bytes) {
        for (int b = 0; b < bytes; ++b) out.put(static_cast<char>((v >> (8 * b)) & 0xFF));
    };
    const auto data = static_cast<std::uint32_t>(n * 2);
    out.write("RIFF", 4);
    put(36 + data, 4);
    out.write("WAVEfmt ", 8);
    put(16, 4);
    put(1, 2);  // PCM
    put(1, 2);  // mono
    put(kTalkerRate, 4);
    put(kTalkerRate * 2, 4);
    put(2, 2);
    put(16, 2);
    out.write("data", 4);
    put(data, 4);
    out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(data));
}

using Talkers = std::vector<std::unique_ptr<rilk::testing::Child>>;

// Talkers `first` .. `first + count - 1` ("person-<n>", their voice files in `dir`) in `room`,
// each speaking for `seconds` and connected; empty (with the reason on standard error) when
// one did not connect.
inline Talkers start_talkers(const std::filesystem::path& tool, const std::string& gateway,
                             const std::string& room, const std::filesystem::path& dir, int first,
                             int count, double seconds) {
    using namespace std::chrono_literals;
    Talkers calls;
    for (int p = first; p < first + count; ++p) {
        const std::filesystem::path wav = dir / ("talker-" + std::to_string(p) + ".wav");
        write_voice_wav(wav, seconds, p);
        calls.push_back(std::make_unique<rilk::testing::Child>(
            std::vector<std::string>{tool.string(), "--gateway", gateway, "--token",
                                     "person-" + std::to_string(p), "--room", room, "--input-wav",
                                     wav.string(), "--leave-after",
                                     std::to_string(static_cast<int>(seconds))},
            10000ms));
    }
    for (auto& call : calls) {
        if (!call->wait_for("\"connected\"", 30s)) {
            std::fprintf(stderr, "a voice-call did not connect:\n%s\n", call->text().c_str());
            return {};
        }
    }
    return calls;
}

}  // namespace bench

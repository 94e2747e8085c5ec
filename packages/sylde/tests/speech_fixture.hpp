#pragma once
// Test speech from espeak-ng, brought to 48000 Hz mono float by sox, and levels measured by
// sox: the independent tools the signal tests lean on.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"

namespace sylde::test {

using tavro::testing::TempDir;

inline std::string quoted(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

inline std::vector<float> read_f32(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

inline void write_f32(const std::filesystem::path& file, std::span<const float> samples) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size_bytes()));
}

// Speech said by espeak-ng (voice e.g. "en", "en+f3"), resampled by sox to 48000 Hz mono
// 32-bit float, scaled by gain_db. Empty when a tool fails.
inline std::vector<float> speech(const TempDir& dir, const std::string& name,
                                 const std::string& text, const std::string& voice = "en",
                                 double gain_db = 0.0) {
    const auto wav = dir.path() / (name + ".wav");
    const auto raw = dir.path() / (name + ".f32");
    const std::string say =
        "espeak-ng -v " + voice + " -w " + quoted(wav) + " '" + text + "' >/dev/null 2>&1";
    if (std::system(say.c_str()) != 0) return {};
    const std::string convert = "sox " + quoted(wav) +
                                " -r 48000 -c 1 -e floating-point -b 32 -t raw " + quoted(raw) +
                                " gain " + std::to_string(gain_db) + " >/dev/null 2>&1";
    if (std::system(convert.c_str()) != 0) return {};
    return read_f32(raw);
}

struct SoxStats {
    double rms_db = 0.0;   // "RMS lev dB"
    double peak_db = 0.0;  // "Pk lev dB"
};

// The levels that sox reports for 48000 Hz mono float samples.
inline std::optional<SoxStats> sox_stats(const TempDir& dir, std::span<const float> samples) {
    const auto raw = dir.path() / "measure.f32";
    write_f32(raw, samples);
    const std::string cmd =
        "sox -t raw -r 48000 -c 1 -e floating-point -b 32 " + quoted(raw) + " -n stats 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return std::nullopt;
    SoxStats stats;
    int found = 0;
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) {
        if (std::sscanf(line, "RMS lev dB %lf", &stats.rms_db) == 1) found |= 1;
        if (std::sscanf(line, "Pk lev dB %lf", &stats.peak_db) == 1) found |= 2;
    }
    ::pclose(pipe);
    if (found != 3) return std::nullopt;
    return stats;
}

inline std::optional<double> sox_rms_db(const TempDir& dir, std::span<const float> samples) {
    auto stats = sox_stats(dir, samples);
    if (!stats) return std::nullopt;
    return stats->rms_db;
}

inline double rms_db(std::span<const float> samples) {
    double sum = 0.0;
    for (float x : samples) sum += static_cast<double>(x) * x;
    if (samples.empty() || sum <= 0.0) return -200.0;
    return 10.0 * std::log10(sum / static_cast<double>(samples.size()));
}

}  // namespace sylde::test

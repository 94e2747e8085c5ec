#pragma once
// Shared helpers of the audio I/O tests: the capturing logger, speech made by espeak-ng
// and converted by sox, and measurements.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"
#include "platform/audio/testing/fake.hpp"

namespace iotest {

// The process's capturing logger, installed on first use.
inline tavro::testing::CapturingLogger& logger() {
    return tavro::testing::CapturingLogger::installed();
}

inline void clear_log() {
    logger().clear();
}

inline std::size_t count_lines(tavro::log::Level level, const std::string& needle) {
    return logger().count(level, needle);
}

// One folder for the whole process, removed at exit.
inline const std::filesystem::path& temp_dir() {
    static const tavro::testing::TempDir dir("tavro-sylde-io");
    return dir.path();
}

inline int run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

inline std::vector<float> read_f32(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(f), {}};
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// Speech from espeak-ng, resampled by sox to the rate and channel count, 32-bit float,
// scaled so that its RMS is `rms`.
inline std::vector<float> speech(const std::string& text, int rate, int channels, float rms) {
    auto dir = temp_dir();
    auto wav = dir / "speech.wav";
    auto raw = dir / ("speech-" + std::to_string(rate) + "-" + std::to_string(channels) + ".f32");
    EXPECT_EQ(run("espeak-ng -w " + wav.string() + " \"" + text + "\""), 0);
    EXPECT_EQ(run("sox " + wav.string() + " -r " + std::to_string(rate) + " -c " +
                  std::to_string(channels) + " -e floating-point -b 32 -t raw " + raw.string()),
              0);
    auto s = read_f32(raw);
    double sum = 0;
    for (float v : s) sum += double(v) * v;
    const double cur = std::sqrt(sum / std::max<std::size_t>(s.size(), 1));
    for (float& v : s) v = static_cast<float>(v * (rms / cur));
    return s;
}

inline double rms(std::span<const float> s) {
    double sum = 0;
    for (float v : s) sum += double(v) * v;
    return s.empty() ? 0.0 : std::sqrt(sum / s.size());
}

inline double db(double x) {
    return 20.0 * std::log10(std::max(x, 1e-12));
}

// RMS amplitude of a raw float file as sox measures it.
inline double sox_rms(const std::filesystem::path& raw, int rate, int channels) {
    auto out = temp_dir() / "sox-stat.txt";
    const std::string cmd = "sox -t raw -r " + std::to_string(rate) + " -c " +
                            std::to_string(channels) + " -e floating-point -b 32 " + raw.string() +
                            " -n stat 2> " + out.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(out);
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("RMS     amplitude:", 0) == 0)
            return std::stod(line.substr(line.find(':') + 1));
    }
    return -1.0;
}

using tavro::platform::audio::fake_device;

// An output device of the fake host.
inline tavro::platform::audio::FakeDeviceSpec speaker(
    std::string name,
    tavro::platform::audio::SampleFormat format = tavro::platform::audio::SampleFormat::F32,
    std::uint32_t rate = 48000, std::uint16_t channels = 2) {
    return fake_device(std::move(name), tavro::platform::audio::HintDirection::Output, format, rate,
                       channels);
}

// An input device of the fake host.
inline tavro::platform::audio::FakeDeviceSpec microphone(
    std::string name,
    tavro::platform::audio::SampleFormat format = tavro::platform::audio::SampleFormat::F32,
    std::uint32_t rate = 48000, std::uint16_t channels = 1) {
    return fake_device(std::move(name), tavro::platform::audio::HintDirection::Input, format, rate,
                       channels);
}

// A fake host, made the current one, with the microphones and speakers named (the first of
// each the default) and "badmic" and "badspk", whose configuration cannot be read.
inline std::shared_ptr<tavro::platform::audio::FakeHost> host_with(
    std::initializer_list<const char*> microphones, std::initializer_list<const char*> speakers) {
    namespace pa = tavro::platform::audio;
    auto host = pa::FakeHost::create();
    const pa::AudioError unplugged{pa::ErrorKind::DeviceNotAvailable, "unplugged"};
    for (const char* name : microphones) host->add_device(microphone(name));
    auto badmic = microphone("badmic");
    badmic.config_error = unplugged;
    host->add_device(badmic);
    for (const char* name : speakers) host->add_device(speaker(name));
    auto badspk = speaker("badspk");
    badspk.config_error = unplugged;
    host->add_device(badspk);
    host->set_default_input(*microphones.begin());
    host->set_default_output(*speakers.begin());
    pa::HostTestAccess::set_current_host(host);
    return host;
}

template <typename Pred>
bool wait_until(Pred pred, int ms = 5000) {
    for (int i = 0; i < ms && !pred(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pred();
}

// Waits until the caller holds the only share, i.e. the threads that held the others ended.
template <typename T>
void wait_released(const std::shared_ptr<T>& p) {
    EXPECT_TRUE(wait_until([&] { return p.use_count() == 1; })) << "a thread still holds a share";
}

}  // namespace iotest

// The ALSA host against real libasound: user PCMs of type file and null defined by a
// test configuration, since this machine has no sound card.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/testing/temp_dir.hpp"
#include "platform/audio/audio.hpp"

namespace fs = std::filesystem;
using namespace tavro::platform::audio;

namespace {

// Set once in AlsaEnv::SetUp, before the first test runs. The playback test reads its output file
// from here.
fs::path g_dir;

void write_file(const fs::path& p, const void* data, std::size_t n) {
    std::ofstream f(p, std::ios::binary);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

std::vector<char> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Writes the sample files and an ALSA configuration with four user PCMs, then points libasound at
// it. This has to happen before a test first touches the ALSA host, which is why it is a global
// environment and not a fixture.
class AlsaEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        g_dir = tavro::testing::make_temp_dir("tavro-alsa");
        // A sawtooth that repeats every 100 samples, from -0.5 up to 0.49; sample 150, for
        // instance, is 0.0. The capture test recomputes the same expression, so the two must
        // change together.
        std::vector<float> mic(4800);
        for (std::size_t i = 0; i < mic.size(); ++i)
            mic[i] = static_cast<float>(i % 100) / 100.0f - 0.5f;
        write_file(g_dir / "mic.f32", mic.data(), mic.size() * sizeof(float));
        // Rises by 7 per sample from -16000 to 17593, so no value repeats and a dropped or doubled
        // sample shows up. The unsigned arithmetic wraps for small i, and the cast brings it back
        // to the negative value.
        std::vector<std::int16_t> mic16(4800);
        for (std::size_t i = 0; i < mic16.size(); ++i)
            mic16[i] = static_cast<std::int16_t>(i * 7 - 16000);
        write_file(g_dir / "mic.s16", mic16.data(), mic16.size() * 2);
        std::ofstream rc(g_dir / "asoundrc");
        // Each PCM is a file plugin over the null device: infile supplies what capture reads, and
        // file receives what playback writes. The IOID suffix of a hint sets the direction, and
        // tavro_broken has none, so it should list as Duplex. Its infile is never created, which
        // makes it listable but impossible to open.
        rc << "pcm.tavro_mic {\n type file\n slave.pcm null\n file \"/dev/null\"\n infile \""
           << (g_dir / "mic.f32").string()
           << "\"\n format raw\n hint { show on description \"Test Mic\nFloat capture|IOIDInput\" "
              "}\n}\n"
           << "pcm.tavro_mic16 {\n type file\n slave.pcm null\n file \"/dev/null\"\n infile \""
           << (g_dir / "mic.s16").string()
           << "\"\n format raw\n hint { show on description \"Mic 16|IOIDInput\" }\n}\n"
           << "pcm.tavro_speaker {\n type file\n slave.pcm null\n file \""
           << (g_dir / "out.raw").string()
           << "\"\n format raw\n hint { show on description \"Test Speaker|IOIDOutput\" }\n}\n"
           << "pcm.tavro_broken {\n type file\n slave.pcm null\n file \"/dev/null\"\n infile \""
           << (g_dir / "missing.raw").string()
           << "\"\n format raw\n hint { show on description \"Broken\" }\n}\n";
        // Flushes the configuration to disk before libasound can read it.
        rc.close();
        // The system configuration comes first because the user PCMs build on what it defines,
        // such as the null device. The final 1 overwrites a value inherited from the environment.
        const std::string path = "/usr/share/alsa/alsa.conf:" + (g_dir / "asoundrc").string();
        ::setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(g_dir); }
};

// Runs during static initialization, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object, and the variable only gives the call a place at
// namespace scope.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new AlsaEnv);

// Returns null after recording a failure, since ASSERT macros cannot be used in a function that
// returns a value. Callers assert on the pointer before using it.
DeviceHandle find(const std::string& name) {
    auto d = alsa_host()->find_device(name);
    EXPECT_TRUE(d.has_value()) << name;
    return d ? *d : nullptr;
}

// Polls every millisecond, for about two seconds at least, then returns a last check. Because pred
// runs once more after it first holds, it should be a condition that stays true, such as a count
// that only grows.
template <typename Pred>
bool wait_until(Pred pred) {
    for (int i = 0; i < 2000 && !pred(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pred();
}

}  // namespace

TEST(AlsaHost, ListsUserPcmsWithDescriptionsAndDirections) {
    auto devices = alsa_host()->devices();
    ASSERT_TRUE(devices.has_value()) << devices.error().text();
    struct Want {
        const char* name;
        const char* description;
        HintDirection direction;
    } wants[] = {{"tavro_mic", "Test Mic\nFloat capture", HintDirection::Input},
                 {"tavro_speaker", "Test Speaker", HintDirection::Output},
                 {"tavro_broken", "Broken", HintDirection::Duplex}};
    // Looks only for the expected names, because the system configuration may add PCMs of its own
    // to the list.
    for (const auto& w : wants) {
        auto it = std::find_if(devices->begin(), devices->end(),
                               [&](auto& d) { return d->name() == w.name; });
        ASSERT_NE(it, devices->end()) << w.name;
        ASSERT_TRUE((*it)->description().has_value());
        EXPECT_EQ(*(*it)->description(), w.description);
        EXPECT_EQ((*it)->direction(), w.direction) << w.name;
    }
}

TEST(AlsaHost, NeverOpensNamesItDidNotEnumerate) {
    // A PCM definition handed in as a name (ALSA would parse and run it) is not looked up.
    EXPECT_FALSE(alsa_host()->find_device("tavro_mic ").has_value());
    // This string is itself a valid ALSA PCM definition that would write to a file, so a lookup
    // that passed it on to the library could succeed.
    EXPECT_FALSE(alsa_host()->find_device("file:'/tmp/x',raw").has_value());
    EXPECT_FALSE(alsa_host()->find_device("").has_value());
    // The default device is obtained without opening it, so it is there even with no sound card.
    auto def = alsa_host()->default_input_device();
    ASSERT_TRUE(def.has_value());
    EXPECT_EQ((*def)->name(), "default");
    EXPECT_EQ((*def)->direction(), HintDirection::Unspecified);
}

TEST(AlsaHost, DefaultConfigOfAFilePcmIsFloatAt48k) {
    auto mic = find("tavro_mic");
    ASSERT_TRUE(mic);
    auto config = mic->default_input_config();
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(config->format, SampleFormat::F32);
    EXPECT_EQ(config->sample_rate, 48000u);
    // The raw infile has no header, so the two channels do not come from it; the same file is read
    // as mono in the capture test.
    EXPECT_EQ(config->channels, 2);
    ASSERT_TRUE(config->buffer_size.has_value());
    // The exact limits are left open; only their order is checked.
    EXPECT_LE(config->buffer_size->min, config->buffer_size->max);
}

// The type of the callback selects the sample format, so each file is captured in the format it
// was written in and no conversion can blur the comparison.
TEST(AlsaStream, CaptureDeliversTheInfileSamplesExactly) {
    struct Case {
        const char* device;
        bool f32;
    } cases[] = {{"tavro_mic", true}, {"tavro_mic16", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        auto dev = find(c.device);
        ASSERT_TRUE(dev);
        // Guards the vectors, which the callback fills while the test thread polls their sizes.
        std::mutex m;
        std::vector<float> got_f;
        std::vector<std::int16_t> got_i;
        InputCallback cb =
            c.f32 ? InputCallback(std::function<void(std::span<const float>)>([&](auto d) {
                std::lock_guard l(m);
                got_f.insert(got_f.end(), d.begin(), d.end());
            }))
                  : InputCallback(std::function<void(std::span<const std::int16_t>)>([&](auto d) {
                        std::lock_guard l(m);
                        got_i.insert(got_i.end(), d.begin(), d.end());
                    }));
        // Ahead of the reader all the time (nothing paces it), which is no overrun.
        std::atomic<int> errors{0};
        auto stream = dev->build_input_stream(StreamConfig{1, 48000, 480, 96000}, std::move(cb),
                                              [&](const AudioError&) { ++errors; });
        ASSERT_TRUE(stream.has_value()) << stream.error().text();
        ASSERT_TRUE((*stream)->play().has_value());
        // Only one of the vectors is filled per case, so the sum is its size. 4800 samples are ten
        // mono blocks of 480 frames.
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard l(m);
            return got_f.size() + got_i.size() >= 4800;
        }));
        // Ends the stream before the vectors are read without the lock, and before the locals the
        // callbacks refer to go out of scope.
        stream->reset();
        EXPECT_EQ(errors.load(), 0);
        if (c.f32) {
            for (std::size_t i = 0; i < 4800; ++i)
                ASSERT_EQ(got_f[i], static_cast<float>(i % 100) / 100.0f - 0.5f) << i;
            // Past the end of the file the stream delivers silence, not stale samples.
            for (std::size_t i = 4800; i < got_f.size(); ++i) ASSERT_EQ(got_f[i], 0.0f) << i;
        } else {
            for (std::size_t i = 0; i < 4800; ++i)
                ASSERT_EQ(got_i[i], static_cast<std::int16_t>(i * 7 - 16000)) << i;
        }
    }
}

// The callback writes a running counter, so the file must hold the sample numbers in order. A
// lost, repeated or reordered block changes a value at a known index.
TEST(AlsaStream, PlaybackWritesExactlyWhatTheCallbackProduced) {
    auto dev = find("tavro_speaker");
    ASSERT_TRUE(dev);
    // Wraps from 32767 to -32768 at sample 32768, which falls in the 38th block of 882 samples.
    // The cast in the final check wraps the same way, so longer runs still match.
    std::atomic<std::int16_t> next{0};
    std::atomic<int> calls{0};
    OutputCallback cb(
        std::function<void(std::span<std::int16_t>)>([&](std::span<std::int16_t> out) {
            for (auto& s : out) s = next.fetch_add(1);
            calls.fetch_add(1);
        }));
    auto stream = dev->build_output_stream(StreamConfig{2, 44100, 441}, std::move(cb), nullptr);
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    ASSERT_TRUE((*stream)->play().has_value());
    ASSERT_TRUE(wait_until([&] { return calls.load() >= 20; }));
    // The stream has to be gone before the file is read, so that the blocks already produced are
    // in it and nothing is appended meanwhile.
    stream->reset();
    auto bytes = read_file(g_dir / "out.raw");
    // Twenty blocks of 441 frames, two channels and two bytes per sample make 35280 bytes. More is
    // fine, since callbacks go on until the reset.
    ASSERT_GE(bytes.size(), 20u * 441 * 2 * 2);
    const auto* s = reinterpret_cast<const std::int16_t*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size() / 2; ++i)
        ASSERT_EQ(s[i], static_cast<std::int16_t>(i)) << i;
}

TEST(AlsaStream, OpenFailuresAreErrorValues) {
    // Finding the device succeeds because listing does not open it. The missing infile matters
    // only when a stream is built or the configuration is queried.
    auto broken = find("tavro_broken");
    ASSERT_TRUE(broken);
    auto s = broken->build_input_stream(
        StreamConfig{1, 48000, 480}, InputCallback(std::function<void(std::span<const float>)>()),
        nullptr);
    ASSERT_FALSE(s.has_value());
    EXPECT_FALSE(s.error().text().empty());
    EXPECT_FALSE(broken->default_input_config().has_value());

    auto def = alsa_host()->default_output_device();
    ASSERT_TRUE(def.has_value());
    // No sound card: "default" does not open here.
    auto cfg = (*def)->default_output_config();
    ASSERT_FALSE(cfg.has_value());
    // The message must name the device that failed to open.
    EXPECT_NE(cfg.error().text().find("default"), std::string::npos);
}

TEST(AlsaStream, EveryBufferSizeTheDeviceReportsIsThePeriodTheStreamRuns) {
    auto dev = find("tavro_speaker");
    ASSERT_TRUE(dev);
    auto config = dev->default_output_config();
    ASSERT_TRUE(config.has_value()) << config.error().text();
    ASSERT_TRUE(config->buffer_size.has_value());
    const BufferSizeRange range = *config->buffer_size;
    // The ends of the range and 20 ms, as the audio pipeline clamps it into the range.
    const std::uint32_t twenty_ms = std::clamp(config->sample_rate / 50, range.min, range.max);
    // If the reported maximum is above 8192, the third size tried is 8192 and not the end of the
    // range.
    for (std::uint32_t frames : {range.min, twenty_ms, std::min(range.max, 8192u)}) {
        SCOPED_TRACE(frames);
        std::atomic<std::size_t> block{0};
        std::atomic<int> calls{0};
        OutputCallback cb(std::function<void(std::span<float>)>([&](std::span<float> out) {
            // The span counts samples, not frames: 1920 samples on two channels are a block of
            // 960. Each call overwrites the last, so the check below sees the most recent block.
            block = out.size() / config->channels;
            calls.fetch_add(1);
        }));
        auto stream = dev->build_output_stream(
            StreamConfig{config->channels, config->sample_rate, frames}, std::move(cb), nullptr);
        ASSERT_TRUE(stream.has_value()) << stream.error().text();
        ASSERT_TRUE((*stream)->play().has_value());
        ASSERT_TRUE(wait_until([&] { return calls.load() >= 2; }));
        // Stops the callbacks before the check, and before block and calls go out of scope at the
        // end of this round.
        stream->reset();
        EXPECT_EQ(block.load(), frames);
    }
}

// The note player on its own thread: notes made by opusenc played to devices of the fake
// audio host and to an ALSA file device; what comes out is measured by sox (length and
// pitch at each rate), its content checked after seeks and pauses, and its events, ends and
// failures.
//
// Neither the fake host (a test advances it) nor ALSA's file devices (not paced) play in
// real time, so a device may pull frames the player has not queued yet: those come out as
// exact zeros, which the tests drop before measuring. Decoded tones have no runs of exact
// zeros of their own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/thread.hpp"
#include "io_fixture.hpp"
#include "platform/audio/testing/fake.hpp"
#include "sylde/notes/player.hpp"
#include "vanto/ogg.hpp"

namespace sylde::notes {
namespace {

namespace pa = tavro::platform::audio;
using tavro::log::Level;
using vanto::ogg::ParsedNote;

class EventLog final : public PlayerSink {
  public:
    void deliver(const PlayerEvent& event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    std::vector<PlayerEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::uint32_t> progress() const {
        std::vector<std::uint32_t> out;
        for (const auto& e : events())
            if (auto* p = std::get_if<PlayerEvent::Progress>(&e.event))
                out.push_back(p->position_ms);
        return out;
    }
    template <typename T>
    std::size_t count() const {
        std::size_t n = 0;
        for (const auto& e : events()) n += std::holds_alternative<T>(e.event);
        return n;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<PlayerEvent> events_;
};

struct Playback {
    tavro::Sender<PlayerCommand> commands;
    std::shared_ptr<EventLog> sink;
    void send(PlayerCommand c) { (void)commands.send(std::move(c)); }
    // The player thread has ended (it dropped its end of the command channel).
    bool ended() const { return commands.is_closed(); }
};

Playback play(const std::string& device, const ParsedNote& note, std::uint32_t start_ms = 0,
              PlaybackRate rate = PlaybackRate::Normal) {
    auto opened = open_output_device(device);
    EXPECT_TRUE(opened.has_value()) << device;
    auto config = opened->handle->default_output_config();
    EXPECT_TRUE(config.has_value()) << device;
    auto [tx, rx] = tavro::channel<PlayerCommand>();
    auto sink = std::make_shared<EventLog>();
    auto run =
        std::make_shared<PlayerRun>(PlayerRun{std::move(rx), std::move(*opened), *config, note,
                                              PlayRequest{device, sink, start_ms, rate}});
    auto thread =
        tavro::spawn_thread("voice-note-play", [run] { player_thread_main(std::move(*run)); });
    EXPECT_TRUE(thread.has_value());
    thread->detach();
    return Playback{std::move(tx), sink};
}

std::string q(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A note that opusenc makes of the samples (48 kHz mono), read back by our reader.
ParsedNote opusenc_note(const std::string& name, std::span<const float> samples) {
    const auto dir = iotest::temp_dir();
    const auto raw = dir / (name + ".f32");
    const auto wav = dir / (name + ".wav");
    const auto opus = dir / (name + ".opus");
    {
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char*>(samples.data()),
                  static_cast<std::streamsize>(samples.size_bytes()));
    }
    EXPECT_EQ(iotest::run("sox -t raw -r 48000 -c 1 -e floating-point -b 32 " + q(raw) + " -b 16 " +
                          q(wav)),
              0);
    EXPECT_EQ(iotest::run("opusenc --quiet --bitrate 64 " + q(wav) + " " + q(opus)), 0);
    auto note = vanto::ogg::read_ogg_opus(read_file(opus));
    EXPECT_TRUE(note.has_value());
    return note ? std::move(*note) : ParsedNote{};
}

// The tone the pitch is measured on: the centre of one of the 4096-point bins of sox's
// spectrum (28 x 48000 / 4096 Hz), so that the peak's neighbours stand symmetric.
constexpr float kTone = 328.125f;

// The length in samples the player decodes: every packet, less the pre-skip (a little more
// than the note's playable length, which ends inside the last packet).
double decoded_samples(const ParsedNote& note) {
    return static_cast<double>(note.packets.size() * 960 - note.pre_skip);
}

// Tones of the given frequencies, one second each, at half scale.
std::vector<float> tones(std::initializer_list<float> hz) {
    std::vector<float> out;
    for (float f : hz)
        for (int i = 0; i < 48000; ++i)
            out.push_back(0.5f *
                          std::sin(2.0f * 3.14159265f * f * static_cast<float>(i) / 48000.0f));
    return out;
}

// What a device played, without the frames it pulled from an empty ring; every channel of a
// frame must carry the same sample.
struct Heard {
    std::vector<float> mono;
    std::size_t unequal_frames = 0;

    void add(std::span<const float> interleaved, std::size_t channels, float scale = 1.0f) {
        for (std::size_t i = 0; i + channels <= interleaved.size(); i += channels) {
            const float x = interleaved[i];
            for (std::size_t c = 1; c < channels; ++c) unequal_frames += interleaved[i + c] != x;
            if (x != 0.0f) mono.push_back(x * scale);
        }
    }
};

// The fundamental of 48 kHz mono samples: the peak of the power spectrum that sox's stat
// prints (summed over its windows), placed between bins by a parabola through the log power.
double sox_frequency(std::span<const float> samples) {
    const auto raw = iotest::temp_dir() / "pitch.f32";
    {
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char*>(samples.data()),
                  static_cast<std::streamsize>(samples.size_bytes()));
    }
    const std::string cmd =
        "sox -t raw -r 48000 -c 1 -e floating-point -b 32 " + q(raw) + " -n stat -freq 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return -1.0;
    std::map<double, double> power;
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) {
        double hz = 0, p = 0;
        char rest = 0;
        if (std::sscanf(line, "%lf %lf %c", &hz, &p, &rest) == 2) power[hz] += p;
    }
    ::pclose(pipe);
    if (power.size() < 3) return -1.0;
    std::vector<std::pair<double, double>> bins(power.begin(), power.end());
    std::size_t peak = 1;
    for (std::size_t i = 1; i + 1 < bins.size(); ++i)
        if (bins[i].second > bins[peak].second) peak = i;
    const double l = std::log(bins[peak - 1].second), c = std::log(bins[peak].second),
                 r = std::log(bins[peak + 1].second);
    const double step = bins[peak + 1].first - bins[peak].first;
    const double denom = l - 2 * c + r;
    const double offset = denom == 0 ? 0 : 0.5 * (l - r) / denom;
    return bins[peak].first + offset * step;
}

// sox's length in seconds of 48 kHz mono samples.
double sox_seconds(std::span<const float> samples) {
    const auto raw = iotest::temp_dir() / "length.f32";
    {
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char*>(samples.data()),
                  static_cast<std::streamsize>(samples.size_bytes()));
    }
    const std::string cmd =
        "sox -t raw -r 48000 -c 1 -e floating-point -b 32 " + q(raw) + " -n stat 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return -1.0;
    double seconds = -1.0;
    char line[256];
    while (std::fgets(line, sizeof line, pipe))
        std::sscanf(line, "Length (seconds): %lf", &seconds);
    ::pclose(pipe);
    return seconds;
}

// The dominant frequency of each 20 ms window, from its zero crossings.
std::vector<double> window_frequencies(std::span<const float> s) {
    std::vector<double> out;
    for (std::size_t w = 0; w + 960 <= s.size(); w += 960) {
        int crossings = 0;
        for (std::size_t i = w + 1; i < w + 960; ++i)
            crossings += (s[i - 1] < 0.0f) != (s[i] < 0.0f);
        out.push_back(crossings / 2.0 / 0.02);
    }
    return out;
}

class PlayerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        iotest::logger();
        iotest::clear_log();
        host = pa::FakeHost::create();
        host->add_device(iotest::speaker("spk"));
        host->add_device(iotest::speaker("spk44", pa::SampleFormat::F32, 44100, 2));
        host->add_device(iotest::speaker("spk16", pa::SampleFormat::I16, 48000, 6));
        host->add_device(iotest::speaker("spk32", pa::SampleFormat::I32, 48000, 2));
        host->add_device(iotest::speaker("spk800", pa::SampleFormat::F32, 800, 2));
        auto failing = iotest::speaker("failing");
        failing.build_error = pa::AudioError{pa::ErrorKind::DeviceBusy, "busy"};
        host->add_device(failing);
        auto unstartable = iotest::speaker("unstartable");
        unstartable.play_error = pa::AudioError{pa::ErrorKind::DeviceNotAvailable, "gone"};
        host->add_device(unstartable);
        host->set_default_output("spk");
        pa::HostTestAccess::set_current_host(host);
    }
    void TearDown() override { pa::HostTestAccess::set_current_host(nullptr); }

    // Pulls 10 ms at a time from the device until pred holds, collecting what it played.
    template <typename Pred>
    bool pull_until(const std::string& device, Heard& heard, std::uint32_t rate,
                    std::size_t channels, Pred pred, float scale = 1.0f) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            host->advance(rate / 100);
            const auto out = host->take_output(device);
            const std::size_t before = heard.mono.size();
            heard.add(out, channels, scale);
            // Nothing queued yet: give the player a moment rather than spin.
            if (heard.mono.size() == before)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void wait_streams(const std::string& device) {
        ASSERT_TRUE(iotest::wait_until([&] { return host->playing_count(device) == 1; }));
    }

    std::shared_ptr<pa::FakeHost> host;
};

TEST_F(PlayerTest, EachRateKeepsThePitchAndShortensTheNote) {
    const auto note = opusenc_note("tone300", tones({kTone, kTone, kTone}));
    ASSERT_FALSE(note.packets.empty());
    struct Case {
        const char* device;
        std::uint32_t rate_hz;
        std::size_t channels;
        PlaybackRate rate;
        float scale;
    };
    const Case cases[] = {
        {"spk", 48000, 2, PlaybackRate::Normal, 1.0f},
        {"spk", 48000, 2, PlaybackRate::OneAndAHalf, 1.0f},
        {"spk", 48000, 2, PlaybackRate::Double, 1.0f},
        {"spk44", 44100, 2, PlaybackRate::OneAndAHalf, 1.0f},
        {"spk16", 48000, 6, PlaybackRate::Double, 1.0f / 32767.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + std::string(playback_rate_name(c.rate)));
        auto p = play("alsa:" + std::string(c.device), note, 0, c.rate);
        wait_streams(c.device);
        Heard heard;
        ASSERT_TRUE(pull_until(
            c.device, heard, c.rate_hz, c.channels,
            [&] { return p.sink->count<PlayerEvent::Finished>() == 1; }, c.scale));
        ASSERT_TRUE(iotest::wait_until([&] { return p.ended(); })) << "the thread ends";
        heard.add(host->take_output(c.device), c.channels, c.scale);
        EXPECT_EQ(heard.unequal_frames, 0u) << "every channel carries the note";

        const double expected = decoded_samples(note) / 48000.0 / playback_rate_factor(c.rate);
        // The device rate's samples measured as 48 kHz ones: scale back to seconds.
        const double seconds = sox_seconds(heard.mono) * 48000.0 / c.rate_hz;
        EXPECT_NEAR(seconds, expected, expected * 0.02);
        const double hz = sox_frequency(heard.mono) * c.rate_hz / 48000.0;
        EXPECT_NEAR(hz, kTone, kTone * 0.03);

        // Progress only forward, ending with the duration, then Finished.
        const auto progress = p.sink->progress();
        ASSERT_FALSE(progress.empty());
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_EQ(progress.back(), note_duration_ms(note));
        EXPECT_TRUE(std::holds_alternative<PlayerEvent::Finished>(p.sink->events().back().event));
        EXPECT_EQ(p.sink->count<PlayerEvent::Failed>(), 0u);
    }
}

TEST_F(PlayerTest, SeekContinuesFromThePacketThatHoldsThePosition) {
    const auto note = opusenc_note("steps", tones({300.0f, 600.0f, 900.0f}));
    auto p = play("alsa:spk", note);
    wait_streams("spk");
    Heard heard;
    ASSERT_TRUE(pull_until("spk", heard, 48000, 2, [&] { return heard.mono.size() >= 9600; }));
    // From the first tone to the third: nothing of the second is heard.
    p.send(PlayerCommand{PlayerCommand::Seek{2010}});
    ASSERT_TRUE(pull_until("spk", heard, 48000, 2,
                           [&] { return p.sink->count<PlayerEvent::Finished>() == 1; }));
    const auto hz = window_frequencies(heard.mono);
    std::size_t low = 0, middle = 0, high = 0, switches = 0;
    for (std::size_t i = 0; i < hz.size(); ++i) {
        low += std::abs(hz[i] - 300.0) < 60.0;
        middle += std::abs(hz[i] - 600.0) < 60.0;
        high += std::abs(hz[i] - 900.0) < 60.0;
        if (i > 0) switches += (hz[i] > 750.0) != (hz[i - 1] > 750.0);
    }
    EXPECT_GE(low, 10u) << "the start of the note, before the seek";
    EXPECT_LE(middle, 1u) << "the second second was skipped";
    // The third tone from 1.99 s on: about a second of it, and it came after the first.
    EXPECT_NEAR(static_cast<double>(high), 50.0, 3.0);
    EXPECT_EQ(switches, 1u);
    // Progress counts from the seeked packet's start: nothing between what was decoded
    // before the seek and that packet.
    const auto& starts = note.packet_starts;
    const auto holder =
        std::upper_bound(starts.begin(), starts.end(), 2010 * 48 + note.pre_skip) - 1;
    const auto packet_start = static_cast<std::uint32_t>((*holder - note.pre_skip) / 48);
    EXPECT_LE(packet_start, 2010u);
    EXPECT_GT(packet_start, 2010u - 20u);
    for (auto ms : p.sink->progress()) EXPECT_TRUE(ms < 1000 || ms >= packet_start) << ms;
    EXPECT_EQ(p.sink->progress().back(), note_duration_ms(note));

    // Seeking past the end is limited to the duration: the last packet plays.
    auto beyond = play("alsa:spk", note, 0);
    wait_streams("spk");
    beyond.send(PlayerCommand{PlayerCommand::Seek{4'000'000'000u}});
    Heard tail;
    ASSERT_TRUE(pull_until("spk", tail, 48000, 2,
                           [&] { return beyond.sink->count<PlayerEvent::Finished>() == 1; }));
    EXPECT_LE(tail.mono.size(), 9600u + 3840u + 960u) << "at most what was queued, then one packet";
}

TEST_F(PlayerTest, PauseLetsTheQueuedAudioPlayThenSilenceUntilResume) {
    const auto note = opusenc_note("tone440", tones({kTone, kTone}));
    auto p = play("alsa:spk", note);
    wait_streams("spk");
    Heard heard;
    ASSERT_TRUE(pull_until("spk", heard, 48000, 2, [&] { return heard.mono.size() >= 24000; }));
    p.send(PlayerCommand{PlayerCommand::Pause{}});
    // The queue still plays, then silence: pull until a whole second of device time has
    // brought nothing. Unpaused, the note would have played to its end by then.
    std::size_t silent_pulls = 0;
    ASSERT_TRUE(pull_until("spk", heard, 48000, 2, [&, last = heard.mono.size()]() mutable {
        silent_pulls = heard.mono.size() == last ? silent_pulls + 1 : 0;
        last = heard.mono.size();
        return silent_pulls >= 100;
    }));
    EXPECT_EQ(p.sink->count<PlayerEvent::Finished>(), 0u);
    EXPECT_LT(heard.mono.size(), note.total_samples - 9600) << "the pause held the rest back";
    // No progress while paused, however long the device runs.
    const std::size_t progress_paused = p.sink->progress().size();
    const std::size_t heard_paused = heard.mono.size();
    for (int i = 0; i < 100; ++i) {
        host->advance(480);
        heard.add(host->take_output("spk"), 2);
    }
    EXPECT_EQ(heard.mono.size(), heard_paused);
    EXPECT_EQ(p.sink->progress().size(), progress_paused);

    p.send(PlayerCommand{PlayerCommand::Resume{}});
    ASSERT_TRUE(pull_until("spk", heard, 48000, 2,
                           [&] { return p.sink->count<PlayerEvent::Finished>() == 1; }));
    // Nothing lost and nothing repeated around the pause (the decoded packets run a little
    // past the note's length).
    EXPECT_GE(heard.mono.size(), note.total_samples - 10);
    EXPECT_LE(heard.mono.size(), note.total_samples + 1400);
    EXPECT_NEAR(sox_frequency(heard.mono), kTone, kTone * 0.03);
}

TEST_F(PlayerTest, StartPositionsAndEmptyNotes) {
    const auto note = opusenc_note("tone500", tones({500.0f}));
    const std::uint32_t duration = note_duration_ms(note);
    // The samples a start position leaves to play: from the start of the packet that holds
    // it (the decoded packets run up to 1400 samples past the note's length).
    auto left_from = [&](std::uint32_t ms) -> std::size_t {
        const auto& starts = note.packet_starts;
        auto holder = std::upper_bound(starts.begin(), starts.end(), ms * 48 + note.pre_skip);
        if (holder == starts.begin()) return note.total_samples;
        const std::uint64_t from = *(holder - 1);
        return from <= note.pre_skip ? note.total_samples
                                     : note.total_samples - (from - note.pre_skip);
    };
    struct Case {
        const char* name;
        std::uint32_t start_ms;
        std::size_t least, most;  // samples heard
    };
    const Case cases[] = {
        {"from the start", 0, note.total_samples - 10, note.total_samples + 1400},
        {"inside a packet", 510, left_from(510) - 10, left_from(510) + 1400},
        {"beyond the end: the last packet", 60000, 0, 960},
    };
    EXPECT_GT(left_from(510), note.total_samples - 510 * 48) << "from the packet's start";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = play("alsa:spk", note, c.start_ms);
        wait_streams("spk");
        Heard heard;
        ASSERT_TRUE(pull_until("spk", heard, 48000, 2,
                               [&] { return p.sink->count<PlayerEvent::Finished>() == 1; }));
        EXPECT_GE(heard.mono.size(), c.least);
        EXPECT_LE(heard.mono.size(), c.most);
        EXPECT_EQ(p.sink->progress().back(), duration);
        const auto progress = p.sink->progress();
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    }

    ParsedNote empty;
    auto p = play("alsa:spk", empty);
    ASSERT_TRUE(iotest::wait_until([&] { return p.ended(); }));
    EXPECT_EQ(p.sink->events(),
              (std::vector<PlayerEvent>{{PlayerEvent::Progress{0}}, {PlayerEvent::Finished{}}}));
}

TEST_F(PlayerTest, StopEndsThePlayerWithoutAnEventEvenWhileItWaitsForRoom) {
    const auto note = opusenc_note("tone350", tones({350.0f, 350.0f}));
    // A 44.1 kHz device that pulls nothing: the player fills its ring and then waits for room
    // for the rest of a converted chunk.
    auto waiting = play("alsa:spk44", note);
    wait_streams("spk44");
    ASSERT_TRUE(iotest::wait_until([&] { return !waiting.ended(); }));
    waiting.send(PlayerCommand{PlayerCommand::SetRate{PlaybackRate::Double}});
    waiting.send(PlayerCommand{PlayerCommand::Stop{}});
    ASSERT_TRUE(iotest::wait_until([&] { return waiting.ended(); }))
        << "a player waiting for room still reads Stop";
    EXPECT_TRUE(iotest::wait_until([&] { return host->playing_count("spk44") == 0; }));
    // Only the decoder's progress reports, every 100 ms while it fills the ring: in the
    // sanitizer tree on 2 busy cores the fill took longer than that, and one came first.
    const auto events = waiting.sink->events();
    const auto progress = waiting.sink->count<PlayerEvent::Progress>();
    EXPECT_EQ(progress, events.size()) << "Stop made an event of its own";

    // Stop while playing, and while paused.
    for (bool paused : {false, true}) {
        auto p = play("alsa:spk", note);
        wait_streams("spk");
        Heard heard;
        ASSERT_TRUE(pull_until("spk", heard, 48000, 2, [&] { return heard.mono.size() >= 4800; }));
        if (paused) p.send(PlayerCommand{PlayerCommand::Pause{}});
        p.send(PlayerCommand{PlayerCommand::Stop{}});
        ASSERT_TRUE(iotest::wait_until([&] { return p.ended(); }));
        EXPECT_EQ(p.sink->count<PlayerEvent::Finished>(), 0u);
        EXPECT_EQ(p.sink->count<PlayerEvent::Failed>(), 0u);
    }

    // A dropped command sender does not end the player: the note plays to its end.
    auto orphan = play("alsa:spk", note);
    wait_streams("spk");
    { auto gone = std::move(orphan.commands); }
    Heard heard;
    ASSERT_TRUE(pull_until("spk", heard, 48000, 2,
                           [&] { return orphan.sink->count<PlayerEvent::Finished>() == 1; }));
}

TEST_F(PlayerTest, OutputFailuresAndBadPacketsEndThePlayerWithAFailedEvent) {
    const auto note = opusenc_note("tone250", tones({250.0f, 250.0f}));
    struct Case {
        const char* device;
        std::string text;
    };
    const Case cases[] = {
        {"spk32", "audio device error: unsupported output sample format I32"},
        {"spk800", "audio device error: unsupported output sample rate 800 Hz"},
        {"failing", "audio device error: output stream: busy"},
        {"unstartable", "audio device error: output start: gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        iotest::clear_log();
        auto p = play("alsa:" + std::string(c.device), note);
        ASSERT_TRUE(iotest::wait_until([&] { return p.ended(); }));
        EXPECT_EQ(p.sink->events(), (std::vector<PlayerEvent>{{PlayerEvent::Failed{c.text}}}));
        EXPECT_EQ(iotest::count_lines(Level::Error, "voice note playback failed: " + c.text), 1u);
    }

    // A packet the decoder refuses ends the playback where it stands.
    ParsedNote bad = note;
    bad.packets.replace(3, std::vector<std::uint8_t>{0xff, 0xff});
    auto p = play("alsa:spk", bad);
    ASSERT_TRUE(iotest::wait_until([&] { return p.ended(); }));
    ASSERT_EQ(p.sink->count<PlayerEvent::Failed>(), 1u);
    const auto failed = std::get<PlayerEvent::Failed>(p.sink->events().back().event);
    EXPECT_EQ(failed.message.rfind("audio codec error: opus decode: ", 0), 0u) << failed.message;

    // An underrun is only logged; a lost device is reported and ends the player, which would
    // otherwise wait for a ring that no longer drains.
    iotest::clear_log();
    auto lost = play("alsa:spk", note);
    wait_streams("spk");
    Heard heard;
    ASSERT_TRUE(pull_until("spk", heard, 48000, 2, [&] { return heard.mono.size() >= 4800; }));
    host->inject_error("spk", pa::AudioError{pa::ErrorKind::Xrun, std::nullopt});
    EXPECT_EQ(iotest::count_lines(Level::Info, "voice note playback: "), 1u);
    EXPECT_FALSE(lost.ended());
    host->inject_error("spk", pa::AudioError{pa::ErrorKind::DeviceNotAvailable, "unplugged"});
    ASSERT_TRUE(iotest::wait_until([&] { return lost.ended(); }))
        << "no player thread outlives its output";
    EXPECT_EQ(lost.sink->events().back(), (PlayerEvent{PlayerEvent::Failed{"unplugged"}}));
    EXPECT_EQ(lost.sink->count<PlayerEvent::Failed>(), 1u);
    EXPECT_EQ(lost.sink->count<PlayerEvent::Finished>(), 0u);
    EXPECT_EQ(iotest::count_lines(Level::Error, "voice note playback stream error: unplugged"), 1u);
}

// ---- through real ALSA ----------------------------------------------------------

// The file device writes into a FIFO that the test drains; see the note at the top about
// the frames such a device pulls from an empty ring.
TEST(PlayerAlsa, ANoteAtEachRateOnAnAlsaFileDevice) {
    iotest::logger();
    const auto dir = iotest::temp_dir();
    const auto note = opusenc_note("alsa-tone", tones({kTone, kTone}));
    ASSERT_FALSE(note.packets.empty());
    const auto fifo = dir / "speaker.fifo";
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    {
        std::ofstream rc(dir / "play-asoundrc");
        rc << "pcm.tavro_note_speaker {\n type file\n slave.pcm null\n file \"" << fifo.string()
           << "\"\n format raw\n hint { show on description \"Note Speaker|IOIDOutput\" }\n}\n";
    }
    const std::string path = "/usr/share/alsa/alsa.conf:" + (dir / "play-asoundrc").string();
    ::setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    pa::HostTestAccess::set_current_host(pa::alsa_host());
    auto opened = open_output_device("alsa:tavro_note_speaker");
    ASSERT_TRUE(opened.has_value());
    auto config = opened->handle->default_output_config();
    ASSERT_TRUE(config.has_value());
    ASSERT_EQ(config->format, pa::SampleFormat::F32);
    ASSERT_EQ(config->sample_rate, 48000u);
    const std::size_t channels = config->channels;

    for (PlaybackRate rate :
         {PlaybackRate::Normal, PlaybackRate::OneAndAHalf, PlaybackRate::Double}) {
        SCOPED_TRACE(std::string(playback_rate_name(rate)));
        auto p = play("alsa:tavro_note_speaker", note, 0, rate);
        Heard heard;
        std::vector<float> buffer(4096 * channels);
        std::size_t carry = 0;  // bytes of a partial frame kept from the last read
        // One read of the FIFO: -1 when it was empty, else whether it brought note audio.
        auto drain = [&]() -> int {
            const ssize_t n = ::read(reader, reinterpret_cast<char*>(buffer.data()) + carry,
                                     buffer.size() * sizeof(float) - carry);
            if (n <= 0) return -1;
            const std::size_t bytes = carry + static_cast<std::size_t>(n);
            const std::size_t whole = bytes / (sizeof(float) * channels) * channels;
            const std::size_t before = heard.mono.size();
            heard.add(std::span(buffer).first(whole), channels);
            carry = bytes - whole * sizeof(float);
            std::memmove(buffer.data(),
                         reinterpret_cast<char*>(buffer.data()) + whole * sizeof(float), carry);
            return heard.mono.size() > before ? 1 : 0;
        };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!p.ended()) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the note never ended";
            if (drain() <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The device has closed: whatever it wrote is in the FIFO now.
        while (drain() >= 0) {
        }
        EXPECT_EQ(heard.unequal_frames, 0u);
        const double expected = decoded_samples(note) / 48000.0 / playback_rate_factor(rate);
        EXPECT_NEAR(sox_seconds(heard.mono), expected, expected * 0.02);
        EXPECT_NEAR(sox_frequency(heard.mono), kTone, kTone * 0.03);
        EXPECT_EQ(p.sink->progress().back(), note_duration_ms(note));
        EXPECT_EQ(p.sink->count<PlayerEvent::Finished>(), 1u);
    }
    ::close(reader);
    pa::HostTestAccess::set_current_host(nullptr);
}

}  // namespace
}  // namespace sylde::notes

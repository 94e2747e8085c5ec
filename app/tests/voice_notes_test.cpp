// The voice-note commands through the router: the recording slots, the finished note, the
// player controls, their errors and poisoned locks, the events, the note cache; and speech
// recorded from an ALSA test device through the real commands.

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <numeric>
#include <thread>

#include "base/testing/log_capture.hpp"
#include "platform/audio/testing/fake.hpp"
#include "vanto/ogg.hpp"

#include "notes_fixture.hpp"

namespace {

using namespace notes_test;
namespace pa = tavro::platform::audio;
namespace voice = tavro::voice;
using voice::PlayerCommand;

// A tone whose loudness steps up every second: 0.02, 0.1, 0.3.
std::vector<float> stepped_tone(std::size_t frames) {
    std::vector<float> out(frames * 960);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float amp = i < 48000 ? 0.02f : i < 96000 ? 0.1f : 0.3f;
        out[i] =
            amp * std::sin(2.0f * 3.14159265f * 330.0f * static_cast<float>(i % 48000) / 48000.0f);
    }
    return out;
}

struct Recorder : ::testing::Test {
    void SetUp() override {
        host = pa::FakeHost::create();
        host->add_device(pa::fake_microphone("mic"));
        host->add_device(pa::fake_microphone("mic2"));
        host->add_device(
            pa::fake_device("mic32", pa::HintDirection::Input, pa::SampleFormat::I32, 48000, 1));
        auto badmic = pa::fake_microphone("badmic");
        badmic.config_error = pa::AudioError{pa::ErrorKind::DeviceNotAvailable, "unplugged"};
        host->add_device(badmic);
        host->set_default_input("mic");
        pa::HostTestAccess::set_current_host(host);
        tavro::testing::CapturingLogger::installed().clear();
    }
    void TearDown() override { pa::HostTestAccess::set_current_host(nullptr); }

    void wait_stream(const std::string& device) {
        ASSERT_TRUE(wait_until([&] { return host->playing_count(device) == 1; })) << device;
    }
    // Feeds 20 ms frames five at a time, each time waiting for the level event they make.
    void feed(NotesApp& a, std::size_t frames) {
        const std::size_t before = a.count(voice::kNoteLevelEvent);
        for (std::size_t done = 0; done < frames; done += 5) {
            host->advance(4800);
            ASSERT_TRUE(wait_until([&] {
                return a.count(voice::kNoteLevelEvent) >= before + (done + 5) / 5;
            })) << "recorder at "
                << a.count(voice::kNoteLevelEvent) - before << " levels";
        }
    }

    std::shared_ptr<pa::FakeHost> host;
};

TEST_F(Recorder, StartStopTakeBytesAndCancelKeepTheirSlots) {
    NotesApp a;
    // Nothing recorded yet.
    EXPECT_EQ(a.call("voice_note_stop").message(), "no recording is running");
    EXPECT_EQ(a.call("voice_note_stop").code(), "voice.error.internal");
    EXPECT_TRUE(a.call("voice_note_cancel").ok());
    EXPECT_EQ(a.call("voice_note_take_bytes").message(), "no finished note to hand out");

    host->set_input_signal("mic", stepped_tone(150));
    ASSERT_TRUE(a.call("voice_note_start", {{"deviceId", nullptr}}).ok());
    wait_stream("mic");
    auto again = a.call("voice_note_start", {{"deviceId", "alsa:mic2"}});
    EXPECT_EQ(again.code(), "voice.error.internal");
    EXPECT_EQ(again.message(), "a recording is already running");
    EXPECT_EQ(host->streams_built("mic2"), 0u) << "the second start opened nothing";
    feed(a, 150);

    // The levels: 100 ms apart, each louder step of the tone louder (the voice processor
    // cleans the frames before they are measured, so the levels are not the input's).
    const auto levels = a.payloads(voice::kNoteLevelEvent);
    ASSERT_EQ(levels.size(), 30u);
    double step_mean[3] = {0, 0, 0};
    for (std::size_t k = 0; k < levels.size(); ++k) {
        EXPECT_EQ(levels[k].dump().substr(0, 8), "{\"dbov\":") << "keys in order";
        EXPECT_EQ(levels[k]["elapsedMs"], 80 + 100 * k);
        const int dbov = levels[k]["dbov"].get<int>();
        EXPECT_GE(dbov, -127);
        EXPECT_LE(dbov, 0);
        EXPECT_EQ(levels[k]["speaking"], dbov >= -54);
        step_mean[k / 10] += dbov / 10.0;
    }
    EXPECT_LT(step_mean[0] + 6, step_mean[1]);
    EXPECT_LT(step_mean[1] + 6, step_mean[2]);

    auto stopped = a.call("voice_note_stop");
    ASSERT_TRUE(stopped.ok()) << stopped.value.dump();
    const auto& summary = stopped.value;
    EXPECT_EQ(summary.dump().substr(0, 14), "{\"durationMs\":");
    EXPECT_EQ(summary["durationMs"], 3000);
    ASSERT_EQ(summary["waveform"].size(), 64u);
    // Three loudness steps, each brighter than the last.
    const auto wave = summary["waveform"].get<std::vector<int>>();
    EXPECT_LT(wave[10], wave[32]);
    EXPECT_LT(wave[32], wave[54]);
    EXPECT_EQ(*std::max_element(wave.begin(), wave.end()), 255);

    auto bytes = a.call("voice_note_take_bytes");
    ASSERT_EQ(bytes.kind, Answer::Kind::Bytes);
    EXPECT_EQ(summary["sizeBytes"], bytes.bytes.size());
    EXPECT_EQ(a.call("voice_note_take_bytes").bytes, bytes.bytes) << "taking leaves it in place";
    auto note = vanto::ogg::read_ogg_opus(bytes.bytes);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->packets.size(), 150u);

    // A second note replaces the first.
    ASSERT_TRUE(a.call("voice_note_start").ok());
    wait_stream("mic");
    feed(a, 20);
    auto second = a.call("voice_note_stop");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.value["durationMs"], 400);
    EXPECT_EQ(second.value["waveform"].size(), 20u);
    auto newer = a.call("voice_note_take_bytes").bytes;
    EXPECT_NE(newer, bytes.bytes);
    ASSERT_TRUE(vanto::ogg::read_ogg_opus(newer).has_value());
    EXPECT_EQ(vanto::ogg::read_ogg_opus(newer)->packets.size(), 20u);

    // Cancel ends a running recording and forgets the finished note.
    ASSERT_TRUE(a.call("voice_note_start").ok());
    wait_stream("mic");
    feed(a, 5);
    ASSERT_TRUE(a.call("voice_note_cancel").ok());
    EXPECT_TRUE(wait_until([&] { return host->playing_count("mic") == 0; }));
    EXPECT_EQ(a.call("voice_note_take_bytes").message(), "no finished note to hand out");
    EXPECT_EQ(a.call("voice_note_stop").message(), "no recording is running");
    EXPECT_TRUE(a.call("voice_note_start").ok()) << "the slot is free again";
    EXPECT_TRUE(a.call("voice_note_cancel").ok());
}

TEST_F(Recorder, DeviceProblemsAnswerWithTheirCodes) {
    struct Case {
        const char* name;
        Json args;
        std::function<void()> prepare;
        const char* code;
        std::string message;
    };
    const Case cases[] = {
        {"configuration unreadable",
         {{"deviceId", "alsa:badmic"}},
         [] {},
         "voice.error.device",
         "audio device error: input config: unplugged"},
        {"no input device at all", Json::object(),
         [&] {
             host = pa::FakeHost::create();
             pa::HostTestAccess::set_current_host(host);
         },
         "voice.error.mic_unavailable", "no input device / microphone permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotesApp a;
        c.prepare();
        auto answer = a.call("voice_note_start", c.args);
        EXPECT_EQ(answer.code(), c.code);
        EXPECT_EQ(answer.message(), c.message);
        EXPECT_EQ(a.call("voice_note_stop").message(), "no recording is running")
            << "nothing was stored";
    }
}

TEST_F(Recorder, AnUnknownDeviceRecordsFromTheDefault) {
    NotesApp a;
    host->set_input_signal("mic", stepped_tone(10));
    ASSERT_TRUE(a.call("voice_note_start", {{"deviceId", "alsa:nowhere"}}).ok());
    wait_stream("mic");
    feed(a, 10);
    auto stopped = a.call("voice_note_stop");
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped.value["durationMs"], 200);
}

// The recorder's thread stalls (here inside the delivery of its first level event) while
// the device hands over seconds of audio at once, as one does that held them for a late
// audio thread: every sample the device delivered is in the note all the same.
TEST_F(Recorder, ANoteKeepsWhatTheDeviceDeliveredWhileTheRecorderStalled) {
    struct Case {
        const char* name;
        std::size_t burst_frames;  // 20 ms frames delivered while the recorder is stalled
    };
    const Case cases[] = {{"within the ring", 50}, {"four times the ring", 400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotesApp a;
        std::mutex m;
        std::condition_variable cv;
        bool stalled = false, released = false;
        a.fake.app.listen(std::string(voice::kNoteLevelEvent), [&](const Json&) {
            std::unique_lock lock(m);
            if (released) return;
            stalled = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        });
        host->set_input_signal("mic", stepped_tone(5 + c.burst_frames));
        ASSERT_TRUE(a.call("voice_note_start").ok());
        wait_stream("mic");
        const auto config = host->last_stream_config("mic");
        ASSERT_TRUE(config.has_value());
        EXPECT_GE(config->hold_frames.value_or(0), 96000u) << "the device holds two seconds";

        host->advance(4800);  // five frames: the first level event, where the thread stalls
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return stalled; }));
        }
        host->advance(static_cast<std::uint32_t>(960 * c.burst_frames));
        {
            std::lock_guard lock(m);
            released = true;
        }
        cv.notify_all();
        auto stopped = a.call("voice_note_stop");
        ASSERT_TRUE(stopped.ok()) << stopped.value.dump();
        EXPECT_EQ(stopped.value["durationMs"], 20 * (5 + c.burst_frames));
        auto bytes = a.call("voice_note_take_bytes");
        auto note = vanto::ogg::read_ogg_opus(bytes.bytes);
        ASSERT_TRUE(note.has_value());
        EXPECT_EQ(note->packets.size(), 5 + c.burst_frames);
    }
}

TEST_F(Recorder, FailuresOnTheRecorderThreadArriveWithTheNextStop) {
    NotesApp a;
    // The sample format is refused on the thread, after start has answered.
    ASSERT_TRUE(a.call("voice_note_start", {{"deviceId", "alsa:mic32"}}).ok());
    EXPECT_EQ(a.call("voice_note_start").message(), "a recording is already running");
    auto stopped = a.call("voice_note_stop");
    EXPECT_EQ(stopped.code(), "voice.error.device");
    EXPECT_EQ(stopped.message(), "audio device error: unsupported input sample format I32");

    // The microphone goes away mid-recording: a failed event, and start still refuses.
    host->set_input_signal("mic", stepped_tone(10));
    ASSERT_TRUE(a.call("voice_note_start").ok());
    wait_stream("mic");
    feed(a, 10);
    host->inject_error("mic", pa::AudioError{pa::ErrorKind::DeviceNotAvailable, "gone"});
    ASSERT_TRUE(wait_until([&] { return a.count(voice::kNoteFailedEvent) == 1; }));
    EXPECT_EQ(a.payloads(voice::kNoteFailedEvent)[0].dump(), R"({"url":null,"message":"gone"})");
    EXPECT_TRUE(wait_until([&] { return host->playing_count("mic") == 0; }));
    EXPECT_EQ(a.call("voice_note_start").message(), "a recording is already running");
    stopped = a.call("voice_note_stop");
    EXPECT_EQ(stopped.code(), "voice.error.device");
    EXPECT_EQ(stopped.message(), "audio device error: the microphone stopped");

    // A failed stop leaves the earlier note in place.
    ASSERT_TRUE(a.call("voice_note_start").ok());
    wait_stream("mic");
    host->set_input_signal("mic", stepped_tone(5));
    feed(a, 5);
    ASSERT_TRUE(a.call("voice_note_stop").ok());
    const auto kept = a.call("voice_note_take_bytes").bytes;
    ASSERT_TRUE(a.call("voice_note_start", {{"deviceId", "alsa:mic32"}}).ok());
    EXPECT_FALSE(a.call("voice_note_stop").ok());
    EXPECT_EQ(a.call("voice_note_take_bytes").bytes, kept);
}

TEST(VoiceNoteLocks, APoisonedSlotFailsEveryCommandThatNeedsIt) {
    struct Case {
        const char* command;
        Json args;
        std::function<void(voice::VoiceNotes&)> poison;
        std::string message;
    };
    auto recorder = [](voice::VoiceNotes& n) { n.recorder.poison_for_test(); };
    auto note = [](voice::VoiceNotes& n) { n.note.poison_for_test(); };
    auto player = [](voice::VoiceNotes& n) { n.player.poison_for_test(); };
    const Case cases[] = {
        {"voice_note_start", Json::object(), recorder, "recorder lock poisoned"},
        {"voice_note_stop", Json::object(), recorder, "recorder lock poisoned"},
        {"voice_note_cancel", Json::object(), recorder, "recorder lock poisoned"},
        {"voice_note_cancel", Json::object(), note, "note lock poisoned"},
        {"voice_note_take_bytes", Json::object(), note, "note lock poisoned"},
        {"voice_note_pause", Json::object(), player, "player lock poisoned"},
        {"voice_note_resume", Json::object(), player, "player lock poisoned"},
        {"voice_note_seek", {{"positionMs", 5}}, player, "player lock poisoned"},
        {"voice_note_set_rate", {{"rate", "double"}}, player, "player lock poisoned"},
        {"voice_note_stop_playback", Json::object(), player, "player lock poisoned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " / " + c.message);
        NotesApp a;
        c.poison(*a.notes);
        auto answer = a.call(c.command, c.args);
        EXPECT_EQ(answer.code(), "voice.error.internal");
        EXPECT_EQ(answer.message(), c.message);
    }
}

TEST(VoiceNotePlayerControls, CommandsReachThePlayerInOrderAndStopPlaybackHandsBackItsUrl) {
    NotesApp a;
    // Without a player every control answers null.
    for (auto [command, args] : std::vector<std::pair<const char*, Json>>{
             {"voice_note_pause", Json::object()},
             {"voice_note_resume", Json::object()},
             {"voice_note_seek", {{"positionMs", 1500}}},
             {"voice_note_set_rate", {{"rate", "oneAndAHalf"}}},
             {"voice_note_stop_playback", Json::object()}}) {
        auto answer = a.call(command, args);
        EXPECT_EQ(answer.kind, Answer::Kind::Value) << command;
        EXPECT_TRUE(answer.value.is_null()) << command;
    }

    auto [tx, rx] = tavro::channel<PlayerCommand>();
    *a.notes->player.lock() = voice::PlayerHandle{std::move(tx), "https://notes.test/a.ogg"};
    ASSERT_TRUE(a.call("voice_note_pause").ok());
    ASSERT_TRUE(a.call("voice_note_resume").ok());
    ASSERT_TRUE(a.call("voice_note_seek", {{"positionMs", 4294967295u}}).ok());
    ASSERT_TRUE(a.call("voice_note_set_rate", {{"rate", {{"double", nullptr}}}}).ok());
    ASSERT_TRUE(a.call("voice_note_set_rate", {{"rate", "normal"}}).ok());
    auto stopped = a.call("voice_note_stop_playback");
    EXPECT_EQ(stopped.value, "https://notes.test/a.ogg");
    EXPECT_TRUE(a.call("voice_note_stop_playback").value.is_null()) << "the slot is empty now";

    const std::vector<PlayerCommand> want = {
        {PlayerCommand::Pause{}},
        {PlayerCommand::Resume{}},
        {PlayerCommand::Seek{4294967295u}},
        {PlayerCommand::SetRate{voice::PlaybackRate::Double}},
        {PlayerCommand::SetRate{voice::PlaybackRate::Normal}},
        {PlayerCommand::Stop{}},
    };
    std::vector<PlayerCommand> got;
    while (auto c = rx.try_recv()) got.push_back(*c);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(rx.is_closed()) << "stop_playback released the sender";

    // A player whose thread has ended: commands are dropped without an error.
    {
        auto [gone_tx, gone_rx] = tavro::channel<PlayerCommand>();
        *a.notes->player.lock() = voice::PlayerHandle{std::move(gone_tx), "draft"};
    }
    EXPECT_TRUE(a.call("voice_note_pause").ok());
    EXPECT_EQ(a.call("voice_note_stop_playback").value, "draft");

    // The state going away stops a player that is still present.
    auto [last_tx, last_rx] = tavro::channel<PlayerCommand>();
    {
        auto notes = std::make_unique<voice::VoiceNotes>();
        *notes->player.lock() = voice::PlayerHandle{std::move(last_tx), "draft"};
    }
    auto last = last_rx.try_recv();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, PlayerCommand{PlayerCommand::Stop{}});
}

TEST(VoiceNoteArguments, MalformedArgumentsAreRefusedBeforeTheCommandRuns) {
    NotesApp a;
    auto [tx, rx] = tavro::channel<PlayerCommand>();
    *a.notes->player.lock() = voice::PlayerHandle{std::move(tx), "draft"};
    struct Case {
        const char* command;
        Json args;
        std::string message;
    };
    const Case cases[] = {
        {"voice_note_set_rate",
         {{"rate", "fast"}},
         invalid_args("voice_note_set_rate", "rate",
                      "unknown variant `fast`, expected one of `normal`, `oneAndAHalf`, `double`")},
        {"voice_note_set_rate",
         {{"rate", {{"double", 1}}}},
         invalid_args("voice_note_set_rate", "rate",
                      "invalid type: integer `1`, expected unit variant")},
        {"voice_note_set_rate",
         {{"rate", 2}},
         invalid_args("voice_note_set_rate", "rate",
                      "invalid type: integer `2`, expected enum PlaybackRate")},
        {"voice_note_set_rate",
         {{"rate", {{"double", nullptr}, {"normal", nullptr}}}},
         invalid_args("voice_note_set_rate", "rate",
                      "invalid type: a map, expected enum PlaybackRate")},
        {"voice_note_set_rate", Json::object(),
         invalid_args("voice_note_set_rate", "rate",
                      "command voice_note_set_rate missing required key rate")},
        {"voice_note_seek",
         {{"positionMs", -1}},
         invalid_args("voice_note_seek", "positionMs",
                      "invalid value: integer `-1`, expected u32")},
        {"voice_note_seek",
         {{"positionMs", 4294967296ll}},
         invalid_args("voice_note_seek", "positionMs",
                      "invalid value: integer `4294967296`, expected u32")},
        {"voice_note_start",
         {{"deviceId", 7}},
         invalid_args("voice_note_start", "deviceId",
                      "invalid type: integer `7`, expected a string")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto answer = a.call(c.command, c.args);
        EXPECT_EQ(answer.kind, Answer::Kind::Error);
        EXPECT_TRUE(answer.value.is_string()) << "a plain text, not a CommandError";
        EXPECT_EQ(answer.message(), c.message);
    }
    EXPECT_FALSE(rx.try_recv().has_value()) << "no refused command reached the player";
}

TEST(VoiceNoteEvents, PayloadsAreCompactWithTheirKeysInOrder) {
    NotesApp a;
    auto& log = tavro::testing::CapturingLogger::installed();
    log.clear();
    using RE = voice::RecorderEvent;
    using PE = voice::PlayerEvent;
    const std::string url = "https://notes.test/n.ogg";
    voice::emit_recorder_event(a.fake.app, RE{RE::Level{100, -127, false}});
    voice::emit_recorder_event(a.fake.app, RE{RE::Level{4294967295u, -54, true}});
    voice::emit_recorder_event(a.fake.app, RE{RE::Full{}});
    voice::emit_recorder_event(a.fake.app, RE{RE::Failed{"mic gone"}});
    auto sink = voice::player_event_sink(a.fake.app, url);
    sink->deliver(PE{PE::Progress{1234}});
    sink->deliver(PE{PE::Finished{}});
    sink->deliver(PE{PE::Failed{"output gone"}});
    voice::emit_model_progress(a.fake.app, 18446744073709551615ull, 0);
    // Not valid UTF-8: cannot be written; one warning, and the next event still goes.
    sink->deliver(PE{PE::Failed{"bad \xff"}});
    voice::recorder_event_sink(a.fake.app)->deliver(RE{RE::Full{}});

    const std::vector<std::pair<std::string_view, std::string>> want = {
        {voice::kNoteLevelEvent, R"({"dbov":-127,"speaking":false,"elapsedMs":100})"},
        {voice::kNoteLevelEvent, R"({"dbov":-54,"speaking":true,"elapsedMs":4294967295})"},
        {voice::kNoteFullEvent, "null"},
        {voice::kNoteFailedEvent, R"({"url":null,"message":"mic gone"})"},
        {voice::kNoteProgressEvent, R"({"url":")" + url + R"(","positionMs":1234})"},
        {voice::kNoteFinishedEvent, R"({"url":")" + url + R"("})"},
        {voice::kNoteFailedEvent, R"({"url":")" + url + R"(","message":"output gone"})"},
        {voice::kModelProgressEvent, R"({"doneBytes":18446744073709551615,"totalBytes":0})"},
        {voice::kNoteFullEvent, "null"},
    };
    const auto got = a.events();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].event, want[i].first) << i;
        EXPECT_EQ(got[i].payload.dump(), want[i].second) << i;
    }
    EXPECT_EQ(
        log.count(tavro::log::Level::Warn, "voice note event emit failed on voice-note://failed: "),
        1u);
}

TEST(NoteCache, FirstInFirstOutWithinItsEntryAndByteBounds) {
    auto bytes = [](std::size_t n, std::uint8_t fill = 1) {
        return std::make_shared<const std::vector<std::uint8_t>>(n, fill);
    };
    voice::NoteCache cache;
    EXPECT_EQ(cache.find("a"), nullptr);
    for (int i = 0; i < 32; ++i) cache.insert("u" + std::to_string(i), bytes(10));
    auto first = cache.find("u0");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cache.find("U0"), nullptr) << "URLs compare byte for byte";
    EXPECT_EQ(cache.find("u0/"), nullptr);
    cache.insert("u32", bytes(10));  // the 33rd evicts the oldest, hit or not
    EXPECT_EQ(cache.size(), 32u);
    EXPECT_EQ(cache.find("u0"), nullptr);
    EXPECT_EQ(first->size(), 10u) << "a held reference outlives its entry";
    EXPECT_NE(cache.find("u1"), nullptr);
    EXPECT_EQ(cache.held_bytes(), 320u);

    // The same URL twice: the older one is found.
    cache.insert("dup", bytes(3, 7));
    cache.insert("dup", bytes(4, 8));
    EXPECT_EQ(cache.find("dup")->size(), 3u);

    // Bytes: big notes push out as many old ones as they need.
    voice::NoteCache big;
    const std::size_t quarter = voice::kNoteCacheMaxBytes / 4;
    for (int i = 0; i < 4; ++i) big.insert("q" + std::to_string(i), bytes(quarter));
    EXPECT_EQ(big.size(), 4u);
    big.insert("half", bytes(voice::kNoteCacheMaxBytes / 2));
    EXPECT_EQ(big.size(), 3u);
    EXPECT_EQ(big.find("q0"), nullptr);
    EXPECT_EQ(big.find("q1"), nullptr);
    EXPECT_NE(big.find("q2"), nullptr);
    EXPECT_LE(big.held_bytes(), voice::kNoteCacheMaxBytes);
    big.insert("huge", bytes(voice::kNoteCacheMaxBytes + 1));
    EXPECT_EQ(big.find("huge"), nullptr) << "larger than the whole cache: not stored";
    EXPECT_EQ(big.size(), 3u) << "and nothing evicted for it";

    auto oldest = voice::note_cache_evict_oldest(big);
    EXPECT_EQ(oldest.url, "q2");
    EXPECT_EQ(big.size(), 2u);
}

// ---- speech from a real ALSA device ----------------------------------------------

// Speech said by espeak-ng at 48000 Hz mono float (sox converts and normalises it).
std::vector<float> espeak(const std::filesystem::path& dir, const std::string& text) {
    const auto wav = dir / "speech.wav";
    const auto raw = dir / "speech.f32";
    if (run("espeak-ng -v en -w " + quoted(wav) + " '" + text + "'") != 0) return {};
    if (run("sox " + quoted(wav) + " -r 48000 -c 1 -e floating-point -b 32 -t raw " + quoted(raw) +
            " norm -3") != 0)
        return {};
    return read_f32(raw);
}

double correlation(std::span<const double> x, std::span<const double> y) {
    const double mx = std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(x.size());
    const double my = std::accumulate(y.begin(), y.end(), 0.0) / static_cast<double>(y.size());
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
    }
    return sxy / std::sqrt(sxx * syy);
}

// The speech's envelope over 64 bins, from each 20 ms frame's RMS.
std::vector<double> envelope(std::span<const float> signal, std::size_t frames) {
    std::vector<double> sum(64, 0.0);
    std::vector<int> count(64, 0);
    for (std::size_t f = 0; f < frames; ++f) {
        double s = 0;
        for (float x : signal.subspan(f * 960, 960)) s += double(x) * x;
        sum[f * 64 / frames] += std::sqrt(s / 960);
        ++count[f * 64 / frames];
    }
    for (std::size_t b = 0; b < 64; ++b) sum[b] /= count[b];
    return sum;
}

// A microphone that makes 20 ms of sound every 20 ms (stereo, the device's default) into
// the FIFO an ALSA file device reads, whoever reads it and however fast.
class PacedMic {
  public:
    explicit PacedMic(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~PacedMic() {
        quit_ = true;
        thread_.join();
    }
    // Pieces written so far; from the next one on the microphone is silent.
    std::size_t hush() {
        silent_ = true;
        return made_.load();
    }
    std::size_t made() const { return made_.load(); }
    // Pieces written so far, the silent ones included.
    std::size_t written() const { return written_.load(); }

  private:
    void run() {
        std::vector<float> tone(1920), silence(1920, 0.0f);
        auto next = std::chrono::steady_clock::now();
        for (std::size_t piece = 0; !quit_; ++piece) {
            for (std::size_t i = 0; i < 960; ++i) {
                const float x = 0.25f * std::sin(2.0f * 3.14159265f * 440.0f *
                                                 static_cast<float>(piece * 960 + i) / 48000.0f);
                tone[2 * i] = tone[2 * i + 1] = x;
            }
            const auto* data =
                reinterpret_cast<const char*>(silent_ ? silence.data() : tone.data());
            std::size_t left = tone.size() * sizeof(float);
            while (left > 0) {
                const ssize_t n = ::write(fd_, data, left);
                if (n < 0 && errno == EAGAIN) {  // full: the device reads again soon
                    if (quit_) return;
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                if (n <= 0) return;
                data += n;
                left -= static_cast<std::size_t>(n);
            }
            if (!silent_) ++made_;
            ++written_;
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    }

    int fd_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> silent_{false};
    std::atomic<std::size_t> made_{0};
    std::atomic<std::size_t> written_{0};
    std::thread thread_;
};

// The thread of this process with the name (as the kernel keeps it: 15 bytes); 0 when
// there is none.
pid_t thread_named(std::string_view name) {
    name = name.substr(0, 15);
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            return static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
    return 0;
}

// What a busy machine does to a thread: it shares its processor with a busy loop, at the
// lowest priority (a small share of the processor, but one that keeps coming).
class Crowded {
  public:
    explicit Crowded(pid_t thread) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        ::sched_getaffinity(0, sizeof allowed, &allowed);
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
        CPU_ZERO(&one_);
        CPU_SET(cpu, &one_);
        ok_ = ::sched_setaffinity(thread, sizeof one_, &one_) == 0 &&
              ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), 19) == 0;
        busy_ = std::thread([this] {
            ::sched_setaffinity(0, sizeof one_, &one_);
            while (!quit_.load(std::memory_order_relaxed)) {
            }
        });
    }
    ~Crowded() { leave(); }
    bool ok() const { return ok_; }
    void leave() {
        quit_ = true;
        if (busy_.joinable()) busy_.join();
    }

  private:
    cpu_set_t one_;
    bool ok_ = false;
    std::atomic<bool> quit_{false};
    std::thread busy_;
};

// The device's whole sound from the start's answer to the stop is in the note, though the
// recorder falls behind the device: nothing lost at the start, while recording or at the
// stop, within one 20 ms frame at each end.
TEST(RecorderAlsa, ANoteHoldsWhatTheMicrophoneMadeBetweenStartAndStop) {
    const tavro::testing::TempDir tmp("tavro-notes-alsa-paced");
    const auto& dir = tmp.path();
    ASSERT_FALSE(dir.empty());
    const auto fifo = dir / "mic.fifo";
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    {
        std::ofstream rc(dir / "asoundrc");
        rc << "pcm.tavro_paced_mic {\n type file\n slave.pcm null\n file \"/dev/null\"\n"
           << " infile \"" << fifo.string() << "\"\n format raw\n"
           << " hint { show on description \"Paced Mic|IOIDInput\" }\n}\n";
    }
    const std::string path = "/usr/share/alsa/alsa.conf:" + (dir / "asoundrc").string();
    ::setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    pa::HostTestAccess::set_current_host(pa::alsa_host());

    NotesApp a;
    ASSERT_TRUE(a.call("voice_note_start", {{"deviceId", "alsa:tavro_paced_mic"}}).ok());
    std::optional<Answer> stopped;
    std::size_t said = 0;
    std::size_t until_answer = 0;
    {
        pid_t recorder = 0;
        ASSERT_TRUE(
            wait_until([&] { return (recorder = thread_named("voice-note-record")) != 0; }));
        Crowded crowded(recorder);
        ASSERT_TRUE(crowded.ok());
        PacedMic mic(writer);
        // Two seconds of sound, then the stop once the device has read all of it; the
        // recorder has the processor to itself again from the stop on.
        ASSERT_TRUE(wait_until([&] { return mic.made() >= 100; }));
        said = mic.hush();
        ASSERT_TRUE(wait_until([&] {
            int queued = 0;
            return ::ioctl(writer, FIONREAD, &queued) == 0 && queued == 0;
        }));
        crowded.leave();
        auto stop = a.call_async("voice_note_stop");
        ASSERT_TRUE(wait_until([&] { return (stopped = stop()).has_value(); }));
        until_answer = mic.written();
    }
    ::close(writer);
    ASSERT_TRUE(stopped->ok()) << stopped->value.dump();
    const auto duration = stopped->value["durationMs"].get<std::uint32_t>();
    EXPECT_GE(duration + 20, 20 * said) << "the sound of " << said << " pieces of 20 ms";
    EXPECT_LE(duration, 20 * until_answer + 20) << "and what the device read until the stop";

    // The tone runs through the decoded note to its end (less than a frame cut off there).
    auto bytes = a.call("voice_note_take_bytes");
    ASSERT_EQ(bytes.kind, Answer::Kind::Bytes);
    const auto file = dir / "note.opus";
    const auto raw = dir / "note.f32";
    write_bytes(file, bytes.bytes);
    ASSERT_EQ(run("opusdec --quiet --float --rate 48000 " + quoted(file) + " " + quoted(raw)), 0);
    const auto decoded = read_f32(raw);
    std::size_t loud = 0;
    for (std::size_t f = 0; (f + 1) * 960 <= decoded.size(); ++f) {
        double sum = 0;
        for (float x : std::span(decoded).subspan(f * 960, 960)) sum += double(x) * x;
        if (std::sqrt(sum / 960) > 0.02) ++loud;
    }
    EXPECT_GE(loud + 2, said) << "frames of the tone in the decoded note";
    pa::HostTestAccess::set_current_host(nullptr);
}

// The ALSA file plugin reads its capture data from a FIFO here, so that the test hands the
// device its speech no faster than the recorder takes it (ALSA's test devices are not paced).
TEST(RecorderAlsa, EspeakSpeechThroughTheCommandsBecomesAValidNote) {
    const tavro::testing::TempDir tmp("tavro-notes-alsa-record");
    const auto& dir = tmp.path();
    ASSERT_FALSE(dir.empty());
    auto voice_samples = espeak(dir, "voice notes are recorded here, then played back to you");
    ASSERT_GT(voice_samples.size(), 48000u * 2) << "espeak-ng and sox make the speech";
    const auto fifo = dir / "mic.fifo";
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Read-write keeps the FIFO open for every open of the device, without blocking.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    {
        std::ofstream rc(dir / "asoundrc");
        rc << "pcm.tavro_notes_mic {\n type file\n slave.pcm null\n file \"/dev/null\"\n"
           << " infile \"" << fifo.string() << "\"\n format raw\n"
           << " hint { show on description \"Notes Mic|IOIDInput\" }\n}\n";
    }
    const std::string path = "/usr/share/alsa/alsa.conf:" + (dir / "asoundrc").string();
    ::setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    pa::HostTestAccess::set_current_host(pa::alsa_host());

    NotesApp a;
    // Opening the device reads nothing yet: the FIFO is empty until the test writes.
    ASSERT_TRUE(a.call("voice_note_start", {{"deviceId", "alsa:tavro_notes_mic"}}).ok());
    const std::size_t frames = voice_samples.size() / 960 / 5 * 5;
    // The device opens in stereo (its default); the recorder averages the channels.
    std::vector<float> stereo;
    for (float x : voice_samples) stereo.insert(stereo.end(), {x, x});
    // 100 ms (five device periods) at a time, each once the recorder has reported the one
    // before: the FIFO is empty at every write, so no read of the device comes up short.
    for (std::size_t step = 0; step * 5 < frames; ++step) {
        const auto* data = reinterpret_cast<const char*>(stereo.data() + step * 9600);
        std::size_t left = 9600 * sizeof(float);
        while (left > 0) {
            const ssize_t n = ::write(writer, data, left);
            ASSERT_GT(n, 0);
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        ASSERT_TRUE(wait_until([&] { return a.count(voice::kNoteLevelEvent) >= step + 1; }))
            << "the recorder reported " << a.count(voice::kNoteLevelEvent) << " of " << step;
    }
    ASSERT_TRUE(wait_until([&] { return a.count(voice::kNoteLevelEvent) >= frames / 5; }));
    // The device's thread waits in a read of the FIFO: silence goes in, 20 ms at a time,
    // until the stop has ended the stream (each write lets the reads go on a little). A
    // write that brings no answer and no level is simply followed by the next one.
    auto stop = a.call_async("voice_note_stop");
    const std::vector<float> silence(1920, 0.0f);
    std::optional<Answer> stopped;
    for (int writes = 0; !(stopped = stop()) && writes < 3000; ++writes) {
        const std::size_t seen = a.count(voice::kNoteLevelEvent);
        ASSERT_EQ(::write(writer, silence.data(), silence.size() * sizeof(float)),
                  static_cast<ssize_t>(silence.size() * sizeof(float)));
        (void)wait_until(
            [&] {
                return (stopped = stop()).has_value() || a.count(voice::kNoteLevelEvent) > seen;
            },
            200ms);
    }
    ASSERT_TRUE(stopped.has_value()) << "stop answered";
    ASSERT_TRUE(stopped->ok()) << stopped->value.dump();
    const auto duration = stopped->value["durationMs"].get<std::uint32_t>();
    EXPECT_GE(duration, 20 * frames) << "every sample the device read";
    EXPECT_LE(duration, 20 * frames + 200) << "and little of the silence after it";

    // The waveform follows the speech: loud words high, pauses low.
    const auto wave = stopped->value["waveform"].get<std::vector<double>>();
    ASSERT_EQ(wave.size(), 64u);
    auto env = envelope(voice_samples, frames);
    const double peak = *std::max_element(env.begin(), env.end());
    for (double& e : env) e = std::sqrt(e / peak) * 255.0;
    EXPECT_GT(correlation(wave, env), 0.9);

    auto bytes = a.call("voice_note_take_bytes");
    ASSERT_EQ(bytes.kind, Answer::Kind::Bytes);
    EXPECT_EQ(stopped->value["sizeBytes"], bytes.bytes.size());
    const auto file = dir / "note.opus";
    const auto raw = dir / "note.f32";
    write_bytes(file, bytes.bytes);
    EXPECT_EQ(run("opusinfo " + quoted(file)), 0);
    EXPECT_EQ(run("oggz-validate " + quoted(file)), 0);
    ASSERT_EQ(run("opusdec --quiet --float --rate 48000 " + quoted(file) + " " + quoted(raw)), 0);
    EXPECT_EQ(std::filesystem::file_size(raw) / 4,
              std::size_t{duration} * 48 - vanto::ogg::read_ogg_opus(bytes.bytes)->pre_skip)
        << "opusdec decodes the recorded length";

    ASSERT_TRUE(a.call("voice_note_cancel").ok());
    EXPECT_EQ(a.call("voice_note_take_bytes").message(), "no finished note to hand out");

    // A device that hangs: once it has read everything, its thread waits in a read that only
    // the test can end, and so does a recorder stopping it.
    auto& log = tavro::testing::CapturingLogger::installed();
    log.clear();
    const auto write_chunk = [&](std::size_t floats) {
        const std::vector<float> chunk(floats, 0.01f);
        return ::write(writer, chunk.data(), floats * sizeof(float)) ==
               static_cast<ssize_t>(floats * sizeof(float));
    };
    // Feeds 100 ms at a time until the recorder reports a level (an older reader of the FIFO
    // that is still waiting may take a chunk first).
    const auto record_a_little = [&] {
        const std::size_t before = a.count(voice::kNoteLevelEvent);
        for (int writes = 0; writes < 100 && a.count(voice::kNoteLevelEvent) == before; ++writes) {
            if (!write_chunk(9600)) return false;
            (void)wait_until([&] { return a.count(voice::kNoteLevelEvent) > before; }, 500ms);
        }
        return a.count(voice::kNoteLevelEvent) > before;
    };
    ASSERT_TRUE(a.call("voice_note_start", {{"deviceId", "alsa:tavro_notes_mic"}}).ok());
    ASSERT_TRUE(record_a_little());
    // Cancel gives up on a recorder that does not finish within its bound.
    EXPECT_EQ(a.call("voice_note_cancel").kind, Answer::Kind::Value);
    EXPECT_EQ(log.count(tavro::log::Level::Warn, "voice note recorder did not stop within"), 1u);

    ASSERT_TRUE(a.call("voice_note_start", {{"deviceId", "alsa:tavro_notes_mic"}}).ok())
        << "the slot is free after the cancel";
    ASSERT_TRUE(record_a_little());
    auto hung_stop = a.call_async("voice_note_stop");
    ASSERT_TRUE(wait_until([&] { return !a.notes->recorder.lock()->has_value(); }))
        << "the stop takes the recording out before it waits";
    EXPECT_FALSE(hung_stop().has_value()) << "nothing can end the device's read yet";
    {
        // Meanwhile a new recording starts (on another host's microphone).
        auto other = pa::FakeHost::create();
        other->add_device(pa::fake_microphone("mic"));
        other->set_default_input("mic");
        pa::HostTestAccess::set_current_host(other);
        EXPECT_TRUE(a.call("voice_note_start").ok());
        EXPECT_TRUE(a.call("voice_note_cancel").ok());
        pa::HostTestAccess::set_current_host(pa::alsa_host());
    }
    // Input for the hung reads: the stop then answers with the note it waited for.
    std::optional<Answer> late;
    for (int writes = 0; !(late = hung_stop()) && writes < 3000; ++writes) {
        ASSERT_TRUE(write_chunk(1920));
        (void)wait_until([&] { return (late = hung_stop()).has_value(); }, 200ms);
    }
    ASSERT_TRUE(late.has_value());
    ASSERT_TRUE(late->ok()) << late->value.dump();
    EXPECT_GE(late->value["durationMs"].get<int>(), 100);
    // End of file for every reader left, so their threads end.
    ::close(writer);
    pa::HostTestAccess::set_current_host(nullptr);
}

}  // namespace

// "voice_note_play" through the router against the loopback HTTPS server (Python's
// http.server with a test CA): the draft, downloads, the note cache, the download bounds,
// the player slot, and the failures, with the fake audio host as the output.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "platform/audio/testing/fake.hpp"
#include "platform/http/testing/fake.hpp"
#include "vanto/ogg.hpp"

#include "notes_fixture.hpp"
#include "tavro/testing/notes_test_access.hpp"

namespace {

using namespace notes_test;
namespace pa = tavro::platform::audio;
namespace voice = tavro::voice;
using voice::PlayerCommand;

// A note opusenc makes of a 440 Hz tone of the given length.
std::vector<std::uint8_t> opusenc_tone(const std::filesystem::path& dir, double seconds) {
    const auto wav = dir / "tone.wav";
    const auto opus = dir / "tone.opus";
    EXPECT_EQ(run("sox -n -r 48000 -c 1 -b 16 " + quoted(wav) + " synth " +
                  std::to_string(seconds) + " sine 440 gain -6"),
              0);
    EXPECT_EQ(run("opusenc --quiet " + quoted(wav) + " " + quoted(opus)), 0);
    return read_bytes(opus);
}

struct Play : ::testing::Test {
    static void SetUpTestSuite() {
        tmp = new tavro::testing::TempDir("tavro-notes-play");
        dir = new std::filesystem::path(tmp->path());
        note = new std::vector<std::uint8_t>(opusenc_tone(*dir, 0.6));
        write_bytes(*dir / "good.opus", *note);
        write_bytes(*dir / "other.opus", opusenc_tone(*dir, 0.3));
        write_bytes(*dir / "junk.opus", std::vector<std::uint8_t>(5000, 0x42));
        // Past the 8 MiB cap, and a note just under it would be fine (the cap is the body's).
        std::vector<std::uint8_t> big = *note;
        big.resize((8u << 20) + 1, 0);
        write_bytes(*dir / "big.opus", big);
        peer = new tavro::platform::http::testing::HttpsPeer(*dir);
        // The download trusts the test CA (the layer reads it as OpenSSL does).
        ::setenv("SSL_CERT_FILE", peer->ca_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete peer;
        delete note;
        delete dir;
        delete tmp;
    }

    void SetUp() override {
        ASSERT_TRUE(peer->ok()) << "the loopback HTTPS server runs";
        host = pa::FakeHost::create();
        host->add_device(pa::fake_speaker("spk"));
        host->add_device(pa::fake_speaker("spk2"));
        host->set_default_output("spk");
        pa::HostTestAccess::set_current_host(host);
        voice::NotesTestAccess::set_note_fetch_limits({});
    }
    void TearDown() override {
        voice::NotesTestAccess::set_note_fetch_limits({});
        pa::HostTestAccess::set_current_host(nullptr);
    }

    static Json args(const std::string& url, Json rate = "normal") {
        return {{"url", url}, {"rate", std::move(rate)}, {"positionMs", 0}, {"deviceId", nullptr}};
    }
    bool playing(const std::string& device, std::size_t n = 1) {
        return wait_until([&] { return host->playing_count(device) == n; });
    }
    // Runs the device until the app has seen the note's end.
    bool play_out(NotesApp& a, const std::string& device, std::size_t finished = 1) {
        return wait_until([&] {
            host->advance(480);
            (void)host->take_output(device);
            return a.count(voice::kNoteFinishedEvent) >= finished;
        });
    }
    // Stops the current player (its thread holds the application) and waits for the devices.
    void stop_playing(NotesApp& a) {
        (void)a.call("voice_note_stop_playback");
        EXPECT_TRUE(playing("spk", 0));
        EXPECT_TRUE(playing("spk2", 0));
    }
    std::optional<std::string> current_url(NotesApp& a) {
        auto slot = a.notes->player.lock();
        if (!*slot) return std::nullopt;
        return (*slot)->url;
    }

    static tavro::testing::TempDir* tmp;
    static std::filesystem::path* dir;
    static std::vector<std::uint8_t>* note;
    static tavro::platform::http::testing::HttpsPeer* peer;
    std::shared_ptr<pa::FakeHost> host;
};

tavro::testing::TempDir* Play::tmp = nullptr;
std::filesystem::path* Play::dir = nullptr;
std::vector<std::uint8_t>* Play::note = nullptr;
tavro::platform::http::testing::HttpsPeer* Play::peer = nullptr;

TEST_F(Play, AGoodNotePlaysAndItsSecondPlayComesFromTheCache) {
    NotesApp a;
    const std::string url = peer->https("/files/good.opus");
    auto answer = a.call("voice_note_play", args(url));
    ASSERT_EQ(answer.kind, Answer::Kind::Value) << answer.value.dump();
    EXPECT_TRUE(answer.value.is_null());
    EXPECT_EQ(current_url(a), url);
    ASSERT_TRUE(playing("spk"));
    ASSERT_TRUE(play_out(a, "spk"));
    EXPECT_EQ(peer->count("/files/good.opus"), 1u);
    // Every event carries the URL it was started with.
    const auto progress = a.payloads(voice::kNoteProgressEvent);
    ASSERT_FALSE(progress.empty());
    for (const auto& p : progress) EXPECT_EQ(p["url"], url);
    EXPECT_EQ(a.payloads(voice::kNoteFinishedEvent)[0].dump(), R"({"url":")" + url + R"("})");
    EXPECT_EQ(current_url(a), url) << "the handle stays after the note ended";
    {
        auto cache = a.notes->cache.lock();
        ASSERT_EQ(cache->size(), 1u);
        EXPECT_EQ(*cache->find(url), *note) << "the bytes as downloaded";
    }

    // Again: no request, the cached bytes play (at double rate from 300 ms this time).
    a.clear_events();
    auto again = a.call("voice_note_play", {{"url", url},
                                            {"rate", {{"double", nullptr}}},
                                            {"positionMs", 300},
                                            {"deviceId", "alsa:spk2"}});
    ASSERT_TRUE(again.ok()) << again.value.dump();
    ASSERT_TRUE(playing("spk2"));
    ASSERT_TRUE(play_out(a, "spk2"));
    EXPECT_EQ(peer->count("/files/good.opus"), 1u) << "the second play made no request";

    // A URL differing in one byte is another entry, downloaded anew.
    ASSERT_TRUE(a.call("voice_note_play", args(url + "?v=2")).ok());
    EXPECT_EQ(peer->count("/files/good.opus"), 2u);
    EXPECT_EQ(a.notes->cache.lock()->size(), 2u);
    // Plain http is fine to a loopback host.
    ASSERT_TRUE(a.call("voice_note_play", args(peer->http("/files/other.opus"))).ok());
    EXPECT_EQ(peer->count("/files/other.opus"), 1u);
    stop_playing(a);
}

TEST_F(Play, FailedDownloadsAnswerTheirTextAndLeaveNothingCached) {
    struct Case {
        const char* name;
        std::string url;
        std::string code;
        std::string message_start;
        const char* path;  // requests counted on the server; null when none may reach it
        voice::NoteFetchLimits limits;
    };
    const voice::NoteFetchLimits normal{};
    voice::NoteFetchLimits short_total{};
    short_total.total_timeout = std::chrono::milliseconds(1500);
    const Case cases[] = {
        {"404", peer->https("/status/404"), "voice.error.internal",
         "fetch note: HTTP 404 Not Found", "/status/404", normal},
        {"body past the cap", peer->https("/files/big.opus"), "voice.error.internal",
         "fetch note body: the body exceeds 8388608 bytes", "/files/big.opus", normal},
        {"body past the cap, no length", peer->https("/files/big.opus?length=none"),
         "voice.error.internal", "fetch note body: the body exceeds 8388608 bytes",
         "/files/big.opus", normal},
        {"slow server", peer->https("/files/good.opus?chunk=100&pace_ms=200"),
         "voice.error.internal", "fetch note body: ", "/files/good.opus", short_total},
        {"cut short", peer->https("/files/good.opus?cut=100"), "voice.error.internal",
         "fetch note body: ", "/files/good.opus", normal},
        {"not a note", peer->https("/files/junk.opus"), "voice.error.codec",
         "audio codec error: ", "/files/junk.opus", normal},
        {"plain http to another host", "http://notes.example/a.opus", "voice.error.internal",
         "fetch note: plain http is allowed only to a loopback host", nullptr, normal},
        {"another scheme", "ftp://127.0.0.1/a.opus", "voice.error.internal",
         "fetch note: URL scheme \"ftp\" is not allowed", nullptr, normal},
        {"not a URL", "notes/a.opus", "voice.error.internal", "fetch note: invalid URL", nullptr,
         normal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotesApp a;
        voice::NotesTestAccess::set_note_fetch_limits(c.limits);
        const std::size_t before = c.path ? peer->count(c.path) : 0;
        // A note already playing keeps playing through the failure.
        ASSERT_TRUE(a.call("voice_note_play", args(peer->https("/files/other.opus"))).ok());
        ASSERT_TRUE(playing("spk"));
        const std::size_t cached = a.notes->cache.lock()->size();
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto answer = a.call("voice_note_play", args(c.url));
            EXPECT_EQ(answer.code(), c.code);
            EXPECT_EQ(answer.message().rfind(c.message_start, 0), 0u) << answer.message();
        }
        if (c.path) {
            EXPECT_EQ(peer->count(c.path), before + 2) << "nothing cached: the retry downloads";
        }
        EXPECT_EQ(a.notes->cache.lock()->size(), cached);
        EXPECT_EQ(current_url(a), peer->https("/files/other.opus"));
        EXPECT_EQ(host->playing_count("spk"), 1u) << "the earlier note still plays";
        voice::NotesTestAccess::set_note_fetch_limits({});
        stop_playing(a);
    }
}

TEST_F(Play, DownloadsThatHangHoldNoBlockingThread) {
    voice::NoteFetchLimits limits;
    limits.total_timeout = std::chrono::milliseconds(40'000);
    voice::NotesTestAccess::set_note_fetch_limits(limits);
    NotesApp a;
    // More plays than the blocking pool has threads, each to a server that never answers;
    // no more to one of them than a host may download at once.
    constexpr int kPlays = 70;
    std::vector<std::unique_ptr<SilentServer>> servers;
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::function<std::optional<Answer>()>> plays;
    for (int i = 0; i < kPlays; ++i) {
        if (i % voice::kMaxNoteFetchesPerHost == 0) {
            servers.push_back(std::make_unique<SilentServer>());
            ASSERT_NE(servers.back()->port(), 0);
        }
        plays.push_back(a.call_async(
            "voice_note_play",
            args(fmt::format("http://127.0.0.1:{}/n{}.opus", servers.back()->port(), i))));
    }
    auto layout = a.call_async("layout_get", {{"identity", "notes-test"}});
    auto devices = a.call_async("voice_list_devices");
    // They answer while the downloads hang: well before those reach their own time-out.
    const auto deadline = started + limits.total_timeout / 2;
    std::optional<Answer> got_layout, got_devices;
    while ((!got_layout || !got_devices) && std::chrono::steady_clock::now() < deadline) {
        if (!got_layout) got_layout = layout();
        if (!got_devices) got_devices = devices();
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(got_layout.has_value()) << "layout_get waited for the hung downloads";
    ASSERT_TRUE(got_devices.has_value()) << "voice_list_devices waited for the hung downloads";
    EXPECT_EQ(got_layout->value["tree"]["revision"], 0);
    EXPECT_TRUE(got_devices->ok()) << got_devices->value.dump();
    // Plays past the bound of concurrent downloads are refused at once.
    const std::string refused = "fetch note: too many notes are downloading at once (at most 8)";
    std::size_t refusals = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            refusals = 0;
            for (auto& play : plays) {
                auto answer = play();
                if (answer && answer->message() == refused) ++refusals;
            }
            return refusals == kPlays - voice::kMaxNoteFetches;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                              std::chrono::steady_clock::now())))
        << refusals << " refused";
    // The rest end with the connection once the server goes, and the bound is free again.
    for (auto& server : servers) server->close();
    for (auto& play : plays) {
        std::optional<Answer> answer;
        ASSERT_TRUE(wait_until([&] { return (answer = play()).has_value(); }, 120s));
        EXPECT_EQ(answer->code(), "voice.error.internal");
        EXPECT_EQ(answer->message().rfind("fetch note", 0), 0u) << answer->message();
    }
    ASSERT_TRUE(a.call("voice_note_play", args(peer->https("/files/good.opus"))).ok());
    ASSERT_TRUE(playing("spk"));
    stop_playing(a);
}

TEST_F(Play, AHostWhoseDownloadsHangHoldsOnlyItsOwnSlots) {
    SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    voice::NoteFetchLimits limits;
    limits.total_timeout = std::chrono::milliseconds(40'000);
    voice::NotesTestAccess::set_note_fetch_limits(limits);
    NotesApp a;
    const auto port = silent.port();
    // More plays than there are slots in all, in spellings of one host and port as the URL
    // parser reads them.
    std::vector<std::string> urls;
    for (int i = 0; i < 2; ++i) {
        for (const char* host : {"127.0.0.1", "127.1", "0x7f000001", "2130706433", "0177.0.0.01"})
            urls.push_back(fmt::format("HTTP://{}:{}/n{}.opus?e=f#g", host, port, urls.size()));
    }
    ASSERT_GT(urls.size(), voice::kMaxNoteFetches);
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::function<std::optional<Answer>()>> plays;
    for (const auto& url : urls) plays.push_back(a.call_async("voice_note_play", args(url)));
    const std::string refused = fmt::format(
        "fetch note: too many notes are downloading from 127.0.0.1:{} at once (at most 2)", port);
    const auto deadline = started + limits.total_timeout / 2;
    std::size_t refusals = 0, others = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            refusals = others = 0;
            for (auto& play : plays) {
                auto answer = play();
                if (answer) ++(answer->message() == refused ? refusals : others);
            }
            return refusals == urls.size() - voice::kMaxNoteFetchesPerHost;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                              std::chrono::steady_clock::now())))
        << refusals << " refused";
    EXPECT_EQ(others, 0u) << "the host's own downloads still hang";

    // Notes of other hosts play meanwhile, over and over (not from the cache).
    for (int i = 0; i < 3; ++i) {
        const std::string url = peer->https(fmt::format("/files/good.opus?n={}", i));
        auto answer = a.call("voice_note_play", args(url));
        ASSERT_TRUE(answer.ok()) << answer.message();
        EXPECT_EQ(current_url(a), url);
    }
    ASSERT_TRUE(playing("spk"));
    stop_playing(a);

    // Once the host's downloads end, its slots are free again.
    silent.close();
    for (auto& play : plays) {
        std::optional<Answer> answer;
        ASSERT_TRUE(wait_until([&] { return (answer = play()).has_value(); }, 120s));
        EXPECT_EQ(answer->message().rfind("fetch note", 0), 0u) << answer->message();
    }
    auto again = a.call("voice_note_play", args(urls[0]));
    EXPECT_EQ(again.code(), "voice.error.internal");
    EXPECT_EQ(again.message().rfind("fetch note: ", 0), 0u) << again.message();
    EXPECT_NE(again.message(), refused);
}

TEST_F(Play, TheDraftPlaysACopyOfTheFinishedNote) {
    NotesApp a;
    auto none = a.call("voice_note_play", args("draft"));
    EXPECT_EQ(none.code(), "voice.error.internal");
    EXPECT_EQ(none.message(), "no finished note to play");
    // Anything but the five bytes is a URL.
    EXPECT_EQ(a.call("voice_note_play", args("Draft")).message().rfind("fetch note: ", 0), 0u);

    *a.notes->note.lock() = voice::RecordedNote{*note, std::vector<std::uint8_t>(64, 9), 600};
    ASSERT_TRUE(a.call("voice_note_play", args("draft")).ok());
    EXPECT_EQ(current_url(a), "draft");
    ASSERT_TRUE(play_out(a, "spk"));
    EXPECT_EQ(a.payloads(voice::kNoteFinishedEvent)[0]["url"], "draft");
    EXPECT_EQ(a.call("voice_note_take_bytes").bytes, *note) << "the finished note stays";
    EXPECT_EQ(a.notes->cache.lock()->size(), 0u) << "the draft is not cached";
}

TEST_F(Play, ANewPlayStopsTheOldOneOnceItIsRegistered) {
    NotesApp a;
    ASSERT_TRUE(a.call("voice_note_play", args(peer->https("/files/good.opus"))).ok());
    ASSERT_TRUE(playing("spk"));
    auto second = args(peer->https("/files/other.opus"));
    second["deviceId"] = "alsa:spk2";
    ASSERT_TRUE(a.call("voice_note_play", second).ok());
    EXPECT_TRUE(playing("spk", 0)) << "the first player was stopped";
    EXPECT_TRUE(playing("spk2"));
    EXPECT_EQ(current_url(a), peer->https("/files/other.opus"));
    auto stopped = a.call("voice_note_stop_playback");
    EXPECT_EQ(stopped.value, peer->https("/files/other.opus"));
    EXPECT_TRUE(playing("spk2", 0));

    // A device id that names nothing plays on the default.
    auto unknown = args(peer->https("/files/other.opus"));
    unknown["deviceId"] = "alsa:nowhere";
    ASSERT_TRUE(a.call("voice_note_play", unknown).ok());
    EXPECT_TRUE(playing("spk"));
    stop_playing(a);
}

TEST_F(Play, DeviceProblemsAndPoisonedLocks) {
    const std::string url = peer->https("/files/good.opus");
    {
        NotesApp a;
        ASSERT_TRUE(a.call("voice_note_play", args(url)).ok());
        ASSERT_TRUE(playing("spk"));
        auto empty = pa::FakeHost::create();
        pa::HostTestAccess::set_current_host(empty);
        auto answer = a.call("voice_note_play", args(url));
        EXPECT_EQ(answer.code(), "voice.error.output_unavailable");
        EXPECT_EQ(answer.message(), "no output device available");
        EXPECT_EQ(current_url(a), url) << "the slot is unchanged";
        EXPECT_EQ(host->playing_count("spk"), 1u);
        pa::HostTestAccess::set_current_host(host);
        stop_playing(a);
    }
    {
        auto bad = pa::fake_speaker("badspk");
        bad.config_error = pa::AudioError{pa::ErrorKind::DeviceNotAvailable, "unplugged"};
        host->add_device(bad);
        NotesApp a;
        auto to_bad = args(url);
        to_bad["deviceId"] = "alsa:badspk";
        auto answer = a.call("voice_note_play", to_bad);
        EXPECT_EQ(answer.code(), "voice.error.device");
        EXPECT_EQ(answer.message(), "audio device error: output config: unplugged");
    }
    {
        NotesApp a;
        a.notes->cache.poison_for_test();
        auto answer = a.call("voice_note_play", args(url));
        EXPECT_EQ(answer.code(), "voice.error.internal");
        EXPECT_EQ(answer.message(), "note cache lock poisoned");
    }
    {
        NotesApp a;
        a.notes->note.poison_for_test();
        EXPECT_EQ(a.call("voice_note_play", args("draft")).message(), "note lock poisoned");
    }
    {
        NotesApp a;
        a.notes->player.poison_for_test();
        auto answer = a.call("voice_note_play", args(url));
        EXPECT_EQ(answer.message(), "player lock poisoned");
        EXPECT_TRUE(playing("spk", 0)) << "the player just started was stopped";
    }
}

TEST_F(Play, MalformedArgumentsAreRefused) {
    NotesApp a;
    const std::string url = peer->https("/files/good.opus");
    struct Case {
        Json args;
        std::string key;
    };
    const Case cases[] = {
        {{{"url", url}, {"rate", "normal"}, {"positionMs", -1}}, "positionMs"},
        {{{"url", url}, {"rate", "normal"}, {"positionMs", 1.5}}, "positionMs"},
        {{{"url", url}, {"positionMs", 0}}, "rate"},
        {{{"url", url}, {"rate", "fast"}, {"positionMs", 0}}, "rate"},
        {{{"rate", "normal"}, {"positionMs", 0}}, "url"},
    };
    const std::size_t before = peer->count("/files/good.opus");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto answer = a.call("voice_note_play", c.args);
        ASSERT_EQ(answer.kind, Answer::Kind::Error);
        ASSERT_TRUE(answer.value.is_string());
        EXPECT_EQ(
            answer.message().rfind("invalid args `" + c.key + "` for command `voice_note_play`", 0),
            0u)
            << answer.message();
    }
    EXPECT_EQ(peer->count("/files/good.opus"), before);
    EXPECT_FALSE(current_url(a).has_value());
}

}  // namespace

// "voice_note_transcribe" through the router: the model downloaded from the loopback HTTPS
// server (tests/peers/https_peer.py) on first use, whisper.cpp on the generated model, the
// "voice-note://model-progress" events and the answers.

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testing/temp_dir.hpp"
#include "dovra/testing/test_model.hpp"
#include "platform/http/testing/fake.hpp"
#include "vanto/decoder.hpp"
#include "vanto/ogg.hpp"

#include "notes_fixture.hpp"

namespace {

using namespace notes_test;
namespace fs = std::filesystem;

// Serves both as the model's name in each override and as the last component of the path where the
// tests look for it, and the wrong-digest message quotes it too.
constexpr const char* kModelName = "ggml-base-q5_1.bin";

// The served directory, model record, HTTPS server and encoded speech are static because they are
// slow to make and shared by the whole suite. The data directory and the model override are made
// afresh for each test, so no test finds a model that another one downloaded.
class TranscribeCommandTest : public ::testing::Test {
  protected:
    // Nothing is asserted here. A step that fails leaves its pointer null, or the server not ok,
    // and SetUp turns that into a failure of each test.
    static void SetUpTestSuite() {
        served = new tavro::testing::TempDir("transcribe-served");
        if (auto m = dovra::testing::write_test_model(served->path() / "model.bin")) {
            model = new dovra::testing::WrittenModel(*m);
        }
        peer = new tavro::platform::http::testing::HttpsPeer(served->path());
        fs::path d = served->path();
        // The steps are chained with &&, so a tool that is missing or fails stops the chain and
        // speech stays null. The sound goes from espeak-ng's WAV to 48 kHz mono and then to an Ogg
        // Opus file, the form a recorded note has.
        if (run("espeak-ng -w " + quoted(d / "speech.wav") + " 'good morning'") == 0 &&
            run("sox " + quoted(d / "speech.wav") + " -r 48000 -c 1 " + quoted(d / "s48.wav")) ==
                0 &&
            run("opusenc --bitrate 32 " + quoted(d / "s48.wav") + " " + quoted(d / "note.opus")) ==
                0) {
            speech = new std::vector<std::uint8_t>(read_bytes(d / "note.opus"));
        }
    }
    // The server was given the served directory's path, so it is deleted before the directory.
    static void TearDownTestSuite() {
        delete speech;
        delete peer;
        delete model;
        delete served;
    }
    // A fatal assertion here skips the test body. The checks come first because use_model
    // dereferences both model and peer.
    void SetUp() override {
        ASSERT_NE(model, nullptr) << "the test model was not written";
        ASSERT_TRUE(peer->ok()) << "the test server did not start";
        ASSERT_NE(speech, nullptr) << "espeak-ng, sox or opusenc failed";
        data = std::make_unique<tavro::testing::TempDir>("transcribe-data");
        setenv("XDG_DATA_HOME", data->path().c_str(), 1);
        use_model(model->sha256_hex);
    }
    void TearDown() override { unsetenv("XDG_DATA_HOME"); }

    // Points the application at a model file on the test server with the given SHA-256 digest. The
    // old override is reset first: plain assignment would construct the new one while the old
    // still lived, and the old destructor would then run last.
    void use_model(const std::string& digest, const std::string& path = "/files/model.bin") {
        override_.reset();
        override_ = std::make_unique<dovra::testing::ModelOverride>(
            dovra::ModelFile{kModelName, peer->https(path), digest, model->size_bytes},
            dovra::DownloadSettings{std::chrono::milliseconds(5000), std::chrono::seconds(30),
                                    peer->ca_file()});
    }
    // Puts a finished note straight into the application's slot, under its lock, so that no
    // recording is needed. Whatever note was there is replaced.
    static void set_note(NotesApp& app, std::vector<std::uint8_t> bytes) {
        *app.notes->note.lock() = tavro::voice::RecordedNote{std::move(bytes), {}, 1000};
    }
    fs::path model_file() const {
        return data->path() / "com.tavro.desktop" / "models" / kModelName;
    }

    static tavro::testing::TempDir* served;
    static dovra::testing::WrittenModel* model;
    static tavro::platform::http::testing::HttpsPeer* peer;
    static std::vector<std::uint8_t>* speech;
    std::unique_ptr<tavro::testing::TempDir> data;
    std::unique_ptr<dovra::testing::ModelOverride> override_;
};
tavro::testing::TempDir* TranscribeCommandTest::served = nullptr;
dovra::testing::WrittenModel* TranscribeCommandTest::model = nullptr;
tavro::platform::http::testing::HttpsPeer* TranscribeCommandTest::peer = nullptr;
std::vector<std::uint8_t>* TranscribeCommandTest::speech = nullptr;

TEST_F(TranscribeCommandTest, FirstTranscriptionPreparesTheModelOnce) {
    NotesApp app;
    set_note(app, *speech);
    // The server and its counters outlive a single test, so requests are compared with this
    // starting count and not with absolute numbers.
    std::size_t before = peer->count("/files/model.bin");

    Answer first = app.call("voice_note_transcribe");
    ASSERT_TRUE(first.ok()) << first.value.dump();
    // Without a language: detected, then transcribed (keys in this order).
    EXPECT_EQ(first.value.dump(), Json({{"text", dovra::testing::kTestSentence},
                                        {"language", dovra::testing::kTestLanguage}})
                                      .dump());
    auto progress = app.payloads(tavro::voice::kModelProgressEvent);
    ASSERT_FALSE(progress.empty());
    // Starting at 0 and requiring strict growth rules out an empty first report and repeated ones.
    // The last report must then reach the full size.
    std::uint64_t last = 0;
    for (const Json& p : progress) {
        EXPECT_EQ(p["totalBytes"].get<std::uint64_t>(), model->size_bytes);
        EXPECT_GT(p["doneBytes"].get<std::uint64_t>(), last);
        last = p["doneBytes"].get<std::uint64_t>();
    }
    EXPECT_EQ(last, model->size_bytes);
    EXPECT_EQ(peer->count("/files/model.bin"), before + 1);
    EXPECT_TRUE(fs::exists(model_file()));

    // Without this the first call's progress events would still be counted below, where none are
    // expected.
    app.clear_events();
    Answer second = app.call("voice_note_transcribe", Json{{"language", "en"}});
    ASSERT_TRUE(second.ok()) << second.value.dump();
    EXPECT_EQ(second.value["text"], dovra::testing::kTestSentence);
    EXPECT_EQ(second.value["language"], "en");
    EXPECT_EQ(app.count(tavro::voice::kModelProgressEvent), 0u);
    EXPECT_EQ(peer->count("/files/model.bin"), before + 1);
    // The finished note stays for the other note commands.
    EXPECT_TRUE(app.notes->note.lock()->has_value());
}

TEST_F(TranscribeCommandTest, Failures) {
    // A note with one packet and a pre-skip longer than it.
    auto encoder = vanto::OpusEncoder::create(48000, 1, vanto::kApplicationVoip);
    ASSERT_TRUE(encoder);
    // At 48 kHz, 960 mono samples last 20 ms. The writer's pre-skip of 3840 samples is 80 ms, so
    // no sound is left once it is dropped.
    std::vector<float> silence(960, 0.0f);
    std::vector<std::uint8_t> packet(vanto::kMaxPacketBytes);
    auto n = encoder->encode_float(1, silence, packet);
    ASSERT_TRUE(n);
    // The buffer was sized for the largest packet; it is cut to the encoded length so that unused
    // bytes do not enter the stream.
    packet.resize(*n);
    vanto::ogg::OggOpusWriter writer(3, 3840, 48000);
    writer.write_packet(packet);
    std::vector<std::uint8_t> short_note = std::move(writer).finish();

    struct Case {
        const char* name;
        // nullopt leaves the application without a note, which differs from a note whose bytes
        // cannot be decoded.
        std::optional<std::vector<std::uint8_t>> note;
        Json args;
        std::string digest;  // "" for the right one
        bool poison;
        std::string code;
        std::string message;  // the answer's message begins with this
        // True also for the wrong digest, since the bytes must arrive before they can be hashed,
        // and for notes that fail only after the model is ready.
        bool downloads;
    };
    // As long as a SHA-256 digest in hex, so it fails by comparison and not by its length.
    const std::string wrong(64, 'e');
    const Case cases[] = {
        {"no finished note", std::nullopt, Json::object(), "", false, "voice.error.internal",
         "no finished note to transcribe", false},
        {"transcriber lock poisoned", *speech, Json::object(), "", true, "voice.error.internal",
         "transcriber lock poisoned", false},
        {"wrong digest", *speech, Json::object(), wrong, false, "voice.error.internal",
         std::string("model: download: ") + kModelName + " hashed to " + model->sha256_hex +
             ", expected " + wrong,
         true},
        {"not a note", std::vector<std::uint8_t>(300, 7), Json::object(), "", false,
         "voice.error.codec", "audio codec error: ", true},
        {"nothing past the pre-skip", short_note, Json::object(), "", false, "voice.error.internal",
         "transcribe: transcription: Input sample buffer was empty.", true},
        {"language with NUL", *speech, Json{{"language", std::string("e\0n", 3)}}, "", false,
         "voice.error.internal", "transcribe task failed: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case: a model kept from an earlier case would make the expected
        // download count wrong.
        data = std::make_unique<tavro::testing::TempDir>("transcribe-data");
        setenv("XDG_DATA_HOME", data->path().c_str(), 1);
        use_model(c.digest.empty() ? model->sha256_hex : c.digest);
        NotesApp app;
        if (c.note) set_note(app, *c.note);
        if (c.poison) app.notes->transcriber.poison_for_test();
        std::size_t before = peer->count("/files/model.bin");
        Answer a = app.call("voice_note_transcribe", c.args);
        ASSERT_FALSE(a.ok());
        EXPECT_EQ(a.code(), c.code);
        EXPECT_TRUE(a.message().starts_with(c.message)) << a.message();
        EXPECT_EQ(peer->count("/files/model.bin"), before + (c.downloads ? 1 : 0));
    }
}

TEST_F(TranscribeCommandTest, AModelDownloadThatHangsHoldsNoBlockingThread) {
    SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    const dovra::DownloadSettings settings{std::chrono::milliseconds(5000),
                                           std::chrono::seconds(40), peer->ca_file()};
    // Set up by hand because use_model can only name paths on the HTTPS server, and this address
    // belongs to the silent one.
    override_.reset();
    override_ = std::make_unique<dovra::testing::ModelOverride>(
        dovra::ModelFile{kModelName, fmt::format("http://127.0.0.1:{}/model.bin", silent.port()),
                         model->sha256_hex, model->size_bytes},
        settings);
    NotesApp app;
    set_note(app, *speech);
    // More calls than the blocking pool has threads while the download hangs.
    constexpr int kCalls = 70;
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::function<std::optional<Answer>()>> calls;
    for (int i = 0; i < kCalls; ++i) calls.push_back(app.call_async("voice_note_transcribe"));
    // An unrelated command sent after all the transcriptions; it could not be answered in time if
    // they occupied every blocking thread.
    auto layout = app.call_async("layout_get", {{"identity", "transcribe-test"}});
    std::optional<Answer> got;
    // Half the stall timeout, so an answer cannot be owed to the download having timed out and
    // released its threads.
    const auto deadline = started + settings.stall_timeout / 2;
    while (!(got = layout()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(got.has_value()) << "layout_get waited for the hung model download";
    EXPECT_TRUE(got->ok()) << got->value.dump();
    // The one download fails once the server goes, and every call hears of it.
    silent.close();
    for (auto& call : calls) {
        std::optional<Answer> answer;
        // The answer is assigned inside the condition, so the poll that succeeds also keeps the
        // result for the checks below.
        ASSERT_TRUE(wait_until([&] { return (answer = call()).has_value(); }, 120s));
        EXPECT_EQ(answer->code(), "voice.error.internal");
        EXPECT_EQ(answer->message().rfind("model: ", 0), 0u) << answer->message();
    }
    EXPECT_FALSE(*app.notes->transcriber.lock());
}

TEST_F(TranscribeCommandTest, FailedPreparationLeavesTheSlotEmpty) {
    NotesApp app;
    set_note(app, *speech);
    // Only the digest is wrong; the address still serves the real model, so the download completes
    // and then fails its check.
    use_model(std::string(64, 'f'));
    Answer failed = app.call("voice_note_transcribe");
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.message().starts_with("model: download: ")) << failed.message();
    EXPECT_FALSE(*app.notes->transcriber.lock());
    // The next one tries again from the start.
    use_model(model->sha256_hex);
    // "auto" is answered with the detected language, not with the word itself.
    Answer retried = app.call("voice_note_transcribe", Json{{"language", "auto"}});
    ASSERT_TRUE(retried.ok()) << retried.message();
    EXPECT_EQ(retried.value["language"], dovra::testing::kTestLanguage);
    EXPECT_TRUE(*app.notes->transcriber.lock());
}

TEST_F(TranscribeCommandTest, ArgumentCheckAndDataDirectory) {
    NotesApp app;
    set_note(app, *speech);
    // The note and the data directory are both in order, so the number given for the language is
    // what gets refused.
    Answer bad = app.call("voice_note_transcribe", Json{{"language", 5}});
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(
        bad.message().starts_with("invalid args `language` for command `voice_note_transcribe`"))
        << bad.message();

    const char* home = std::getenv("HOME");
    // Copied because the pointer from getenv may not survive unsetenv; afterwards it is only
    // tested for null.
    std::string saved = home ? home : "";
    unsetenv("XDG_DATA_HOME");
    // Both variables have to go, since HOME is the usual fallback when XDG_DATA_HOME is unset.
    unsetenv("HOME");
    Answer no_dir = app.call("voice_note_transcribe");
    // Restored before the assertion, which would otherwise return early and leave later tests
    // without HOME.
    if (home) setenv("HOME", saved.c_str(), 1);
    ASSERT_FALSE(no_dir.ok());
    EXPECT_TRUE(no_dir.message().starts_with("app data dir: ")) << no_dir.message();
}

}  // namespace

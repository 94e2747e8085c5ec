// The model download and load against the loopback HTTPS server (tests/peers/https_peer.py),
// with a generated model.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/log_capture.hpp"
#include "base/testing/temp_dir.hpp"
#include "dovra/model.hpp"
#include "dovra/testing/test_model.hpp"
#include "platform/http/testing/fake.hpp"

namespace dovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The name under which the model is stored, whatever the URL it is fetched from. The partial file
// adds ".part" to it.
constexpr const char* kName = "ggml-base-q5_1.bin";

// A file that cannot be opened reads as an empty string, so a comparison with real content fails
// instead of throwing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next line looks at it.
void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Records each progress call as (done, total). The callback keeps a pointer to this object, which
// must stay in place until the download has returned.
struct Events {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> list;
    Progress callback() {
        return [this](std::uint64_t done, std::uint64_t total) { list.emplace_back(done, total); };
    }
};

// The server and the generated model are made once for the suite, while each test gets an empty
// models folder. The server's request counts therefore run on from test to test, and the tests
// compare them with a count taken beforehand.
class ModelTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        served = new tavro::testing::TempDir("dovra-served");
        auto m = testing::write_test_model(served->path() / "model.bin");
        // Stays null when the model could not be written; SetUp then fails each test with a
        // message before anything dereferences it.
        if (m) model = new testing::WrittenModel(*m);
        // A file of a model's length that the engine refuses (no model magic).
        write_file(served->path() / "junk.bin", std::string(4096, 'j'));
        peer = new tavro::platform::http::testing::HttpsPeer(served->path());
    }
    static void TearDownTestSuite() {
        // The server goes before the folder it serves from.
        delete peer;
        delete model;
        delete served;
    }
    // A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(peer->ok()) << "the test server did not start";
        ASSERT_NE(model, nullptr) << "the test model was not written";
        models = std::make_unique<tavro::testing::TempDir>("dovra-models");
    }

    // A description that matches the served model in digest and length. The query asks the server
    // for a fault or a pace, such as cut, extra, stall or chunk; requests are still counted under
    // the path without it.
    static ModelFile file(std::string query = "") {
        return ModelFile{kName, peer->https("/files/model.bin" + query), model->sha256_hex,
                         model->size_bytes};
    }
    // The peer's own CA file lets its certificate pass; the untrusted host case leaves it out. A
    // short stall limit lets the cases with a silent server end soon.
    static DownloadSettings settings(std::chrono::seconds stall = 30s) {
        return DownloadSettings{5000ms, stall, peer->ca_file()};
    }
    // One level below the temporary folder, so it does not exist at first and ensure_model has to
    // create it.
    fs::path dir() const { return models->path() / "models"; }
    fs::path model_path() const { return dir() / kName; }
    fs::path partial_path() const { return dir() / (std::string(kName) + ".part"); }

    static tavro::testing::TempDir* served;
    static testing::WrittenModel* model;
    static tavro::platform::http::testing::HttpsPeer* peer;
    std::unique_ptr<tavro::testing::TempDir> models;
};
tavro::testing::TempDir* ModelTest::served = nullptr;
testing::WrittenModel* ModelTest::model = nullptr;
tavro::platform::http::testing::HttpsPeer* ModelTest::peer = nullptr;

TEST_F(ModelTest, GoodDownloadReportsProgressAndIsNotRepeated) {
    Events events;
    std::size_t before = peer->count("/files/model.bin");
    auto path = ensure_model(dir(), events.callback(), file("?chunk=65536"), settings());
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, model_path());
    EXPECT_EQ(read_file(*path), read_file(model->path));
    EXPECT_FALSE(fs::exists(partial_path()));
    // More than one event shows that progress comes during the transfer and not just at its end.
    ASSERT_GE(events.list.size(), 2u);
    std::uint64_t last = 0;
    for (auto [done, total] : events.list) {
        // Strictly rising from 0: no event repeats a count, and none reports zero bytes.
        EXPECT_GT(done, last);
        EXPECT_EQ(total, model->size_bytes);
        last = done;
    }
    EXPECT_EQ(events.list.back().first, model->size_bytes);
    EXPECT_EQ(peer->count("/files/model.bin"), before + 1);

    // Present and checked: one event with the file's length, no request.
    Events again;
    auto second = ensure_model(dir(), again.callback(), file("?chunk=65536"), settings());
    ASSERT_TRUE(second) << second.error().text();
    ASSERT_EQ(again.list.size(), 1u);
    EXPECT_EQ(again.list[0], std::make_pair(model->size_bytes, model->size_bytes));
    EXPECT_EQ(peer->count("/files/model.bin"), before + 1);

    // The stored file is a model the engine accepts, not merely one with equal bytes.
    auto loaded = Transcriber::load(*second);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_NE((*loaded)->context(), nullptr);
}

// Each case breaks one thing and checks the error, the progress and what stays on disk. In this
// table a body that breaks off or stalls is an Io error and leaves the partial file; the other
// failures are Download errors and leave none.
TEST_F(ModelTest, FailedDownloads) {
    std::string wrong_digest(64, '0');
    std::uint64_t size = model->size_bytes;
    struct Case {
        const char* name;
        ModelFile model;
        DownloadSettings settings;
        SpeechModelError::Kind kind;
        std::string text;  // the error's text begins with this
        bool partial_left;
    };
    // Each variant starts from the good description and changes one field, so that field alone
    // explains the refusal.
    ModelFile wrong = file();
    wrong.sha256_hex = wrong_digest;
    ModelFile no_digest = file();
    no_digest.sha256_hex.clear();
    ModelFile missing = file();
    missing.download_url = peer->https("/files/absent.bin");
    // Half the body is sent. With an announced length the transfer itself notices the gap; when
    // closing the connection marks the end, the cut looks like a normal finish and the digest has
    // to catch it.
    std::string cut = std::to_string(size / 2);
    const Case cases[] = {
        {"truncated, length announced", file("?cut=" + cut), settings(), SpeechModelError::Kind::Io,
         "transfer closed", true},
        {"truncated, close-delimited", file("?length=none&cut=" + cut), settings(),
         SpeechModelError::Kind::Download, std::string(kName) + " hashed to ", false},
        {"wrong digest", wrong, settings(), SpeechModelError::Kind::Download,
         std::string(kName) + " hashed to " + model->sha256_hex + ", expected " + wrong_digest,
         false},
        {"oversized, length announced", file("?extra=100"), settings(),
         SpeechModelError::Kind::Download,
         std::string(kName) + " is larger than its expected " + std::to_string(size) + " bytes",
         false},
        {"oversized, close-delimited", file("?extra=100&length=none"), settings(),
         SpeechModelError::Kind::Download, std::string(kName) + " is larger than", false},
        {"slow body", file("?stall=300000"), settings(1s), SpeechModelError::Kind::Io,
         "Operation too slow", true},
        {"no answer", ModelFile{kName, peer->https("/hang"), model->sha256_hex, size}, settings(1s),
         SpeechModelError::Kind::Download, "Operation too slow", false},
        {"not found", missing, settings(), SpeechModelError::Kind::Download, "HTTP 404 Not Found",
         false},
        {"untrusted host", file(), DownloadSettings{5000ms, 30s, ""},
         SpeechModelError::Kind::Download, "SSL certificate problem", false},
        {"no digest built in", no_digest, settings(), SpeechModelError::Kind::Download,
         "this build has no digest", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A partial file left by one case must not be there for the next.
        fs::remove_all(dir());
        Events events;
        auto path = ensure_model(dir(), events.callback(), c.model, c.settings);
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().kind(), c.kind) << path.error().text();
        // Just the beginning is compared, because the rest can vary: the digest of a cut body, for
        // example, is not worked out here.
        EXPECT_TRUE(path.error().detail().starts_with(c.text)) << path.error().text();
        EXPECT_FALSE(fs::exists(model_path()));
        // The model's own name must not appear after any failure, whereas the partial file may
        // stay.
        EXPECT_EQ(fs::exists(partial_path()), c.partial_left);
        for (auto [done, total] : events.list) {
            // Holds for the oversized bodies too: with 100 extra bytes sent, no event goes past
            // the expected size.
            EXPECT_LE(done, size);
            EXPECT_EQ(total, size);
        }
    }
}

// What ensure_model does with files it finds. Every case must end with the good model in place and
// no partial file; fetched tells whether that takes a request.
TEST_F(ModelTest, FilesAlreadyThere) {
    std::string good = read_file(model->path);
    // Equal in length to the good model, so a check of the length alone would accept it.
    std::string same_length_other(good.size(), 'x');
    struct Case {
        const char* name;
        std::optional<std::string> model_file;
        std::optional<std::string> partial_file;
        bool fetched;
    };
    // The stale partial file is 5000 bytes longer than the model. Were it overwritten without
    // being emptied, its tail would remain behind the new bytes.
    const Case cases[] = {
        {"verified model", good, std::nullopt, false},
        {"same length, other bytes", same_length_other, std::nullopt, true},
        {"other length", good.substr(10), std::nullopt, true},
        {"stale longer partial file", std::nullopt, good + std::string(5000, 'p'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder each time: a file this process checked is not hashed again.
        models = std::make_unique<tavro::testing::TempDir>("dovra-models");
        fs::create_directories(dir());
        if (c.model_file) write_file(model_path(), *c.model_file);
        if (c.partial_file) write_file(partial_path(), *c.partial_file);
        std::size_t before = peer->count("/files/model.bin");
        Events events;
        auto path = ensure_model(dir(), events.callback(), file(), settings());
        ASSERT_TRUE(path) << path.error().text();
        // Compared inside EXPECT_TRUE so that a failure does not print the whole binary model.
        EXPECT_TRUE(read_file(model_path()) == good);
        EXPECT_EQ(peer->count("/files/model.bin"), before + (c.fetched ? 1 : 0));
        EXPECT_FALSE(fs::exists(partial_path()));
    }
}

TEST_F(ModelTest, DigestMismatchKeepsTheModelInPlace) {
    // A model of another length stays untouched when the download's digest is wrong.
    fs::create_directories(dir());
    // 11 bytes, not the expected length, so a download is started to replace it.
    write_file(model_path(), "older model");
    ModelFile wrong = file();
    wrong.sha256_hex = std::string(64, 'a');
    // An empty progress callback is allowed.
    auto path = ensure_model(dir(), {}, wrong, settings());
    ASSERT_FALSE(path);
    // The new bytes may take the model's place only after their digest has matched.
    EXPECT_EQ(read_file(model_path()), "older model");
    EXPECT_FALSE(fs::exists(partial_path()));
}

TEST_F(ModelTest, PartialFileOfAnotherProcessIsLeftAlone) {
    // Another process's download holds the partial file locked while it writes it.
    fs::create_directories(dir());
    write_file(partial_path(), "another process's bytes");
    // flock belongs to the open file description, so a lock taken through this descriptor
    // conflicts with one taken through another open, even in the same process. That lets the test
    // play the other process.
    const int held = ::open(partial_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    std::size_t before = peer->count("/files/model.bin");
    auto path = ensure_model(dir(), {}, file(), settings());
    ::close(held);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(),
              std::string("download: ") + kName + " is being downloaded by another process");
    // The refusal must come before the partial file is emptied or written.
    EXPECT_EQ(read_file(partial_path()), "another process's bytes");
    EXPECT_FALSE(fs::exists(model_path()));
    // No request either: the lock is tried before the server is asked.
    EXPECT_EQ(peer->count("/files/model.bin"), before);
}

TEST_F(ModelTest, PreparationsRunOneAtATime) {
    std::size_t before = peer->count("/files/model.bin");
    // Paced, so that the second preparation starts while the first downloads.
    ModelFile slow = file("?chunk=262144&pace_ms=50");
    // Filled with an error up front, so a thread that stored nothing shows up as "not run". The
    // vector keeps its size, so pointers to its elements stay valid while the threads write.
    std::vector<std::expected<std::shared_ptr<const Transcriber>, SpeechModelError>> results(
        3, std::unexpected(SpeechModelError::model("not run")));
    std::vector<std::thread> threads;
    for (auto& r : results) {
        // The pointer is captured by value, because r names another element in the next round. The
        // shared description is captured by reference and outlives the joins.
        threads.emplace_back([&, out = &r] { *out = prepare_model(dir(), {}, slow, settings()); });
    }
    // All are joined before the first ASSERT, which may leave the test: destroying a joinable
    // thread ends the program.
    for (auto& t : threads) t.join();
    for (const auto& r : results) ASSERT_TRUE(r) << r.error().text();
    // One request for three callers: the others waited and then found the finished file.
    EXPECT_EQ(peer->count("/files/model.bin"), before + 1);
    EXPECT_TRUE(read_file(model_path()) == read_file(model->path));
}

// The file passes the download's checks of length and digest, but the engine cannot load it.
TEST_F(ModelTest, RejectedFileIsFetchedOnceMore) {
    std::string junk = read_file(served->path() / "junk.bin");
    std::size_t before = peer->count("/files/junk.bin");
    // The junk's digest as the host would publish it, computed by Python's hashlib.
    std::string digest;
    {
        // Hashes the same 4096 bytes that SetUpTestSuite wrote to junk.bin.
        FILE* p = popen(
            ("/usr/bin/python3 -c \"import hashlib;print(hashlib.sha256(b'j'*4096).hexdigest())\""),
            "r");
        char buf[80] = {};
        ASSERT_NE(p, nullptr);
        ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
        pclose(p);
        // The line read is 64 digits and a newline; the length leaves the newline out.
        digest = std::string(buf, 64);
    }
    ModelFile rejected{kName, peer->https("/files/junk.bin"), digest, junk.size()};
    Events events;
    auto loaded = prepare_model(dir(), events.callback(), rejected, settings());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), SpeechModelError::Kind::Model);
    EXPECT_EQ(loaded.error().text(), "model: Failed to create a new whisper context.");
    // The first file is rejected by the engine and fetched a second time; after another rejection
    // the error is returned instead of a third try.
    EXPECT_EQ(peer->count("/files/junk.bin"), before + 2);
}

TEST_F(ModelTest, LoadRefusals) {
    fs::create_directories(dir());
    // The byte 0xff does not occur in UTF-8. No such file is created: the path alone is refused.
    std::string not_utf8 = (dir() / "mod\xff.bin").string();
    std::string with_nul = (dir() / "ab").string();
    // Inserted before the last character, so the name becomes "a", NUL, "b".
    with_nul.insert(with_nul.size() - 1, 1, '\0');
    struct Case {
        const char* name;
        fs::path path;
        std::string shown;
    };
    // The index in the NUL message counts from the start of the whole path, which depends on the
    // temporary folder, so it is computed and not written out.
    const Case cases[] = {
        {"missing file", dir() / "absent.bin", "model: Failed to create a new whisper context."},
        {"not UTF-8", fs::path(not_utf8), "model: model path is not UTF-8"},
        {"NUL byte", fs::path(with_nul),
         "model: A null byte was detected in a user-provided string. Index: " +
             std::to_string(with_nul.find('\0'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = Transcriber::load(c.path);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text(), c.shown);
    }
}

// text() puts the kind's name before the detail, and each factory sets its own kind.
TEST(SpeechModelError, ShownForms) {
    const std::pair<SpeechModelError, const char*> cases[] = {
        {SpeechModelError::model("m"), "model: m"},
        {SpeechModelError::transcription("t"), "transcription: t"},
        {SpeechModelError::download("d"), "download: d"},
        {SpeechModelError::io("i"), "io: i"},
    };
    for (const auto& [e, shown] : cases) EXPECT_EQ(e.text(), shown);
}

// The built-in description is the published file's: a file of its length in the models
// folder is checked against its digest (these zeros are not it), and then fetched again.
TEST(BaseModel, BuiltInDigestAndLengthAreThePublishedFiles) {
    const ModelFile& built_in = base_model();
    EXPECT_EQ(built_in.sha256_hex,
              "422f1ae452ade6f30a004d7e5c6a43195e4433bc370bf23fac9cc591f01a8898");
    EXPECT_EQ(built_in.size_bytes, 59'707'625u);

    tavro::testing::TempDir models("dovra-published");
    const fs::path dir = models.path() / "models";
    fs::create_directories(dir);
    { std::ofstream(dir / kName, std::ios::binary); }
    // Grows the empty file to the full length without writing the bytes. The length has to match,
    // or the file would be replaced without its digest being compared.
    fs::resize_file(dir / kName, built_in.size_bytes);
    auto& log = tavro::testing::CapturingLogger::installed();
    // Messages of earlier tests would otherwise be counted below.
    log.clear();
    // The same file, fetched from a port where nothing listens.
    const ModelFile here{built_in.file_name,
                         "https://127.0.0.1:1/models/whisper/" + std::string(kName),
                         built_in.sha256_hex, built_in.size_bytes};
    // The refused connection turns the second fetch into a quick Download error, so nothing is
    // transferred.
    auto path = ensure_model(dir, {}, here, DownloadSettings{1000ms, 2s, ""});
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().kind(), SpeechModelError::Kind::Download) << path.error().text();
    // An empty built-in digest would give a Download error as well, so the kind alone does not
    // prove that a digest was there.
    EXPECT_FALSE(path.error().detail().starts_with("this build has no digest"))
        << path.error().text();
    // The warning names the digest the file was held against; exactly one shows that the check ran
    // once and led to the new fetch.
    EXPECT_EQ(
        log.count(tavro::log::Level::Warn,
                  "expected 422f1ae452ade6f30a004d7e5c6a43195e4433bc370bf23fac9cc591f01a8898; "
                  "fetching it again"),
        1u);
}

TEST(BaseModel, BuiltInDescriptionAndOverride) {
    EXPECT_EQ(base_model().file_name, kName);
    EXPECT_TRUE(base_model().download_url.ends_with("/models/whisper/ggml-base-q5_1.bin"));
    EXPECT_TRUE(base_model().download_url.starts_with("https://"));
    {
        // The override lasts until the inner block closes, and the checks after it see the
        // built-in values again. base_model() is called anew each time, since a reference kept
        // from inside the block would point into the destroyed override.
        testing::ModelOverride o(ModelFile{kName, "https://127.0.0.1:1/m", std::string(64, 'b'), 7},
                                 DownloadSettings{1000ms, 2s, "/ca.pem"});
        EXPECT_EQ(base_model().download_url, "https://127.0.0.1:1/m");
        EXPECT_EQ(download_settings().ca_file, "/ca.pem");
    }
    EXPECT_TRUE(base_model().download_url.ends_with("/models/whisper/ggml-base-q5_1.bin"));
    EXPECT_EQ(download_settings().ca_file, "");
}

}  // namespace
}  // namespace dovra

// Feed check and package download against the loopback HTTPS server, with packages made by
// tar and zstd, digests by openssl dgst and signatures by openssl pkeyutl.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "base/testing/tree_path.hpp"
#include "platform/http/testing/fake.hpp"
#include "update/manager.hpp"
#include "update/testing/feed_test_access.hpp"
#include "update/testing/release.hpp"

namespace tavro::update {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using namespace std::chrono_literals;

const std::string kTestKey =
    std::string(tavro::testing::tree_path(TAVRO_SOURCE_DIR)) + "/tests/peers/update_test_key.pem";

using testing::shq;
using testing::slurp;
using testing::spit;
using testing::trim;

int run(const std::string& command) {
    return std::system(command.c_str());
}

// The server, its directory and the foreign key are shared by the whole suite, while each test
// gets its own installation root. Tests therefore need distinct channel names and versions to keep
// their served files apart, but staged packages do not leak from one test to the next.
class UpdateCheckTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        work = new tavro::testing::TempDir("update-check");
        served = work->path() / "served";
        fs::create_directories(served);
        foreign_key = work->path() / "foreign.pem";
        ASSERT_EQ(
            run("openssl genpkey -algorithm ed25519 -out " + shq(foreign_key) + " 2>/dev/null"), 0);
        // The served directory and the foreign key are made first; the server is handed the
        // directory that the tests later fill with feeds and packages.
        peer = new http::testing::HttpsPeer(served);
    }
    static void TearDownTestSuite() {
        // The server goes before the temporary directory that holds the files it serves.
        delete peer;
        delete work;
    }

    void SetUp() override {
        ASSERT_TRUE(peer->ok()) << "the test server did not start";
        // A fresh number for each test gives it an empty packages directory and an unchanged
        // record at version 1.0.0.
        root = work->path() / ("root-" + std::to_string(next_root++));
        fs::create_directories(root / "current");
        spit(root / "tavro-install.json", R"({"name": "tavro-desktop", "version": "1.0.0"})");
        // The manager is only given this path as its executable. The tests need the <root>/current
        // layout and the record beside it, not a program that does anything.
        spit(root / "current" / "tavro-desktop", "#!/bin/sh\n");
    }

    // A real package (a tar.zst of a small tree) for version; its bytes.
    static std::string make_package(const std::string& version) {
        fs::path tree = work->path() / ("tree-" + version);
        fs::create_directories(tree);
        spit(tree / "tavro-desktop", "program " + version + "\n");
        fs::path out = served / ("tavro-desktop-" + version + "-linux-x64.tar.zst");
        // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand
        // in a function that returns one. The same holds for the helpers below.
        EXPECT_EQ(run("tar -C " + shq(tree) + " -cf - . | zstd -q -c > " + shq(out)), 0);
        return slurp(out);
    }

    static std::string sha256_of(const std::string& bytes) {
        fs::path f = work->path() / "digest-input";
        spit(f, bytes);
        std::string digest = testing::sha256_file(f, work->path());
        // The helper answers an empty string when openssl fails, so the length check catches that
        // here and not later as a puzzling digest mismatch.
        EXPECT_EQ(digest.size(), 64u);
        return digest;
    }

    static std::string sign(const std::string& text, const std::string& key) {
        std::string signature = testing::sign_text(text, key, work->path());
        EXPECT_FALSE(signature.empty());
        return signature;
    }

    // The values that go into the signed text, plus the key that signs them. A case that changes
    // these before feed_json gets a valid signature over the changed values.
    struct FeedFields {
        std::string version, sha256;
        std::uint64_t size = 0;
        std::string key = kTestKey;
    };

    // Signs name, version, platform, size and digest, one per line, in the same layout as
    // write_feed. The package file name is not part of the signed text, so changing "package"
    // afterwards leaves the signature valid, while changing "size" breaks it.
    static nlohmann::json feed_json(const FeedFields& f) {
        const std::string text = "tavro-update-v1\ntavro-desktop\n" + f.version + "\nlinux-x64\n" +
                                 std::to_string(f.size) + "\n" + f.sha256 + "\n";
        return {{"name", "tavro-desktop"},
                {"version", f.version},
                {"platform", "linux-x64"},
                {"package", "tavro-desktop-" + f.version + "-linux-x64.tar.zst"},
                {"size", f.size},
                {"sha256", f.sha256},
                {"signature", sign(text, f.key)}};
    }

    std::expected<UpdateManager, UpdateError> manager(const std::string& base,
                                                      const std::string& channel) const {
        ManagerOptions o;
        o.public_key =
            *parse_public_key(trim(slurp(std::string(tavro::testing::tree_path(TAVRO_SOURCE_DIR)) +
                                         "/tests/peers/update_test_key.pub.hex")));
        o.ca_file = peer->ca_file();
        // Kept short so that the stalled feed case fails after about a second.
        o.stall_timeout = 1s;
        o.executable = root / "current" / "tavro-desktop";
        return UpdateManager::create(base + channel + "-linux-x64", o);
    }

    // Names under <root>/packages.
    std::vector<std::string> packages() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(root / "packages", ec))
            out.push_back(e.path().filename().string());
        return out;
    }

    static tavro::testing::TempDir* work;
    static fs::path served, foreign_key;
    static http::testing::HttpsPeer* peer;
    static int next_root;
    fs::path root;
};
tavro::testing::TempDir* UpdateCheckTest::work = nullptr;
fs::path UpdateCheckTest::served, UpdateCheckTest::foreign_key;
http::testing::HttpsPeer* UpdateCheckTest::peer = nullptr;
int UpdateCheckTest::next_root = 0;

TEST_F(UpdateCheckTest, NewerSignedReleaseDownloadsAndIsRenamedOncePassed) {
    const std::string bytes = make_package("1.2.0");
    spit(served / "good-linux-x64", feed_json({"1.2.0", sha256_of(bytes), bytes.size()}).dump());
    auto m = manager(peer->https("/files/"), "good");
    ASSERT_TRUE(m) << m.error().text();
    auto found = m->check();
    ASSERT_TRUE(found) << found.error().text();
    // The result has two layers: the outer one says whether the check worked, the inner one
    // whether there is an update to offer.
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version.to_string(), "1.2.0");
    auto path = m->download(**found);
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, root / "packages" / "tavro-desktop-1.2.0-linux-x64.tar.zst");
    EXPECT_EQ(slurp(*path), bytes);
    // Comparing the whole list also shows that no partial file was left beside the finished
    // package.
    EXPECT_EQ(packages(), std::vector<std::string>{"tavro-desktop-1.2.0-linux-x64.tar.zst"});
    // The staged package is what the start-up lookup finds.
    auto staged = newest_staged_package(m->installation());
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->version.to_string(), "1.2.0");
}

TEST_F(UpdateCheckTest, SameOrOlderVersionIsNoUpdate) {
    // The installed version is 1.0.0, so these are the equal, the older and the pre-release case.
    // The last one has the same three numbers and ranks lower only because of its "rc.1" part.
    for (std::string version : {"1.0.0", "0.9.5", "1.0.0-rc.1"}) {
        const std::string bytes = make_package(version);
        const std::string channel = "old" + version;
        spit(served / (channel + "-linux-x64"),
             feed_json({version, sha256_of(bytes), bytes.size()}).dump());
        auto m = manager(peer->https("/files/"), channel);
        ASSERT_TRUE(m);
        auto found = m->check();
        ASSERT_TRUE(found) << version << ": " << found.error().text();
        // Having nothing to offer is a successful check with an empty answer, not an error.
        EXPECT_FALSE(found->has_value()) << version;
    }
    EXPECT_TRUE(packages().empty());
}

// Each fault fails the check or the download, names its cause and stages nothing.
TEST_F(UpdateCheckTest, FaultyReleasesStageNothing) {
    // The feed function prepares the served files for its version and returns the base URL. The
    // cause is a piece of text that the resulting error must contain.
    struct Case {
        std::string name;
        std::function<std::string(const std::string& version)> feed;  // writes files, answers base
        std::string cause;
    };
    // Builds a real package for v and lets edit turn its correct fields into the faulty feed. The
    // version doubles as the channel name, so each case writes its own feed file.
    auto plain = [&](const std::string& v, auto edit) {
        const std::string bytes = make_package(v);
        FeedFields f{v, sha256_of(bytes), bytes.size()};
        nlohmann::json j = edit(f, bytes);
        spit(served / (v + "-linux-x64"), j.dump());
        return peer->https("/files/");
    };
    const std::vector<Case> cases = {
        {"wrong digest",
         [&](const std::string& v) {
             return plain(v, [&](FeedFields f, const std::string& bytes) {
                 // The wrong digest is set before signing, so the signature is good and only a
                 // comparison with the downloaded bytes can find the fault.
                 f.sha256 = sha256_of(bytes + "x");
                 return feed_json(f);
             });
         },
         "SHA-256"},
        {"bad signature",
         [&](const std::string& v) {
             return plain(v, [&](FeedFields f, const std::string&) {
                 auto j = feed_json(f);
                 std::string sig = j["signature"];
                 // Swaps one character for another from the base64 alphabet, so the signature
                 // keeps its length and still decodes, but to different bytes.
                 sig[5] = sig[5] == 'A' ? 'B' : 'A';
                 j["signature"] = sig;
                 return j;
             });
         },
         "signature"},
        {"signature over other fields",
         [&](const std::string& v) {
             return plain(v, [&](FeedFields f, const std::string&) {
                 auto j = feed_json(f);
                 // The size is changed after signing, so the signature belongs to the original
                 // value. A correct signature would have led to the "shorter" error instead.
                 j["size"] = f.size + 1;
                 return j;
             });
         },
         "signature"},
        {"foreign signature",
         [&](const std::string& v) {
             return plain(v, [&](FeedFields f, const std::string&) {
                 // The signature is well formed and covers the right text, but comes from a key
                 // the manager was not given.
                 f.key = foreign_key.string();
                 return feed_json(f);
             });
         },
         "signature"},
        {"long body",
         [&](const std::string& v) {
             return plain(v, [&](FeedFields f, const std::string&) {
                 // The smaller size is signed, so the feed passes and the download meets more
                 // bytes than promised. The package must be over 100 bytes, as the unsigned size
                 // would otherwise wrap round.
                 f.size -= 100;
                 return feed_json(f);
             });
         },
         "longer"},
        {"short body",
         [&](const std::string& v) {
             return plain(v, [&](FeedFields f, const std::string&) {
                 // The reverse of the case above: the body ends 100 bytes before the signed size
                 // is reached.
                 f.size += 100;
                 return feed_json(f);
             });
         },
         "shorter"},
        {"large feed",
         [&](const std::string& v) {
             return plain(v, [&](FeedFields f, const std::string&) {
                 auto j = feed_json(f);
                 // This member alone is as long as the limit, so the feed as a whole is over it.
                 // Its signature is still valid, which leaves the length as the only fault.
                 j["notes"] = std::string(kMaxFeedBytes, 'n');
                 return j;
             });
         },
         "64 KiB"},
        {"feed not found", [&](const std::string&) { return peer->https("/files/absent-"); },
         "404"},
        {"stalled feed", [&](const std::string&) { return peer->https("/hang/"); },
         "could not be read"},
        {"not json",
         [&](const std::string& v) {
             spit(served / (v + "-linux-x64"), "<html>");
             return peer->https("/files/");
         },
         "JSON"},
        {"deeply nested feed",
         [&](const std::string& v) {
             // The text is 60,000 bytes, just under the 65,536 of 64 KiB, so it gets past the size
             // limit and must be refused for its depth.
             spit(served / (v + "-linux-x64"), std::string(30000, '[') + std::string(30000, ']'));
             return peer->https("/files/");
         },
         "the feed is JSON nested deeper than 128 levels"},
        {"feed of 5,000 nested brackets",
         [&](const std::string& v) {
             // Far below the size limit at 10,000 bytes, yet still much deeper than 128 levels, so
             // it must give the same error.
             spit(served / (v + "-linux-x64"), std::string(5000, '[') + std::string(5000, ']'));
             return peer->https("/files/");
         },
         "the feed is JSON nested deeper than 128 levels"},
        {"signed size of 1 TiB",
         [&](const std::string& v) {
             return plain(v, [&](FeedFields f, const std::string&) {
                 // 2 to the power of 40 needs the 64-bit type, as shifting a plain int that far is
                 // undefined. The size is properly signed, so it has to be refused for its value
                 // and not for its signature.
                 f.size = std::uint64_t{1} << 40;
                 return feed_json(f);
             });
         },
         "larger than 512 MiB"},
        {"repeated member",
         [&](const std::string& v) {
             auto base = plain(v, [&](FeedFields f, const std::string&) { return feed_json(f); });
             std::string text = slurp(served / (v + "-linux-x64"));
             // Inserted right after the opening brace, so the object has "version" twice, with the
             // signed value second. A parser that keeps the last one would see a feed with a good
             // signature, so the repetition itself must be noticed.
             text.insert(1, "\"version\":\"9.9.9\",");
             spit(served / (v + "-linux-x64"), text);
             return base;
         },
         "repeats"},
        {"package of another name",
         [&](const std::string& v) {
             return plain(v, [&](FeedFields f, const std::string&) {
                 auto j = feed_json(f);
                 // The signature does not cover this member and stays valid, so only a check of
                 // the name can stop the path from leading out of the directory.
                 j["package"] = "../tavro-desktop-" + v + "-linux-x64.tar.zst";
                 return j;
             });
         },
         "package name"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own version from 2.0.0 upwards. All are above the installed 1.0.0, so
        // none is passed over as old before its fault is met.
        const std::string version = "2.0." + std::to_string(n++);
        const std::string base = c.feed(version);
        auto m = manager(base, version);
        ASSERT_TRUE(m);
        std::string error;
        auto found = m->check();
        // Some faults show in the feed and others only in the package, so the error is taken from
        // whichever step fails. A check that succeeds must offer an update, or the case would not
        // reach the download.
        if (!found) {
            error = found.error().text();
        } else {
            ASSERT_TRUE(found->has_value()) << "no update reported";
            auto path = m->download(**found);
            ASSERT_FALSE(path) << "downloaded " << path->string();
            error = path.error().text();
        }
        EXPECT_NE(error.find(c.cause), std::string::npos) << error;
        // The installation root is shared by all cases, so this is tested after each one to tie a
        // leftover file to the case that made it.
        EXPECT_TRUE(packages().empty()) << packages().front();
    }
}

// A body that trickles in is cut off by the total time-out (its size at the floor rate, plus
// the base), and its partial file goes.
TEST_F(UpdateCheckTest, DownloadThatTricklesEndsAtTheTotalTimeOut) {
    const std::string bytes = make_package("3.0.0");
    ASSERT_GT(bytes.size(), 40u);  // at 4 bytes/s far longer than the time-out below
    spit(served / "slow-linux-x64", feed_json({"3.0.0", sha256_of(bytes), bytes.size()}).dump());
    ManagerOptions o;
    o.public_key =
        *parse_public_key(trim(slurp(std::string(tavro::testing::tree_path(TAVRO_SOURCE_DIR)) +
                                     "/tests/peers/update_test_key.pub.hex")));
    o.ca_file = peer->ca_file();
    o.stall_timeout = 2s;
    o.connect_timeout = 2s;
    // With a floor rate of 1 MiB per second, a package this small adds almost nothing to the
    // allowed time. More than 40 bytes at 4 bytes per second take over 10 seconds, so the total
    // limit is reached first, while the steady trickle keeps the stall time-out from firing.
    o.download_time_base = 1s;
    o.min_download_rate = 1 << 20;
    o.executable = root / "current" / "tavro-desktop";
    auto m = UpdateManager::create(peer->https("/slow/slow-linux-x64"), o);
    ASSERT_TRUE(m) << m.error().text();
    auto found = m->check();
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_TRUE(found->has_value());
    auto path = m->download(**found);
    ASSERT_FALSE(path) << "downloaded " << path->string();
    EXPECT_NE(path.error().text().find("took longer than 3 s"), std::string::npos)
        << path.error().text();
    EXPECT_TRUE(packages().empty());
}

// A release that failed to apply here is not offered again; a newer one is.
TEST_F(UpdateCheckTest, ReleaseThatFailedToApplyIsNotOfferedUntilANewerOne) {
    // Replaces the record from SetUp: version 1.0.0 is still installed, but the attempt at 4.0.0
    // is stored as failed.
    ASSERT_TRUE(write_install_record(root, "tavro-desktop", "1.0.0",
                                     UpdateOutcome{"4.0.0", "failed", "the package is damaged"}));
    // All three are newer than the installed 1.0.0. The first two are held back because they are
    // not above the failed 4.0.0, so an intermediate release such as 3.9.0 is not offered either.
    for (const auto& [version, offered] : std::vector<std::pair<std::string, bool>>{
             {"3.9.0", false}, {"4.0.0", false}, {"4.0.1", true}}) {
        SCOPED_TRACE(version);
        const std::string bytes = make_package(version);
        spit(served / ("f" + version + "-linux-x64"),
             feed_json({version, sha256_of(bytes), bytes.size()}).dump());
        auto m = manager(peer->https("/files/"), "f" + version);
        ASSERT_TRUE(m);
        auto found = m->check();
        ASSERT_TRUE(found) << found.error().text();
        EXPECT_EQ(found->has_value(), offered);
    }
}

TEST_F(UpdateCheckTest, BuildTreeCopyIsNotInstalled) {
    ManagerOptions o;
    // The parent directory is "build" and not "current", which is enough for the copy to count as
    // not installed. The file does not need to exist.
    o.executable = work->path() / "build" / "tavro-desktop";
    auto m = UpdateManager::create(peer->https("/files/stable-linux-x64"), o);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, UpdateErrorKind::NotInstalled);
    // The refusal must come before any network traffic. This feed path is not used by the other
    // tests of the suite, so the count covers this test alone.
    EXPECT_EQ(peer->count("/files/stable-linux-x64"), 0u);
}

TEST(UpdateFeedUrl, ChannelIsInsertedAsItStands) {
    // This setting is global to the process, so the test must put it back with an empty string.
    // The address is only text here, as no connection is made.
    FeedTestAccess::set_base_url("https://127.0.0.1:1/u/");
    EXPECT_EQ(update_feed_url("beta"), "https://127.0.0.1:1/u/beta-linux-x64");
    // An empty channel is not replaced by a default; the dash simply follows the base.
    EXPECT_EQ(update_feed_url(""), "https://127.0.0.1:1/u/-linux-x64");
    FeedTestAccess::set_base_url("");
    // With the build's own base restored, only the shape of the URL is tested, so the test does
    // not depend on the configured host.
    EXPECT_TRUE(update_feed_url("stable").ends_with("/stable-linux-x64"));
    EXPECT_TRUE(update_feed_url("stable").starts_with("https://"));
}

}  // namespace
}  // namespace tavro::update

// The session and fingerprint bodies over the in-memory keyring, and the fingerprint
// input and digest against sha256sum.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "platform/keyring/testing/fake.hpp"

#include "tavro/session.hpp"

namespace {

using tavro::platform::keyring::FakeKeyring;
using tavro::platform::sysinfo::SystemFacts;

// Gives each case its own store, so secrets and injected failures do not carry over.
std::shared_ptr<FakeKeyring> keyring() {
    return std::make_shared<FakeKeyring>();
}

// Each case breaks one keyring step and then runs save, load and clear in turn. Saving does not
// need a read, so it succeeds with a locked read, and loading after a failed write still finds the
// earlier secret.
TEST(SessionBodies, KeyringFailuresNameTheStep) {
    struct Case {
        const char* what;
        FakeKeyring::Failures fail;
        const char* save;  // nullptr: succeeds
        const char* load;
        const char* clear;
    };
    const Case cases[] = {
        {"open",
         {.open = "no bus"},
         "keyring init failed: no bus",
         "keyring init failed: no bus",
         "keyring init failed: no bus"},
        {"read", {.read = "locked"}, nullptr, "keyring read failed: locked", nullptr},
        {"write", {.write = "read-only"}, "keyring write failed: read-only", nullptr, nullptr},
        {"delete", {.remove = "denied"}, nullptr, nullptr, "keyring delete failed: denied"},
    };
    for (const auto& c : cases) {
        auto k = keyring();
        k->put("com.tavro.desktop", "session", R"({"refresh_token":"old","device_id":null})");
        k->fail(c.fail);
        auto saved = tavro::save_session(*k, "new", "dev");
        // An empty text stands for success on both sides, so one comparison covers the outcome and
        // the message.
        EXPECT_EQ(saved ? std::string() : saved.error(), c.save ? c.save : "") << c.what;
        if (!saved) {
            // The earlier secret stays.
            EXPECT_EQ(k->secret("com.tavro.desktop", "session"),
                      std::optional<std::string>(R"({"refresh_token":"old","device_id":null})"));
        }
        // Reads the new session if the save went through and the old one otherwise; only the error
        // is checked. Clear comes last because it removes the secret that load needs.
        auto loaded = tavro::load_session(*k);
        EXPECT_EQ(loaded ? std::string() : loaded.error(), c.load ? c.load : "") << c.what;
        auto cleared = tavro::clear_session(*k);
        EXPECT_EQ(cleared ? std::string() : cleared.error(), c.clear ? c.clear : "") << c.what;
    }
}

TEST(SessionBodies, FingerprintWhenTheKeyringMisbehaves) {
    const auto root = tavro::testing::make_temp_dir("tavro-fp-root");
    // Unreadable but writable: a new value replaces the old one.
    auto k = keyring();
    k->put("com.tavro.desktop", "device-fingerprint", "old");
    k->fail({.read = "locked"});
    auto made = tavro::device_fingerprint(*k, root);
    ASSERT_TRUE(made.has_value());
    // A SHA-256 digest has 32 bytes, which makes 64 hex digits. The seeded "old" could not pass
    // this.
    EXPECT_EQ(made->size(), 64u);
    EXPECT_EQ(k->secret("com.tavro.desktop", "device-fingerprint"), *made);
    // Neither: every call fails at the store.
    k->fail({.read = "locked", .write = "read-only"});
    // The read fails here too, but the error names the store step, since a failed read alone only
    // leads to a new value.
    EXPECT_EQ(tavro::device_fingerprint(*k, root).error(), "keyring persist failed: read-only");
    k->fail({.open = "no bus"});
    EXPECT_EQ(tavro::device_fingerprint(*k, root).error(), "keyring init failed: no bus");
}

// Gives an independent digest by running the system tool on a file. If the tool cannot be started
// the result is empty, so the comparison in the test fails.
std::string sha256sum(const std::string& text) {
    auto dir = tavro::testing::make_temp_dir("tavro-sha");
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before the command reads it. No newline is added, as it would change the digest.
    std::ofstream(dir / "in", std::ios::binary) << text;
    std::string cmd = "sha256sum '" + (dir / "in").string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[128] = {};
    // Only the first 64 characters are read, which are the digest; the file name that follows is
    // left out.
    std::size_t n = p ? fread(buf, 1, 64, p) : 0;
    if (p) pclose(p);
    return std::string(buf, n);
}

TEST(Fingerprint, InputAndDigest) {
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case {
        SystemFacts facts;
        std::string input;
    };
    // A missing fact becomes empty text while its separators stay. With no facts at all the input
    // begins "|Linux  |||", with both spaces after Linux kept.
    const Case cases[] = {
        {{"box", "12", "Debian GNU/Linux", "6.1.0-13-amd64", "Ryzen 9"},
         "box|Linux 12 Debian GNU/Linux|6.1.0-13-amd64|Ryzen 9|" + uuid},
        {{}, "|Linux  |||" + uuid},
        {{std::nullopt, std::nullopt, "Arch", "6.6", std::nullopt}, "|Linux  Arch|6.6||" + uuid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tavro::fingerprint_input(c.facts, uuid), c.input);
        EXPECT_EQ(tavro::sha256_hex(c.input), sha256sum(c.input)) << c.input;
    }
}

TEST(SessionText, WriterAndReaderAgree) {
    // Covers an absent device id, an empty token, and characters that JSON has to escape: quotes,
    // a backslash and a newline, next to a non-ASCII letter.
    const tavro::PersistedSession sessions[] = {
        {"t", std::nullopt}, {"", "d"}, {"\"quoted\" \\ \u00e9", "\n"}};
    for (const auto& s : sessions) {
        auto text = tavro::write_session(s);
        ASSERT_TRUE(text.has_value());
        auto back = tavro::read_session(*text);
        ASSERT_TRUE(back.has_value()) << *text;
        EXPECT_EQ(back->refresh_token, s.refresh_token);
        EXPECT_EQ(back->device_id, s.device_id);
    }
    // The round trip would also pass if writer and reader changed together, so the stored text is
    // fixed here. An absent device id is written as null and not left out.
    EXPECT_EQ(*tavro::write_session({"a", std::nullopt}),
              R"({"refresh_token":"a","device_id":null})");
}

}  // namespace

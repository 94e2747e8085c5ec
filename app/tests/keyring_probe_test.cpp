// The session and fingerprint commands through ipc-probe against a real
// gnome-keyring-daemon on the private session bus of dbus-run-session, with
// secret-tool as the independent client of the same items.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"

#include "base/testing/tree_path.hpp"
#include "probe_process.hpp"

namespace {

namespace fs = std::filesystem;
using probe_test::ProbeProcess;
using tavro::Json;

// Runs a shell command; its standard output.
std::string sh(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    // `status` is left untouched here, which is why callers set it to -1 first.
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // This is the shell's wait status. For a pipeline the shell reports its last command, so the
    // printf that feeds a command does not hide that command's failure.
    int s = pclose(p);
    if (status) *status = s;
    return out;
}

// Makes one shell word of any text without null bytes. A single quote closes the quoting, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// One daemon and one keyring serve the whole suite, and SetUp empties the two items the program
// uses before each test. The tests must therefore not run at the same time on the same bus.
class KeyringProbe : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The folders are set before the daemon starts because it inherits them and keeps its
        // keyring files there. The probes receive them later through env().
        home_ = new fs::path(tavro::testing::make_temp_dir("tavro-keyring"));
        ::setenv("HOME", home_->c_str(), 1);
        ::setenv("XDG_DATA_HOME", (*home_ / "data").c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        int status = -1;
        // The daemon reads the unlock password from standard input. Its output goes to /dev/null
        // so that a daemon staying in the background does not hold open the pipe that sh() reads
        // to the end.
        sh("printf %s pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null", &status);
        // A successful start does not mean that the service can be reached yet, so the bus is
        // polled until the secrets name has an owner. The result is kept for SetUp, which fails
        // each test with a clear message when it is false.
        ready_ = status == 0 && probe_test::eventually([] {
                     return sh("dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                               "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets")
                                .find("true") != std::string::npos;
                 });
    }
    void SetUp() override {
        ASSERT_TRUE(ready_) << "gnome-keyring-daemon did not come up on the session bus";
        clear("session");
        clear("device-fingerprint");
    }

    // Copies the current environment, with `extra` entries taking the place of variables of the
    // same name. They are replaced rather than appended, since with two entries of one name it
    // would be unclear which one the probe sees.
    static std::vector<std::string> env(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> e;
        for (char** v = environ; *v; ++v) {
            std::string entry(*v);
            // The key keeps its '=', so that HOME= does not match an entry such as HOMEPAGE=x.
            std::string key = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const auto& x : extra) replaced = replaced || x.starts_with(key);
            if (!replaced) e.push_back(std::move(entry));
        }
        for (const auto& x : extra) e.push_back(x);
        return e;
    }
    // Plays the other client by writing an item with the service and username attributes that
    // lookup() searches for. `user` goes into the command unquoted and must be a plain word, while
    // `text` may hold anything quoted() can carry. printf %s adds no newline, so the stored bytes
    // are exactly `text`.
    static void store(const std::string& user, const std::string& text) {
        int status = -1;
        sh("printf %s " + quoted(text) +
               " | secret-tool store --label=t service com.tavro.desktop username " + user,
           &status);
        ASSERT_EQ(status, 0);
    }
    // An item that does not exist and one with an empty text both come back as "". Where that
    // difference matters, items() tells them apart.
    static std::string lookup(const std::string& user) {
        return sh("secret-tool lookup service com.tavro.desktop username " + user);
    }
    // How many items answer for the user (secret-tool prints a "[path]" line per item).
    static int items(const std::string& user) {
        // Both output streams are joined so that the headers are counted whichever one they are
        // printed to.
        std::string out =
            sh("secret-tool search --all service com.tavro.desktop username " + user + " 2>&1");
        int n = 0;
        // Counts headers that follow a newline; one at the very start has none before it and is
        // added below. "[/1]\nlabel = t\n[/2]" gives 1 from the loop and 1 from the start, so 2.
        for (std::size_t at = 0; (at = out.find("\n[", at)) != std::string::npos; ++at) ++n;
        return n + (out.starts_with("[") ? 1 : 0);
    }
    // The status is ignored, so clearing an item that is not there is no failure.
    static void clear(const std::string& user) {
        sh("secret-tool clear service com.tavro.desktop username " + user);
    }
    // One probe run; the answers of the lines, sent one after another.
    static std::vector<Json> run(const std::vector<Json>& lines,
                                 const std::vector<std::string>& extra_env = {},
                                 const std::vector<std::string>& args = {}) {
        // Each call starts a new process, so anything a later run still knows must have come from
        // the keyring and not from the probe's memory.
        ProbeProcess p(tavro::testing::tree_path(TAVRO_IPC_PROBE_BIN), env(extra_env), args);
        std::vector<Json> out;
        // The next line is sent after the answer to the previous one has arrived, so out[i]
        // belongs to lines[i] and a load sees the save before it.
        for (const auto& l : lines) out.push_back(p.call(l));
        EXPECT_EQ(p.wait_exit(), 0);
        return out;
    }
    static Json cmd(const char* name, Json args = Json::object()) {
        return Json{{"cmd", name}, {"args", std::move(args)}};
    }

    static inline fs::path* home_ = nullptr;
    static inline bool ready_ = false;
};

TEST_F(KeyringProbe, SaveLoadAndClearTheSession) {
    struct Step {
        Json line;
        const char* answer;  // the "ok" or "err" member, as compact JSON
    };
    // The steps share one keyring and depend on their order. An empty token is a saved session,
    // not a cleared one: loading it gives an object instead of null. The save without a
    // refreshToken fails and must leave that session in place, which the load after it shows.
    const Step steps[] = {
        {cmd("session_load"), R"({"ok":null})"},
        {cmd("session_clear"), R"({"ok":null})"},
        {cmd("session_save", {{"refreshToken", "t1"}}), R"({"ok":null})"},
        {cmd("session_load"), R"({"ok":{"refresh_token":"t1","device_id":null}})"},
        {cmd("session_save", {{"refreshToken", "t2"}, {"deviceId", "dev"}}), R"({"ok":null})"},
        {cmd("session_load"), R"({"ok":{"refresh_token":"t2","device_id":"dev"}})"},
        {cmd("session_save", {{"refreshToken", ""}, {"deviceId", nullptr}}), R"({"ok":null})"},
        {cmd("session_load"), R"({"ok":{"refresh_token":"","device_id":null}})"},
        {cmd("session_save", {{"deviceId", "d"}}),
         R"({"err":"invalid args `refreshToken` for command `session_save`: command session_save missing required key refreshToken"})"},
        {cmd("session_load"), R"({"ok":{"refresh_token":"","device_id":null}})"},
        {cmd("session_clear"), R"({"ok":null})"},
        {cmd("session_load"), R"({"ok":null})"},
    };
    std::vector<Json> lines;
    for (const auto& s : steps) lines.push_back(s.line);
    auto answers = run(lines);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        // Without "seq" the answer has to consist of exactly the one expected member, so an extra
        // member fails the comparison too.
        answers[i].erase("seq");
        EXPECT_EQ(answers[i].dump(), steps[i].answer) << steps[i].line.dump();
    }
    // Wrong types are refused before the keyring is touched.
    auto bad = run({cmd("session_save", {{"refreshToken", 5}}),
                    cmd("session_save", {{"refreshToken", "x"}, {"deviceId", 5}})});
    for (const auto& a : bad) EXPECT_TRUE(a.contains("err")) << a.dump();
    // The steps above ended with a cleared session, so any text here would have come from one of
    // the two refused saves.
    EXPECT_EQ(lookup("session"), "");
    // secret-tool finds what the program stored, in its compact form.
    run({cmd("session_save", {{"refreshToken", "abc"}, {"deviceId", "d1"}})});
    EXPECT_EQ(lookup("session"), R"({"refresh_token":"abc","device_id":"d1"})");
}

TEST_F(KeyringProbe, TextsStoredByAnotherClient) {
    struct Case {
        std::string text;
        const char* ok;  // nullptr: a deserialize failure
    };
    // The accepted forms are an object or an array of exactly two elements. A repeated known key
    // is an error, even when its first value was null, but the unknown "z" may repeat. Space
    // around the document is allowed, other text after it is not.
    const Case cases[] = {
        {"", nullptr},
        {"x", nullptr},
        {R"(["T",null])", R"({"refresh_token":"T","device_id":null})"},
        {R"(["T","D"])", R"({"refresh_token":"T","device_id":"D"})"},
        {R"( {"z":[1],"device_id":"D","refresh_token":"T","z":2} )",
         R"({"refresh_token":"T","device_id":"D"})"},
        {R"({"refresh_token":"T"})", R"({"refresh_token":"T","device_id":null})"},
        {R"({"device_id":"D"})", nullptr},
        {R"({"refresh_token":"T","refresh_token":"U"})", nullptr},
        {R"({"refresh_token":"T","device_id":null,"device_id":"D"})", nullptr},
        {R"({"refresh_token":"T"} x)", nullptr},
        {R"(["T"])", nullptr},
        {R"(["T",null,1])", nullptr},
        {R"({"refresh_token":7})", nullptr},
    };
    for (const auto& c : cases) {
        store("session", c.text);
        // The second load shows that the first one neither repaired nor removed the item.
        auto a = run({cmd("session_load"), cmd("session_load")});
        for (const auto& once : a) {
            if (c.ok) {
                EXPECT_EQ(once["ok"].dump(), c.ok) << c.text;
            } else {
                ASSERT_TRUE(once["err"].is_string()) << c.text << " " << once.dump();
                EXPECT_TRUE(
                    once["err"].get<std::string>().starts_with("session deserialize failed: "))
                    << once.dump();
            }
        }
        // A damaged entry stays as it was.
        EXPECT_EQ(lookup("session"), c.text);
    }
    // Saving over another client's item replaces it rather than adding a second.
    store("session", "x");
    auto saved = run({cmd("session_save", {{"refreshToken", "t9"}}), cmd("session_load")});
    EXPECT_EQ(saved[1]["ok"].dump(), R"({"refresh_token":"t9","device_id":null})");
    // A lookup returns a single text and would not reveal a second item, hence the count.
    EXPECT_EQ(items("session"), 1);
    EXPECT_EQ(lookup("session"), R"({"refresh_token":"t9","device_id":null})");
}

TEST_F(KeyringProbe, DeviceFingerprint) {
    // Accepts exactly 64 characters, digits and lowercase a to f; uppercase hex fails.
    auto is_hex64 = [](const Json& v) {
        if (!v.is_string()) return false;
        auto s = v.get<std::string>();
        return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
    };
    auto first = run({cmd("get_device_fingerprint"), cmd("get_device_fingerprint")});
    ASSERT_TRUE(is_hex64(first[0]["ok"])) << first[0].dump();
    EXPECT_EQ(first[1]["ok"], first[0]["ok"]);
    // The value must be in the keyring already, because the next process has no other source for
    // it.
    EXPECT_EQ(lookup("device-fingerprint"), first[0]["ok"].get<std::string>());
    // The next run answers the stored value.
    auto again = run({cmd("get_device_fingerprint")});
    EXPECT_EQ(again[0]["ok"], first[0]["ok"]);
    // Removed: a new one, stored.
    clear("device-fingerprint");
    auto fresh = run({cmd("get_device_fingerprint")});
    ASSERT_TRUE(is_hex64(fresh[0]["ok"]));
    // The machine is the same but the value differs, so a fingerprint cannot be recomputed after
    // its item is lost.
    EXPECT_NE(fresh[0]["ok"], first[0]["ok"]);
    EXPECT_EQ(lookup("device-fingerprint"), fresh[0]["ok"].get<std::string>());
    // Any stored text is answered unchanged; an empty one is replaced.
    store("device-fingerprint", "not hex at all");
    EXPECT_EQ(run({cmd("get_device_fingerprint")})[0]["ok"], "not hex at all");
    store("device-fingerprint", "");
    auto replaced = run({cmd("get_device_fingerprint")});
    ASSERT_TRUE(is_hex64(replaced[0]["ok"]));
    EXPECT_EQ(lookup("device-fingerprint"), replaced[0]["ok"].get<std::string>());
    // Replaced in place: the item secret-tool stored is the only one.
    EXPECT_EQ(items("device-fingerprint"), 1);
    // A machine without os-release or lsb-release still gets one.
    clear("device-fingerprint");
    // An empty folder stands in for the system root, so neither release file can be found there.
    fs::path bare = tavro::testing::make_temp_dir("tavro-bare-root");
    EXPECT_TRUE(is_hex64(
        run({cmd("get_device_fingerprint")}, {}, {"--system-root", bare.string()})[0]["ok"]));
}

// Eight requests are sent in one write while no fingerprint is stored. If two of them each created
// a value, the answers would differ or the stored text would match just some of them.
TEST_F(KeyringProbe, ConcurrentFirstCallsAgree) {
    ProbeProcess p(tavro::testing::tree_path(TAVRO_IPC_PROBE_BIN), env());
    std::string lines;
    for (int i = 0; i < 8; ++i) lines += (i ? "\n" : "") + cmd("get_device_fingerprint").dump();
    // send_raw gives the number of the first line; the others follow it one by one, so line i is
    // answered under first + i.
    auto first = p.send_raw(lines);
    std::set<std::string> values;
    for (std::uint64_t i = 0; i < 8; ++i) {
        auto a = p.answer(first + i);
        ASSERT_TRUE(a && (*a)["ok"].is_string()) << (a ? a->dump() : "no answer");
        values.insert((*a)["ok"].get<std::string>());
    }
    EXPECT_EQ(values.size(), 1u);
    // The set cannot be empty here, because the loop either added a value or left the test.
    EXPECT_EQ(lookup("device-fingerprint"), *values.begin());
    EXPECT_EQ(p.wait_exit(), 0);
}

// The bus address is replaced for the probe alone; SetUp and secret-tool still use the working
// bus. Loading must report the failure instead of answering null, which would look like a
// signed-out user, and the fingerprint command must not hand out a value it could not store.
TEST_F(KeyringProbe, NoSessionBusFailsAtInit) {
    auto a = run({cmd("session_save", {{"refreshToken", "t"}}), cmd("session_load"),
                  cmd("session_clear"), cmd("get_device_fingerprint")},
                 {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
    for (const auto& once : a) {
        ASSERT_TRUE(once["err"].is_string()) << once.dump();
        EXPECT_TRUE(once["err"].get<std::string>().starts_with("keyring init failed: "))
            << once.dump();
    }
}

}  // namespace

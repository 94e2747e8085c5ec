// The update commands over the headless backend. The test binary lies in a build tree, so
// it is a copy that is no installation: updates switch off at the first check.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/testing/program_setup.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/fake.hpp"
#include "update/testing/feed_test_access.hpp"

#include "tavro/app_context.hpp"
#include "tavro/context/context.hpp"
#include "tavro/shell.hpp"
#include "tavro/update_state.hpp"
#include "tavro/updates.hpp"

using tavro::desktop::FakeDesktop;
using tavro::desktop::Json;

namespace {

// The initializer of the function-local static runs once, on the first call, so the directory is
// made and the environment set a single time, and later calls return the same path. The variables
// must point into the temporary home before an app is built; otherwise its data and settings would
// land in the real user's directories.
const std::filesystem::path& updates_home() {
    static const std::filesystem::path h = [] {
        auto p = tavro::testing::make_temp_dir("tavro-updates");
        setenv("HOME", p.c_str(), 1);
        setenv("XDG_DATA_HOME", (p / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (p / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (p / "cache").c_str(), 1);
        // Any request would go here and fail; none may be made.
        tavro::update::FeedTestAccess::set_base_url("https://127.0.0.1:9/u/");
        return p;
    }();
    return h;
}
// The callback drops the returned path. It is called for its effects on the environment and the
// feed address, and log_text can still call updates_home later without making a second directory.
const tavro::testing::ProgramSetup g_setup(__FILE__, [] { updates_home(); });

// Reads the whole log afresh on each call. A file that does not exist yet gives an empty string,
// so the waiting loops may poll before the first line is written.
std::string log_text() {
    std::ifstream in(updates_home() / "data" / "com.tavro.desktop" / "tavro.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". The needle must not be empty, since an empty one matches at every position.
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Each Shell builds and starts an app of its own, with its own channel and staged slot. The log
// file and the updates_off flag belong to the process, so they carry over from one Shell to the
// next.
struct Shell {
    FakeDesktop fake;
    Shell() {
        auto b = tavro::make_builder(true);
        b.args({"/opt/tavro/tavro-desktop"});
        auto app = fake.build(b, tavro::build_desktop_context());
        EXPECT_TRUE(app.has_value());
        fake.start();
    }
    Json call(const std::string& command, Json payload = Json::object()) {
        return fake.invoke("main", command, std::move(payload));
    }
};

// The log line carries a prefix before the reason; update_status answers the reason alone.
const std::string kOff = "updates are off for this copy: this copy is not installed";

// Waits (generously) until the checker thread of setup has met the build tree.
void wait_updates_off() {
    // At most 2400 rounds of 25 ms, so about 60 seconds, and it ends as soon as the flag is set.
    for (int i = 0; i < 2400 && !tavro::updates::updates_off(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // A failed ASSERT returns from this helper only; the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE(tavro::updates::updates_off());
}

TEST(Updates, BuildTreeCopySwitchesUpdatesOffOnceAndStatusAnswersTheError) {
    Shell s;
    wait_updates_off();
    // The flag is waited for first and the line separately, because a set flag does not prove that
    // the line has reached the file.
    for (int i = 0; i < 2400 && occurrences(log_text(), kOff) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Later checks return at once: no second line.
    EXPECT_FALSE(tavro::updates::check_and_stage_update(s.fake.app));
    // Asking for a check still answers ok while updates are off; only update_status tells the
    // reason.
    EXPECT_EQ(s.call("check_for_updates_now")["ok"], true);
    EXPECT_EQ(s.call("set_update_channel", Json{{"channel", "beta"}})["ok"], true);
    // Checked again after the channel change, to show that a new channel does not switch updates
    // back on.
    EXPECT_FALSE(tavro::updates::check_and_stage_update(s.fake.app));
    EXPECT_EQ(occurrences(log_text(), kOff), 1u) << log_text();
    EXPECT_EQ(occurrences(log_text(), "update check failed"), 0u) << log_text();
    auto status = s.call("update_status");
    EXPECT_EQ(status["error"], "this copy is not installed") << status.dump();
}

TEST(Updates, ChannelIsCheckedAndStoredAsItStands) {
    Shell s;
    auto channel = s.fake.app.state<tavro::UpdateChannel>();
    ASSERT_TRUE(channel);
    struct Case {
        std::string text;
        bool accepted;
    };
    // The accepted rows show lower-case letters, digits, dash, dot and underscore, the empty text,
    // and a length of 32. The refused ones show a length of 33, an upper-case letter, a leading
    // dash or dot, a slash, a space, a line break and a percent sign.
    const std::vector<Case> cases = {
        {"beta", true},
        {"", true},
        {"nightly-2.x_1", true},
        {std::string(32, 'a'), true},
        {std::string(33, 'a'), false},
        {"Beta", false},
        {"-beta", false},
        {".hidden", false},
        {"../stable", false},
        {"a/b", false},
        {"a b", false},
        {"beta\n", false},
        {"b%2e", false},
    };
    // Starts at the default and changes only on an accepted row, so a refused row must leave the
    // earlier value in place: after the 33 letters are refused, the channel still reads the 32
    // letters stored before.
    std::string expected = "stable";
    for (const auto& c : cases) {
        auto answer = s.call("set_update_channel", Json{{"channel", c.text}});
        if (c.accepted) {
            EXPECT_EQ(answer["ok"], true) << c.text << ": " << answer.dump();
            expected = c.text;
        } else {
            EXPECT_EQ(answer["error"], "invalid update channel") << c.text << ": " << answer.dump();
        }
        EXPECT_EQ(channel->get(), expected) << c.text;
    }
    // A missing key is refused as well, unlike the empty text, which is a valid channel.
    EXPECT_EQ(s.call("set_update_channel", Json::object())["ok"], false);
}

TEST(Updates, PoisonedChannelReadsStableAndRefusesChanges) {
    Shell s;
    auto channel = s.fake.app.state<tavro::UpdateChannel>();
    // The exception leaves the block while the guard is held, so the guard is destroyed during
    // unwinding, and that poisons the lock. Releasing it normally would leave the state usable and
    // test nothing.
    try {
        auto g = channel->guarded().lock();
        throw std::runtime_error("poison");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(channel->get(), "stable");
    EXPECT_EQ(s.call("set_update_channel", Json{{"channel", "beta"}})["error"],
              "channel state poisoned");
}

TEST(Updates, ApplyWithoutStagedReleaseAndFailedApplyKeepsTheRelease) {
    Shell s;
    EXPECT_EQ(s.call("apply_update")["error"], "no update staged");
    // The test writes the staged slot directly, so apply_update gets past its "no update staged"
    // answer without a download.
    auto pending = s.fake.app.state<tavro::PendingUpdate>();
    ASSERT_TRUE(pending);
    *pending->guarded().lock() = tavro::StagedUpdate{
        *tavro::update::SemVer::parse("9.0.0"), "/nonexistent/p.tar.zst", std::string(64, 'a')};
    ASSERT_TRUE(pending->is_staged());
    // This copy is no installation: arming fails, and the release stays staged.
    auto failed = s.call("apply_update");
    // The error is about the installation, not the package path that does not exist, so the
    // command fails before the package matters.
    EXPECT_EQ(failed["error"], "this copy is not installed") << failed.dump();
    EXPECT_TRUE(pending->is_staged());
}

}  // namespace

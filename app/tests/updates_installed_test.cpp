// The update commands over the headless backend in a copy that the update manager takes for
// an installed one (a temporary root), against the loopback HTTPS server: checks do not pile
// up behind a slow one, apply_update keeps the staged state true when the exit fails, and the
// updater's last outcome reaches the log once.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/fake.hpp"
#include "platform/http/testing/fake.hpp"
#include "update/manager.hpp"
#include "update/testing/feed_test_access.hpp"
#include "update/testing/release.hpp"

#include "base/testing/tree_path.hpp"
#include "tavro/app_context.hpp"
#include "tavro/context/context.hpp"
#include "tavro/shell.hpp"
#include "tavro/testing/updates_test_access.hpp"
#include "tavro/update_state.hpp"
#include "tavro/updates.hpp"

using tavro::desktop::FakeDesktop;
using tavro::desktop::Json;

namespace {

namespace fs = std::filesystem;
namespace up = tavro::update;
using up::testing::slurp;
using up::testing::spit;
using up::testing::trim;

struct World {
    fs::path home = tavro::testing::make_temp_dir("tavro-updates-installed");
    fs::path root = home / "root", served = home / "served";
    tavro::platform::http::testing::HttpsPeer peer{served};

    World() {
        fs::create_directories(root / "current");
        fs::create_directories(root / "packages");
        fs::create_directories(served);
        spit(root / "current" / "tavro-desktop", "program");
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        // Every feed request waits until the client gives up.
        up::FeedTestAccess::set_base_url(peer.https("/hang/"));
        up::ManagerOptions o;
        o.public_key =
            *up::parse_public_key(trim(slurp(tavro::testing::tree_path(TAVRO_TEST_KEY_HEX))));
        o.ca_file = peer.ca_file();
        o.stall_timeout = std::chrono::seconds(2);
        o.executable = root / "current" / "tavro-desktop";
        o.updater = "/bin/true";  // arming succeeds; nothing waits
        tavro::updates::UpdatesTestAccess::set_manager_options(o);
        // The record names the last outcome, not logged yet.
        EXPECT_TRUE(up::write_install_record(
            root, "tavro-desktop", "1.0.0",
            up::UpdateOutcome{"1.1.0", "failed", "the package holds a sparse file: holes"}));
    }
    std::string log_text() const {
        return slurp(home / "data" / "com.tavro.desktop" / "tavro.log");
    }
    Json armed() const {
        return nlohmann::json::parse(slurp(root / "packages" / "update-armed.json"), nullptr,
                                     false);
    }
};
World& world() {
    static World* w = new World();  // lives until the process ends, with the detached checks
    return *w;
}

struct Shell {
    FakeDesktop fake;
    Shell() {
        world();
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

template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// While a check waits on a feed that does not answer, more checks answer at once and start
// no thread; a channel change made meanwhile is checked when the running check ends.
TEST(InstalledUpdates, ChecksDoNotPileUpBehindARunningOne) {
    Shell s;
    ASSERT_TRUE(eventually(
        [&] { return s.call("check_for_updates_now")["error"] == tavro::updates::kCheckRunning; }));
    const std::size_t before = thread_count();
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(s.call("check_for_updates_now")["error"], tavro::updates::kCheckRunning) << i;
    EXPECT_LE(thread_count(), before + 2);
    EXPECT_EQ(s.call("set_update_channel", Json{{"channel", "beta"}})["ok"], true);
    EXPECT_TRUE(eventually([&] { return world().peer.count("/hang/beta-linux-x64") == 1; }));
}

TEST(InstalledUpdates, LastOutcomeOfTheUpdaterIsLoggedOnceAtStart) {
    const std::string line =
        "the updater could not apply 1.1.0: the package holds a sparse file: holes";
    {
        Shell s;
        EXPECT_TRUE(eventually([&] { return occurrences(world().log_text(), line) == 1; }))
            << world().log_text();
    }
    auto inst = up::find_installation(world().root / "current" / "tavro-desktop");
    ASSERT_TRUE(inst);
    ASSERT_TRUE(inst->last_update);
    EXPECT_TRUE(inst->last_update->reported);
    EXPECT_EQ(inst->version.to_string(), "1.0.0");
    Shell again;
    // The second start's checker has begun its check once it answers for a running one.
    EXPECT_TRUE(eventually([&] {
        return again.call("check_for_updates_now")["error"] == tavro::updates::kCheckRunning;
    }));
    EXPECT_EQ(occurrences(world().log_text(), line), 1u) << world().log_text();
}

// apply_update empties the staged slot only once the exit is under way; a failed exit
// request puts the on-quit arming back and keeps the release staged.
TEST(InstalledUpdates, FailedExitKeepsTheReleaseStagedAndTheUpdaterOnQuit) {
    Shell s;
    auto pending = s.fake.app.state<tavro::PendingUpdate>();
    ASSERT_TRUE(pending);
    const fs::path pkg = world().root / "packages" / "tavro-desktop-9.0.0-linux-x64.tar.zst";
    spit(pkg, "package");
    *pending->guarded().lock() =
        tavro::StagedUpdate{*up::SemVer::parse("9.0.0"), pkg, std::string(64, 'a')};
    int exits = 0;
    tavro::updates::UpdatesTestAccess::set_exit_request(
        [&](const tavro::desktop::App&) -> std::expected<void, std::string> {
            ++exits;
            return std::unexpected(std::string("the event loop is gone"));
        });
    auto failed = s.call("apply_update");
    EXPECT_EQ(failed["error"], "the program could not exit: the event loop is gone")
        << failed.dump();
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(s.call("update_status")["value"]["staged"], true);
    EXPECT_EQ(world().armed().value("restart", true), false) << world().armed().dump();
    EXPECT_EQ(world().armed().value("silent", false), true);

    tavro::updates::UpdatesTestAccess::set_exit_request(
        [&](const tavro::desktop::App&) -> std::expected<void, std::string> {
            ++exits;
            return {};
        });
    auto applied = s.call("apply_update");
    EXPECT_EQ(applied["ok"], true) << applied.dump();
    EXPECT_TRUE(applied["value"].is_null()) << applied.dump();
    EXPECT_EQ(exits, 2);
    EXPECT_EQ(s.call("update_status")["value"]["staged"], false);
    EXPECT_EQ(world().armed().value("restart", false), true);
    EXPECT_EQ(s.call("apply_update")["error"], "no update staged");
    tavro::updates::UpdatesTestAccess::set_exit_request(nullptr);
}

}  // namespace

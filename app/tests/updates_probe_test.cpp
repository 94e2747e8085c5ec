// The update commands in an installed copy: ipc-probe placed as the program of a temporary
// installation root, beside the real updater, finds and stages a signed release from the
// loopback HTTPS server; `apply_update` arms a restart, and after the program ends the updater
// applies the release and starts its program with the restart marker.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "platform/http/testing/fake.hpp"
#include "update/testing/release.hpp"

#include "base/testing/tree_path.hpp"
#include "probe_process.hpp"

namespace {

namespace fs = std::filesystem;
using probe_test::ProbeProcess;
using tavro::Json;
using namespace tavro::update::testing;

Json probe_command(const char* name) {
    return Json{{"cmd", name}, {"args", Json::object()}};
}

TEST(InstalledProbe, ApplyUpdateArmsARestartThatTheUpdaterCarriesOut) {
    tavro::testing::TempDir work("tavro-installed-probe");
    const fs::path served = work.path() / "served", root = work.path() / "root",
                   home = work.path() / "home", restarted = work.path() / "restarted";
    fs::create_directories(served);
    fs::create_directories(root / "current");
    fs::create_directories(home);
    fs::copy_file(tavro::testing::tree_path(TAVRO_IPC_PROBE_BIN),
                  root / "current" / "tavro-desktop");
    fs::copy_file(tavro::testing::tree_path(TAVRO_UPDATER_BIN), root / "current" / "tavro-updater");
    spit(root / "tavro-install.json", R"({"name": "tavro-desktop", "version": "1.0.0"})");
    // The new release's program tells how it was started.
    const auto release = write_release(
        work.path(), served, "1.1.0", tavro::testing::tree_path(TAVRO_WITNESS_BIN),
        tavro::testing::tree_path(TAVRO_UPDATER_BIN), tavro::testing::tree_path(TAVRO_TEST_KEY));
    ASSERT_TRUE(release) << release.error();
    const fs::path pkg = *release;
    tavro::platform::http::testing::HttpsPeer peer(served);
    ASSERT_TRUE(peer.ok());

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (!kv.starts_with("HOME=") && !kv.starts_with("XDG_")) env.push_back(kv);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("TAVRO_TEST_UPDATE_BASE=" + peer.https("/files/"));
    env.push_back("TAVRO_TEST_UPDATE_CA=" + peer.ca_file());
    env.push_back("TAVRO_TEST_WITNESS=" + restarted.string());
    ProbeProcess p((root / "current" / "tavro-desktop").string(), env);
    ASSERT_TRUE(p.started());

    // The check at start stages the release; the events come in order with its version. The
    // ready event follows the staging (the page hears of a release once it is recorded), so
    // the status may tell of it first.
    Json status;
    std::vector<std::string> events;
    auto update_events = [&] {
        events.clear();
        for (const auto& e : p.events()) {
            const std::string name = e["event"];
            if (name.starts_with("update://")) events.push_back(name + " " + e["payload"].dump());
        }
        return events;
    };
    ASSERT_TRUE(probe_test::eventually([&] {
        status = p.call(probe_command("update_status"));
        return status["ok"].value("staged", false) &&
               std::ranges::any_of(update_events(), [](const std::string& e) {
                   return e.starts_with("update://ready");
               });
    })) << status.dump()
        << " " << ::testing::PrintToString(events);
    EXPECT_EQ(status["ok"]["version"], "1.0.0");
    EXPECT_EQ(events, (std::vector<std::string>{R"(update://downloading "1.1.0")",
                                                R"(update://ready "1.1.0")"}));
    EXPECT_TRUE(fs::exists(root / "packages" / pkg.filename()));

    auto applied = p.call(probe_command("apply_update"));
    EXPECT_TRUE(applied.contains("ok") && applied["ok"].is_null()) << applied.dump();
    auto again = p.call(probe_command("apply_update"));
    EXPECT_EQ(again["err"], "no update staged") << again.dump();
    // Nothing changes while the program runs.
    EXPECT_EQ(nlohmann::json::parse(slurp(root / "tavro-install.json"))["version"], "1.0.0");
    EXPECT_EQ(p.wait_exit(), 0);

    ASSERT_TRUE(probe_test::eventually([&] { return fs::exists(restarted); }))
        << slurp(root / "tavro-install.json");
    EXPECT_TRUE(probe_test::eventually([&] { return trim(slurp(restarted)) == "1 1.1.0"; }))
        << slurp(restarted);
    const auto record = nlohmann::json::parse(slurp(root / "tavro-install.json"));
    EXPECT_EQ(record["version"], "1.1.0");
    EXPECT_EQ(record["lastUpdate"]["outcome"], "applied");
    EXPECT_FALSE(fs::exists(root / "packages" / pkg.filename()));
}

}  // namespace

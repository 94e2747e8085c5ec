// An installed copy of the real program (with the real updater) in a temporary root, under a
// virtual display and a private session bus, finds a signed release on the loopback HTTPS
// server, stages it, and the updater applies it after the program ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include "base/testing/temp_dir.hpp"
#include "platform/http/testing/fake.hpp"
#include "update/testing/release.hpp"

#include "base/testing/tree_path.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavro::update::testing;

// Waits (generously) for pred; true when it held.
template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 120s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

TEST(InstalledCopy, StagesSignedReleaseAndUpdaterAppliesItAfterExit) {
    tavro::testing::TempDir work("tavro-installed");
    const fs::path served = work.path() / "served", root = work.path() / "root",
                   home = work.path() / "home";
    fs::create_directories(served);
    fs::create_directories(root / "current");
    fs::create_directories(home);
    fs::copy_file(tavro::testing::tree_path(TAVRO_DESKTOP_TEST_BIN),
                  root / "current" / "tavro-desktop");
    fs::copy_file(tavro::testing::tree_path(TAVRO_UPDATER_BIN), root / "current" / "tavro-updater");
    spit(root / "tavro-install.json", R"({"name": "tavro-desktop", "version": "1.0.0"})");

    // The release: a tree with a new program, packed by tar and zstd, signed by openssl.
    const auto release = write_release(
        work.path(), served, "1.1.0", tavro::testing::tree_path(TAVRO_WITNESS_BIN),
        tavro::testing::tree_path(TAVRO_UPDATER_BIN), tavro::testing::tree_path(TAVRO_TEST_KEY));
    ASSERT_TRUE(release) << release.error();
    const fs::path pkg = *release;
    tavro::platform::http::testing::HttpsPeer peer(served);
    ASSERT_TRUE(peer.ok());

    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    vars["HOME"] = home.string();
    vars["XDG_DATA_HOME"] = (home / "data").string();
    vars["XDG_CONFIG_HOME"] = (home / "config").string();
    vars["TAVRO_ALLOW_MULTI"] = "1";
    // The feed is held until the page listens, so it hears the whole check.
    vars["TAVRO_TEST_UPDATE_BASE"] = peer.https("/held/");
    vars["TAVRO_TEST_UPDATE_CA"] = peer.ca_file();
    std::vector<std::string> envs;
    for (auto& [k, v] : vars) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string program = (root / "current" / "tavro-desktop").string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

    const fs::path log = home / "data" / "com.tavro.desktop" / "tavro.log";
    const bool listening =
        eventually([&] { return slurp(log).find("ui ready in main") != std::string::npos; });
    ASSERT_TRUE(listening) << slurp(log);
    ASSERT_TRUE(peer.release());
    // The native lines, and the page's lines for the two events it heard, each in order.
    const std::string found = "update 1.1.0 found, downloading",
                      staged = "update 1.1.0 staged; it applies when the app quits",
                      heard_downloading = R"(event update://downloading "1.1.0")",
                      heard_ready = R"(event update://ready "1.1.0")";
    const bool heard =
        eventually([&] { return slurp(log).find(heard_ready) != std::string::npos; });
    const std::string text = slurp(log);
    ASSERT_TRUE(heard) << text;
    for (const auto& line : {found, staged, heard_downloading})
        ASSERT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_LT(text.find(found), text.find(staged));
    EXPECT_LT(text.find(heard_downloading), text.find(heard_ready));
    EXPECT_EQ(text.find("update check failed"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(root / "packages" / pkg.filename()));
    EXPECT_FALSE(fs::exists(root / "packages" / (pkg.filename().string() + ".part")));
    // Nothing is applied while the program runs.
    EXPECT_EQ(nlohmann::json::parse(slurp(root / "tavro-install.json"))["version"], "1.0.0");

    ::kill(pid, SIGTERM);
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(eventually([&] {
        auto j = nlohmann::json::parse(slurp(root / "tavro-install.json"), nullptr, false);
        return j.is_object() && j.value("version", "") == "1.1.0";
    })) << slurp(root / "tavro-install.json");
    EXPECT_EQ(slurp(root / "current" / "tavro-desktop"),
              slurp(tavro::testing::tree_path(TAVRO_WITNESS_BIN)));
}

}  // namespace

// The real program under a virtual display and a private session bus: exit
// statuses, the single instance and its hand-over (main raised, the link passed on),
// the start-up log lines.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "base/testing/time_scale.hpp"

#include "base/testing/tree_path.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

// Ids of the top-level windows of the given inner size.
std::vector<std::string> windows_of_size(const std::string& size) {
    std::vector<std::string> ids;
    for (const auto& line : lines_of(sh("xwininfo -root -children"))) {
        if (line.find(" " + size + "+") == std::string::npos) continue;
        auto start = line.find("0x");
        if (start != std::string::npos)
            ids.push_back(line.substr(start, line.find(' ', start) - start));
    }
    return ids;
}

// "IsViewable", "IsUnMapped" or "IsUnviewable", as xwininfo tells it.
std::string map_state(const std::string& id) {
    for (const auto& line : lines_of(sh("xwininfo -id " + id))) {
        auto at = line.find("Map State: ");
        if (at != std::string::npos) return line.substr(at + 11);
    }
    return "";
}

// The window holding the input focus (0 when none or unreadable).
unsigned long focused_window() {
    auto text = sh("xdotool getwindowfocus -f 2>/dev/null");
    try {
        return std::stoul(text);
    } catch (const std::exception&) {
        return 0;
    }
}

template <class F>
bool wait_until(F ready, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + tavro::testing::scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

struct Proc {
    pid_t pid = -1;
    fs::path err;
    std::optional<int> status;

    // Exit code (or 128+signal), or nothing when still running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        if (status) return status;
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    void stop() {
        if (pid > 0 && !status) {
            kill(pid, SIGTERM);
            if (!wait(5s)) {
                kill(pid, SIGKILL);
                wait(5s);
            }
        }
    }
    std::string stderr_text() const { return slurp(err); }
};

class Program : public ::testing::Test {
  protected:
    void SetUp() override { home_ = tavro::testing::make_temp_dir("tavro-proc"); }
    void TearDown() override {
        for (auto& p : procs_) p.stop();
        fs::remove_all(home_);
    }

    fs::path log_path() const { return home_ / ".local/share/com.tavro.desktop/tavro.log"; }
    std::string log() const { return slurp(log_path()); }

    // Starts the program with a private home; `env` entries override (nullopt removes).
    Proc& start(std::vector<std::string> args,
                std::map<std::string, std::optional<std::string>> env = {},
                bool close_stderr = false) {
        std::map<std::string, std::optional<std::string>> vars;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        vars["HOME"] = home_.string();
        vars["XDG_CACHE_HOME"] = (home_ / ".cache").string();
        vars["XDG_DATA_HOME"] = std::nullopt;
        vars["XDG_CONFIG_HOME"] = std::nullopt;
        vars["TAVRO_ALLOW_MULTI"] = std::nullopt;
        vars["TAVRO_UPDATE_DEBUG"] = std::nullopt;
        for (auto& [k, v] : env) vars[k] = v;
        std::vector<std::string> envs;
        for (auto& [k, v] : vars) {
            if (v) envs.push_back(k + "=" + *v);
        }
        std::vector<char*> envp;
        for (auto& s : envs) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_s{tavro::testing::tree_path(TAVRO_DESKTOP_BIN)};
        for (auto& a : args) argv_s.push_back(a);
        std::vector<char*> argv;
        for (auto& s : argv_s) argv.push_back(s.data());
        argv.push_back(nullptr);

        Proc p;
        p.err = home_ / ("stderr-" + std::to_string(procs_.size()));
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        if (close_stderr) {
            posix_spawn_file_actions_addclose(&fa, 2);
        } else {
            posix_spawn_file_actions_addopen(&fa, 2, p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        }
        int rc = posix_spawn(&p.pid, tavro::testing::tree_path(TAVRO_DESKTOP_BIN), &fa, nullptr,
                             argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0);
        procs_.push_back(p);
        return procs_.back();
    }

    // Waits until the log holds `count` lines containing `text`.
    // A web view's first page can take well over 20 s to load on a crowded machine.
    bool wait_log(const std::string& text, int count = 1, std::chrono::milliseconds limit = 60s) {
        auto end = std::chrono::steady_clock::now() + tavro::testing::scaled(limit);
        while (std::chrono::steady_clock::now() < end) {
            int n = 0;
            for (const auto& l : lines_of(log())) n += l.find(text) != std::string::npos;
            if (n >= count) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    fs::path home_;
    std::deque<Proc> procs_;  // stable references
};

constexpr const char* kMultiLine =
    "TAVRO_ALLOW_MULTI is set, single-instance off, tavro:// links will not arrive\n";

}  // namespace

TEST_F(Program, HookArgumentsEndTheStartWithStatusZeroAndNoTrace) {
    for (const char* hook :
         {"--TAVRO-UPDATED", "--tavro-installed", "--tavro-obsolete", "--Tavro-Uninstall"}) {
        Proc& p = start({hook, "0.2.0"});
        EXPECT_EQ(p.wait(10s), 0) << hook;
        EXPECT_EQ(p.stderr_text(), "");
    }
    EXPECT_FALSE(fs::exists(home_ / ".local")) << "no log, no desktop entry";
}

TEST_F(Program, AHookArgumentAloneOrWithTheDebugVariableStartsNormally) {
    Proc& a = start({"--tavro-updated"});
    ASSERT_TRUE(wait_log("ui ready in main"));
    EXPECT_FALSE(a.wait(0ms));
    a.stop();
    Proc& b = start({"--tavro-updated", "0.2.0"}, {{"TAVRO_UPDATE_DEBUG", "1"}});
    ASSERT_TRUE(wait_log("ui ready in main", 2));
    EXPECT_FALSE(b.wait(0ms));
}

TEST_F(Program, AStartWithoutADisplayIsFatal) {
    Proc& p = start({}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_EQ(p.wait(10s), 101);
    EXPECT_NE(p.stderr_text().find("error while running tavro application"), std::string::npos)
        << p.stderr_text();
}

TEST_F(Program, StartLinesComeInOrderAndTheLaunchLinkReachesThePage) {
    Proc& p = start({"tavro://room/lobby?mode=call&x"}, {}, /*close_stderr=*/true);
    ASSERT_TRUE(wait_log("ui ready in main"));
    auto lines = lines_of(log());
    // The update checker runs on its own thread: its lines fall anywhere among these.
    std::erase_if(lines, [](const std::string& l) {
        return l.starts_with("[INFO ] tavro_desktop_lib::updates:");
    });
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[INFO ] tavro_desktop_lib::logging: tavro 0.1.0-beta.41, log at " +
                            log_path().string());
    EXPECT_EQ(lines[1], std::string("[INFO ] tavro_desktop_lib: launched with: [\"") +
                            tavro::testing::tree_path(TAVRO_DESKTOP_BIN) +
                            "\", \"tavro://room/<redacted> ?mode,x\"]");
    EXPECT_EQ(
        lines[2],
        "[INFO ] webview: ui ready in main, launch links [\"tavro://room/<redacted> ?mode,x\"]");
    EXPECT_EQ(log().find("TAVRO_ALLOW_MULTI"), std::string::npos);
    // The scheme is claimed for this executable.
    std::string entry = slurp(home_ / ".local/share/applications/Tavro-handler.desktop");
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/tavro;"), std::string::npos);
    EXPECT_NE(
        slurp(home_ / ".config/mimeapps.list").find("x-scheme-handler/tavro=Tavro-handler.desktop"),
        std::string::npos);
    EXPECT_FALSE(p.wait(0ms));
}

TEST_F(Program, ASecondLaunchHandsItsLinkToTheRunningPageAndEndsWithZero) {
    Proc& first = start({});
    ASSERT_TRUE(wait_log("ui ready in main"));
    Proc& second = start({"tavro://room/next?mode=call"});
    EXPECT_EQ(second.wait(15s), 0);
    ASSERT_TRUE(wait_log("webview: deep_link_launch_urls"));
    std::string text = log();
    EXPECT_NE(
        text.find(
            "[INFO ] tavro_desktop_lib: deep link arrived: [\"tavro://room/<redacted> ?mode\"]\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("[INFO ] webview: event deep-link [\"tavro://room/<redacted> ?mode\"]\n"),
              std::string::npos);
    EXPECT_NE(
        text.find("[INFO ] webview: deep_link_launch_urls [\"tavro://room/<redacted> ?mode\"]\n"),
        std::string::npos);
    int starts = 0;
    for (const auto& l : lines_of(text)) starts += l.find("log at") != std::string::npos;
    EXPECT_EQ(starts, 1) << "the second launch opens no log";
    EXPECT_FALSE(first.wait(0ms));
}

// There is no window manager under the virtual display, so no _NET_ACTIVE_WINDOW: the X
// server itself shows what presenting main does. A main withdrawn behind the program's
// back is mapped again (xwininfo) and holds the input focus (xdotool).
TEST_F(Program, ASecondLaunchWithALinkRaisesAHiddenMainAndTheLinkReachesThePage) {
    Proc& first = start({});
    ASSERT_TRUE(wait_log("ui ready in main"));
    std::string id;
    ASSERT_TRUE(wait_until([&] {
        auto ids = windows_of_size("1280x800");
        if (ids.size() == 1) id = ids[0];
        return !id.empty() && map_state(id) == "IsViewable";
    })) << sh("xwininfo -root -children");
    // Hidden from outside: unmapped, and the focus goes back to the root.
    sh("xdotool windowunmap --sync " + id);
    ASSERT_TRUE(wait_until([&] { return map_state(id) == "IsUnMapped"; }));
    ASSERT_NE(focused_window(), std::stoul(id, nullptr, 16));

    Proc& second = start({"tavro://room/next?mode=call"});
    EXPECT_EQ(second.wait(60s), 0);
    EXPECT_TRUE(wait_until([&] {
        return map_state(id) == "IsViewable" && focused_window() == std::stoul(id, nullptr, 16);
    })) << "map state "
        << map_state(id) << ", focus " << focused_window();
    ASSERT_TRUE(wait_log("webview: event deep-link"));
    int events = 0;
    for (const auto& l : lines_of(log()))
        events += l == "[INFO ] webview: event deep-link [\"tavro://room/<redacted> ?mode\"]";
    EXPECT_EQ(events, 1) << log();
    EXPECT_FALSE(first.wait(0ms));
}

// The running instance refuses a hand-over past its size before it reads it; the launch
// that made it fails and says why, and the next launch is heard as before.
TEST_F(Program, AnOversizedHandOverIsRefusedAndTheNextOneArrives) {
    Proc& first = start({});
    ASSERT_TRUE(wait_log("ui ready in main"));
    Proc& huge = start({"tavro://room/" + std::string(70'000, 'a')});
    const auto status = huge.wait(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(huge.stderr_text().find("the hand-over is larger than 65536 bytes"),
              std::string::npos)
        << huge.stderr_text();
    Proc& next = start({"tavro://room/next"});
    EXPECT_EQ(next.wait(15s), 0);
    ASSERT_TRUE(wait_log("deep link arrived"));
    int arrived = 0;
    for (const auto& l : lines_of(log()))
        arrived += l.find("deep link arrived") != std::string::npos;
    EXPECT_EQ(arrived, 1) << log();
    EXPECT_NE(log().find("deep link arrived: [\"tavro://room/<redacted>\"]"), std::string::npos);
    EXPECT_FALSE(first.wait(0ms));
}

TEST_F(Program, ASecondLaunchArgumentThatIsNotUtf8ArrivesInLossyForm) {
    Proc& first = start({});
    ASSERT_TRUE(wait_log("ui ready in main"));
    // Latin-1 bytes in the host and the path: each bad byte becomes U+FFFD on the way.
    Proc& second = start({"tavro://caf\xe9/men\xfc"});
    EXPECT_EQ(second.wait(15s), 0);
    EXPECT_EQ(second.stderr_text().find("CRITICAL"), std::string::npos) << second.stderr_text();
    ASSERT_TRUE(wait_log("deep link arrived"));
    EXPECT_NE(log().find("[INFO ] tavro_desktop_lib: deep link arrived: "
                         "[\"tavro://caf%EF%BF%BD/<redacted>\"]\n"),
              std::string::npos)
        << log();
    EXPECT_FALSE(first.wait(0ms));
}

TEST_F(Program, CredentialsInLinksNeverReachTheLog) {
    Proc& first = start({"tavro://alice9:hunter2@room/lobby?key=s3cret"});
    ASSERT_TRUE(wait_log("ui ready in main"));
    Proc& second = start({"tavro://bobby9:pa55@room/next?key=t0psecret#frag"});
    EXPECT_EQ(second.wait(15s), 0);
    ASSERT_TRUE(wait_log("webview: deep_link_launch_urls"));
    std::string text = log();
    for (const char* secret :
         {"alice9", "hunter2", "s3cret", "bobby9", "pa55", "t0psecret", "frag"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    EXPECT_NE(
        text.find("webview: ui ready in main, launch links [\"tavro://room/<redacted> ?key\"]"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("webview: event deep-link [\"tavro://room/<redacted> ?key\"]"),
              std::string::npos)
        << text;
    EXPECT_FALSE(first.wait(0ms));
}

TEST_F(Program, AllowMultiEvenWhenEmptyRunsTwoInstances) {
    Proc& a = start({}, {{"TAVRO_ALLOW_MULTI", ""}});
    ASSERT_TRUE(wait_log("ui ready in main"));
    Proc& b = start({"tavro://room/x"}, {{"TAVRO_ALLOW_MULTI", ""}});
    ASSERT_TRUE(wait_log("ui ready in main", 2));
    EXPECT_FALSE(a.wait(0ms));
    EXPECT_FALSE(b.wait(0ms));
    EXPECT_TRUE(a.stderr_text().starts_with(kMultiLine)) << a.stderr_text();
    EXPECT_TRUE(b.stderr_text().starts_with(kMultiLine)) << b.stderr_text();
    int warnings = 0;
    for (const auto& l : lines_of(log())) {
        warnings += l ==
                    "[WARN ] tavro_desktop_lib: TAVRO_ALLOW_MULTI is set: single-instance is off "
                    "and tavro:// "
                    "links will not arrive";
    }
    EXPECT_EQ(warnings, 2);
}

/*
 * Checks how the program behaves at launch with regard to updates: which arguments end it at once,
 * how versions are ordered, and what is read from an installation on disk. The tests build small
 * installations in temporary folders, call the update functions on them and compare the returned
 * reports with the files left behind. Most of the code runs in the test process itself, so changes
 * to environment variables outlast a test unless they are taken back. The one path that ends the
 * process runs in a forked child.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "update/startup.hpp"

using namespace tavro::update;

namespace {
using tavro::testing::TempDir;

// Creates the parent folders first, so a test can name a nested path straight away. The stream is
// a temporary that closes at the end of the statement, so the text is in the file before the next
// call looks for it.
void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}
}  // namespace

// A hook ends the process only when a version follows it and the debug flag is off; upper and
// lower case are equal. A near miss such as --tavro-update, without the final d, has to start the
// program as usual.
TEST(UpdateStartup, HookArgumentsNeedAVersionAndHonourTheDebugVariable) {
    struct {
        std::vector<std::string> args;
        bool debug;
        StartupAction expect;
    } cases[] = {
        {{"--TAVRO-UPDATED", "1.2.3"}, false, StartupAction::EndProcess},
        {{"--tavro-installed", "1.2.3"}, false, StartupAction::EndProcess},
        {{"--Tavro-Obsolete", "1.2.3", "x"}, false, StartupAction::EndProcess},
        {{"--tavro-uninstall", "1.2.3"}, false, StartupAction::EndProcess},
        {{"--tavro-updated"}, false, StartupAction::Continue},
        {{"--tavro-updated", "1.2.3"}, true, StartupAction::Continue},
        {{"tavro://room/x", "--tavro-updated"}, false, StartupAction::Continue},
        {{"--tavro-update", "1.2.3"}, false, StartupAction::Continue},
        {{}, false, StartupAction::Continue},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_arguments(c.args, c.debug), c.expect)
            << (c.args.empty() ? "" : c.args[0]);
    }
}

// A successful call never returns, so it has to run in a child process or it would end the test
// program with it.
TEST(UpdateStartup, HookArgumentEndsTheProcessWithStatusZero) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child inherits the environment of whoever runs the tests. Were the debug variable
        // set there, the hook would be ignored and the child would end with 42 instead of 0.
        unsetenv(std::string(kDebugVariable).c_str());
        std::vector<std::string> args{"--TAVRO-UPDATED", "0.2.0"};
        handle_startup(args, StartupOptions{});
        _exit(42);  // not reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(UpdateStartup, SemanticVersionPrecedence) {
    const char* ordered[] = {"0.1.0-alpha",   "0.1.0-alpha.1", "0.1.0-beta.2", "0.1.0-beta.11",
                             "0.1.0-beta.41", "0.1.0-rc.1",    "0.1.0",        "0.1.1",
                             "0.10.0",        "1.0.0"};
    // Only neighbours are compared, in both directions, so each entry must rank above the one
    // before it. beta.2 before beta.11 shows that numeric parts compare as numbers: as text, 11
    // would come first.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = SemVer::parse(ordered[i]), b = SemVer::parse(ordered[i + 1]);
        ASSERT_TRUE(a && b) << ordered[i];
        EXPECT_LT(compare(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(compare(*b, *a), 0);
    }
    EXPECT_EQ(SemVer::parse("0.1.0-beta.41")->to_string(), "0.1.0-beta.41");
    // Build metadata after the plus sign takes no part in precedence, so the two versions are
    // equal although their texts differ.
    EXPECT_EQ(compare(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b")), 0);
    for (const char* bad : {"1.0", "01.0.0", "1.0.0-", "1.0.0-01", "a.b.c", "1.0.0-be ta", ""}) {
        EXPECT_FALSE(SemVer::parse(bad)) << bad;
    }
}

TEST(UpdateStartup, FindsInstallationAndNewestNewerStagedPackage) {
    TempDir t("tavro-update");
    // Asked before the record is written: without tavro-install.json in the folder above the one
    // holding the executable, there is no installation.
    EXPECT_EQ(find_installation(t.path() / "bin" / "tavro-desktop").error().kind,
              StartupErrorKind::NotInstalled);
    write(t.path() / "tavro-install.json",
          R"({"name": "tavro-desktop", "version": "0.1.0-beta.41"})");
    // The running version is 0.1.0-beta.41. beta.40 is older, beta.50 is newer, and 0.1.0 beats
    // both because a release outranks its prereleases. 9.9.9 would win if the platform in the file
    // name were ignored, and bogus is no version.
    write(t.path() / "packages" / "tavro-desktop-0.1.0-beta.40-linux-x64.tar.zst", "old");
    write(t.path() / "packages" / "tavro-desktop-0.1.0-linux-x64.tar.zst", "new");
    write(t.path() / "packages" / "tavro-desktop-0.1.0-beta.50-linux-x64.tar.zst",
          "newer than running");
    write(t.path() / "packages" / "tavro-desktop-9.9.9-linux-arm64.tar.zst", "other platform");
    write(t.path() / "packages" / "tavro-desktop-bogus-linux-x64.tar.zst", "bad");
    auto inst = find_installation(t.path() / "current" / "tavro-desktop");
    ASSERT_TRUE(inst.has_value());
    EXPECT_EQ(inst->version.to_string(), "0.1.0-beta.41");
    auto staged = newest_staged_package(*inst);
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->version.to_string(), "0.1.0");

    // A record that exists but cannot be parsed is told apart from a missing one: the error is
    // Unreadable, not NotInstalled.
    write(t.path() / "tavro-install.json", "{ not json");
    EXPECT_EQ(find_installation(t.path() / "current" / "tavro-desktop").error().kind,
              StartupErrorKind::Unreadable);
}

TEST(UpdateStartup, MarkersAreRemovedFromTheEnvironmentOfAnInstalledCopy) {
    TempDir t("tavro-update");
    write(t.path() / "tavro-install.json", R"({"name": "tavro-desktop", "version": "0.1.0"})");
    write(t.path() / "packages" / "tavro-desktop-0.2.0-linux-x64.tar.zst", "pkg");
    setenv(std::string(kFirstRunMarker).c_str(), "1", 1);
    // The value is empty on purpose: restarted must still be true below, so the presence of the
    // marker counts and not its text.
    setenv(std::string(kRestartMarker).c_str(), "", 1);
    StartupOptions options;
    options.install_root = t.path();
    int first_runs = 0;
    options.on_first_run = [&] { ++first_runs; };
    std::vector<std::string> args;
    StartupReport r = handle_startup(args, options);
    ASSERT_TRUE(r.installation);
    EXPECT_TRUE(r.first_run);
    EXPECT_TRUE(r.restarted);
    EXPECT_EQ(first_runs, 1);
    ASSERT_TRUE(r.staged);
    EXPECT_EQ(r.staged->version.to_string(), "0.2.0");
    EXPECT_TRUE(std::filesystem::exists(r.staged->path))
        << "a staged package is not applied at start";
    // Markers left in the environment would pass to processes started later, which would then take
    // themselves for a first run or a restart.
    EXPECT_EQ(std::getenv(std::string(kFirstRunMarker).c_str()), nullptr);
    EXPECT_EQ(std::getenv(std::string(kRestartMarker).c_str()), nullptr);
}

TEST(UpdateStartup, OutsideAnInstallationTheMarkersStay) {
    setenv(std::string(kFirstRunMarker).c_str(), "1", 1);
    std::vector<std::string> args{"tavro://x"};
    StartupReport r = handle_startup(args, StartupOptions{});
    EXPECT_FALSE(r.installation);
    EXPECT_NE(std::getenv(std::string(kFirstRunMarker).c_str()), nullptr);
    // The environment belongs to the whole test process, so the marker is removed by hand for the
    // tests that follow.
    unsetenv(std::string(kFirstRunMarker).c_str());
}

TEST(UpdateStartup, UnfinishedDownloadsAreRemovedUnlessOneIsInProgress) {
    TempDir dir("update-stale-parts");
    write(dir.path() / "tavro-install.json", R"({"name": "tavro-desktop", "version": "1.0.0"})");
    write(dir.path() / "current" / "tavro-desktop", "x");
    const auto packages = dir.path() / "packages";
    write(packages / "tavro-desktop-1.1.0-linux-x64.tar.zst.part", "left at exit");
    write(packages / "tavro-desktop-1.2.0-linux-x64.tar.zst.part", "downloading");
    write(packages / "tavro-desktop-1.1.0-linux-x64.tar.zst", "staged");
    // A download in progress holds its file locked.
    int held = ::open((packages / "tavro-desktop-1.2.0-linux-x64.tar.zst.part").c_str(), O_RDWR);
    // A flock lock belongs to the open file, not to the process. A second open of the same file by
    // handle_startup therefore meets this lock, and one process can play both sides.
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    StartupOptions o;
    o.install_root = dir.path();
    auto report = handle_startup({}, o);
    ::close(held);
    ASSERT_TRUE(report.installation);
    EXPECT_FALSE(std::filesystem::exists(packages / "tavro-desktop-1.1.0-linux-x64.tar.zst.part"));
    EXPECT_TRUE(std::filesystem::exists(packages / "tavro-desktop-1.2.0-linux-x64.tar.zst.part"));
    EXPECT_TRUE(std::filesystem::exists(packages / "tavro-desktop-1.1.0-linux-x64.tar.zst"));
}

// The updater's outcome is read from the installation record once, then marked reported; a
// failed release is remembered, an applied one is not.
TEST(UpdateStartup, UpdateOutcomeIsTakenOnceAndAFailedReleaseIsRemembered) {
    TempDir dir("update-outcome");
    write(dir.path() / "current" / "tavro-desktop", "x");
    const auto exe = dir.path() / "current" / "tavro-desktop";
    ASSERT_TRUE(write_install_record(dir.path(), "tavro-desktop", "1.0.0",
                                     UpdateOutcome{"1.1.0", "failed", "the package is damaged"}));
    auto inst = find_installation(exe);
    ASSERT_TRUE(inst);
    ASSERT_TRUE(inst->failed_version());
    EXPECT_EQ(inst->failed_version()->to_string(), "1.1.0");
    auto first = take_unreported_outcome(exe);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->outcome, "failed");
    EXPECT_EQ(first->reason, "the package is damaged");
    // The first call marked the outcome as reported in the record, so the second finds nothing to
    // tell. The failed version stays readable all the same, as the lines below check.
    EXPECT_FALSE(take_unreported_outcome(exe));
    inst = find_installation(exe);
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->version.to_string(), "1.0.0");
    EXPECT_TRUE(inst->last_update->reported);
    EXPECT_EQ(inst->failed_version()->to_string(), "1.1.0");

    ASSERT_TRUE(write_install_record(dir.path(), "tavro-desktop", "1.1.0",
                                     UpdateOutcome{"1.1.0", "applied", ""}));
    // The applied outcome has replaced the failed one in the record, so no release counts as
    // failed any longer.
    EXPECT_FALSE(find_installation(exe)->failed_version());
    // An older record without an outcome reads as before.
    write(dir.path() / "tavro-install.json", R"({"name": "tavro-desktop", "version": "1.0.0"})");
    EXPECT_FALSE(find_installation(exe)->last_update);
    EXPECT_FALSE(take_unreported_outcome(exe));
}

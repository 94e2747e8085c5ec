// The real tavro-updater on installations in a temporary root, with packages written by
// Python's tarfile and zstd and digests by openssl (and signed releases served by the
// loopback HTTPS server).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "base/testing/time_scale.hpp"
#include "base/testing/tree_path.hpp"
#include "platform/http/testing/fake.hpp"
#include "update/apply.hpp"
#include "update/manager.hpp"
#include "update/testing/release.hpp"

namespace tavro::update {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using testing::shq;
using testing::slurp;
using testing::spit;

// Gives each test an installation of version 1.0.0 under a temporary root, and helpers that write
// packages, arm them, run the updater and read back what it left. A typical test calls package,
// then write_record with the digest, then run_updater, and then checks the record, the root's
// entries and the current folder.
class UpdaterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = dir.path() / "install";
        fs::create_directories(root / "current");
        fs::create_directories(root / "packages");
        spit(root / "tavro-install.json", R"({"name": "tavro-desktop", "version": "1.0.0"})");
        // Plain text is enough where the old program is only compared and not started. Tests in
        // which it has to run call runnable_current first.
        spit(root / "current" / "tavro-desktop", "old program\n");
        witness_log = dir.path() / "witness.log";
        // The updater and the programs it starts inherit this variable, which is how the witness
        // learns where to write its line. It has to be set before any of them is launched.
        setenv("TAVRO_TEST_WITNESS", witness_log.c_str(), 1);
    }
    void TearDown() override { unsetenv("TAVRO_TEST_WITNESS"); }

    // The old release as a runnable tree: the witness with the id "old".
    void runnable_current() {
        // Unlinked first: an old program started before may still be running.
        for (const char* name : {"tavro-desktop", "tavro-updater"})
            fs::remove(root / "current" / name);
        fs::copy_file(tavro::testing::tree_path(TAVRO_WITNESS), root / "current" / "tavro-desktop");
        fs::copy_file(tavro::testing::tree_path(TAVRO_UPDATER), root / "current" / "tavro-updater");
        // The witness puts this id in its log line, so the log tells which release was started
        // even though old and new are the same binary.
        spit(root / "current" / "id", "old");
    }

    // Parsing throws when the file is missing or not whole, so this is for moments when no updater
    // is writing. The polling test further down parses without exceptions instead.
    Json record() const { return Json::parse(slurp(root / "tavro-install.json")); }

    // Writes <root>/packages/tavro-desktop-<version>-linux-x64.tar.zst from entries.
    fs::path package(const std::string& version, const Json& entries) {
        // Both scratch files are overwritten by each call. Only the compressed result has a name
        // of its own, made from the version.
        const fs::path spec = dir.path() / "spec.json", tar = dir.path() / "p.tar";
        spit(spec, entries.dump());
        const fs::path out =
            root / "packages" / ("tavro-desktop-" + version + "-linux-x64.tar.zst");
        // The && keeps zstd from compressing the tar of an earlier call when the Python step
        // fails. EXPECT is used because ASSERT needs a function returning void.
        EXPECT_EQ(std::system(("/usr/bin/python3 " +
                               shq(tavro::testing::tree_path(TAVRO_MAKE_TAR)) + " " + shq(tar) +
                               " " + shq(spec) + " && zstd -q -f -c " + shq(tar) + " > " + shq(out))
                                  .c_str()),
                  0);
        return out;
    }

    // The digest is written in hexadecimal, so the 32 bytes of SHA-256 give 64 characters.
    std::string sha256_of(const fs::path& f) {
        std::string digest = testing::sha256_file(f, dir.path());
        EXPECT_EQ(digest.size(), 64u);
        return digest;
    }

    // Writes the arming record by hand, without the manager. The package is given by file name
    // alone, and the digest is taken as passed, so a test can arm a file with a digest that does
    // not fit it. restart is off unless asked for, so most tests start no program after the swap.
    void write_record(const fs::path& pkg, const std::string& digest, bool restart = false) {
        spit(root / "packages" / "update-armed.json", Json{{"package", pkg.filename().string()},
                                                           {"sha256", digest},
                                                           {"silent", true},
                                                           {"restart", restart},
                                                           {"restartArgs", Json::array()}}
                                                          .dump());
    }

    // Runs the updater in the foreground (no process to wait for); its exit status.
    int run_updater() {
        // Standard error goes to a file that each run replaces, so updater.err holds the messages
        // of the latest run only.
        const std::string cmd = shq(tavro::testing::tree_path(TAVRO_UPDATER)) + " --root " +
                                shq(root) + " --wait-pid 0 2>" + shq(dir.path() / "updater.err");
        int status = std::system(cmd.c_str());
        // An updater ended by a signal gives -1, which differs from both statuses the tests
        // expect, 0 for applied and 1 for refused or restored.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // No updater holds the installation's lock.
    bool lock_is_free() const {
        // O_CREAT makes a lock file that does not exist yet count as free. LOCK_NB is needed
        // because a plain flock would wait for the updater instead of answering.
        const int fd = ::open((root / "packages" / "updater.lock").c_str(),
                              O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Failing to open the file reads as held, so a caller that polls goes on waiting rather
        // than looking at a half-finished state.
        if (fd < 0) return false;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }

    std::vector<std::string> root_entries() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
        // A directory iterator gives its entries in no fixed order, so they are sorted before
        // being compared with a fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }

    tavro::testing::TempDir dir{"updater"};
    fs::path root, witness_log;
};

// Waits for pred (a minute on this machine); true when it held.
template <typename Pred>
bool eventually_true(Pred pred) {
    // The steady clock is not moved by changes to the system time, so the deadline stays a real
    // minute, stretched by the time scale of the test run.
    const auto until =
        std::chrono::steady_clock::now() + tavro::testing::scaled(std::chrono::seconds(60));
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The condition may have come true during the last sleep, so it is asked once more after the
    // deadline.
    return pred();
}

Json file(std::string name, std::string data) {
    return {{"name", std::move(name)}, {"type", "file"}, {"data", std::move(data)}};
}
// The type is sym or hard, and the two read their target differently: a symlink's target starts
// from the folder of the link, a hard link's from the top of the package. For share/data.txt that
// means data.txt for share/alias, but share/data.txt for share/copy.
Json link(std::string type, std::string name, std::string target) {
    return {{"name", std::move(name)}, {"type", std::move(type)}, {"target", std::move(target)}};
}
// Names a file on disk as the content instead of putting its bytes in the JSON, which could not
// carry a binary as text.
Json copy_of(std::string name, const std::string& from) {
    return {{"name", std::move(name)}, {"type", "file"}, {"from", from}};
}
Json dir_entry(std::string name) {
    return {{"name", std::move(name)}, {"type", "dir"}};
}
// A runnable release: the witness as the program (with its id) and the real updater.
// `more` is a list of entries: a braced single entry given as Json would be the entry
// itself to one compiler and an array holding it to another.
Json runnable(const std::string& id, const std::vector<Json>& more = {}) {
    // Json::array is spelled out so that the list is an array whatever it holds; a bare braced
    // list of pairs that begin with a string would turn into an object.
    Json entries = Json::array({copy_of("tavro-desktop", tavro::testing::tree_path(TAVRO_WITNESS)),
                                copy_of("tavro-updater", tavro::testing::tree_path(TAVRO_UPDATER)),
                                file("id", id)});
    for (const auto& e : more) entries.push_back(e);
    return entries;
}

TEST_F(UpdaterTest, AppliesPackageIntoNewTreeAndRecordsVersion) {
    // The links that must be accepted. share/up climbs out of share to the top of the tree and
    // comes back, so its target has a dot-dot and still stays inside; refusing every dot-dot would
    // break this package.
    auto pkg = package("1.1.0", runnable("new", {dir_entry("share"), file("share/data.txt", "data"),
                                                 link("sym", "share/alias", "data.txt"),
                                                 link("sym", "share/up", "../share/./data.txt"),
                                                 link("hard", "share/copy", "share/data.txt")}));
    write_record(pkg, sha256_of(pkg));
    ASSERT_EQ(run_updater(), 0) << slurp(dir.path() / "updater.err");
    EXPECT_EQ(slurp(root / "current" / "tavro-desktop"),
              slurp(tavro::testing::tree_path(TAVRO_WITNESS)));
    EXPECT_EQ(slurp(root / "current" / "share" / "alias"), "data");
    EXPECT_EQ(slurp(root / "current" / "share" / "up"), "data");
    EXPECT_EQ(slurp(root / "current" / "share" / "copy"), "data");
    auto inst = Json::parse(slurp(root / "tavro-install.json"));
    EXPECT_EQ(inst["version"], "1.1.0");
    EXPECT_EQ(inst["name"], "tavro-desktop");
    // reported is false because the updater only writes the outcome; the program takes it later
    // and marks it then. The outer parentheses keep the commas inside the braces from splitting
    // the macro's arguments.
    EXPECT_EQ(
        inst["lastUpdate"],
        (Json{{"version", "1.1.0"}, {"outcome", "applied"}, {"reason", ""}, {"reported", false}}));
    // The old tree, the record and the package are gone.
    EXPECT_EQ(root_entries(),
              (std::vector<std::string>{"current", "packages", "tavro-install.json"}));
    EXPECT_FALSE(fs::exists(root / "packages" / "update-armed.json"));
    EXPECT_FALSE(fs::exists(pkg));
}

// Every refused package leaves current, the version and the root as they were, records why,
// and is removed.
TEST_F(UpdaterTest, RefusesHostileOrBrokenPackagesAndKeepsCurrent) {
    // An absolute path beside the installation root. It is used as an entry name in the first
    // case, and each case checks that nothing has appeared there.
    const std::string outside = (dir.path() / "evil").string();
    // The witness built for another machine.
    const fs::path foreign = dir.path() / "foreign-elf";
    std::string elf = slurp(tavro::testing::tree_path(TAVRO_WITNESS));
    // The bytes at 18 and 19 are changed next, so the file has to be longer than that.
    ASSERT_GT(elf.size(), 20u);
    // In the ELF header 62 stands for x86-64 and 183 for AArch64. Swapping one for the other gives
    // a foreign program on either kind of machine, while the rest of the file stays a proper ELF.
    elf[18] =
        static_cast<char>(static_cast<unsigned char>(elf[18]) == 183 ? 62 : 183);  // e_machine
    elf[19] = 0;
    spit(foreign, elf);
    // Cases that are not about the two programs carry both of them, so the missing-program check
    // cannot be what refuses the package.
    const Json prog = copy_of("tavro-desktop", tavro::testing::tree_path(TAVRO_WITNESS)),
               upd = copy_of("tavro-updater", tavro::testing::tree_path(TAVRO_UPDATER));
    std::string deep;
    // Thirty-two folders and then the file f make 33 levels, one more than the limit of 32.
    for (int i = 0; i < 32; ++i) deep += "d/";
    struct Case {
        std::string name;
        Json entries;
        // A piece of the expected message, looked for both in the updater's standard error and in
        // the reason kept in the record.
        std::string cause;
    };
    // The links through links need a real walk. x/y/up points to ../../t, which is t at the top of
    // the tree. Read as text, x/y/up/../../../outside comes back to the top and looks harmless;
    // followed for real, it starts in t, and the three steps up end two levels above the tree. The
    // later-link case lists the same links in the opposite order, so a target cannot be judged
    // from the entries seen before it alone.
    const std::vector<Case> cases = {
        {"absolute path", Json::array({prog, upd, file(outside, "x")}), "outside"},
        {"dot-dot", Json::array({prog, upd, file("../evil", "x")}), "outside"},
        {"nested dot-dot", Json::array({prog, upd, file("a/../../evil", "x")}), "outside"},
        {"absolute symlink", Json::array({prog, upd, link("sym", "etc", "/etc")}), "link outside"},
        {"outward symlink", Json::array({prog, upd, link("sym", "a/up", "../../evil")}),
         "link outside"},
        {"symlink to the tree's parent", Json::array({prog, upd, link("sym", "up", "..")}),
         "link outside"},
        {"outward hard link", Json::array({prog, upd, link("hard", "h", "../evil")}),
         "link outside"},
        {"link through a link",
         Json::array({prog, upd, dir_entry("p"), dir_entry("r"), link("sym", "p/q", "../r"),
                      link("sym", "p/q/s", "../../evil")}),
         "through a link"},
        {"link escaping through an earlier link",
         Json::array({prog, upd, dir_entry("x"), dir_entry("x/y"), link("sym", "x/y/up", "../../t"),
                      link("sym", "esc", "x/y/up/../../../outside")}),
         "link outside"},
        {"link escaping through a later link",
         Json::array({prog, upd, dir_entry("x"), dir_entry("x/y"),
                      link("sym", "esc", "x/y/up/../../../t"), link("sym", "x/y/up", "../../t")}),
         "link outside"},
        {"program through a link",
         Json::array({upd, dir_entry("x"), dir_entry("x/y"), link("sym", "x/y/up", "../../t"),
                      link("sym", "tavro-desktop", "x/y/up/../../../outside/victimfile")}),
         "link outside"},
        {"program as a link inside",
         Json::array({upd, copy_of("real", tavro::testing::tree_path(TAVRO_WITNESS)),
                      link("sym", "tavro-desktop", "real")}),
         "tavro-desktop is no file"},
        {"link loop", Json::array({prog, upd, link("sym", "a", "b/x"), link("sym", "b", "a/x")}),
         "cannot be resolved"},
        {"fifo", Json::array({prog, upd, Json{{"name", "p"}, {"type", "fifo"}}}), "another kind"},
        {"no program", Json::array({upd, file("readme", "x")}), "no tavro-desktop"},
        {"empty program that cannot run",
         Json::array({upd, Json{{"name", "tavro-desktop"}, {"type", "file"}, {"mode", 0644}}}),
         "tavro-desktop is not executable"},
        {"script as the program", Json::array({upd, file("tavro-desktop", "#!/bin/sh\n")}),
         "tavro-desktop is no program for this machine"},
        {"program of another machine",
         Json::array({upd, copy_of("tavro-desktop", foreign.string())}),
         "tavro-desktop is no program for this machine"},
        {"no updater", Json::array({prog}), "no tavro-updater"},
        {"updater as a folder", Json::array({prog, dir_entry("tavro-updater")}),
         "tavro-updater is no file"},
        {"entry twice", Json::array({prog, upd, file("a", "x"), file("a", "y")}), "twice"},
        {"path through a file", Json::array({prog, upd, file("a", "x"), file("a/b", "y")}),
         "through a file"},
        {"path too deep", Json::array({prog, upd, file(deep + "f", "x")}), "deeper than 32 levels"},
        {"path too long", Json::array({prog, upd, file(std::string(1025, 'a'), "x")}),
         "longer than 1024 bytes"},
        {"link target too long", Json::array({prog, upd, link("sym", "l", std::string(1025, 'a'))}),
         "longer than 1024 bytes"},
        // A header that announces 8 GiB: refused before anything of it is written.
        {"huge entry",
         Json::array({prog, upd,
                      Json{{"name", "big"}, {"type", "file"}, {"size", std::uint64_t{8} << 30}}}),
         "expands to more than 1073741824 bytes"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a version of its own, from 1.2.0 upwards. All are newer than 1.0.0, so
        // age is never the reason for a refusal, and the version in the record proves that the
        // outcome belongs to this case and not to the one before.
        const std::string version = "1.2." + std::to_string(n++);
        auto pkg = package(version, c.entries);
        write_record(pkg, sha256_of(pkg));
        EXPECT_EQ(run_updater(), 1);
        const std::string err = slurp(dir.path() / "updater.err");
        EXPECT_NE(err.find(c.cause), std::string::npos) << err;
        // Because a refusal must change nothing but the outcome, all cases run one after another
        // on the same installation.
        EXPECT_EQ(slurp(root / "current" / "tavro-desktop"), "old program\n");
        const Json inst = record();
        EXPECT_EQ(inst["version"], "1.0.0");
        EXPECT_EQ(inst["lastUpdate"]["version"], version);
        EXPECT_EQ(inst["lastUpdate"]["outcome"], "failed");
        EXPECT_NE(inst["lastUpdate"]["reason"].get<std::string>().find(c.cause), std::string::npos)
            << inst.dump();
        EXPECT_EQ(root_entries(),
                  (std::vector<std::string>{"current", "packages", "tavro-install.json"}));
        EXPECT_FALSE(fs::exists(outside));
        EXPECT_FALSE(fs::exists(dir.path() / "outside"));
        EXPECT_FALSE(fs::exists(pkg));
        EXPECT_FALSE(fs::exists(root / "packages" / "update-armed.json"));
    }
    // A package changed after arming, a truncated one, and one that is not newer.
    auto pkg = package("1.3.0", runnable("new"));
    // Taken before the file is changed, so the record names the digest of the good bytes and the
    // longer file no longer matches it.
    const std::string digest = sha256_of(pkg);
    std::string bytes = slurp(pkg);
    spit(pkg, bytes + "tail");
    write_record(pkg, digest);
    EXPECT_EQ(run_updater(), 1);
    EXPECT_NE(slurp(dir.path() / "updater.err").find("SHA-256"), std::string::npos);
    // Here the digest is taken from the cut file itself. The digest check passes, and the damage
    // has to be found while the archive is read.
    spit(pkg, bytes.substr(0, bytes.size() / 2));
    write_record(pkg, sha256_of(pkg));
    // The run before removed the package with its refusal, so this makes sure the cut one was
    // really written and that the updater does not fail for want of a file.
    ASSERT_TRUE(fs::exists(pkg));
    EXPECT_EQ(run_updater(), 1);
    EXPECT_NE(slurp(dir.path() / "updater.err").find("damaged"), std::string::npos)
        << slurp(dir.path() / "updater.err");
    // A sound package with the right digest, so its version below the installed 1.0.0 is the only
    // thing against it.
    auto older = package("0.9.0", runnable("older"));
    write_record(older, sha256_of(older));
    EXPECT_EQ(run_updater(), 1);
    EXPECT_EQ(slurp(root / "current" / "tavro-desktop"), "old program\n");
    EXPECT_EQ(Json::parse(slurp(root / "tavro-install.json"))["version"], "1.0.0");
}

// Arming through the manager starts one detached updater that waits for a stand-in of the
// program, applies the last arming and starts the new program with the marker.
TEST_F(UpdaterTest, ArmedUpdaterWaitsForProgramAppliesLastArmingAndRestarts) {
    const fs::path seen = witness_log;
    auto pkg = package("2.0.0", runnable("new"));
    const std::string digest = sha256_of(pkg);

    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    pid_t stand_in = ::fork();
    ASSERT_GE(stand_in, 0);
    // The child first closes its own copy of the write end. If it kept the copy, its read would
    // never report the end of the pipe and it would not exit.
    if (stand_in == 0) {
        ::close(gate[1]);
        char c;
        while (::read(gate[0], &c, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(gate[0]);

    ManagerOptions o;
    o.executable = root / "current" / "tavro-desktop";
    // Given explicitly, since the current folder of this test holds only the text file of the old
    // program and no updater.
    o.updater = tavro::testing::tree_path(TAVRO_UPDATER);
    auto m = UpdateManager::create("https://127.0.0.1/u/stable-linux-x64", o);
    ASSERT_TRUE(m) << m.error().text();
    // The first arming asks for no restart, the second for a restart with two arguments. The
    // arguments in the witness's line at the end therefore prove that the second arming replaced
    // the first.
    auto first = m->arm(pkg, digest, ArmFlags{true, false, {}}, stand_in);
    ASSERT_TRUE(first) << first.error().text();
    auto second = m->arm(pkg, digest, ArmFlags{false, true, {"--after", "update"}}, stand_in);
    ASSERT_TRUE(second) << second.error().text();
    // While the program runs nothing is applied.
    EXPECT_EQ(slurp(root / "current" / "tavro-desktop"), "old program\n");
    EXPECT_FALSE(fs::exists(seen));

    ::close(gate[1]);
    int status = 0;
    // An exited child keeps its process id until its parent collects it. Without this wait the id
    // would still be in use, and the updater could go on taking the program for running.
    ASSERT_EQ(::waitpid(stand_in, &status, 0), stand_in);
    // Waits for the newline rather than for the file, so that a line still being written is not
    // compared. 1200 rounds of 50 ms make a minute.
    for (int i = 0; i < 1200 && slurp(seen).find('\n') == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The line holds the restart marker's value, the id of the release and the arguments, in that
    // order.
    EXPECT_EQ(slurp(seen), "1 new --after update\n");
    EXPECT_EQ(record()["version"], "2.0.0");
    EXPECT_EQ(slurp(root / "current" / "tavro-desktop"),
              slurp(tavro::testing::tree_path(TAVRO_WITNESS)));
    // Started well: the old tree goes once the updater is done.
    for (int i = 0; i < 1200 && root_entries().size() > 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(root_entries(),
              (std::vector<std::string>{"current", "packages", "tavro-install.json"}));
    EXPECT_EQ(record()["lastUpdate"]["outcome"], "applied");
}

// A restarted new program that answers its check run but fails at once puts the old release
// back, records why and starts the old program (without the restart marker).
TEST_F(UpdaterTest, RestartThatFailsPutsTheOldReleaseBack) {
    struct Case {
        std::string name;
        Json entries;
        std::string cause;
        std::string new_line;  // what the new program wrote, if it ran
    };
    // The exit-code file tells the witness how to end once it really runs: 3 gives exit status 3,
    // and abort gives SIGABRT, which is signal 6. The package passes the checks made before the
    // swap, so the failure comes only after the new tree is in place.
    const std::vector<Case> cases = {
        {"exits with a failure", runnable("new", {file("exit-code", "3")}), "status 3", "1 new\n"},
        {"ends by a signal", runnable("new", {file("exit-code", "abort")}), "signal 6", "1 new\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runnable_current();
        // The log is compared as a whole, so lines from the case before must not remain in it.
        fs::remove(witness_log);
        const std::string version = "1.5." + std::to_string(n++);
        auto pkg = package(version, c.entries);
        write_record(pkg, sha256_of(pkg), true);
        // The status is 1 although the swap took place, because the new release did not stay. The
        // outcome tells the two apart: restored means it was in place and was taken back, failed
        // means it was refused beforehand.
        EXPECT_EQ(run_updater(), 1);
        const std::string err = slurp(dir.path() / "updater.err");
        EXPECT_NE(err.find(c.cause), std::string::npos) << err;
        const Json inst = record();
        EXPECT_EQ(inst["version"], "1.0.0");
        EXPECT_EQ(inst["lastUpdate"]["version"], version);
        EXPECT_EQ(inst["lastUpdate"]["outcome"], "restored");
        EXPECT_NE(inst["lastUpdate"]["reason"].get<std::string>().find(c.cause), std::string::npos)
            << inst.dump();
        EXPECT_EQ(slurp(root / "current" / "id"), "old");
        EXPECT_EQ(root_entries(),
                  (std::vector<std::string>{"current", "packages", "tavro-install.json"}));
        // For the first case the whole log is 1 new, then - old. The dash stands where the
        // marker's value would be, which shows that the old program was started without it.
        const std::string expected = c.new_line + "- old\n";
        // The old program may write its line after the updater has ended, so the log is polled and
        // not read once.
        for (int i = 0; i < 1200 && slurp(witness_log) != expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(slurp(witness_log), expected);
    }
}

// Signed releases whose program or updater does not answer its check run are refused before
// the swap, applied on quit or at once: the old release stays in place (and is started again
// when the arming asked for a restart). A good release is still applied.
TEST_F(UpdaterTest, ReleaseThatDoesNotStartIsRefusedBeforeTheSwap) {
    runnable_current();
    const fs::path served = dir.path() / "served", work = dir.path() / "work";
    fs::create_directories(served);
    fs::create_directories(work);
    tavro::platform::http::testing::HttpsPeer peer(served);
    ASSERT_TRUE(peer.ok()) << "the test server did not start";
    const fs::path witness = tavro::testing::tree_path(TAVRO_WITNESS),
                   updater = tavro::testing::tree_path(TAVRO_UPDATER),
                   truncated = dir.path() / "truncated-elf";
    // An ELF header for 64-bit machines is exactly 64 bytes long. The cut file still names the
    // right machine, so it passes that check, but nothing follows that the kernel could load, and
    // the fault shows only when it is started.
    spit(truncated, slurp(witness).substr(0, 64));
    struct Case {
        std::string name;
        fs::path program, updater;
        // Goes into the package as a file named fault; when empty, no such file is written and the
        // witness behaves well.
        std::string fault;  // of the witness
        bool restart;
        std::string cause;  // empty: applied
    };
    // Status 127 is what the dynamic loader ends with when a library is missing, so that program
    // never reaches main. The hanging case takes the full ten seconds. Using the witness as the
    // updater covers a program that ends well but prints nothing for --version. The good releases
    // come last because they change what is installed.
    const std::vector<Case> cases = {
        {"program dereferences null", witness, updater, "segv", false,
         "tavro-desktop was ended by signal 11 (SIGSEGV)"},
        {"program needs a missing shared library", tavro::testing::tree_path(TAVRO_NEEDS_GONE),
         updater, "", false, "tavro-desktop ended with status 127"},
        {"program hangs", witness, updater, "hang", false, "tavro-desktop did not end within 10 s"},
        {"program cannot be executed", truncated, updater, "", false,
         "tavro-desktop could not be started"},
        {"updater is true", witness, "/usr/bin/true", "", false,
         "tavro-updater answered \"true (GNU coreutils)"},
        {"updater answers nothing", witness, witness, "", false,
         "tavro-updater gave no answer to --version"},
        {"at once, program dereferences null", witness, updater, "segv", true,
         "tavro-desktop was ended by signal 11 (SIGSEGV)"},
        {"at once, updater is true", witness, "/usr/bin/true", "", true,
         "tavro-updater answered \"true (GNU coreutils)"},
        {"good release on quit", witness, updater, "", false, ""},
        {"good release at once", witness, updater, "", true, ""},
    };
    // Follows what should be in place. It stays old through the refused cases and becomes 1.1.8
    // and then 1.1.9 with the two good ones.
    std::string id = "old";  // of the installed release
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The number rises with each case, so every release is newer than the installed one, even
        // after 1.1.8 has been applied, and none shares its version with a release that failed
        // before.
        const std::string version = "1.1." + std::to_string(n++);
        std::vector<std::pair<std::string, std::string>> more;
        if (!c.fault.empty()) more.emplace_back("fault", c.fault);
        auto pkg = testing::write_release(work, served, version, c.program, c.updater,
                                          tavro::testing::tree_path(TAVRO_TEST_KEY), more);
        ASSERT_TRUE(pkg) << pkg.error();
        ManagerOptions o;
        // The key file is read as text, so surrounding white space such as a final newline is
        // trimmed before parsing.
        o.public_key =
            *parse_public_key(testing::trim(slurp(tavro::testing::tree_path(TAVRO_TEST_KEY_HEX))));
        o.ca_file = peer.ca_file();
        o.executable = root / "current" / "tavro-desktop";
        o.updater = updater;  // not the installed one, which a release let through may break
        auto m = UpdateManager::create(peer.https("/files/stable-linux-x64"), o);
        ASSERT_TRUE(m) << m.error().text();
        auto found = m->check();
        // The result has two layers: an error when the check itself failed, and an empty value
        // when it worked but found no release. The message tells which of them happened.
        ASSERT_TRUE(found && found->has_value())
            << (found ? std::string("no release") : found.error().text());
        auto staged = m->download(**found);
        ASSERT_TRUE(staged) << staged.error().text();
        // Cleared before arming, because the updater may start the program at any moment after it,
        // and a later removal could lose that line.
        fs::remove(witness_log);
        // Process id 0 means there is no program to wait for, so the updater goes ahead at once,
        // also for the releases meant to be applied on quit.
        auto armed = m->arm(*staged, (*found)->sha256, ArmFlags{true, c.restart, {}}, 0);
        ASSERT_TRUE(armed) << armed.error().text();

        // The updater is done when it recorded this release's outcome and let go of its lock.
        ASSERT_TRUE(eventually_true([&] {
            // The updater may be at work while this reads. With exceptions off, text that is no
            // whole JSON gives a value that is no object, and the next round tries again. The
            // version has to match because the outcome of the case before is still in the record,
            // and the lock has to be free because the outcome alone does not show that the
            // cleaning up is over.
            const Json r = Json::parse(slurp(root / "tavro-install.json"), nullptr, false);
            return r.is_object() && r.contains("lastUpdate") &&
                   r["lastUpdate"].value("version", "") == version && lock_is_free();
        })) << slurp(root / "tavro-install.json");
        const Json inst = record();
        if (c.cause.empty()) {
            id = version;
            EXPECT_EQ(inst["version"], version);
            EXPECT_EQ(inst["lastUpdate"]["outcome"], "applied") << inst.dump();
        } else {
            EXPECT_NE(inst["version"], version);
            EXPECT_EQ(inst["lastUpdate"]["outcome"], "failed") << inst.dump();
            // Position 0 means that the reason begins with this text; finding it further inside
            // would not be enough.
            EXPECT_EQ(inst["lastUpdate"]["reason"].get<std::string>().find(
                          std::string(kDoesNotStart) + c.cause),
                      0u)
                << inst.dump();
        }
        EXPECT_EQ(slurp(root / "current" / "id"), id);
        EXPECT_EQ(root_entries(),
                  (std::vector<std::string>{"current", "packages", "tavro-install.json"}));
        // The downloaded package goes in either case, whether it was applied or refused.
        EXPECT_FALSE(fs::exists(root / "packages" / staged->filename()));
        // A restart starts the release in place: the new one with the marker, else the old one.
        if (c.restart) {
            // For the last case this is 1 1.1.9, and for a refused release it is - old.
            const std::string expected = (c.cause.empty() ? "1 " : "- ") + id + "\n";
            EXPECT_TRUE(eventually_true([&] { return slurp(witness_log) == expected; }))
                << slurp(witness_log);
        }
    }
}

// A sparse file (holes the archive does not hold) is refused.
TEST_F(UpdaterTest, RefusesSparseFiles) {
    const fs::path tree = dir.path() / "sparse-tree";
    fs::create_directories(tree);
    fs::copy_file(tavro::testing::tree_path(TAVRO_WITNESS), tree / "tavro-desktop");
    fs::copy_file(tavro::testing::tree_path(TAVRO_UPDATER), tree / "tavro-updater");
    const fs::path pkg = root / "packages" / "tavro-desktop-1.6.0-linux-x64.tar.zst";
    // truncate makes 4 MiB of pure hole and printf adds one real byte behind it, so the file has
    // 4194305 bytes but almost no data. The system's tar is used because --sparse makes it store a
    // map of the holes, which is what the updater has to recognise.
    ASSERT_EQ(std::system(("truncate -s 4M " + shq(tree / "holes") + " && printf x >> " +
                           shq(tree / "holes") + " && tar --sparse --format=pax -C " + shq(tree) +
                           " -cf - . | zstd -q -c > " + shq(pkg))
                              .c_str()),
              0);
    write_record(pkg, sha256_of(pkg));
    EXPECT_EQ(run_updater(), 1);
    const std::string err = slurp(dir.path() / "updater.err");
    // The archive is made from the folder itself, so its names begin with a dot and a slash; the
    // message is expected to give the plain name.
    EXPECT_NE(err.find("sparse file: holes"), std::string::npos) << err;
    EXPECT_EQ(record()["version"], "1.0.0");
}

// The limits hold at their bound and refuse one past it (lowered here, so nothing large is
// written).
TEST_F(UpdaterTest, LimitsHoldAtTheBoundAndRefuseOnePast) {
    struct Case {
        std::string name;
        ApplyLimits limits;
        Json at_bound, past;
        std::string cause;
    };
    ApplyLimits entries, bytes, depth, room;
    // Each set changes a single limit and leaves the others at their defaults, so a refusal can
    // come only from the one under test.
    entries.max_entries = 3;
    bytes.max_expanded_bytes = 10;
    depth.max_depth = 2;
    // Asks for 2 to the power of 62 bytes to stay free, far more than a disk has. A package with
    // only a folder must still pass, while a file of a single byte is refused.
    room.keep_free_bytes = std::uint64_t{1} << 62;
    // Folders count as entries: a, b, c and c/d make four against a limit of three. The sizes add
    // up over all files, so 5 and 5 bytes reach the limit of 10, and 5 and 6 pass it. a/b has two
    // levels and a/b/c three, and their folders are not listed in the package, so extraction has
    // to create them.
    const std::vector<Case> cases = {
        {"entries", entries, Json::array({file("a", ""), file("b", ""), file("c", "")}),
         Json::array({file("a", ""), file("b", ""), dir_entry("c"), file("c/d", "")}),
         "more than 3 entries"},
        {"expanded bytes", bytes, Json::array({file("a", "12345"), file("b", "67890")}),
         Json::array({file("a", "12345"), file("b", "678901")}), "expands to more than 10 bytes"},
        {"depth", depth, Json::array({file("a/b", "x")}), Json::array({file("a/b/c", "x")}),
         "deeper than 2 levels"},
        {"free space", room, Json::array({dir_entry("a")}), Json::array({file("a", "x")}),
         "no room"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Accepted and refused packages get separate empty folders, so neither can meet files of
        // the other.
        const fs::path good = dir.path() / ("good-" + std::to_string(n)),
                       bad = dir.path() / ("bad-" + std::to_string(n));
        fs::create_directories(good);
        fs::create_directories(bad);
        // Calls the extraction directly, because the limits are passed as an argument here while
        // run_updater has no way to set them. The packages hold no program or updater, which
        // extraction alone does not ask for.
        auto ok = extract_package(package("1.7." + std::to_string(n), c.at_bound), good, c.limits);
        EXPECT_TRUE(ok) << ok.error();
        auto refused = extract_package(package("1.8." + std::to_string(n), c.past), bad, c.limits);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find(c.cause), std::string::npos) << refused.error();
        ++n;
    }
}

// A root that is no installation is an error, told before the updater detaches.
TEST_F(UpdaterTest, BadRootIsAnError) {
    // The second round adds --detach. The shell sees only the process it started, so a status
    // other than 0 and a message in the file prove that the root was checked before that process
    // let go.
    for (const std::string extra : {"", " --detach"}) {
        SCOPED_TRACE(extra);
        const std::string cmd = shq(tavro::testing::tree_path(TAVRO_UPDATER)) +
                                " --root /nonexistent --wait-pid 0" + extra + " 2>" +
                                shq(dir.path() / "updater.err");
        const int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 0);
        EXPECT_NE(slurp(dir.path() / "updater.err").find("/nonexistent is no installation"),
                  std::string::npos)
            << slurp(dir.path() / "updater.err");
    }
}

// No updater is named in the options and the current folder holds none. Creating the manager still
// succeeds; the failure is told by arm, with the kind Arm.
TEST(UpdaterArming, MissingUpdaterFailsArming) {
    tavro::testing::TempDir dir("updater-missing");
    fs::create_directories(dir.path() / "current");
    fs::create_directories(dir.path() / "packages");
    spit(dir.path() / "tavro-install.json", R"({"name": "tavro-desktop", "version": "1.0.0"})");
    spit(dir.path() / "current" / "tavro-desktop", "x");
    ManagerOptions o;
    o.executable = dir.path() / "current" / "tavro-desktop";
    auto m = UpdateManager::create("https://127.0.0.1/u/stable-linux-x64", o);
    ASSERT_TRUE(m);
    // The digest has the length of a real one, 64 characters, and the process to wait for is the
    // test itself, which is sure to be running.
    auto armed = m->arm(dir.path() / "packages" / "p", std::string(64, 'a'), {}, ::getpid());
    ASSERT_FALSE(armed);
    EXPECT_EQ(armed.error().kind, UpdateErrorKind::Arm);
}

}  // namespace
}  // namespace tavro::update

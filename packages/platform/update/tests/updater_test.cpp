// The real tavro-updater on installations in a temporary root, with packages written by
// Python's tarfile and zstd and digests by openssl.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <base/testing/temp_dir.hpp>
#include <nlohmann/json.hpp>
#include <platform/update/apply.hpp>
#include <platform/update/manager.hpp>
#include <platform/update/testing/release.hpp>

namespace tavro::platform::update {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using testing::shq;
using testing::slurp;
using testing::spit;

// Each test gets version 1.0.0 installed under a temporary root, puts a package and an arming
// record into it, runs the updater binary and then looks at the files left behind.
class UpdaterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = dir.path() / "install";
        fs::create_directories(root / "current");
        fs::create_directories(root / "packages");
        // The updater reads name and version from here: the package names must begin with this
        // name, and the versions must be above 1.0.0.
        spit(root / "tavro-install.json", R"({"name": "tavro-desktop", "version": "1.0.0"})");
        spit(root / "current" / "tavro-desktop", "old program\n");
    }

    // Writes <root>/packages/tavro-desktop-<version>-linux-x64.tar.zst from entries.
    fs::path package(const std::string& version, const Json& entries) {
        // Spec and tar lie outside root, so they do not show up in root_entries().
        const fs::path spec = dir.path() / "spec.json", tar = dir.path() / "p.tar";
        spit(spec, entries.dump());
        const fs::path out =
            root / "packages" / ("tavro-desktop-" + version + "-linux-x64.tar.zst");
        // The "&&" keeps zstd from packing a tar left over from an earlier call when the Python
        // step fails.
        EXPECT_EQ(std::system(("python3 " + shq(TAVRO_MAKE_TAR) + " " + shq(tar) + " " + shq(spec) +
                               " && zstd -q -f -c " + shq(tar) + " > " + shq(out))
                                  .c_str()),
                  0);
        return out;
    }

    // Asks the openssl helper and not the updater's own hashing, so a mistake there could not
    // agree with itself.
    std::string sha256_of(const fs::path& f) {
        std::string digest = testing::sha256_file(f, dir.path());
        EXPECT_EQ(digest.size(), 64u);
        return digest;
    }

    // Writes the arming record directly, without the manager, so that a test can pair a package
    // with a wrong digest or an old version.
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
        const std::string cmd = shq(TAVRO_UPDATER) + " --root " + shq(root) + " --wait-pid 0 2>" +
                                shq(dir.path() / "updater.err");
        int status = std::system(cmd.c_str());
        // A crash by signal gives -1, which matches neither the 0 nor the 1 that the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<std::string> root_entries() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
        // Directory order is unspecified, so the names are sorted for comparison with a fixed
        // list.
        std::sort(out.begin(), out.end());
        return out;
    }

    tavro::testing::TempDir dir{"updater"};
    fs::path root;
};

Json file(std::string name, std::string data) {
    return {{"name", std::move(name)}, {"type", "file"}, {"data", std::move(data)}};
}
Json link(std::string type, std::string name, std::string target) {
    return {{"name", std::move(name)}, {"type", std::move(type)}, {"target", std::move(target)}};
}

TEST_F(UpdaterTest, AppliesPackageIntoNewTreeAndRecordsVersion) {
    auto pkg = package("1.1.0", Json::array({file("tavro-desktop", "new program\n"),
                                             Json{{"name", "share"}, {"type", "dir"}},
                                             file("share/data.txt", "data"),
                                             link("sym", "share/alias", "data.txt")}));
    write_record(pkg, sha256_of(pkg));
    ASSERT_EQ(run_updater(), 0) << slurp(dir.path() / "updater.err");
    EXPECT_EQ(slurp(root / "current" / "tavro-desktop"), "new program\n");
    // Reads through the link, which shows that it still resolves after the tree took the name
    // current.
    EXPECT_EQ(slurp(root / "current" / "share" / "alias"), "data");
    auto inst = Json::parse(slurp(root / "tavro-install.json"));
    EXPECT_EQ(inst["version"], "1.1.0");
    EXPECT_EQ(inst["name"], "tavro-desktop");
    // The old tree, the record and the package are gone.
    EXPECT_EQ(root_entries(),
              (std::vector<std::string>{"current", "packages", "tavro-install.json"}));
    EXPECT_FALSE(fs::exists(root / "packages" / "update-armed.json"));
    EXPECT_FALSE(fs::exists(pkg));
}

// Every refused package leaves current, the record and the root as they were.
TEST_F(UpdaterTest, RefusesHostileOrBrokenPackagesAndKeepsCurrent) {
    // An absolute path in the test's own folder, so a file that got out would be found there. The
    // cases with "../evil" would land in root and are caught by root_entries().
    const std::string outside = (dir.path() / "evil").string();
    struct Case {
        std::string name;
        Json entries;
        std::string cause;
    };
    // Apart from the last case, the packages include tavro-desktop, so they cannot be refused
    // merely for lacking the program. The cause is a piece of the error text and pins down which
    // check stopped the package.
    const std::vector<Case> cases = {
        {"absolute path", Json::array({file("tavro-desktop", "x"), file(outside, "x")}), "outside"},
        {"dot-dot", Json::array({file("tavro-desktop", "x"), file("../evil", "x")}), "outside"},
        {"nested dot-dot", Json::array({file("tavro-desktop", "x"), file("a/../../evil", "x")}),
         "outside"},
        {"absolute symlink", Json::array({file("tavro-desktop", "x"), link("sym", "etc", "/etc")}),
         "link outside"},
        {"outward symlink",
         Json::array({file("tavro-desktop", "x"), link("sym", "a/up", "../../evil")}),
         "link outside"},
        {"symlink to the tree's parent",
         Json::array({file("tavro-desktop", "x"), link("sym", "up", "..")}), "link outside"},
        {"outward hard link",
         Json::array({file("tavro-desktop", "x"), link("hard", "h", "../evil")}), "link outside"},
        {"link through a link",
         Json::array({file("tavro-desktop", "x"), Json{{"name", "p"}, {"type", "dir"}},
                      Json{{"name", "r"}, {"type", "dir"}}, link("sym", "p/q", "../r"),
                      link("sym", "p/q/s", "../../evil")}),
         "through a link"},
        {"fifo", Json::array({file("tavro-desktop", "x"), Json{{"name", "p"}, {"type", "fifo"}}}),
         "another kind"},
        {"no program", Json::array({file("readme", "x")}), "no tavro-desktop"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The versions run from 1.2.0 upwards, all above 1.0.0, so the version check does not step
        // in before the one being tested.
        auto pkg = package("1.2." + std::to_string(n++), c.entries);
        write_record(pkg, sha256_of(pkg));
        EXPECT_EQ(run_updater(), 1);
        EXPECT_NE(slurp(dir.path() / "updater.err").find(c.cause), std::string::npos)
            << slurp(dir.path() / "updater.err");
        EXPECT_EQ(slurp(root / "current" / "tavro-desktop"), "old program\n");
        EXPECT_EQ(Json::parse(slurp(root / "tavro-install.json"))["version"], "1.0.0");
        // A leftover current.new directory would appear in this list.
        EXPECT_EQ(root_entries(),
                  (std::vector<std::string>{"current", "packages", "tavro-install.json"}));
        EXPECT_FALSE(fs::exists(outside));
        fs::remove(pkg);
    }
    // A package changed after arming, a truncated one, and one that is not newer.
    auto pkg = package("1.3.0", Json::array({file("tavro-desktop", "new\n")}));
    const std::string digest = sha256_of(pkg);
    std::string bytes = slurp(pkg);
    // The record keeps the digest of the unchanged bytes, so the comparison of digests must fail.
    spit(pkg, bytes + "tail");
    write_record(pkg, digest);
    EXPECT_EQ(run_updater(), 1);
    EXPECT_NE(slurp(dir.path() / "updater.err").find("SHA-256"), std::string::npos);
    spit(pkg, bytes.substr(0, bytes.size() / 2));
    // The digest is taken from the shortened file, so it matches, and the damage has to be noticed
    // during extraction.
    write_record(pkg, sha256_of(pkg));
    EXPECT_EQ(run_updater(), 1);
    EXPECT_NE(slurp(dir.path() / "updater.err").find("damaged"), std::string::npos)
        << slurp(dir.path() / "updater.err");
    // Intact and with the right digest, so only its version, 0.9.0 against 1.0.0, speaks against
    // it.
    auto older = package("0.9.0", Json::array({file("tavro-desktop", "older\n")}));
    write_record(older, sha256_of(older));
    EXPECT_EQ(run_updater(), 1);
    EXPECT_EQ(slurp(root / "current" / "tavro-desktop"), "old program\n");
    EXPECT_EQ(Json::parse(slurp(root / "tavro-install.json"))["version"], "1.0.0");
}

// Arming through the manager starts one detached updater that waits for a stand-in of the
// program, applies the last arming and starts the new program with the marker.
TEST_F(UpdaterTest, ArmedUpdaterWaitsForProgramAppliesLastArmingAndRestarts) {
    const fs::path seen = dir.path() / "restarted.txt";
    // The new program is a script that writes the marker variable and its arguments to a file,
    // which makes the restart visible to the test.
    const std::string script =
        "#!/bin/sh\necho \"$TAVRO_UPDATE_RESTARTED $*\" > " + shq(seen) + "\n";
    auto pkg = package("2.0.0", Json::array({file("tavro-desktop", script)}));
    const std::string digest = sha256_of(pkg);

    int gate[2];
    // The child waits on this pipe until the test closes the write end. O_CLOEXEC keeps a started
    // updater from inheriting that end; otherwise the child would never see the end of the pipe,
    // and the updater would wait for it forever.
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    pid_t stand_in = ::fork();
    ASSERT_GE(stand_in, 0);
    // The child also has to close its own copy of the write end, or its read would wait on itself.
    // It leaves through _exit() so that no test clean-up runs twice.
    if (stand_in == 0) {
        ::close(gate[1]);
        char c;
        // No byte is ever sent; read() returns 0 once the last write end is closed.
        while (::read(gate[0], &c, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(gate[0]);

    ManagerOptions o;
    o.executable = root / "current" / "tavro-desktop";
    o.updater = TAVRO_UPDATER;
    auto m = UpdateManager::create("https://127.0.0.1/u/stable-linux-x64", o);
    ASSERT_TRUE(m) << m.error().message;
    // Both armings name the same package and differ in their flags. Only the second passes
    // "--after update", so finding these words in the output shows which one was applied.
    auto first = m->arm(pkg, digest, ArmFlags{true, false, {}}, stand_in);
    ASSERT_TRUE(first) << first.error().message;
    auto second = m->arm(pkg, digest, ArmFlags{false, true, {"--after", "update"}}, stand_in);
    ASSERT_TRUE(second) << second.error().message;
    // While the program runs nothing is applied.
    EXPECT_EQ(slurp(root / "current" / "tavro-desktop"), "old program\n");
    EXPECT_FALSE(fs::exists(seen));

    ::close(gate[1]);
    int status = 0;
    // Collects the child, so that it does not stay behind as a zombie holding its process number.
    ASSERT_EQ(::waitpid(stand_in, &status, 0), stand_in);
    // The updater is detached and cannot be waited for, so the file is polled for at most 1200 *
    // 50 ms = 60 s. Waiting for the newline matters because the shell creates the file empty
    // before echo writes to it.
    for (int i = 0; i < 1200 && slurp(seen).find('\n') == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The 1 is the value of TAVRO_UPDATE_RESTARTED, and the rest is the argument list joined by
    // spaces.
    EXPECT_EQ(slurp(seen), "1 --after update\n");
    EXPECT_EQ(Json::parse(slurp(root / "tavro-install.json"))["version"], "2.0.0");
    EXPECT_EQ(slurp(root / "current" / "tavro-desktop"), script);
}

TEST(UpdaterArming, MissingUpdaterFailsArming) {
    tavro::testing::TempDir dir("updater-missing");
    fs::create_directories(dir.path() / "current");
    fs::create_directories(dir.path() / "packages");
    spit(dir.path() / "tavro-install.json", R"({"name": "tavro-desktop", "version": "1.0.0"})");
    spit(dir.path() / "current" / "tavro-desktop", "x");
    // The updater option is left unset, and this installation contains only the program.
    ManagerOptions o;
    o.executable = dir.path() / "current" / "tavro-desktop";
    auto m = UpdateManager::create("https://127.0.0.1/u/stable-linux-x64", o);
    // Creating the manager must still succeed, so that the error checked below comes from arm().
    ASSERT_TRUE(m);
    // The package file p does not exist and the digest merely has the right length; the process
    // number is the test's own, which is still running.
    auto armed = m->arm(dir.path() / "packages" / "p", std::string(64, 'a'), {}, ::getpid());
    ASSERT_FALSE(armed);
    EXPECT_EQ(armed.error().kind, UpdateErrorKind::Arm);
}

}  // namespace
}  // namespace tavro::platform::update

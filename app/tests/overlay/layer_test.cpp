// The Vulkan layer's installation: the files it writes and removes, where it looks for
// the library, its failures, and the real Vulkan loader taking the layer up.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/testing/temp_dir.hpp"

#include "base/testing/tree_path.hpp"
#include "socket_client.hpp"
#include "tavro/voice/overlay.hpp"

namespace {

namespace fs = std::filesystem;
using tavro::voice::set_overlay_layer;

// Checks the layer's installation by its visible results: file contents, permission bits,
// directory listings and exact error texts. Each test gets temporary directories for the home and
// for the two places a library may lie, calls set_overlay_layer and then reads the disk. The last
// test goes further and runs vulkaninfo in a child process, searching the loader's debug output
// for the layer. The environment variables HOME and XDG_DATA_HOME steer where files go, so they
// are process-wide state that the fixture resets before each test.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(p.parent_path());
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before its mode is set. The explicit chmod makes the mode independent of the
    // umask and also applies to a file that already existed.
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
}

// The manifest exactly as the loader is to read it.
constexpr const char* kManifest =
    "{\n"
    "  \"file_format_version\": \"1.2.0\",\n"
    "  \"layer\": {\n"
    "    \"name\": \"VK_LAYER_TAVRO_overlay\",\n"
    "    \"type\": \"GLOBAL\",\n"
    "    \"library_path\": \"./libtavro_overlay_vulkan.so\",\n"
    "    \"api_version\": \"1.3.290\",\n"
    "    \"implementation_version\": \"1\",\n"
    "    \"description\": \"Tavro voice overlay: who is in the Drop, drawn inside the game\",\n"
    "    \"functions\": {\n"
    "      \"vkNegotiateLoaderLayerInterfaceVersion\": \"vkNegotiateLoaderLayerInterfaceVersion\"\n"
    "    },\n"
    "    \"disable_environment\": {\n"
    "      \"DISABLE_TAVRO_OVERLAY\": \"1\"\n"
    "    }\n"
    "  }\n"
    "}\n";

// GoogleTest builds a new fixture for each test, so the directories start empty every time. SetUp
// also undoes what an earlier test did to the environment, such as removing HOME or setting a
// relative XDG_DATA_HOME.
struct Layer : ::testing::Test {
    tavro::testing::TempDir home{"overlay-layer-home"};
    tavro::testing::TempDir res{"overlay-layer-res"};
    tavro::testing::TempDir exe{"overlay-layer-exe"};

    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
    }
    // The place used when XDG_DATA_HOME is unset or relative; tests that set an absolute one build
    // their own path.
    fs::path home_layer_dir() const { return home.path() / ".local/share/vulkan/implicit_layer.d"; }
    // The order matters: the resource directory comes before the executable's, and the first
    // usable file is expected to win.
    std::vector<fs::path> candidates() const {
        return {res.path() / "libtavro_overlay_vulkan.so",
                exe.path() / "libtavro_overlay_vulkan.so"};
    }
    static std::vector<std::string> entries(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
        // Directory iteration has no defined order, so the names are sorted to make comparison
        // with a fixed list reliable.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(Layer, OnWritesTheLibraryAndTheManifestUnderTheUsersDataDirectory) {
    EXPECT_EQ(tavro::voice::render_layer_manifest(), kManifest);
    // Mode 0751 differs from the usual 0644 and 0755, so finding it on the copy shows that the
    // source's mode was carried over.
    write_file(candidates()[0], "library one", 0751);
    ASSERT_TRUE(set_overlay_layer(true, candidates()));
    const auto dir = home_layer_dir();
    EXPECT_EQ(read_file(dir / "VkLayer_tavro_overlay.json"), kManifest);
    EXPECT_EQ(read_file(dir / "libtavro_overlay_vulkan.so"), "library one");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "libtavro_overlay_vulkan.so").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and keeps the permissions along with the
    // set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    // Nothing else is left beside them (no temporary files).
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"VkLayer_tavro_overlay.json",
                                                      "libtavro_overlay_vulkan.so"}));

    // On again over an installation rewrites both.
    write_file(candidates()[0], "library two", 0755);
    write_file(dir / "VkLayer_tavro_overlay.json", "stale");
    ASSERT_TRUE(set_overlay_layer(true, candidates()));
    EXPECT_EQ(read_file(dir / "libtavro_overlay_vulkan.so"), "library two");
    EXPECT_EQ(read_file(dir / "VkLayer_tavro_overlay.json"), kManifest);

    // A relative XDG_DATA_HOME is not used; an absolute one is.
    fs::remove_all(home.path() / ".local");
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    // The earlier installation was deleted just above, so a manifest found here must come from
    // this call, which ignored the relative path and fell back to HOME.
    ASSERT_TRUE(set_overlay_layer(true, candidates()));
    EXPECT_TRUE(fs::exists(dir / "VkLayer_tavro_overlay.json"));
    ::setenv("XDG_DATA_HOME", (home.path() / "xdg").c_str(), 1);
    ASSERT_TRUE(set_overlay_layer(true, candidates()));
    EXPECT_EQ(read_file(home.path() / "xdg/vulkan/implicit_layer.d/libtavro_overlay_vulkan.so"),
              "library two");
}

TEST_F(Layer, WhichLibraryIsCopied) {
    tavro::testing::TempDir elsewhere("overlay-layer-link");
    // One arrangement of the two candidate paths and the text the installed copy should hold. The
    // text differs by source, so it tells which file was chosen.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string copied;  // empty: refused
    };
    const auto r = candidates()[0];
    const auto e = candidates()[1];
    const std::vector<Case> cases = {
        {"both: the resource directory's",
         [&] {
             write_file(r, "from resources");
             write_file(e, "from exe");
         },
         "from resources"},
        {"only beside the executable", [&] { write_file(e, "from exe"); }, "from exe"},
        {"a symbolic link counts",
         [&] {
             write_file(elsewhere.path() / "real.so", "linked");
             fs::create_symlink(elsewhere.path() / "real.so", r);
             write_file(e, "from exe");
         },
         "linked"},
        {"a directory does not count",
         [&] {
             // The entry inside keeps the directory from being empty, and the second candidate
             // shows that the search goes on past it.
             fs::create_directories(r / "inside");
             write_file(e, "from exe");
         },
         "from exe"},
        {"a link to a directory does not count",
         [&] {
             fs::create_directory_symlink(elsewhere.path(), r);
             write_file(e, "from exe");
         },
         "from exe"},
        {"only a directory", [&] { fs::create_directories(r); }, ""},
        {"none", [] {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For a symbolic link remove_all deletes the link and not its target, so the files under
        // elsewhere survive from case to case.
        for (const auto& p : candidates()) fs::remove_all(p);
        fs::remove_all(home.path() / ".local");
        c.arrange();
        auto done = set_overlay_layer(true, candidates());
        if (c.copied.empty()) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(),
                      (tavro::CommandError{"voice.error.overlay_layer",
                                           "libtavro_overlay_vulkan.so is not in this build"}));
            // A refusal has to come before any directory is made, so a failed attempt leaves no
            // trace.
            EXPECT_FALSE(fs::exists(home_layer_dir()));
        } else {
            ASSERT_TRUE(done) << done.error().text();
            EXPECT_EQ(read_file(home_layer_dir() / "libtavro_overlay_vulkan.so"), c.copied);
        }
    }
    // With no candidates at all the call is refused as well, even though the last cases left
    // nothing to find either.
    EXPECT_FALSE(set_overlay_layer(true, {}));
}

TEST_F(Layer, OffRemovesBoth) {
    write_file(candidates()[0], "lib");
    ASSERT_TRUE(set_overlay_layer(true, candidates()));
    const auto dir = home_layer_dir();
    ASSERT_TRUE(set_overlay_layer(false, candidates()));
    EXPECT_TRUE(entries(dir).empty());
    // Only the two files go; the directory stays, as other programs' layers may share it.
    EXPECT_TRUE(fs::is_directory(dir));
    // Twice in a row, and with nothing ever installed.
    EXPECT_TRUE(set_overlay_layer(false, candidates()));
    fs::remove_all(home.path() / ".local");
    EXPECT_TRUE(set_overlay_layer(false, candidates()));
    // The library alone is removed too.
    write_file(dir / "libtavro_overlay_vulkan.so", "lib");
    // No manifest exists at this point, so its absence must not stop the library from being
    // removed.
    ASSERT_TRUE(set_overlay_layer(false, candidates()));
    EXPECT_FALSE(fs::exists(dir / "libtavro_overlay_vulkan.so"));
}

TEST_F(Layer, Failures) {
    write_file(candidates()[0], "lib");
    const auto dir = home_layer_dir();
    // The ASSERT inside returns from this lambda only, so the test carries on with its next step
    // after a failure. Both the code and the full text are compared.
    auto fails = [&](bool enabled, const std::string& message) {
        auto r = set_overlay_layer(enabled, candidates());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "voice.error.overlay_layer");
        EXPECT_EQ(r.error().text(), message);
    };
    {
        SCOPED_TRACE("a manifest that cannot be removed stops before the library");
        // Creating a file below the manifest's name turns that name into a non-empty directory.
        // Unlike permission bits, this obstacle also holds when the tests run as root.
        write_file(dir / "VkLayer_tavro_overlay.json" / "x", "in the way");
        write_file(dir / "libtavro_overlay_vulkan.so", "lib");
        fails(false, (dir / "VkLayer_tavro_overlay.json").string() + ": Is a directory");
        // The manifest is removed first, so a failure there leaves the library it refers to in
        // place.
        EXPECT_TRUE(fs::exists(dir / "libtavro_overlay_vulkan.so"));
        SCOPED_TRACE("the manifest cannot be written; the library copy stays");
        // Deleting the old copy first means that the "lib" read below can only come from the new
        // call, which shows that the library is copied before the manifest is written.
        fs::remove(dir / "libtavro_overlay_vulkan.so");
        fails(true, "writing the manifest: Is a directory");
        EXPECT_EQ(read_file(dir / "libtavro_overlay_vulkan.so"), "lib");
        fs::remove_all(dir);
    }
    {
        SCOPED_TRACE("the library cannot be replaced");
        write_file(dir / "libtavro_overlay_vulkan.so" / "x", "in the way");
        fails(true, "copying the layer: Is a directory");
        // Since the library goes first, its failure must leave no manifest pointing at a library
        // that was not installed.
        EXPECT_FALSE(fs::exists(dir / "VkLayer_tavro_overlay.json"));
        // Only the obstructing directory remains, so the failed copy left no temporary file
        // behind.
        EXPECT_EQ(Layer::entries(dir), std::vector<std::string>{"libtavro_overlay_vulkan.so"});
        fs::remove_all(home.path() / ".local");
    }
    {
        SCOPED_TRACE("the layer directory cannot be made");
        // A regular file stands where a parent directory is needed, so creating implicit_layer.d
        // beneath it fails with "Not a directory".
        write_file(home.path() / ".local/share/vulkan", "a file");
        fails(true, dir.string() + ": Not a directory");
        fs::remove_all(home.path() / ".local");
    }
    {
        SCOPED_TRACE("no data directory");
        ::unsetenv("HOME");
        // SetUp cleared XDG_DATA_HOME, so with HOME gone too there is no base path, and both
        // switching on and switching off must report it.
        fails(true, "data dir: unknown path");
        fails(false, "data dir: unknown path");
        ::setenv("XDG_DATA_HOME", "not/absolute", 1);
        fails(true, "data dir: unknown path");
    }
}

// What the Vulkan loader reports about the installed layer.
std::string loader_report(const fs::path& home_dir, const fs::path& data_dir,
                          const std::string& extra = "") {
    // The variables are set for the child alone. The paths stand in single quotes, so they must
    // not contain one themselves. Naming a single driver file keeps the result independent of the
    // machine's graphics card. The loader writes its debug text to standard error, which Child
    // sends to /dev/null, so the shell command redirects it into the pipe.
    const std::string cmd = "env HOME='" + home_dir.string() + "' XDG_DATA_HOME='" +
                            data_dir.string() + "' XDG_CACHE_HOME='" + home_dir.string() +
                            "' VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json "
                            "VK_LOADER_DEBUG=layer " +
                            extra + " vulkaninfo --summary 2>&1";
    overlay_test::Child child({"sh", "-c", cmd});
    std::string out;
    while (auto line = child.out().next()) out += *line;
    // The output is read to its end before waiting, because a child blocked on a full pipe would
    // never exit. A failure prints at most the last 4000 characters: 10000 characters are cut from
    // offset 6000.
    EXPECT_EQ(child.wait(), 0) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    return out;
}

TEST_F(Layer, TheVulkanLoaderTakesTheInstalledLayerUp) {
    // The install script provides both.
    ASSERT_EQ(std::system("command -v vulkaninfo >/dev/null 2>&1"), 0) << "vulkaninfo is missing";
    ASSERT_TRUE(fs::exists("/usr/share/vulkan/icd.d/lvp_icd.x86_64.json")) << "lavapipe is missing";
    const fs::path data = home.path() / "data";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ASSERT_TRUE(set_overlay_layer(true, {fs::path(tavro::testing::tree_path(STANDIN_LAYER))}));
    // The "./" is deliberate: the loader joins the manifest's directory and its library_path
    // without tidying the result, and the search below is for the exact text.
    const std::string library =
        (data / "vulkan/implicit_layer.d/./libtavro_overlay_vulkan.so").string();
    const std::string on = loader_report(home.path(), data);
    EXPECT_NE(on.find("Insert instance layer \"VK_LAYER_TAVRO_overlay\" (" + library + ")"),
              std::string::npos);
    EXPECT_NE(on.find("VK_LAYER_TAVRO_overlay      Tavro voice overlay"), std::string::npos);
    // The manifest's disable variable keeps it out.
    const std::string disabled = loader_report(home.path(), data, "DISABLE_TAVRO_OVERLAY=1");
    // Only the insertion message is ruled out, as the loader may still mention a layer it found
    // and then disabled. After removal, further down, the name must not appear at all.
    EXPECT_EQ(disabled.find("Insert instance layer \"VK_LAYER_TAVRO_overlay\""), std::string::npos);

    // Switching off needs no candidates, since it only deletes installed files.
    ASSERT_TRUE(set_overlay_layer(false, {}));
    const std::string off = loader_report(home.path(), data);
    EXPECT_EQ(off.find("VK_LAYER_TAVRO_overlay"), std::string::npos);
}

}  // namespace

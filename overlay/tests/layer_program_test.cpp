// The layer with the program: ipc-probe installs it ("voice_overlay_set_layer") and
// publishes overlay states ("voice_overlay_publish") on its socket; vkcube and the present
// harness are the games, on lavapipe under Xvfb.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "base/testing/tree_path.hpp"
#include "overlay/layout.hpp"
#include "overlay/records.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavro::overlay;
using namespace std::chrono_literals;

// Drives ipc-probe and real Vulkan games through shell commands and judges them by exit status,
// captured output and a raw frame dump. One test switches the layer on and off and reads the
// loader's log to see whether vkcube took it up. The other keeps a probe running on a FIFO,
// publishes a call and compares the dumped pixels with the rectangle layout_panel gives for the
// same state. Probe and game share one temporary home, so the layer must be enabled there before a
// game starts.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class WithProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(home.path() / "run");
        fs::permissions(home.path() / "run", fs::perms::owner_all);
    }
    // The prefix of a command line, ending in a space so that callers can append further
    // assignments or the command itself. With XDG_DATA_HOME unset, the Vulkan loader looks under
    // HOME for implicit layers; the driver variable pins the run to lavapipe whatever GPU the
    // machine has.
    std::string env() const {
        const std::string h = home.path().string();
        return "env -u XDG_DATA_HOME -u VK_INSTANCE_LAYERS -u DISPLAY HOME='" + h +
               "' XDG_CACHE_HOME='" + h + "/cache' XDG_RUNTIME_DIR='" + h +
               "/run' VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json ";
    }
    // Runs ipc-probe over the given command lines; its output.
    std::string probe(const std::string& lines) {
        const fs::path in = home.path() / "probe.in";
        const fs::path out = home.path() / "probe.out";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the shell opens it.
        std::ofstream(in) << lines;
        const std::string cmd = "cd '" + home.path().string() + "' && " + env() + "timeout 120 '" +
                                tavro::testing::tree_path(IPC_PROBE) + "' < '" + in.string() +
                                "' > '" + out.string() + "' 2>/dev/null";
        // A probe that hangs fails here too, since timeout then exits with 124. The check doesn't
        // stop the test, so the output is still returned for the caller's message.
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return read_file(out);
    }
    // A game's run: its standard error (and output, after it).
    std::string game(const std::string& extra_env, const std::string& command,
                     const std::string& input = "") {
        // Numbers the runs within the process, so a test's second game writes its own files
        // instead of overwriting the first one's.
        static int n = 0;
        const std::string base = (home.path() / ("game" + std::to_string(++n))).string();
        std::ofstream(base + ".in") << input;
        const std::string cmd = "cd '" + home.path().string() + "' && " + env() + extra_env +
                                " timeout 300 xvfb-run -a " + command + " < '" + base + ".in' > '" +
                                base + ".out' 2> '" + base + ".err'";
        // Kept, not checked: each caller decides whether the exit status matters.
        status = std::system(cmd.c_str());
        return read_file(base + ".err") + read_file(base + ".out");
    }

    tavro::testing::TempDir home{"layer-program"};
    int status = -1;
};

// Counts matches that don't overlap; re is only referred to by the iterator, so it must outlive
// the count.
int count_matches(const std::string& text, const std::regex& re) {
    return static_cast<int>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

TEST_F(WithProgram, VkcubeTakesUpTheInstalledLayer) {
    const std::string on =
        probe("{\"cmd\":\"voice_overlay_set_layer\",\"args\":{\"enabled\":true}}\n");
    EXPECT_NE(on.find("\"ok\":null"), std::string::npos) << on;
    const fs::path manifest =
        home.path() / ".local/share/vulkan/implicit_layer.d/VkLayer_tavro_overlay.json";
    ASSERT_TRUE(fs::exists(manifest));

    // The run length and the pattern below belong together: 600 frames are asked for, and exactly
    // one report over 600 frames must appear.
    std::string log = game("VK_LOADER_DEBUG=layer TAVRO_OVERLAY_COST=1", "vkcube --c 600");
    EXPECT_EQ(status, 0);
    EXPECT_NE(log.find("Insert instance layer \"VK_LAYER_TAVRO_overlay\""), std::string::npos);
    EXPECT_NE(log.find(manifest.string()), std::string::npos);
    const std::regex cost(
        "\\[tavro overlay\\] cost over 600 frames · draw p50 [0-9]+ p95 [0-9]+ p99 [0-9]+ max "
        "[0-9]+ µs · frame p50 [0-9]+ p95 [0-9]+ p99 [0-9]+ µs\n");
    EXPECT_EQ(count_matches(log, cost), 1) << log.substr(0, 4000);

    // The manifest is still installed here, so the checks look for the library being loaded and
    // inserted, not for the layer's bare name. After the switch-off below, even the name must be
    // absent.
    log = game("VK_LOADER_DEBUG=layer DISABLE_TAVRO_OVERLAY=1", "vkcube --c 30");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(log.find("Loading layer library " + manifest.parent_path().string()),
              std::string::npos);
    EXPECT_EQ(log.find("Insert instance layer \"VK_LAYER_TAVRO_overlay\""), std::string::npos);

    log = game("", "vkcube --validate --c 100");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(log.find("VUID"), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find("Validation"), std::string::npos);
    EXPECT_EQ(log.find("VALIDATION"), std::string::npos);

    const std::string off =
        probe("{\"cmd\":\"voice_overlay_set_layer\",\"args\":{\"enabled\":false}}\n");
    EXPECT_NE(off.find("\"ok\":null"), std::string::npos) << off;
    log = game("VK_LOADER_DEBUG=layer", "vkcube --c 10");
    EXPECT_EQ(log.find("VK_LAYER_TAVRO_overlay"), std::string::npos);
}

// Ada is the muted self at azimuth 0, Grace speaks at 90 and Lin sits at 180. Arranging is on
// because the test looks for the arrange outline.
OverlayState published_state() {
    OverlayState s;
    s.in_call = true;
    s.arranging = true;
    const char* names[] = {"Ada", "Grace", "Lin"};
    for (int i = 0; i < 3; ++i) {
        OverlayParticipant p;
        p.name = names[i];
        p.speaking = i == 1;
        p.level = 0.6f;
        p.is_self = i == 0;
        p.muted = i == 0;
        p.azimuth = 90.0f * static_cast<float>(i);
        s.participants.push_back(p);
    }
    return s;
}

TEST_F(WithProgram, PublishedStateIsDrawnOverTheGame) {
    ASSERT_NE(probe("{\"cmd\":\"voice_overlay_set_layer\",\"args\":{\"enabled\":true}}\n")
                  .find("\"ok\":null"),
              std::string::npos);
    // The program stays up, fed through a pipe, until the game's script ends it.
    const fs::path fifo = home.path() / "probe.fifo";
    const fs::path pid = home.path() / "probe.pid";
    const fs::path out = home.path() / "probe-live.out";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The inner script receives the probe, FIFO, output and pid paths as $0 to $3. The ampersand
    // lets std::system return while the background job still waits for the FIFO's writer.
    const std::string start = "cd '" + home.path().string() + "' && " + env() +
                              "sh -c '\"$0\" < \"$1\" > \"$2\" 2>/dev/null & echo $! > \"$3\"' '" +
                              tavro::testing::tree_path(IPC_PROBE) + "' '" + fifo.string() + "' '" +
                              out.string() + "' '" + pid.string() + "'";
    ASSERT_EQ(std::system(start.c_str()), 0);
    // This open blocks until the probe's side opens the FIFO for reading. Holding w open keeps the
    // probe from seeing the end of its input.
    const int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    const OverlayState state = published_state();
    std::string line = "{\"cmd\":\"voice_overlay_publish\",\"args\":{\"state\":";
    append_overlay_state(line, state);
    line += "}}\n";
    ASSERT_EQ(::write(w, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    const auto limit = std::chrono::steady_clock::now() + 120s;
    // The game starts only once the publish has been answered; the read after the loop tells an
    // answer from a timeout.
    while (read_file(out).find("\"seq\":0") == std::string::npos &&
           std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(read_file(out).find("\"seq\":0"), std::string::npos);

    const int width = 640;
    const int height = 360;
    const fs::path shot = home.path() / "shot.raw";
    // The order matters: the frame is dumped while the HUD shows, then the probe is killed and the
    // picture must become clear again. Closing w earlier could end the probe before the dump.
    const std::string answers = game(
        "",
        std::string("'") + tavro::testing::tree_path(HARNESS) + "' --size 640x360 --clear 20,40,60",
        "await-hud 20000\ndump " + shot.string() + "\nrun kill $(cat '" + pid.string() +
            "')\nawait-clear 20000\nquit\n");
    ::close(w);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(count_matches(answers, std::regex("(^|\n)ok [0-9]+\n")), 2) << answers;

    // Every pixel outside the panel's rectangle is the game's own.
    const auto layout = layout_panel(state, width, height, false);
    ASSERT_TRUE(layout);
    const std::string px = read_file(shot);
    ASSERT_EQ(px.size(), static_cast<std::size_t>(width * height * 4));
    // Pixels are stored blue, green, red and one more byte; this returns red, green, blue. Pixel
    // (1, 1) starts at byte (640 + 1) * 4 = 2564. The unsigned cast keeps values above 127 from
    // turning negative.
    const auto at = [&](int x, int y) {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
        return std::array<int, 3>{static_cast<unsigned char>(px[i + 2]),
                                  static_cast<unsigned char>(px[i + 1]),
                                  static_cast<unsigned char>(px[i])};
    };
    // Rounds outward and adds two pixels for soft edges. An x of 10.4 with a width of 100 gives x0
    // = 8 and x1 = 113, with x1 itself outside.
    const int x0 = static_cast<int>(std::floor(layout->x)) - 2;
    const int y0 = static_cast<int>(std::floor(layout->y)) - 2;
    const int x1 = static_cast<int>(std::ceil(layout->x + layout->width)) + 2;
    const int y1 = static_cast<int>(std::ceil(layout->y + layout->height)) + 2;
    int outside_changed = 0;
    int inside_changed = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool clear = at(x, y) == std::array<int, 3>{20, 40, 60};
            const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
            (inside ? inside_changed : outside_changed) += clear ? 0 : 1;
        }
    EXPECT_EQ(outside_changed, 0);
    EXPECT_GT(inside_changed, 0);
    // The arrange outline, (90, 217, 115) at 200/255 over the panel, runs along the
    // rectangle's top edge.
    const int mid = static_cast<int>(layout->x + layout->width / 2);
    int green = 0;
    // Five rows reach from two above the rounded top edge to two below it, so the outline is found
    // despite rounding.
    for (int y = y0; y < y0 + 5; ++y) {
        const auto c = at(mid, y);
        // Over black the outline blends to about (71, 170, 90), which passes all three tests; the
        // clear colour's green of 40 fails the first.
        if (c[1] > 120 && c[1] > c[0] + 50 && c[1] > c[2] + 30) ++green;
    }
    EXPECT_GT(green, 0);
}

}  // namespace

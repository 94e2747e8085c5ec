// The layer in real Vulkan processes: the present harness as the game on lavapipe under
// Xvfb, the loader finding the layer through an implicit manifest, the validation layer
// or the failure layer below it.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vulkan/vulkan.h>

#include "base/testing/temp_dir.hpp"
#include "base/testing/tree_path.hpp"
#include "overlay/records.hpp"
#include "overlay/socket.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}
int count_of(const std::vector<std::string>& lines, const std::string& line) {
    int n = 0;
    for (const auto& l : lines) n += l == line ? 1 : 0;
    return n;
}
int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

struct GameRun {
    int status = -1;
    std::vector<std::string> out;
    std::vector<std::string> err;
    bool mentions(const std::string& s) const {
        for (const auto* v : {&out, &err})
            for (const auto& l : *v)
                if (l.find(s) != std::string::npos) return true;
        return false;
    }
};

// Plays the program's part on the overlay socket: every layer that connects gets the
// state line, and the connection stays open.
class StateServer {
  public:
    StateServer(const std::string& path, const tavro::overlay::OverlayState& state)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        thread_ = std::thread([this, line = tavro::overlay::serialize_overlay_line(state)] {
            for (;;) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;  // shut down
                [[maybe_unused]] const ssize_t n =
                    ::send(c, line.data(), line.size(), MSG_NOSIGNAL);
                clients_.push_back(c);
            }
        });
    }
    ~StateServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        for (int c : clients_) ::close(c);
    }

  private:
    int fd_;
    std::vector<int> clients_;
    std::thread thread_;
};

// The program as it publishes: each layer that connects gets the state line at once,
// then again every period_ms, or as fast as it reads with a period of 0 (a flood).
class PublishingServer {
  public:
    PublishingServer(const std::string& path, const tavro::overlay::OverlayState& state,
                     int period_ms)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)),
          stop_(::eventfd(0, EFD_CLOEXEC)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        thread_ =
            std::thread([this, period_ms, line = tavro::overlay::serialize_overlay_line(state)] {
                serve(line, period_ms);
            });
    }
    ~PublishingServer() {
        const std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(fd_);
        ::close(stop_);
    }
    long lines_sent() const { return sent_.load(); }

  private:
    struct Client {
        int fd;
        std::string pending;
    };
    void serve(const std::string& line, int period_ms) {
        const bool flood = period_ms == 0;
        std::vector<Client> clients;
        // Sends what is pending as far as the socket takes it (in a flood, one more line
        // once it is all out); false when the layer's end is gone.
        const auto push = [&](Client& c) {
            if (c.pending.empty()) return true;
            while (!c.pending.empty()) {
                const ssize_t n =
                    ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
                c.pending.erase(0, static_cast<std::size_t>(n));
            }
            ++sent_;
            if (flood) c.pending = line;
            return true;
        };
        const auto period = std::chrono::milliseconds(period_ms);
        auto next = std::chrono::steady_clock::now() + period;
        for (;;) {
            std::vector<pollfd> fds{{stop_, POLLIN, 0}, {fd_, POLLIN, 0}};
            for (const Client& c : clients)
                fds.push_back({c.fd, static_cast<short>(c.pending.empty() ? 0 : POLLOUT), 0});
            int timeout = -1;
            if (!flood) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    next - std::chrono::steady_clock::now());
                timeout = static_cast<int>(std::max<long>(0, left.count()));
            }
            const int n = ::poll(fds.data(), fds.size(), timeout);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || fds[0].revents != 0) break;
            const bool due = !flood && std::chrono::steady_clock::now() >= next;
            if (due) next = std::chrono::steady_clock::now() + period;
            std::vector<Client> kept;
            for (std::size_t i = 0; i < clients.size(); ++i) {
                Client& c = clients[i];
                if (due) c.pending += line;
                const bool gone = (fds[i + 2].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
                if (gone || ((due || fds[i + 2].revents != 0) && !push(c))) {
                    ::close(c.fd);
                    continue;
                }
                kept.push_back(std::move(c));
            }
            clients = std::move(kept);
            if (fds[1].revents != 0) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c >= 0) {
                    clients.push_back({c, line});
                    if (!push(clients.back())) {
                        ::close(c);
                        clients.pop_back();
                    }
                }
            }
        }
        for (const Client& c : clients) ::close(c.fd);
    }

    int fd_;
    int stop_;
    std::atomic<long> sent_{0};
    std::thread thread_;
};

tavro::overlay::OverlayState a_call() {
    tavro::overlay::OverlayState s;
    s.in_call = true;
    s.arranging = true;
    for (const char* name : {"Ada", "Grace", "Lin"}) {
        tavro::overlay::OverlayParticipant p;
        p.name = name;
        p.level = 0.5f;
        p.azimuth = 30.0f;
        s.participants.push_back(p);
    }
    s.loss_percent = 1;
    s.rtt_ms = 40;
    return s;
}

// A home with the layer installed as the program installs it.
class VulkanLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path dir = home.path() / ".local/share/vulkan/implicit_layer.d";
        fs::create_directories(dir);
        fs::copy_file(tavro::testing::tree_path(TAVRO_LAYER_LIBRARY),
                      dir / "libtavro_overlay_vulkan.so");
        std::ofstream(dir / "VkLayer_tavro_overlay.json")
            << "{\"file_format_version\": \"1.2.0\", \"layer\": {\"name\": "
               "\"VK_LAYER_TAVRO_overlay\", \"type\": \"GLOBAL\", \"library_path\": "
               "\"./libtavro_overlay_vulkan.so\", \"api_version\": \"1.3.290\", "
               "\"implementation_version\": \"1\", \"description\": \"overlay\", \"functions\": "
               "{\"vkNegotiateLoaderLayerInterfaceVersion\": "
               "\"vkNegotiateLoaderLayerInterfaceVersion\"}, \"disable_environment\": "
               "{\"DISABLE_TAVRO_OVERLAY\": \"1\"}}}\n";
        fs::create_directories(home.path() / "run");
        fs::permissions(home.path() / "run", fs::perms::owner_all);
    }

    // The start of a command line that runs in the home, with env (plus the home's).
    std::string in_home(const std::string& env) const {
        return "cd '" + home.path().string() +
               "' && env -u XDG_DATA_HOME -u VK_INSTANCE_LAYERS -u NODEVICE_SELECT HOME='" +
               home.path().string() + "' XDG_CACHE_HOME='" + home.path().string() +
               "/cache' XDG_RUNTIME_DIR='" + home.path().string() +
               "/run' VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json VK_LAYER_PATH='" +
               tavro::testing::tree_path(FAILURE_LAYER_DIR) + "' ASAN_OPTIONS=detect_leaks=0 " +
               env;
    }

    // The harness with args, fed script, in env (plus the home's); under Xvfb.
    GameRun harness(const std::string& args, const std::string& script,
                    const std::string& env = "") {
        static int n = 0;
        const fs::path base = home.path() / ("run" + std::to_string(++n));
        std::ofstream(base.string() + ".in") << script << "quit\n";
        const std::string cmd = in_home(env) + " timeout 300 xvfb-run -a '" +
                                tavro::testing::tree_path(HARNESS) + "' " + args + " < '" +
                                base.string() + ".in' > '" + base.string() + ".out' 2> '" +
                                base.string() + ".err'";
        GameRun r;
        r.status = std::system(cmd.c_str());
        r.out = lines_of(read_file(base.string() + ".out"));
        r.err = lines_of(read_file(base.string() + ".err"));
        return r;
    }

    tavro::testing::TempDir home{"layer-vulkan"};
};

const std::string kValidation = "VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation";

TEST_F(VulkanLayer, PresentsOfEveryShapeAreValidationClean) {
    const StateServer program(home.path().string() + "/run/tavro-voice-overlay.sock", a_call());
    struct Case {
        const char* args;
        const char* script;
    };
    // Each draws the call (the HUD shows) before its frames, except where no overlay fits.
    const Case cases[] = {
        {"--waits 0", "await-hud 20000\nframes 20\n"},
        {"--waits 1", "await-hud 20000\nframes 20\n"},
        {"--images 4", "await-hud 20000\nframes 20\n"},
        {"--swapchains 2", "await-hud 20000\nframes 20\n"},
        {"--images 3", "await-hud 20000\nframes 10\nrecreate\nframes 10\n"},
        {"--no-colour-usage", "frames 10\n"},
    };
    for (const auto& c : cases) {
        const GameRun r = harness(c.args, c.script, kValidation + " TAVRO_OVERLAY_COST=1");
        EXPECT_EQ(r.status, 0) << c.args;
        EXPECT_FALSE(r.mentions("Validation")) << c.args;
        EXPECT_FALSE(r.mentions("VUID")) << c.args;
        EXPECT_EQ(count_prefix(r.out, "ok"), count_prefix(lines_of(c.script), "")) << c.args;
        EXPECT_EQ(count_prefix(r.err, "[tavro overlay] could not"), 0) << c.args;
        EXPECT_EQ(count_prefix(r.err, "[tavro overlay] frame skipped"), 0) << c.args;
    }
    // The UI library wrote no settings or log file into the game's working directory.
    EXPECT_FALSE(fs::exists(home.path() / "imgui.ini"));
    EXPECT_FALSE(fs::exists(home.path() / "imgui_log.txt"));
}

TEST_F(VulkanLayer, FailuresBelowTheOverlayAreReportedAndPresentsGoOn) {
    const StateServer program(home.path().string() + "/run/tavro-voice-overlay.sock", a_call());
    const std::string failing = "VK_INSTANCE_LAYERS=VK_LAYER_TAVRO_failure FAILURE_LAYER_FAIL=";
    {
        const GameRun r = harness("", "frames 5\n", failing + "vkCreateRenderPass");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(count_of(r.err,
                           "[tavro overlay] could not build the renderer: render pass: "
                           "ERROR_OUT_OF_DEVICE_MEMORY"),
                  5);
        // Every present reached the driver and succeeded.
        EXPECT_EQ(count_prefix(r.out, "ok "), 1);
    }
    {
        // The overlay's second submission fails; the image's next frames are not held
        // up, and the game's semaphore is still waited on (validation watches).
        const GameRun r =
            harness("--waits 1", "await-hud 20000\nframes 12\n",
                    "VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation:VK_LAYER_TAVRO_failure "
                    "FAILURE_LAYER_FAIL=vkQueueSubmit FAILURE_LAYER_SUBMIT_FRAMES=2");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(
            count_of(r.err, "[tavro overlay] frame skipped: submit: ERROR_OUT_OF_DEVICE_MEMORY"),
            1);
        EXPECT_EQ(count_prefix(r.out, "ok "), 2);
        EXPECT_FALSE(r.mentions("VUID"));
    }
    {
        // A build failing late, 600 times over, leaves nothing behind.
        const GameRun r = harness("", "frames 600\n", failing + "vkCreateFence");
        EXPECT_EQ(count_prefix(r.err, "[tavro overlay] could not build the renderer: fence: "),
                  600);
        EXPECT_EQ(count_of(r.err, "[failure layer] live objects: 0"), 1);
    }
    {
        // Nor does an overlay that was built, used and released with the device.
        const GameRun r = harness("", "frames 30\nrecreate\nframes 30\n", failing);
        EXPECT_EQ(count_prefix(r.err, "[tavro overlay]"), 0);
        EXPECT_EQ(count_of(r.err, "[failure layer] live objects: 0"), 1);
    }
}

TEST_F(VulkanLayer, ImageIndexOutsideTheSwapchainIsPresentedUnchanged) {
    // The driver would not survive such a present: the failure layer below answers it.
    const GameRun r =
        harness("", "frames 2\nbad-index\nframes 2\n",
                "VK_INSTANCE_LAYERS=VK_LAYER_TAVRO_failure FAILURE_LAYER_CHECK_INDEX=1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count_of(r.err, "[tavro overlay] frame skipped: image index outside the swapchain"),
              1);
    ASSERT_EQ(r.out.size(), 3u);
    // The next layer's VK_ERROR_OUT_OF_DATE_KHR reaches the game unchanged.
    EXPECT_EQ(r.out[1], "present 3: " + std::to_string(VK_ERROR_OUT_OF_DATE_KHR));
    EXPECT_EQ(r.out[2].rfind("ok ", 0), 0u);
}

TEST_F(VulkanLayer, WithoutACallThePictureIsTheGamesOwn) {
    const fs::path dump = home.path() / "pixels.raw";
    const GameRun r =
        harness("--size 320x200 --clear 200,100,50", "frames 3\ndump " + dump.string() + "\n");
    ASSERT_EQ(r.status, 0);
    const std::string pixels = read_file(dump);
    ASSERT_EQ(pixels.size(), 320u * 200u * 4u);
    int other = 0;
    for (std::size_t i = 0; i < pixels.size(); i += 4)
        if (static_cast<unsigned char>(pixels[i]) != 50 ||
            static_cast<unsigned char>(pixels[i + 1]) != 100 ||
            static_cast<unsigned char>(pixels[i + 2]) != 200)
            ++other;
    EXPECT_EQ(other, 0);
}

// A game that ends its Vulkan and goes on running (a launcher probing the GPU, a renderer
// restart): the loader unloads the layer at the last vkDestroyInstance, and no thread of
// the layer may be left to run in its unmapped code. Twice in one process, with the
// program away (the reader waits between attempts), with it publishing now and then,
// and with a flood of lines. The run-on after each end covers three of the reader's
// retry periods: a reader left behind wakes within one.
TEST_F(VulkanLayer, AGameThatEndsItsVulkanAndRunsOnSurvives) {
    const std::string socket = home.path().string() + "/run/tavro-voice-overlay.sock";
    const std::string run_on = "idle " + std::to_string(3 * tavro::overlay::kOverlayRetryMs) + "\n";
    struct Case {
        const char* what;
        int period_ms;  // -1: no program
    };
    const Case cases[] = {
        {"no program", -1},
        {"the program publishing", tavro::overlay::kOverlayRetryMs},
        {"a flood of lines", 0},
    };
    for (const auto& c : cases) {
        std::unique_ptr<PublishingServer> program;
        if (c.period_ms >= 0)
            program = std::make_unique<PublishingServer>(socket, a_call(), c.period_ms);
        // With the program there, the HUD shows before each end: the reader is connected.
        const std::string draw = c.period_ms >= 0 ? "await-hud 20000\nframes 30\n" : "frames 30\n";
        const std::string script = draw + "shutdown\nthreads\n" + run_on + "init\n" + draw +
                                   "shutdown\nthreads\n" + run_on;
        const GameRun r = harness("", script, kValidation + " VK_LOADER_DEBUG=layer");
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(count_prefix(r.out, "ok"), count_prefix(lines_of(script), "")) << c.what;
        // Only the game's main thread is left once its Vulkan has ended.
        EXPECT_EQ(count_of(r.out, "ok threads 1"), 2) << c.what;
        EXPECT_FALSE(r.mentions("Validation Error")) << c.what;
        EXPECT_FALSE(r.mentions("VUID-")) << c.what;
        int unloads = 0;
        for (const auto& l : r.err)
            unloads += l.find("Unloading layer library") != std::string::npos &&
                       l.ends_with("/libtavro_overlay_vulkan.so");
        EXPECT_EQ(unloads, 2) << c.what;
        if (program) {
            EXPECT_GT(program->lines_sent(), 0) << c.what;
        }
        fs::remove(socket);
    }
}

// A game that keeps a second instance alive while it opens its X connection and makes
// its window, then the instance and surface it draws with. Twenty runs in a row on one X
// server, each its only client (the server resets when its last client leaves): no
// layer may touch the X server before the game does. Mesa's device selection layer,
// below the overlay, opens and closes an X connection of its own whenever an
// instance's devices are enumerated.
TEST_F(VulkanLayer, ASecondInstanceLeavesTheGamesXConnectionAlone) {
    const int runs = 20;
    const std::string base = (home.path() / "second").string();
    const std::string cmd =
        in_home("VK_LOADER_DEBUG=layer") + " timeout 300 xvfb-run -a sh -c 'for i in $(seq " +
        std::to_string(runs) + "); do \"$0\" > \"$1.$i.out\" 2> \"$1.$i.err\"; echo $? > " +
        "\"$1.$i.status\"; done' '" + tavro::testing::tree_path(SECOND_INSTANCE_GAME) + "' '" +
        base + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    int failed = 0;
    std::string failures;
    for (int i = 1; i <= runs; ++i) {
        const std::string run = base + "." + std::to_string(i);
        const std::string err = read_file(run + ".err");
        // Both layers were in the game's instances, Mesa's below the overlay.
        const auto chain = err.find("vkCreateInstance layer callstack setup to:");
        ASSERT_NE(chain, std::string::npos) << "run " << i;
        const auto ours = err.find("VK_LAYER_TAVRO_overlay", chain);
        const auto mesa = err.find("VK_LAYER_MESA_device_select", chain);
        EXPECT_NE(ours, std::string::npos) << "run " << i;
        EXPECT_NE(mesa, std::string::npos) << "run " << i;
        EXPECT_LT(ours, mesa) << "run " << i;
        const std::string status = read_file(run + ".status");
        if (status == "0\n") continue;
        ++failed;
        failures += "run " + std::to_string(i) + " (status " + status.substr(0, status.find('\n')) +
                    "): " + read_file(run + ".out");
    }
    EXPECT_EQ(failed, 0) << failures;
}

}  // namespace

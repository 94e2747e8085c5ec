// bench-overlay: what the in-game overlay costs a game. Runs the present harness at
// 1280x720 on lavapipe under Xvfb twice, as child processes: once with the layer drawing
// a call of eight (served on the overlay socket by this process) and once with the layer
// disabled (DISABLE_TAVRO_OVERLAY=1), and compares their frame times.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/testing/temp_dir.hpp"
#include "base/testing/tree_path.hpp"
#include "overlay/records.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavro::overlay;

// Frames run before the measured ones. They get their own command in the script, so their timing
// arrives on a separate line that run() skips.
constexpr int kWarmUp = 60;
constexpr int kFrames = 600;

// A fixed state, so each connection is sent the same work. Players 1, 4 and 7 speak, levels climb
// from 0 to 0.7, and the azimuths go round the circle in steps of 45 degrees up to 315.
OverlayState call_of_eight() {
    OverlayState s;
    s.in_call = true;
    for (int i = 0; i < 8; ++i) {
        OverlayParticipant p;
        p.name = "Player " + std::to_string(i + 1);
        p.level = 0.1f * static_cast<float>(i);
        p.speaking = i % 3 == 0;
        p.is_self = i == 0;
        p.azimuth = 45.0f * static_cast<float>(i);
        s.participants.push_back(p);
    }
    s.loss_percent = 2;
    s.rtt_ms = 48;
    return s;
}

// Serves the state line to every layer that connects, and keeps the connections open.
void serve(const std::string& path) {
    // Close-on-exec keeps the socket out of the shell and harness that run() starts.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // Listening begins before serve returns, so a layer that connects early waits in the backlog
    // instead of being refused.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
        return;
    const std::string line = serialize_overlay_line(call_of_eight());
    // The thread outlives this call, so it holds its own copies of the descriptor and the line. It
    // is detached and runs until the process exits.
    std::thread([fd, line] {
        for (;;) {
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // MSG_NOSIGNAL matters because a harness that has already gone would otherwise end
            // this process with SIGPIPE.
            [[maybe_unused]] const ssize_t n = ::send(c, line.data(), line.size(), MSG_NOSIGNAL);
        }
    }).detach();
}

struct Result {
    double frame_ms = 0;
    std::optional<std::string> cost_line;
};

// Runs the harness once with its streams redirected to files in home, then reads the figures from
// them. env is pasted in as one more assignment for the env command. Returns nothing if the
// command fails or prints fewer than two ok lines.
std::optional<Result> run(const fs::path& home, const std::string& env) {
    const fs::path in = home / "script";
    std::ofstream(in) << "frames " << kWarmUp << "\nframes " << kFrames << "\nquit\n";
    const fs::path out = home / "out";
    const fs::path err = home / "err";
    // The Vulkan loader looks for implicit layers under HOME once XDG_DATA_HOME is unset, so it
    // finds the manifest main() wrote. XDG_RUNTIME_DIR leads to the directory of the served
    // socket. Paths sit in single quotes and so must not contain one.
    const std::string cmd =
        "cd '" + home.string() + "' && env -u XDG_DATA_HOME -u VK_INSTANCE_LAYERS HOME='" +
        home.string() + "' XDG_CACHE_HOME='" + home.string() + "/cache' XDG_RUNTIME_DIR='" +
        home.string() +
        "/run' VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json "
        "TAVRO_OVERLAY_COST=1 " +
        env + " xvfb-run -a '" + tavro::testing::tree_path(HARNESS) + "' --size 1280x720 < '" +
        in.string() + "' > '" + out.string() + "' 2> '" + err.string() + "'";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    Result r;
    std::ifstream o(out);
    std::string line;
    int n = 0;
    // The counter moves on ok lines only: the first belongs to the warm-up, the second to the
    // measured frames. "ok 1.25" gives 1.25.
    while (std::getline(o, line))
        if (line.rfind("ok ", 0) == 0 && ++n == 2) r.frame_ms = std::stod(line.substr(3));
    std::ifstream e(err);
    // Later cost lines replace earlier ones, so the last one is kept.
    while (std::getline(e, line))
        if (line.rfind("[tavro overlay] cost over", 0) == 0) r.cost_line = line;
    if (n < 2) return std::nullopt;
    return r;
}

// The value after `key ` in the cost line's draw part.
std::optional<long> figure(const std::string& line, const std::string& key) {
    const auto draw = line.find(" draw ");
    if (draw == std::string::npos) return std::nullopt;
    // The search starts at the space before "draw", so the same key earlier in the line is passed
    // over. In " draw p50 120" the match " p50 " is the key's 3 characters plus 2 spaces, and atol
    // reads 120 from there.
    const auto at = line.find(" " + key + " ", draw);
    if (at == std::string::npos) return std::nullopt;
    return std::atol(line.c_str() + at + key.size() + 2);
}

}  // namespace

int main() {
    tavro::testing::TempDir home("bench-overlay");
    const fs::path layers = home.path() / ".local/share/vulkan/implicit_layer.d";
    fs::create_directories(layers);
    fs::copy_file(tavro::testing::tree_path(LAYER_LIBRARY), layers / "libtavro_overlay_vulkan.so");
    // The library path is relative to the manifest, which is why the library is copied beside it.
    std::ofstream(layers / "VkLayer_tavro_overlay.json")
        << "{\"file_format_version\": \"1.2.0\", \"layer\": {\"name\": \"VK_LAYER_TAVRO_overlay\", "
           "\"type\": \"GLOBAL\", \"library_path\": \"./libtavro_overlay_vulkan.so\", "
           "\"api_version\": \"1.3.290\", \"implementation_version\": \"1\", \"description\": "
           "\"overlay\", \"functions\": {\"vkNegotiateLoaderLayerInterfaceVersion\": "
           "\"vkNegotiateLoaderLayerInterfaceVersion\"}, \"disable_environment\": "
           "{\"DISABLE_TAVRO_OVERLAY\": \"1\"}}}\n";
    fs::create_directories(home.path() / "run");
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    // Must come before the first run, and after the run directory exists, since bind creates the
    // socket file there.
    serve((home.path() / "run" / "tavro-voice-overlay.sock").string());

    // Both runs share the same home and socket; only the disabling variable differs.
    const auto with = run(home.path(), "");
    const auto without = run(home.path(), "DISABLE_TAVRO_OVERLAY=1");
    if (!with || !without) {
        std::fprintf(stderr, "bench-overlay: the harness did not run\n");
        return 1;
    }
    std::printf("frame time with overlay: %.3f ms\n", with->frame_ms);
    std::printf("frame time without overlay: %.3f ms\n", without->frame_ms);
    // With 2.5 ms against 2.0 ms this prints 0.500 added, and the ratio below is 0.800; a ratio
    // under 1 means the overlay costs time.
    std::printf("overlay added per frame: %.3f ms\n", with->frame_ms - without->frame_ms);
    std::printf("ratio frame time: %.3f\n", without->frame_ms / with->frame_ms);
    if (with->cost_line) {
        if (auto p50 = figure(*with->cost_line, "p50")) std::printf("draw p50: %ld us\n", *p50);
        if (auto p99 = figure(*with->cost_line, "p99")) std::printf("draw p99: %ld us\n", *p99);
    }
    return 0;
}

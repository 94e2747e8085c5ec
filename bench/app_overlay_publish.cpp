// Main-thread cost of publishing the overlay:
// - a 12-person state published to 4 connected layers (each a real Unix socket drained by
//   a reader thread): the hub's broadcast alone, and the whole publishing command body
//   (reading the page's JSON state, broadcasting, relaying to the absent window);
// - one frame publication to the desktop overlay window (fake desktop backend: layout,
//   sizing, placing, the frame event to the window's page).
// Goals: 50 us and 200 us of main-thread time.

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <base/testing/temp_dir.hpp>
#include <desktop/testing/fake.hpp>
#include <overlay/records.hpp>

#include "tavro/app_context.hpp"
#include "tavro/shell.hpp"
#include "tavro/voice/overlay.hpp"

namespace {

using tavro::desktop::Json;
using tavro::overlay::OverlayState;

OverlayState twelve_people() {
    OverlayState s;
    s.in_call = true;
    for (int i = 0; i < 12; ++i) {
        tavro::overlay::OverlayParticipant p;
        p.name = "Participant " + std::to_string(i + 1) + " Ærø";
        p.level = 0.037f * static_cast<float>(i);
        p.speaking = i % 3 == 0;
        p.muted = i == 5;
        p.is_self = i == 0;
        p.azimuth = -135.0f + 22.5f * static_cast<float>(i % 8);
        s.participants.push_back(p);
    }
    s.loss_percent = 4;
    s.rtt_ms = 212;
    return s;
}

double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct Figures {
    std::vector<double> wall, cpu;
    void print(const char* name) {
        std::sort(wall.begin(), wall.end());
        std::sort(cpu.begin(), cpu.end());
        auto at = [](const std::vector<double>& v, double q) {
            return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
        };
        std::printf("%s median: %.2f us\n", name, at(wall, 0.5));
        std::printf("%s p99: %.2f us\n", name, at(wall, 0.99));
        std::printf("%s main-thread cpu median: %.2f us\n", name, at(cpu, 0.5));
    }
};

template <typename Fn>
Figures measure(int rounds, Fn fn) {
    Figures f;
    for (int i = 0; i < rounds; ++i) {
        const double c0 = thread_cpu_us();
        const auto t0 = std::chrono::steady_clock::now();
        fn(i);
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = thread_cpu_us();
        f.wall.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        f.cpu.push_back(c1 - c0);
        // The layers read between publishes, as they do at the page's pace.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return f;
}

}  // namespace

int main() {
    tavro::testing::TempDir dir("bench-overlay");
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    const OverlayState state = twelve_people();

    // Four layers on real sockets, read as fast as they come.
    tavro::voice::OverlayHub hub;
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 1;
        hub.admit(tavro::voice::OverlayClient(fds[0]));
        readers.emplace_back([fd = fds[1]] {
            char buf[65536];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
            ::close(fd);
        });
    }
    const int rounds = 5000;
    auto hub_only = measure(rounds, [&](int) { hub.broadcast(state); });
    if (hub.client_count() != 4) std::fprintf(stderr, "a layer fell behind and was dropped\n");
    hub_only.print("broadcast of 12 people to 4 layers");

    // The command body as the router runs it, over the application.
    tavro::desktop::FakeDesktop fake;
    auto b = tavro::make_builder(true);
    b.args({"/opt/tavro/tavro-desktop"});
    if (!fake.build(b, tavro::build_desktop_context())) return 1;
    fake.start();
    auto app_hub = tavro::voice::overlay_hub(fake.app);
    std::vector<int> layer_fds;
    for (int i = 0; i < 4; ++i) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 1;
        app_hub->admit(tavro::voice::OverlayClient(fds[0]));
        readers.emplace_back([fd = fds[1]] {
            char buf[65536];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
            ::close(fd);
        });
    }
    const Json page_state = Json::parse(tavro::overlay::serialize_overlay_line(state));
    auto command = measure(rounds, [&](int) {
        auto read = tavro::overlay::deserialize_overlay_value(page_state);
        if (!read) std::abort();
        app_hub->broadcast(*read);
        (void)tavro::voice::publish_overlay_frame(fake.app, *read);
    });
    command.print("publishing command, 12 people to 4 layers");

    // One frame publication to the open overlay window.
    tavro::desktop::WindowSettings w;
    w.label = "voice-overlay";
    if (!fake.app.create_window(w)) return 1;
    fake.drain();
    (void)fake.invoke("voice-overlay", "plugin:event|listen", Json{{"event", "overlay://frame"}});
    auto& page = fake.shared->windows["voice-overlay"];
    auto frame = measure(rounds, [&](int i) {
        if (!tavro::voice::publish_overlay_frame(fake.app, state)) std::abort();
        if (i % 256 == 0) page.delivered.clear();
    });
    frame.print("overlay frame publication");
    std::fflush(stdout);
    std::_Exit(0);
}

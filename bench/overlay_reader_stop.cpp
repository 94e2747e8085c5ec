// How long destroying a game's last Vulkan instance waits for the overlay's socket reader
// to stop: the reader paused between connection attempts, connected to a program that
// says nothing, and reading a flood of lines. Each figure is the median and the largest
// of the rounds, in microseconds.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "overlay/records.hpp"
#include "shared_state.hpp"

namespace {

using namespace tavro::overlay;
using namespace tavro::overlay::layer;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 20;

// Returns a listening socket, or -1 on failure. An existing file at the path is removed first,
// because bind refuses a name that is already there.
int listen_at(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
        return -1;
    return fd;
}

// The poll puts a limit on the wait, so a reader that never connects gives -1 instead of blocking
// the benchmark in accept.
int accept_within(int listener, int ms) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

bool wait_until(OverlayShared& shared, const std::function<bool(const OverlayState&)>& pred) {
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
        // The predicate runs under the lock, which is released at the end of the condition. The
        // reader can therefore update the state during the sleep.
        if (pred(*shared.state.lock())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The single participant is what the waits in main() look for: a list that is no longer empty
// shows that the reader has taken in a line.
OverlayState call_with(const std::string& name) {
    OverlayState s;
    s.in_call = true;
    OverlayParticipant p;
    p.name = name;
    s.participants.push_back(p);
    return s;
}

double stop_us(ReaderThread& r) {
    const auto start = Clock::now();
    r.stop();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Sorts its own copy. With 20 rounds the median is the eleventh smallest value.
void print(const char* what, std::vector<double> us) {
    if (us.empty()) {
        std::printf("%s: failed\n", what);
        return;
    }
    std::sort(us.begin(), us.end());
    std::printf("%s median: %.0f us\n", what, us[us.size() / 2]);
    std::printf("%s max: %.0f us\n", what, us.back());
}

}  // namespace

int main() {
    tavro::testing::TempDir dir("bench-reader-stop");
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    // This must be the socket name the reader looks for under XDG_RUNTIME_DIR, which is set before
    // the first reader starts.
    const std::string path = dir.file("tavro-voice-overlay.sock");

    std::vector<double> pause, silent, flood;
    // These rounds must come before listen_at, since a listening socket would let the reader
    // connect instead of pausing. Each round has a fresh state and reader.
    for (int i = 0; i < kRounds; ++i) {
        auto shared = std::make_shared<OverlayShared>();
        ReaderThread r;
        if (!r.start(shared)) return 1;
        // Nobody listens: well inside the reader's pause after its first attempt.
        std::this_thread::sleep_for(std::chrono::milliseconds(kOverlayRetryMs / 10));
        pause.push_back(stop_us(r));
    }
    const int listener = listen_at(path);
    if (listener < 0) return 1;
    for (int i = 0; i < kRounds; ++i) {
        auto shared = std::make_shared<OverlayShared>();
        ReaderThread r;
        if (!r.start(shared)) return 1;
        const int c = accept_within(listener, 20000);
        if (c < 0) return 1;
        const std::string line = serialize_overlay_line(call_with("quiet"));
        (void)!::send(c, line.data(), line.size(), MSG_NOSIGNAL);
        // Waiting for the line to show up in the state makes sure that the reader is past
        // connecting and has nothing left to read.
        if (!wait_until(*shared, [](const auto& s) { return !s.participants.empty(); })) return 1;
        // The connection stays open until the stop has been timed; closing it first would measure
        // a reader that has lost its peer.
        silent.push_back(stop_us(r));
        ::close(c);
    }
    for (int i = 0; i < kRounds; ++i) {
        auto shared = std::make_shared<OverlayShared>();
        ReaderThread r;
        if (!r.start(shared)) return 1;
        const int c = accept_within(listener, 20000);
        if (c < 0) return 1;
        std::thread sender([c] {
            const std::string line = serialize_overlay_line(call_with("flood"));
            // Sends until an error. Once the stopped reader's end is closed, send fails, and
            // MSG_NOSIGNAL makes that a return value rather than a fatal signal.
            while (::send(c, line.data(), line.size(), MSG_NOSIGNAL) > 0) {
            }
        });
        if (!wait_until(*shared, [](const auto& s) { return !s.participants.empty(); })) return 1;
        flood.push_back(stop_us(r));
        // Joining comes after the stop, which is what ends the sender, and before the close,
        // because the sender still uses the descriptor.
        sender.join();
        ::close(c);
    }
    ::close(listener);
    print("reader stop while paused between attempts", pause);
    print("reader stop on a silent connection", silent);
    print("reader stop in a flood of lines", flood);
    return 0;
}

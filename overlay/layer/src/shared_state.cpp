#include "shared_state.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "overlay/socket.hpp"

namespace tavro::overlay::layer {

namespace {

void store(OverlayShared& shared, OverlayState next) {
    auto guard = shared.state.lock();
    if (guard.poisoned()) return;
    *guard = std::move(next);
}

void sleep_monotonic_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

int connect_socket(const OverlaySocketLocation& loc) {
    const uid_t uid = ::geteuid();
    if (loc.private_dir && !check_private_dir(loc.dir, uid)) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (loc.path.size() + 1 > sizeof addr.sun_path || loc.path.find('\0') != std::string::npos)
        return -1;
    std::memcpy(addr.sun_path, loc.path.c_str(), loc.path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r != 0 || socket_peer_uid(fd) != uid) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Applies one line (its "\n" already removed); false ends the connection.
bool apply_line(OverlayShared& shared, std::string& line, bool ended) {
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLineBytes || !valid_utf8(line)) return false;
    auto parsed = deserialize_overlay_state(std::string_view(line));
    if (parsed) store(shared, std::move(*parsed));
    return true;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

bool read_overlay_connection(OverlayShared& shared) {
    const OverlaySocketLocation loc = overlay_socket_location();
    Fd fd(connect_socket(loc));
    if (fd.get() < 0) return false;
    char buf[8192];
    std::string line;
    for (;;) {
        const ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::size_t start = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
            if (buf[i] != '\n') continue;
            line.append(buf + start, i - start);
            start = i + 1;
            if (!apply_line(shared, line, true)) return true;
            line.clear();
        }
        line.append(buf + start, static_cast<std::size_t>(got) - start);
        if (line.size() > kMaxLineBytes + 1) return true;
    }
    // The last line of a stream that ends without "\n" still counts.
    if (!line.empty()) apply_line(shared, line, false);
    return true;
}

void ipc_reader_loop(std::shared_ptr<OverlayShared> shared) {
    for (;;) {
        read_overlay_connection(*shared);
        sleep_monotonic_ms(500);
        store(*shared, OverlayState{});
    }
}

bool start_reader_thread(std::shared_ptr<OverlayShared> shared) {
    try {
        std::thread(ipc_reader_loop, std::move(shared)).detach();
        return true;
    } catch (...) {
        return false;
    }
}

std::shared_ptr<OverlayShared> shared_state() {
    // The slot is never freed: the reader thread runs until the process ends.
    static std::once_flag once;
    static std::shared_ptr<OverlayShared>* slot = nullptr;
    std::call_once(once, [] {
        auto shared = std::make_shared<OverlayShared>();
        start_reader_thread(shared);
        slot = new std::shared_ptr<OverlayShared>(std::move(shared));
    });
    return *slot;
}

}  // namespace tavro::overlay::layer

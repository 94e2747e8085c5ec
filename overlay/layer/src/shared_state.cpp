#include "shared_state.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace tavro::overlay::layer {

namespace {

void store(OverlayShared& shared, OverlayState next) {
    auto guard = shared.state.lock();
    if (guard.poisoned()) return;
    *guard = std::move(next);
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

enum class Woken { timeout, stop, ready };

// Waits up to ms (-1: without end) for fd to be readable or closed, and for stop_fd; the
// stop signal wins. fd -1 waits for the stop signal alone.
Woken wait_for(int fd, int stop_fd, int ms) {
    pollfd p[2] = {{stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(p, fd >= 0 ? 2 : 1, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Woken::stop;  // nothing left to wait with: end as if told to
        if (n == 0) return Woken::timeout;
        if (p[0].revents != 0) return Woken::stop;
        return Woken::ready;
    }
}

bool stop_signalled(int stop_fd) {
    return wait_for(-1, stop_fd, 0) == Woken::stop;
}

// Connecting to a Unix socket never waits when the socket is non-blocking: it succeeds
// at once or fails (a full backlog included), and the next attempt follows the pause.
int connect_socket(const OverlaySocketLocation& loc) {
    const uid_t uid = ::geteuid();
    if (loc.private_dir && !check_private_dir(loc.dir, uid)) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (loc.path.size() + 1 > sizeof addr.sun_path || loc.path.find('\0') != std::string::npos)
        return -1;
    std::memcpy(addr.sun_path, loc.path.c_str(), loc.path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
    if (line.size() > kMaxOverlayLineBytes || !valid_utf8(line)) return false;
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

bool read_overlay_connection(OverlayShared& shared, int stop_fd) {
    const OverlaySocketLocation loc = overlay_socket_location();
    Fd fd(connect_socket(loc));
    if (fd.get() < 0) return false;
    char buf[8192];
    std::string line;
    for (;;) {
        if (wait_for(fd.get(), stop_fd, -1) == Woken::stop) return true;
        const ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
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
        if (line.size() > kMaxOverlayLineBytes + 1) return true;
    }
    // The last line of a stream that ends without "\n" still counts.
    if (!line.empty()) apply_line(shared, line, false);
    return true;
}

namespace {

// The reader's body. Nothing leaves it: a failure inside (an allocation) counts as a
// lost connection.
void reader_loop(OverlayShared& shared, int stop_fd) {
    while (!stop_signalled(stop_fd)) {
        try {
            read_overlay_connection(shared, stop_fd);
        } catch (...) {
        }
        if (wait_for(-1, stop_fd, kOverlayRetryMs) == Woken::stop) return;
        try {
            store(shared, OverlayState{});
        } catch (...) {
        }
    }
}

// Signals that a game may direct at its own threads are not taken on the reader's: the
// game's handlers never run on it. Faults stay deliverable.
sigset_t reader_signal_mask() {
    sigset_t set;
    sigfillset(&set);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
        sigdelset(&set, sig);
    return set;
}

}  // namespace

ReaderThread::~ReaderThread() {
    if (!stop()) {
        try {
            thread_.detach();
        } catch (...) {
        }
    }
}

bool ReaderThread::start(std::shared_ptr<OverlayShared> shared) {
    if (running() || !shared) return false;
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return false;
    const sigset_t mask = reader_signal_mask();
    sigset_t old;
    ::pthread_sigmask(SIG_SETMASK, &mask, &old);
    try {
        thread_ =
            std::thread([shared = std::move(shared), fd = stop_fd_] { reader_loop(*shared, fd); });
    } catch (...) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (running()) return true;
    ::close(stop_fd_);
    stop_fd_ = -1;
    return false;
}

bool ReaderThread::stop() {
    if (!running()) return true;
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    try {
        thread_.join();
    } catch (...) {
        return false;  // still running: its stop signal stays open
    }
    ::close(stop_fd_);
    stop_fd_ = -1;
    return true;
}

namespace {

// What the process keeps: the instance count, the shared state and its reader, and the
// library's reference to itself while the reader may run. Never freed: game threads may
// call in while the process exits.
struct ReaderOwner {
    std::mutex mutex;
    std::size_t instances = 0;
    std::shared_ptr<OverlayShared> shared;
    ReaderThread reader;
    void* self = nullptr;
};

ReaderOwner& owner() {
    static auto* o = new ReaderOwner();
    return *o;
}

// A reference to the library this code is in (null when it is not one the dynamic
// loader can name, as in a test program): dlclose by the Vulkan loader does not unmap
// it while this is held.
void* hold_own_library() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&hold_own_library), &info) == 0 ||
        info.dli_fname == nullptr)
        return nullptr;
    return ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

void stop_reader(ReaderOwner& o) {
    if (!o.reader.stop()) return;  // not joined: the library stays held
    if (o.shared) store(*o.shared, OverlayState{});
    o.shared.reset();
    if (o.self != nullptr) ::dlclose(o.self);
    o.self = nullptr;
}

}  // namespace

std::shared_ptr<OverlayShared> shared_state() {
    ReaderOwner& o = owner();
    std::lock_guard lock(o.mutex);
    if (!o.shared) o.shared = std::make_shared<OverlayShared>();
    if (!o.reader.running()) {
        if (o.self == nullptr) o.self = hold_own_library();
        // A reader that cannot start leaves the state at its default.
        if (!o.reader.start(o.shared) && o.self != nullptr) {
            ::dlclose(o.self);
            o.self = nullptr;
        }
    }
    return o.shared;
}

void instance_created() noexcept {
    try {
        ReaderOwner& o = owner();
        std::lock_guard lock(o.mutex);
        ++o.instances;
    } catch (...) {
    }
}

void instance_destroyed() noexcept {
    try {
        ReaderOwner& o = owner();
        std::lock_guard lock(o.mutex);
        if (o.instances > 0) --o.instances;
        if (o.instances == 0) stop_reader(o);
    } catch (...) {
    }
}

bool reader_running() {
    ReaderOwner& o = owner();
    std::lock_guard lock(o.mutex);
    return o.reader.running();
}

}  // namespace tavro::overlay::layer

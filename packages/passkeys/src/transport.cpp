/*
 * Finds security keys and carries libfido2's reports to them. start_watch opens a udev monitor or
 * an inotify folder watch; its next() first gives the devices already there, then Enumerated, then
 * changes as they come. io_functions supplies the matching open, close, read and write callbacks,
 * which share a heap-allocated Handle. Reads and writes reach the current Exchange through a
 * thread-local pointer, so an ExchangeScope must live on the thread that calls libfido2 for the
 * limit and the observers to apply. The observers print progress and rebuild whole answers from
 * the reports.
 */
#include "transport.hpp"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace tavro::passkeys {

namespace {

constexpr std::uint8_t kCmdCbor = 0x10;
constexpr std::uint8_t kCmdKeepalive = 0x3B;
// Bounds how late a cancellation or a passed deadline is noticed while a descriptor stays quiet.
constexpr int kSliceMs = 50;

// Not owned. libfido2's callbacks get only their handle, so this is how they find the exchange;
// null means no limit and no observing.
thread_local Exchange* t_exchange = nullptr;

// Waits for `fd` to be readable in short slices so that the limit is seen; 1 ready,
// 0 out of time (ms, or the limit), -1 error or hang-up.
int wait_readable(int fd, int ms, const Limit* limit) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Checked before polling, so once the limit has passed the result is 0 even if data is
        // waiting.
        if (limit && limit->over()) return 0;
        int slice = kSliceMs;
        // A negative ms sets no time of its own, and then only the limit can end the wait.
        if (ms >= 0) {
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
            if (spent >= ms) return 0;
            // The last slice shrinks to what is left: with ms 120 and 100 spent, poll waits 20
            // rather than 50.
            slice = static_cast<int>(std::min<long long>(slice, ms - spent));
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, slice);
        // The time spent is measured from the first call, so interruptions do not stretch the
        // wait.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) continue;
        // Tested before giving up, because poll can report a hang-up together with data that is
        // still to be read.
        if (p.revents & POLLIN) return 1;
        return -1;
    }
}

// What libfido2 holds as its opaque handle: made by an open callback, freed by close_handle. The
// kind decides between read/write and recv/send.
struct Handle {
    int fd;
    KeySource::Kind kind;
};

void* open_hidraw(const char* path) {
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return new Handle{fd, KeySource::Kind::Usb};
}

void* open_socket(const char* path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Refuses a length equal to the array too, since the strcpy below also needs room for the
    // terminating NUL.
    if (std::strlen(path) >= sizeof addr.sun_path) return nullptr;
    std::strcpy(addr.sun_path, path);
    // SEQPACKET keeps message boundaries, so one recv yields one report, as one read on hidraw
    // does.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return nullptr;
    }
    return new Handle{fd, KeySource::Kind::Sockets};
}

void close_handle(void* h) {
    auto* handle = static_cast<Handle*>(h);
    ::close(handle->fd);
    delete handle;
}

int read_report(void* h, unsigned char* buf, std::size_t len, int ms) {
    auto* handle = static_cast<Handle*>(h);
    Exchange* e = t_exchange;
    int ready = wait_readable(handle->fd, ms, e ? e->limit : nullptr);
    // Running out of time and a broken descriptor both reach libfido2 as -1.
    if (ready <= 0) return -1;
    ssize_t n;
    do {
        n = handle->kind == KeySource::Kind::Usb ? ::read(handle->fd, buf, len)
                                                 : ::recv(handle->fd, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    // Zero bytes means that the other side closed, which counts as a failure here.
    if (n <= 0) return -1;
    if (e) observe_received(*e, {buf, static_cast<std::size_t>(n)});
    return static_cast<int>(n);
}

int write_report(void* h, const unsigned char* buf, std::size_t len) {
    auto* handle = static_cast<Handle*>(h);
    // Without this, len - 1 would wrap around for an empty buffer.
    if (len < 1) return -1;
    // The first byte is the report id, which the observers do not expect. Observing before the
    // write sets the request number before its answer can be read.
    if (Exchange* e = t_exchange) observe_sent(*e, {buf + 1, len - 1});
    ssize_t n;
    if (handle->kind == KeySource::Kind::Usb) {
        // hidraw takes the report id in front.
        do n = ::write(handle->fd, buf, len);
        while (n < 0 && errno == EINTR);
        return static_cast<int>(n);
    }
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the process.
    do n = ::send(handle->fd, buf + 1, len - 1, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    // The report id was not sent but is counted as written, so a full send of 64 bytes returns 65.
    return n == static_cast<ssize_t>(len - 1) ? static_cast<int>(len) : -1;
}

const fido_dev_io_t kHidrawIo{open_hidraw, close_handle, read_report, write_report};
const fido_dev_io_t kSocketIo{open_socket, close_handle, read_report, write_report};

// Files the bytes under the command last sent; a second answer to the same command replaces the
// first.
void finish_answer(Exchange& e) {
    e.assembling = false;
    e.answers[e.request] = std::move(e.partial);
    e.partial.clear();
}

// ---- the socket folder ----

bool socket_file(const std::filesystem::path& p) {
    // lstat does not follow links, so a symbolic link to a socket is not taken for one.
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class SocketWatch final : public Watch {
  public:
    // The inotify watch is already running when the folder is listed, so a socket created in
    // between is not missed, though it can be reported twice. Takes ownership of fd.
    SocketWatch(std::filesystem::path folder, int fd) : folder_(std::move(folder)), fd_(fd) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
            if (socket_file(entry.path())) names.push_back(entry.path().filename().string());
        }
        // Directory order is unspecified; sorting makes the first reported key predictable.
        std::sort(names.begin(), names.end());
        for (auto& n : names) queue_.push_back({WatchEvent::Kind::Added, (folder_ / n).string()});
        queue_.push_back({WatchEvent::Kind::Enumerated, {}});
    }
    ~SocketWatch() override { ::close(fd_); }

    WatchEvent next(const Limit& limit) override {
        while (queue_.empty()) {
            // Reached once the queue is empty, so events that came before the end are still handed
            // out.
            if (ended_) return {WatchEvent::Kind::Ended, {}};
            int r = wait_readable(fd_, -1, &limit);
            if (r == 0) return {WatchEvent::Kind::OutOfTime, {}};
            if (r < 0) return {WatchEvent::Kind::Ended, {}};
            alignas(inotify_event) char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            // The descriptor is non-blocking, so a read that finds nothing goes back to waiting.
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return {WatchEvent::Kind::Ended, {}};
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                // Records vary in size: len counts the name with its NUL padding, and is 0 for
                // events on the folder itself.
                p += sizeof(inotify_event) + ev->len;
                std::string name = ev->len ? std::string(ev->name) : std::string();
                // The kernel sends IN_IGNORED unasked when it drops the watch, so no further
                // events can follow any of these.
                if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                    ended_ = true;
                } else if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
                    if (socket_file(folder_ / name))
                        queue_.push_back({WatchEvent::Kind::Added, (folder_ / name).string()});
                } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
                    // The file is gone by now and its type cannot be checked, so removals of
                    // ordinary files are reported as well.
                    queue_.push_back({WatchEvent::Kind::Removed, (folder_ / name).string()});
                }
            }
        }
        WatchEvent ev = std::move(queue_.front());
        queue_.pop_front();
        return ev;
    }

  private:
    std::filesystem::path folder_;
    int fd_;
    bool ended_ = false;
    std::deque<WatchEvent> queue_;
};

std::expected<std::unique_ptr<Watch>, std::string> start_socket_watch(
    const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        return std::unexpected(
            fmt::format("no USB transport: {}: no such folder", folder.string()));
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return std::unexpected(
            fmt::format("cannot watch for security keys: {}", std::strerror(errno)));
    if (::inotify_add_watch(fd, folder.c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF |
                                IN_MOVE_SELF) < 0) {
        // Saved because close may overwrite errno before the message is built.
        int err = errno;
        ::close(fd);
        return std::unexpected(
            fmt::format("cannot watch for security keys: {}", std::strerror(err)));
    }
    return std::make_unique<SocketWatch>(folder, fd);
}

// ---- USB through libudev ----

bool is_fido_hidraw(udev_device* dev) {
    const char* syspath = udev_device_get_syspath(dev);
    if (!syspath) return false;
    std::ifstream in(std::filesystem::path(syspath) / "device" / "report_descriptor",
                     std::ios::binary);
    if (!in) return false;
    // The extra parentheses keep this from being parsed as a function declaration.
    Bytes d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return fido_report_descriptor(d);
}

class UdevWatch final : public Watch {
  public:
    // Takes over both references. The monitor is receiving before this scan, so a device plugged
    // in during it is still noticed.
    UdevWatch(udev* u, udev_monitor* m) : udev_(u), monitor_(m) {
        udev_enumerate* en = udev_enumerate_new(udev_);
        if (en && udev_enumerate_add_match_subsystem(en, "hidraw") == 0 &&
            udev_enumerate_scan_devices(en) == 0) {
            udev_list_entry* entry;
            udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en)) {
                udev_device* dev =
                    udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
                if (!dev) continue;
                const char* node = udev_device_get_devnode(dev);
                if (node && is_fido_hidraw(dev)) queue_.push_back({WatchEvent::Kind::Added, node});
                // The node string belongs to the device, so the event must have its copy before
                // this release.
                udev_device_unref(dev);
            }
        }
        if (en) udev_enumerate_unref(en);
        queue_.push_back({WatchEvent::Kind::Enumerated, {}});
    }
    ~UdevWatch() override {
        udev_monitor_unref(monitor_);
        udev_unref(udev_);
    }

    WatchEvent next(const Limit& limit) override {
        while (queue_.empty()) {
            int r = wait_readable(udev_monitor_get_fd(monitor_), -1, &limit);
            if (r == 0) return {WatchEvent::Kind::OutOfTime, {}};
            if (r < 0) return {WatchEvent::Kind::Ended, {}};
            udev_device* dev = udev_monitor_receive_device(monitor_);
            if (!dev) continue;
            const char* action = udev_device_get_action(dev);
            const char* node = udev_device_get_devnode(dev);
            if (action && node) {
                std::string_view a(action);
                // Only additions are checked against the descriptor: a removed device has no sysfs
                // entry left to read, so Removed may name a node that was not announced.
                if (a == "add" && is_fido_hidraw(dev))
                    queue_.push_back({WatchEvent::Kind::Added, node});
                else if (a == "remove")
                    queue_.push_back({WatchEvent::Kind::Removed, node});
            }
            udev_device_unref(dev);
        }
        WatchEvent ev = std::move(queue_.front());
        queue_.pop_front();
        return ev;
    }

  private:
    udev* udev_;
    udev_monitor* monitor_;
    std::deque<WatchEvent> queue_;
};

std::expected<std::unique_ptr<Watch>, std::string> start_udev_watch() {
    udev* u = udev_new();
    if (!u) return std::unexpected(std::string("no USB transport: libudev is unavailable"));
    udev_monitor* m = udev_monitor_new_from_netlink(u, "udev");
    if (!m) {
        udev_unref(u);
        return std::unexpected(
            std::string("cannot watch for security keys: the udev monitor cannot be opened"));
    }
    // The filter is set before receiving starts, so that other subsystems' events do not reach the
    // queue.
    if (udev_monitor_filter_add_match_subsystem_devtype(m, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(m) < 0) {
        udev_monitor_unref(m);
        udev_unref(u);
        return std::unexpected(
            std::string("cannot watch for security keys: the udev monitor cannot receive"));
    }
    return std::make_unique<UdevWatch>(u, m);
}

}  // namespace

bool Limit::over() const {
    if (cancelled && cancelled->load()) return true;
    return std::chrono::steady_clock::now() >= deadline;
}

// Scopes nest: the earlier exchange comes back when this one ends, which must happen on the same
// thread and in reverse order.
ExchangeScope::ExchangeScope(Exchange& e) : previous_(t_exchange) {
    t_exchange = &e;
}
ExchangeScope::~ExchangeScope() {
    t_exchange = previous_;
}

const fido_dev_io_t& io_functions(KeySource::Kind kind) {
    return kind == KeySource::Kind::Usb ? kHidrawIo : kSocketIo;
}

std::expected<std::unique_ptr<Watch>, std::string> start_watch(const KeySource& source) {
    if (source.kind == KeySource::Kind::Sockets) return start_socket_watch(source.folder);
    return start_udev_watch();
}

// Walks the items by their length. In 06 D0 F1 the prefix 06 has size 2 and, masked with FC, is
// 04, so the page is D0 | F1 << 8 = F1D0. A truncated item ends the walk with false.
bool fido_report_descriptor(std::span<const std::uint8_t> d) {
    std::size_t i = 0;
    while (i < d.size()) {
        std::uint8_t prefix = d[i];
        if (prefix == 0xFE) {  // long item: size, tag, data
            if (i + 1 >= d.size()) return false;
            i += 3 + d[i + 1];
            continue;
        }
        std::size_t size = prefix & 3;
        // Size code 3 stands for four data bytes.
        if (size == 3) size = 4;
        if (i + 1 + size > d.size()) return false;
        // Usage Page (global item, tag 0)
        if ((prefix & 0xFC) == 0x04) {
            std::uint32_t page = 0;
            for (std::size_t k = 0; k < size; ++k) page |= std::uint32_t(d[i + 1 + k]) << (8 * k);
            if (page == 0xF1D0) return true;
        }
        i += 1 + size;
    }
    return false;
}

void observe_sent(Exchange& e, std::span<const std::uint8_t> r) {
    // Bytes 0 to 3 are the channel; the high bit of byte 4 marks the first report of a message.
    // Continuations carry no command byte and are skipped.
    if (r.size() < 8 || !(r[4] & 0x80)) return;
    if ((r[4] & 0x7F) == kCmdCbor) {
        e.request = r[7];
        // Forgetting the last status lets the next command print its progress again.
        e.status = 0;
        e.assembling = false;
    }
}

void observe_received(Exchange& e, std::span<const std::uint8_t> r) {
    if (r.size() < 5) return;
    if (r[4] & 0x80) {
        if (r.size() < 7) return;
        std::uint8_t cmd = r[4] & 0x7F;
        std::size_t bcnt = (std::size_t(r[5]) << 8) | r[6];
        if (cmd == kCmdKeepalive) {
            int status = r.size() > 7 ? r[7] : 0;
            // Keys repeat keepalives while they wait, so only a change of status prints a line.
            if (status != e.status && e.console) {
                if (status == 2) e.console->line("Touch the authenticator");
                if (status == 1) e.console->line("Processing...");
            }
            e.status = status;
            return;
        }
        if (cmd != kCmdCbor) {
            e.assembling = false;
            return;
        }
        // The minimum drops padding. With 64-byte reports and a count of 100, this takes 57 bytes
        // and the next report supplies the other 43.
        e.partial.assign(r.begin() + 7, r.begin() + 7 + std::min(bcnt, r.size() - 7));
        e.expected = bcnt;
        e.next_seq = 0;
        e.assembling = true;
        if (e.partial.size() >= e.expected) finish_answer(e);
        return;
    }
    if (!e.assembling) return;
    // A gap or repeat in the sequence drops the partial answer, and later continuations are
    // ignored until a new first report.
    if (r[4] != e.next_seq) {
        e.assembling = false;
        return;
    }
    ++e.next_seq;
    std::size_t want = e.expected - e.partial.size();
    e.partial.insert(e.partial.end(), r.begin() + 5, r.begin() + 5 + std::min(want, r.size() - 5));
    if (e.partial.size() >= e.expected) finish_answer(e);
}

}  // namespace tavro::passkeys

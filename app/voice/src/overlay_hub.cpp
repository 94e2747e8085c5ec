// The overlay hub and the overlay socket's server thread.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "overlay/publish.hpp"
#include "overlay/socket.hpp"

#include "tavro/voice/overlay.hpp"

namespace tavro::voice {

namespace {

constexpr std::string_view kOverlayHubLog = "tavro_desktop_lib::voice::overlay_ipc";
constexpr int kRetryMs = overlay::kOverlayRetryMs;
// At most one line per period about clients closed to make room.
constexpr auto kReplacementLogPeriod = std::chrono::seconds(10);

}  // namespace

// ---- one connection ----

OverlayClient::OverlayClient(int fd) : fd_(fd) {}

OverlayClient::~OverlayClient() {
    if (fd_ >= 0) ::close(fd_);
}

OverlayClient::OverlayClient(OverlayClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pending_(std::move(other.pending_)),
      sent_(std::exchange(other.sent_, 0)),
      written_(std::exchange(other.written_, false)) {}

OverlayClient& OverlayClient::operator=(OverlayClient&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        pending_ = std::move(other.pending_);
        sent_ = std::exchange(other.sent_, 0);
        written_ = std::exchange(other.written_, false);
    }
    return *this;
}

namespace {

// Sends as much of bytes as the socket takes now: the count sent, or -1 on failure.
// A reader that has gone gives an error, never a signal.
ssize_t send_some(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return -1;
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

bool OverlayClient::flush() {
    if (fd_ < 0) return false;
    if (!has_pending()) return true;
    const ssize_t n = send_some(fd_, std::string_view(pending_).substr(sent_));
    if (n < 0) return false;
    sent_ += static_cast<std::size_t>(n);
    if (sent_ == pending_.size()) {
        pending_.clear();
        sent_ = 0;
    } else if (sent_ > kMaxClientBacklog / 2) {
        pending_.erase(0, sent_);
        sent_ = 0;
    }
    return true;
}

bool OverlayClient::write_all(std::string_view bytes) {
    if (!flush()) return false;
    if (has_pending()) {
        if (pending_.size() - sent_ + bytes.size() > kMaxClientBacklog) return false;
        pending_.append(bytes);
        return true;
    }
    const ssize_t n = send_some(fd_, bytes);
    if (n < 0) return false;
    const auto rest = bytes.substr(static_cast<std::size_t>(n));
    if (rest.size() > kMaxClientBacklog) return false;
    pending_.assign(rest);
    return true;
}

// ---- the hub ----

OverlayHub::OverlayHub() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

OverlayHub::~OverlayHub() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

OverlayState OverlayHub::snapshot() {
    auto state = state_.lock();
    if (state.poisoned()) return OverlayState{};
    return *state;
}

void OverlayHub::write_to_all(std::vector<OverlayClient>& clients, std::string_view line) {
    bool queued = false;
    std::erase_if(clients, [&](OverlayClient& c) {
        if (!c.write_all(line)) return true;
        queued = queued || c.has_pending();
        return false;
    });
    if (queued && wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }
}

void OverlayHub::broadcast(const OverlayState& state) {
    // Written once, before any lock; the same bytes go to every client.
    const std::string line = overlay::serialize_published_line(state);
    auto clients = clients_.lock();
    {
        auto current = state_.lock();
        if (!current.poisoned()) *current = state;
    }
    if (clients.poisoned()) return;
    write_to_all(*clients, line);
}

Admission OverlayHub::admit(OverlayClient client) {
    auto clients = clients_.lock();
    // A poisoned client list takes nobody: the client is closed as it goes.
    if (clients.poisoned()) return Admission::closed;
    std::string line;
    {
        auto current = state_.lock();
        line = overlay::serialize_published_line(current.poisoned() ? OverlayState{} : *current);
    }
    if (!client.write_all(line)) return Admission::closed;  // gone already
    const bool replaced = clients->size() >= kMaxOverlayClients;
    if (replaced) {
        // In accept order: the first is the oldest.
        auto older = std::find_if(clients->begin(), clients->end(),
                                  [](const OverlayClient& c) { return c.has_written(); });
        if (older == clients->end()) older = clients->begin();
        clients->erase(older);
    }
    const bool queued = client.has_pending();
    clients->push_back(std::move(client));
    if (queued && wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }
    return replaced ? Admission::replaced_older : Admission::added;
}

std::vector<OverlayHub::Watch> OverlayHub::watch() {
    std::vector<Watch> out;
    auto clients = clients_.lock();
    if (clients.poisoned()) return out;
    out.reserve(clients->size());
    for (const auto& c : *clients) out.push_back({c.fd(), c.has_pending(), c.has_written()});
    return out;
}

void OverlayHub::service(std::span<const pollfd> ready) {
    std::unordered_map<int, short> events;
    for (const pollfd& p : ready)
        if (p.revents != 0) events[p.fd] |= p.revents;
    auto clients = clients_.lock();
    if (clients.poisoned()) return;
    // A socket in the list is open: a client leaves the list before its socket closes, so
    // a number that poll saw on a closed (or since reused) socket matches no client here.
    std::erase_if(*clients, [&](OverlayClient& c) {
        const auto it = events.find(c.fd());
        if (it != events.end()) {
            if ((it->second & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
            if ((it->second & POLLIN) != 0) c.mark_written();
        }
        return !c.flush();
    });
}

std::size_t OverlayHub::client_count() {
    auto clients = clients_.lock();
    return clients->size();
}

std::shared_ptr<OverlayHub> overlay_hub(const desktop::App& app) {
    return app.state<OverlayHub>();
}

std::string overlay_socket_path() {
    return overlay::overlay_socket_location().path;
}

// ---- the server ----

namespace {

// Waits up to ms for stop_fd; true when it is readable (the server is to stop).
bool wait_or_stop(int stop_fd, int ms) {
    pollfd p{stop_fd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, stop_fd >= 0 ? 1 : 0, ms);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// A listening socket at the overlay path, or -1.
int listen_on_overlay_socket() {
    const auto loc = overlay::overlay_socket_location();
    if (loc.private_dir && !overlay::make_private_dir(loc.dir, ::geteuid())) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (loc.path.size() >= sizeof addr.sun_path || loc.path.find('\0') != std::string::npos)
        return -1;
    std::memcpy(addr.sun_path, loc.path.data(), loc.path.size());
    // A socket left by an earlier run would block the bind.
    (void)::unlink(loc.path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // Linux gives the socket file the socket's own mode: owner-only from the start.
    (void)::fchmod(fd, 0600);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    while (::chmod(loc.path.c_str(), 0600) != 0 && errno == EINTR) {
    }
    return fd;
}

bool transient_accept_error(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO;
}

}  // namespace

void run_overlay_server(const std::function<std::shared_ptr<OverlayHub>()>& lookup, int stop_fd) {
    int listener = -1;
    auto close_listener = [&] {
        if (listener >= 0) ::close(listener);
        listener = -1;
    };
    // Clients closed to make room: logged at most once a period, with the count since.
    std::size_t replaced = 0;
    std::optional<std::chrono::steady_clock::time_point> replacement_logged;
    for (;;) {
        if (listener < 0) {
            listener = listen_on_overlay_socket();
            if (listener < 0) {
                if (wait_or_stop(stop_fd, kRetryMs)) return;
                continue;
            }
        }
        const auto hub = lookup();
        std::vector<pollfd> fds;
        fds.push_back({listener, POLLIN, 0});
        fds.push_back({stop_fd, POLLIN, 0});
        fds.push_back({hub ? hub->wake_fd() : -1, POLLIN, 0});
        // A layer never writes: its socket is watched for its end (and for room while
        // bytes wait), so a layer that has gone is closed at once, and for bytes until
        // the first are seen (they stay unread).
        if (hub)
            for (const auto& w : hub->watch())
                fds.push_back({w.fd,
                               static_cast<short>(POLLRDHUP | (w.pending ? POLLOUT : 0) |
                                                  (w.written ? 0 : POLLIN)),
                               0});
        const int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            TAVRO_WARN(kOverlayHubLog, "the overlay socket stopped accepting: {}",
                       std::strerror(errno));
            close_listener();
            if (wait_or_stop(stop_fd, kRetryMs)) return;
            continue;
        }
        if (fds[1].revents != 0) {
            close_listener();
            return;
        }
        if (fds[2].revents != 0) {
            std::uint64_t count = 0;
            (void)!::read(fds[2].fd, &count, sizeof count);
        }
        if (hub) hub->service(std::span<const pollfd>(fds).subspan(3));
        if (fds[0].revents == 0) continue;

        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (transient_accept_error(errno)) continue;
            TAVRO_WARN(kOverlayHubLog, "the overlay socket stopped accepting: {}",
                       std::strerror(errno));
            close_listener();
            if (wait_or_stop(stop_fd, kRetryMs)) return;
            continue;
        }
        OverlayClient client(fd);
        // Only a layer of this user may read the overlay.
        if (overlay::socket_peer_uid(fd) != ::geteuid()) continue;
        const auto current = lookup();
        if (!current) return;
        if (current->admit(std::move(client)) != Admission::replaced_older) continue;
        ++replaced;
        const auto now = std::chrono::steady_clock::now();
        if (replacement_logged && now - *replacement_logged < kReplacementLogPeriod) continue;
        if (replaced == 1)
            TAVRO_WARN(kOverlayHubLog,
                       "the overlay socket closed an older client to make room for a new "
                       "one: {} are connected",
                       kMaxOverlayClients);
        else
            TAVRO_WARN(kOverlayHubLog,
                       "the overlay socket closed {} older clients to make room since the "
                       "last such line: {} are connected",
                       replaced, kMaxOverlayClients);
        replaced = 0;
        replacement_logged = now;
    }
}

void overlay_ipc_server(desktop::App app) {
    run_overlay_server([app] { return overlay_hub(app); });
}

std::expected<void, std::string> start_overlay_ipc(desktop::App app) {
    auto thread =
        spawn_thread("tavro-overlay-ipc", [app = std::move(app)] { overlay_ipc_server(app); });
    if (!thread) return std::unexpected(std::move(thread.error()));
    thread->detach();
    return {};
}

}  // namespace tavro::voice

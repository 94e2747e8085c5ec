/*
 * Starts a media session against a local UDP socket and lets a test follow what the session
 * reports. A test takes the port of a FakeServer, builds a transport description for it with
 * transport_to and passes that to start_blocking, which returns once the start has succeeded or
 * failed. The wait functions then read the session's event queue against a deadline, and reading
 * removes events, so a caller that needs the skipped ones passes a vector for them. The socket
 * learns its peer from the first datagram it receives, so a test has to receive before it can
 * send.
 */
#pragma once
// What the media session tests share: running a start to its end, reading events with a time
// limit, a server transport description, and a plain UDP socket that plays the server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime_asio.hpp"
#include "session_internal.hpp"
#include "sylde/session/session.hpp"

namespace sylde::test {

using namespace std::chrono_literals;

inline std::expected<SessionStart, VoiceError> start_blocking(const TransportInfo& transport,
                                                              SessionOptions options = {}) {
    std::promise<std::expected<SessionStart, VoiceError>> done;
    auto result = done.get_future();
    // The coroutine refers to this function's locals, which works because result.get() keeps them
    // alive until the value is set. A call from the only thread running the io_context would
    // therefore wait forever.
    boost::asio::co_spawn(
        tavro::runtime::io_context(),
        [&]() -> tavro::Task<> {
            done.set_value(co_await MediaSessionTestAccess::start(transport, std::move(options)));
        },
        boost::asio::detached);
    return result.get();
}

// A well-formed sha-256 value: 32 bytes of `byte`.
inline std::string fingerprint_value(std::uint8_t byte, bool upper = true) {
    std::vector<std::uint8_t> d(32, byte);
    std::string s = colon_hex(d);
    if (!upper)
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The cast to unsigned char above is needed because std::tolower is undefined for negative
    // char values.
    return s;
}

inline TransportInfo transport_to(std::string address, std::uint32_t port,
                                  std::vector<DtlsFingerprint> fingerprints = {}) {
    TransportInfo t;
    t.id = *tavro::Uuid::parse("0b7e6a9c-1d2f-4e3a-9b8c-7d6e5f4a3b2c");
    t.ice_parameters = {"srvufrag", "serverpassword0123456789", false};
    t.ice_candidates.push_back({"1", 2130706431, std::move(address), port, "udp", "host"});
    // An empty list is replaced by one default fingerprint, so a caller cannot use it to describe
    // a server without any.
    if (fingerprints.empty()) fingerprints.push_back({"sha-256", fingerprint_value(0xAB)});
    t.dtls_parameters = {DtlsRole::Server, std::move(fingerprints)};
    return t;
}

// The next event within the limit.
inline std::optional<SessionEvent> next_event(SessionEventReceiver& rx,
                                              std::chrono::milliseconds limit) {
    return rx.recv_for(limit);
}

// Events until one of kind T (returned) or the limit; the others are kept in `seen`.
template <typename T>
std::optional<T> wait_for_event(SessionEventReceiver& rx, std::chrono::milliseconds limit,
                                std::vector<SessionEvent>* seen = nullptr) {
    // The deadline is fixed once, so skipped events do not extend the wait: with a limit of 100 ms
    // and another kind of event after 60 ms, about 40 ms remain.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // Less than a whole millisecond rounds down to zero and ends the wait. A limit of zero
        // returns without looking at the queue.
        if (left <= 0ms) return std::nullopt;
        auto e = rx.recv_for(left);
        if (!e) {
            // An empty result means either that the time ran out or that the queue ended; a closed
            // queue returns at once instead of using up the limit.
            if (rx.is_closed()) return std::nullopt;
            continue;
        }
        if (auto* v = std::get_if<T>(&e->event)) return std::move(*v);
        if (seen) seen->push_back(std::move(*e));
    }
}

// True once the event queue has ended (every event taken).
inline bool wait_queue_end(SessionEventReceiver& rx, std::chrono::milliseconds limit,
                           std::vector<SessionEvent>* seen = nullptr) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Short waits let the deadline be checked about every 20 ms. The closed state is looked at
        // after a read that gave nothing, so events still queued are taken first.
        auto e = rx.recv_for(20ms);
        if (e) {
            if (seen) seen->push_back(std::move(*e));
            continue;
        }
        if (rx.is_closed()) return true;
    }
    return false;
}

// A UDP socket on 127.0.0.1 that plays the server: it answers nothing by itself.
class FakeServer {
  public:
    FakeServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        // The zeroed address leaves the port at 0, so the system picks a free one and getsockname
        // reads it back. Tests running side by side do not compete for a fixed port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~FakeServer() { ::close(fd_); }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::uint16_t port() const { return port_; }

    // The next datagram within the limit; the sender becomes the client.
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout and a poll error both give no value. A negative limit would make poll wait
        // without end.
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        std::vector<std::uint8_t> buf(4096);
        socklen_t len = sizeof client_;
        const ssize_t n =
            ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client_), &len);
        // An empty datagram is not a failure: n is 0 and the caller gets an empty vector. One
        // longer than 4096 bytes is cut to that size.
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        has_client_ = true;
        return buf;
    }

    bool send(const std::vector<std::uint8_t>& bytes) {
        // There is no address to send to until receive() has taken a datagram; after that, the
        // latest sender is the target.
        if (!has_client_) return false;
        return ::sendto(fd_, bytes.data(), bytes.size(), 0,
                        reinterpret_cast<const sockaddr*>(&client_),
                        sizeof client_) == static_cast<ssize_t>(bytes.size());
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    sockaddr_in client_{};
    bool has_client_ = false;
};

}  // namespace sylde::test

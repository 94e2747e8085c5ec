#include "base/udp.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/ip/udp.hpp>

#include "base/runtime_asio.hpp"
#include "base/try.hpp"

namespace tavro {
namespace {

using boost::asio::ip::udp;

std::expected<udp::endpoint, std::string> endpoint_of(const UdpAddr& addr) {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(addr.ip, ec);
    if (ec) return std::unexpected(ec.message());
    return udp::endpoint(ip, addr.port);
}

std::error_code last_error() {
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK)
        return std::make_error_code(std::errc::operation_would_block);
    return std::error_code(e, std::system_category());
}

// One readiness direction of the socket. At most one runtime wait is pending; a newer
// callback replaces the one it will call.
class SocketWait final : public detail::Readiness {
  public:
    SocketWait(udp::socket& socket, udp::socket::wait_type type, short events)
        : state_(std::make_shared<State>(socket, type, events)) {}
    SocketWait(const SocketWait&) = delete;
    SocketWait& operator=(const SocketWait&) = delete;
    // A wait still pending ends with the socket, which goes after this.
    ~SocketWait() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->socket = nullptr;
    }

    bool ready() override { return state_->ready(); }

    void on_ready(std::function<void()> callback) override {
        if (ready()) {
            callback();
            return;
        }
        std::function<void()> now;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->callback = std::move(callback);
            now = State::wait(state_);
        }
        if (now) now();
    }

  private:
    struct State {
        State(udp::socket& s, udp::socket::wait_type t, short e) : socket(&s), type(t), events(e) {}

        bool ready() const {
            pollfd p{socket->native_handle(), events, 0};
            return ::poll(&p, 1, 0) > 0 && p.revents != 0;
        }

        // Called with the mutex held. Makes sure a runtime wait is pending, then looks once
        // more: an event the runtime took before the wait was registered does not end it, so
        // readiness that came meanwhile is found here. Gives back the callback to call then.
        static std::function<void()> wait(const std::shared_ptr<State>& state) {
            if (!state->pending) {
                state->pending = true;
                state->socket->async_wait(
                    state->type, [state](const boost::system::error_code& ec) {
                        std::function<void()> cb;
                        {
                            std::lock_guard<std::mutex> lock(state->mutex);
                            state->pending = false;
                            // The runtime acts on events some time after it collected them: one
                            // for a datagram read meanwhile ends the wait with nothing to read.
                            if (!ec && state->socket && state->socket->is_open() && !state->ready())
                                cb = wait(state);
                            else
                                cb = std::exchange(state->callback, nullptr);
                        }
                        // A wait ended by closing the socket wakes the waiter too; its next call
                        // fails.
                        const WakeOnThisWorker completion;
                        if (cb) cb();
                    });
            }
            if (state->callback && state->ready()) return std::exchange(state->callback, nullptr);
            return nullptr;
        }

        std::mutex mutex;
        udp::socket* socket;  // null once the socket is going
        udp::socket::wait_type type;
        short events;
        std::function<void()> callback;
        bool pending = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace

struct UdpSocket::Impl {
    udp::socket socket;
    SocketWait readable;
    SocketWait writable;

    explicit Impl(udp::socket s)
        : socket(std::move(s)),
          readable(socket, udp::socket::wait_read, POLLIN | POLLERR),
          writable(socket, udp::socket::wait_write, POLLOUT) {}
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpSocket::UdpSocket(UdpSocket&&) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&&) noexcept = default;
UdpSocket::~UdpSocket() = default;

std::expected<UdpSocket, std::string> UdpSocket::bind(const UdpAddr& local) {
    TAVRO_TRY(auto ep, endpoint_of(local));
    udp::socket s(runtime::io_context());
    boost::system::error_code ec;
    s.open(ep.protocol(), ec);
    if (!ec) s.non_blocking(true, ec);
    if (!ec) s.bind(ep, ec);
    if (ec) return std::unexpected(ec.message());
    return UdpSocket(std::make_unique<Impl>(std::move(s)));
}

std::expected<void, std::string> UdpSocket::connect(const UdpAddr& remote) {
    TAVRO_TRY(auto ep, endpoint_of(remote));
    boost::system::error_code ec;
    impl_->socket.connect(ep, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

std::expected<UdpAddr, std::string> UdpSocket::local_addr() const {
    boost::system::error_code ec;
    udp::endpoint ep = impl_->socket.local_endpoint(ec);
    if (ec) return std::unexpected(ec.message());
    return UdpAddr{ep.address().to_string(), ep.port()};
}

std::expected<UdpSocket::Received, std::error_code> UdpSocket::try_recv(
    std::span<std::uint8_t> buffer) {
    // MSG_TRUNC makes the call report the datagram's real length.
    const ssize_t n = ::recv(impl_->socket.native_handle(), buffer.data(), buffer.size(),
                             MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) return std::unexpected(last_error());
    const auto size = static_cast<std::size_t>(n);
    return Received{size, size > buffer.size()};
}

std::expected<std::size_t, std::error_code> UdpSocket::try_send(
    std::span<const std::uint8_t> bytes) {
    const ssize_t n = ::send(impl_->socket.native_handle(), bytes.data(), bytes.size(),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
}

detail::Readiness& UdpSocket::readable() {
    return impl_->readable;
}
detail::Readiness& UdpSocket::writable() {
    return impl_->writable;
}

}  // namespace tavro

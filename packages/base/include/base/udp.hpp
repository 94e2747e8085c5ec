#pragma once
// A non-blocking UDP socket on the async runtime. Sends and receives never wait; the
// readiness sources readable() and writable() combine with async_select
// (channel_async.hpp) to wait for the socket together with queues and deadlines.
//
//   auto sock = UdpSocket::bind({"0.0.0.0", 0});
//   sock->connect({"192.0.2.1", 3478});
//   if (co_await async_select(sock->readable(), inputs, tick) == 0) sock->try_recv(buf);

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "base/channel.hpp"

namespace tavro {

// An IP address as text ("192.0.2.1", "2001:db8::1") and a port.
struct UdpAddr {
    std::string ip;
    std::uint16_t port = 0;
    friend bool operator==(const UdpAddr&, const UdpAddr&) = default;
};

class UdpSocket {
  public:
    struct Received {
        std::size_t size = 0;    // bytes of the datagram, even when it did not fit
        bool truncated = false;  // the datagram was longer than the buffer; its tail is lost
    };

    // A socket bound to the address, registered with the runtime. Errors carry the
    // system's text.
    static std::expected<UdpSocket, std::string> bind(const UdpAddr& local);

    UdpSocket(UdpSocket&&) noexcept;
    UdpSocket& operator=(UdpSocket&&) noexcept;
    ~UdpSocket();

    // From then on the socket exchanges datagrams only with `remote`.
    std::expected<void, std::string> connect(const UdpAddr& remote);
    std::expected<UdpAddr, std::string> local_addr() const;

    // One datagram into the buffer; std::errc::operation_would_block when none is ready.
    std::expected<Received, std::error_code> try_recv(std::span<std::uint8_t> buffer);
    // One datagram to the connected peer (no SIGPIPE); the byte count the system took;
    // std::errc::operation_would_block when the socket cannot take it now.
    std::expected<std::size_t, std::error_code> try_send(std::span<const std::uint8_t> bytes);

    // Ready while a datagram can be read (or an error is pending).
    detail::Readiness& readable();
    // Ready while a datagram can be sent.
    detail::Readiness& writable();

    struct Impl;

  private:
    explicit UdpSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavro

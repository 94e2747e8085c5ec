/*
 * Checks the test helpers that pick unused UDP ports and report whether a port is bound and how
 * much data waits on it. Real sockets opened here serve as the reference: a port counts as free if
 * it can be bound on every address, and the helpers' answers must change as the socket is opened,
 * filled, read and closed. The tests close the sockets they bind, since an open one would keep its
 * port held.
 */
#include "base/testing/udp_port.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>

#include "base/testing/time_scale.hpp"

namespace {

using namespace std::chrono_literals;

// Binds the port on every address; -1 when it is held.
int hold_port(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // On success the caller owns the descriptor and must close it to release the port.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

TEST(UnusedUdpPorts, AreFreeAlignedAndNeverOnesTheKernelHandsOut) {
    // These bounds stay in force if the kernel's range file cannot be opened, because a failed
    // stream leaves the variables untouched.
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    // Count and alignment vary separately: {3, 4} asks for three ports in a row whose first is a
    // multiple of 4.
    for (const auto& [count, align] : {std::pair{1, 1}, std::pair{2, 2}, std::pair{3, 4}}) {
        SCOPED_TRACE(testing::Message() << count << " ports, aligned to " << align);
        const int port = tavro::testing::unused_udp_ports(count, align);
        ASSERT_NE(port, 0);
        EXPECT_EQ(port % align, 0);
        for (int p = port; p < port + count; ++p) {
            // The range is inclusive at both ends, so a port equal to low or high fails too.
            EXPECT_TRUE(p < low || p > high) << p;
            const int fd = hold_port(p);
            EXPECT_GE(fd, 0) << p << " is held";
            if (fd >= 0) close(fd);
        }
    }
    // Asking for no ports gives 0, the value the other tests take as no port found.
    EXPECT_EQ(tavro::testing::unused_udp_ports(0), 0);
}

TEST(UdpPortBound, SeesASocketOnThePortWhileItIsOpen) {
    // Two ports are asked for so that port + 1 is a known unused neighbour, which must stay
    // unbound while the first is held.
    const int port = tavro::testing::unused_udp_ports(2);
    ASSERT_NE(port, 0);
    EXPECT_FALSE(tavro::testing::udp_port_bound(static_cast<std::uint16_t>(port)));
    const int fd = hold_port(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(tavro::testing::udp_port_bound(static_cast<std::uint16_t>(port)));
    EXPECT_FALSE(tavro::testing::udp_port_bound(static_cast<std::uint16_t>(port + 1)));
    close(fd);
    EXPECT_FALSE(tavro::testing::udp_port_bound(static_cast<std::uint16_t>(port)));
}

TEST(UdpPortQueued, CountsWhatWaitsUntilItIsRead) {
    const int port = tavro::testing::unused_udp_ports(2);
    ASSERT_NE(port, 0);
    const auto p = static_cast<std::uint16_t>(port);
    // No socket on the port gives nullopt, while an open socket with an empty queue gives 0, as
    // checked after the bind.
    EXPECT_EQ(tavro::testing::udp_port_queued(p), std::nullopt);
    const int fd = hold_port(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tavro::testing::udp_port_queued(p), 0u);
    const int out = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(p);
    const char payload[1000] = {};
    ASSERT_EQ(sendto(out, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof payload));
    // Readable once the datagram is queued (the kernel may defer loopback delivery on a busy
    // machine); the count holds its buffer too.
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, static_cast<int>(tavro::testing::scaled(5s).count())), 1);
    const auto queued = tavro::testing::udp_port_queued(p);
    ASSERT_TRUE(queued.has_value());
    EXPECT_GE(*queued, sizeof payload);
    // Larger than the 1000-byte payload, so recv returns the whole datagram and empties the queue.
    char in[2000];
    ASSERT_EQ(recv(fd, in, sizeof in, 0), static_cast<ssize_t>(sizeof payload));
    EXPECT_EQ(tavro::testing::udp_port_queued(p), 0u);
    close(out);
    close(fd);
}

}  // namespace

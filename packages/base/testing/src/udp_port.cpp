/*
 * Finds UDP ports for other programs to bind and inspects ports that are in use. The search draws
 * random candidates outside the ephemeral range and tries each by binding it briefly; nothing
 * stays reserved afterwards. The queries parse the kernel's socket tables, and a port counts as
 * bound when a row for it is found.
 */
#include "base/testing/udp_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace tavro::testing {
namespace {

bool udp_port_free(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);  // clashes with a holder of any address
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return bound;
}

}  // namespace

std::uint16_t unused_udp_ports(int count, int align) {
    if (count < 1 || align < 1) return 0;
    int low = 32768, high = 60999;  // the kernel's defaults
    // If the file cannot be opened, the defaults above stay in place.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    // Below the range when there is room for a wide choice, else above it.
    int first = 10000, last = low - count;
    // With the default range and a count of 1, `last` is 32767, which leaves ample room below.
    // Were `low` 10240, only 240 ports would remain, so the search moves above `high`.
    if (last - first < 2000) {
        first = high + 1;
        last = 65535 - count + 1;
    }
    if (last < first) return 0;
    std::mt19937 pick(std::random_device{}());
    // Draws multiples of `align`, rounding the start up and the end down. For 10000 to 32766 and
    // an `align` of 4, slots 2500 to 8191 give ports 10000 to 32764.
    std::uniform_int_distribution<int> slot((first + align - 1) / align, last / align);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = slot(pick) * align;
        bool all = true;
        for (int i = 0; i < count && all; ++i) all = udp_port_free(port + i);
        if (all) return static_cast<std::uint16_t>(port);
    }
    return 0;
}

std::optional<std::size_t> udp_port_queued(std::uint16_t port) {
    // Lines: "  sl  local_address rem_address st tx_queue:rx_queue ...", the local address as
    // HEXADDR:HEXPORT and the queues in hexadecimal.
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
            const auto colon = local.rfind(':');
            const auto queue_colon = queues.find(':');
            if (colon == std::string::npos || queue_colon == std::string::npos) continue;
            // The port is in hexadecimal: 1F90 is 8080. The first matching row decides, and the
            // IPv4 table is read first.
            if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
            return static_cast<std::size_t>(
                std::stoul(queues.substr(queue_colon + 1), nullptr, 16));
        }
    }
    return std::nullopt;
}

bool udp_port_bound(std::uint16_t port) {
    return udp_port_queued(port).has_value();
}

}  // namespace tavro::testing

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
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    // Below the range when there is room for a wide choice, else above it.
    int first = 10000, last = low - count;
    if (last - first < 2000) {
        first = high + 1;
        last = 65535 - count + 1;
    }
    if (last < first) return 0;
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> slot((first + align - 1) / align, last / align);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = slot(pick) * align;
        bool all = true;
        for (int i = 0; i < count && all; ++i) all = udp_port_free(port + i);
        if (all) return static_cast<std::uint16_t>(port);
    }
    return 0;
}

bool udp_port_bound(std::uint16_t port) {
    // Lines: "  sl  local_address rem_address ...", the local address as HEXADDR:HEXPORT.
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            if (!(fields >> slot >> local)) continue;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
        }
    }
    return false;
}

}  // namespace tavro::testing

#pragma once
// Socket address conversions for tests that talk to an independent peer over UDP, and the
// peer-process launcher of rilk's testing library.

#include <netinet/in.h>

#include <cstring>

#include "rilk/ice/addr.hpp"
#include "rilk/testing/child_process.hpp"

namespace rilk::test {

using testing::Child;

inline sockaddr_in to_sockaddr(const SocketAddr& a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(a.port);
    std::memcpy(&s.sin_addr, a.ip.bytes.data(), 4);
    return s;
}

inline SocketAddr from_sockaddr(const sockaddr_in& s) {
    SocketAddr a;
    a.ip = IpAddr::v4(0, 0, 0, 0);
    std::memcpy(a.ip.bytes.data(), &s.sin_addr, 4);
    a.port = ntohs(s.sin_port);
    return a;
}

}  // namespace rilk::test

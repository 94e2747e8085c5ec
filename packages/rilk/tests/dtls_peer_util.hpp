#pragma once
// Helpers for the DTLS tests against independent TLS stacks: a peer certificate made by the
// openssl command, loopback UDP sockets, and a loop that runs a DTLS instance over a socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "base/testing/udp_port.hpp"
#include "rilk/crypto/ossl.hpp"

namespace rilk::test {

using TempDir = tavro::testing::TempDir;

// A certificate and key made by the openssl command, read back as DER.
struct PeerIdentity {
    std::string cert_pem, key_pem;
    std::vector<std::uint8_t> cert_der;
};

inline PeerIdentity make_peer_identity(const TempDir& dir) {
    PeerIdentity id{dir.file("peer-cert.pem"), dir.file("peer-key.pem"), {}};
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
        "/CN=peer"
        " -keyout " +
        id.key_pem + " -out " + id.cert_pem + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return id;
    FILE* f = std::fopen(id.cert_pem.c_str(), "r");
    if (f == nullptr) return id;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (x != nullptr) {
        int n = i2d_X509(x, nullptr);
        id.cert_der.resize(static_cast<std::size_t>(n));
        unsigned char* p = id.cert_der.data();
        i2d_X509(x, &p);
        X509_free(x);
    }
    return id;
}

inline int udp_socket(std::uint16_t port = 0) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

inline std::uint16_t local_port(int s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A port for a server peer to bind: never one the kernel hands to another test's socket
// before the server has it.
inline std::uint16_t free_port() {
    return tavro::testing::unused_udp_ports();
}

struct Outcome {
    std::vector<std::string> order;
    std::optional<dtls_output::KeyingMaterial> keys;
    std::vector<std::uint8_t> peer_cert;
    std::optional<std::string> error;
    bool connected = false;
};

// Runs the instance over a UDP socket until `done` or the limit. peer: where to send;
// when unset it becomes the source of the first datagram (server role). `watch` sees every
// datagram sent (true) and received (false).
inline Outcome run_udp(DtlsInstance& inst, int sock, std::optional<sockaddr_in> peer,
                       const std::function<bool(const Outcome&)>& done,
                       std::chrono::milliseconds limit, std::function<bool(int)> drop = {},
                       const std::function<void(bool, ByteView)>& watch = {}) {
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    Outcome o;
    std::vector<std::uint8_t> scratch(2048);
    auto end = Clock::now() + limit;
    int sent = 0;
    for (;;) {
        Instant next = Clock::now() + 50ms;
        for (;;) {
            DtlsOutput out = inst.next_output(scratch);
            if (auto* p = std::get_if<dtls_output::Packet>(&out)) {
                bool dropped = drop && drop(sent);
                ++sent;
                if (watch) watch(true, ByteView(scratch.data(), p->len));
                if (peer && !dropped)
                    sendto(sock, scratch.data(), p->len, 0,
                           reinterpret_cast<const sockaddr*>(&*peer), sizeof *peer);
            } else if (auto* t = std::get_if<dtls_output::Timeout>(&out)) {
                next = std::min(next, t->at);
                break;
            } else if (auto* c = std::get_if<dtls_output::PeerCert>(&out)) {
                o.order.push_back("cert");
                o.peer_cert = c->der;
            } else if (auto* k = std::get_if<dtls_output::KeyingMaterial>(&out)) {
                o.order.push_back("keys");
                o.keys = *k;
            } else if (std::holds_alternative<dtls_output::Connected>(out)) {
                o.order.push_back("connected");
                o.connected = true;
            } else if (auto* e = std::get_if<dtls_output::Error>(&out)) {
                o.order.push_back("error");
                o.error = e->error.text();
            }
        }
        if (done(o) || o.error || Clock::now() > end) return o;
        auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::clamp<long>(wait, 0, 50))) > 0) {
            std::uint8_t buf[4096];
            sockaddr_in src{};
            socklen_t sl = sizeof src;
            ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &sl);
            if (n > 0) {
                if (!peer) peer = src;
                if (watch) watch(false, ByteView(buf, static_cast<std::size_t>(n)));
                auto r = inst.receive(ByteView(buf, static_cast<std::size_t>(n)));
                if (!r) {
                    o.error = r.error().text();
                    return o;
                }
            }
        }
        if (Clock::now() >= next) {
            auto r = inst.on_timeout(Clock::now());
            if (!r) {
                o.error = r.error().text();
                return o;
            }
        }
    }
}

}  // namespace rilk::test

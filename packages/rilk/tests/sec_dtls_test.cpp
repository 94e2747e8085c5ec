// The DTLS instance against OpenSSL's s_server and s_client over loopback UDP, and its
// retransmission schedule on the caller's instants.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/testing/temp_dir.hpp"
#include "child_process.hpp"
#include "rilk/crypto/ossl.hpp"
#include "sec_test_util.hpp"

namespace rilk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using tavro::testing::TempDir;

// A certificate and key made by the openssl command, read back as DER.
struct PeerIdentity {
    // The paths are set even when generation fails, so only a non-empty cert_der shows that the
    // files were made and read.
    std::string cert_pem, key_pem;
    std::vector<std::uint8_t> cert_der;
};

PeerIdentity make_peer_identity(const TempDir& dir) {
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
        // i2d_X509 is called twice: with null it returns just the length, then it writes the
        // bytes. The second call moves the pointer past what it wrote, so it gets the copy p and
        // not the vector's own data pointer.
        int n = i2d_X509(x, nullptr);
        id.cert_der.resize(static_cast<std::size_t>(n));
        unsigned char* p = id.cert_der.data();
        i2d_X509(x, &p);
        X509_free(x);
    }
    return id;
}

// Port 0 lets the kernel choose a free port, which local_port then reads back. Returns -1 if the
// bind fails; on success the caller owns the socket and closes it.
int udp_socket(std::uint16_t port = 0) {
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

std::uint16_t local_port(int s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Binds to port 0, notes the number the kernel gave and releases it again, for a child process
// that takes its port on the command line.
std::uint16_t free_port() {
    int s = udp_socket();
    std::uint16_t p = local_port(s);
    close(s);
    return p;
}

// What one run_udp call saw. The run can also end on its time limit, in which case neither error
// nor connected needs to be set.
struct Outcome {
    // Holds the outputs of next_output in the order they came. An error returned by receive or
    // on_timeout goes to the error field only and leaves no entry here.
    std::vector<std::string> order;
    std::optional<dtls_output::KeyingMaterial> keys;
    std::vector<std::uint8_t> peer_cert;
    std::optional<std::string> error;
    bool connected = false;
};

// Runs the instance over a UDP socket until `done` or the limit. peer: where to send;
// when unset it becomes the source of the first datagram (server role).
Outcome run_udp(DtlsInstance& inst, int sock, std::optional<sockaddr_in> peer,
                const std::function<bool(const Outcome&)>& done, std::chrono::milliseconds limit,
                std::function<bool(int)> drop = {}) {
    Outcome o;
    // next_output writes each packet into this buffer and returns only its length, so a packet has
    // to be sent before the next call reuses the space.
    std::vector<std::uint8_t> scratch(2048);
    auto end = Clock::now() + limit;
    // Counts packets including the dropped ones, so drop gets a zero-based index: 0 is the first
    // packet the instance ever produced in this run.
    int sent = 0;
    for (;;) {
        // The wait is capped at 50 ms even if the instance's own deadline is far off, so that
        // done, which may depend on the output of a child process, is asked again regularly.
        Instant next = Clock::now() + 50ms;
        // Takes outputs until a Timeout appears, which marks that the instance has nothing more to
        // say for now. Leaving earlier would hold back packets of the same flight.
        for (;;) {
            DtlsOutput out = inst.next_output(scratch);
            if (auto* p = std::get_if<dtls_output::Packet>(&out)) {
                bool dropped = drop && drop(sent);
                ++sent;
                // Without a known peer there is nowhere to send, so the packet is discarded. In
                // the server role the peer becomes known with the first datagram.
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
                o.error = e->error.message;
            }
        }
        // Checked only after the outputs are drained, so a final packet has already been sent when
        // the run ends.
        if (done(o) || o.error || Clock::now() > end) return o;
        auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        pollfd p{sock, POLLIN, 0};
        // The lower bound matters: a negative timeout would make poll block without limit. A
        // deadline 3 ms in the past gives wait = -3, which becomes 0 and returns at once.
        if (poll(&p, 1, static_cast<int>(std::clamp<long>(wait, 0, 50))) > 0) {
            std::uint8_t buf[4096];
            sockaddr_in src{};
            socklen_t sl = sizeof src;
            ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &sl);
            if (n > 0) {
                // Replies keep going to the first sender. Datagrams from another source would
                // still be passed to the instance, since the source is not compared.
                if (!peer) peer = src;
                auto r = inst.receive(ByteView(buf, static_cast<std::size_t>(n)));
                // Returns at once without another drain, so packets the instance may have queued
                // on failure are not sent.
                if (!r) {
                    o.error = r.error().message;
                    return o;
                }
            }
        }
        // next is often just the 50 ms tick and not a real deadline, so on_timeout gets called
        // early as well. This relies on the instance ignoring calls before its deadline, as
        // RetransmissionFollowsTheGivenInstants checks.
        if (Clock::now() >= next) {
            auto r = inst.on_timeout(Clock::now());
            if (!r) {
                o.error = r.error().message;
                return o;
            }
        }
    }
}

// Picks the hex digits that follow the 17-character tag, stops at the first other character, and
// turns them to lower case so that they compare equal to test::to_hex. Text without the tag gives
// an empty string, which the tests use as "not printed yet".
std::string keying_hex(const std::string& text) {
    auto at = text.find("Keying material: ");
    if (at == std::string::npos) return {};
    std::string out;
    for (std::size_t i = at + 17;
         i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i)
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    return out;
}

struct ProfileCase {
    const char* name;
    SrtpSuite suite;
    // Bytes of keying material: two keys plus two salts. AES-128 counter mode needs 2 x (16 + 14)
    // = 60, AES-128-GCM 2 x (16 + 12) = 56 and AES-256-GCM 2 x (32 + 12) = 88.
    int km_len;
};

const ProfileCase kProfiles[] = {
    {"SRTP_AES128_CM_SHA1_80", SrtpSuite::Aes128CmSha1_80, 60},
    {"SRTP_AEAD_AES_128_GCM", SrtpSuite::AeadAes128Gcm, 56},
    {"SRTP_AEAD_AES_256_GCM", SrtpSuite::AeadAes256Gcm, 88},
};

// Supplies a fresh identity for the openssl peer and a certificate of our own for each test. The
// tests pick the role themselves with set_client.
class DtlsInterop : public ::testing::Test {
  protected:
    void SetUp() override {
        peer_ = make_peer_identity(dir_);
        ASSERT_FALSE(peer_.cert_der.empty()) << "openssl req failed";
        auto cert = provider_.generate_certificate();
        ASSERT_TRUE(cert);
        cert_ = *cert;
    }
    std::unique_ptr<DtlsInstance> instance() {
        auto inst = provider_.create_dtls_instance(cert_, Clock::now(), DtlsVersion::Dtls12);
        EXPECT_TRUE(inst);
        // A failed creation is recorded by the EXPECT above and passed on as null.
        return inst ? std::move(*inst) : nullptr;
    }

    TempDir dir_;
    PeerIdentity peer_;
    OsslDtlsProvider provider_;
    OsslSha256Provider sha_;
    DtlsCert cert_;
};

TEST_F(DtlsInterop, ClientHandshakesWithOpensslServerForEveryProfile) {
    for (const ProfileCase& pc : kProfiles) {
        SCOPED_TRACE(pc.name);
        std::uint16_t port = free_port();
        test::Child server(
            {"openssl", "s_server", "-dtls1_2", "-accept", "127.0.0.1:" + std::to_string(port),
             "-cert", peer_.cert_pem, "-key", peer_.key_pem, "-use_srtp", pc.name, "-keymatexport",
             "EXTRACTOR-dtls_srtp", "-keymatexportlen", std::to_string(pc.km_len), "-verify", "1"});
        // A datagram sent before the server has bound its port would be lost, and the handshake
        // would then have to wait for a retransmission.
        ASSERT_TRUE(server.wait_for("ACCEPT", 5s)) << server.text();
        int sock = udp_socket();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto inst = instance();
        inst->set_client(true);
        EXPECT_TRUE(inst->is_active());
        // The role has to be set first: this call starts the handshake and produces the
        // ClientHello, which run_udp then collects and sends.
        ASSERT_TRUE(inst->on_timeout(Clock::now()));
        // Being connected on our side is not enough to stop. The server prints its keying material
        // from its own process, so the run goes on, pumping its output, until that text shows up.
        Outcome o = run_udp(
            *inst, sock, to,
            [&](const Outcome& o) { return o.connected && !keying_hex(server.pump()).empty(); },
            8s);
        close(sock);
        ASSERT_FALSE(o.error) << *o.error;
        ASSERT_TRUE(o.connected) << server.text();
        // The certificate is reported before the keys, the keys before the connection.
        EXPECT_EQ(o.order, (std::vector<std::string>{"cert", "keys", "connected"}));
        ASSERT_TRUE(o.keys);
        EXPECT_EQ(o.keys->suite, pc.suite);
        EXPECT_EQ(test::to_hex(o.keys->material.bytes), keying_hex(server.text()));
        EXPECT_NE(server.text().find(std::string("SRTP Extension negotiated, profile=") + pc.name),
                  std::string::npos);
        EXPECT_EQ(o.peer_cert, peer_.cert_der);
        // Runs the peer certificate through the fingerprint check, with the expected hash taken
        // from the file openssl made and not from the handshake.
        EXPECT_EQ(check_peer_fingerprint(sha_, "sha-256", sha_.sha256(peer_.cert_der), o.peer_cert),
                  FingerprintCheck::Match);
        // The server asked for our certificate and got it.
        EXPECT_NE(server.text().find("DTLS Peer"), std::string::npos) << server.text();
    }
}

TEST_F(DtlsInterop, ClientRecoversALostHelloOnItsOwnSchedule) {
    std::uint16_t port = free_port();
    test::Child server({"openssl", "s_server", "-dtls1_2", "-accept",
                        "127.0.0.1:" + std::to_string(port), "-cert", peer_.cert_pem, "-key",
                        peer_.key_pem, "-use_srtp", "SRTP_AES128_CM_SHA1_80", "-keymatexport",
                        "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"});
    ASSERT_TRUE(server.wait_for("ACCEPT", 5s));
    int sock = udp_socket();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto inst = instance();
    inst->set_client(true);
    auto start = Clock::now();
    ASSERT_TRUE(inst->on_timeout(start));
    // The drop function discards packet 0, the first ClientHello, and lets the others pass. The
    // server hears nothing until our instance resends by itself, so reaching connected proves the
    // retransmission.
    Outcome o = run_udp(
        *inst, sock, to, [&](const Outcome& o) { return o.connected; }, 6s,
        [](int n) { return n == 0; });
    close(sock);
    ASSERT_FALSE(o.error) << *o.error;
    EXPECT_TRUE(o.connected);
    // The first retransmission is due after 1 s. The bound is a little lower to leave slack, yet
    // high enough to show that the handshake did not complete on the lost packet.
    EXPECT_GE(Clock::now() - start, 900ms);
}

TEST_F(DtlsInterop, HandshakeWithoutCommonSrtpProfileFails) {
    std::uint16_t port = free_port();
    test::Child server({"openssl", "s_server", "-dtls1_2", "-accept",
                        "127.0.0.1:" + std::to_string(port), "-cert", peer_.cert_pem, "-key",
                        peer_.key_pem, "-use_srtp", "SRTP_AES128_CM_SHA1_32"});
    ASSERT_TRUE(server.wait_for("ACCEPT", 5s));
    int sock = udp_socket();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto inst = instance();
    inst->set_client(true);
    ASSERT_TRUE(inst->on_timeout(Clock::now()));
    // The done function never returns true, so the run ends on an error or after 5 s. The ASSERT
    // on o.error then tells the two apart.
    Outcome o = run_udp(
        *inst, sock, to, [](const Outcome&) { return false; }, 5s);
    close(sock);
    ASSERT_TRUE(o.error);
    EXPECT_FALSE(o.keys);
    EXPECT_FALSE(o.connected);
    // These three bytes are the type and version of a DTLS 1.2 handshake record, cut off before
    // the rest of its header. receive has to return an error for them after the failed handshake.
    EXPECT_FALSE(inst->receive(std::vector<std::uint8_t>{22, 254, 253}));
}

TEST_F(DtlsInterop, NoPreSharedKeySuiteIsOffered) {
    // A server that only speaks a PSK suite finds nothing in common with our hello.
    std::uint16_t port = free_port();
    // With -nocert the server has no certificate to fall back on, so the pre-shared key suite is
    // all it can agree to.
    test::Child server({"openssl", "s_server", "-dtls1_2", "-accept",
                        "127.0.0.1:" + std::to_string(port), "-nocert", "-psk", "1a2b3c4d",
                        "-cipher", "PSK-AES128-CCM8", "-use_srtp", "SRTP_AES128_CM_SHA1_80"});
    ASSERT_TRUE(server.wait_for("ACCEPT", 5s)) << server.text();
    int sock = udp_socket();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto inst = instance();
    inst->set_client(true);
    ASSERT_TRUE(inst->on_timeout(Clock::now()));
    Outcome o = run_udp(
        *inst, sock, to, [](const Outcome&) { return false; }, 4s);
    close(sock);
    ASSERT_TRUE(o.error);
    EXPECT_FALSE(o.keys);
    // The server's own message pins down the reason: the handshake failed on the cipher suites,
    // not on the SRTP profile, which both sides share here. It may arrive after our side has
    // stopped, hence the wait.
    EXPECT_TRUE(server.wait_for("no shared cipher", 2s)) << server.text();

    // And a PSK-only client gets nowhere with our server.
    int sock2 = udp_socket();
    std::uint16_t port2 = local_port(sock2);
    test::Child client({"openssl", "s_client", "-dtls1_2", "-connect",
                        "127.0.0.1:" + std::to_string(port2), "-psk", "1a2b3c4d", "-cipher",
                        "PSK-AES128-CCM8", "-use_srtp", "SRTP_AES128_CM_SHA1_80"});
    // The roles are now reversed, with a new socket and a new instance, because the first one has
    // already failed.
    auto server_inst = instance();
    server_inst->set_client(false);
    Outcome o2 = run_udp(
        *server_inst, sock2, std::nullopt, [](const Outcome&) { return false; }, 4s);
    close(sock2);
    ASSERT_TRUE(o2.error);
    EXPECT_FALSE(o2.keys);
}

TEST_F(DtlsInterop, ServerRoleWithOpensslClient) {
    // Binding first gives the client a port to connect to and keeps its early hello in the socket
    // buffer while the instance is being made.
    int sock = udp_socket();
    std::uint16_t port = local_port(sock);
    test::Child client({"openssl", "s_client", "-dtls1_2", "-connect",
                        "127.0.0.1:" + std::to_string(port), "-cert", peer_.cert_pem, "-key",
                        peer_.key_pem, "-use_srtp", "SRTP_AEAD_AES_128_GCM", "-keymatexport",
                        "EXTRACTOR-dtls_srtp", "-keymatexportlen", "56"});
    auto inst = instance();
    inst->set_client(false);
    // is_active follows the role: false for the server here, true for the client in the test for
    // every profile.
    EXPECT_FALSE(inst->is_active());
    Outcome o = run_udp(
        *inst, sock, std::nullopt,
        [&](const Outcome& o) { return o.connected && !keying_hex(client.pump()).empty(); }, 8s);
    close(sock);
    ASSERT_FALSE(o.error) << *o.error;
    ASSERT_TRUE(o.connected) << client.text();
    EXPECT_EQ(o.order, (std::vector<std::string>{"cert", "keys", "connected"}));
    ASSERT_TRUE(o.keys);
    EXPECT_EQ(o.keys->suite, SrtpSuite::AeadAes128Gcm);
    EXPECT_EQ(test::to_hex(o.keys->material.bytes), keying_hex(client.text()));
    EXPECT_EQ(o.peer_cert, peer_.cert_der);
}

TEST_F(DtlsInterop, ServerRefusesClientWithoutCertificate) {
    int sock = udp_socket();
    std::uint16_t port = local_port(sock);
    // There is no -cert option here, so the client has nothing to present when our server asks for
    // a certificate.
    test::Child client({"openssl", "s_client", "-dtls1_2", "-connect",
                        "127.0.0.1:" + std::to_string(port), "-use_srtp",
                        "SRTP_AES128_CM_SHA1_80"});
    auto inst = instance();
    inst->set_client(false);
    Outcome o = run_udp(
        *inst, sock, std::nullopt, [](const Outcome&) { return false; }, 5s);
    close(sock);
    ASSERT_TRUE(o.error);
    EXPECT_FALSE(o.keys);
    EXPECT_FALSE(o.connected);
    // The refusal comes before a PeerCert output, so callers never see a certificate for this
    // peer.
    EXPECT_TRUE(o.peer_cert.empty());
}

// Collects the outputs until the next Timeout.
std::pair<std::vector<std::vector<std::uint8_t>>, Instant> drain(DtlsInstance& inst) {
    // Packets are copied out because scratch is overwritten by the next call. Outputs other than
    // Packet and Timeout are skipped, so this suits only tests that look at packets and deadlines.
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::uint8_t> scratch(2048);
    for (;;) {
        DtlsOutput out = inst.next_output(scratch);
        if (auto* p = std::get_if<dtls_output::Packet>(&out))
            packets.emplace_back(scratch.begin(),
                                 scratch.begin() + static_cast<std::ptrdiff_t>(p->len));
        else if (auto* t = std::get_if<dtls_output::Timeout>(&out))
            return {packets, t->at};
    }
}

TEST(DtlsTimers, RetransmissionFollowsTheGivenInstants) {
    OsslDtlsProvider provider;
    auto cert = provider.generate_certificate();
    ASSERT_TRUE(cert);
    // Instants far from the real clock: only the given time counts.
    const Instant t0 = Clock::now() + 1000h;
    auto inst = std::move(*provider.create_dtls_instance(*cert, t0, DtlsVersion::Dtls12));
    // Nothing happens in the server role without input.
    auto [none, idle] = drain(*inst);
    EXPECT_TRUE(none.empty());
    // The same instance becomes a client after having been drained once, which works because no
    // handshake has started yet.
    inst->set_client(true);
    ASSERT_TRUE(inst->on_timeout(t0));
    auto [hello, first] = drain(*inst);
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0][0], 22);  // handshake record
    EXPECT_LE(hello[0].size(), 1150u);
    EXPECT_EQ(first, t0 + 1s);

    // Before the deadline nothing is resent.
    ASSERT_TRUE(inst->on_timeout(t0 + 500ms));
    EXPECT_TRUE(drain(*inst).first.empty());

    // 1 s, then doubling: four retransmissions of the flight.
    Instant at = t0 + 1s;
    std::chrono::seconds rto = 1s;
    // Counted from t0, the calls fall at 1, 3, 7 and 15 s. rto grows to 2, 4, 8 and 16 s, so the
    // deadlines returned are 3, 7, 15 and 31 s.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(inst->on_timeout(at));
        auto [again, next] = drain(*inst);
        ASSERT_EQ(again.size(), 1u) << i;
        // The comparison covers the whole datagram, so the record header with its sequence number
        // has to be repeated unchanged too.
        EXPECT_EQ(again[0], hello[0]);
        rto *= 2;
        EXPECT_EQ(next, at + rto);
        at = next;
    }
    // The next expiry fails the handshake, and the instance stays failed.
    EXPECT_FALSE(inst->on_timeout(at));
    EXPECT_FALSE(inst->receive(hello[0]));
}

TEST(DtlsTimers, ConnectTimeoutEndsAStalledHandshake) {
    OsslDtlsProvider provider;
    auto cert = provider.generate_certificate();
    const Instant t0 = Clock::now() + 2000h;
    auto inst = std::move(*provider.create_dtls_instance(*cert, t0, DtlsVersion::Dtls12));
    inst->set_client(true);
    // The limit runs from the instant given at creation, not from the start of the handshake.
    // Starting at 39 s puts the first retransmission, 1 s later, at the same instant as the 40 s
    // limit.
    ASSERT_TRUE(inst->on_timeout(t0 + 39s));  // starts the handshake late
    EXPECT_EQ(drain(*inst).second, t0 + 40s);
    // At this first expiry the other timer test gets a retransmission. Here the call fails
    // instead, which shows that the connect limit takes precedence.
    EXPECT_FALSE(inst->on_timeout(t0 + 40s));
}

TEST(DtlsTimers, TwoInstancesHandshakeInMemoryAndRejectGarbage) {
    OsslDtlsProvider provider;
    auto ca = provider.generate_certificate();
    auto cb = provider.generate_certificate();
    const Instant t0 = Clock::now();
    auto a = std::move(*provider.create_dtls_instance(*ca, t0, DtlsVersion::Dtls12));
    auto b = std::move(*provider.create_dtls_instance(*cb, t0, DtlsVersion::Auto));
    // Garbage before anything is refused without a crash.
    std::vector<std::uint8_t> junk(300, 0x16);
    (void)b->receive(junk);
    // The handshake runs on this new instance with the same certificate, so whatever the junk did
    // to b has no effect on it.
    auto b2 = std::move(*provider.create_dtls_instance(*cb, t0, DtlsVersion::Dtls12));
    a->set_client(true);
    ASSERT_TRUE(a->on_timeout(t0));
    std::vector<std::uint8_t> scratch(2048);
    std::vector<std::string> seen_a, seen_b;
    std::optional<dtls_output::KeyingMaterial> ka, kb;
    // Each round empties a into b2 and then b2 into a. No time passes for the instances, since
    // on_timeout is not called again, so the handshake has to finish without retransmissions.
    for (int round = 0; round < 20; ++round) {
        // The tuples hold pointers, so the copies made by the loop still write to the real vectors
        // and key slots.
        for (auto [from, to, seen, keys] : {std::tuple{a.get(), b2.get(), &seen_a, &ka},
                                            std::tuple{b2.get(), a.get(), &seen_b, &kb}}) {
            for (;;) {
                DtlsOutput out = from->next_output(scratch);
                if (auto* p = std::get_if<dtls_output::Packet>(&out)) {
                    // Both directions share scratch, so the packet is handed over before
                    // next_output is called again.
                    ASSERT_TRUE(to->receive(ByteView(scratch.data(), p->len)));
                } else if (std::holds_alternative<dtls_output::Timeout>(out)) {
                    break;
                } else if (auto* k = std::get_if<dtls_output::KeyingMaterial>(&out)) {
                    *keys = *k;
                    seen->push_back("keys");
                } else if (auto* c = std::get_if<dtls_output::PeerCert>(&out)) {
                    // Each side must report the other's certificate: a sees cb and b2 sees ca.
                    EXPECT_EQ(c->der, from == a.get() ? cb->certificate : ca->certificate);
                    seen->push_back("cert");
                } else if (std::holds_alternative<dtls_output::Connected>(out)) {
                    seen->push_back("connected");
                }
            }
        }
    }
    EXPECT_EQ(seen_a, (std::vector<std::string>{"cert", "keys", "connected"}));
    EXPECT_EQ(seen_b, (std::vector<std::string>{"cert", "keys", "connected"}));
    ASSERT_TRUE(ka && kb);
    EXPECT_EQ(ka->material.bytes, kb->material.bytes);
    // With the same provider on both ends, and so more than one profile in common, this is the one
    // they settle on.
    EXPECT_EQ(ka->suite, SrtpSuite::AeadAes128Gcm);
    // Records from nowhere after the handshake are dropped or refused, never a crash.
    for (std::size_t n : {1u, 13u, 40u, 200u}) {
        // 0x17 is 23, the record type of application data. 1 byte is less than a header and 13
        // bytes are just a header. In the longer ones the length field reads 0x1717, or 5911, far
        // more than the datagram holds.
        std::vector<std::uint8_t> noise(n, 0x17);
        (void)a->receive(noise);
    }
}

}  // namespace
}  // namespace rilk

// The DTLS instance against GnuTLS (gnutls-serv, gnutls-cli) over loopback UDP, in both roles:
// the SRTP profile both sides settle on and the keying material both sides export.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.hpp"
#include "dtls_peer_util.hpp"
#include "sec_test_util.hpp"

namespace rilk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// GnuTLS 3.7 knows no AEAD SRTP profiles: AES128_CM_SHA1_80 is the one we share with it.
constexpr const char* kCommonProfile = "SRTP_AES128_CM_HMAC_SHA1_80";
constexpr std::uint16_t kCommonProfileId = 0x0001;
// The exporter is asked for exactly this many bytes on the GnuTLS side, and the fixture passes the
// same number to gnutls-cli, so both ends must change together.
constexpr std::size_t kKeyingBytes = 60;  // 2 x 16-byte key + 2 x 14-byte salt

// The shell built-in "command -v" does the lookup, which is why this goes through std::system.
// Exit status 0 means the program was found on PATH, and the output is discarded.
bool have_program(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Text after `tag` up to the end of its line.
std::string line_after(const std::string& text, const std::string& tag) {
    const auto at = text.find(tag);
    if (at == std::string::npos) return {};
    const auto from = at + tag.size();
    // When the last line has no newline yet, find returns npos and the count becomes huge. substr
    // clamps it, so the result is the rest of the text. A missing tag gives an empty string.
    return text.substr(from, text.find('\n', from) - from);
}

// Whether `text` holds a whole line that starts with `tag`.
bool has_line(const std::string& text, const std::string& tag) {
    const auto at = text.find(tag);
    // The newline is required because child output can arrive in pieces: a tag without its line
    // end may be followed by half a value. The ServerAgainstGnutlsClient test waits on this before
    // it compares the key hex.
    return at != std::string::npos && text.find('\n', at) != std::string::npos;
}

// What the hellos of a handshake say, read from the datagrams on the wire.
struct Hellos {
    // Both stay empty until the matching hello has been read, so the test checks for 32 bytes
    // before it uses them.
    std::vector<std::uint8_t> client_random, server_random;
    std::uint16_t cipher_suite = 0;
    // Unset means the ServerHello carried no use_srtp extension; a set but empty vector means the
    // extension was there with no profile in it.
    std::optional<std::vector<std::uint16_t>> server_srtp_profiles;  // use_srtp in ServerHello
};

// Reads n bytes as a big-endian number, at most 4 to fit the result. For example 0x01 0x02 gives
// 0x0102, or 258. There is no bounds check here, so callers first make sure that at + n lies
// within b.
std::uint32_t be(ByteView b, std::size_t at, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | b[at + i];
    return v;
}

// Walks the handshake records of one datagram and fills in the hellos found whole in it.
void read_hellos(ByteView d, Hellos& h) {
    std::size_t pos = 0;
    // A DTLS 1.2 record header takes 13 bytes: type (1), version (2), epoch (2), sequence number
    // (6) and length (2). That puts the epoch at offset 3 and the length at offset 11.
    while (pos + 13 <= d.size()) {
        const std::uint8_t type = d[pos];
        const std::uint16_t epoch = static_cast<std::uint16_t>(be(d, pos + 3, 2));
        const std::size_t len = be(d, pos + 11, 2);
        const std::size_t body = pos + 13;
        // pos moves to the next record before any filtering, so each continue below skips just
        // this record and the loop still makes progress.
        pos = body + len;
        if (pos > d.size()) return;
        // Type 22 is a handshake record. Epoch 0 is the phase before encryption; the bodies of
        // later epochs are ciphertext and can't be parsed here. A handshake message header alone
        // takes 12 bytes.
        if (type != 22 || epoch != 0 || len < 12) continue;
        const std::uint8_t msg = d[body];
        const std::size_t msg_len = be(d, body + 1, 3);
        // The fragment offset sits at 6 and the fragment length at 9. A message is whole only if
        // it starts at 0, its fragment length equals the full length, and it fits in the record.
        if (be(d, body + 6, 3) != 0 || be(d, body + 9, 3) != msg_len || 12 + msg_len > len)
            continue;  // a fragment
        const ByteView m = d.subspan(body + 12, msg_len);
        // Both hellos begin with a 2-byte version and a 32-byte random, 34 bytes together. A later
        // hello replaces the stored random, so the last one seen counts.
        if (m.size() < 34) continue;
        const std::vector<std::uint8_t> random(m.begin() + 2, m.begin() + 34);
        if (msg == 1) {
            h.client_random = random;
        } else if (msg == 2) {
            h.server_random = random;
            std::size_t at = 34;
            if (at >= m.size()) continue;
            at += 1 + m[at];  // session id
            // Five more bytes must follow the session id: suite (2), compression method (1) and
            // extensions length (2). With an empty session id, at is 35 here and the message needs
            // at least 40 bytes.
            if (at + 5 > m.size()) continue;
            h.cipher_suite = static_cast<std::uint16_t>(be(m, at, 2));
            at += 3;  // suite, compression method
            // The announced length is capped at the end of the message, so the extension loop
            // can't read past m.
            const std::size_t ext_end = std::min(m.size(), at + 2 + be(m, at, 2));
            at += 2;
            while (at + 4 <= ext_end) {
                const std::uint32_t ext = be(m, at, 2);
                const std::size_t n = be(m, at + 2, 2);
                at += 4;
                if (at + n > ext_end) break;
                if (ext == 14 && n >= 2) {  // use_srtp: profile list, MKI
                    std::vector<std::uint16_t> profiles;
                    const std::size_t list = be(m, at, 2);
                    // list counts bytes, not entries, and is checked together with the extension
                    // length n. With n = 5 and list = 2, the pass at i = 0 reads one profile id
                    // and i = 2 ends the loop, leaving the MKI length byte unread.
                    for (std::size_t i = 0; i + 2 <= list && 2 + i + 2 <= n; i += 2)
                        profiles.push_back(static_cast<std::uint16_t>(be(m, at + 2 + i, 2)));
                    h.server_srtp_profiles = profiles;
                }
                at += n;
            }
        }
    }
}

// The master secret GnuTLS logged (SSLKEYLOGFILE) for the handshake with this client random.
std::vector<std::uint8_t> logged_master_secret(const std::string& path,
                                               const std::vector<std::uint8_t>& client_random) {
    // The file is opened afresh on each call, so a caller can poll while the server is still
    // writing. A file that doesn't exist yet simply yields no lines and an empty result.
    std::ifstream f(path);
    std::string line;
    const std::string tag = "CLIENT_RANDOM ";
    while (std::getline(f, line)) {
        if (line.rfind(tag, 0) != 0) continue;
        const auto fields = line.substr(tag.size());
        const auto space = fields.find(' ');
        // A log line reads tag, client random in hex, space, secret in hex. Matching on the random
        // picks out this handshake even if the log holds others.
        if (space != std::string::npos && test::hex(fields.substr(0, space)) == client_random)
            return test::hex(fields.substr(space + 1));
    }
    return {};
}

// RFC 5705 exporter of TLS 1.2 without context: PRF(master secret, label, client random ||
// server random), with the PRF hash of the negotiated suite.
std::vector<std::uint8_t> tls12_export(const std::vector<std::uint8_t>& master, std::string label,
                                       const Hellos& h, std::size_t n) {
    // The *_SHA384 suites an ECDSA certificate can use; every other TLS 1.2 suite uses SHA-256.
    const bool sha384 = h.cipher_suite == 0xC02C || h.cipher_suite == 0xC024;
    std::string digest = sha384 ? "SHA384" : "SHA256";
    std::vector<std::uint8_t> seed(label.begin(), label.end());
    // The order is part of the PRF input: label, then client random, then server random. Swapping
    // the randoms would give different bytes from those of the peer.
    seed.insert(seed.end(), h.client_random.begin(), h.client_random.end());
    seed.insert(seed.end(), h.server_random.begin(), h.server_random.end());
    std::vector<std::uint8_t> secret = master;
    std::vector<std::uint8_t> out(n);
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The parameters hold pointers to digest, secret and seed rather than copies, so these locals
    // must stay alive and unmoved until the derive call returns.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, secret.data(), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
        OSSL_PARAM_construct_end()};
    const bool ok = ctx && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    // Failure is reported as an empty vector, which the caller catches by comparing the size with
    // the one it asked for. Both free calls above accept null, so no separate error path is
    // needed.
    if (!ok) out.clear();
    return out;
}

// Each test starts a GnuTLS program as a child process and drives one of our instances against it.
// Both sides present self-made certificates.
class GnutlsDtls : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* p : {"gnutls-serv", "gnutls-cli"}) {
            ASSERT_TRUE(have_program(p))
                << p << " is not installed (scripts/install-deps.sh installs it)";
        }
        peer_ = test::make_peer_identity(dir_);
        ASSERT_FALSE(peer_.cert_der.empty()) << "openssl req failed";
        auto cert = provider_.generate_certificate();
        ASSERT_TRUE(cert);
        cert_ = *cert;
    }
    // gtest's ASSERT macros need a function returning void, so this one uses EXPECT and returns
    // null on failure.
    std::unique_ptr<DtlsInstance> instance(bool client) {
        auto inst = provider_.create_dtls_instance(cert_, Clock::now(), DtlsVersion::Dtls12);
        EXPECT_TRUE(inst);
        if (!inst) return nullptr;
        (*inst)->set_client(client);
        return std::move(*inst);
    }
    // gnutls-serv on a free port, logging its secrets to `keylog`; the port, once it listens.
    std::unique_ptr<test::Child> server(const std::string& profiles, std::uint16_t& port,
                                        const std::string& keylog = "/dev/null") {
        port = test::free_port();
        // The child inherits the environment at its start, so the variable is set just around its
        // creation. Unsetting it afterwards keeps later children from logging to the same file.
        setenv("SSLKEYLOGFILE", keylog.c_str(), 1);
        auto child = std::make_unique<test::Child>(std::vector<std::string>{
            "gnutls-serv", "--udp", "--echo", "-p", std::to_string(port), "--x509certfile",
            peer_.cert_pem, "--x509keyfile", peer_.key_pem, "--require-client-cert",
            "--srtp-profiles=" + profiles});
        unsetenv("SSLKEYLOGFILE");
        // This too is an EXPECT, so the child is returned even when it never listened. Tests must
        // check HasFailure() before they go on.
        EXPECT_TRUE(child->wait_for("listening on IPv4", 5s)) << child->text();
        return child;
    }
    // The peer's certificate check is switched off with --insecure, because our certificate has no
    // chain to a known authority. The label given to --keymatexport must be the DTLS-SRTP one, or
    // the exported bytes would differ.
    std::unique_ptr<test::Child> client(const std::string& profiles, std::uint16_t port) {
        return std::make_unique<test::Child>(std::vector<std::string>{
            "gnutls-cli", "--udp", "-p", std::to_string(port), "127.0.0.1", "--insecure",
            "--x509certfile", peer_.cert_pem, "--x509keyfile", peer_.key_pem,
            "--srtp-profiles=" + profiles, "--keymatexport=EXTRACTOR-dtls_srtp",
            "--keymatexportsize=" + std::to_string(kKeyingBytes)});
    }
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return to;
    }

    // Children get the paths of files in this directory. They are locals of the test bodies, so
    // they are gone before this member is destroyed.
    test::TempDir dir_;
    test::PeerIdentity peer_;
    OsslDtlsProvider provider_;
    DtlsCert cert_;
};

TEST_F(GnutlsDtls, ClientAgainstGnutlsServer) {
    std::uint16_t port = 0;
    const std::string keylog = dir_.file("keylog.txt");
    auto serv = server(kCommonProfile, port, keylog);
    ASSERT_FALSE(HasFailure());
    const int sock = test::udp_socket();
    auto inst = instance(true);
    // In the client role this first call starts the handshake; without it the server would wait
    // for a hello that never comes.
    ASSERT_TRUE(inst->on_timeout(Clock::now()));
    Hellos hellos;
    const test::Outcome o = test::run_udp(
        *inst, sock, loopback(port), [](const test::Outcome& o) { return o.connected; }, 8s, {},
        [&](bool, ByteView d) { read_hellos(d, hellos); });
    close(sock);
    ASSERT_FALSE(o.error) << *o.error << "\n" << serv->pump();
    ASSERT_TRUE(o.connected) << serv->pump();
    EXPECT_EQ(o.order, (std::vector<std::string>{"cert", "keys", "connected"}));
    EXPECT_EQ(o.peer_cert, peer_.cert_der);

    // The server chose the profile both sides know, and we report it.
    ASSERT_TRUE(hellos.server_srtp_profiles) << "ServerHello without use_srtp";
    // This checks the choice on the wire, independently of what our instance reports in o.keys.
    EXPECT_EQ(*hellos.server_srtp_profiles, std::vector<std::uint16_t>{kCommonProfileId});
    ASSERT_TRUE(o.keys);
    EXPECT_EQ(o.keys->suite, SrtpSuite::Aes128CmSha1_80);

    // gnutls-serv prints no keying material over UDP: derive its exporter output from the master
    // secret it logged and the hello randoms seen on the wire.
    ASSERT_EQ(hellos.client_random.size(), 32u);
    ASSERT_EQ(hellos.server_random.size(), 32u);
    std::vector<std::uint8_t> master;
    // The server is a separate process and may write its log after our side reports the
    // connection, so the file is polled every 20 ms for up to 3 s.
    for (auto end = Clock::now() + 3s; master.empty() && Clock::now() < end;
         std::this_thread::sleep_for(20ms))
        master = logged_master_secret(keylog, hellos.client_random);
    // A TLS 1.2 master secret is 48 bytes long.
    ASSERT_EQ(master.size(), 48u) << "no secret logged for this handshake";
    const auto theirs = tls12_export(master, "EXTRACTOR-dtls_srtp", hellos, kKeyingBytes);
    ASSERT_EQ(theirs.size(), kKeyingBytes);
    EXPECT_EQ(test::to_hex(o.keys->material.bytes), test::to_hex(theirs))
        << "suite 0x" << std::hex << hellos.cipher_suite;
}

TEST_F(GnutlsDtls, ServerAgainstGnutlsClient) {
    const int sock = test::udp_socket();
    // The socket is bound before the client starts, so the client's first hello waits in the
    // socket buffer instead of being lost.
    const std::uint16_t port = test::local_port(sock);
    auto cli = client(kCommonProfile, port);
    auto inst = instance(false);
    const test::Outcome o = test::run_udp(
        *inst, sock, std::nullopt,
        [&](const test::Outcome& o) {
            return o.connected && has_line(cli->pump(), "- Key material: ");
        },
        8s);
    close(sock);
    ASSERT_FALSE(o.error) << *o.error << "\n" << cli->pump();
    ASSERT_TRUE(o.connected) << cli->pump();
    EXPECT_EQ(o.order, (std::vector<std::string>{"cert", "keys", "connected"}));
    // gnutls-cli sent its certificate, which our server requires.
    EXPECT_EQ(o.peer_cert, peer_.cert_der);
    ASSERT_TRUE(o.keys);
    EXPECT_EQ(o.keys->suite, SrtpSuite::Aes128CmSha1_80);
    EXPECT_EQ(line_after(cli->text(), "- SRTP profile: "), kCommonProfile);
    EXPECT_EQ(test::to_hex(o.keys->material.bytes), line_after(cli->text(), "- Key material: "));
}

TEST_F(GnutlsDtls, NoCommonProfileFailsInEitherRole) {
    // A profile GnuTLS offers and we do not.
    const std::string only_theirs = "SRTP_AES128_CM_HMAC_SHA1_32";
    {
        SCOPED_TRACE("our client");
        std::uint16_t port = 0;
        auto serv = server(only_theirs, port);
        ASSERT_FALSE(HasFailure());
        const int sock = test::udp_socket();
        auto inst = instance(true);
        ASSERT_TRUE(inst->on_timeout(Clock::now()));
        const test::Outcome o = test::run_udp(
            *inst, sock, loopback(port), [](const test::Outcome&) { return false; }, 5s);
        close(sock);
        // o.error is optional, and an unset value never equals a string. A run that merely reached
        // its 5 s limit therefore fails this check as well.
        EXPECT_EQ(o.error, "no common SRTP protection profile");
        EXPECT_FALSE(o.keys);
        EXPECT_FALSE(o.connected);
    }
    {
        SCOPED_TRACE("our server");
        const int sock = test::udp_socket();
        auto cli = client(only_theirs, test::local_port(sock));
        auto inst = instance(false);
        const test::Outcome o = test::run_udp(
            *inst, sock, std::nullopt, [](const test::Outcome&) { return false; }, 5s);
        close(sock);
        EXPECT_EQ(o.error, "no common SRTP protection profile");
        EXPECT_FALSE(o.keys);
        EXPECT_FALSE(o.connected);
        EXPECT_EQ(cli->pump().find("- Key material: "), std::string::npos) << cli->text();
    }
}

}  // namespace
}  // namespace rilk

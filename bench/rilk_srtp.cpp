// SRTP protect and unprotect throughput for 1200-byte RTP packets: ours against
// libsrtp2 in the same run, for each profile.

#include <srtp2/srtp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "rilk/rtp/srtp.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// The whole RTP packet, header included; the payload is the remaining 1188 bytes.
constexpr std::size_t kPacket = 1200;
constexpr std::size_t kHeader = 12;
constexpr int kPackets = 40000;
constexpr int kRounds = 3;

struct Profile {
    rilk::SrtpSuite suite;
    const char* name;
};

// A minimal RTP packet: version 2 with no padding, extension or CSRC, payload type 111, timestamp
// left at zero and SSRC 0x12345678. The payload depends on the sequence number, so neighbouring
// packets differ.
std::vector<std::uint8_t> packet(std::uint16_t seq) {
    std::vector<std::uint8_t> p(kPacket);
    p[0] = 0x80;
    p[1] = 111;
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    p[8] = 0x12;
    p[9] = 0x34;
    p[10] = 0x56;
    p[11] = 0x78;
    for (std::size_t i = kHeader; i < kPacket; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + seq);
    return p;
}

// key holds the master key followed directly by the master salt. It is taken by non-const
// reference because the policy wants a mutable pointer, and it must stay alive until srtp_create
// returns. The caller owns the session and frees it with srtp_dealloc.
srtp_t libsrtp_session(rilk::SrtpSuite s, std::vector<std::uint8_t>& key, bool outbound) {
    srtp_policy_t policy{};
    // Every suite listed in main needs a case here; one without a case would go on with the zeroed
    // cipher policy.
    switch (s) {
        case rilk::SrtpSuite::Aes128CmSha1_80:
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
            break;
        case rilk::SrtpSuite::AeadAes128Gcm:
            srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
            srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
            break;
        case rilk::SrtpSuite::AeadAes256Gcm:
            srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtp);
            srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtcp);
            break;
    }
    // A wildcard SSRC lets the session accept the test stream without naming it, but the wildcard
    // is tied to one direction, so protecting and unprotecting need separate sessions.
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = key.data();
    policy.window_size = 1024;
    srtp_t session = nullptr;
    if (srtp_create(&session, &policy) != srtp_err_status_ok) {
        std::fprintf(stderr, "libsrtp2 session failed\n");
        std::exit(1);
    }
    return session;
}

// Counts the 1200 plain bytes per packet, without the authentication tag, in units of 10^6 bytes:
// 48 MB in total, so 0.048 s gives 1000 MB/s.
double mbps(Clock::duration d) {
    double s = std::chrono::duration<double>(d).count();
    return static_cast<double>(kPacket) * kPackets / s / 1e6;
}

// Volatile, so that the stores of the result lengths have to be carried out.
volatile std::size_t g_sink = 0;

}  // namespace

int main() {
    // Has to run before the first srtp_create; srtp_shutdown at the end is its counterpart.
    srtp_init();
    auto provider = rilk::CryptoProvider::new_default();
    const Profile profiles[] = {{rilk::SrtpSuite::Aes128CmSha1_80, "aes128-cm-sha1-80"},
                                {rilk::SrtpSuite::AeadAes128Gcm, "aead-aes-128-gcm"},
                                {rilk::SrtpSuite::AeadAes256Gcm, "aead-aes-256-gcm"}};
    std::vector<std::vector<std::uint8_t>> plain;
    // 40000 packets fit into the 16-bit sequence space, so i serves as both the sequence number
    // and the full packet index, with no rollover.
    for (int i = 0; i < kPackets; ++i) plain.push_back(packet(static_cast<std::uint16_t>(i)));

    for (const Profile& pr : profiles) {
        const auto params = rilk::srtp_suite_params(pr.suite);
        rilk::KeyingMaterial km;
        km.bytes.resize(params.keying_material_len);
        for (std::size_t i = 0; i < km.bytes.size(); ++i)
            km.bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
        // The keying material holds two master keys and then the salts. The first key and the
        // first salt are not adjacent, so they are joined here for libsrtp2: with a 16-byte key
        // and a 14-byte salt, bytes 0 to 15 and 32 to 45 form a 30-byte key.
        std::vector<std::uint8_t> key(
            km.bytes.begin(),
            km.bytes.begin() + static_cast<std::ptrdiff_t>(params.master_key_len));
        auto salt = km.bytes.begin() + static_cast<std::ptrdiff_t>(2 * params.master_key_len);
        key.insert(key.end(), salt, salt + static_cast<std::ptrdiff_t>(params.master_salt_len));

        rilk::SrtpState ours_send = rilk::SrtpKey::new_(pr.suite, *provider, km, true);
        // Each time keeps the fastest round, which filters out rounds slowed by other work;
        // starting at the maximum lets the first round always replace it.
        Clock::duration ours_protect = Clock::duration::max(),
                        theirs_protect = Clock::duration::max();
        Clock::duration ours_unprotect = Clock::duration::max(),
                        theirs_unprotect = Clock::duration::max();
        std::vector<std::vector<std::uint8_t>> prot(kPackets);
        // libsrtp2 works in place and appends its tag, so the buffer needs room beyond the packet
        // itself.
        std::vector<std::uint8_t> buf(kPacket + SRTP_MAX_TRAILER_LEN);
        for (int r = 0; r < kRounds; ++r) {
            auto t0 = Clock::now();
            for (int i = 0; i < kPackets; ++i)
                prot[i] = ours_send.protect_rtp(plain[i], kHeader, static_cast<std::uint64_t>(i));
            ours_protect = std::min(ours_protect, Clock::now() - t0);

            // A new session each round, because the sequence numbers start again at 0 and libsrtp2
            // would refuse them as replays in a session that has already seen them.
            srtp_t out = libsrtp_session(pr.suite, key, true);
            t0 = Clock::now();
            for (int i = 0; i < kPackets; ++i) {
                // The copy restores the plain packet that the previous call overwrote. It is part
                // of the time measured, as is the vector that our call returns for each packet.
                std::memcpy(buf.data(), plain[i].data(), kPacket);
                // In and out: goes in as 1200 and comes back with the tag added, so 1210 for the
                // 80-bit tag and 1216 for a 16-byte one.
                int len = static_cast<int>(kPacket);
                if (srtp_protect(out, buf.data(), &len) != srtp_err_status_ok) std::exit(1);
                g_sink = g_sink + static_cast<std::size_t>(len);
            }
            theirs_protect = std::min(theirs_protect, Clock::now() - t0);
            srtp_dealloc(out);

            // Takes the same last argument as ours_send, so that both use the same side's key, and
            // starts afresh because the indices begin again at 0.
            rilk::SrtpState ours_recv = rilk::SrtpKey::new_(pr.suite, *provider, km, true);
            t0 = Clock::now();
            for (int i = 0; i < kPackets; ++i) {
                auto payload =
                    ours_recv.unprotect_rtp(prot[i], kHeader, static_cast<std::uint64_t>(i));
                if (!payload) std::exit(1);
                g_sink = g_sink + payload->size();
            }
            ours_unprotect = std::min(ours_unprotect, Clock::now() - t0);

            // libsrtp2 unprotects the packets that our side protected, so the run also checks that
            // the two agree: a wrong key or tag ends the program.
            srtp_t in = libsrtp_session(pr.suite, key, false);
            t0 = Clock::now();
            for (int i = 0; i < kPackets; ++i) {
                std::memcpy(buf.data(), prot[i].data(), prot[i].size());
                int len = static_cast<int>(prot[i].size());
                if (srtp_unprotect(in, buf.data(), &len) != srtp_err_status_ok) std::exit(1);
                g_sink = g_sink + static_cast<std::size_t>(len);
            }
            theirs_unprotect = std::min(theirs_unprotect, Clock::now() - t0);
            srtp_dealloc(in);
        }
        std::printf("srtp protect %s rilk: %.1f MB/s\n", pr.name, mbps(ours_protect));
        std::printf("srtp protect %s libsrtp2: %.1f MB/s\n", pr.name, mbps(theirs_protect));
        // Above 1 means ours is faster: 600 against 400 MB/s prints 1.50.
        std::printf("ratio srtp protect %s: %.2f\n", pr.name,
                    mbps(ours_protect) / mbps(theirs_protect));
        std::printf("srtp unprotect %s rilk: %.1f MB/s\n", pr.name, mbps(ours_unprotect));
        std::printf("srtp unprotect %s libsrtp2: %.1f MB/s\n", pr.name, mbps(theirs_unprotect));
        std::printf("ratio srtp unprotect %s: %.2f\n", pr.name,
                    mbps(ours_unprotect) / mbps(theirs_unprotect));
    }
    srtp_shutdown();
    return 0;
}

// SRTP and SRTCP: RFC 3711 key derivation, the keying-material split, and packets
// exchanged with libsrtp2 in both directions for every profile.

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>

#include "rilk/crypto/ossl.hpp"
#include "rilk/rtp/srtp.hpp"
#include "sec_test_util.hpp"

namespace rilk {
namespace {

using test::hex;
using test::to_hex;

TEST(SrtpKeys, Rfc3711KeyDerivationVectors) {
    OsslSrtpProvider aes;
    auto key = hex("E1F97A0D3E018BE0D64FA32C06DE4139");
    auto salt = hex("0EC675AD498AFEEBB6960B3AABE6");
    std::vector<std::uint8_t> enc(16), auth(20), s(14);
    // The number is the key label: 0 gives the RTP encryption key, 1 the authentication key and 2
    // the salt. The size of the output vector decides how many bytes are derived.
    derive_srtp_session_key(key, salt, aes, 0, enc);
    derive_srtp_session_key(key, salt, aes, 1, auth);
    derive_srtp_session_key(key, salt, aes, 2, s);
    EXPECT_EQ(to_hex(enc), "c61e7a93744f39ee10734afe3ff7a087");
    EXPECT_EQ(to_hex(s), "30cbbc08863d8c85d49db34a9ae1");
    EXPECT_EQ(to_hex(auth), "cebe321f6ff7716b6fd4ab49af256a156d38baa4");
    // Longer outputs continue the same keystream (block counter 1, 2, ...).
    std::vector<std::uint8_t> auth94(94);
    derive_srtp_session_key(key, salt, aes, 1, auth94);
    // 64 hex digits are 32 bytes, two cipher blocks, so the check reaches past the 20 bytes
    // compared above. 94 bytes are five blocks and 14 bytes, which makes the last block a partial
    // one.
    EXPECT_EQ(to_hex(auth94).substr(0, 64),
              "cebe321f6ff7716b6fd4ab49af256a156d38baa48f0a0acf3c34e2359e6cdbce");
}

// The name becomes part of the test name, where googletest accepts only letters, digits and
// underscores. A suite added to kSuites also needs a case in LibSrtp and a look at the tests that
// place the SRTCP trailer by comparing with Aes128CmSha1_80.
struct Suite {
    SrtpSuite suite;
    const char* name;
};
const Suite kSuites[] = {{SrtpSuite::Aes128CmSha1_80, "AES128_CM_SHA1_80"},
                         {SrtpSuite::AeadAes128Gcm, "AEAD_AES_128_GCM"},
                         {SrtpSuite::AeadAes256Gcm, "AEAD_AES_256_GCM"}};

// Fills the material with 3, 10, 17 and so on modulo 256. As 7 is odd, no value repeats within 256
// bytes, so the client and server halves differ and a mix-up makes a test fail.
KeyingMaterial material_for(SrtpSuite s) {
    KeyingMaterial km;
    km.bytes.resize(srtp_suite_params(s).keying_material_len);
    for (std::size_t i = 0; i < km.bytes.size(); ++i)
        km.bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return km;
}

// libsrtp2 session keyed with one half of the keying material.
class LibSrtp {
  public:
    // The material holds client key, server key, client salt and server salt, while libsrtp2 wants
    // a key directly followed by its salt. For Aes128CmSha1_80 the server half is thus bytes 16 to
    // 31 and then 46 to 59. A constructor can't return an error, so a failed srtp_create shows in
    // ok().
    LibSrtp(SrtpSuite s, const KeyingMaterial& km, bool client_half, bool outbound,
            bool rtcp_auth_only = false) {
        // The function-local static runs srtp_init once per process, before the first session is
        // created.
        static bool inited = (srtp_init(), true);
        (void)inited;
        const SrtpSuiteParams p = srtp_suite_params(s);
        key_.insert(key_.end(), km.bytes.begin() + (client_half ? 0 : p.master_key_len),
                    km.bytes.begin() + (client_half ? 0 : p.master_key_len) + p.master_key_len);
        auto salt_at =
            km.bytes.begin() + 2 * p.master_key_len + (client_half ? 0 : p.master_salt_len);
        key_.insert(key_.end(), salt_at, salt_at + p.master_salt_len);
        srtp_policy_t policy{};
        switch (s) {
            case SrtpSuite::Aes128CmSha1_80:
                srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
                srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
                break;
            case SrtpSuite::AeadAes128Gcm:
                srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
                srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
                break;
            case SrtpSuite::AeadAes256Gcm:
                srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtp);
                srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtcp);
                break;
        }
        // This has to follow the switch, because the policy setters fill in sec_serv themselves.
        // SRTCP then keeps its tag but isn't encrypted.
        if (rtcp_auth_only) policy.rtcp.sec_serv = sec_serv_auth;
        // The wildcard lets one session handle whatever SSRC a test uses, but it is tied to one
        // direction, hence separate objects for sending and receiving.
        policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
        policy.key = key_.data();
        policy.window_size = 1024;
        ok_ = srtp_create(&session_, &policy) == srtp_err_status_ok;
    }
    ~LibSrtp() {
        if (ok_) srtp_dealloc(session_);
    }
    bool ok() const { return ok_; }
    // Works in place on its own copy of the packet. len is read before the resize because libsrtp2
    // needs the length of the packet, not of the buffer; the extra room is for the tag and the
    // SRTCP index word. On return len is the protected length, and an error gives nullopt.
    std::optional<std::vector<std::uint8_t>> protect(std::vector<std::uint8_t> p, bool rtcp) {
        int len = static_cast<int>(p.size());
        p.resize(p.size() + SRTP_MAX_TRAILER_LEN + 4);
        auto st = rtcp ? srtp_protect_rtcp(session_, p.data(), &len)
                       : srtp_protect(session_, p.data(), &len);
        if (st != srtp_err_status_ok) return std::nullopt;
        p.resize(static_cast<std::size_t>(len));
        return p;
    }
    std::optional<std::vector<std::uint8_t>> unprotect(std::vector<std::uint8_t> p, bool rtcp) {
        int len = static_cast<int>(p.size());
        auto st = rtcp ? srtp_unprotect_rtcp(session_, p.data(), &len)
                       : srtp_unprotect(session_, p.data(), &len);
        if (st != srtp_err_status_ok) return std::nullopt;
        p.resize(static_cast<std::size_t>(len));
        return p;
    }

  private:
    std::vector<std::uint8_t> key_;
    srtp_t session_ = nullptr;
    bool ok_ = false;
};

// The header takes 12 bytes, or 20 with the extension, which is a 4-byte block header and one
// 4-byte word. 0x80 is version 2 and 0x90 adds the extension bit. The payload depends on seq, so
// neighbouring packets carry different data.
std::vector<std::uint8_t> rtp_packet(std::uint16_t seq, std::uint32_t ssrc, std::size_t payload,
                                     bool with_ext) {
    std::vector<std::uint8_t> p;
    p.reserve(20 + payload);
    const std::uint8_t fixed[12] = {static_cast<std::uint8_t>(with_ext ? 0x90 : 0x80),
                                    111,
                                    static_cast<std::uint8_t>(seq >> 8),
                                    static_cast<std::uint8_t>(seq),
                                    0,
                                    0,
                                    0x12,
                                    0x34,
                                    static_cast<std::uint8_t>(ssrc >> 24),
                                    static_cast<std::uint8_t>(ssrc >> 16),
                                    static_cast<std::uint8_t>(ssrc >> 8),
                                    static_cast<std::uint8_t>(ssrc)};
    for (std::uint8_t b : fixed) p.push_back(b);
    if (with_ext) {
        // One-byte extension block with one 2-byte element, padded to 4.
        for (std::uint8_t b : {0xBE, 0xDE, 0x00, 0x01, 0x11, 0xAB, 0xCD, 0x00}) p.push_back(b);
    }
    for (std::size_t i = 0; i < payload; ++i) p.push_back(static_cast<std::uint8_t>(i ^ seq));
    return p;
}

// The length field counts 32-bit words minus one: 8 bytes of header and 24 of report block are 8
// words, hence 7. IndexWrapsAfter31Bits relies on this size when it looks for the trailer at
// offset 32.
std::vector<std::uint8_t> rtcp_packet(std::uint32_t ssrc, std::uint8_t fill) {
    // A receiver report with one report block.
    std::vector<std::uint8_t> p = {0x81,
                                   201,
                                   0,
                                   7,
                                   static_cast<std::uint8_t>(ssrc >> 24),
                                   static_cast<std::uint8_t>(ssrc >> 16),
                                   static_cast<std::uint8_t>(ssrc >> 8),
                                   static_cast<std::uint8_t>(ssrc)};
    for (int i = 0; i < 24; ++i) p.push_back(static_cast<std::uint8_t>(fill + i));
    return p;
}

class SrtpInterop : public ::testing::TestWithParam<Suite> {
  protected:
    std::shared_ptr<const CryptoProvider> provider_ = CryptoProvider::new_default();
};

TEST_P(SrtpInterop, RtpBothWaysAcrossRollover) {
    const SrtpSuite suite = GetParam().suite;
    KeyingMaterial km = material_for(suite);
    // As the DTLS client we send with the client half and receive with the server half.
    SrtpState send = SrtpKey::new_(suite, *provider_, km, true);
    SrtpState recv = SrtpKey::new_(suite, *provider_, km, false);
    // their_in opens what send protects, so it gets the client half too; their_out feeds recv and
    // takes the server half.
    LibSrtp their_in(suite, km, true, false);
    LibSrtp their_out(suite, km, false, true);
    ASSERT_TRUE(their_in.ok() && their_out.ok());
    const std::uint32_t ssrc = 0xCAFE0001;
    std::uint64_t roc = 0;
    for (std::uint32_t i = 0; i < 6; ++i) {
        // The packets run from 65532 to 65535 and then 0 and 1. libsrtp2 works out the roll-over
        // itself from the packets it sees in order, while our calls are given the full index: the
        // fifth packet has seq 0 and index 65536.
        const std::uint16_t seq = static_cast<std::uint16_t>(65532 + i);
        if (seq == 0) roc = 1;
        const std::uint64_t index = (roc << 16) | seq;
        const bool ext = (i % 2) == 1;
        auto plain = rtp_packet(seq, ssrc, 160 + i, ext);
        const std::size_t hlen = ext ? 20 : 12;

        auto ours = send.protect_rtp(plain, hlen, index);
        EXPECT_EQ(ours.size(), plain.size() + srtp_suite_params(suite).tag_len);
        EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(hlen),
                               ours.begin()));
        auto theirs_open = their_in.unprotect(ours, false);
        ASSERT_TRUE(theirs_open) << "seq " << seq;
        EXPECT_EQ(*theirs_open, plain);

        auto theirs = their_out.protect(plain, false);
        ASSERT_TRUE(theirs);
        EXPECT_EQ(theirs->size(), ours.size());
        auto payload = recv.unprotect_rtp(*theirs, hlen, index);
        ASSERT_TRUE(payload) << "seq " << seq;
        EXPECT_TRUE(std::equal(payload->begin(), payload->end(),
                               plain.begin() + static_cast<std::ptrdiff_t>(hlen)));
        EXPECT_EQ(payload->size(), plain.size() - hlen);
        // The wrong roll-over counter fails authentication.
        EXPECT_FALSE(recv.unprotect_rtp(*theirs, hlen, index ^ (std::uint64_t{1} << 16)));
    }
}

TEST_P(SrtpInterop, RtcpBothWaysWithIndexAndEncryptionFlag) {
    const SrtpSuite suite = GetParam().suite;
    KeyingMaterial km = material_for(suite);
    SrtpState send = SrtpKey::new_(suite, *provider_, km, true);
    SrtpState recv = SrtpKey::new_(suite, *provider_, km, false);
    LibSrtp their_in(suite, km, true, false);
    LibSrtp their_out(suite, km, false, true);
    LibSrtp their_out_auth_only(suite, km, false, true, true);
    ASSERT_TRUE(their_in.ok() && their_out.ok() && their_out_auth_only.ok());
    const std::size_t tag = srtp_suite_params(suite).tag_len;
    for (std::uint8_t n = 0; n < 3; ++n) {
        // The SSRC changes each round while our index goes on with 0, 1, 2, so the sending counter
        // belongs to the SrtpState and not to a single SSRC.
        auto plain = rtcp_packet(0xBEEF0000u + n, n);
        auto ours = send.protect_rtcp(plain);
        ASSERT_EQ(ours.size(), plain.size() + 4 + tag);
        // The trailer carries E = 1 and the index, after the tag (AEAD) or before it (counter
        // mode).
        const std::size_t trailer_at =
            suite == SrtpSuite::Aes128CmSha1_80 ? plain.size() : ours.size() - 4;
        EXPECT_EQ(to_hex(ByteView(ours).subspan(trailer_at, 4)),
                  to_hex(std::vector<std::uint8_t>{0x80, 0, 0, n}));
        auto opened = their_in.unprotect(ours, true);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);

        auto theirs = their_out.protect(plain, true);
        ASSERT_TRUE(theirs);
        auto mine = recv.unprotect_rtcp(*theirs);
        ASSERT_TRUE(mine);
        EXPECT_EQ(*mine, plain);
        // A replay of the same SRTCP packet is dropped.
        EXPECT_FALSE(recv.unprotect_rtcp(*theirs));
    }
    // Authenticated but unencrypted (E = 0) SRTCP is accepted as it is.
    SrtpState recv2 = SrtpKey::new_(suite, *provider_, km, false);
    // their_out_auth_only numbers its packets apart from their_out, so they go to a new state with
    // no replay history.
    auto plain = rtcp_packet(0x01020304, 9);
    auto auth_only = their_out_auth_only.protect(plain, true);
    ASSERT_TRUE(auth_only);
    const std::size_t trailer_at =
        suite == SrtpSuite::Aes128CmSha1_80 ? plain.size() : auth_only->size() - 4;
    EXPECT_EQ((*auth_only)[trailer_at] & 0x80, 0);
    auto mine = recv2.unprotect_rtcp(*auth_only);
    ASSERT_TRUE(mine);
    EXPECT_EQ(*mine, plain);
    auto tampered = *auth_only;
    // Byte 10 lies in the report block, which travels in the clear here, so the tag has to reveal
    // the change. recv3 is new, which rules out a refusal as a replay.
    tampered[10] ^= 0x04;
    SrtpState recv3 = SrtpKey::new_(suite, *provider_, km, false);
    EXPECT_FALSE(recv3.unprotect_rtcp(tampered));
}

TEST_P(SrtpInterop, TamperedOrTruncatedPacketsAreDropped) {
    const SrtpSuite suite = GetParam().suite;
    KeyingMaterial km = material_for(suite);
    SrtpState send = SrtpKey::new_(suite, *provider_, km, true);
    // Both states take the client half so that recv can open what send made. The untouched packet
    // has to pass first, or the refusals below would prove nothing.
    SrtpState recv = SrtpKey::new_(suite, *provider_, km, true);
    auto plain = rtp_packet(1000, 42, 100, false);
    auto prot = send.protect_rtp(plain, 12, 1000);
    ASSERT_TRUE(recv.unprotect_rtp(prot, 12, 1000));
    // The bits sit in the first header byte, in header byte 7 and at the very end of the tag. The
    // header isn't encrypted but is authenticated, so a flip there has to fail too.
    for (std::size_t bit : {std::size_t{0}, std::size_t{7 * 8}, prot.size() * 8 - 1}) {
        auto t = prot;
        t[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(recv.unprotect_rtp(t, 12, 1000)) << bit;
    }
    // The shortest cuts have no room for header and tag, the longer ones fail authentication. The
    // second call claims a header one byte longer than the cut itself.
    for (std::size_t n = 0; n < 40; ++n) {
        std::vector<std::uint8_t> cut(
            prot.begin(), prot.begin() + static_cast<std::ptrdiff_t>(std::min(n, prot.size())));
        EXPECT_FALSE(recv.unprotect_rtp(cut, 12, 1000));
        EXPECT_FALSE(recv.unprotect_rtp(cut, std::min<std::size_t>(n + 1, 60), 1000));
        EXPECT_FALSE(recv.unprotect_rtcp(cut));
    }
    auto rtcp = send.protect_rtcp(rtcp_packet(5, 5));
    // In counter mode the last byte belongs to the tag. In the AEAD suites it is the low byte of
    // the index, which turns from 0 to 128.
    rtcp[rtcp.size() - 1] ^= 0x80;
    EXPECT_FALSE(recv.unprotect_rtcp(rtcp));

    // Random datagrams of every small size with any claimed header length are dropped
    // without touching memory outside them (the sanitizer tree checks that).
    std::uint32_t x = 12345;
    // The fixed seed makes a failing size repeatable. Bits 16 to 23 are used because the low bits
    // of such a generator repeat after short cycles.
    auto next = [&x] {
        x = x * 1103515245u + 12345u;
        return static_cast<std::uint8_t>(x >> 16);
    };
    for (std::size_t n = 0; n < 120; ++n) {
        std::vector<std::uint8_t> junk(n);
        for (auto& b : junk) b = next();
        if (n > 0) junk[0] = 0x80;
        EXPECT_FALSE(recv.unprotect_rtp(junk, next() % 64, next())) << n;
        EXPECT_FALSE(recv.unprotect_rtcp(junk)) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpInterop, ::testing::ValuesIn(kSuites),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SrtpKeys, ClientHalfUsesTheFirstKeyAndSalt) {
    auto provider = CryptoProvider::new_default();
    KeyingMaterial km = material_for(SrtpSuite::Aes128CmSha1_80);
    SrtpState client = SrtpKey::new_(SrtpSuite::Aes128CmSha1_80, *provider, km, true);
    SrtpState server = SrtpKey::new_(SrtpSuite::Aes128CmSha1_80, *provider, km, false);
    std::vector<std::uint8_t> salt(14);
    ByteView b(km.bytes);
    // Bytes 0 to 15 and 32 to 45 are the client's key and salt, 16 to 31 and 46 to 59 the
    // server's. Label 2 is the RTP salt, label 5 the SRTCP salt.
    derive_srtp_session_key(b.subspan(0, 16), b.subspan(32, 14), *provider->srtp_provider, 2, salt);
    EXPECT_EQ(to_hex(ByteView(client.rtp.salt)), to_hex(salt));
    derive_srtp_session_key(b.subspan(16, 16), b.subspan(46, 14), *provider->srtp_provider, 5,
                            salt);
    EXPECT_EQ(to_hex(ByteView(server.rtcp.salt)), to_hex(salt));
}

TEST(SrtpKeysDeathTest, WrongKeyingMaterialLengthStops) {
    auto provider = CryptoProvider::new_default();
    KeyingMaterial km;
    // The suite needs 2 * 16 + 2 * 14 = 60 bytes, so 59 is one short.
    km.bytes.resize(59);
    EXPECT_DEATH(
        SrtpKey::new_(SrtpSuite::Aes128CmSha1_80, *provider, km, true),
        "The KeyingMaterial provided to SrtpKey::new must be ML \\* 2 \\+ SL \\* 2 in length");
}

TEST(Srtcp, IndexWrapsAfter31Bits) {
    auto provider = CryptoProvider::new_default();
    for (const Suite& s : kSuites) {
        KeyingMaterial km = material_for(s.suite);
        SrtpState send = SrtpKey::new_(s.suite, *provider, km, true);
        SrtpState recv = SrtpKey::new_(s.suite, *provider, km, true);
        // srtcp_index is the index of the next packet. The first goes out with 0x7FFFFFFF, which
        // the E flag turns into ffffffff. The second wraps to 0 and reads 80000000, so the counter
        // doesn't run into the flag bit, and 1 is left for the next.
        send.srtcp_index = 0x7FFFFFFF;
        auto a = send.protect_rtcp(rtcp_packet(1, 1));
        auto b = send.protect_rtcp(rtcp_packet(1, 2));
        EXPECT_EQ(send.srtcp_index, 1u);
        const std::size_t off = s.suite == SrtpSuite::Aes128CmSha1_80 ? 32 : a.size() - 4;
        EXPECT_EQ(to_hex(ByteView(a).subspan(off, 4)), "ffffffff");
        EXPECT_EQ(to_hex(ByteView(b).subspan(off, 4)), "80000000");
        // Across the wrap both are fresh.
        EXPECT_TRUE(recv.unprotect_rtcp(a));
        EXPECT_TRUE(recv.unprotect_rtcp(b));
        EXPECT_FALSE(recv.unprotect_rtcp(a));
    }
}

TEST(Srtcp, ReplayWindow) {
    SrtcpReplayWindow w;
    // Asking and marking are two steps, which lets a receiver authenticate a packet before it is
    // recorded.
    EXPECT_FALSE(w.is_replay(500));
    w.accept(500);
    EXPECT_TRUE(w.is_replay(500));
    // Out of order inside the window is fine once.
    EXPECT_FALSE(w.is_replay(450));
    w.accept(450);
    EXPECT_TRUE(w.is_replay(450));
    // Far ahead moves the window; what fell out of it is refused.
    w.accept(700);
    EXPECT_TRUE(w.is_replay(500));
    EXPECT_FALSE(w.is_replay(650));
    // The window spans kWindow indexes counting the newest, so 700 - kWindow is the first one too
    // old and the next one up is still open.
    EXPECT_TRUE(w.is_replay(700 - SrtcpReplayWindow::kWindow));
    EXPECT_FALSE(w.is_replay(700 - SrtcpReplayWindow::kWindow + 1));
    // Shifts by 64 and more keep earlier marks in the right place.
    w.accept(764);
    EXPECT_TRUE(w.is_replay(700));
    // 764 is exactly 64 past 700. If the shift were off by one, the mark of 700 could show up here
    // at 701.
    EXPECT_FALSE(w.is_replay(701));
    w.accept(800);
    EXPECT_TRUE(w.is_replay(700));
    EXPECT_TRUE(w.is_replay(764));
    EXPECT_FALSE(w.is_replay(765));
}

}  // namespace
}  // namespace rilk

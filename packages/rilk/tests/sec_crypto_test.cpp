// The OpenSSL crypto provider: AES blocks, counter mode, GCM, HMAC-SHA1, SHA-256,
// certificates and the peer fingerprint check.

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "rilk/crypto/ossl.hpp"
#include "sec_test_util.hpp"

namespace rilk {
namespace {

using test::hex;
using test::to_hex;

// The bundle holds four separate providers, and the SRTP one in turn hands out a factory for each
// suite. One factory is checked by its name, the other by the suite it reports.
TEST(CryptoProvider, DefaultsDescribeThemselvesByTypeName) {
    auto p = CryptoProvider::new_default();
    EXPECT_EQ(p->srtp_provider->debug(), "OsslSrtpProvider");
    EXPECT_EQ(p->sha1_hmac_provider->debug(), "OsslSha1HmacProvider");
    EXPECT_EQ(p->sha256_provider->debug(), "OsslSha256Provider");
    EXPECT_EQ(p->dtls_provider->debug(), "OsslDtlsProvider");
    EXPECT_EQ(p->srtp_provider->aes_128_cm_sha1_80().debug(), "OsslSupportedAes128CmSha1_80");
    EXPECT_EQ(p->srtp_provider->aead_aes_256_gcm().suite(), SrtpSuite::AeadAes256Gcm);
}

// Both key sizes encrypt the same plaintext block, and the second call reuses the output buffer,
// so it must overwrite all 16 bytes.
TEST(CryptoProvider, EcbBlocksMatchFips197) {
    OsslSrtpProvider p;
    auto pt = hex("00112233445566778899aabbccddeeff");
    std::vector<std::uint8_t> out(16);
    p.aes_128_ecb_block(hex("000102030405060708090a0b0c0d0e0f"), pt, out);
    EXPECT_EQ(to_hex(out), "69c4e0d86a7b0430d8cdb78070b4c55a");
    p.aes_256_ecb_block(hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"), pt,
                        out);
    EXPECT_EQ(to_hex(out), "8ea2b7ca516745bfeafc49904b496089");
}

TEST(CryptoProviderDeathTest, EcbWithWrongKeyLengthStops) {
    OsslSrtpProvider p;
    std::vector<std::uint8_t> key(15), in(16), out(16);
    // A 15-byte key is one short of AES-128. The call is expected to end the process, not return
    // an error, which is why it runs in a death test's child process.
    EXPECT_DEATH(p.aes_128_ecb_block(key, in, out), "valid key");
}

TEST(CryptoProvider, CounterModeMatchesRfc3711Keystream) {
    // RFC 3711 B.2: AES-CM keystream for this key and IV.
    OsslSrtpProvider p;
    auto cipher = p.aes_128_cm_sha1_80().make_cipher(hex("2B7E151628AED2A6ABF7158809CF4F3C"), true);
    // A counter-mode suite answers as_ctr(); the GCM test below uses as_aead() in the same way. A
    // null pointer would mean the cipher is of another kind.
    ASSERT_NE(cipher->as_ctr(), nullptr);
    auto iv = hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000");
    // Counter mode XORs the input with the keystream, so encrypting zeros exposes the keystream
    // itself. 48 bytes make three blocks, enough to show that the block counter in the last IV
    // bytes advances from 0 to 2.
    std::vector<std::uint8_t> zeros(48), ks(48), back(48);
    ASSERT_TRUE(
        cipher->as_ctr()->encrypt(std::span<const std::uint8_t, 16>(iv.data(), 16), zeros, ks));
    EXPECT_EQ(to_hex(ks),
              "e03ead0935c95e80e166b16dd92b4eb4d23513162b02d0f72a43a2fe4a5f97ab41e95b3bb0a2e8dd4779"
              "01e4fca894c0");
    // Decrypting the output restores the input.
    ASSERT_TRUE(
        cipher->as_ctr()->decrypt(std::span<const std::uint8_t, 16>(iv.data(), 16), ks, back));
    EXPECT_EQ(back, zeros);
}

// Encryption takes the associated data as one piece and decryption takes a list of slices, so the
// test checks that how the data is sliced does not affect the tag.
TEST(CryptoProvider, GcmRoundTripTagAndGatheredAad) {
    OsslSrtpProvider p;
    for (SrtpSuite suite : {SrtpSuite::AeadAes128Gcm, SrtpSuite::AeadAes256Gcm}) {
        std::vector<std::uint8_t> key(suite == SrtpSuite::AeadAes128Gcm ? 16 : 32, 0x42);
        auto c = p.factory(suite).make_cipher(key, true);
        SrtpAeadCipher* aead = c->as_aead();
        ASSERT_NE(aead, nullptr);
        std::array<std::uint8_t, 12> iv{1, 2, 3};
        auto aad = test::bytes_of("header-bytes-0123");
        auto pt = test::bytes_of("the quick brown fox");
        // The output needs 16 bytes beyond the plaintext for the tag: 19 become 35.
        std::vector<std::uint8_t> ct(pt.size() + 16), out(pt.size());
        ASSERT_TRUE(aead->encrypt(iv, aad, pt, ct));

        const ByteView one[1] = {aad};
        auto n = aead->decrypt(iv, one, ct, out);
        ASSERT_TRUE(n);
        // The returned count is the plaintext length, without the tag.
        EXPECT_EQ(*n, pt.size());
        EXPECT_EQ(out, pt);

        // The same 17 bytes cut into 5 and 12. The first slice is shorter than the 12-byte minimum
        // by itself, so that limit cannot apply to single slices.
        const ByteView two[2] = {ByteView(aad).first(5), ByteView(aad).subspan(5)};
        std::vector<std::uint8_t> out2(pt.size());
        ASSERT_TRUE(aead->decrypt(iv, two, ct, out2));
        EXPECT_EQ(out2, pt);

        // One changed bit is enough to fail authentication. This must stay the last step of the
        // loop body, as it spoils ct for further decryption.
        ct.back() ^= 0x01;
        auto bad = aead->decrypt(iv, one, ct, out);
        ASSERT_FALSE(bad);
        // The prefix alone is compared, leaving the rest of the message free to vary; it is
        // printed if the check fails.
        EXPECT_TRUE(bad.error().text().starts_with("AES-GCM decrypt failed: "))
            << bad.error().text();
    }
}

TEST(CryptoProviderDeathTest, GcmRefusesShortAadAndShortInput) {
    OsslSrtpProvider p;
    auto c = p.aead_aes_128_gcm().make_cipher(std::vector<std::uint8_t>(16), true);
    std::array<std::uint8_t, 12> iv{};
    std::vector<std::uint8_t> aad(11), in(4), out(64);
    // 11 bytes of associated data are one short of the minimum. As with a wrong key length, this
    // stops the process and does not return an error.
    EXPECT_DEATH((void)c->as_aead()->encrypt(iv, aad, in, out),
                 "Associated data length MUST be at least 12 octets");
    const ByteView parts[1] = {aad};
    // Four bytes cannot even hold the 16-byte tag. The associated data is still too short here,
    // yet the input length is what gets reported. The pattern is a regular expression, so the
    // parentheses of len() are escaped.
    EXPECT_DEATH((void)c->as_aead()->decrypt(iv, parts, ByteView(in).first(4), out),
                 "assertion failed: input.len\\(\\) >= AeadAes128Gcm::TAG_LEN");
}

TEST(CryptoProvider, HmacSha1MatchesRfc2202AndJoinsSlices) {
    OsslSha1HmacProvider h;
    struct Case {
        std::vector<std::uint8_t> key;
        std::vector<std::uint8_t> data;
        const char* mac;
    };
    // The last key, at 80 bytes, is longer than SHA-1's 64-byte block, so HMAC has to hash it
    // before use; the other keys fit in one block.
    const Case cases[] = {
        {std::vector<std::uint8_t>(20, 0x0b), test::bytes_of("Hi There"),
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {test::bytes_of("Jefe"), test::bytes_of("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<std::uint8_t>(20, 0xaa), std::vector<std::uint8_t>(50, 0xdd),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {std::vector<std::uint8_t>(80, 0xaa),
         test::bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const Case& c : cases) {
        const ByteView one[1] = {c.data};
        EXPECT_EQ(to_hex(h.hmac_sha1(c.key, one)), c.mac);
        // A prepared key must give the same MAC as the direct call, so callers can keep one and
        // reuse it across messages.
        EXPECT_EQ(to_hex(h.prepare_key(c.key)->mac(one)), c.mac);
    }
    // The byte strings are named variables because the views below only point into them.
    auto ab = test::bytes_of("ab"), cc = test::bytes_of("c"), abc = test::bytes_of("abc");
    const ByteView split[2] = {ab, cc};
    const ByteView joined[1] = {abc};
    // Slices are joined with no separator or length between them: "ab" + "c" must give the MAC of
    // "abc".
    EXPECT_EQ(h.hmac_sha1(test::bytes_of("key"), split),
              h.hmac_sha1(test::bytes_of("key"), joined));
}

TEST(CryptoProvider, Sha256OfAbc) {
    OsslSha256Provider s;
    EXPECT_EQ(to_hex(s.sha256(test::bytes_of("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptoProvider, IvLayouts) {
    // With a zero salt, the XOR leaves the other fields visible in their places.
    std::array<std::uint8_t, 14> salt{};
    auto iv = srtp_aes_cm_iv(salt, 0x11223344, 0x0000AABBCCDDEEFFull);
    // The SSRC sits in bytes 4-7 and the low 48 bits of the index in bytes 8-13. Bytes 14-15 are
    // left for the cipher's block counter.
    EXPECT_EQ(to_hex(iv), "0000000011223344aabbccddeeff0000");
    // Bytes 14-15 stay zero even for a full 64-bit index: the index covers bytes 6-13.
    auto iv2 = srtp_aes_cm_iv(salt, 0, 0x0102030405060708ull);
    EXPECT_EQ(to_hex(iv2), "00000000000001020304050607080000");
    std::array<std::uint8_t, 12> s12{};
    s12.fill(0xff);
    // A salt of all ones turns each byte into its complement, so 01 shows as fe. After two bytes
    // of bare salt come the SSRC (fe fd fc fb), the rollover counter (fa f9 f8 f7) and the
    // sequence number (f6 f5).
    EXPECT_EQ(to_hex(srtp_aead_iv(s12, 0x01020304, 0x05060708, 0x090a)),
              "fffffefdfcfbfaf9f8f7f6f5");
}

// Owns the X509 decoded from DER bytes and frees it at the end of the scope. If decoding fails x
// is null, which X509_free accepts.
struct ParsedCert {
    X509* x;
    explicit ParsedCert(const std::vector<std::uint8_t>& der) {
        // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a local copy.
        const unsigned char* p = der.data();
        x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    }
    ~ParsedCert() { X509_free(x); }
};

TEST(CryptoProvider, GeneratedCertificatesAreFreshSelfSignedP256) {
    OsslDtlsProvider d;
    auto a = d.generate_certificate();
    auto b = d.generate_certificate();
    ASSERT_TRUE(a && b);
    // Two calls must not share a key, nor a serial number, which is compared further down.
    EXPECT_NE(a->private_key, b->private_key);
    ParsedCert ca(a->certificate), cb(b->certificate);
    ASSERT_TRUE(ca.x && cb.x);
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.x), X509_get0_serialNumber(cb.x)), 0);
    for (X509* x : {ca.x, cb.x}) {
        int days = 0, secs = 0;
        // The difference is split into days and leftover seconds, so both are checked to pin the
        // lifetime to exactly 365 days.
        ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
        EXPECT_EQ(days, 365);
        EXPECT_EQ(secs, 0);
        EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
        // The name, its entries and the public key read below belong to the certificate and are
        // not freed here; ca and cb must outlive the loop.
        X509_NAME* name = X509_get_subject_name(x);
        ASSERT_EQ(X509_NAME_entry_count(name), 2);
        // Order matters: the organization entry comes first, then the common name.
        const int nids[2] = {NID_organizationName, NID_commonName};
        const char* values[2] = {"DTLS", "DTLS Peer"};
        for (int i = 0; i < 2; ++i) {
            X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
            EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), nids[i]);
            ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
            EXPECT_EQ(ASN1_STRING_type(s), V_ASN1_UTF8STRING);
            // The string is built from pointer and length, so it does not depend on a terminating
            // zero.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                  ASN1_STRING_length(s)),
                      values[i]);
        }
        // An issuer equal to the subject is just a matching label. The signature check against the
        // certificate's own key below proves that it is self-signed.
        EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x), name), 0);
        EVP_PKEY* key = X509_get0_pubkey(x);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(X509_verify(x, key), 1);
        char group[32] = {};
        size_t glen = 0;
        EXPECT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &glen), 1);
        // OpenSSL's name for the P-256 curve.
        EXPECT_STREQ(group, "prime256v1");
    }
}

TEST(CryptoProvider, PeerFingerprintCheck) {
    OsslDtlsProvider d;
    OsslSha256Provider sha;
    auto cert = d.generate_certificate();
    ASSERT_TRUE(cert);
    Sha256Digest fp = sha.sha256(cert->certificate);
    // Independent digest of the same DER.
    unsigned char md[32];
    unsigned int mdlen = 0;
    ParsedCert pc(cert->certificate);
    ASSERT_EQ(X509_digest(pc.x, EVP_sha256(), md, &mdlen), 1);
    // Shows that the fingerprint covers the whole DER encoding, so hashing the raw bytes and
    // asking OpenSSL for the certificate digest agree.
    EXPECT_EQ(to_hex(fp), to_hex(std::vector<std::uint8_t>(md, md + mdlen)));

    EXPECT_EQ(check_peer_fingerprint(sha, "sha-256", fp, cert->certificate),
              FingerprintCheck::Match);
    // With no algorithm name the answer is Missing, even though the digest itself is right.
    EXPECT_EQ(check_peer_fingerprint(sha, std::nullopt, fp, cert->certificate),
              FingerprintCheck::Missing);
    // The algorithm name is compared with case, so upper case does not match.
    EXPECT_EQ(check_peer_fingerprint(sha, "SHA-256", fp, cert->certificate),
              FingerprintCheck::NoMatch);
    auto other = fp;
    // Changes one bit of the last byte, which a comparison that stopped early would miss.
    other[31] ^= 1;
    EXPECT_EQ(check_peer_fingerprint(sha, "sha-256", other, cert->certificate),
              FingerprintCheck::NoMatch);
    // A correct prefix of 31 bytes is refused: the lengths must agree too.
    EXPECT_EQ(check_peer_fingerprint(sha, "sha-256", ByteView(fp).first(31), cert->certificate),
              FingerprintCheck::NoMatch);
    // No certificate at all never matches, not even the digest of nothing.
    Sha256Digest empty = sha.sha256({});
    EXPECT_EQ(check_peer_fingerprint(sha, "sha-256", empty, {}), FingerprintCheck::NoMatch);
}

TEST(CryptoProvider, DtlsInstanceCreation) {
    OsslDtlsProvider d;
    auto cert = d.generate_certificate();
    ASSERT_TRUE(cert);
    // A made-up time is enough, since creation takes the current time as an argument.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    auto v12 = d.create_dtls_instance(*cert, now, DtlsVersion::Dtls12);
    ASSERT_TRUE(v12) << v12.error().text();
    EXPECT_EQ((*v12)->debug(), "OsslDtlsInstance");
    // A new instance is not active before any handshake has taken place.
    EXPECT_FALSE((*v12)->is_active());
    EXPECT_TRUE(d.create_dtls_instance(*cert, now, DtlsVersion::Auto));

    auto v13 = d.create_dtls_instance(*cert, now, DtlsVersion::Dtls13);
    // A request for DTLS 1.3 alone is refused with an error, whereas Auto above succeeds.
    ASSERT_FALSE(v13);
    EXPECT_TRUE(v13.error().text().starts_with("OpenSSL config creation failed: "))
        << v13.error().text();

    DtlsCert broken = *cert;
    // A key cut to 10 bytes can no longer be decoded. The failure comes back as an error, not as a
    // stopped process.
    broken.private_key.resize(10);
    auto bad = d.create_dtls_instance(broken, now, DtlsVersion::Dtls12);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("OpenSSL config creation failed: "));

    DtlsCert mismatched = *cert;
    // This key is valid but belongs to another certificate, so the pair must be checked against
    // each other at creation, before a handshake could fail on it.
    mismatched.private_key = d.generate_certificate()->private_key;
    EXPECT_FALSE(d.create_dtls_instance(mismatched, now, DtlsVersion::Dtls12));
}

}  // namespace
}  // namespace rilk

// OpenSSL-backed primitives: SRTP ciphers, AES blocks, HMAC-SHA1, SHA-256, the CSPRNG.

// The low-level SHA-1 context lets an HMAC key be prepared once and copied per packet.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "ossl_util.hpp"
#include "rilk/core/fatal.hpp"
#include "rilk/crypto/ossl.hpp"
#include "rilk/crypto/provider.hpp"

namespace rilk {

namespace ossl {

// Takes the oldest entry of the thread's error queue, usually the root cause, and discards the
// rest so that it cannot show up in a later message. With an empty queue the fallback is returned.
std::string error_text(std::string_view fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// For broken preconditions rather than runtime errors. Callers have no path for continuing
// afterwards, so they rely on rilk::fatal not returning.
void invariant(std::string_view message) {
    rilk::fatal(message);
}

}  // namespace ossl

namespace {

void need_output(std::size_t have, std::size_t need) {
    if (have < need) ossl::invariant("index out of range");
}

// OpenSSL takes lengths as int. A size of 2147483648 would turn negative in the cast, so it is
// stopped here.
int as_int(std::size_t n) {
    if (n > 0x7fffffff) ossl::invariant("index out of range");
    return static_cast<int>(n);
}

// ---- AES-128 counter mode ----

class OsslAes128CmSha1_80Cipher final : public SrtpCtrCipher {
  public:
    // The key schedule is set up once here; run then changes only the IV for each packet. A key
    // that is not 16 bytes long is fatal.
    explicit OsslAes128CmSha1_80Cipher(ByteView key) : ctx_(EVP_CIPHER_CTX_new()) {
        if (key.size() != 16 || ctx_ == nullptr ||
            EVP_EncryptInit_ex(ctx_, EVP_aes_128_ctr(), nullptr, key.data(), nullptr) != 1)
            ossl::invariant("CTR mode");
    }
    ~OsslAes128CmSha1_80Cipher() override { EVP_CIPHER_CTX_free(ctx_); }
    OsslAes128CmSha1_80Cipher(const OsslAes128CmSha1_80Cipher&) = delete;
    OsslAes128CmSha1_80Cipher& operator=(const OsslAes128CmSha1_80Cipher&) = delete;

    std::string_view debug() const override { return "OsslAes128CmSha1_80Cipher"; }

    std::expected<void, CryptoError> encrypt(std::span<const std::uint8_t, 16> iv, ByteView input,
                                             MutByteView output) override {
        // Counter mode XORs the data with a keystream, so encrypting and decrypting are the same
        // operation and share run.
        return run(iv, input, output);
    }
    std::expected<void, CryptoError> decrypt(std::span<const std::uint8_t, 16> iv, ByteView input,
                                             MutByteView output) override {
        return run(iv, input, output);
    }

  private:
    std::expected<void, CryptoError> run(std::span<const std::uint8_t, 16> iv, ByteView input,
                                         MutByteView output) {
        need_output(output.size(), input.size());
        int len = 0;
        // Null cipher and key keep those from the constructor, while the new IV restarts the
        // keystream, so no state carries over from the previous packet. Empty input skips the
        // update and succeeds.
        if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv.data()) != 1 ||
            (!input.empty() &&
             EVP_EncryptUpdate(ctx_, output.data(), &len, input.data(), as_int(input.size())) != 1))
            return std::unexpected(
                CryptoError::other("AES-CTR encrypt failed: " + ossl::error_text()));
        return {};
    }

    // Each call rewrites this context, so one cipher object must not be used by two threads at
    // once.
    EVP_CIPHER_CTX* ctx_;
};

// ---- AES-GCM ----

class OsslAeadCipher final : public SrtpAeadCipher {
  public:
    OsslAeadCipher(const EVP_CIPHER* cipher, std::size_t key_len, ByteView key,
                   std::string_view name, std::string_view key_msg, std::string_view tag_msg)
        : ctx_(EVP_CIPHER_CTX_new()), name_(name), tag_msg_(tag_msg) {
        if (key.size() != key_len || ctx_ == nullptr ||
            EVP_CipherInit_ex(ctx_, cipher, nullptr, key.data(), nullptr, 1) != 1)
            ossl::invariant(key_msg);
    }
    ~OsslAeadCipher() override { EVP_CIPHER_CTX_free(ctx_); }
    OsslAeadCipher(const OsslAeadCipher&) = delete;
    OsslAeadCipher& operator=(const OsslAeadCipher&) = delete;

    std::string_view debug() const override { return name_; }

    std::expected<void, CryptoError> encrypt(std::span<const std::uint8_t, 12> iv, ByteView aad,
                                             ByteView input, MutByteView output) override {
        // Too little associated data is a caller error and therefore fatal, unlike an OpenSSL
        // failure, which is returned.
        if (aad.size() < 12) ossl::invariant("Associated data length MUST be at least 12 octets");
        // The output holds the ciphertext followed directly by the tag, so it must be kTagLen
        // bytes longer than the input.
        need_output(output.size(), input.size() + kTagLen);
        int len = 0;
        int fin = 0;
        bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv.data(), 1) == 1 &&
                  EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), as_int(aad.size())) == 1;
        if (ok && !input.empty())
            ok = EVP_CipherUpdate(ctx_, output.data(), &len, input.data(), as_int(input.size())) ==
                 1;
        // The tag exists only after the final step, which writes no bytes itself in GCM, so the
        // tag can be placed at the same position.
        ok = ok && EVP_CipherFinal_ex(ctx_, output.data() + input.size(), &fin) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagLen,
                                 output.data() + input.size()) == 1;
        if (!ok)
            return std::unexpected(
                CryptoError::other("AES-GCM encrypt failed: " + ossl::error_text()));
        return {};
    }

    std::expected<std::size_t, CryptoError> decrypt(std::span<const std::uint8_t, 12> iv,
                                                    std::span<const ByteView> aad, ByteView input,
                                                    MutByteView output) override {
        // The caller must check the length of received data first, because input shorter than the
        // tag is fatal here. Input of exactly kTagLen bytes is valid and gives an empty plaintext.
        if (input.size() < kTagLen) ossl::invariant(tag_msg_);
        std::size_t n = input.size() - kTagLen;
        need_output(output.size(), n);
        int len = 0;
        int fin = 0;
        bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv.data(), 0) == 1;
        // The parts are authenticated in order as if joined, so the caller need not copy them into
        // one buffer. Splitting them differently does not change the result.
        for (ByteView part : aad) {
            if (!ok) break;
            if (!part.empty())
                ok = EVP_CipherUpdate(ctx_, nullptr, &len, part.data(), as_int(part.size())) == 1;
        }
        if (ok && n > 0)
            ok = EVP_CipherUpdate(ctx_, output.data(), &len, input.data(), as_int(n)) == 1;
        // The expected tag has to be set before the final step, which does the comparison. A
        // mismatch normally leaves no entry in the error queue, which is why error_text gets a
        // fallback message.
        ok = ok &&
             EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagLen,
                                 const_cast<std::uint8_t*>(input.data() + n)) == 1 &&
             EVP_CipherFinal_ex(ctx_, output.data() + n, &fin) == 1;
        if (!ok)
            return std::unexpected(CryptoError::other(
                "AES-GCM decrypt failed: " + ossl::error_text("authentication tag mismatch")));
        return n;
    }

  private:
    EVP_CIPHER_CTX* ctx_;
    // Both views refer to text owned elsewhere, which must outlive the cipher; the factories below
    // pass string literals.
    std::string_view name_;
    std::string_view tag_msg_;
};

class OsslSupportedAes128CmSha1_80 final : public SrtpCipherFactory {
  public:
    std::string_view debug() const override { return "OsslSupportedAes128CmSha1_80"; }
    SrtpSuite suite() const override { return SrtpSuite::Aes128CmSha1_80; }
    // The bool is ignored in all three factories, since the same cipher object can work in either
    // direction.
    std::unique_ptr<SrtpCipher> make_cipher(ByteView key, bool) const override {
        return std::make_unique<OsslAes128CmSha1_80Cipher>(key);
    }
};

class OsslSupportedAeadAes128Gcm final : public SrtpCipherFactory {
  public:
    std::string_view debug() const override { return "OsslSupportedAeadAes128Gcm"; }
    SrtpSuite suite() const override { return SrtpSuite::AeadAes128Gcm; }
    std::unique_ptr<SrtpCipher> make_cipher(ByteView key, bool) const override {
        return std::make_unique<OsslAeadCipher>(
            EVP_aes_128_gcm(), 16, key, "OsslAeadAes128GcmCipher", "valid AES-128-GCM key",
            "assertion failed: input.len() >= AeadAes128Gcm::TAG_LEN");
    }
};

class OsslSupportedAeadAes256Gcm final : public SrtpCipherFactory {
  public:
    std::string_view debug() const override { return "OsslSupportedAeadAes256Gcm"; }
    SrtpSuite suite() const override { return SrtpSuite::AeadAes256Gcm; }
    std::unique_ptr<SrtpCipher> make_cipher(ByteView key, bool) const override {
        return std::make_unique<OsslAeadCipher>(
            EVP_aes_256_gcm(), 32, key, "OsslAeadAes256GcmCipher", "valid AES-256-GCM key",
            "assertion failed: input.len() >= AeadAes256Gcm::TAG_LEN");
    }
};

// Encrypts whole 16-byte blocks independently, with a context made for this one call. Input of 32
// bytes gives two blocks, while 20 bytes is fatal; all failures are fatal, so there is no error to
// return.
void ecb_encrypt(const EVP_CIPHER* cipher, std::size_t key_len, std::string_view enc_msg,
                 ByteView key, ByteView input, MutByteView output) {
    if (key.size() != key_len) ossl::invariant("valid key");
    need_output(output.size(), input.size());
    if (input.size() % 16 != 0) ossl::invariant(enc_msg);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr || EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        ossl::invariant("ECB mode");
    }
    // With padding on, OpenSSL would add a 17th to 32nd byte to a 16-byte input, beyond what
    // need_output checked.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int len = 0;
    int fin = 0;
    bool ok = input.empty() ||
              EVP_EncryptUpdate(ctx, output.data(), &len, input.data(), as_int(input.size())) == 1;
    ok = ok && EVP_EncryptFinal_ex(ctx, output.data() + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) ossl::invariant(enc_msg);
}

// ---- HMAC-SHA1 with precomputed inner and outer states ----

class OsslSha1HmacKey final : public Sha1HmacKey {
  public:
    explicit OsslSha1HmacKey(ByteView key) {
        std::uint8_t block[64] = {};
        // HMAC works on a key of exactly one 64-byte block. A longer key is replaced by its
        // 20-byte hash and a shorter one is copied; the rest stays zero.
        if (key.size() > 64) {
            SHA1(key.data(), key.size(), block);
        } else if (!key.empty()) {
            std::memcpy(block, key.data(), key.size());
        }
        std::uint8_t pad[64];
        for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
        SHA1_Init(&inner_);
        SHA1_Update(&inner_, pad, 64);
        for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
        SHA1_Init(&outer_);
        SHA1_Update(&outer_, pad, 64);
        // The key and its padded form are wiped because a plain memset before the end of scope
        // could be optimised away.
        OPENSSL_cleanse(block, sizeof block);
        OPENSSL_cleanse(pad, sizeof pad);
    }
    ~OsslSha1HmacKey() override {
        OPENSSL_cleanse(&inner_, sizeof inner_);
        OPENSSL_cleanse(&outer_, sizeof outer_);
    }

    Sha1Digest mac(std::span<const ByteView> payload) const override {
        // Works on a copy, so inner_ stays at the state just after the key block and is ready for
        // the next message.
        SHA_CTX ctx = inner_;
        for (ByteView part : payload)
            if (!part.empty()) SHA1_Update(&ctx, part.data(), part.size());
        std::uint8_t inner_hash[20];
        SHA1_Final(inner_hash, &ctx);
        // The second pass hashes the inner digest behind the outer key block, which completes the
        // HMAC.
        ctx = outer_;
        SHA1_Update(&ctx, inner_hash, sizeof inner_hash);
        Sha1Digest out{};
        SHA1_Final(out.data(), &ctx);
        return out;
    }

  private:
    SHA_CTX inner_{};
    SHA_CTX outer_{};
};

}  // namespace

// ---- Providers ----

std::string_view OsslSrtpProvider::debug() const {
    return "OsslSrtpProvider";
}

const SrtpCipherFactory& OsslSrtpProvider::aes_128_cm_sha1_80() const {
    // The function-local static lives until the program ends, so the returned reference stays
    // valid even after the provider is gone. The other two factories work the same way.
    static const OsslSupportedAes128CmSha1_80 f;
    return f;
}
const SrtpCipherFactory& OsslSrtpProvider::aead_aes_128_gcm() const {
    static const OsslSupportedAeadAes128Gcm f;
    return f;
}
const SrtpCipherFactory& OsslSrtpProvider::aead_aes_256_gcm() const {
    static const OsslSupportedAeadAes256Gcm f;
    return f;
}
void OsslSrtpProvider::aes_128_ecb_block(ByteView key, ByteView input, MutByteView output) const {
    ecb_encrypt(EVP_aes_128_ecb(), 16, "AES-128-ECB encryption", key, input, output);
}
void OsslSrtpProvider::aes_256_ecb_block(ByteView key, ByteView input, MutByteView output) const {
    ecb_encrypt(EVP_aes_256_ecb(), 32, "AES-256-ECB encryption", key, input, output);
}

std::string_view OsslSha1HmacProvider::debug() const {
    return "OsslSha1HmacProvider";
}
Sha1Digest OsslSha1HmacProvider::hmac_sha1(ByteView key, std::span<const ByteView> payload) const {
    // Prepares the key anew on each call; prepare_key is cheaper when many messages share one key.
    return OsslSha1HmacKey(key).mac(payload);
}
std::unique_ptr<Sha1HmacKey> OsslSha1HmacProvider::prepare_key(ByteView key) const {
    return std::make_unique<OsslSha1HmacKey>(key);
}

std::string_view OsslSha256Provider::debug() const {
    return "OsslSha256Provider";
}
Sha256Digest OsslSha256Provider::sha256(ByteView data) const {
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != 32)
        ossl::invariant("SHA-256 digest");
    return out;
}

const SrtpCipherFactory& SrtpProvider::factory(SrtpSuite s) const {
    switch (s) {
        case SrtpSuite::Aes128CmSha1_80:
            return aes_128_cm_sha1_80();
        case SrtpSuite::AeadAes128Gcm:
            return aead_aes_128_gcm();
        case SrtpSuite::AeadAes256Gcm:
            return aead_aes_256_gcm();
    }
    // A suite without a case above falls back to the counter-mode factory.
    return aes_128_cm_sha1_80();
}

// Gives a new bundle on each call, with all four providers backed by OpenSSL.
std::shared_ptr<const CryptoProvider> CryptoProvider::new_default() {
    auto p = std::make_shared<CryptoProvider>();
    p->srtp_provider = std::make_shared<OsslSrtpProvider>();
    p->sha1_hmac_provider = std::make_shared<OsslSha1HmacProvider>();
    p->sha256_provider = std::make_shared<OsslSha256Provider>();
    p->dtls_provider = std::make_shared<OsslDtlsProvider>();
    return p;
}

// Maps the profile number negotiated in DTLS to a suite. nullopt makes on_connected fail the
// connection, so a profile added to kSrtpProfiles needs a case here as well.
std::optional<SrtpSuite> srtp_suite_from_id(std::uint16_t id) {
    switch (id) {
        case 0x0001:
            return SrtpSuite::Aes128CmSha1_80;
        case 0x0007:
            return SrtpSuite::AeadAes128Gcm;
        case 0x0008:
            return SrtpSuite::AeadAes256Gcm;
        default:
            return std::nullopt;
    }
}

// The salt fills bytes 0 to 13, and bytes 14 and 15 stay zero for the cipher's block counter. ssrc
// is XORed big-endian into bytes 4 to 7 and index into bytes 6 to 13. An index of 0x10002 changes
// byte 11 by 01 and byte 13 by 02. The ranges overlap at bytes 6 and 7, which an index below 2^48
// leaves alone.
std::array<std::uint8_t, 16> srtp_aes_cm_iv(std::span<const std::uint8_t, 14> salt,
                                            std::uint32_t ssrc, std::uint64_t index) {
    std::array<std::uint8_t, 16> iv{};
    std::memcpy(iv.data(), salt.data(), 14);
    for (int i = 0; i < 4; ++i) iv[4 + i] ^= static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) iv[6 + i] ^= static_cast<std::uint8_t>(index >> (56 - 8 * i));
    return iv;
}

// XORs the values big-endian over the salt: a into bytes 2 to 5, b into 6 to 9 and c into 10 and
// 11. Bytes 0 and 1 stay pure salt. A c of 0x0102 changes byte 10 by 01 and byte 11 by 02.
std::array<std::uint8_t, 12> srtp_aead_iv(std::span<const std::uint8_t, 12> salt, std::uint32_t a,
                                          std::uint32_t b, std::uint16_t c) {
    std::array<std::uint8_t, 12> iv{};
    std::memcpy(iv.data(), salt.data(), 12);
    for (int i = 0; i < 4; ++i) {
        iv[2 + i] ^= static_cast<std::uint8_t>(a >> (24 - 8 * i));
        iv[6 + i] ^= static_cast<std::uint8_t>(b >> (24 - 8 * i));
    }
    iv[10] ^= static_cast<std::uint8_t>(c >> 8);
    iv[11] ^= static_cast<std::uint8_t>(c);
    return iv;
}

bool constant_time_eq(ByteView a, ByteView b) {
    // Different lengths return at once, so only the content is compared in constant time, not the
    // length.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Reports Missing when no hash function was given, and otherwise Match only if the name, digest
// and certificate conditions all hold. The name comparison is exact, so "SHA-256" in capitals
// gives NoMatch.
FingerprintCheck check_peer_fingerprint(const Sha256Provider& sha256,
                                        std::optional<std::string_view> hash_func,
                                        ByteView expected_digest, ByteView cert_der) {
    if (!hash_func) return FingerprintCheck::Missing;
    Sha256Digest got = sha256.sha256(cert_der);
    bool name_ok = *hash_func == "sha-256";
    bool digest_ok = expected_digest.size() == got.size() && constant_time_eq(expected_digest, got);
    // Empty input has a valid SHA-256 digest too, so without this test an absent certificate could
    // match an expected digest of nothing.
    bool cert_ok = !cert_der.empty();
    // The single & combines results that are already computed, so the final step does not branch
    // on which condition failed.
    return (name_ok & digest_ok & cert_ok) ? FingerprintCheck::Match : FingerprintCheck::NoMatch;
}

}  // namespace rilk

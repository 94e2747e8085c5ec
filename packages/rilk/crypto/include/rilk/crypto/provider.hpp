#pragma once
// The crypto provider of the transport: DTLS identity and connections, the SRTP
// ciphers, the AES block operation of SRTP key derivation, HMAC-SHA1 and SHA-256.
// The default implementation is OpenSSL 3 (see ossl.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rilk/crypto/deps.hpp"

namespace rilk {

using ByteView = std::span<const std::uint8_t>;
using MutByteView = std::span<std::uint8_t>;

// ---- SRTP protection profiles ----------------------------------------------------------

enum class SrtpSuite : std::uint8_t { Aes128CmSha1_80 = 0, AeadAes128Gcm = 1, AeadAes256Gcm = 2 };

struct SrtpSuiteParams {
    std::size_t master_key_len;
    std::size_t master_salt_len;
    std::size_t keying_material_len;
    std::size_t tag_len;
};

constexpr SrtpSuiteParams srtp_suite_params(SrtpSuite s) {
    switch (s) {
        case SrtpSuite::Aes128CmSha1_80:
            return {16, 14, 60, 10};
        case SrtpSuite::AeadAes128Gcm:
            return {16, 12, 56, 16};
        case SrtpSuite::AeadAes256Gcm:
            return {32, 12, 88, 16};
    }
    return {16, 14, 60, 10};
}

// The IANA use_srtp profile id: 0x0001, 0x0007, 0x0008; nothing for any other id.
std::optional<SrtpSuite> srtp_suite_from_id(std::uint16_t id);

// The bytes exported from DTLS for SRTP (RFC 5764 4.2): client key, server key,
// client salt, server salt.
struct KeyingMaterial {
    std::vector<std::uint8_t> bytes;
};

// ---- DTLS identity -----------------------------------------------------------------------

struct DtlsCert {
    std::vector<std::uint8_t> certificate;  // X.509, DER
    std::vector<std::uint8_t> private_key;  // PKCS#8, DER
};

enum class DtlsVersion : std::uint8_t { Dtls12 = 0, Dtls13 = 1, Auto = 2 };

// ---- SRTP ciphers ------------------------------------------------------------------------

class SrtpCtrCipher;
class SrtpAeadCipher;

class SrtpCipher {
  public:
    virtual ~SrtpCipher() = default;
    virtual std::string_view debug() const = 0;
    virtual SrtpCtrCipher* as_ctr() { return nullptr; }
    virtual SrtpAeadCipher* as_aead() { return nullptr; }
};

// AES-128 in counter mode; the IV is the first counter block (RFC 3711 4.1.1).
class SrtpCtrCipher : public SrtpCipher {
  public:
    SrtpCtrCipher* as_ctr() override { return this; }
    // The transformed input fills the first input.size() bytes of output.
    virtual std::expected<void, CryptoError> encrypt(std::span<const std::uint8_t, 16> iv,
                                                     ByteView input, MutByteView output) = 0;
    virtual std::expected<void, CryptoError> decrypt(std::span<const std::uint8_t, 16> iv,
                                                     ByteView input, MutByteView output) = 0;
};

// AES-GCM with a 16-byte tag (RFC 7714).
class SrtpAeadCipher : public SrtpCipher {
  public:
    static constexpr std::size_t kTagLen = 16;
    SrtpAeadCipher* as_aead() override { return this; }
    // output = ciphertext (input.size()) followed by the tag; output.size() >= input.size() + 16.
    virtual std::expected<void, CryptoError> encrypt(std::span<const std::uint8_t, 12> iv,
                                                     ByteView aad, ByteView input,
                                                     MutByteView output) = 0;
    // input = ciphertext followed by the tag; the additional data is the slices joined in order.
    // Returns the plaintext length (input.size() - 16), written to the start of output.
    virtual std::expected<std::size_t, CryptoError> decrypt(std::span<const std::uint8_t, 12> iv,
                                                            std::span<const ByteView> aad,
                                                            ByteView input, MutByteView output) = 0;
};

class SrtpCipherFactory {
  public:
    virtual ~SrtpCipherFactory() = default;
    virtual std::string_view debug() const = 0;
    virtual SrtpSuite suite() const = 0;
    // key: 16 bytes, 32 for AeadAes256Gcm.
    virtual std::unique_ptr<SrtpCipher> make_cipher(ByteView key, bool encrypt) const = 0;
};

class SrtpProvider {
  public:
    virtual ~SrtpProvider() = default;
    virtual std::string_view debug() const = 0;
    virtual const SrtpCipherFactory& aes_128_cm_sha1_80() const = 0;
    virtual const SrtpCipherFactory& aead_aes_128_gcm() const = 0;
    virtual const SrtpCipherFactory& aead_aes_256_gcm() const = 0;
    // AES ECB encryption of input (a multiple of 16 bytes) into the first input.size() bytes of
    // output.
    virtual void aes_128_ecb_block(ByteView key, ByteView input, MutByteView output) const = 0;
    virtual void aes_256_ecb_block(ByteView key, ByteView input, MutByteView output) const = 0;

    const SrtpCipherFactory& factory(SrtpSuite s) const;
};

// ---- Hashes ------------------------------------------------------------------------------

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// HMAC-SHA1 with a key prepared once (the per-packet path of SRTP).
class Sha1HmacKey {
  public:
    virtual ~Sha1HmacKey() = default;
    virtual Sha1Digest mac(std::span<const ByteView> payload) const = 0;
};

class Sha1HmacProvider {
  public:
    virtual ~Sha1HmacProvider() = default;
    virtual std::string_view debug() const = 0;
    // HMAC-SHA1 (RFC 2104) over the slices joined in order.
    virtual Sha1Digest hmac_sha1(ByteView key, std::span<const ByteView> payload) const = 0;
    virtual std::unique_ptr<Sha1HmacKey> prepare_key(ByteView key) const = 0;
};

class Sha256Provider {
  public:
    virtual ~Sha256Provider() = default;
    virtual std::string_view debug() const = 0;
    virtual Sha256Digest sha256(ByteView data) const = 0;
};

// ---- DTLS --------------------------------------------------------------------------------

// The error value of the DTLS implementation (its own text).
struct DtlsImplError {
    std::string detail;
    std::string text() const { return detail; }
};

namespace dtls_output {
// A datagram to send; its bytes are in the scratch buffer handed to next_output.
struct Packet {
    std::size_t len;
};
// When on_timeout is due next.
struct Timeout {
    Instant at;
};
// The handshake has completed. Always preceded by PeerCert and KeyingMaterial.
struct Connected {};
// The peer's certificate (DER). Empty when the peer presented none: that never matches.
struct PeerCert {
    std::vector<std::uint8_t> der;
};
// Keying material exported with the label "EXTRACTOR-dtls_srtp" and the negotiated profile.
struct KeyingMaterial {
    rilk::KeyingMaterial material;
    SrtpSuite suite;
};
// A failure of the connection (for example a handshake without a common SRTP profile).
struct Error {
    DtlsImplError error;
};
// Application data received after the handshake.
struct ApplicationData {
    std::vector<std::uint8_t> data;
};
}  // namespace dtls_output

using DtlsOutput = std::variant<dtls_output::Packet, dtls_output::Timeout, dtls_output::Connected,
                                dtls_output::PeerCert, dtls_output::KeyingMaterial,
                                dtls_output::Error, dtls_output::ApplicationData>;

class DtlsInstance {
  public:
    virtual ~DtlsInstance() = default;
    virtual std::string_view debug() const = 0;
    virtual void set_client(bool active) = 0;
    virtual std::expected<void, DtlsImplError> receive(ByteView datagram) = 0;
    // One output per call; Timeout when nothing else is pending. scratch must hold 1150 bytes.
    virtual DtlsOutput next_output(MutByteView scratch) = 0;
    virtual std::expected<void, DtlsImplError> on_timeout(Instant now) = 0;
    virtual std::expected<void, DtlsImplError> send_application_data(ByteView data) = 0;
    virtual bool is_active() const = 0;
};

class DtlsProvider {
  public:
    virtual ~DtlsProvider() = default;
    virtual std::string_view debug() const = 0;
    virtual std::optional<DtlsCert> generate_certificate() const = 0;
    virtual std::expected<std::unique_ptr<DtlsInstance>, CryptoError> create_dtls_instance(
        const DtlsCert& cert, Instant now, DtlsVersion version) const = 0;
};

// ---- The bundle --------------------------------------------------------------------------

struct CryptoProvider {
    std::shared_ptr<const SrtpProvider> srtp_provider;
    std::shared_ptr<const Sha1HmacProvider> sha1_hmac_provider;
    std::shared_ptr<const Sha256Provider> sha256_provider;
    std::shared_ptr<const DtlsProvider> dtls_provider;

    // A fresh bundle of the four OpenSSL defaults.
    static std::shared_ptr<const CryptoProvider> new_default();
};

// ---- IVs of SRTP (RFC 3711 4.1.1, RFC 7714 8.1 / 9.1) --------------------------------------

std::array<std::uint8_t, 16> srtp_aes_cm_iv(std::span<const std::uint8_t, 14> salt,
                                            std::uint32_t ssrc, std::uint64_t index);
std::array<std::uint8_t, 12> srtp_aead_iv(std::span<const std::uint8_t, 12> salt, std::uint32_t a,
                                          std::uint32_t b, std::uint16_t c);

// ---- Peer certificate check --------------------------------------------------------------

enum class FingerprintCheck : std::uint8_t {
    Match,    // the expected "sha-256" digest equals the certificate's
    Missing,  // no expected fingerprint was given
    NoMatch,  // another hash name, another digest, or no certificate at all
};

// Compares every byte before deciding. An empty certificate never matches.
FingerprintCheck check_peer_fingerprint(const Sha256Provider& sha256,
                                        std::optional<std::string_view> hash_func,
                                        ByteView expected_digest, ByteView cert_der);

// Constant-time equality of two byte ranges of the same length (false on different lengths).
bool constant_time_eq(ByteView a, ByteView b);

}  // namespace rilk

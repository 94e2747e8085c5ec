#pragma once
// The default crypto provider: OpenSSL 3 primitives and OpenSSL's DTLS 1.2.

#include "rilk/crypto/provider.hpp"

namespace rilk {

class OsslSrtpProvider final : public SrtpProvider {
  public:
    std::string_view debug() const override;
    const SrtpCipherFactory& aes_128_cm_sha1_80() const override;
    const SrtpCipherFactory& aead_aes_128_gcm() const override;
    const SrtpCipherFactory& aead_aes_256_gcm() const override;
    void aes_128_ecb_block(ByteView key, ByteView input, MutByteView output) const override;
    void aes_256_ecb_block(ByteView key, ByteView input, MutByteView output) const override;
};

class OsslSha1HmacProvider final : public Sha1HmacProvider {
  public:
    std::string_view debug() const override;
    Sha1Digest hmac_sha1(ByteView key, std::span<const ByteView> payload) const override;
    std::unique_ptr<Sha1HmacKey> prepare_key(ByteView key) const override;
};

class OsslSha256Provider final : public Sha256Provider {
  public:
    std::string_view debug() const override;
    Sha256Digest sha256(ByteView data) const override;
};

// DTLS 1.2 over memory BIOs; every instance gets the same settings:
// MTU 1150, at most 10 queued outgoing datagrams, first retransmission after 1 s
// (doubled per retransmission of a flight, 4 retransmissions), 40 s connect timeout,
// ECDHE-ECDSA AES-GCM / ChaCha20-Poly1305 suites (no PSK), groups X25519, P-256, P-384,
// and a peer certificate required in both roles.
class OsslDtlsProvider final : public DtlsProvider {
  public:
    std::string_view debug() const override;
    std::optional<DtlsCert> generate_certificate() const override;
    std::expected<std::unique_ptr<DtlsInstance>, CryptoError> create_dtls_instance(
        const DtlsCert& cert, Instant now, DtlsVersion version) const override;
};

}  // namespace rilk

#pragma once
// SRTP and SRTCP (RFC 3711, RFC 7714 for the AEAD profiles) for one direction.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "rilk/crypto/provider.hpp"

namespace rilk {

// Session values of RTP or of RTCP for one direction.
struct SrtpCrypto {
    SrtpSuite suite = SrtpSuite::Aes128CmSha1_80;
    std::array<std::uint8_t, 14> salt{};      // 14 bytes (counter mode) or the first 12 (AEAD)
    std::array<std::uint8_t, 20> auth_key{};  // counter mode only
    std::unique_ptr<Sha1HmacKey> hmac;        // prepared from auth_key (counter mode only)
    std::unique_ptr<SrtpCipher> encrypt;
    std::unique_ptr<SrtpCipher> decrypt;
};

// Sliding window over received SRTCP indexes: a packet whose index was already accepted,
// or lies more than the window below the highest one, is a replay.
class SrtcpReplayWindow {
  public:
    static constexpr std::uint32_t kWindow = 128;
    bool is_replay(std::uint32_t index) const;
    void accept(std::uint32_t index);

  private:
    bool any_ = false;
    std::uint32_t highest_ = 0;
    std::array<std::uint64_t, 2> seen_{};  // bit k: highest_ - k was accepted
};

// One replay window per sending SSRC (each source numbers its SRTCP packets itself).
class SrtcpReplayWindows {
  public:
    static constexpr std::size_t kMaxSources = 1024;
    bool is_replay(std::uint32_t ssrc, std::uint32_t index) const;
    void accept(std::uint32_t ssrc, std::uint32_t index);

  private:
    std::unordered_map<std::uint32_t, SrtcpReplayWindow> windows_;
};

class SrtpState {
  public:
    SrtpSuite suite() const { return rtp.suite; }

    // header_len: the RTP header length (fixed part, CSRCs and extension); index: the
    // packet's extended sequence number (roll-over counter << 16 | sequence number).
    std::vector<std::uint8_t> protect_rtp(ByteView packet, std::size_t header_len,
                                          std::uint64_t index);
    // Compound RTCP of at least 8 bytes. Advances srtcp_index.
    std::vector<std::uint8_t> protect_rtcp(ByteView packet);
    // The decrypted payload (without header), or nothing when the packet fails.
    std::optional<std::vector<std::uint8_t>> unprotect_rtp(ByteView packet, std::size_t header_len,
                                                           std::uint64_t index);
    // The compound packet, or nothing when it fails or replays an index already seen.
    std::optional<std::vector<std::uint8_t>> unprotect_rtcp(ByteView packet);

    SrtpCrypto rtp;
    SrtpCrypto rtcp;
    std::shared_ptr<const Sha1HmacProvider> hmac_provider;
    std::uint32_t srtcp_index = 0;    // next index to send
    SrtcpReplayWindows srtcp_replay;  // receiving state only
};

struct SrtpKey {
    // Derives the session values of one direction from the exported keying material:
    // the client half (client write key and salt) or the server half.
    static SrtpState new_(SrtpSuite suite, const CryptoProvider& provider,
                          const KeyingMaterial& material, bool use_client_half);
};

// RFC 3711 4.3 key derivation (key derivation rate 0) with AES-128 / AES-256.
void derive_srtp_session_key(ByteView master_key, ByteView master_salt, const SrtpProvider& aes,
                             std::uint8_t label, MutByteView out);
void derive_srtp_session_key_256(ByteView master_key, ByteView master_salt, const SrtpProvider& aes,
                                 std::uint8_t label, MutByteView out);

}  // namespace rilk

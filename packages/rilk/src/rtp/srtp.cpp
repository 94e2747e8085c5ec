// SRTP and SRTCP protection of one direction.

#include "rilk/rtp/srtp.hpp"

#include <algorithm>
#include <cstring>

#include "rilk/core/fatal.hpp"

namespace rilk {

namespace {

// Turns one half of the negotiated keying material into session keys and uses them to protect and
// open RTP and RTCP packets. SrtpKey::new_ derives separate keys for the two protocols, and the
// SrtpState methods apply them with AES-CM plus HMAC-SHA1 or with AES-GCM. For RTP the caller
// supplies the packet index; for RTCP the state counts outgoing indexes itself and tracks incoming
// ones per SSRC in replay windows. Protecting treats malformed input as fatal, while unprotecting
// returns nullopt, since its input comes from the network.
constexpr std::size_t kCmTag = 10;
constexpr std::size_t kAeadTag = 16;

std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::span<const std::uint8_t, 14> salt14(const SrtpCrypto& c) {
    return std::span<const std::uint8_t, 14>(c.salt);
}
std::span<const std::uint8_t, 12> salt12(const SrtpCrypto& c) {
    return std::span<const std::uint8_t, 12>(c.salt.data(), 12);
}

// Encrypts successive counter blocks under the master key and uses the results as key bytes. Each
// block is the zero-padded master salt with the label mixed in and a 16-bit counter in bytes 14
// and 15. An output of 20 bytes takes two blocks, the second cut to 4 bytes.
void derive_with(ByteView master_key, ByteView master_salt, std::uint8_t label, MutByteView out,
                 const SrtpProvider& aes, bool aes256) {
    std::array<std::uint8_t, 16> x{};
    std::memcpy(x.data(), master_salt.data(), std::min<std::size_t>(master_salt.size(), 14));
    // The label sits just above a 48-bit index field in bytes 8 to 13. That index is zero here, so
    // the salt bytes there stay as they are.
    x[7] ^= label;
    std::array<std::uint8_t, 16> block{};
    for (std::size_t off = 0, counter = 0; off < out.size(); off += 16, ++counter) {
        x[14] = static_cast<std::uint8_t>(counter >> 8);
        x[15] = static_cast<std::uint8_t>(counter);
        if (aes256)
            aes.aes_256_ecb_block(master_key, x, block);
        else
            aes.aes_128_ecb_block(master_key, x, block);
        std::memcpy(out.data() + off, block.data(), std::min<std::size_t>(16, out.size() - off));
    }
}

// Derives the keys of one protocol from consecutive labels: the base for the cipher key, base + 1
// for the HMAC key, base + 2 for the salt. RTP uses labels 0 to 2 and RTCP 3 to 5, so their keys
// differ.
SrtpCrypto make_crypto(SrtpSuite suite, const CryptoProvider& provider, ByteView master_key,
                       ByteView master_salt, std::uint8_t label_base) {
    const SrtpSuiteParams params = srtp_suite_params(suite);
    const bool aes256 = suite == SrtpSuite::AeadAes256Gcm;
    const SrtpProvider& aes = *provider.srtp_provider;
    SrtpCrypto c;
    c.suite = suite;
    std::array<std::uint8_t, 32> key{};
    MutByteView key_view(key.data(), params.master_key_len);
    derive_with(master_key, master_salt, label_base, key_view, aes, aes256);
    derive_with(master_key, master_salt, static_cast<std::uint8_t>(label_base + 2),
                MutByteView(c.salt.data(), params.master_salt_len), aes, aes256);
    // GCM authenticates by itself, so `hmac` stays unset for those suites and cm_tag must not be
    // called.
    if (suite == SrtpSuite::Aes128CmSha1_80) {
        derive_with(master_key, master_salt, static_cast<std::uint8_t>(label_base + 1), c.auth_key,
                    aes, aes256);
        c.hmac = provider.sha1_hmac_provider->prepare_key(c.auth_key);
    }
    const SrtpCipherFactory& factory = aes.factory(suite);
    c.encrypt = factory.make_cipher(key_view, true);
    c.decrypt = factory.make_cipher(key_view, false);
    std::fill(key.begin(), key.end(), std::uint8_t{0});
    return c;
}

// Returns the full 20-byte HMAC-SHA1, of which callers use the first kCmTag bytes. RTP passes the
// rollover counter as `extra` because it is authenticated but not sent; RTCP passes nothing, as
// its index is already inside `covered`.
Sha1Digest cm_tag(const SrtpCrypto& c, ByteView covered, ByteView extra) {
    const ByteView parts[2] = {covered, extra};
    return c.hmac->mac(std::span<const ByteView>(parts, extra.empty() ? 1 : 2));
}

}  // namespace

void derive_srtp_session_key(ByteView master_key, ByteView master_salt, const SrtpProvider& aes,
                             std::uint8_t label, MutByteView out) {
    derive_with(master_key, master_salt, label, out, aes, false);
}

void derive_srtp_session_key_256(ByteView master_key, ByteView master_salt, const SrtpProvider& aes,
                                 std::uint8_t label, MutByteView out) {
    derive_with(master_key, master_salt, label, out, aes, true);
}

// The material holds client key, server key, client salt and server salt, in that order. With
// 16-byte keys and 14-byte salts it is 60 bytes: the client half has its key at 0 and salt at 32,
// the server half at 16 and 46.
SrtpState SrtpKey::new_(SrtpSuite suite, const CryptoProvider& provider,
                        const KeyingMaterial& material, bool use_client_half) {
    const SrtpSuiteParams p = srtp_suite_params(suite);
    if (material.bytes.size() != p.master_key_len * 2 + p.master_salt_len * 2)
        fatal("The KeyingMaterial provided to SrtpKey::new must be ML * 2 + SL * 2 in length");
    const std::uint8_t* km = material.bytes.data();
    ByteView key(km + (use_client_half ? 0 : p.master_key_len), p.master_key_len);
    ByteView salt(km + 2 * p.master_key_len + (use_client_half ? 0 : p.master_salt_len),
                  p.master_salt_len);
    SrtpState s;
    s.rtp = make_crypto(suite, provider, key, salt, 0);
    s.rtcp = make_crypto(suite, provider, key, salt, 3);
    s.hmac_provider = provider.sha1_hmac_provider;
    return s;
}

// ---- RTP ----

std::vector<std::uint8_t> SrtpState::protect_rtp(ByteView packet, std::size_t header_len,
                                                 std::uint64_t index) {
    if (packet.size() < 12 || header_len < 12 || header_len > packet.size()) fatal("rtp encrypt");
    const std::uint32_t ssrc = load_be32(packet.data() + 8);
    // The index is the rollover counter above the 16-bit sequence number: 0x12345 means counter 1
    // and sequence number 0x2345.
    const std::uint64_t roc64 = index >> 16;
    const std::size_t payload_len = packet.size() - header_len;
    ByteView payload = packet.subspan(header_len);
    std::vector<std::uint8_t> out;
    if (rtp.suite == SrtpSuite::Aes128CmSha1_80) {
        out.resize(packet.size() + kCmTag);
        std::memcpy(out.data(), packet.data(), header_len);
        auto iv = srtp_aes_cm_iv(salt14(rtp), ssrc, index);
        if (!rtp.encrypt->as_ctr()->encrypt(iv, payload,
                                            MutByteView(out.data() + header_len, payload_len)))
            fatal("rtp encrypt");
        std::uint8_t roc[4];
        put_be32(roc, static_cast<std::uint32_t>(roc64));
        // The tag covers the clear header and the ciphertext, so encryption has to come first. The
        // receiver must arrive at the same rollover counter through its own `index`, or the tag
        // will not match.
        Sha1Digest tag = cm_tag(rtp, ByteView(out.data(), packet.size()), roc);
        std::memcpy(out.data() + packet.size(), tag.data(), kCmTag);
    } else {
        out.resize(packet.size() + kAeadTag);
        std::memcpy(out.data(), packet.data(), header_len);
        const std::uint32_t roc =
            roc64 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(roc64);
        auto iv = srtp_aead_iv(salt12(rtp), ssrc, roc, static_cast<std::uint16_t>(index));
        // GCM appends its tag to the ciphertext, so the output view is 16 bytes longer than the
        // payload.
        if (!rtp.encrypt->as_aead()->encrypt(
                iv, packet.first(header_len), payload,
                MutByteView(out.data() + header_len, payload_len + kAeadTag)))
            fatal("rtp encrypt");
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> SrtpState::unprotect_rtp(ByteView packet,
                                                                  std::size_t header_len,
                                                                  std::uint64_t index) {
    if (packet.size() < 12 || header_len < 12 || header_len > packet.size()) return std::nullopt;
    const std::uint32_t ssrc = load_be32(packet.data() + 8);
    const std::uint64_t roc64 = index >> 16;
    if (rtp.suite == SrtpSuite::Aes128CmSha1_80) {
        // Keeps header and tag from overlapping, so `covered - header_len` cannot wrap. A packet
        // of exactly header plus tag gives an empty payload.
        if (header_len + kCmTag > packet.size()) return std::nullopt;
        const std::size_t covered = packet.size() - kCmTag;
        std::uint8_t roc[4];
        put_be32(roc, static_cast<std::uint32_t>(roc64));
        Sha1Digest tag = cm_tag(rtp, packet.first(covered), roc);
        if (!constant_time_eq(ByteView(tag.data(), kCmTag), packet.subspan(covered)))
            return std::nullopt;
        std::vector<std::uint8_t> out(covered - header_len);
        auto iv = srtp_aes_cm_iv(salt14(rtp), ssrc, index);
        if (!rtp.decrypt->as_ctr()->decrypt(iv, packet.subspan(header_len, covered - header_len),
                                            out))
            return std::nullopt;
        return out;
    }
    if (packet.size() < kAeadTag || packet.size() - header_len < kAeadTag) return std::nullopt;
    const std::uint32_t roc = roc64 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(roc64);
    auto iv = srtp_aead_iv(salt12(rtp), ssrc, roc, static_cast<std::uint16_t>(index));
    std::vector<std::uint8_t> out(packet.size() - header_len - kAeadTag);
    const ByteView aad[1] = {packet.first(header_len)};
    if (!rtp.decrypt->as_aead()->decrypt(iv, aad, packet.subspan(header_len), out))
        return std::nullopt;
    return out;
}

// ---- RTCP ----

std::vector<std::uint8_t> SrtpState::protect_rtcp(ByteView packet) {
    if (packet.size() < 8) fatal("rtcp encrypt");
    // The stored index advances before any work is done, so the next packet gets a different IV.
    // It has 31 bits: 0x7FFFFFFF is followed by 0.
    const std::uint32_t index = srtcp_index;
    srtcp_index = (index + 1) & 0x7FFFFFFFu;
    // The top bit marks the packet as encrypted; index 5 is sent as 0x80000005.
    const std::uint32_t trailer = 0x80000000u | index;
    const std::uint32_t ssrc = load_be32(packet.data() + 4);
    const std::size_t rest = packet.size() - 8;
    std::vector<std::uint8_t> out;
    if (rtcp.suite == SrtpSuite::Aes128CmSha1_80) {
        // AES-CM layout: 8 clear bytes, ciphertext, trailer, tag. The trailer must be written
        // before the tag is computed, because the tag covers it.
        out.resize(packet.size() + 4 + kCmTag);
        std::memcpy(out.data(), packet.data(), 8);
        auto iv = srtp_aes_cm_iv(salt14(rtcp), ssrc, index);
        if (!rtcp.encrypt->as_ctr()->encrypt(iv, packet.subspan(8),
                                             MutByteView(out.data() + 8, rest)))
            fatal("rtcp encrypt");
        put_be32(out.data() + packet.size(), trailer);
        Sha1Digest tag = cm_tag(rtcp, ByteView(out.data(), packet.size() + 4), {});
        std::memcpy(out.data() + packet.size() + 4, tag.data(), kCmTag);
    } else {
        // Here the tag comes before the trailer, the reverse of the AES-CM layout.
        out.resize(packet.size() + kAeadTag + 4);
        std::memcpy(out.data(), packet.data(), 8);
        std::uint8_t aad[12];
        std::memcpy(aad, packet.data(), 8);
        put_be32(aad + 8, trailer);
        // The IV helper expects a rollover counter and a sequence number, so the index is split
        // into its upper 15 and lower 16 bits.
        auto iv = srtp_aead_iv(salt12(rtcp), ssrc, index >> 16, static_cast<std::uint16_t>(index));
        if (!rtcp.encrypt->as_aead()->encrypt(iv, aad, packet.subspan(8),
                                              MutByteView(out.data() + 8, rest + kAeadTag)))
            fatal("rtcp encrypt");
        put_be32(out.data() + 8 + rest + kAeadTag, trailer);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> SrtpState::unprotect_rtcp(ByteView packet) {
    const std::size_t n = packet.size();
    if (rtcp.suite == SrtpSuite::Aes128CmSha1_80) {
        if (n < 8 + 4 + kCmTag) return std::nullopt;
        const std::size_t covered = n - kCmTag;
        Sha1Digest tag = cm_tag(rtcp, packet.first(covered), {});
        if (!constant_time_eq(ByteView(tag.data(), kCmTag), packet.subspan(covered)))
            return std::nullopt;
        const std::uint32_t trailer = load_be32(packet.data() + covered - 4);
        const std::uint32_t index = trailer & 0x7FFFFFFFu;
        const std::uint32_t ssrc = load_be32(packet.data() + 4);
        // The tag has been verified by now, so the SSRC and index looked up here are authentic.
        if (srtcp_replay.is_replay(ssrc, index)) return std::nullopt;
        const std::size_t body = covered - 4;
        std::vector<std::uint8_t> out(packet.begin(),
                                      packet.begin() + static_cast<std::ptrdiff_t>(body));
        if (trailer & 0x80000000u) {
            if (n < 22) return std::nullopt;
            auto iv = srtp_aes_cm_iv(salt14(rtcp), ssrc, index);
            if (!rtcp.decrypt->as_ctr()->decrypt(iv, packet.subspan(8, body - 8),
                                                 MutByteView(out.data() + 8, body - 8)))
                return std::nullopt;
        }
        // Recorded only after every check has passed; otherwise a packet that fails would block
        // the genuine one with the same index.
        srtcp_replay.accept(ssrc, index);
        return out;
    }
    if (n < 8 + kAeadTag + 4) return std::nullopt;
    const std::uint32_t trailer = load_be32(packet.data() + n - 4);
    const std::uint32_t index = trailer & 0x7FFFFFFFu;
    const std::uint32_t ssrc = load_be32(packet.data() + 4);
    // SSRC and index are not authenticated yet, so this lookup must not change any state. The GCM
    // call below covers both, and accept waits for its success.
    if (srtcp_replay.is_replay(ssrc, index)) return std::nullopt;
    auto iv = srtp_aead_iv(salt12(rtcp), ssrc, index >> 16, static_cast<std::uint16_t>(index));
    const ByteView trailer_bytes = packet.subspan(n - 4);
    std::vector<std::uint8_t> out;
    if (trailer & 0x80000000u) {
        // For a 60-byte packet, 48 bytes of ciphertext and tag go in, 32 bytes of plaintext come
        // out after the 8 clear ones, and `out` holds 40.
        out.resize(n - 4 - kAeadTag);
        std::memcpy(out.data(), packet.data(), 8);
        const ByteView aad[2] = {packet.first(8), trailer_bytes};
        if (!rtcp.decrypt->as_aead()->decrypt(iv, aad, packet.subspan(8, n - 12),
                                              MutByteView(out.data() + 8, n - 28)))
            return std::nullopt;
    } else {
        const std::size_t body = n - 4 - kAeadTag;
        // Nothing is encrypted, so the whole body is associated data and the cipher input is the
        // tag alone. Decryption then acts as a pure tag check with no output.
        const ByteView aad[2] = {packet.first(body), trailer_bytes};
        std::uint8_t none[1];
        if (!rtcp.decrypt->as_aead()->decrypt(iv, aad, packet.subspan(body, kAeadTag),
                                              MutByteView(none, 0)))
            return std::nullopt;
        out.assign(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(body));
    }
    srtcp_replay.accept(ssrc, index);
    return out;
}

// ---- SRTCP replay window (indexes are 31 bits and wrap) ----

namespace {
constexpr std::uint32_t kIndexMask = 0x7FFFFFFFu;
// Distance from b up to a modulo 2^31, as a signed value in (-2^30, 2^30].
std::int64_t index_delta(std::uint32_t a, std::uint32_t b) {
    // From 0x7FFFFFFF up to 2 the masked difference is 3, a step forward across the wrap. In the
    // other direction it is 0x7FFFFFFD, which becomes -3.
    std::int64_t d = static_cast<std::int64_t>((a - b) & kIndexMask);
    if (d > (1 << 30)) d -= (std::int64_t{1} << 31);
    return d;
}
}  // namespace

// `seen_` is a bitmap that counts back from `highest_`: bit 0 of seen_[0] is the highest index
// itself, and an index 70 behind it is bit 6 of seen_[1]. An index too old for the window is
// reported as a replay, as nothing is remembered about it.
bool SrtcpReplayWindow::is_replay(std::uint32_t index) const {
    if (!any_) return false;
    const std::int64_t d = index_delta(index & kIndexMask, highest_);
    if (d > 0) return false;
    const std::uint64_t back = static_cast<std::uint64_t>(-d);
    if (back >= kWindow) return true;
    return (seen_[back / 64] >> (back % 64)) & 1u;
}

// Slides the window up for a newer index, or marks a late one in place. Call it only for
// authenticated packets, since a forged high index would push genuine ones out of the window.
void SrtcpReplayWindow::accept(std::uint32_t index) {
    index &= kIndexMask;
    if (!any_) {
        any_ = true;
        highest_ = index;
        seen_ = {1, 0};
        return;
    }
    const std::int64_t d = index_delta(index, highest_);
    if (d > 0) {
        const std::uint64_t shift = static_cast<std::uint64_t>(d);
        if (shift >= kWindow) {
            seen_ = {0, 0};
        } else if (shift >= 64) {
            // Shifting a 64-bit word by 64 or more is undefined, hence this case. A shift of 70
            // moves the low word up by 6 into the high one, so the old highest lands on bit 6, 70
            // behind the new one.
            seen_[1] = seen_[0] << (shift - 64);
            seen_[0] = 0;
        } else {
            // The high word takes the bits that leave the low word, so it must be updated first.
            seen_[1] = (seen_[1] << shift) | (shift == 0 ? 0 : seen_[0] >> (64 - shift));
            seen_[0] <<= shift;
        }
        seen_[0] |= 1;
        highest_ = index;
        return;
    }
    const std::uint64_t back = static_cast<std::uint64_t>(-d);
    if (back < kWindow) seen_[back / 64] |= std::uint64_t{1} << (back % 64);
}

// An SSRC with no entry has no history, so its packet passes; the lookup itself adds no entry.
bool SrtcpReplayWindows::is_replay(std::uint32_t ssrc, std::uint32_t index) const {
    auto it = windows_.find(ssrc);
    return it != windows_.end() && it->second.is_replay(index);
}

void SrtcpReplayWindows::accept(std::uint32_t ssrc, std::uint32_t index) {
    auto it = windows_.find(ssrc);
    if (it == windows_.end()) {
        // Only authenticated packets get here; the bound keeps a long call's table small.
        if (windows_.size() >= kMaxSources) windows_.erase(windows_.begin());
        it = windows_.emplace(ssrc, SrtcpReplayWindow{}).first;
    }
    it->second.accept(index);
}

}  // namespace rilk

// STUN codec.

#include "rilk/ice/stun.hpp"

#include <fmt/format.h>

#include <cstring>

#include "base/try.hpp"
#include "rilk/core/id.hpp"

namespace rilk {

namespace {

constexpr std::uint16_t kUsername = 0x0006;
constexpr std::uint16_t kMessageIntegrity = 0x0008;
constexpr std::uint16_t kErrorCode = 0x0009;
constexpr std::uint16_t kChannelNumber = 0x000C;
constexpr std::uint16_t kLifetime = 0x000D;
constexpr std::uint16_t kXorPeerAddress = 0x0012;
constexpr std::uint16_t kData = 0x0013;
constexpr std::uint16_t kRealm = 0x0014;
constexpr std::uint16_t kNonce = 0x0015;
constexpr std::uint16_t kXorRelayedAddress = 0x0016;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kToken0022 = 0x0022;
constexpr std::uint16_t kPriority = 0x0024;
constexpr std::uint16_t kUseCandidate = 0x0025;
constexpr std::uint16_t kFingerprint = 0x8028;
constexpr std::uint16_t kIceControlled = 0x8029;
constexpr std::uint16_t kIceControlling = 0x802A;
constexpr std::uint16_t kNetworkCost = 0xC057;

constexpr std::uint32_t kFingerprintXor = 0x5354554E;
// Limit in bytes for each text that to_bytes() writes. It is tighter than what parse() accepts,
// which is 513 bytes for the username and 763 for the other texts.
constexpr std::size_t kMaxWrittenText = 128;

// The big-endian readers do no bounds checks, so callers must first make sure that the bytes
// exist.
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}
std::uint64_t be64(const std::uint8_t* p) {
    return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}

// Rounds up to the next multiple of 4: 5 becomes 8, and 8 stays 8.
std::size_t pad4(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

StunError parse_error(std::string text) {
    return StunError::parse(std::move(text));
}
StunError io_error(std::string text) {
    return StunError::io(IoError{std::move(text)});
}

// Decodes each code point rather than only matching byte patterns, because overlong forms and
// surrogates have well-formed bytes. Empty input is valid.
bool valid_utf8(ByteView s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Must come before the loop below, which reads the continuation bytes without further
        // checks.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Each length has a smallest code point it may encode. C0 80 decodes to 0 in two bytes,
        // which is below 0x80, so it is rejected as overlong.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// The codes stay below 0x10, so they can be ORed with class_bits() without touching the class bits
// at 0x0010 and 0x0100.
std::uint16_t method_code(StunMethod m) {
    switch (m) {
        case StunMethod::Binding:
            return 0x001;
        case StunMethod::Allocate:
            return 0x003;
        case StunMethod::Refresh:
            return 0x004;
        case StunMethod::Send:
            return 0x006;
        case StunMethod::Data:
            return 0x007;
        case StunMethod::CreatePermission:
            return 0x008;
        case StunMethod::ChannelBind:
            return 0x009;
        case StunMethod::Unknown:
            return 0x000;
    }
    return 0;
}

// The two class bits are split across the type field's bytes. A binding success is 0x0001 | 0x0100
// = 0x0101, and parse() picks the bits apart again.
std::uint16_t class_bits(StunClass c) {
    switch (c) {
        case StunClass::Request:
            return 0x0000;
        case StunClass::Indication:
            return 0x0010;
        case StunClass::Success:
            return 0x0100;
        case StunClass::Failure:
            return 0x0110;
    }
    return 0;
}

// Full attribute size: 4 bytes of header, 4 for family and port, then 4 or 16 for the address.
std::size_t xor_addr_len(const SocketAddr& a) {
    return a.is_v4() ? 12 : 24;
}

// Appends big-endian fields to a caller-owned buffer. It does no capacity checks, so to_bytes()
// compares the buffer with the exact total size before it creates one.
class Writer {
  public:
    explicit Writer(MutByteView buf) : buf_(buf) {}
    void u8(std::uint8_t v) { buf_[pos_++] = v; }
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v >> 8));
        u8(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v >> 32));
        u32(static_cast<std::uint32_t>(v));
    }
    void bytes(ByteView b) {
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!b.empty()) std::memcpy(buf_.data() + pos_, b.data(), b.size());
        pos_ += b.size();
    }
    // Aligns to the start of the buffer. That also aligns the attributes, since the 20-byte
    // message header is itself a multiple of 4.
    void pad() {
        while (pos_ % 4 != 0) u8(0);
    }
    // len is the value size without padding, as STUN requires; a reader works out the padding for
    // itself.
    void header(std::uint16_t type, std::size_t len) {
        u16(type);
        u16(static_cast<std::uint16_t>(len));
    }
    void text_attr(std::uint16_t type, std::string_view s) {
        header(type, s.size());
        bytes(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
        pad();
    }
    // Writes the port XORed with the top half of the magic cookie, and the address XORed with the
    // cookie followed by the transaction ID. An IPv4 address uses just the cookie part of the
    // mask.
    void xor_addr(std::uint16_t type, const SocketAddr& a, const TransactionId& tid) {
        header(type, a.is_v4() ? 8 : 20);
        u8(0);
        u8(a.is_v4() ? 1 : 2);
        u16(static_cast<std::uint16_t>(a.port ^ (kStunMagicCookie >> 16)));
        std::uint8_t mask[16];
        for (int i = 0; i < 4; ++i)
            mask[i] = static_cast<std::uint8_t>(kStunMagicCookie >> (24 - 8 * i));
        std::memcpy(mask + 4, tid.data(), 12);
        std::size_t n = a.is_v4() ? 4 : 16;
        for (std::size_t i = 0; i < n; ++i) u8(a.ip.bytes[i] ^ mask[i]);
    }
    std::size_t pos() const { return pos_; }

  private:
    MutByteView buf_;
    std::size_t pos_ = 0;
};

ByteView text_bytes(std::string_view s) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

namespace stun {

// max_len counts bytes, not characters. The returned view points into value, so the packet buffer
// must outlive it.
std::expected<std::string_view, StunError> parse_str_attr(std::uint16_t attr_type,
                                                          std::size_t max_len, ByteView value) {
    if (value.size() > max_len)
        return std::unexpected(parse_error(fmt::format("0x{:04x} too long str len: {} (max {})",
                                                       attr_type, value.size(), max_len)));
    if (!valid_utf8(value))
        return std::unexpected(parse_error(fmt::format("0x{:04x} malformed utf-8", attr_type)));
    return std::string_view(reinterpret_cast<const char*>(value.data()), value.size());
}

// Splits at the first colon, so later colons stay in the second part. "ab:cd" gives "ab" and "cd",
// and ":cd" gives an empty first part, but "ab:" is refused because nothing follows the colon.
std::optional<std::pair<std::string_view, std::string_view>> split_username(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
    return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

// Undoes Writer::xor_addr(). The tid must come from the same message, or an IPv6 address decodes
// to garbage.
std::expected<SocketAddr, StunError> parse_xor_address(ByteView value, const TransactionId& tid) {
    if (value.size() < 4)
        return std::unexpected(
            parse_error(fmt::format("XOR buffer is too short: {} < 4", value.size())));
    const std::uint8_t family = value[1];
    // The minimum sizes are 4 bytes for family and port plus 4 or 16 for the address. This check
    // is what allows the fixed-size loops below to index value freely.
    if (!((family == 1 && value.size() >= 8) || (family == 2 && value.size() >= 20)))
        return std::unexpected(parse_error(
            fmt::format("Unknown IP version ({}) or insufficient buffer length for it ({})", family,
                        value.size() - 4)));
    SocketAddr a;
    a.port = static_cast<std::uint16_t>(be16(value.data() + 2) ^ (kStunMagicCookie >> 16));
    // Same mask as the writer builds, since applying XOR twice restores the original bytes.
    std::uint8_t mask[16];
    for (int i = 0; i < 4; ++i)
        mask[i] = static_cast<std::uint8_t>(kStunMagicCookie >> (24 - 8 * i));
    std::memcpy(mask + 4, tid.data(), 12);
    if (family == 1) {
        a.ip.family = IpFamily::V4;
        for (int i = 0; i < 4; ++i) a.ip.bytes[i] = value[4 + i] ^ mask[i];
    } else {
        a.ip.family = IpFamily::V6;
        for (int i = 0; i < 16; ++i) a.ip.bytes[i] = value[4 + i] ^ mask[i];
    }
    return a;
}

// Standard reflected CRC-32, used for the fingerprint. Empty input gives 0, because the initial
// and final XOR cancel out.
std::uint32_t crc32(ByteView data) {
    // Built once, on the first call; initialisation of a local static is thread-safe. Each entry
    // is the CRC step for one whole byte, which saves eight bit steps per input byte.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

TransactionId random_transaction_id() {
    TransactionId t{};
    secure_random_bytes(t);
    return t;
}

}  // namespace stun

// Checks the header, walks the attributes, then applies the rules for binding messages. The result
// keeps views into b, such as raw, so b must outlive it. The HMAC is not verified here because
// that needs the password; callers use check_integrity() for it.
std::expected<StunMessage, StunError> StunMessage::parse(ByteView b) {
    const std::size_t n = b.size();
    if (n < 20) return std::unexpected(parse_error("STUN packet too short"));
    if ((b[3] & 0x03) != 0) return std::unexpected(parse_error("len is not a multiple of 4"));
    // The length field leaves out the 20-byte header, so a 28-byte datagram must say 8. Trailing
    // bytes after the message are refused as well.
    if (std::size_t{be16(b.data() + 2)} + 20 != n)
        return std::unexpected(parse_error("STUN length vs UDP packet mismatch"));
    if (be32(b.data() + 4) != kStunMagicCookie)
        return std::unexpected(parse_error("magic cookie mismatch"));

    StunMessage m;
    m.raw = b;
    const bool c1 = (b[0] & 0x01) != 0;
    const bool c0 = (b[1] & 0x10) != 0;
    // The cast needs StunClass to be numbered by these two bits: type 0x0101 has c1 set and c0
    // clear, which gives 2 and has to mean Success.
    m.cls = static_cast<StunClass>((c1 ? 2 : 0) | (c0 ? 1 : 0));
    // Clears the class bit that shares this byte with the method, so 0x11 is still Binding.
    switch (b[1] & ~0x10) {
        case 1:
            m.method = StunMethod::Binding;
            break;
        case 3:
            m.method = StunMethod::Allocate;
            break;
        case 4:
            m.method = StunMethod::Refresh;
            break;
        case 6:
            m.method = StunMethod::Send;
            break;
        case 7:
            m.method = StunMethod::Data;
            break;
        case 8:
            m.method = StunMethod::CreatePermission;
            break;
        case 9:
            m.method = StunMethod::ChannelBind;
            break;
        default:
            m.method = StunMethod::Unknown;
            break;
    }
    std::memcpy(m.transaction_id.data(), b.data() + 8, 12);

    // Start of the integrity attribute, counted from the end of the header. Once set, it also
    // tells the loop that the authenticated part is over.
    std::optional<std::size_t> integrity_offset;
    std::size_t pos = 20;
    while (pos < n) {
        if (n - pos < 4) return std::unexpected(parse_error("Truncated STUN attribute header"));
        const std::uint16_t type = be16(b.data() + pos);
        const std::size_t len = be16(b.data() + pos + 2);
        // Bytes after this attribute's header. The test against it must come before subspan(),
        // which requires the range to lie inside the packet.
        const std::size_t left = n - pos - 4;
        if (len > left)
            return std::unexpected(
                parse_error(fmt::format("Bad STUN attribute length: {} > {}", len, left)));
        const std::size_t vstart = pos + 4;
        const ByteView value = b.subspan(vstart, len);
        // The length excludes padding, so a 5-byte value moves pos by 4 + 8 = 12.
        const std::size_t next = vstart + pad4(len);
        const std::size_t attr_offset = pos - 20;
        // Advances before the switch, so that both the continue below and each case's break go on
        // to the next attribute.
        pos = next > n ? n : next;
        // The HMAC doesn't cover what follows the integrity attribute, so everything there except
        // the fingerprint is ignored, including a second integrity attribute.
        if (integrity_offset && type != kFingerprint) continue;
        // A repeated attribute overwrites the earlier value, and unknown types are skipped without
        // an error.
        switch (type) {
            case kUsername: {
                TAVRO_TRY(auto s, stun::parse_str_attr(kUsername, 513, value));
                m.username = s;
                break;
            }
            case kMessageIntegrity:
                if (len != 20)
                    return std::unexpected(
                        parse_error("Expected message integrity to have length 20"));
                m.message_integrity = value;
                integrity_offset = attr_offset;
                break;
            case kErrorCode: {
                if (len < 4) return std::unexpected(parse_error("Error code shorter than 4 bytes"));
                // The bits above the 3-bit error class are reserved and must be zero, hence the
                // limit of 7 on the third byte.
                if (value[0] != 0 || value[1] != 0 || value[2] > 7)
                    return std::unexpected(parse_error("Expected 0 at top of error code"));
                const std::uint8_t cls = value[2];
                // Leaves classes 3 to 6, that is, codes 300 to 699.
                if (cls == 0 || cls == 1 || cls == 2 || cls == 7)
                    return std::unexpected(
                        parse_error(fmt::format("Error class is not in range: {}", cls * 100)));
                // The reason text follows the 4 fixed bytes and may be empty. Class 4 with number
                // 38 gives code 438.
                TAVRO_TRY(auto reason, stun::parse_str_attr(kErrorCode, 763, value.subspan(4)));
                m.error_code =
                    StunErrorCode{static_cast<std::uint16_t>(cls * 100 + value[3] % 100), reason};
                break;
            }
            case kChannelNumber: {
                if (len != 4)
                    return std::unexpected(parse_error(
                        fmt::format("Channel number that isn't 4 in length, was {}", len)));
                // The number takes the first two of the four bytes; the other two are reserved and
                // are not looked at.
                const std::uint16_t number = be16(value.data());
                if (number < 0x4000 || number > 0x7FFF)
                    return std::unexpected(parse_error(fmt::format(
                        "Channel number {} is not in valid range 0x4000-0x7FFF", number)));
                m.channel_number = number;
                break;
            }
            case kLifetime:
                if (len != 4)
                    return std::unexpected(parse_error("Lifetime that isn't 4 in length"));
                m.lifetime = be32(value.data());
                break;
            case kPriority:
                if (len != 4) return std::unexpected(parse_error("Priority that isnt 4 in length"));
                m.priority = be32(value.data());
                break;
            // A pure flag: its presence is the whole message, so it must carry no value.
            case kUseCandidate:
                if (len != 0)
                    return std::unexpected(parse_error("UseCandidate that isnt 0 in length"));
                m.use_candidate = true;
                break;
            case kIceControlled:
                if (len != 8)
                    return std::unexpected(parse_error("IceControlled that isnt 8 in length"));
                m.ice_controlled = be64(value.data());
                break;
            case kIceControlling:
                if (len != 8)
                    return std::unexpected(parse_error("IceControlling that isnt 8 in length"));
                m.ice_controlling = be64(value.data());
                break;
            case kXorPeerAddress:
            case kXorRelayedAddress:
            case kXorMappedAddress: {
                TAVRO_TRY(auto a, stun::parse_xor_address(b.subspan(vstart), m.transaction_id));
                if (type == kXorPeerAddress)
                    m.xor_peer_address = a;
                else if (type == kXorRelayedAddress)
                    m.xor_relayed_address = a;
                else
                    m.xor_mapped_address = a;
                break;
            }
            case kData:
                m.data = value;
                break;
            // These three share the text limit of 763 bytes and differ only in the field they
            // fill.
            case kRealm:
            case kNonce:
            case kToken0022: {
                TAVRO_TRY(auto s, stun::parse_str_attr(type, 763, value));
                (type == kRealm ? m.realm : type == kNonce ? m.nonce : m.token_0022) = s;
                break;
            }
            case kFingerprint:
                if (len != 4)
                    return std::unexpected(parse_error("Fingerprint that isn't 4 in length"));
                m.fingerprint = be32(value.data());
                break;
            case kNetworkCost:
                // Unlike the other fixed-size attributes, a wrong length here is ignored and
                // doesn't fail the packet.
                if (len == 4)
                    m.network_cost = StunNetworkCost{be16(value.data()), be16(value.data() + 2)};
                break;
            default:
                break;
        }
    }

    // Binding requests and successes must carry an integrity attribute, and with it the fields
    // that later handling depends on. Indications and failures pass without one, as do the other
    // methods, so callers can't assume that it is present.
    if (m.method == StunMethod::Binding) {
        if (integrity_offset) {
            if (m.cls == StunClass::Success && !m.xor_mapped_address)
                return std::unexpected(parse_error("STUN packet missing mapped addr"));
            if (m.cls == StunClass::Request) {
                // The username must have the two-part form that split_username() accepts, not just
                // be present.
                if (!m.username || !stun::split_username(*m.username))
                    return std::unexpected(parse_error("STUN packet missing username"));
                if (!m.priority)
                    return std::unexpected(parse_error("STUN packet missing priority"));
            }
        } else {
            if (m.cls == StunClass::Success)
                return std::unexpected(
                    parse_error("No message integrity in incoming STUN binding reply"));
            if (m.cls == StunClass::Request)
                return std::unexpected(
                    parse_error("No message integrity in incoming STUN binding request"));
        }
    }
    if (integrity_offset) {
        // The HMAC covers everything before the integrity attribute, but with a length field that
        // counts up to its end. For an offset of 8, that is 8 + 20 = 28 covered bytes and a length
        // of 8 + 4 + 20 = 32.
        m.integrity_covered_len = *integrity_offset + 20;
        m.integrity_len =
            static_cast<std::uint16_t>(std::min<std::size_t>(*integrity_offset + 24, 0xFFFF));
    }
    return m;
}

// Recomputes the HMAC over the received bytes and compares it with the attribute. A message
// without integrity gives false, as does one not filled in by parse().
bool StunMessage::check_integrity(ByteView password, const Sha1HmacProvider& hmac) const {
    if (!message_integrity || message_integrity->size() != 20) return false;
    // Keeps the subspan() below in range; a covered length under 4 would make its size wrap
    // around.
    if (integrity_covered_len < 20 || integrity_covered_len > raw.size()) return false;
    const std::uint8_t len_bytes[2] = {static_cast<std::uint8_t>(integrity_len >> 8),
                                       static_cast<std::uint8_t>(integrity_len)};
    // Swaps in the adjusted length without copying or changing the packet. With 28 covered bytes,
    // the parts are 2 + 2 + 24 bytes long.
    const ByteView parts[3] = {raw.first(2), ByteView(len_bytes, 2),
                               raw.subspan(4, integrity_covered_len - 4)};
    Sha1Digest mac = hmac.hmac_sha1(password, parts);
    // Compares in constant time, so that timing doesn't reveal how many leading bytes match.
    return constant_time_eq(mac, *message_integrity);
}

// Size of the optional attributes with headers and padding, but without the integrity and
// fingerprint that to_bytes() appends. It must match what to_bytes() writes for each field: Writer
// relies on this sum for its bounds, and the length, HMAC and CRC offsets are derived from it.
std::size_t StunMessage::attributes_len() const {
    std::size_t n = 0;
    if (username) n += 4 + pad4(username->size());
    if (ice_controlled) n += 12;
    if (ice_controlling) n += 12;
    if (priority) n += 8;
    if (xor_mapped_address) n += xor_addr_len(*xor_mapped_address);
    if (use_candidate) n += 4;
    if (data) n += 4 + pad4(data->size());
    if (xor_relayed_address) n += xor_addr_len(*xor_relayed_address);
    if (xor_peer_address) n += xor_addr_len(*xor_peer_address);
    if (channel_number) n += 8;
    if (lifetime) n += 8;
    if (realm) n += 4 + pad4(realm->size());
    if (nonce) n += 4 + pad4(nonce->size());
    if (error_code) n += 8 + pad4(error_code->reason.size());
    return n;
}

// Serialises the message and returns the number of bytes used. Integrity and fingerprint are
// computed afresh, whatever the message's own fields hold. All the size checks come before the
// first write, so a failed call leaves buf untouched.
std::expected<std::size_t, StunError> StunMessage::to_bytes(MutByteView buf, ByteView password,
                                                            const Sha1HmacProvider& hmac) const {
    const auto too_long = [](std::uint16_t type, std::size_t len) {
        return std::unexpected(io_error(fmt::format("0x{:04x} too long str len: {}", type, len)));
    };
    if (username && username->size() > kMaxWrittenText)
        return too_long(kUsername, username->size());
    if (realm && realm->size() > kMaxWrittenText) return too_long(kRealm, realm->size());
    if (nonce && nonce->size() > kMaxWrittenText) return too_long(kNonce, nonce->size());
    if (error_code && error_code->reason.size() > kMaxWrittenText)
        return too_long(kErrorCode, error_code->reason.size());
    // The attribute's length field has 16 bits.
    if (data && data->size() > 65535)
        return std::unexpected(io_error("Data attribute too long, max 65535 bytes"));

    const std::size_t attrs = attributes_len();
    // The 52 bytes are the header (20), integrity (24) and fingerprint (8). Priority plus
    // use-candidate make attrs 8 + 4 = 12, so the total is 64.
    const std::size_t total = attrs + 52;
    if (buf.size() < total) return std::unexpected(io_error("failed to write whole buffer"));
    const auto length_field = [](std::size_t v) {
        return static_cast<std::uint16_t>(v > 0xFFFF ? 0xFFFF : v);
    };

    Writer w(buf);
    w.u16(static_cast<std::uint16_t>(method_code(method) | class_bits(cls)));
    // For now the length ends at the integrity attribute, because the HMAC must see that value.
    // With attrs = 12 it is 36.
    w.u16(length_field(attrs + 24));
    w.u32(kStunMagicCookie);
    w.bytes(transaction_id);
    if (username) w.text_attr(kUsername, *username);
    if (ice_controlled) {
        w.header(kIceControlled, 8);
        w.u64(*ice_controlled);
    }
    if (ice_controlling) {
        w.header(kIceControlling, 8);
        w.u64(*ice_controlling);
    }
    if (priority) {
        w.header(kPriority, 4);
        w.u32(*priority);
    }
    if (xor_mapped_address) w.xor_addr(kXorMappedAddress, *xor_mapped_address, transaction_id);
    if (use_candidate) w.header(kUseCandidate, 0);
    if (data) {
        w.header(kData, data->size());
        w.bytes(*data);
        w.pad();
    }
    if (xor_relayed_address) w.xor_addr(kXorRelayedAddress, *xor_relayed_address, transaction_id);
    if (xor_peer_address) w.xor_addr(kXorPeerAddress, *xor_peer_address, transaction_id);
    if (channel_number) {
        w.header(kChannelNumber, 4);
        w.u16(*channel_number);
        // Fills the two reserved bytes, which the attribute length of 4 includes.
        w.u16(0);
    }
    if (lifetime) {
        w.header(kLifetime, 4);
        w.u32(*lifetime);
    }
    if (realm) w.text_attr(kRealm, *realm);
    if (nonce) w.text_attr(kNonce, *nonce);
    if (error_code) {
        // The length counts the 4 fixed bytes and the unpadded reason.
        w.header(kErrorCode, error_code->reason.size() + 4);
        w.u16(0);
        // The code is split into its hundreds and the rest, so 438 is written as 4 and 38.
        w.u8(error_code->code >= 25600 ? 7
                                       : static_cast<std::uint8_t>((error_code->code / 100) % 8));
        w.u8(static_cast<std::uint8_t>(error_code->code % 100));
        w.bytes(text_bytes(error_code->reason));
        w.pad();
    }
    // Integrity has to follow all the attributes it protects, and fingerprint has to come last.
    // Both get zeros first and are filled in below, once the bytes they cover are final.
    const std::size_t mi_at = w.pos();
    w.header(kMessageIntegrity, 20);
    for (int i = 0; i < 20; ++i) w.u8(0);
    w.header(kFingerprint, 4);
    w.u32(0);

    // Covers the header and attributes but not the integrity attribute itself, the same range that
    // check_integrity() rebuilds on the receiving side.
    const ByteView covered[1] = {ByteView(buf.data(), 20 + attrs)};
    Sha1Digest mac = hmac.hmac_sha1(password, covered);
    std::memcpy(buf.data() + mi_at + 4, mac.data(), 20);

    // Now the length includes the fingerprint as well, 44 for attrs = 12. This has to happen after
    // the HMAC, which needs the shorter length, and before the CRC, which covers the final one.
    const std::uint16_t final_len = length_field(attrs + 32);
    buf[2] = static_cast<std::uint8_t>(final_len >> 8);
    buf[3] = static_cast<std::uint8_t>(final_len);
    // Covers all the bytes before the fingerprint attribute: 20 + attrs + 24. The value itself
    // goes 4 bytes further on, after the attribute header.
    const std::uint32_t fp = stun::crc32(ByteView(buf.data(), attrs + 44)) ^ kFingerprintXor;
    std::uint8_t* f = buf.data() + attrs + 48;
    f[0] = static_cast<std::uint8_t>(fp >> 24);
    f[1] = static_cast<std::uint8_t>(fp >> 16);
    f[2] = static_cast<std::uint8_t>(fp >> 8);
    f[3] = static_cast<std::uint8_t>(fp);
    return total;
}

// Starts a message with a fresh transaction ID and no attributes set here. For a reply, the caller
// must replace the ID with the one from the request, or the peer can't match the two.
StunMessage StunMessage::binding(StunClass cls) {
    StunMessage m;
    m.cls = cls;
    m.method = StunMethod::Binding;
    m.transaction_id = stun::random_transaction_id();
    return m;
}

}  // namespace rilk

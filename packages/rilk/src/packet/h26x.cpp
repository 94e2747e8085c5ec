/*
 * Cuts H.264 and H.265 access units into RTP payloads, and rebuilds H.264 units from them. Both
 * packetizers split the input at its start codes and hand each NAL unit to emit, which holds
 * parameter sets back to bundle them ahead of the next picture data, sends small units whole and
 * fragments large ones. Held sets and the H.265 order number outlive a call, so units must be
 * passed in decoding order. The depacketizer likewise keeps an unfinished fragmented unit from
 * packet to packet.
 */
#include <algorithm>

#include "rilk/packet/packetizer.hpp"

namespace rilk {
namespace {

// The length is big-endian: a unit of 300 bytes gets 0x01 0x2C in front.
void push_size_prefixed(PayloadBytes& out, std::span<const std::uint8_t> unit) {
    const std::size_t n = std::min<std::size_t>(unit.size(), 0xFFFF);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

// The result holds views into au, not copies, so au must outlive it. Counting zeros handles start
// codes of three and four bytes alike, and bytes before the first one are left out.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> au) {
    std::vector<std::span<const std::uint8_t>> nals;
    std::size_t zeros = 0;
    std::optional<std::size_t> start;  // first byte of the current NAL unit
    for (std::size_t i = 0; i < au.size(); ++i) {
        const std::uint8_t b = au[i];
        if (b == 0) {
            ++zeros;
            continue;
        }
        if (b == 1 && zeros >= 2) {
            // The zeros before the 1 belong to the start code. In 00 00 01 65 88 00 00 00 01 the
            // unit starts at 3 and the second 1 is at 8, so its length is 8 - 3 - 3 = 2. Adjacent
            // start codes give an empty unit, which emit ignores.
            if (start) nals.push_back(au.subspan(*start, i - zeros - *start));
            start = i + 1;
        }
        zeros = 0;
    }
    // Input without a start code is taken as one bare unit.
    if (!start) {
        if (!au.empty()) nals.push_back(au);
        return nals;
    }
    nals.push_back(au.subspan(*start));
    return nals;
}

std::vector<PayloadBytes> H264Packetizer::packetize(std::size_t mtu,
                                                    std::span<const std::uint8_t> au) {
    std::vector<PayloadBytes> out;
    if (au.empty()) return out;
    for (const auto nal : split_annex_b(au)) emit(nal, mtu, out);
    return out;
}

void H264Packetizer::emit(std::span<const std::uint8_t> nal, std::size_t mtu,
                          std::vector<PayloadBytes>& out) {
    if (nal.empty()) return;
    const std::uint8_t t = nal[0] & 0x1F;
    // A newer set replaces the one held. Nothing goes out until a unit of another kind arrives.
    if (t == 7) {
        sps_.emplace(nal.begin(), nal.end());
        return;
    }
    if (t == 8) {
        pps_.emplace(nal.begin(), nal.end());
        return;
    }
    // Delimiters and filler carry no picture data. They are dropped before the bundle is
    // considered, so they do not trigger it.
    if (t == 9 || t == 12) return;
    // Both sets are needed for a bundle; one alone goes on waiting while other units pass.
    if (sps_ && pps_) {
        PayloadBytes stap;
        // Five bytes are the header and two 16-bit lengths.
        stap.reserve(5 + sps_->size() + pps_->size());
        // 0x78 is type 24, an aggregate, with the highest reference importance.
        stap.push_back(0x78);
        push_size_prefixed(stap, *sps_);
        push_size_prefixed(stap, *pps_);
        if (stap.size() <= mtu) out.push_back(std::move(stap));
        sps_.reset();
        pps_.reset();
    }
    if (nal.size() <= mtu) {
        out.emplace_back(nal.begin(), nal.end());
        return;
    }
    if (mtu < 3) return;  // no room for fragment data
    // Each fragment spends two bytes on headers. With an mtu of at least 3 this is never zero, so
    // the loop advances.
    const std::size_t max_frag = mtu - 2;
    // The importance bits stay and the type becomes 28: 0x65 turns into 0x7C. The real type
    // travels in the second byte.
    const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0x60) | 28);
    // The unit's first byte is not copied, as the two header bytes carry its content. With an mtu
    // of 1200, a unit of 2500 bytes leaves 2499, sent as 1198, 1198 and 103.
    std::size_t pos = 1;
    while (pos < nal.size()) {
        const std::size_t n = std::min(max_frag, nal.size() - pos);
        PayloadBytes p;
        p.reserve(n + 2);
        p.push_back(indicator);
        std::uint8_t hdr = t;
        if (pos == 1) hdr |= 0x80;
        if (pos + n == nal.size()) hdr |= 0x40;
        p.push_back(hdr);
        p.insert(p.end(), nal.begin() + static_cast<std::ptrdiff_t>(pos),
                 nal.begin() + static_cast<std::ptrdiff_t>(pos + n));
        out.push_back(std::move(p));
        pos += n;
    }
}

void H265Packetizer::packetize(std::span<const std::uint8_t> au, std::vector<PayloadBytes>& out) {
    if (au.empty()) return;
    for (const auto nal : split_annex_b(au)) emit(nal, out);
}

void H265Packetizer::emit(std::span<const std::uint8_t> nal, std::vector<PayloadBytes>& out) {
    // The payload limit is fixed here, unlike in the H.264 packetizer, where the caller passes it.
    constexpr std::size_t kLimit = 1120;
    if (nal.size() < 2) return;
    const std::uint8_t t = (nal[0] >> 1) & 0x3F;
    const std::uint8_t b0 = nal[0];
    const std::uint8_t b1 = nal[1];
    switch (t) {
        case 32:
            vps_.emplace(nal.begin(), nal.end());
            return;
        case 33:
            sps_.emplace(nal.begin(), nal.end());
            return;
        case 34:
            pps_.emplace(nal.begin(), nal.end());
            return;
        // Delimiters and filler are dropped here, before they could release the held parameter
        // sets.
        case 35:
        case 38:
            return;
        default:
            break;
    }
    // Sends one unit whole. With donl_ its order number goes between the two header bytes and the
    // content, so the unit must have at least two bytes.
    auto single = [&](std::span<const std::uint8_t> unit) {
        PayloadBytes p;
        if (donl_) {
            p.reserve(unit.size() + 2);
            p.push_back(unit[0]);
            p.push_back(unit[1]);
            p.push_back(static_cast<std::uint8_t>(don_ >> 8));
            p.push_back(static_cast<std::uint8_t>(don_));
            p.insert(p.end(), unit.begin() + 2, unit.end());
            ++don_;
        } else {
            p.assign(unit.begin(), unit.end());
        }
        out.push_back(std::move(p));
    };
    // A VPS is included if there is one, but its absence does not hold the others back.
    if (sps_ && pps_) {
        scratch_.clear();
        // 0x60 is type 48 moved into place; the remaining header bits come from the unit that
        // follows the bundle.
        scratch_.push_back(static_cast<std::uint8_t>((b0 & 0x81) | 0x60));
        scratch_.push_back(b1);
        if (donl_) {
            scratch_.push_back(static_cast<std::uint8_t>(don_ >> 8));
            scratch_.push_back(static_cast<std::uint8_t>(don_));
        }
        std::vector<const PayloadBytes*> units;
        if (vps_) units.push_back(&*vps_);
        units.push_back(&*sps_);
        units.push_back(&*pps_);
        for (std::size_t i = 0; i < units.size(); ++i) {
            // This byte is the step in order number minus one, so zero means the next number in
            // line.
            if (i > 0 && donl_) scratch_.push_back(0);
            push_size_prefixed(scratch_, *units[i]);
        }
        if (scratch_.size() <= kLimit) {
            // A copy is stored so that scratch_ keeps its memory for the next bundle.
            out.push_back(scratch_);
            // Each bundled unit uses up one number; the cast lets the count wrap at 65536.
            if (donl_) don_ = static_cast<std::uint16_t>(don_ + units.size());
        } else {
            for (const auto* u : units) {
                if (u->size() <= kLimit && u->size() >= 2) single(*u);
            }
        }
        vps_.reset();
        sps_.reset();
        pps_.reset();
    }
    if (nal.size() <= kLimit) {
        single(nal);
        return;
    }
    // 0x62 is type 49, a fragment, moved into place.
    const std::uint8_t ph0 = static_cast<std::uint8_t>((b0 & 0x81) | 0x62);
    std::size_t pos = 2;
    bool first = true;
    while (pos < nal.size()) {
        // Three header bytes leave 1117 of the 1120, and the order number in the first fragment
        // takes two more. With donl_, a unit of 3000 bytes has 2998 to send: 1115, 1117 and 766.
        const std::size_t room = (first && donl_) ? 1115 : 1117;
        const std::size_t n = std::min(room, nal.size() - pos);
        PayloadBytes p;
        p.reserve(n + 5);
        p.push_back(ph0);
        p.push_back(b1);
        std::uint8_t fu = t;
        if (first) fu |= 0x80;
        if (pos + n == nal.size()) fu |= 0x40;
        p.push_back(fu);
        if (first && donl_) {
            p.push_back(static_cast<std::uint8_t>(don_ >> 8));
            p.push_back(static_cast<std::uint8_t>(don_));
        }
        p.insert(p.end(), nal.begin() + static_cast<std::ptrdiff_t>(pos),
                 nal.begin() + static_cast<std::ptrdiff_t>(pos + n));
        out.push_back(std::move(p));
        pos += n;
        first = false;
    }
    // All fragments of a unit share one order number, so it rises once, after the loop.
    if (donl_) ++don_;
}

std::expected<void, PacketError> H264Depacketizer::depacketize(
    std::span<const std::uint8_t> payload, PayloadBytes& out, bool& keyframe) {
    if (payload.empty()) return std::unexpected(PacketError::Kind::ErrShortPacket);
    // Puts either a four-byte big-endian length or a start code before a unit, as is_avc_ selects.
    auto prefix = [&](std::size_t len) {
        if (is_avc_) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(len, 0xFFFFFFFFu));
            out.push_back(static_cast<std::uint8_t>(n >> 24));
            out.push_back(static_cast<std::uint8_t>(n >> 16));
            out.push_back(static_cast<std::uint8_t>(n >> 8));
            out.push_back(static_cast<std::uint8_t>(n));
        } else {
            out.insert(out.end(), {0, 0, 0, 1});
        }
    };
    const std::uint8_t t = payload[0] & 0x1F;
    // While resync_ is set, fragments are skipped until one starts a unit. A packet of another
    // type ends the wait too.
    if (t != 28) resync_ = false;
    if (t >= 1 && t <= 23) {
        prefix(payload.size());
        out.insert(out.end(), payload.begin(), payload.end());
        keyframe |= (t == 5);
        return {};
    }
    if (t == 24) {
        if (payload.size() < 3) return {};
        std::size_t pos = 1;
        while (pos + 2 <= payload.size()) {
            const std::size_t n = (std::size_t{payload[pos]} << 8) | payload[pos + 1];
            const std::size_t left = payload.size() - pos - 2;
            // A length beyond the packet's end is an error, but units already taken from this
            // packet stay in out.
            if (n > left)
                return std::unexpected(PacketError::stap_a_size_larger_than_buffer(n, left));
            pos += 2;
            prefix(n);
            out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(pos),
                       payload.begin() + static_cast<std::ptrdiff_t>(pos + n));
            // An empty unit has no type byte, and reading one could run past the payload.
            if (n > 0) keyframe |= ((payload[pos] & 0x1F) == 5);
            pos += n;
        }
        return {};
    }
    if (t == 28) {
        if (payload.size() < 2) return std::unexpected(PacketError::Kind::ErrShortPacket);
        const std::uint8_t fu = payload[1];
        if (resync_) {
            if (!(fu & 0x80)) return {};
            resync_ = false;
        }
        // A start fragment begins a new unit; what an unfinished earlier unit held is dropped.
        if ((fu & 0x80) || !fua_buffer_) fua_buffer_.emplace();
        // Limits the memory an endless unit could take; the bytes gathered so far are given up.
        if (fua_buffer_->size() + (payload.size() - 2) > kMaxFuaBytes) {
            fua_buffer_.reset();
            return {};
        }
        fua_buffer_->insert(fua_buffer_->end(), payload.begin() + 2, payload.end());
        if (fu & 0x40) {
            PayloadBytes buf = std::move(*fua_buffer_);
            fua_buffer_.reset();
            const std::uint8_t nal_type = fu & 0x1F;
            // One more than the buffer, for the header byte rebuilt next: 0x7C with fragment byte
            // 0x45 gives 0x65, an IDR slice.
            prefix(buf.size() + 1);
            out.push_back(static_cast<std::uint8_t>((payload[0] & 0x60) | nal_type));
            out.insert(out.end(), buf.begin(), buf.end());
            keyframe |= (nal_type == 5);
        }
        return {};
    }
    // Type 0, types 25 to 27 and types 29 to 31 end up here.
    return std::unexpected(PacketError::nalu_type_is_not_handled(t));
}

}  // namespace rilk

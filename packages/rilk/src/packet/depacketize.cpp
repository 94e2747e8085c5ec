/*
 * Turns the payload of one RTP packet into codec bytes appended to the caller's buffer, and notes
 * in a CodecExtra what the payload header tells about the frame. CodecDepacketizer holds one
 * depacketizer, chosen by codec at creation, and forwards the calls to it. The depacketizers keep
 * extended counters and half-built units between packets, so one object serves one stream and
 * packets must come in sequence order. Keyframe flags build up over the packets of a frame and
 * stay set until the caller supplies a fresh extra. PictureTracker then judges from the extended
 * ids whether a frame follows the one before it.
 */
#include <algorithm>

#include "rilk/core/fatal.hpp"
#include "rilk/packet/depacketizer.hpp"

namespace rilk {
namespace {

using Result = std::expected<void, PacketError>;

// Also returned for an H.265 aggregation that yields fewer than two units, so this error means
// more than a missing byte.
Result short_packet() {
    return std::unexpected(PacketError::Kind::ErrShortPacket);
}

void append(PayloadBytes& out, std::span<const std::uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
}

void start_code(PayloadBytes& out) {
    out.insert(out.end(), {0, 0, 0, 1});
}

// Seven bits go into each byte, lowest first, and the top bit says that more follow: 300 becomes
// 0xAC 0x02. Zero still writes one byte.
void put_leb128(PayloadBytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// A 7-bit or (with the M bit) 15-bit picture id.
std::optional<std::pair<std::uint64_t, unsigned>> read_picture_id(BitReader& r) {
    auto b = r.read_u8();
    if (!b) return std::nullopt;
    // The width is returned with the value because extend_counter needs it to know where the id
    // wraps, and the callers need it to count one or two bytes as used.
    if ((*b & 0x80) == 0) return std::make_pair(std::uint64_t{*b}, 7u);
    auto lo = r.read_u8();
    if (!lo) return std::nullopt;
    // The bytes 0x81 0x05 give (1 << 8) | 5 = 261.
    return std::make_pair((std::uint64_t{*b & 0x7Fu} << 8) | *lo, 15u);
}

// Types 16 to 21 are the H.265 pictures at which decoding can begin, so a unit of such a type
// marks the frame as a keyframe.
bool h265_irap(std::uint8_t nal_type) {
    return nal_type >= 16 && nal_type <= 21;
}

// The type sits in bits 1 to 6 of the first header byte: 0x26 gives 19, an IDR picture.
std::uint8_t h265_type(std::uint8_t b0) {
    return (b0 >> 1) & 0x3F;
}

}  // namespace

// Widens a wrapping counter to 64 bits. It keeps the upper part of the previous value and moves it
// by one when the low part jumps by more than half the range. With 8 bits, 3 after 0x1FE gives
// 0x203 because 254 > 3 + 128, and a late 0xFE after 0x203 goes back to 0x1FE. The width must lie
// between 1 and 63, or the shifts are undefined.
std::uint64_t extend_counter(std::optional<std::uint64_t> previous, std::uint64_t v,
                             unsigned bits) {
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    v &= mask;
    // The first value has nothing to be compared with and is taken as it is, with an upper part of
    // zero.
    if (!previous) return v;
    const std::uint64_t half = std::uint64_t{1} << (bits - 1);
    const std::uint64_t l = *previous & mask;
    std::uint64_t u = *previous >> bits;
    if (l < half && v > l + half) {
        u -= 1;
    } else if (l >= half && l > v + half) {
        u += 1;
    }
    u &= (std::uint64_t{1} << (64 - bits)) - 1;
    return (u << bits) | v;
}

// An extra that no depacketizer has filled in, as with pass-through audio, holds monostate and
// counts as no keyframe. The constexpr test is needed because monostate has no such field.
bool is_keyframe(const CodecExtra& extra) {
    return std::visit(
        [](const auto& e) {
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::monostate>) {
                return false;
            } else {
                return e.keyframe;
            }
        },
        extra);
}

// ---- VP8 ----------------------------------------------------------------------------------

Result Vp8Depacketizer::depacketize(std::span<const std::uint8_t> payload, PayloadBytes& out,
                                    CodecExtra& extra) {
    // Refusing an empty payload here is what allows the first read below to be dereferenced
    // without a check.
    if (payload.empty()) return short_packet();
    BitReader r(payload);
    const std::uint8_t b0 = *r.read_u8();
    x_ = b0 & 0x80;
    n_ = b0 & 0x20;
    s_ = b0 & 0x10;
    pid_ = b0 & 0x07;
    // Without the extension byte none of these flags is read, so the values of the previous packet
    // have to be cleared.
    i_ = l_ = t_ = k_ = false;
    // Counts the descriptor bytes in step with the reader; the VP8 data is cut off at this offset,
    // so each read must be matched by an increment.
    std::size_t used = 1;
    std::optional<std::uint64_t> picture_id;
    std::optional<std::uint64_t> tl0;
    if (x_) {
        auto b1 = r.read_u8();
        if (!b1) return short_packet();
        i_ = *b1 & 0x80;
        l_ = *b1 & 0x40;
        t_ = *b1 & 0x20;
        k_ = *b1 & 0x10;
        used += 1;
        if (i_) {
            auto id = read_picture_id(r);
            if (!id) return short_packet();
            used += id->second == 7 ? 1 : 2;
            // The member remembers the extended id as reference for later packets. The local stays
            // empty when a packet carries no id, so an old one is not reported again.
            picture_id_ = extend_counter(picture_id_, id->first, id->second);
            picture_id = picture_id_;
        }
        if (l_) {
            auto idx = r.read_u8();
            if (!idx) return short_packet();
            used += 1;
            tl0_picture_idx_ = extend_counter(tl0_picture_idx_, *idx, 8);
            tl0 = tl0_picture_idx_;
        }
        // Both fields share one byte, which is present when either flag is set.
        if (t_ || k_) {
            auto tk = r.read_u8();
            if (!tk) return short_packet();
            used += 1;
            // For 0xA3 the top two bits give tid 2, the next bit sets y_, and the low five bits
            // give key index 3.
            if (t_) {
                tid_ = *tk >> 6;
                y_ = *tk & 0x20;
            }
            if (k_) key_idx_ = *tk & 0x1F;
        }
    }
    // A descriptor with no data behind it is refused, which also makes data[0] valid below.
    // Nothing has been appended by then, though the counters may already have moved on.
    if (used >= payload.size()) return short_packet();
    const auto data = payload.subspan(used);
    bool key = false;
    // The VP8 frame header stands at the start of partition 0, so its first byte is looked at just
    // there. A low bit of zero means a keyframe.
    if (s_ && pid_ == 0) {
        inverse_key_ = data[0] & 0x01;
        key = !inverse_key_;
    }
    append(out, data);
    if (!std::holds_alternative<Vp8CodecExtra>(extra)) extra = Vp8CodecExtra{};
    auto& e = std::get<Vp8CodecExtra>(extra);
    e.picture_id = picture_id;
    e.tl0_picture_idx = tl0;
    e.tid = tid_;
    e.layer_sync = y_;
    e.non_reference = n_;
    // Later packets of the same frame arrive with key false and must not undo the flag, so it is
    // OR-ed while the fields above take the newest values.
    e.keyframe |= key;
    return {};
}

// ---- VP9 ----------------------------------------------------------------------------------

Result Vp9Depacketizer::depacketize(std::span<const std::uint8_t> payload, PayloadBytes& out,
                                    CodecExtra& extra) {
    if (payload.empty()) return short_packet();
    // The extra is kept if it already has the right type, because layer_end grows from packet to
    // packet within a frame.
    if (!std::holds_alternative<Vp9CodecExtra>(extra)) extra = Vp9CodecExtra{};
    auto& e = std::get<Vp9CodecExtra>(extra);
    BitReader r(payload);
    const std::uint8_t b0 = *r.read_u8();
    // These flags decide which optional fields follow. The fields have no markers of their own, so
    // they must be read in the order below: picture id, layer byte, reference differences, then
    // sizes and groups.
    i_ = b0 & 0x80;
    p_ = b0 & 0x40;
    l_ = b0 & 0x20;
    f_ = b0 & 0x10;
    b_ = b0 & 0x08;
    e_ = b0 & 0x04;
    v_ = b0 & 0x02;
    z_ = b0 & 0x01;
    std::size_t used = 1;
    if (i_) {
        auto id = read_picture_id(r);
        if (!id) return short_packet();
        used += id->second == 7 ? 1 : 2;
        // Zero is a valid id, so a separate flag tells whether there is an earlier value to extend
        // from.
        picture_id_ = extend_counter(have_picture_id_ ? std::optional(picture_id_) : std::nullopt,
                                     id->first, id->second);
        have_picture_id_ = true;
    }
    if (l_) {
        auto li = r.read_u8();
        if (!li) return short_packet();
        used += 1;
        // The temporal id is in the top three bits and the spatial id in bits 1 to 3: 0x55 gives 2
        // for both.
        tid_ = *li >> 5;
        u_ = *li & 0x10;
        sid_ = (*li >> 1) & 0x07;
        d_ = *li & 0x01;
        // sid_ is used as an index into layer_end further down, so the range is checked before
        // anything relies on it.
        if (sid_ >= Vp9CodecExtra::kMaxSpatialLayers)
            return std::unexpected(PacketError::Kind::ErrTooManySpatialLayers);
        // The index byte is absent when f_ is set, and reading it then would shift all fields
        // behind it.
        if (!f_) {
            auto idx = r.read_u8();
            if (!idx) return short_packet();
            used += 1;
            tl0_picture_idx_ =
                extend_counter(have_tl0_ ? std::optional(tl0_picture_idx_) : std::nullopt, *idx, 8);
            have_tl0_ = true;
        }
    }
    if (f_ && p_) {
        // The low bit of each byte says that another follows. Three bytes are allowed, so a third
        // one with the bit still set is an error. The values are not kept, just stepped over.
        for (int n = 0;; ++n) {
            auto diff = r.read_u8();
            if (!diff) return short_packet();
            used += 1;
            if ((*diff & 0x01) == 0) break;
            if (n == 2) return std::unexpected(PacketError::Kind::ErrTooManyPDiff);
        }
    }
    if (v_) {
        auto ss = r.read_u8();
        if (!ss) return short_packet();
        used += 1;
        // 95 is the largest byte whose top three bits are at most 2, so spatial_layers_ ends up
        // between 1 and 3 and bounds the loop over the sizes.
        if (*ss > 95) return std::unexpected(PacketError::Kind::ErrVP9CorruptedPacket);
        spatial_layers_ = static_cast<std::uint8_t>((*ss >> 5) + 1);
        const bool y = *ss & 0x10;
        const bool g = *ss & 0x08;
        if (y) {
            for (std::size_t s = 0; s < spatial_layers_; ++s) {
                auto w = r.read_u16();
                auto h = r.read_u16();
                if (!w || !h) return short_packet();
                used += 4;
                width_[s] = *w;
                height_[s] = *h;
            }
        }
        if (g) {
            auto groups = r.read_u8();
            if (!groups) return short_packet();
            used += 1;
            // The group entries are read to find where they end. Bits 2 and 3 of an entry give the
            // number of reference bytes behind it: 0x08 is followed by two.
            for (std::size_t k = 0; k < *groups; ++k) {
                auto entry = r.read_u8();
                if (!entry) return short_packet();
                used += 1;
                const std::size_t refs = (*entry >> 2) & 0x03;
                for (std::size_t j = 0; j < refs; ++j) {
                    if (!r.read_u8()) return short_packet();
                    used += 1;
                }
            }
        }
    }
    e.picture_id = picture_id_;
    if (l_) {
        e.tid = tid_;
        if (!f_) e.tl0_picture_idx = tl0_picture_idx_;
    }
    // Sizes come just in packets with v_ set. The members hold the latest ones, so frames without
    // them report the last known sizes.
    e.width = width_;
    e.height = height_;
    if (l_) {
        // The bytes of one spatial layer must lie together in out. If layer 0 ended at 500 and
        // layer 1 has brought out to 800, another packet for layer 0 is refused, before anything
        // is appended.
        auto& end = e.layer_end[sid_];
        if (end && *end != out.size())
            return std::unexpected(PacketError::Kind::ErrVP9CorruptedPacket);
    }
    append(out, payload.subspan(used));
    if (l_) e.layer_end[sid_] = out.size();
    // A keyframe needs p_ clear and b_ set, in a packet that has no layer byte or belongs to
    // spatial layer 0. Higher layers do not count.
    if (!p_ && !(l_ && sid_ != 0)) e.keyframe |= b_;
    return {};
}

// ---- H.265 --------------------------------------------------------------------------------

Result H265Depacketizer::depacketize(std::span<const std::uint8_t> payload, PayloadBytes& out,
                                     CodecExtra& extra) {
    // Two header bytes and at least one byte of content are needed; the first header bit must be
    // zero in a valid unit.
    if (payload.size() < 3) return short_packet();
    if (payload[0] & 0x80) return std::unexpected(PacketError::Kind::ErrH265CorruptedPacket);
    if (!std::holds_alternative<H265CodecExtra>(extra)) extra = H265CodecExtra{};
    bool& key = std::get<H265CodecExtra>(extra).keyframe;
    const std::uint8_t type = h265_type(payload[0]);
    if (type == 48) {
        // Type 48 bundles several units, each behind a 16-bit length. With donl_ a two-byte order
        // number follows the header, and one more byte stands before each later unit.
        std::size_t pos = donl_ ? 4 : 2;
        std::vector<std::span<const std::uint8_t>> units;
        while (pos < payload.size()) {
            const bool first = units.empty();
            std::size_t p = pos;
            if (!first && donl_) p += 1;
            if (p + 2 > payload.size()) {
                // A damaged first unit fails the packet. Damage further on ends the loop and keeps
                // the units found so far.
                if (first) return short_packet();
                break;
            }
            const std::size_t n = (std::size_t{payload[p]} << 8) | payload[p + 1];
            p += 2;
            if (n > payload.size() - p) {
                if (first) return short_packet();
                break;
            }
            units.push_back(payload.subspan(p, n));
            pos = p + n;
        }
        // The units are collected before any is written, so a refused packet leaves out unchanged.
        if (units.size() < 2) return short_packet();
        for (const auto u : units) {
            start_code(out);
            append(out, u);
            if (!u.empty()) key |= h265_irap(h265_type(u[0]));
        }
        return {};
    }
    if (type == 49) {
        if (payload.size() < 4) return short_packet();
        const std::uint8_t fu = payload[2];
        // The top two bits of the third byte mark the first and the last fragment, and the low six
        // carry the type of the whole unit.
        const bool s = fu & 0x80;
        const bool e = fu & 0x40;
        std::size_t from = 3;
        // The order number is present in the first fragment alone, so just that one has two more
        // bytes to skip.
        if (s && donl_) {
            if (payload.size() < 6) return short_packet();
            from = 5;
        }
        const auto fragment = payload.subspan(from);
        if (s) {
            // A new start drops whatever an unfinished unit left behind. Clearing instead of
            // replacing keeps the reserved memory.
            if (fu_buffer_) {
                fu_buffer_->clear();
            } else {
                fu_buffer_.emplace();
                fu_buffer_->reserve(131072);
            }
        }
        // With no start seen, the unit cannot be rebuilt and its fragments are passed over without
        // an error. The size limit below uses the same path: after the reset, the rest of the unit
        // is ignored.
        if (!fu_buffer_) return {};
        if (fu_buffer_->size() + fragment.size() > kMaxFuBytes) {
            fu_buffer_.reset();
            return {};
        }
        append(*fu_buffer_, fragment);
        if (e) {
            const std::uint8_t fu_type = fu & 0x3F;
            start_code(out);
            // The unit's own type is put back in place of 49 while the outer bits stay: 0x62 with
            // type 19 becomes 0x26.
            out.push_back(static_cast<std::uint8_t>((payload[0] & 0x81) | (fu_type << 1)));
            out.push_back(payload[1]);
            append(out, *fu_buffer_);
            key |= h265_irap(fu_type);
            // The unit is complete: a later fragment without a start is not part of it.
            fu_buffer_.reset();
        }
        return {};
    }
    if (type == 50) {
        if (payload.size() < 5) return short_packet();
        const std::size_t field = (std::size_t{payload[2]} << 8) | payload[3];
        // Five bits of the field give the length of the extra header. A field of 0x0030 means 3,
        // so the unit starts at byte 7.
        const std::size_t phs = (field >> 4) & 0x1F;
        if (4 + phs >= payload.size()) return short_packet();
        const auto unit = payload.subspan(4 + phs);
        start_code(out);
        append(out, unit);
        if (unit.size() >= 2) key |= h265_irap(h265_type(unit[0]));
        return {};
    }
    if (donl_ && payload.size() < 5) return short_packet();
    start_code(out);
    if (donl_) {
        // Bytes 2 and 3 are the order number, which is not part of the unit, so the header and the
        // content are copied around it.
        append(out, payload.subspan(0, 2));
        append(out, payload.subspan(4));
    } else {
        append(out, payload);
    }
    key |= h265_irap(type);
    return {};
}

// ---- AV1 ----------------------------------------------------------------------------------

Result Av1Depacketizer::write_obu(PayloadBytes& out) {
    // Writes the finished element in fragment_ as an OBU with a size field. Each way out empties
    // fragment_, so the next element starts with a clean buffer.
    obus_.clear();
    auto split = av1_split_obus(fragment_, obus_);
    if (!split) {
        fragment_.clear();
        return split;
    }
    if (obus_.empty()) {
        fragment_.clear();
        return {};
    }
    const Av1Obu& o = obus_.front();
    const bool ext = o.header & 0x04;
    // Sets the bit that announces a size field, since without sizes the OBUs in out could not be
    // told apart.
    out.push_back(static_cast<std::uint8_t>(o.header | 0x02));
    if (ext) out.push_back(o.extension);
    // Normally the kept OBU is the first one of the element: the bytes after its header are
    // written as they came. When dropped OBUs come first, the kept one is written rebuilt.
    const std::uint8_t first_type = (fragment_[0] >> 3) & 0x0F;
    // This must agree with the types av1_split_obus keeps, or the header written above would
    // belong to another OBU. A first byte of 0x32 has type 6 and is kept; 0x12 has type 2 and is
    // not.
    const bool first_kept = first_type == 1 || (first_type >= 3 && first_type <= 7);
    if (first_kept) {
        const std::size_t hdr = (fragment_[0] & 0x04) ? 2 : 1;
        // A size already present is copied along with the bytes after the header. Otherwise it is
        // added: 200 bytes after the header get 0xC8 0x01.
        if ((fragment_[0] & 0x02) == 0) put_leb128(out, fragment_.size() - hdr);
        append(out, std::span<const std::uint8_t>(fragment_).subspan(hdr));
    } else {
        put_leb128(out, o.payload.size());
        append(out, o.payload);
    }
    fragment_.clear();
    return {};
}

Result Av1Depacketizer::depacketize(std::span<const std::uint8_t> payload, PayloadBytes& out,
                                    CodecExtra& extra) {
    if (payload.empty()) return short_packet();
    if (!std::holds_alternative<Av1CodecExtra>(extra)) extra = Av1CodecExtra{};
    auto& e = std::get<Av1CodecExtra>(extra);
    const std::uint8_t agg = payload[0];
    z_ = agg & 0x80;
    y_ = agg & 0x40;
    w_ = (agg >> 4) & 0x03;
    n_ = agg & 0x08;
    // With z_ clear the first element is not a continuation, so a leftover from an earlier packet
    // can never be completed.
    if (!z_) fragment_.clear();
    // This bit marks the start of a new coded sequence, which begins with a keyframe and shares
    // nothing with an element left open before.
    if (n_) {
        fragment_.clear();
        e.keyframe = true;
    }
    std::size_t pos = 1;
    for (std::size_t idx = 0; pos < payload.size(); ++idx) {
        std::size_t len = 0;
        bool last = false;
        // If w_ gives the number of elements, the last one has no length field and runs to the
        // end. If it is zero, each element has one.
        if (w_ > 0 && idx + 1 == w_) {
            len = payload.size() - pos;
            last = true;
        } else {
            BitReader lr(payload.subspan(pos));
            auto v = lr.read_leb128();
            if (!v) return std::unexpected(PacketError::Kind::ErrAv1CorruptedPacket);
            // The field's own length comes from what the reader has left: 10 bytes ahead and 72
            // bits left mean it took one byte.
            const std::size_t field = (payload.size() - pos) - lr.bits_left() / 8;
            pos += field;
            if (*v > payload.size() - pos)
                return std::unexpected(PacketError::Kind::ErrAv1CorruptedPacket);
            len = static_cast<std::size_t>(*v);
            last = len == payload.size() - pos;
        }
        if (len == 0) return std::unexpected(PacketError::Kind::ErrAv1CorruptedPacket);
        const auto element = payload.subspan(pos, len);
        pos += len;
        // The beginning of this element was lost, so its remainder is skipped, while the later
        // elements of the packet are still used.
        if (idx == 0 && z_ && fragment_.empty()) continue;
        if (fragment_.size() + element.size() > kMaxObuBytes) {
            // Too large to keep: dropped, and its later fragments find an empty buffer.
            fragment_.clear();
            if (last) return {};
            continue;
        }
        append(fragment_, element);
        // y_ says that the last element goes on in the next packet, so it waits in fragment_ and
        // is not written yet.
        if (last && y_) return {};
        if (auto w = write_obu(out); !w) return w;
        if (last) return {};
    }
    return {};
}

// ---- Picture ids --------------------------------------------------------------------------

std::optional<bool> PictureTracker::check(std::optional<std::uint64_t> picture_id,
                                          std::optional<std::uint64_t> tl0_idx, bool tl0_frame,
                                          bool contiguous) {
    // The result is true for a frame that follows the last accepted one, false for one accepted
    // after a gap, and empty for one to be refused. Without both ids the caller's own view of
    // continuity is returned.
    if (!picture_id || !tl0_idx) return contiguous;
    // The first frame with ids has no predecessor to miss, so it becomes the reference and counts
    // as following.
    if (!picture_id_ || !tl0_idx_) {
        picture_id_ = picture_id;
        tl0_idx_ = tl0_idx;
        rejected_ = 0;
        return true;
    }
    auto reject = [&]() -> std::optional<bool> {
        // Refusing forever would stall the stream if the sender's numbering had jumped. With a
        // limit of 3, two frames in a row are refused and the third is accepted.
        if (++rejected_ < kMaxRejected) return std::nullopt;
        // Start afresh from this frame, which does not follow what came before.
        picture_id_ = picture_id;
        tl0_idx_ = tl0_idx;
        rejected_ = 0;
        return false;
    };
    if (*picture_id <= *picture_id_) return reject();
    // A base layer frame is judged by its tl0 index alone, as upper frames between may be absent.
    // After picture 10 with index 4, picture 14 with index 5 follows; with index 6 it is accepted
    // as a gap.
    if (tl0_frame) {
        const bool next = *tl0_idx == *tl0_idx_ + 1;
        picture_id_ = picture_id;
        tl0_idx_ = tl0_idx;
        rejected_ = 0;
        return next;
    }
    // Other frames must belong to the same base frame and come directly next: after picture 10
    // with index 4, 11 with index 4 passes and 12 is refused.
    if (*tl0_idx == *tl0_idx_ && *picture_id == *picture_id_ + 1) {
        picture_id_ = picture_id;
        rejected_ = 0;
        return true;
    }
    return reject();
}

// ---- Selection ----------------------------------------------------------------------------

CodecDepacketizer CodecDepacketizer::create(CodecKind kind, bool h265_donl) {
    switch (kind) {
        case CodecKind::Opus:
        case CodecKind::G7xxFirst:
        case CodecKind::G7xxSecond:
        case CodecKind::Null:
            return CodecDepacketizer(kind, PassThrough{});
        case CodecKind::H264:
            return CodecDepacketizer(kind, H264Depacketizer(false));
        case CodecKind::H265:
            return CodecDepacketizer(kind, H265Depacketizer(h265_donl));
        case CodecKind::Vp8:
            return CodecDepacketizer(kind, Vp8Depacketizer());
        case CodecKind::Vp9:
            return CodecDepacketizer(kind, Vp9Depacketizer());
        case CodecKind::Av1:
            return CodecDepacketizer(kind, Av1Depacketizer());
        // RTX repeats packets of another codec and has no payload format of its own. The code
        // relies on fatal not returning, as nothing here stops a fall into the next case.
        case CodecKind::Rtx:
            fatal("Cant instantiate depacketizer for RTX codec");
        case CodecKind::Unknown:
            break;
    }
    fatal("Cant instantiate depacketizer for unknown codec");
}

// The kind is Unknown for a boxed depacketizer, so the methods below look at the variant before
// they use kind_. Stopping on null here lets them dereference it unchecked.
CodecDepacketizer CodecDepacketizer::boxed(std::unique_ptr<Depacketizer> d) {
    if (!d) fatal("boxed depacketizer is present");
    return CodecDepacketizer(CodecKind::Unknown, std::move(d));
}

// Peeks at the payload header without touching the depacketizer's state, so it can be asked before
// depacketize.
bool CodecDepacketizer::starts_frame(std::span<const std::uint8_t> payload) const {
    if (const auto* b = std::get_if<std::unique_ptr<Depacketizer>>(&v_))
        return (*b)->is_partition_head(payload);
    if (payload.empty()) return false;
    switch (kind_) {
        case CodecKind::H264: {
            const std::uint8_t t = payload[0] & 0x1F;
            // Types 28 and 29 are fragments, of which just the one with the start bit begins a
            // unit.
            if (t == 28 || t == 29) return payload.size() >= 2 && (payload[1] & 0x80);
            return true;
        }
        case CodecKind::H265:
            if (h265_type(payload[0]) == 49) return payload.size() >= 3 && (payload[2] & 0x80);
            return true;
        // The next three cases test the bits that depacketize stores as s_, b_ and, inverted, z_.
        case CodecKind::Vp8:
            return payload[0] & 0x10;
        case CodecKind::Vp9:
            return payload[0] & 0x08;
        case CodecKind::Av1:
            return (payload[0] & 0x80) == 0;
        default:
            return true;
    }
}

bool CodecDepacketizer::ends_frame(bool marker, std::span<const std::uint8_t> payload) const {
    if (const auto* b = std::get_if<std::unique_ptr<Depacketizer>>(&v_))
        return (*b)->is_partition_tail(marker, payload);
    if (payload.empty()) return false;
    // Each audio packet is taken as complete, whatever its marker says.
    switch (kind_) {
        case CodecKind::Opus:
        case CodecKind::G7xxFirst:
        case CodecKind::G7xxSecond:
        case CodecKind::Null:
            return true;
        default:
            // The marker ends an access unit; for H.265 the end of a fragmented NAL unit is
            // not the end of the access unit when more units of it follow.
            return marker;
    }
}

std::size_t CodecDepacketizer::out_size_hint(std::size_t payload_bytes) const {
    if (const auto* b = std::get_if<std::unique_ptr<Depacketizer>>(&v_))
        return (*b)->out_size_hint(payload_bytes);
    // Leaves room for start codes, one per 1200 bytes and one more: 3000 bytes give 3012. Many
    // small units can need more, so this is no upper bound.
    if (kind_ == CodecKind::H264 || kind_ == CodecKind::H265)
        return payload_bytes + 4 * (payload_bytes / 1200) + 4;
    return payload_bytes;
}

Result CodecDepacketizer::depacketize(std::span<const std::uint8_t> payload, PayloadBytes& out,
                                      CodecExtra& extra) {
    return std::visit(
        [&](auto& d) -> Result {
            using D = std::decay_t<decltype(d)>;
            // Pass-through and boxed depacketizers leave extra as it was, and the H.264 one fills
            // in its keyframe flag alone, so its extra is given the right type first.
            if constexpr (std::is_same_v<D, PassThrough>) {
                append(out, payload);
                return {};
            } else if constexpr (std::is_same_v<D, H264Depacketizer>) {
                if (!std::holds_alternative<H264CodecExtra>(extra)) extra = H264CodecExtra{};
                return d.depacketize(payload, out, std::get<H264CodecExtra>(extra).keyframe);
            } else if constexpr (std::is_same_v<D, std::unique_ptr<Depacketizer>>) {
                return d->depacketize(payload, out);
            } else {
                return d.depacketize(payload, out, extra);
            }
        },
        v_);
}

}  // namespace rilk

/*
 * Cuts encoded frames into RTP payloads, putting the codec's descriptor bytes in front of each
 * slice, and hands a CodecPacketizer's calls to the packetizer its variant holds. The VP8 and VP9
 * packetizers slice a frame in order and carry a picture id from one call to the next, so frames
 * must come in sending order. AV1 works in two passes: a temporal unit is split into OBUs, packets
 * are planned over them, and only then are bytes written. BitReader reads the other way, taking
 * big-endian bit fields and LEB128 numbers from a buffer.
 */
#include <algorithm>

#include "base/try.hpp"
#include "rilk/core/fatal.hpp"
#include "rilk/packet/packetizer.hpp"

namespace rilk {
namespace {

// Must agree with append_leb128, because the AV1 planner reserves room by this count. Zero takes
// one byte, 127 takes one and 128 takes two.
std::size_t leb128_size(std::size_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Writes the low seven bits first, with the top bit set on every byte but the last. 300 becomes
// 0xAC 0x02.
void append_leb128(PayloadBytes& out, std::size_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

// All payloads of one frame carry the same picture id, which moves on once per non-empty frame and
// wraps from 0x7FFF to 0. An empty frame gives no payloads and uses up no id.
std::vector<PayloadBytes> Vp8Packetizer::packetize(std::span<const std::uint8_t> frame) {
    std::vector<PayloadBytes> out;
    if (frame.empty()) return out;
    std::size_t desc = 1;
    // With an id the descriptor is a flag byte, an extension byte and the id, which takes one byte
    // below 128 and two from there on. This size must match the bytes pushed in the loop, or the
    // payloads outgrow kFrameMtu.
    if (picture_id_enabled_) desc = picture_id_ < 128 ? 3 : 4;
    const std::size_t max = kFrameMtu - desc;
    for (std::size_t pos = 0; pos < frame.size();) {
        const std::size_t n = std::min(max, frame.size() - pos);
        PayloadBytes p;
        p.reserve(desc + n);
        const bool first = pos == 0;
        if (!picture_id_enabled_) {
            // 0x10 marks the start of the frame and is set on the first payload only; 0x80 says
            // that an extension byte follows.
            p.push_back(first ? 0x10 : 0x00);
        } else {
            p.push_back(first ? 0x90 : 0x80);
            p.push_back(0x80);
            if (picture_id_ < 128) {
                p.push_back(static_cast<std::uint8_t>(picture_id_ & 0x7F));
            } else {
                // The top bit marks the two-byte form. The id stays within 15 bits, so its high
                // part leaves that bit free: 300 is sent as 0x81 0x2C.
                p.push_back(static_cast<std::uint8_t>(0x80 | (picture_id_ >> 8)));
                p.push_back(static_cast<std::uint8_t>(picture_id_ & 0xFF));
            }
        }
        p.insert(p.end(), frame.begin() + static_cast<std::ptrdiff_t>(pos),
                 frame.begin() + static_cast<std::ptrdiff_t>(pos + n));
        out.push_back(std::move(p));
        pos += n;
    }
    picture_id_ = static_cast<std::uint16_t>((picture_id_ + 1) & 0x7FFF);
    return out;
}

// Makes payloads in flexible or non-flexible mode, with one picture id per frame. The id starts at
// a random 15-bit value drawn on the first non-empty frame, so under a seeded generator it depends
// on what was drawn before.
std::vector<PayloadBytes> Vp9Packetizer::packetize(std::span<const std::uint8_t> frame) {
    std::vector<PayloadBytes> out;
    if (frame.empty()) return out;
    if (!initialized_) {
        picture_id_ = static_cast<std::uint16_t>(thread_rng_u64() & 0x7FFF);
        initialized_ = true;
    }
    const std::uint8_t pid_hi = static_cast<std::uint8_t>(0x80 | (picture_id_ >> 8));
    const std::uint8_t pid_lo = static_cast<std::uint8_t>(picture_id_ & 0xFF);
    if (non_flexible_) {
        // Moves on with each frame, since every frame is sent as the base temporal layer. It wraps
        // from 255 to 0.
        tl0_pic_idx_ = static_cast<std::uint8_t>(tl0_pic_idx_ + 1);
        const std::uint8_t b = frame[0];
        // Only the first byte of the frame is read to tell key frames from inter frames. A byte
        // without the VP9 frame marker, or one that shows an existing frame, counts as inter.
        bool inter = true;
        if ((b >> 6) == 2) {
            // Profile 3 has one more reserved bit in the header, which moves the two later flags
            // down by one. In profile 0, 0x82 has both flags clear and is a key frame, while 0x86
            // has the frame type bit set and is an inter frame.
            const bool profile3 = ((b >> 5) & 1) && ((b >> 4) & 1);
            const int show_existing_bit = profile3 ? 2 : 3;
            const int frame_type_bit = profile3 ? 1 : 2;
            if (((b >> show_existing_bit) & 1) == 0) inter = ((b >> frame_type_bit) & 1) != 0;
        }
        // Five descriptor bytes, three more on the first payload of a key frame, and 1112 bytes of
        // data add up to 1120.
        constexpr std::size_t kMax = 1112;
        for (std::size_t pos = 0; pos < frame.size();) {
            const std::size_t left = frame.size() - pos;
            const std::size_t n = std::min(kMax, left);
            const bool first = pos == 0;
            std::uint8_t d = 0x80 | 0x20;
            if (inter) d |= 0x40;
            if (first) d |= 0x08;
            // Tested on the bytes left, so a frame that ends exactly on a full payload still gets
            // its end bit. A key frame that fits in one payload has both begin and end set and
            // gives 0xAE; an inter frame gives 0xEC.
            if (left <= kMax) d |= 0x04;
            if (first && !inter) d |= 0x02;
            PayloadBytes p = {d, pid_hi, pid_lo, 0x10, tl0_pic_idx_};
            // These three bytes are the scalability structure announced by bit 0x02, so both
            // conditions must stay the same or a receiver would read them as frame data.
            if (first && !inter) p.insert(p.end(), {0x08, 0x01, 0x00});
            p.insert(p.end(), frame.begin() + static_cast<std::ptrdiff_t>(pos),
                     frame.begin() + static_cast<std::ptrdiff_t>(pos + n));
            out.push_back(std::move(p));
            pos += n;
        }
    } else {
        // The descriptor has three bytes here, which again gives 1120 in a full payload. Neither a
        // layer index nor reference indices are sent.
        constexpr std::size_t kMax = 1117;
        for (std::size_t pos = 0; pos < frame.size();) {
            const std::size_t left = frame.size() - pos;
            const std::size_t n = std::min(kMax, left);
            std::uint8_t d = pos == 0 ? 0x98 : 0x90;
            if (left <= kMax) d |= 0x04;
            PayloadBytes p = {d, pid_hi, pid_lo};
            p.insert(p.end(), frame.begin() + static_cast<std::ptrdiff_t>(pos),
                     frame.begin() + static_cast<std::ptrdiff_t>(pos + n));
            out.push_back(std::move(p));
            pos += n;
        }
    }
    picture_id_ = static_cast<std::uint16_t>((picture_id_ + 1) & 0x7FFF);
    return out;
}

// Splits a temporal unit into the OBUs worth sending. The payloads are views into tu, so obus may
// be used only while the caller's buffer lives. On an error obus may hold the OBUs read before the
// bad one.
std::expected<void, PacketError> av1_split_obus(std::span<const std::uint8_t> tu,
                                                std::vector<Av1Obu>& obus) {
    obus.clear();
    const PacketError corrupt(PacketError::Kind::ErrAv1CorruptedPacket);
    std::size_t pos = 0;
    while (pos < tu.size()) {
        Av1Obu obu;
        obu.header = tu[pos++];
        const bool has_ext = (obu.header & 0x04) != 0;
        if (has_ext) {
            if (pos >= tu.size()) return std::unexpected(corrupt);
            obu.extension = tu[pos++];
        }
        std::size_t len;
        if (obu.header & 0x02) {
            std::uint64_t v = 0;
            std::size_t i = 0;
            for (;; ++i) {
                // A length may take at most eight bytes, which also keeps the shift below 64.
                if (i >= 8 || pos >= tu.size()) return std::unexpected(corrupt);
                const std::uint8_t b = tu[pos++];
                v |= std::uint64_t{b & 0x7Fu} << (7 * i);
                if ((b & 0x80) == 0) break;
            }
            // Compared with the bytes left instead of adding v to pos, since that sum could
            // overflow with a huge length.
            if (v > tu.size() - pos) return std::unexpected(corrupt);
            len = static_cast<std::size_t>(v);
        } else {
            // Without a length field the OBU runs to the end of the unit, so it is the last one.
            len = tu.size() - pos;
        }
        obu.payload = tu.subspan(pos, len);
        pos += len;
        // The size as sent, without the length field: packetize clears the flag for it in the
        // header and writes its own lengths where needed.
        obu.size = 1 + (has_ext ? 1 : 0) + len;
        const int type = (obu.header >> 3) & 0x0F;
        // Keeps sequence headers, frame headers, tile groups, metadata, frames and redundant frame
        // headers. Temporal delimiters, tile lists, padding and reserved types are left out.
        if (type == 1 || (type >= 3 && type <= 7)) obus.push_back(obu);
    }
    return {};
}

// Plans first and writes after, because whether an element needs a length depends on how many
// elements follow it in the packet. obus_ and plans_ are refilled on each call, and a corrupt unit
// gives an error and no payloads.
std::expected<std::vector<PayloadBytes>, PacketError> Av1Packetizer::packetize(
    std::span<const std::uint8_t> tu) {
    std::vector<PayloadBytes> out;
    TAVRO_TRY_VOID(av1_split_obus(tu, obus_));
    plans_.clear();
    if (obus_.empty()) return out;
    // Room for elements in one packet; the aggregation header adds one byte and makes 1120.
    constexpr std::size_t kFull = 1119;

    std::optional<Av1PacketPlan> open;
    std::size_t room = kFull;
    auto close = [&] {
        if (open && open->num_elements > 0) plans_.push_back(*open);
        open.reset();
    };
    // The rest of an OBU from `offset`: full packets, then a tail that opens a packet.
    auto plan_rest = [&](std::size_t idx, std::size_t offset) {
        const std::size_t size = obus_[idx].size;
        // An OBU of 3000 bytes gives two packets of 1119 and a tail of 762, which leaves room for
        // 357 more. A rest of exactly 1119 becomes the tail and leaves no room.
        while (size - offset > kFull) {
            plans_.push_back(Av1PacketPlan{idx, 1, offset, kFull, kFull});
            offset += kFull;
        }
        const std::size_t tail = size - offset;
        open = Av1PacketPlan{idx, 1, offset, tail, tail};
        room = kFull - tail;
    };

    for (std::size_t idx = 0; idx < obus_.size(); ++idx) {
        const std::size_t size = obus_[idx].size;
        if (!open) {
            open = Av1PacketPlan{idx, 0, 0, 0, 0};
            room = kFull;
        }
        Av1PacketPlan& p = *open;
        // The last of up to three elements is sent without a length. Adding another makes it need
        // one, and that cost is charged here. After an element of 500 bytes, room is 619; a next
        // OBU of 100 costs 2 + 100 and leaves 517.
        const std::size_t extra =
            (p.num_elements >= 1 && p.num_elements <= 3) ? leb128_size(p.last_element_size) : 0;
        const bool fourth_or_later = p.num_elements >= 3;
        const std::size_t need = extra + 1 + (fourth_or_later ? 1 : 0);
        if (room < need) {
            close();
            if (size < 1120) {
                open = Av1PacketPlan{idx, 1, 0, size, size};
                room = kFull - size;
            } else {
                plan_rest(idx, 0);
            }
            continue;
        }
        const std::size_t avail = room - extra;
        const std::size_t whole = fourth_or_later ? size + leb128_size(size) : size;
        if (avail >= whole) {
            p.num_elements += 1;
            p.packet_size += extra + whole;
            p.last_element_size = size;
            room = avail - whole;
            continue;
        }
        // Split: the head goes at the end of this packet.
        std::size_t head;
        std::size_t prefix = 0;
        if (fourth_or_later) {
            // Finds how many length bytes to keep for the head of a split fourth or later element.
            // With 300 bytes available, n is 2 and the head is 298.
            std::size_t n = 1;
            while ((std::size_t{1} << (7 * n)) < avail) ++n;
            head = avail > n ? avail - n : 0;
            prefix = n;
        } else {
            head = avail;
        }
        if (head == 0) {
            close();
            plan_rest(idx, 0);
            continue;
        }
        // The head ends this packet and the rest opens the next, so a later OBU can still join the
        // tail.
        p.num_elements += 1;
        p.packet_size += extra + prefix + head;
        p.last_element_size = head;
        close();
        plan_rest(idx, head);
    }
    close();

    const bool seq_first = ((obus_[0].header >> 3) & 0x0F) == 1;
    auto sent_byte = [&](const Av1Obu& o, std::size_t i) -> std::uint8_t {
        // Clears the has-size flag, as the OBU's own length field is not sent.
        if (i == 0) return static_cast<std::uint8_t>(o.header & ~0x02);
        const bool ext = (o.header & 0x04) != 0;
        if (ext && i == 1) return o.extension;
        return o.payload[i - (ext ? 2 : 1)];
    };
    for (std::size_t k = 0; k < plans_.size(); ++k) {
        const auto& plan = plans_[k];
        PayloadBytes pkt;
        pkt.reserve(plan.packet_size + 1);
        const std::size_t last_idx = plan.first_obu + plan.num_elements - 1;
        // Only the first element of a packet can start inside an OBU, so the last one has an
        // offset only when it is also the first.
        const std::size_t last_start = plan.num_elements == 1 ? plan.first_obu_offset : 0;
        std::uint8_t agg = 0;
        // 0x80 says the first element continues an OBU from the packet before, 0x40 that the last
        // goes on in the next. A lone 3000-byte frame OBU gives 0x50, 0xD0 and 0x90.
        if (plan.first_obu_offset != 0) agg |= 0x80;
        if (last_start + plan.last_element_size < obus_[last_idx].size) agg |= 0x40;
        // A count of zero tells the receiver that every element has a length, which is the form
        // used from four elements on. It must match the test that writes the lengths below.
        if (plan.num_elements < 4) agg |= static_cast<std::uint8_t>(plan.num_elements << 4);
        if (k == 0 && seq_first) agg |= 0x08;
        pkt.push_back(agg);
        for (std::size_t e = 0; e < plan.num_elements; ++e) {
            const Av1Obu& o = obus_[plan.first_obu + e];
            const std::size_t start = e == 0 ? plan.first_obu_offset : 0;
            const bool last = e + 1 == plan.num_elements;
            const std::size_t len = last ? plan.last_element_size : o.size - start;
            if (!last || plan.num_elements >= 4) append_leb128(pkt, len);
            for (std::size_t i = 0; i < len; ++i) pkt.push_back(sent_byte(o, start + i));
        }
        out.push_back(std::move(pkt));
    }
    return out;
}

// Reads the most significant bit first. When n is above 64 or too few bits are left, it fails
// without moving pos_; n of zero gives 0.
std::optional<std::uint64_t> BitReader::read_bits(unsigned n) {
    if (n > 64 || bits_left() < n) return std::nullopt;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
        const std::uint8_t byte = buf_[pos_ / 8];
        v = (v << 1) | ((byte >> (7 - pos_ % 8)) & 1);
        ++pos_;
    }
    return v;
}

std::optional<std::uint8_t> BitReader::read_u8() {
    auto v = read_bits(8);
    if (!v) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
}

std::optional<std::uint16_t> BitReader::read_u16() {
    auto v = read_bits(16);
    if (!v) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

// Fails on the end of the data or when the eighth byte still has its top bit set. The bytes read
// until then stay consumed.
std::optional<std::uint64_t> BitReader::read_leb128() {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < 8; ++i) {
        auto b = read_u8();
        if (!b) return std::nullopt;
        v |= std::uint64_t{*b & 0x7Fu} << (7 * i);
        if ((*b & 0x80) == 0) return v;
    }
    return std::nullopt;
}

namespace {

std::vector<PayloadBytes> chunk(std::size_t mtu, std::span<const std::uint8_t> payload) {
    std::vector<PayloadBytes> out;
    // A step of zero would keep the loop from ever advancing.
    if (mtu == 0) return out;
    for (std::size_t pos = 0; pos < payload.size(); pos += mtu) {
        const std::size_t n = std::min(mtu, payload.size() - pos);
        out.emplace_back(payload.begin() + static_cast<std::ptrdiff_t>(pos),
                         payload.begin() + static_cast<std::ptrdiff_t>(pos + n));
    }
    return out;
}

}  // namespace

// The variant indices here must match the switches in packetize and is_marker, which choose by
// number and not by type. Rtx and Unknown have no packetizer and end in fatal.
CodecPacketizer CodecPacketizer::create(CodecKind kind, std::uint32_t clock_rate,
                                        PacketizerOptions opts) {
    switch (kind) {
        case CodecKind::Opus:
            return CodecPacketizer(V(std::in_place_index<4>), clock_rate);
        case CodecKind::G7xxFirst:
        case CodecKind::G7xxSecond:
            return CodecPacketizer(V(std::in_place_index<0>), clock_rate);
        case CodecKind::H264:
            return CodecPacketizer(V(std::in_place_index<2>), clock_rate);
        case CodecKind::H265:
            return CodecPacketizer(V(std::in_place_index<3>, H265Packetizer(opts.h265_donl)),
                                   clock_rate);
        case CodecKind::Vp8:
            return CodecPacketizer(V(std::in_place_index<5>), clock_rate);
        case CodecKind::Vp9:
            return CodecPacketizer(V(std::in_place_index<6>, Vp9Packetizer(opts.vp9_non_flexible)),
                                   clock_rate);
        case CodecKind::Av1:
            return CodecPacketizer(V(std::in_place_index<7>), clock_rate);
        case CodecKind::Null:
            return CodecPacketizer(V(std::in_place_index<8>), clock_rate);
        case CodecKind::Rtx:
            fatal("Cant instantiate packetizer for RTX codec");
        case CodecKind::Unknown:
            break;
    }
    fatal("Cant instantiate packetizer for unknown codec");
}

CodecPacketizer CodecPacketizer::boxed(std::unique_ptr<Packetizer> p, std::uint32_t clock_rate) {
    return CodecPacketizer(V(std::in_place_index<9>, std::move(p)), clock_rate);
}

// Only the plain chunked codecs, H264 and a boxed packetizer take the mtu; the others get no limit
// from the caller. Null returns the payload whole, as one entry even when it is empty.
std::expected<std::vector<PayloadBytes>, PacketError> CodecPacketizer::packetize(
    std::size_t mtu, std::span<const std::uint8_t> payload) {
    switch (v_.index()) {
        case 0:
        case 1:
        case 4:
            return chunk(mtu, payload);
        case 2:
            return std::get<2>(v_).packetize(mtu, payload);
        case 3: {
            std::vector<PayloadBytes> out;
            std::get<3>(v_).packetize(payload, out);
            return out;
        }
        case 5:
            return std::get<5>(v_).packetize(payload);
        case 6:
            return std::get<6>(v_).packetize(payload);
        case 7:
            return std::get<7>(v_).packetize(payload);
        case 8:
            return std::vector<PayloadBytes>{PayloadBytes(payload.begin(), payload.end())};
        default:
            return std::get<9>(v_)->packetize(mtu, payload);
    }
}

// The plain chunked codecs give no answer, leaving the choice to the caller. The built-in video
// codecs mark the last payload of a frame.
std::optional<bool> CodecPacketizer::is_marker(std::span<const std::uint8_t> payload,
                                               std::span<const std::uint8_t> previous, bool last) {
    switch (v_.index()) {
        case 0:
        case 1:
        case 4:
            return std::nullopt;
        case 8:
            fatal("internal error: entered unreachable code: rtp_mode doesn't use is_marker");
        case 9:
            return std::get<9>(v_)->is_marker(payload, previous, last);
        default:
            return last;
    }
}

}  // namespace rilk

/*
 * Reads and writes RTP packet headers with their extension block, in the one-byte and the two-byte
 * element form. ExtensionIds maps ids 1 to 16 to a value kind or a user serializer, and both
 * directions go through it, so an unmapped id is neither written nor read. Writing walks the ids
 * upwards, puts each value behind the room for its element header and pads the block to four
 * bytes. Parsing checks the fixed part, then lets parse_block fill an ExtensionSet. Malformed
 * input yields nullopt or cuts the block short, while a header that does not fit its output buffer
 * ends in fatal. A parsed absolute send time is a position in a 64-second cycle until
 * extend_abs_send_time places it near the arrival.
 */
#include "rilk/rtp/header.hpp"

#include <cstring>
#include <string_view>

#include "rilk/core/fatal.hpp"
#include "util/bytes.hpp"
#include "util/utf8.hpp"

namespace rilk {
namespace {

// The __extension__ keyword keeps pedantic builds from warning about the non-standard 128-bit
// types.
__extension__ using u128 = unsigned __int128;
__extension__ using i128 = __int128;

// The result is a view into the argument, so it must not outlive that text. Input made of blanks
// alone gives an empty view, which the callers take as "no element".
std::string_view trim_blanks(std::string_view s) {
    const auto ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::size_t write_text(std::span<std::uint8_t> out, std::string_view text) {
    if (text.size() > out.size()) fatal("extension value does not fit the buffer");
    std::memcpy(out.data(), text.data(), text.size());
    return text.size();
}

void need(std::span<std::uint8_t> out, std::size_t n) {
    if (out.size() < n) fatal("extension value does not fit the buffer");
}

// Converts a delay to units of 10 ms and keeps the low 12 bits, the width of one playout delay
// field. 9000 ticks at 90 kHz give 9000 * 100 / 90000 = 10. The largest value the field holds is
// 4095, or 40.95 s.
std::uint16_t delay_ticks_100hz(const MediaTime& t) {
    std::int64_t ticks = t.ticks;
    if (t.frequency.get() != 100) {
        // The product is formed in 128 bits because a large tick count times 100 can overflow 64
        // bits; the division drops any fraction of a unit.
        const i128 v = static_cast<i128>(t.ticks) * 100 / t.frequency.get();
        ticks = static_cast<std::int64_t>(v);
    }
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(ticks) & 0x0FFF);
}

}  // namespace

// Writes the bare value at the start of out and returns whether there is one, with its size. The
// element header is the caller's job, as its form depends on the whole block. A field not set in
// ev gives {false, 0}, so the caller leaves the element out.
std::pair<bool, std::size_t> write_extension_value(Extension kind, std::span<std::uint8_t> out,
                                                   const ExtensionSet& ev) {
    switch (kind) {
        case Extension::AbsoluteSendTime: {
            if (!ev.abs_send_time) return {false, 0};
            const auto d = instant_to_unix_duration(*ev.abs_send_time);
            const std::uint64_t ns = static_cast<std::uint64_t>(d.count());
            // Whole seconds and the remainder are converted separately, which equals dividing the
            // nanoseconds by 1000 with the rest dropped.
            const std::uint64_t micros = (ns / 1000000000) * 1000000 + (ns % 1000000000) / 1000;
            // Turns microseconds into fixed point with 18 fraction bits: 1.5 s becomes 1500000 *
            // 2^18 / 1000000 = 393216, or 0x60000. Present-day Unix time in microseconds takes
            // about 51 bits, so the shift needs more than 64.
            const u128 v = (static_cast<u128>(micros) << 18) / 1000000;
            need(out, 3);
            // The low 24 bits hold 6 bits of seconds and 18 of fraction, so the value wraps every
            // 64 seconds.
            be::put24(out.data(), static_cast<std::uint32_t>(v & 0xFFFFFF));
            return {true, 3};
        }
        case Extension::AbsoluteCaptureTime: {
            if (!ev.abs_capture_time) return {false, 0};
            const auto& c = *ev.abs_capture_time;
            const std::size_t len = c.clock_offset ? 16 : 8;
            // Unlike the kinds that call need, a lack of room here leaves the element out instead
            // of ending in fatal.
            if (out.size() < len) return {false, 0};
            be::put64(out.data(), system_time_to_ntp(c.capture_time));
            if (c.clock_offset)
                be::put64(out.data() + 8, static_cast<std::uint64_t>(*c.clock_offset));
            return {true, len};
        }
        case Extension::AudioLevel: {
            // Level and voice flag share one byte, so both must be set for the element to be
            // written.
            if (!ev.audio_level || !ev.voice_activity) return {false, 0};
            need(out, 1);
            // The level is kept as a negative number and sent as its magnitude: -30 with voice
            // activity gives 0x80 | 30 = 0x9E. parse_block negates it again.
            const int level = -static_cast<int>(*ev.audio_level);
            out[0] = static_cast<std::uint8_t>((*ev.voice_activity ? 0x80 : 0) | (level & 0x7F));
            return {true, 1};
        }
        case Extension::RawWord:
        case Extension::SecondRawWord: {
            const auto& v = kind == Extension::RawWord ? ev.raw_word : ev.second_raw_word;
            if (!v) return {false, 0};
            need(out, 4);
            be::put32(out.data(), *v);
            return {true, 4};
        }
        case Extension::VideoOrientation:
            if (!ev.video_orientation) return {false, 0};
            need(out, 1);
            out[0] = *ev.video_orientation;
            return {true, 1};
        case Extension::TransportSequenceNumber:
            if (!ev.transport_cc) return {false, 0};
            need(out, 2);
            be::put16(out.data(), *ev.transport_cc);
            return {true, 2};
        case Extension::PlayoutDelay: {
            if (!ev.play_delay) return {false, 0};
            need(out, 3);
            const std::uint16_t min = delay_ticks_100hz(ev.play_delay->first);
            const std::uint16_t max = delay_ticks_100hz(ev.play_delay->second);
            // Two 12-bit numbers are packed into three bytes, with the middle byte shared. A
            // minimum of 10 (0x00A) and a maximum of 200 (0x0C8) give 00 A0 C8.
            out[0] = static_cast<std::uint8_t>(min >> 4);
            out[1] = static_cast<std::uint8_t>((min << 4) | ((max >> 8) & 0x0F));
            out[2] = static_cast<std::uint8_t>(max & 0xFF);
            return {true, 3};
        }
        case Extension::RawByte:
            if (!ev.raw_byte) return {false, 0};
            need(out, 1);
            out[0] = *ev.raw_byte;
            return {true, 1};
        case Extension::VideoTiming: {
            if (!ev.video_timing) return {false, 0};
            need(out, 13);
            const auto& t = *ev.video_timing;
            out[0] = t.flags;
            be::put16(out.data() + 1, t.encode_start);
            be::put16(out.data() + 3, t.encode_finish);
            be::put16(out.data() + 5, t.packetize_complete);
            be::put16(out.data() + 7, t.last_left_pacer);
            // The last four of the 13 bytes are sent as zero; parse_block needs just the first
            // nine.
            std::memset(out.data() + 9, 0, 4);
            return {true, 13};
        }
        case Extension::RtpStreamId:
        case Extension::RepairedRtpStreamId: {
            const auto& r = kind == Extension::RtpStreamId ? ev.rid : ev.rid_repair;
            if (!r) return {false, 0};
            const auto text = trim_blanks(r->as_str());
            // An empty identifier has no element.
            if (text.empty()) return {false, 0};
            return {true, write_text(out, text)};
        }
        case Extension::RtpMid: {
            if (!ev.mid) return {false, 0};
            const auto text = trim_blanks(ev.mid->as_str());
            if (text.empty()) return {false, 0};
            return {true, write_text(out, text)};
        }
        // Inert holds an id without producing a value, and a user extension is written by its own
        // serializer in write_to.
        case Extension::Inert:
        case Extension::UserExtension:
            return {false, 0};
    }
    return {false, 0};
}

ExtensionIds ExtensionIds::default_mapping() {
    ExtensionIds ids;
    ids.set(1, Extension::AudioLevel);
    ids.set(2, Extension::AbsoluteSendTime);
    ids.set(3, Extension::TransportSequenceNumber);
    ids.set(4, Extension::RtpMid);
    ids.set(10, Extension::RtpStreamId);
    ids.set(11, Extension::RepairedRtpStreamId);
    ids.set(13, Extension::VideoOrientation);
    return ids;
}

// Replaces whatever the id held. UserExtension is refused because it needs a serializer, which
// set_user supplies; the code that later calls through slot->serializer relies on this and does no
// null check. Ids outside 1 to 16 are ignored.
void ExtensionIds::set(std::uint8_t id, Extension kind) {
    if (id < 1 || id > 16 || kind == Extension::UserExtension) return;
    slots_[id - 1] = Slot{kind, nullptr};
}

void ExtensionIds::set_user(std::uint8_t id,
                            std::shared_ptr<const ExtensionValueSerializer> serializer) {
    if (id < 1 || id > 16 || !serializer) return;
    slots_[id - 1] = Slot{Extension::UserExtension, std::move(serializer)};
}

void ExtensionIds::clear(std::uint8_t id) {
    if (id >= 1 && id <= 16) slots_[id - 1].reset();
}

// The pointer refers to the slot itself, so a later set, set_user or clear of the same id changes
// what it points to. Slots are indexed by id - 1, and an out-of-range or empty id gives null.
const ExtensionIds::Slot* ExtensionIds::lookup(std::uint8_t id) const {
    if (id < 1 || id > 16 || !slots_[id - 1]) return nullptr;
    return &*slots_[id - 1];
}

// When several ids map to the same kind, the lowest one is returned.
std::optional<std::uint8_t> ExtensionIds::id_of(Extension kind) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i] && slots_[i]->kind == kind) return static_cast<std::uint8_t>(i + 1);
    }
    return std::nullopt;
}

bool ExtensionIds::needs_two_byte_form(const ExtensionSet& ev) const {
    // Ids 15 and 16 force the two-byte form for the whole block as soon as they are mapped, even
    // if they have no value in this packet. The one-byte form has four bits for the id, which
    // cannot hold 16, and its id 15 makes parse_block stop.
    if (slots_[14] || slots_[15]) return true;
    for (const auto& s : slots_) {
        if (s && s->kind == Extension::UserExtension && s->serializer->requires_two_byte_form(ev))
            return true;
    }
    return false;
}

// Fills ev from the elements of a block whose profile word is already stripped. Values found
// before a malformed element are kept, a repeated element overwrites the earlier one, and a value
// too short for its kind leaves its field untouched.
void ExtensionIds::parse_block(std::span<const std::uint8_t> b, bool two_byte,
                               ExtensionSet& ev) const {
    std::size_t i = 0;
    while (i < b.size()) {
        // A zero byte is padding in both forms and has no length byte after it.
        if (b[i] == 0) {
            ++i;
            continue;
        }
        std::size_t id;
        std::size_t len;
        if (!two_byte) {
            if (b[i] >= 0xF0) break;
            id = b[i] >> 4;
            // The low four bits store the length minus one, so 0x31 means id 3 with 2 bytes of
            // value. The two-byte form stores the length itself, which may be 0; hence the checks
            // for an empty value below.
            len = (b[i] & 0x0F) + 1u;
            i += 1;
        } else {
            if (i + 1 >= b.size()) break;
            id = b[i];
            len = b[i + 1];
            i += 2;
        }
        // An element that claims more bytes than remain ends the parse, since the start of the
        // next one is unknown. The subtraction cannot wrap because i is at most b.size() here.
        if (b.size() - i < len) break;
        const auto v = b.subspan(i, len);
        // Moving past the value before the lookup lets an unmapped id be skipped and the next
        // element be read.
        i += len;
        const Slot* slot = (id >= 1 && id <= 16) ? lookup(static_cast<std::uint8_t>(id)) : nullptr;
        if (!slot) continue;
        switch (slot->kind) {
            case Extension::AbsoluteSendTime:
                if (v.size() >= 3) {
                    const std::uint64_t x = be::u24(v.data());
                    // Converts the 18-bit fraction to microseconds; the remainder drops the whole
                    // seconds, which are added on their own. For x = 393216 this gives 500000,
                    // next to x >> 18 = 1 second.
                    const std::uint64_t micros = ((x * 1000000) >> 18) % 1000000;
                    // already_happened() serves as the zero point, so the stored Instant is an
                    // offset below 64 seconds rather than a real time. extend_abs_send_time
                    // subtracts the same base.
                    ev.abs_send_time = already_happened() + std::chrono::seconds(x >> 18) +
                                       std::chrono::microseconds(micros);
                }
                break;
            case Extension::AbsoluteCaptureTime:
                if (v.size() >= 8) {
                    AbsCaptureTime c;
                    c.capture_time = ntp_to_system_time(be::u64(v.data()));
                    if (v.size() >= 16)
                        c.clock_offset = static_cast<std::int64_t>(be::u64(v.data() + 8));
                    ev.abs_capture_time = c;
                }
                break;
            case Extension::AudioLevel:
                if (!v.empty()) {
                    ev.audio_level = static_cast<std::int8_t>(-static_cast<int>(v[0] & 0x7F));
                    ev.voice_activity = (v[0] >> 7) != 0;
                }
                break;
            case Extension::RawWord:
                if (v.size() >= 4) ev.raw_word = be::u32(v.data());
                break;
            case Extension::SecondRawWord:
                if (v.size() >= 4) ev.second_raw_word = be::u32(v.data());
                break;
            case Extension::VideoOrientation:
                if (!v.empty()) ev.video_orientation = v[0] & 0x03;
                break;
            case Extension::TransportSequenceNumber:
                if (v.size() >= 2) ev.transport_cc = be::u16(v.data());
                break;
            case Extension::PlayoutDelay:
                if (v.size() >= 3) {
                    // Undoes the packing of the writer: 00 A0 C8 gives a minimum of 10 and a
                    // maximum of 200, in units of 1/100 s.
                    const std::int64_t min = (v[0] << 4) | (v[1] >> 4);
                    const std::int64_t max = ((v[1] & 0x0F) << 8) | v[2];
                    ev.play_delay = {MediaTime(min, Frequency::kHundred),
                                     MediaTime(max, Frequency::kHundred)};
                }
                break;
            case Extension::RawByte:
                if (!v.empty()) ev.raw_byte = v[0];
                break;
            case Extension::VideoTiming:
                if (v.size() >= 9) {
                    ev.video_timing =
                        VideoTiming{v[0], be::u16(v.data() + 1), be::u16(v.data() + 3),
                                    be::u16(v.data() + 5), be::u16(v.data() + 7)};
                }
                break;
            case Extension::RtpStreamId:
            case Extension::RepairedRtpStreamId:
                // Text that is not valid UTF-8 is dropped, and an identifier set earlier stays as
                // it was.
                if (valid_utf8(v)) {
                    const Rid r = Rid::from(
                        std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
                    (slot->kind == Extension::RtpStreamId ? ev.rid : ev.rid_repair) = r;
                }
                break;
            case Extension::RtpMid:
                if (valid_utf8(v)) {
                    ev.mid = Mid::from(
                        std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
                }
                break;
            case Extension::Inert:
                break;
            case Extension::UserExtension:
                slot->serializer->parse_value(v, ev);
                break;
        }
    }
}

// Writes the fixed part, the CSRC list and the extension block, and returns the offset where the
// payload starts. The four-byte extension header is written even when no element follows, so the
// buffer needs room for it in any case.
std::size_t RtpHeader::write_to(std::span<std::uint8_t> buf, const ExtensionIds& ids) const {
    if (csrc_count > 15) fatal("CSRC count must be <= 15");
    if (payload_type.get() > 127) fatal("assertion failed: *self.payload_type <= 127");
    const std::size_t fixed = 12 + 4 * std::size_t{csrc_count};
    if (buf.size() < fixed + 4) fatal("RTP header does not fit the buffer");
    std::uint8_t* p = buf.data();
    p[0] = static_cast<std::uint8_t>(0x80 | (has_padding ? 0x20 : 0) | (has_extension ? 0x10 : 0) |
                                     csrc_count);
    p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | payload_type.get());
    be::put16(p + 2, sequence_number);
    be::put32(p + 4, timestamp);
    be::put32(p + 8, ssrc.get());
    for (std::size_t i = 0; i < csrc_count; ++i) be::put32(p + 12 + 4 * i, csrc[i]);

    // The form is settled once, before the first element, because a single profile word covers the
    // whole block.
    const bool two_byte = ids.needs_two_byte_form(ext_vals);
    std::uint8_t* block = p + fixed;
    if (two_byte) {
        block[0] = 0x10;
        block[1] = 0x00;
    } else {
        block[0] = 0xBE;
        block[1] = 0xDE;
    }
    const std::size_t elems_start = fixed + 4;
    std::size_t pos = elems_start;
    const std::size_t hdr = two_byte ? 2 : 1;
    for (std::uint8_t id = 1; id <= 16; ++id) {
        const ExtensionIds::Slot* slot = ids.lookup(id);
        if (!slot) continue;
        if (buf.size() < pos + hdr) fatal("RTP header does not fit the buffer");
        // The value goes directly to its final place behind the gap for its element header, which
        // is filled in once the length is known. If nothing is written, pos stays put and the next
        // element takes the space.
        auto room = buf.subspan(pos + hdr);
        // One-byte values hold at most 16 bytes, two-byte values at most 255.
        std::size_t n = 0;
        bool written = false;
        if (slot->kind == Extension::UserExtension) {
            n = slot->serializer->write_to(room, ext_vals);
            written = n > 0;
        } else {
            std::tie(written, n) = write_extension_value(slot->kind, room, ext_vals);
        }
        if (!written) continue;
        if (n > room.size()) fatal("extension value does not fit the buffer");
        if (!two_byte) {
            if (n > 16) fatal("assertion failed: n <= 16");
            if (n == 0) fatal("assertion failed: n > 0");
            // The length is stored minus one, so a 2-byte value under id 3 gets the header byte
            // 0x31.
            buf[pos] = static_cast<std::uint8_t>((id << 4) | (n - 1));
        } else {
            // A value the two-byte form cannot express is left out.
            if (n > 255) continue;
            buf[pos] = id;
            buf[pos + 1] = static_cast<std::uint8_t>(n);
        }
        pos += hdr + n;
    }
    std::size_t elem_bytes = pos - elems_start;
    // The block length is counted in 32-bit words, so the elements are rounded up with zero bytes.
    // A send time and a transport number in one-byte form take 4 + 3 = 7 bytes, padded to 8, which
    // is 2 words.
    const std::size_t padded = (elem_bytes + 3) / 4 * 4;
    if (buf.size() < elems_start + padded) fatal("RTP header does not fit the buffer");
    std::memset(buf.data() + pos, 0, padded - elem_bytes);
    const std::size_t words = padded / 4;
    be::put16(block + 2, static_cast<std::uint16_t>(words > 0xFFFF ? 0xFFFF : words));
    const std::size_t len = elems_start + padded;
    if (len % 4 != 0) fatal("RTP header must be multiple of 4");
    return len;
}

// Returns nullopt when the fixed part, the CSRC list or the announced extension block does not fit
// in buf, or when the profile is unknown. A malformed element inside the block does not reject the
// packet.
std::optional<RtpHeader> RtpHeader::parse(std::span<const std::uint8_t> buf,
                                          const ExtensionIds& ids) {
    if (buf.size() < 12) return std::nullopt;
    const std::uint8_t b0 = buf[0];
    // The top two bits must be binary 10, which is RTP version 2; bytes from 0x80 to 0xBF have
    // exactly that.
    if (b0 < 0x80 || b0 > 0xBF) return std::nullopt;
    RtpHeader h;
    h.csrc_count = b0 & 0x0F;
    const std::size_t fixed = 12 + 4 * std::size_t{h.csrc_count};
    if (buf.size() < fixed) return std::nullopt;
    h.version = 2;
    h.has_padding = (b0 & 0x20) != 0;
    h.has_extension = (b0 & 0x10) != 0;
    h.marker = (buf[1] & 0x80) != 0;
    h.payload_type = Pt(buf[1] & 0x7F);
    h.sequence_number = be::u16(buf.data() + 2);
    h.timestamp = be::u32(buf.data() + 4);
    h.ssrc = Ssrc(be::u32(buf.data() + 8));
    for (std::size_t i = 0; i < h.csrc_count; ++i) h.csrc[i] = be::u32(buf.data() + 12 + 4 * i);
    h.header_len = fixed;
    if (!h.has_extension) return h;
    if (buf.size() < fixed + 4) return std::nullopt;
    const std::uint16_t profile = be::u16(buf.data() + fixed);
    bool two_byte;
    if (profile == 0xBEDE) {
        two_byte = false;
    } else if ((profile & 0xFFF0) == 0x1000) {
        two_byte = true;
    } else {
        return std::nullopt;
    }
    const std::size_t ext_len = std::size_t{be::u16(buf.data() + fixed + 2)} * 4;
    if (buf.size() - (fixed + 4) < ext_len) return std::nullopt;
    ids.parse_block(buf.subspan(fixed + 4, ext_len), two_byte, h.ext_vals);
    // The announced length counts, not where parse_block stopped, so the payload offset stays
    // right after an early stop.
    h.header_len = fixed + 4 + ext_len;
    return h;
}

// Appends padding at pos and returns its size, with n rounded up to a multiple of 16: 20 becomes
// 32. It sets the padding bit in the first header byte, so it must run after write_to, which
// overwrites that byte. An n of 0 ends in fatal.
std::size_t write_padding(std::span<std::uint8_t> buf, std::size_t pos, std::uint8_t n) {
    std::size_t pad = (std::size_t{n} + 15) / 16 * 16;
    // The size has to fit in the last padding byte. An n of 250 would round up to 256, so 240, the
    // largest multiple of 16 below that, is the limit.
    if (pad > 240) pad = 240;
    if (pad == 0 || buf.empty() || pos + pad > buf.size()) fatal("padding does not fit the buffer");
    buf[0] |= 0x20;
    std::memset(buf.data() + pos, 0, pad);
    // The final byte holds the padding length and counts itself, which tells a receiver how much
    // to strip.
    buf[pos + pad - 1] = static_cast<std::uint8_t>(pad);
    return pad;
}

// Finds the latest time not after arrival that matches the 64-second phase in parsed. The argument
// must be in the form parse_block produces, an offset from already_happened(); an offset above 64
// seconds ends in fatal.
Instant extend_abs_send_time(Instant parsed, Instant arrival) {
    using namespace std::chrono;
    const auto relative = parsed - already_happened();
    if (relative > seconds(64))
        fatal("assertion failed: relative_64_secs <= Duration::from_secs(64)");
    const auto unix = instant_to_unix_duration(arrival);
    const std::int64_t micros = duration_cast<microseconds>(unix).count();
    // With arrival at Unix second 1000 the phase is 40 s and the cycle starts at 960. An offset of
    // 39.5 s gives 999.5. An offset of 41.5 s gives 1001.5, which lies after arrival, so one cycle
    // is taken off and the result is 937.5.
    const std::int64_t phase = micros % 64000000;
    const Instant cycle_start =
        unix_duration_to_instant(duration_cast<Duration>(microseconds(micros - phase)));
    Instant t = cycle_start + duration_cast<Instant::duration>(relative);
    if (t > arrival) t -= seconds(64);
    return t;
}

}  // namespace rilk

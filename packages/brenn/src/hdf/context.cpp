/*
 * Reads little-endian integers, raw bytes and text from an in-memory file image through one moving
 * cursor, and turns read errors into messages. The fixed-width readers go through sized() and both
 * text readers go through take(), so bounds are checked before the cursor moves and a short read
 * leaves it in place. A context and the siblings made from it share one memory allowance, so
 * charge() on one lowers what the others may still use. The UTF-8 helpers serve the text readers
 * and the trimming of padded text.
 */
#include "brenn/hdf/context.hpp"

#include <algorithm>
#include <cstring>

#include "base/try.hpp"

namespace brenn::hdf {

bool HdfError::has_label(std::string_view text) const {
    // Only Label entries count and the whole text must be equal; an Expected entry with the same
    // text is no match.
    return std::any_of(context.begin(), context.end(), [&](const ContextEntry& e) {
        return e.type == ContextEntry::Type::Label && e.text == text;
    });
}

std::string HdfError::context_text() const {
    std::string out;
    // Entries are joined in stored order: a Label "Filter pipeline" followed by an Expected
    // "shuffle then deflate" gives "Filter pipeline: expected shuffle then deflate". The detail
    // goes last.
    for (const auto& entry : context) {
        if (!out.empty()) out += ": ";
        if (entry.type == ContextEntry::Type::Expected) out += "expected ";
        out += entry.text;
    }
    if (!detail.empty()) {
        if (!out.empty()) out += ": ";
        out += detail;
    }
    return out;
}

std::string HdfError::text() const {
    std::string out = kind == ErrorKind::Fatal ? "HDF5 fatal error" : "HDF5 recoverable error";
    const std::string text = context_text();
    // An error with neither entries nor detail still gets a generic reason, so the message doesn't
    // end after the kind.
    out += text.empty() ? std::string(": malformed or unsupported structure") : ": " + text;
    return out;
}

ReadContext::ReadContext(std::span<const std::uint8_t> image)
    : end_of_file(image.size()),
      heap_scan_budget(
          std::max<std::uint64_t>(4 * static_cast<std::uint64_t>(image.size()), 1u << 20)),
      image_(image),
      memory_left_(std::make_shared<std::uint64_t>(kMemoryBudget)) {}

ReadContext ReadContext::sibling() const {
    ReadContext out(image_);
    // Replaces the fresh allowance the constructor just made, so that opening siblings can't
    // multiply the limit. Cursor and parse state are not carried over.
    out.memory_left_ = memory_left_;
    return out;
}

HdfResult<void> ReadContext::charge(std::uint64_t bytes) {
    // Compared before subtracting because the counter is unsigned and would wrap. A refused charge
    // takes nothing from the allowance.
    if (bytes > *memory_left_) {
        return std::unexpected(HdfError::fatal().with_detail(
            "data beyond the reader's memory limit of 64 MiB per file"));
    }
    *memory_left_ -= bytes;
    return {};
}

bool ReadContext::seek(std::uint64_t position) {
    // A position equal to the image size is accepted: it is the end, where reads of one or more
    // bytes fail.
    if (position > image_.size()) return false;
    position_ = position;
    return true;
}

HdfResult<std::uint64_t> ReadContext::sized(std::size_t width) {
    // Eight bytes fill the result; a ninth would need a shift by 64 bits, which is undefined for a
    // 64-bit value.
    if (width >= 9) {
        return std::unexpected(HdfError::fatal().with_detail("integer field wider than 8 bytes"));
    }
    if (remaining() < width) return std::unexpected(HdfError::recoverable());
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        // The lowest byte comes first: bytes 34 12 (hex) with width 2 give 0x1234. Width 0 gives 0
        // and doesn't move the cursor.
        value |= static_cast<std::uint64_t>(image_[position_ + i]) << (8 * i);
    }
    position_ += width;
    return value;
}

HdfResult<std::uint8_t> ReadContext::byte() {
    TAVRO_TRY(auto v, sized(1));
    return static_cast<std::uint8_t>(v);
}

HdfResult<std::uint16_t> ReadContext::u16() {
    TAVRO_TRY(auto v, sized(2));
    return static_cast<std::uint16_t>(v);
}

HdfResult<std::uint32_t> ReadContext::u32() {
    TAVRO_TRY(auto v, sized(4));
    return static_cast<std::uint32_t>(v);
}

HdfResult<std::uint64_t> ReadContext::u64() {
    return sized(8);
}

HdfResult<std::span<const std::uint8_t>> ReadContext::take(std::uint64_t count) {
    if (remaining() < count) return std::unexpected(HdfError::recoverable());
    auto out = image_.subspan(static_cast<std::size_t>(position_), static_cast<std::size_t>(count));
    position_ += count;
    return out;
}

HdfResult<void> ReadContext::skip(std::uint64_t count) {
    if (remaining() < count) return std::unexpected(HdfError::recoverable());
    position_ += count;
    return {};
}

HdfResult<std::string> ReadContext::strict_text(std::uint64_t count) {
    const std::uint64_t start = position_;
    TAVRO_TRY(auto bytes, take(count));
    if (!is_valid_utf8(bytes)) {
        // take() has already moved the cursor, so it is put back; a failed strict read consumes
        // nothing in either failure case.
        position_ = start;
        return std::unexpected(HdfError::recoverable().with_detail("text is not valid UTF-8"));
    }
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

HdfResult<std::string> ReadContext::lossy_text(std::uint64_t count) {
    TAVRO_TRY(auto bytes, take(count));
    return decode_lossy_utf8(bytes);
}

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when it is invalid; `bad` then
// receives the length of the maximal invalid subpart (at least 1).
std::size_t utf8_sequence(std::span<const std::uint8_t> s, std::size_t i, std::size_t& bad) {
    const std::uint8_t b0 = s[i];
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII. They fall
    // through to the invalid case, as do stray continuation bytes and F5 to FF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // The narrowed range of the second byte keeps out overlong forms (after E0 and F0),
        // surrogates (after ED) and values above U+10FFFF (after F4).
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const std::uint8_t b = s[i + k];
        const std::uint8_t l = k == 1 ? lo : 0x80;
        const std::uint8_t h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        // Counts the bytes that still formed a valid prefix. For E2 82 41 the third byte fails
        // with bad at 2, so the lossy decoder writes one replacement character and goes on at 41.
        bad = k + 1;
    }
    return need + 1;
}

void append_utf8(std::string& out, char32_t cp) {
    // The size of the code point picks one to four bytes; U+FFFD takes the three-byte branch and
    // becomes EF BF BD.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_blank(char32_t c) {
    // Unicode white space plus NUL, so that trimming removes zero padding and spaces in one pass.
    return c == 0 || (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at byte i of valid UTF-8 text.
char32_t decode_at(std::string_view t, std::size_t i, std::size_t& len) {
    const auto b0 = static_cast<std::uint8_t>(t[i]);
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    // A sequence cut off by the end of the text yields U+FFFD with length 1, so the caller's loop
    // still advances and stays in range.
    if (i + n > t.size()) {
        len = 1;
        return 0xFFFD;
    }
    // Drops the length bits of the lead byte, then appends six bits per continuation byte: C3 A9
    // gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<std::uint8_t>(t[i + k]) & 0x3F);
    len = n;
    return cp;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string decode_lossy_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(bytes, i, bad);
        if (n == 0) {
            append_utf8(out, 0xFFFD);
            i += bad;
        } else {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
            i += n;
        }
    }
    return out;
}

std::string trim_trailing_nuls(std::string text) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

std::string trim_blanks(std::string_view text) {
    // Code point boundaries of the (valid UTF-8) text.
    std::vector<std::pair<std::size_t, std::size_t>> points;  // start, length
    std::vector<char32_t> cps;
    // Works on code points, not bytes, because the values of some blanks also occur as
    // continuation bytes: "à" is C3 A0, and a bytewise trim for 0xA0 would cut it in half.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        cps.push_back(decode_at(text, i, len));
        points.emplace_back(i, len);
        i += len;
    }
    std::size_t first = 0, last = cps.size();
    while (first < last && is_blank(cps[first])) ++first;
    while (last > first && is_blank(cps[last - 1])) --last;
    // Empty or all-blank text ends here; below, points[last - 1] needs at least one kept code
    // point. Blanks between kept characters stay.
    if (first == last) return {};
    const std::size_t begin = points[first].first;
    const std::size_t end = points[last - 1].first + points[last - 1].second;
    return std::string(text.substr(begin, end - begin));
}

}  // namespace brenn::hdf

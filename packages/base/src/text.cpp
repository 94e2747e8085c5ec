/*
 * Quotes text for display, and decodes, repairs and shortens UTF-8 that may be malformed.
 * utf8_lossy and cut_outside read with next_code_point, which moves their index forward, and write
 * each result with append_utf8. Malformed input becomes U+FFFD, so the output of both is valid
 * UTF-8.
 */
#include "base/text.hpp"

#include <fmt/format.h>

namespace tavro {

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += '"';
    return out;
}

namespace {
constexpr char32_t kReplacement = 0xFFFD;
}  // namespace

// Needs i < text.size(). At least one byte is consumed, so loops over it end.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char b = s[i++];
    if (b < 0x80) return b;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2, cp = b & 0x0F;
        // The narrower range for the second byte rules out overlong forms (E0, F0), surrogates
        // (ED) and values above U+10FFFF (F4).
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3, cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return kReplacement;
    }
    for (std::size_t k = 0; k < need; ++k) {
        // The offending byte is not consumed and starts the next call: E2 82 41 gives U+FFFD, then
        // 'A'.
        if (i >= text.size() || s[i] < lo || s[i] > hi) return kReplacement;
        // For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (s[i++] & 0x3F);
        lo = 0x80, hi = 0xBF;
    }
    return cp;
}

// Does not check cp: surrogates or values above 0x10FFFF would give invalid UTF-8.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) append_utf8(out, next_code_point(bytes, i));
    return out;
}

std::string cut_outside(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t i = 0;
    // The limit counts code points, not bytes, and the marker comes on top. With limit 3, "abc"
    // stays whole and "abcd" becomes "abc" plus the marker.
    for (std::size_t n = 0; i < text.size() && n < limit; ++n)
        append_utf8(out, next_code_point(text, i));
    if (i < text.size()) out += " \u2026[cut]";
    return out;
}

}  // namespace tavro

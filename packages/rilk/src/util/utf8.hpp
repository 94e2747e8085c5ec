/*
 * Walks the bytes once, taking the sequence length from each lead byte and rebuilding the code
 * point to check its range; empty input is valid.
 */
#pragma once
// Strict UTF-8 check of wire text (no overlong forms, surrogates or values past U+10FFFF).

#include <cstddef>
#include <cstdint>
#include <span>

namespace rilk {

inline bool valid_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        std::size_t n;
        std::uint32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 2;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 3;
            cp = b & 0x07;
        } else {
            return false;
        }
        // i + n is the index of the last continuation byte, so a truncated sequence fails before
        // it is read: E2 82 alone gives 2 >= 2.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Two-byte forms need no test here because leads C0 and C1 were refused above. E0 80 80
        // decodes to 0 and ED A0 80 to 0xD800, so both fail.
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

}  // namespace rilk

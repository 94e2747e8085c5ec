/*
 * Converts UUIDs between text and 16 bytes, and makes random ones. Parsing strips a `urn:uuid:`
 * prefix or a pair of braces, then reads either 32 bare digits or five hyphenated groups; both
 * ways check the characters before digits are combined into bytes. Failures come back as a message
 * in the result, with character positions counted in the caller's input, not in the stripped text.
 * Printing gives the lower-case hyphenated form, whichever spelling was parsed.
 */
#include "base/uuid.hpp"

#include <fmt/format.h>

#include <cctype>
#include <vector>

#include "base/random.hpp"

namespace tavro {
namespace {

int uuid_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only `text` is folded to lower case, so `prefix` must be given in lower case or its letters
// never match.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

// `index` is a byte offset into the unstripped input and must lie inside it; the message counts
// from 1. A character cut off by the end of the input is shown as far as it goes, because substr
// clamps the length.
UuidError char_error(std::string_view whole, std::size_t index) {
    // Report the whole UTF-8 character at that byte.
    std::size_t len = 1;
    unsigned char c = static_cast<unsigned char>(whole[index]);
    if (c >= 0xF0)
        len = 4;
    else if (c >= 0xE0)
        len = 3;
    else if (c >= 0xC0)
        len = 2;
    std::string ch(whole.substr(index, len));
    return UuidError{
        fmt::format("invalid character: expected an optional prefix of `urn:uuid:` followed by "
                    "[0-9a-fA-F-], found `{}` at {}",
                    ch, index + 1)};
}

}  // namespace

std::expected<Uuid, UuidError> Uuid::parse(std::string_view input) {
    std::string_view text = input;
    // Bytes stripped from the front, added back when an error is reported. In "{12g}" the `g` has
    // index 2 in `text`, so index 3 in the input, and is reported at 4.
    std::size_t offset = 0;
    if (starts_with_nocase(text, "urn:uuid:")) {
        text.remove_prefix(9);
        offset = 9;
    } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, text.size() - 2);
        offset = 1;
    }

    std::array<std::uint8_t, 16> out{};
    // Characters are checked before the length, so a short text with a bad character reports the
    // character. An empty text passes the loop and fails with length 0.
    if (text.find('-') == std::string_view::npos) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (uuid_hex_value(text[i]) < 0) return std::unexpected(char_error(input, offset + i));
        }
        if (text.size() != 32) {
            return std::unexpected(UuidError{fmt::format(
                "invalid length: expected length 32 for simple format, found {}", text.size())});
        }
        for (std::size_t i = 0; i < 16; ++i) {
            out[i] = static_cast<std::uint8_t>(uuid_hex_value(text[2 * i]) << 4 |
                                               uuid_hex_value(text[2 * i + 1]));
        }
        return Uuid(out);
    }

    static constexpr std::size_t kGroupLen[5] = {8, 4, 4, 4, 12};
    std::vector<std::string_view> groups;
    std::size_t start = 0;
    // Runs one step past the last character so that the final group is closed too; the size test
    // comes first, so text[i] is not read there. Two hyphens in a row yield an empty group, which
    // counts.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '-') {
            groups.push_back(text.substr(start, i - start));
            start = i + 1;
        } else if (uuid_hex_value(text[i]) < 0) {
            return std::unexpected(char_error(input, offset + i));
        }
    }
    if (groups.size() != 5) {
        return std::unexpected(
            UuidError{fmt::format("invalid group count: expected 5, found {}", groups.size())});
    }
    std::size_t n = 0;
    for (std::size_t g = 0; g < 5; ++g) {
        if (groups[g].size() != kGroupLen[g]) {
            return std::unexpected(
                UuidError{fmt::format("invalid group length in group {}: expected {}, found {}", g,
                                      kGroupLen[g], groups[g].size())});
        }
        // Each expected length is even, so i + 1 stays inside the group, and together they give 32
        // digits, which fill `out` exactly.
        for (std::size_t i = 0; i < groups[g].size(); i += 2) {
            out[n++] = static_cast<std::uint8_t>(uuid_hex_value(groups[g][i]) << 4 |
                                                 uuid_hex_value(groups[g][i + 1]));
        }
    }
    return Uuid(out);
}

Uuid Uuid::new_v4() {
    std::array<std::uint8_t, 16> b{};
    random_bytes(b);
    // Version 4 goes in the high half of byte 6 and the variant bits 10 at the top of byte 8: 0xFF
    // becomes 0x4F and 0xBF. The other 122 bits stay random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return Uuid(b);
}

std::string Uuid::to_string() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(kHex[bytes_[i] >> 4]);
        s.push_back(kHex[bytes_[i] & 0x0F]);
    }
    return s;
}

}  // namespace tavro

/*
 * Turns bytes into padded Base64 text and back, strictly. Decoding looks characters up in a table
 * built at compile time from the alphabet that encoding uses, so the two directions cannot drift
 * apart. It checks the characters first, then the length, then the unused bits of the last group,
 * and the first check that fails gives the error.
 */
#include "base/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace tavro {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, or to -1 outside the alphabet. '=' is outside too, which is how
// misplaced padding gets caught.
constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    // One left-over byte fills two characters and two fill three, with zeros in the low bits: 4D
    // 61 gives v = 4D6100 and the text "TWE=".
    if (rest == 1) {
        std::uint32_t v = bytes[i] << 16;
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
        out.push_back('=');
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
    // At most two trailing '=' count as padding; one further left stays in the body and is refused
    // there, so "A===" fails at offset 1.
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
    std::size_t body = text.size() - pad;
    for (std::size_t i = 0; i < body; ++i) {
        if (kTable[static_cast<unsigned char>(text[i])] < 0) {
            return std::unexpected(Base64Error{fmt::format(
                "invalid byte {}, offset {}.", static_cast<unsigned char>(text[i]), i)});
        }
    }
    if (text.size() % 4 != 0) return std::unexpected(Base64Error{"invalid length"});
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::size_t p = last ? pad : 0;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int d = k < 4 - p ? kTable[static_cast<unsigned char>(text[i + k])] : 0;
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (p < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (p < 1) out.push_back(static_cast<std::uint8_t>(v));
        // Bits that no output byte takes must be zero, so each byte string has a single accepted
        // text: "TWE=" decodes, while "TWF=" leaves hex 40 in the low byte and fails.
        if (last && ((p == 1 && (v & 0xFF) != 0) || (p == 2 && (v & 0xFFFF) != 0))) {
            return std::unexpected(Base64Error{"invalid padding"});
        }
    }
    return out;
}

}  // namespace tavro

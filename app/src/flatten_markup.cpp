/*
 * Turns a base64 screenshot and a list of drawn shapes into one PNG data URL. flatten_markup
 * strips a data URL prefix, decodes the rest strictly, builds the markup document from the input
 * and hands both to the renderer. The decoder runs in two stages: plain groups of four symbols
 * through a lookup table, then a last group that may hold padding. Failures come back as text,
 * with the offset counted from the start of the base64 part.
 */
#include "tavro/flatten_markup.hpp"

#include <array>
#include <variant>

#include <fmt/format.h>
#include "base/base64.hpp"
#include "markup/render.hpp"

namespace tavro {

namespace {

// Maps a byte to its 6-bit value, or to -1 outside the alphabet. '=' is -1 too, so padding in any
// group before the last is refused as an invalid symbol.
constexpr std::array<std::int8_t, 256> kSymbols = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}();

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
    return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_screenshot_base64(
    std::string_view text) {
    const std::size_t n = text.size();
    // The last group (up to four symbols) may carry padding; every group before it is
    // four plain symbols.
    const std::size_t rem = n % 4;
    // For n = 8 this is 4 and for n = 10 it is 8: a complete last group is also left to the second
    // loop, since it may end in padding.
    const std::size_t tail = n == 0 ? 0 : (rem == 0 ? n - 4 : n - rem);
    std::vector<std::uint8_t> out;
    out.reserve(n / 4 * 3 + 3);
    for (std::size_t i = 0; i < tail; i += 4) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            auto byte = static_cast<unsigned char>(text[i + k]);
            int d = kSymbols[byte];
            if (d < 0) return std::unexpected(invalid_symbol(i + k, byte));
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    std::array<std::uint32_t, 4> symbols{};
    std::size_t count = 0, padding = 0, first_pad = 0;
    unsigned char last = 0;
    for (std::size_t i = tail; i < n; ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '=') {
            // Padding may only follow two or three symbols of the group.
            if (i - tail < 2) return std::unexpected(invalid_symbol(i, byte));
            if (padding == 0) first_pad = i;
            ++padding;
            continue;
        }
        // A symbol after padding makes the padding itself the error, so the offset reported is
        // that of the first '='.
        if (padding > 0) return std::unexpected(invalid_symbol(first_pad, '='));
        int d = kSymbols[byte];
        if (d < 0) return std::unexpected(invalid_symbol(i, byte));
        symbols[count++] = static_cast<std::uint32_t>(d);
        last = byte;
    }
    // One symbol carries 6 bits, too few for a byte.
    if (n > 0 && count < 2) return std::unexpected(fmt::format("Invalid input length: {}", n));
    // Padding is required: "QQ==" passes, while "QQ" and "QQ=" fail here.
    if ((padding + count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));
    if (count == 0) return out;
    std::uint32_t v = symbols[0] << 18 | symbols[1] << 12 | symbols[2] << 6 | symbols[3];
    const std::size_t bytes = count * 6 / 8;
    // Masks the bits below the last whole byte, which must be zero. "QQ==" gives v = 0x410000 and
    // decodes to 0x41; "QR==" gives 0x411000, whose 0x1000 is left over, so it is refused at
    // offset 1.
    const std::uint32_t spare = bytes == 3 ? 0 : (0xFFFFFFu >> (bytes * 8));
    if ((v & spare) != 0)
        return std::unexpected(
            fmt::format("Invalid last symbol {}, offset {}.", last, tail + count - 1));
    for (std::size_t k = 0; k < bytes; ++k)
        out.push_back(static_cast<std::uint8_t>(v >> (16 - 8 * k)));
    return out;
}

std::expected<std::string, std::string> flatten_markup(std::string source_png_base64,
                                                       markup::MarkupInput input) {
    std::string_view text = source_png_base64;
    // A comma is not a base64 symbol, so what follows the last one is the data; text without a
    // comma is used whole.
    if (auto comma = text.rfind(','); comma != std::string_view::npos)
        text = text.substr(comma + 1);
    auto source = decode_screenshot_base64(text);
    if (!source) return std::unexpected("the screenshot is not valid base64: " + source.error());

    markup::Markup doc;
    doc.shapes.reserve(input.shapes.size());
    for (auto& shape : input.shapes)
        doc.shapes.push_back(markup::Shape::from_input(std::move(shape)));
    doc.crop = markup::crop_from_input(input.crop);

    auto png = markup::flatten(*source, doc);
    if (!png) {
        return std::unexpected(png.error().text());
    }
    return "data:image/png;base64," + base64_encode(std::span<const std::uint8_t>(*png));
}

}  // namespace tavro

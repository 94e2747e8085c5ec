// QOI: the whole op stream, then the 8-byte end marker.

#include <array>

#include "budget.hpp"
#include "reader.hpp"

namespace tavro::image::detail {

// Decodes QOI in one pass: the header is checked, the image is allocated, then each turn of the
// loop writes one RGBA pixel. The current pixel, the 64-entry index of earlier pixels and the
// pending run carry over between turns, so ops must be applied strictly in file order. The end
// marker is checked only after the last pixel, and its absence fails the whole decode.
Decoded decode_qoi(Bytes bytes, const DecodeLimits& limits) {
    constexpr ImageFormat format = ImageFormat::Qoi;
    Reader in(bytes);
    in.skip(4);
    const auto width = in.u32be();
    const auto height = in.u32be();
    const auto channels = in.u8();
    const auto colour_space = in.u8();
    if (!colour_space) {
        return std::unexpected(malformed(format, "truncated header"));
    }
    if ((*channels != 3 && *channels != 4) || *colour_space > 1) {
        return std::unexpected(malformed(format, "bad channel count or colour space"));
    }
    if (auto ok = check_dimensions(format, *width, *height, limits); !ok) {
        return std::unexpected(ok.error());
    }
    // One op covers at most 62 pixels: a file too short for its size is refused before the
    // image is allocated.
    if (in.remaining() < (std::uint64_t{*width} * *height + 61) / 62 + 8) {
        return std::unexpected(malformed(format, "truncated data"));
    }
    auto image = make_image(format, *width, *height);
    if (!image) {
        return image;
    }

    using Pixel = std::array<std::uint8_t, 4>;
    std::array<Pixel, 64> index{};
    Pixel px{0, 0, 0, 255};
    std::uint32_t run = 0;
    const std::size_t total = image->pixels.size();
    const auto truncated = [] { return std::unexpected(malformed(format, "truncated data")); };
    for (std::size_t at = 0; at < total; at += 4) {
        if (run > 0) {
            --run;
        } else {
            const auto op = in.u8();
            if (!op) {
                return truncated();
            }
            // Must be tested before the two-bit tags, because both values also have the top bits
            // of a run.
            if (*op == 0xFE || *op == 0xFF) {
                const auto rgb = in.take(*op == 0xFF ? 4 : 3);
                if (!rgb) {
                    return truncated();
                }
                // The three-byte form leaves the alpha as it was.
                for (std::size_t c = 0; c < rgb->size(); ++c) {
                    px[c] = (*rgb)[c];
                }
            } else if ((*op >> 6) == 0) {
                px = index[*op & 0x3F];
            } else if ((*op >> 6) == 1) {
                // Each two-bit field means -2 to 1, and the cast wraps modulo 256: 0 - 2 becomes
                // 254.
                px[0] = static_cast<std::uint8_t>(px[0] + ((*op >> 4) & 3) - 2);
                px[1] = static_cast<std::uint8_t>(px[1] + ((*op >> 2) & 3) - 2);
                px[2] = static_cast<std::uint8_t>(px[2] + (*op & 3) - 2);
            } else if ((*op >> 6) == 2) {
                const auto second = in.u8();
                if (!second) {
                    return truncated();
                }
                // Red and blue change relative to green. Bytes 0xA5 0x6A give green +5, red 5 - 8
                // + 6 = +3 and blue 5 - 8 + 10 = +7.
                const int dg = (*op & 0x3F) - 32;
                px[0] = static_cast<std::uint8_t>(px[0] + dg - 8 + ((*second >> 4) & 0x0F));
                px[1] = static_cast<std::uint8_t>(px[1] + dg);
                px[2] = static_cast<std::uint8_t>(px[2] + dg - 8 + (*second & 0x0F));
            } else {
                // This turn writes the first pixel of the run, so the field holds the length less
                // one: 0xFD stores 61 and covers 62 pixels.
                run = *op & 0x3F;
            }
            // Runs store their pixel too, which matters when a file opens with one: the initial
            // opaque black then lands in slot 2805 % 64 = 53.
            index[(px[0] * 3 + px[1] * 5 + px[2] * 7 + px[3] * 11) % 64] = px;
        }
        std::uint8_t* out = image->pixels.data() + at;
        out[0] = px[0];
        out[1] = px[1];
        out[2] = px[2];
        // With three channels the output is opaque, while px keeps its own alpha for the index.
        out[3] = *channels == 4 ? px[3] : 255;
    }
    static constexpr std::uint8_t kEnd[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    const auto end = in.take(8);
    if (!end || !std::equal(end->begin(), end->end(), kEnd)) {
        return std::unexpected(malformed(format, "missing end marker"));
    }
    return image;
}

}  // namespace tavro::image::detail

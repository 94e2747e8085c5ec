// DDS: the top level of the first surface, uncompressed (RGB, luminance, with or without
// alpha, by bit masks) or block-compressed as DXT1, DXT3 or DXT5 (BC1 to BC3), with the
// legacy header or the extended one.

#include <bit>

#include "budget.hpp"
#include "reader.hpp"

namespace tavro::image::detail {

namespace {

// Turns a DDS file held in memory into an RGBA image. decode_dds validates the fixed header and
// the dimensions, then picks one of two paths: decode_blocks for 4x4 compressed blocks, or
// decode_masked for pixels described by channel masks. Both share one Reader, which must already
// stand at the first pixel byte, and both compare the remaining bytes with what the image needs
// before make_image charges the budget. Their divisions rely on the non-zero width and height that
// check_dimensions has established.
constexpr ImageFormat kDds = ImageFormat::Dds;
constexpr std::uint32_t kAlphaPixels = 0x1;
constexpr std::uint32_t kAlphaOnly = 0x2;
constexpr std::uint32_t kFourCc = 0x4;
constexpr std::uint32_t kRgb = 0x40;
constexpr std::uint32_t kLuminance = 0x20000;

// Packs the first character into the lowest byte, so the result equals a little-endian read of the
// same four file bytes: "DXT1" gives 0x31545844. The array length of 5 counts the terminating
// zero, so a code of another length does not compile.
constexpr std::uint32_t fourcc(const char (&code)[5]) {
    return std::uint32_t(std::uint8_t(code[0])) | std::uint32_t(std::uint8_t(code[1])) << 8 |
           std::uint32_t(std::uint8_t(code[2])) << 16 | std::uint32_t(std::uint8_t(code[3])) << 24;
}

enum class Block { Bc1, Bc2, Bc3 };

// One channel taken through its mask and scaled to 8 bits.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint32_t max = 0;

    explicit Channel(std::uint32_t m) : mask(m) {
        // A zero mask keeps shift and max at 0, and get returns before using them; otherwise it
        // would divide by zero. The mask 0x07E0 gives shift 5 and max 63.
        if (mask != 0) {
            shift = std::countr_zero(mask);
            max = mask >> shift;
        }
    }
    std::uint8_t get(std::uint32_t pixel, std::uint8_t absent) const {
        if (mask == 0) {
            return absent;
        }
        const std::uint32_t value = (pixel & mask) >> shift;
        // Adding max / 2 rounds to nearest: 32 out of 63 gives (8160 + 31) / 63 = 130. The product
        // is taken in 64 bits because a mask may cover all 32 bits, and since value is at most max
        // the result stays within 255.
        return static_cast<std::uint8_t>((std::uint64_t{value} * 255 + max / 2) / max);
    }
};

// Repeats the top bits of each field in its empty low bits, so that full scale reaches 255: 31
// becomes 248 | 7. A plain shift would stop at 248.
void colour_565(std::uint16_t c, std::uint8_t* rgb) {
    const unsigned r = (c >> 11) & 0x1F, g = (c >> 5) & 0x3F, b = c & 0x1F;
    rgb[0] = static_cast<std::uint8_t>(r << 3 | r >> 2);
    rgb[1] = static_cast<std::uint8_t>(g << 2 | g >> 4);
    rgb[2] = static_cast<std::uint8_t>(b << 3 | b >> 2);
}

// The 16 texels of one colour block; a 3-colour block (c0 <= c1) has transparent black as
// its fourth entry unless always_four.
void colour_block(const std::uint8_t* block, bool always_four, std::uint8_t (*out)[4]) {
    const std::uint16_t c0 = static_cast<std::uint16_t>(block[0] | block[1] << 8);
    const std::uint16_t c1 = static_cast<std::uint16_t>(block[2] | block[3] << 8);
    std::uint8_t palette[4][4] = {};
    colour_565(c0, palette[0]);
    colour_565(c1, palette[1]);
    palette[0][3] = palette[1][3] = palette[2][3] = palette[3][3] = 255;
    for (int c = 0; c < 3; ++c) {
        const unsigned a = palette[0][c], b = palette[1][c];
        // The mode depends on the order of the raw 16-bit endpoints, not on their expanded
        // colours. With a = 255 and b = 0, four-colour mode gives 170 and 85, while three-colour
        // mode gives 127 and 0.
        if (always_four || c0 > c1) {
            palette[2][c] = static_cast<std::uint8_t>((2 * a + b) / 3);
            palette[3][c] = static_cast<std::uint8_t>((a + 2 * b) / 3);
        } else {
            palette[2][c] = static_cast<std::uint8_t>((a + b) / 2);
            palette[3][c] = 0;
        }
    }
    if (!always_four && c0 <= c1) {
        palette[3][3] = 0;
    }
    // Texel i, counted row by row from the top left, owns bits 2i and 2i + 1 of this word.
    const std::uint32_t indices = le32(std::span(block, 8), 4);
    for (int i = 0; i < 16; ++i) {
        const auto& p = palette[(indices >> (2 * i)) & 3];
        for (int c = 0; c < 4; ++c) {
            out[i][c] = p[c];
        }
    }
}

// Stores 4 bits per texel, the low nibble of a byte first. Multiplying by 17 maps 0..15 onto
// 0..255 exactly, so 8 becomes 136. It replaces the alpha written by colour_block and so has to
// run after it.
void alpha_explicit(const std::uint8_t* block, std::uint8_t (*out)[4]) {
    for (int i = 0; i < 16; ++i) {
        const unsigned nibble = (block[i / 2] >> (4 * (i % 2))) & 0x0F;
        out[i][3] = static_cast<std::uint8_t>(nibble * 17);
    }
}

void alpha_interpolated(const std::uint8_t* block, std::uint8_t (*out)[4]) {
    const unsigned a0 = block[0], a1 = block[1];
    unsigned palette[8] = {a0, a1};
    // The endpoint order selects the palette. Here six values lie between the endpoints: 70 and 0
    // give 60, 50, 40, 30, 20 and 10 in entries 2 to 7.
    if (a0 > a1) {
        for (unsigned i = 1; i < 7; ++i) {
            palette[i + 1] = ((7 - i) * a0 + i * a1) / 7;
        }
    } else {
        // Only four values are interpolated here, which leaves entries 6 and 7 for exact 0 and
        // 255: endpoints 0 and 50 give 10, 20, 30 and 40.
        for (unsigned i = 1; i < 5; ++i) {
            palette[i + 1] = ((5 - i) * a0 + i * a1) / 5;
        }
        palette[6] = 0;
        palette[7] = 255;
    }
    // The sixteen 3-bit codes fill 48 bits and cross byte borders (texel 2 uses bits 6 to 8), so
    // the six bytes are joined before the codes are extracted.
    std::uint64_t bits = 0;
    for (int i = 0; i < 6; ++i) {
        bits |= std::uint64_t{block[2 + i]} << (8 * i);
    }
    for (int i = 0; i < 16; ++i) {
        out[i][3] = static_cast<std::uint8_t>(palette[(bits >> (3 * i)) & 7]);
    }
}

Decoded decode_blocks(Reader& in, std::uint32_t width, std::uint32_t height, Block kind) {
    // Rounds up, since a partly covered block is stored whole: a width of 5 takes 2 blocks.
    const std::uint64_t blocks_x = (std::uint64_t{width} + 3) / 4;
    const std::uint64_t blocks_y = (std::uint64_t{height} + 3) / 4;
    const std::uint64_t block_bytes = kind == Block::Bc1 ? 8 : 16;
    // Dividing the available bytes avoids multiplying header values, and the check makes the
    // unchecked dereference of take below valid. Bytes after the last needed block are ignored.
    if (in.remaining() / block_bytes / blocks_x < blocks_y) {
        return std::unexpected(malformed(kDds, "truncated data"));
    }
    auto image = make_image(kDds, width, height);
    if (!image) {
        return image;
    }
    const std::uint8_t* data = in.take(blocks_x * blocks_y * block_bytes)->data();
    std::uint8_t texels[16][4];
    for (std::uint64_t by = 0; by < blocks_y; ++by) {
        for (std::uint64_t bx = 0; bx < blocks_x; ++bx, data += block_bytes) {
            switch (kind) {
                case Block::Bc1:
                    colour_block(data, false, texels);
                    break;
                case Block::Bc2:
                    // In 16-byte blocks the alpha half comes first and the colours start at byte
                    // 8.
                    colour_block(data + 8, true, texels);
                    alpha_explicit(data, texels);
                    break;
                case Block::Bc3:
                    colour_block(data + 8, true, texels);
                    alpha_interpolated(data, texels);
                    break;
            }
            for (int i = 0; i < 16; ++i) {
                const std::uint64_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
                // Drops the padding texels of blocks that reach over the right or bottom edge;
                // without this test they would land in the next row or past the buffer.
                if (x < width && y < height) {
                    std::uint8_t* out = image->pixels.data() + (y * width + x) * 4;
                    for (int c = 0; c < 4; ++c) {
                        out[c] = texels[i][c];
                    }
                }
            }
        }
    }
    return image;
}

Decoded decode_masked(Reader& in, std::uint32_t width, std::uint32_t height, std::uint32_t bits,
                      std::uint32_t flags, std::uint32_t r_mask, std::uint32_t g_mask,
                      std::uint32_t b_mask, std::uint32_t a_mask) {
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        return std::unexpected(
            error(DecodeErrorKind::Unsupported, kDds, "pixel size other than 8 to 32 bits"));
    }
    const std::uint64_t bytes_per_pixel = bits / 8;
    const std::uint64_t row = bytes_per_pixel * width;
    if (in.remaining() / row < height) {
        return std::unexpected(malformed(kDds, "truncated data"));
    }
    // Without an alpha flag the mask field is disregarded, and get then returns its absent value
    // of 255, which makes the image opaque.
    if ((flags & (kAlphaPixels | kAlphaOnly)) == 0) {
        a_mask = 0;
    }
    const bool luminance = (flags & kLuminance) != 0;
    const bool alpha_only = (flags & (kRgb | kLuminance)) == 0;
    // Luminance reads all three colours through the red mask, giving grey. An alpha-only image
    // gets black colours whatever its other masks hold.
    const Channel r(alpha_only ? 0 : r_mask), g(luminance ? r_mask : g_mask),
        b(luminance ? r_mask : b_mask), a(a_mask);
    auto image = make_image(kDds, width, height);
    if (!image) {
        return image;
    }
    const std::uint8_t* data = in.take(row * height)->data();
    std::uint8_t* out = image->pixels.data();
    const std::size_t count = std::size_t{width} * height;
    // Rows are read back to back without padding, so one running pointer serves the whole image.
    // Each pixel is assembled low byte first; with 24 bits the top byte stays 0.
    for (std::size_t i = 0; i < count; ++i, data += bytes_per_pixel, out += 4) {
        std::uint32_t pixel = 0;
        for (std::uint64_t k = 0; k < bytes_per_pixel; ++k) {
            pixel |= std::uint32_t{data[k]} << (8 * k);
        }
        out[0] = r.get(pixel, 0);
        out[1] = alpha_only ? 0 : g.get(pixel, 0);
        out[2] = alpha_only ? 0 : b.get(pixel, 0);
        out[3] = a.get(pixel, 255);
    }
    return image;
}

}  // namespace

Decoded decode_dds(Bytes bytes, const DecodeLimits& limits) {
    Reader in(bytes);
    // The signature takes 4 bytes and the header 124. This check covers all the fixed-offset reads
    // below, up to the alpha mask at 104.
    if (bytes.size() < 128) {
        return std::unexpected(malformed(kDds, "truncated header"));
    }
    if (le32(bytes, 4) != 124 || le32(bytes, 76) != 32) {
        return std::unexpected(malformed(kDds, "bad header size"));
    }
    const std::uint32_t height = le32(bytes, 12);
    const std::uint32_t width = le32(bytes, 16);
    const std::uint32_t flags = le32(bytes, 80);
    const std::uint32_t code = le32(bytes, 84);
    if (auto ok = check_dimensions(kDds, width, height, limits); !ok) {
        return std::unexpected(ok.error());
    }
    in.seek(128);
    if ((flags & kFourCc) != 0) {
        std::optional<Block> kind;
        if (code == fourcc("DXT1")) {
            kind = Block::Bc1;
        } else if (code == fourcc("DXT2") || code == fourcc("DXT3")) {
            kind = Block::Bc2;
        } else if (code == fourcc("DXT4") || code == fourcc("DXT5")) {
            kind = Block::Bc3;
        } else if (code == fourcc("DX10")) {
            // The extended header is 20 bytes: this format number and 16 bytes that are skipped.
            // Pixel data then starts at byte 148 instead of 128.
            const auto dxgi = in.u32le();
            if (!dxgi || !in.skip(16)) {
                return std::unexpected(malformed(kDds, "truncated extended header"));
            }
            switch (*dxgi) {
                case 70:  // BC1 typeless, unorm, unorm sRGB
                case 71:
                case 72:
                    kind = Block::Bc1;
                    break;
                case 73:
                case 74:
                case 75:
                    kind = Block::Bc2;
                    break;
                case 76:
                case 77:
                case 78:
                    kind = Block::Bc3;
                    break;
                case 27:  // R8G8B8A8 typeless, unorm, unorm sRGB
                case 28:
                case 29:
                    // The masks apply to a pixel assembled low byte first, so red, the first byte
                    // in the file, is 0xFF. The B8G8R8A8 case below swaps the red and blue masks.
                    return decode_masked(in, width, height, 32, kRgb | kAlphaPixels, 0xFF, 0xFF00,
                                         0xFF0000, 0xFF000000);
                case 87:  // B8G8R8A8 unorm, then typeless and unorm sRGB
                case 90:
                case 91:
                    return decode_masked(in, width, height, 32, kRgb | kAlphaPixels, 0xFF0000,
                                         0xFF00, 0xFF, 0xFF000000);
                default:
                    break;
            }
        }
        // Reached with no value for an unknown code as well as for an extended format number that
        // the switch does not list.
        if (!kind) {
            return std::unexpected(
                error(DecodeErrorKind::Unsupported, kDds, "unsupported compression"));
        }
        return decode_blocks(in, width, height, *kind);
    }
    if ((flags & (kRgb | kLuminance | kAlphaOnly)) == 0) {
        return std::unexpected(
            error(DecodeErrorKind::Unsupported, kDds, "unsupported pixel format"));
    }
    return decode_masked(in, width, height, le32(bytes, 88), flags, le32(bytes, 92),
                         le32(bytes, 96), le32(bytes, 100), le32(bytes, 104));
}

}  // namespace tavro::image::detail

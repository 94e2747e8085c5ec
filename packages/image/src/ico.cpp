// ICO: the largest image of the directory, stored either as PNG or as a device-independent
// bitmap (1, 4, 8, 24 or 32 bits, uncompressed) followed by its 1-bit transparency mask.

#include <cstring>

#include "budget.hpp"
#include "reader.hpp"

namespace tavro::image::detail {

namespace {

constexpr ImageFormat kIco = ImageFormat::Ico;

// The fields of one directory record that are used to pick an image and find its data.
struct Entry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bits = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
};

// Bytes per row, padded to a multiple of four: 33 pixels at 1 bit take 8 bytes, 3 pixels at 24
// bits take 12.
std::uint64_t row_bytes(std::uint64_t width, std::uint64_t bits) {
    return (width * bits + 31) / 32 * 4;
}

// Expects a header, an optional palette, the colour rows and then the mask rows. Size and depth
// come from this header, not from the directory entry, and the lengths are checked before the
// image is allocated.
Decoded decode_bitmap(Bytes dib, const DecodeLimits& limits) {
    if (dib.size() < 40) {
        return std::unexpected(malformed(kIco, "truncated bitmap header"));
    }
    const std::uint32_t header_size = le32(dib, 0);
    const auto width = static_cast<std::int32_t>(le32(dib, 4));
    const auto stacked_height = static_cast<std::int32_t>(le32(dib, 8));
    const std::uint16_t bits = le16(dib, 14);
    const std::uint32_t compression = le32(dib, 16);
    const std::uint32_t colours_used = le32(dib, 32);
    if (header_size < 40 || header_size > dib.size()) {
        return std::unexpected(malformed(kIco, "bad bitmap header size"));
    }
    // The stored height counts colour and mask rows together, so a 16x16 icon says 32 and an odd
    // value cannot be split. Negative heights are refused as well.
    if (width <= 0 || stacked_height <= 0 || stacked_height % 2 != 0) {
        return std::unexpected(malformed(kIco, "bad bitmap size"));
    }
    if (compression != 0) {
        return std::unexpected(error(DecodeErrorKind::Unsupported, kIco, "compressed icon bitmap"));
    }
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) {
        return std::unexpected(error(DecodeErrorKind::Unsupported, kIco, "icon bitmap bit depth"));
    }
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(stacked_height / 2);
    if (auto ok = check_dimensions(kIco, w, h, limits); !ok) {
        return std::unexpected(ok.error());
    }

    Reader in(dib);
    // The header may be longer than the 40 bytes read above; what follows starts after its stated
    // size.
    in.seek(header_size);
    std::span<const std::uint8_t> palette;
    if (bits <= 8) {
        // Zero means a full palette, for example 16 entries at 4 bits. Each entry takes four
        // bytes.
        const std::uint32_t entries = colours_used != 0 ? colours_used : 1U << bits;
        if (entries > 256) {
            return std::unexpected(malformed(kIco, "bad palette size"));
        }
        const auto taken = in.take(std::size_t{entries} * 4);
        if (!taken) {
            return std::unexpected(malformed(kIco, "truncated palette"));
        }
        palette = *taken;
    }
    const std::uint64_t colour_row = row_bytes(w, bits);
    const std::uint64_t mask_row = row_bytes(w, 1);
    // Dividing instead of multiplying avoids overflow. The divisor is at least 4 because the width
    // is positive, and passing this test means the take below has enough bytes.
    if (in.remaining() / colour_row < h) {
        return std::unexpected(malformed(kIco, "truncated bitmap"));
    }
    const std::uint8_t* colours = in.take(colour_row * h)->data();
    // A 32-bit bitmap carries its own alpha and may omit the mask.
    const std::uint8_t* mask = nullptr;
    if (in.remaining() / mask_row >= h) {
        mask = in.take(mask_row * h)->data();
    } else if (bits != 32) {
        return std::unexpected(malformed(kIco, "truncated transparency mask"));
    }

    auto image = make_image(kIco, w, h);
    if (!image) {
        return image;
    }
    bool any_alpha = false;
    for (std::uint32_t y = 0; y < h; ++y) {
        // Rows are stored bottom-up.
        const std::uint8_t* row = colours + colour_row * (h - 1 - y);
        std::uint8_t* out = image->pixels.data() + std::size_t{y} * w * 4;
        for (std::uint32_t x = 0; x < w; ++x, out += 4) {
            if (bits <= 8) {
                const unsigned per_byte = 8 / bits;
                // The leftmost pixel sits in the highest bits. At 4 bits, x = 0 shifts by 4 and x
                // = 1 by 0, both from the same byte.
                const unsigned shift = 8 - bits * (x % per_byte + 1);
                const unsigned index = (row[x / per_byte] >> shift) & ((1U << bits) - 1);
                // A file may declare fewer colours than its depth can index, so each index is
                // checked against the actual palette.
                if (std::size_t{index} * 4 >= palette.size()) {
                    return std::unexpected(malformed(kIco, "palette index out of range"));
                }
                // Palette entries are stored blue, green, red, and so are the 24 and 32-bit pixels
                // below; both are swapped to RGB.
                out[0] = palette[index * 4 + 2];
                out[1] = palette[index * 4 + 1];
                out[2] = palette[index * 4];
                out[3] = 255;
            } else {
                const std::uint8_t* p = row + std::size_t{x} * (bits / 8);
                out[0] = p[2];
                out[1] = p[1];
                out[2] = p[0];
                out[3] = bits == 32 ? p[3] : 255;
                // Notes whether any pixel has nonzero alpha. If all are zero, the channel is taken
                // as unused and the mask, when present, decides instead; otherwise such an icon
                // would come out invisible.
                any_alpha = any_alpha || (bits == 32 && p[3] != 0);
            }
        }
    }
    // The mask decides transparency unless a 32-bit bitmap has an alpha channel in use.
    if (mask != nullptr && !(bits == 32 && any_alpha)) {
        for (std::uint32_t y = 0; y < h; ++y) {
            const std::uint8_t* row = mask + mask_row * (h - 1 - y);
            std::uint8_t* out = image->pixels.data() + std::size_t{y} * w * 4;
            for (std::uint32_t x = 0; x < w; ++x, out += 4) {
                // A set mask bit means transparent. Pixel x = 10 is read from byte 1 after a shift
                // of 5.
                out[3] = ((row[x / 8] >> (7 - x % 8)) & 1) != 0 ? 0 : 255;
            }
        }
    }
    return image;
}

}  // namespace

// Scans the whole directory for the best entry, then decodes only that one. Every entry must point
// inside the file, so a single bad record rejects the icon even if another image would have been
// chosen.
Decoded decode_ico(Bytes bytes, const DecodeLimits& limits) {
    Reader in(bytes);
    in.skip(4);
    const auto count = in.u16le();
    if (!count || *count == 0) {
        return std::unexpected(malformed(kIco, "empty or truncated directory"));
    }
    std::optional<Entry> best;
    for (unsigned i = 0; i < *count; ++i) {
        const auto raw = in.take(16);
        if (!raw) {
            return std::unexpected(malformed(kIco, "truncated directory"));
        }
        Entry entry;
        // The size is stored in one byte, where 0 stands for 256.
        entry.width = (*raw)[0] == 0 ? 256 : (*raw)[0];
        entry.height = (*raw)[1] == 0 ? 256 : (*raw)[1];
        entry.bits = le16(*raw, 6);
        entry.size = le32(*raw, 8);
        entry.offset = le32(*raw, 12);
        // Added in 64 bits, since offset plus size could wrap in 32 and pass the test.
        if (std::uint64_t{entry.offset} + entry.size > bytes.size() || entry.size == 0) {
            return std::unexpected(malformed(kIco, "image data outside the file"));
        }
        // The larger area wins, and at equal area the greater bit depth: a 32x32 entry at 32 bits
        // replaces one at 8. On a full tie the earlier entry stays.
        if (!best ||
            std::uint64_t{entry.width} * entry.height > std::uint64_t{best->width} * best->height ||
            (std::uint64_t{entry.width} * entry.height ==
                 std::uint64_t{best->width} * best->height &&
             entry.bits > best->bits)) {
            best = entry;
        }
    }
    const Bytes data = bytes.subspan(best->offset, best->size);
    static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // The PNG signature in the data tells the two forms apart; the directory has no say in it.
    if (data.size() >= 8 && std::memcmp(data.data(), kPng, 8) == 0) {
        auto decoded = decode_png(data, limits);
        if (!decoded) {
            // Errors from the PNG decoder are relabelled, so the caller sees the format of the
            // file it passed in.
            decoded.error().format = kIco;
            decoded.error().detail = "ICO: " + decoded.error().detail;
        }
        return decoded;
    }
    return decode_bitmap(data, limits);
}

}  // namespace tavro::image::detail

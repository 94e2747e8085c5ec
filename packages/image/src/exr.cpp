// OpenEXR on the OpenEXR library, read from memory through its RGBA interface, a band of
// rows at a time; half-float samples are clamped to 0..1 and scaled to 8 bits.

#include <ImfArray.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "budget.hpp"
#include "reader.hpp"

namespace tavro::image::detail {

namespace {

// Decodes an OpenEXR file in two passes over the same bytes. read_header first walks the
// attributes without the library and collects the facts that determine memory use; decode_exr
// checks these against the limits, the file length and the budget. Only then does the library open
// the file through MemoryStream and deliver half-float pixels in bands, which are converted into
// the result image. Refusals before that point are returned as values, while exceptions from the
// library or the stream are caught at the end and become Malformed errors.
constexpr ImageFormat kExr = ImageFormat::OpenExr;
// Keeps the half-float scratch buffer small: at 8 bytes a pixel, a width of 1000 needs 128000
// bytes, whatever the image height.
constexpr int kBandRows = 16;

class MemoryStream final : public Imf::IStream {
  public:
    explicit MemoryStream(Bytes bytes) : Imf::IStream("memory"), bytes_(bytes) {}

    bool read(char c[], int n) override {
        // The position may lie beyond the end after a seek; clamping it keeps the subtraction from
        // wrapping. At position 96 of 100 bytes, a read of 8 throws since only 4 are left. A short
        // read is never returned.
        if (n < 0 ||
            std::uint64_t(n) > bytes_.size() - std::min<std::uint64_t>(position_, bytes_.size())) {
            throw std::runtime_error("read past the end of the file");
        }
        std::memcpy(c, bytes_.data() + position_, std::size_t(n));
        position_ += std::uint64_t(n);
        // The result tells the library whether bytes remain, so a read ending exactly at the end
        // succeeds but returns false.
        return position_ < bytes_.size();
    }
    uint64_t tellg() override { return position_; }
    // Accepts positions past the end; the error appears at the next read of at least one byte.
    void seekg(uint64_t position) override { position_ = position; }
    // There is no error state to reset, because failures are thrown.
    void clear() override {}

  private:
    // A view only: the caller's bytes must outlive the stream.
    Bytes bytes_;
    std::uint64_t position_ = 0;
};

// What the header declares, read before the library sees the file: an oversized image, an
// offset table that cannot fit in the file, or chunk buffers over the budget are refused
// before anything is allocated for them.
struct HeaderFacts {
    // In file order: minimum x, minimum y, maximum x, maximum y, with both maxima inclusive. Empty
    // if the header has no such attribute.
    std::optional<std::array<std::int32_t, 4>> data_window;
    // Width and height of a tile. Empty means that the file is treated as stored in scan lines.
    std::optional<std::array<std::uint32_t, 2>> tile_size;
    std::uint8_t tile_mode = 0;
    std::uint8_t compression = 0;
    std::uint64_t bytes_per_pixel = 0;  // all channels, before subsampling
};

// The library reads most attribute types by their type, not by the size the file gives, and
// a channel list up to its terminator: where the two disagree, it goes on reading from a
// place this header walk never looked at (a string of a size it never checked, say). An
// attribute whose size is not what its type reads, or whose inner lengths run past it, is
// refused; unknown types are skipped by size, as the library does.
std::optional<std::string> attribute_misfit(std::string_view type, Bytes value) {
    struct Fixed {
        std::string_view type;
        std::size_t size;
    };
    static constexpr Fixed kFixed[] = {
        {"box2i", 16},
        {"box2f", 16},
        {"chromaticities", 32},
        {"compression", 1},
        {"deepImageState", 1},
        {"double", 8},
        {"envmap", 1},
        {"float", 4},
        {"int", 4},
        {"keycode", 28},
        {"lineOrder", 1},
        {"m33f", 36},
        {"m33d", 72},
        {"m44f", 64},
        {"m44d", 128},
        {"rational", 8},
        {"tiledesc", 9},
        {"timecode", 8},
        {"v2i", 8},
        {"v2f", 8},
        {"v2d", 16},
        {"v3i", 12},
        {"v3f", 12},
        {"v3d", 24},
    };
    for (const Fixed& fixed : kFixed) {
        if (type == fixed.type) {
            // An exact match is required, as a size that is too large puts the next attribute in a
            // different place just as one that is too small does.
            if (value.size() != fixed.size) {
                return "size " + std::to_string(value.size()) + " for a " + std::string(type);
            }
            return std::nullopt;
        }
    }
    if (type == "chlist") {
        std::size_t c = 0;
        while (c < value.size() && value[c] != 0) {
            const std::size_t start = c;
            while (c < value.size() && value[c] != 0) {
                ++c;
            }
            // At this point c is on the zero that ends the name. That byte and four 4-byte fields
            // make 17, which must all be present before c moves past them.
            if (c - start > 255 || value.size() - c < 17) {
                return std::string("bad channel list");
            }
            c += 17;
        }
        // The closing zero has to be the last byte. A list with the single channel "R" takes 1 +
        // 17 + 1 = 19 bytes, so c stops at 18. A value of size 0 fails here, since it lacks even
        // the terminator.
        if (c + 1 != value.size()) {
            return std::string("channel list not ending at its size");
        }
    } else if (type == "floatvector") {
        if (value.size() % 4 != 0) {
            return "size " + std::to_string(value.size()) + " for a floatvector";
        }
    } else if (type == "stringvector") {
        for (std::size_t at = 0; at < value.size();) {
            if (value.size() - at < 4) {
                return std::string("string list cut inside a length");
            }
            const std::uint32_t length = le32(value, at);
            at += 4;
            // Compared with what is left after the length field, so at never passes the end and
            // the subtractions cannot wrap. An empty list is accepted.
            if (length > value.size() - at) {
                return std::string("string longer than its list");
            }
            at += length;
        }
    } else if (type == "preview") {
        // Four bytes a pixel after the width and height; compared by division, since the
        // product of the two can pass 64 bits.
        if (value.size() < 8 || (value.size() - 8) % 4 != 0) {
            return std::string("preview image not of its size");
        }
        const std::uint64_t pixels = (value.size() - 8) / 4;
        const std::uint64_t width = le32(value, 0);
        const std::uint64_t height = le32(value, 4);
        // A width of 0 is handled apart to avoid dividing by it, and is valid only without pixel
        // data. For 2 x 3 the value has 32 bytes, so 6 pixels, and 6 / 2 must equal 3.
        if (width == 0 ? pixels != 0 : (pixels % width != 0 || pixels / width != height)) {
            return std::string("preview image not of its size");
        }
    }
    // No value means no objection, which includes types not named above.
    return std::nullopt;
}

std::expected<HeaderFacts, DecodeError> read_header(Bytes bytes) {
    if (bytes.size() < 8) {
        return std::unexpected(malformed(kExr, "truncated header"));
    }
    // The low byte holds the version, so the flags are tested after shifting it out: 0x18 here
    // stands for bits 11 and 12 of the file's field.
    const std::uint32_t flags = le32(bytes, 4) >> 8;
    if ((flags & 0x18) != 0) {  // deep data, multi-part
        return std::unexpected(
            error(DecodeErrorKind::Unsupported, kExr, "deep or multi-part file"));
    }
    // Names and type names as long as the library reads them (longer ones only with the
    // long-names flag).
    const std::size_t max_name = (flags & 0x04) != 0 ? 255 : 31;
    HeaderFacts facts;
    std::size_t at = 8;
    // Reads a zero-terminated string at the cursor and leaves the cursor after the zero. It
    // returns no value if the file ends first, which differs from an empty string. The view points
    // into the file bytes.
    auto text = [&]() -> std::optional<std::string_view> {
        const std::size_t start = at;
        while (at < bytes.size() && bytes[at] != 0) {
            ++at;
        }
        if (at >= bytes.size()) {
            return std::nullopt;
        }
        return std::string_view(reinterpret_cast<const char*>(bytes.data()) + start, at++ - start);
    };
    const auto truncated = [] { return std::unexpected(malformed(kExr, "truncated header")); };
    for (;;) {
        const auto name = text();
        if (!name) {
            return truncated();
        }
        // An empty name is the end mark of the attribute list.
        if (name->empty()) {
            break;
        }
        const auto type = text();
        // at is never larger than the file size after text succeeds, so the subtraction cannot
        // wrap; the same holds for the size check below.
        if (!type || bytes.size() - at < 4) {
            return truncated();
        }
        const std::uint32_t size = le32(bytes, at);
        at += 4;
        if (size > bytes.size() - at) {
            return truncated();
        }
        const Bytes value = bytes.subspan(at, size);
        if (name->size() > max_name || type->size() > max_name) {
            return std::unexpected(malformed(kExr, "attribute name too long"));
        }
        // Must precede the use of the value: the fixed-offset reads below depend on the size
        // having been verified for its type.
        if (auto misfit = attribute_misfit(*type, value)) {
            return std::unexpected(
                malformed(kExr, "attribute " + std::string(*name) + ": " + *misfit));
        }
        if (*name == "dataWindow" && *type == "box2i" && size == 16) {
            std::array<std::int32_t, 4> box{};
            for (std::size_t i = 0; i < 4; ++i) {
                box[i] = static_cast<std::int32_t>(le32(value, 4 * i));
            }
            facts.data_window = box;
        } else if (*name == "tiles" && *type == "tiledesc" && size == 9) {
            facts.tile_size = std::array<std::uint32_t, 2>{le32(value, 0), le32(value, 4)};
            facts.tile_mode = value[8];
        } else if (*name == "compression" && *type == "compression" && size == 1) {
            facts.compression = value[0];
        } else if (*name == "channels" && *type == "chlist") {
            for (std::size_t c = 0; c < value.size() && value[c] != 0;) {
                while (c < value.size() && value[c] != 0) {
                    ++c;
                }
                if (value.size() - c < 17) {
                    return std::unexpected(malformed(kExr, "bad channel list"));
                }
                const std::uint32_t pixel_type = le32(value, c + 1);
                // Type 1 is a half of 2 bytes; the others are counted as 4. Four half channels add
                // up to 8 bytes a pixel.
                facts.bytes_per_pixel += pixel_type == 1 ? 2 : 4;
                c += 17;
            }
        }
        at += size;
    }
    return facts;
}

// Scan lines per chunk of each compression method.
std::uint64_t lines_per_chunk(std::uint8_t compression) {
    switch (compression) {
        case 3:  // ZIP
        case 5:  // PXR24
            return 16;
        case 4:  // PIZ
        case 6:  // B44
        case 7:  // B44A
        case 8:  // DWAA
            return 32;
        case 9:  // DWAB
            return 256;
        // Unlisted values count as one line per chunk, which gives the largest chunk count and so
        // the strictest offset table check.
        default:
            return 1;
    }
}

// The number of chunks the offset table lists (at least; rounding of level sizes down).
std::uint64_t chunk_count(const HeaderFacts& facts, std::uint64_t width, std::uint64_t height) {
    if (!facts.tile_size) {
        // Rounds up for a last chunk that is not full: 100 lines in chunks of 16 make 7.
        return (height + lines_per_chunk(facts.compression) - 1) /
               lines_per_chunk(facts.compression);
    }
    // A declared tile size of 0 is raised to 1 to keep the divisions below valid.
    const std::uint64_t tx = std::max<std::uint32_t>((*facts.tile_size)[0], 1);
    const std::uint64_t ty = std::max<std::uint32_t>((*facts.tile_size)[1], 1);
    auto tiles = [&](std::uint64_t w, std::uint64_t h) {
        return ((w + tx - 1) / tx) * ((h + ty - 1) / ty);
    };
    // Halving, rounded down, until 1 is reached: bit_width(5) is 3, for the sizes 5, 2 and 1.
    auto levels = [](std::uint64_t n) { return static_cast<unsigned>(std::bit_width(n)); };
    // The low four bits select the level mode; the upper ones are not used here.
    const unsigned mode = facts.tile_mode & 0x0F;
    std::uint64_t count = 0;
    if (mode == 1) {  // mip-map
        // The longer side sets the number of levels, and the shorter one is held at 1 once it
        // shifts to 0: 8 x 2 gives 8 x 2, 4 x 1, 2 x 1 and 1 x 1.
        for (unsigned l = 0; l < levels(std::max(width, height)); ++l) {
            count += tiles(std::max<std::uint64_t>(width >> l, 1),
                           std::max<std::uint64_t>(height >> l, 1));
        }
    } else if (mode == 2) {  // rip-map
        // Width and height shrink independently here, so each pair of horizontal and vertical
        // levels has its own tiles.
        for (unsigned lx = 0; lx < levels(width); ++lx) {
            for (unsigned ly = 0; ly < levels(height); ++ly) {
                count += tiles(std::max<std::uint64_t>(width >> lx, 1),
                               std::max<std::uint64_t>(height >> ly, 1));
            }
        }
    } else {
        count = tiles(width, height);
    }
    return count;
}

}  // namespace

Decoded decode_exr(Bytes bytes, const DecodeLimits& limits) {
    const auto facts = read_header(bytes);
    if (!facts) {
        return std::unexpected(facts.error());
    }
    const auto& window_box = facts->data_window;
    if (!window_box) {
        return std::unexpected(malformed(kExr, "header without a data window"));
    }
    // Computed in 64 bits, since the difference of two 32-bit corners can overflow 32 bits. The
    // corners are inclusive, so 0 to 99 is 100 wide.
    const std::int64_t declared_width = std::int64_t{(*window_box)[2]} - (*window_box)[0] + 1;
    const std::int64_t declared_height = std::int64_t{(*window_box)[3]} - (*window_box)[1] + 1;
    if (declared_width <= 0 || declared_height <= 0) {
        return std::unexpected(malformed(kExr, "empty data window"));
    }
    if (auto ok = check_dimensions(kExr, std::uint64_t(declared_width),
                                   std::uint64_t(declared_height), limits);
        !ok) {
        return std::unexpected(ok.error());
    }
    const auto width_u = std::uint64_t(declared_width);
    const auto height_u = std::uint64_t(declared_height);
    // Each table entry is an 8-byte offset, and the first 8 bytes of the file cannot be part of
    // the table. An uncompressed image of 1080 lines thus needs at least 8640 more bytes.
    if (chunk_count(*facts, width_u, height_u) > (bytes.size() - 8) / 8) {
        return std::unexpected(malformed(kExr, "offset table longer than the file"));
    }
    // The library holds a chunk compressed and uncompressed, and converts a band at a time.
    const std::uint64_t chunk_pixels =
        facts->tile_size ? std::uint64_t{std::max<std::uint32_t>((*facts->tile_size)[0], 1)} *
                               std::max<std::uint32_t>((*facts->tile_size)[1], 1)
                         : width_u * std::min(height_u, lines_per_chunk(facts->compression));
    // At least 8 bytes, the size of one RGBA pixel of four halves, even if the file has fewer or
    // smaller channels.
    const std::uint64_t per_pixel = std::max<std::uint64_t>(facts->bytes_per_pixel, 8);
    // Checked by division first, so that the product in the charge below cannot overflow. With 16
    // lines of 1000 pixels at 8 bytes, that charge is 512000 bytes.
    if (chunk_pixels > limits.max_alloc_bytes / per_pixel / 4) {
        return std::unexpected(too_large(kExr));
    }
    if (auto charged = charge(kExr, chunk_pixels * per_pixel * 4); !charged) {
        return std::unexpected(charged.error());
    }
    try {
        // Declared before the file object so that it is destroyed after it; the file reads through
        // this stream for as long as it exists.
        MemoryStream stream(bytes);
        // A thread count of 0 makes the library decode on the calling thread.
        Imf::RgbaInputFile file(stream, 0);
        const Imath::Box2i window = file.dataWindow();
        const std::int64_t width = std::int64_t{window.max.x} - window.min.x + 1;
        const std::int64_t height = std::int64_t{window.max.y} - window.min.y + 1;
        if (width <= 0 || height <= 0) {
            return std::unexpected(malformed(kExr, "empty data window"));
        }
        // The window now comes from the library rather than from the header walk, and it is the
        // one that sizes the buffers, so it passes the same checks again.
        if (auto ok = check_dimensions(kExr, std::uint64_t(width), std::uint64_t(height), limits);
            !ok) {
            return std::unexpected(ok.error());
        }
        auto image =
            make_image(kExr, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
        if (!image) {
            return image;
        }
        // The band is allocated outside budget_malloc, so it has to be charged by hand beforehand.
        if (auto charged = charge(kExr, std::uint64_t(width) * kBandRows * sizeof(Imf::Rgba));
            !charged) {
            return std::unexpected(charged.error());
        }
        Imf::Array2D<Imf::Rgba> band(kBandRows, width);
        for (std::int64_t y0 = 0; y0 < height; y0 += kBandRows) {
            // The last band may be shorter: 40 rows are read as 16, 16 and 8.
            const std::int64_t rows = std::min<std::int64_t>(kBandRows, height - y0);
            const std::int64_t first = window.min.y + y0;
            // The frame buffer is addressed by absolute pixel position.
            Imf::Rgba* base = &band[0][0] - window.min.x - first * width;
            // The library finds a pixel at base + x + y * width, with strides counted in pixels.
            // The offset in base makes the window's left column in row first land on band[0][0],
            // so it must be set anew for each band.
            file.setFrameBuffer(base, 1, std::size_t(width));
            // Both row numbers are inclusive and in the file's own coordinates, which need not
            // start at 0.
            file.readPixels(static_cast<int>(first), static_cast<int>(first + rows - 1));
            for (std::int64_t r = 0; r < rows; ++r) {
                // The output counts rows from 0, so it uses y0 + r and leaves out the window's
                // origin.
                std::uint8_t* out = image->pixels.data() + std::size_t(y0 + r) * width * 4;
                for (std::int64_t x = 0; x < width; ++x, out += 4) {
                    const Imf::Rgba& px = band[r][x];
                    out[0] = float_to_u8(float(px.r));
                    out[1] = float_to_u8(float(px.g));
                    out[2] = float_to_u8(float(px.b));
                    out[3] = float_to_u8(float(px.a));
                }
            }
        }
        return image;
    } catch (const std::exception& e) {
        // Covers errors thrown by the library and by MemoryStream::read alike, so that none of
        // them leaves the decoder as an exception.
        return std::unexpected(malformed(kExr, e.what()));
    }
}

}  // namespace tavro::image::detail

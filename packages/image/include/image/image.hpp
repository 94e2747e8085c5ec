#pragma once
// Image files in and out, and glyphs: the format of an image file told from its leading
// bytes, decoding of every known format to 8-bit RGBA (libpng, stb_image, libwebp, libtiff,
// OpenEXR and small decoders of our own), PNG encoding on libpng, and TrueType glyph outlines
// rasterised to coverage on FreeType.
//
// Decoding is bounded: a header that declares more pixels than the limit is refused before
// anything is allocated, and all allocation of one decode stays under a byte budget.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::image {

// The formats told apart by their leading bytes, in the order they are tried.
enum class ImageFormat : std::uint8_t {
    Png,
    Jpeg,
    Gif,
    WebP,
    Tiff,
    Dds,
    Bmp,
    Ico,
    Hdr,
    Avif,  // recognised, never decoded
    OpenExr,
    Qoi,
    Pnm,  // P1 to P7: PBM, PGM, PPM (plain and raw), PAM
    Farbfeld,
};

std::string_view format_name(ImageFormat format);

// The format whose signature the first 16 bytes match, first match in the order above;
// nothing when none matches.
std::optional<ImageFormat> detect_format(std::span<const std::uint8_t> bytes);

// W x H pixels, rows top to bottom, 4 bytes per pixel in the order R, G, B, A.
struct Rgba8Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;

    bool operator==(const Rgba8Image&) const = default;
};

enum class DecodeErrorKind : std::uint8_t {
    UnknownFormat,  // no signature matched
    Unsupported,    // a known format without a decoder here, or a variant of it we lack
    Malformed,      // damaged, truncated or inconsistent data
    TooLarge,       // over the pixel limit or the allocation budget
};

struct DecodeError {
    DecodeErrorKind kind = DecodeErrorKind::Malformed;
    std::optional<ImageFormat> format;  // set once the signature matched
    std::string detail;                 // for logs; not stable text
    std::string text() const { return detail; }
};

struct DecodeLimits {
    // Images whose header declares more pixels than this are refused before allocation.
    std::uint64_t max_pixels = 64'000'000;
    // All allocation of one decode (the decoder's own and the result) stays under this.
    std::uint64_t max_alloc_bytes = 512ULL * 1024 * 1024;
};

// Decodes the whole file to 8-bit RGBA: the first frame of an animation, no orientation
// tag and no colour profile applied; grey is copied to R, G and B, a missing alpha is 255,
// deeper or floating-point samples are scaled to 8 bits (floats clamped to 0..1).
std::expected<Rgba8Image, DecodeError> decode_rgba8(std::span<const std::uint8_t> bytes,
                                                    const DecodeLimits& limits = {});

struct EncodeError {
    std::string detail;
    std::string text() const { return detail; }
};

// A complete PNG file: colour type 6 (RGBA), bit depth 8, no interlacing, fast compression,
// adaptive per-row filters, image data in IDAT chunks, no ancillary chunks. pixels holds
// width x height x 4 bytes; width and height must be at least 1.
std::expected<std::vector<std::uint8_t>, EncodeError> encode_png_rgba8(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels);
std::expected<std::vector<std::uint8_t>, EncodeError> encode_png_rgba8(const Rgba8Image& image);

// ---- glyphs ----

struct FontError {
    std::string detail;
    std::string text() const { return detail; }
};

// A pixel rectangle [left, right) x [top, bottom), y downward; glyph rasters are cut to it.
struct ClipRect {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t right = 0;
    std::int64_t bottom = 0;
};

// Coverage of a glyph's pixel box, cut to the clip rectangle: coverage[j * width + i] is the
// covered area of the pixel (left + i, top + j), 0 untouched, 1 fully covered.
struct GlyphCoverage {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<float> coverage;
};

// One TrueType/OpenType face, read from bytes (copied) or a file. Unhinted, unkerned.
class Font {
  public:
    static std::expected<Font, FontError> load(std::span<const std::uint8_t> bytes);
    static std::expected<Font, FontError> load_file(const std::filesystem::path& path);

    Font(Font&&) noexcept;
    Font& operator=(Font&&) noexcept;
    ~Font();

    // Font units per em, and the ascender and descender (font units, descender negative):
    // those of the OS/2 table's typographic metrics when the font marks them for use, else
    // the horizontal header's.
    std::uint16_t units_per_em() const;
    std::int32_t ascender() const;
    std::int32_t descender() const;

    // The glyph of a character through the character map; 0 when the font lacks it.
    std::uint32_t glyph_index(char32_t character) const;
    // The glyph's horizontal advance in font units (0 for an unknown glyph index).
    std::int32_t advance(std::uint32_t glyph) const;

    // The glyph's outline with one font unit = scale pixels in both directions (font y up
    // becomes pixel y down), its origin at (origin_x, origin_y) on the baseline. The pixel
    // box is the scaled outline's bounding box widened outward to whole pixels, then cut to
    // clip; the work is bounded by the cut box. Nothing when the glyph has no outline, the
    // box misses clip, or the glyph cannot be loaded.
    std::optional<GlyphCoverage> rasterise(std::uint32_t glyph, float scale, float origin_x,
                                           float origin_y, const ClipRect& clip) const;

  private:
    struct Impl;
    explicit Font(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::image

// TrueType glyphs on FreeType: unhinted outlines in font units, scaled and placed by us,
// rendered by FreeType's anti-aliasing rasteriser into the part of the box inside the clip.

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include FT_ADVANCES_H

#include <cmath>
#include <fstream>
#include <iterator>

#include "image/image.hpp"

namespace tavro::image {

namespace {

// FreeType's rasteriser works in 26.6 fixed point upscaled to 24.8 inside 32-bit cells; points
// this far from the clip's corner still fit with room to spare.
constexpr double kMaxOffsetPx = 2'000'000.0;

}  // namespace

// Owns the FreeType handles together with the font data they read. FT_New_Memory_Face does not
// copy its input, so bytes must stay unchanged for as long as face lives. The metrics are in font
// units.
struct Font::Impl {
    std::vector<std::uint8_t> bytes;
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    std::int32_t ascender = 0;
    std::int32_t descender = 0;

    // Runs before the members are destroyed, so bytes still exists while the face closes. The face
    // goes before the library that made it. The null checks matter because load can drop an Impl
    // that is only partly set up.
    ~Impl() {
        if (face != nullptr) {
            FT_Done_Face(face);
        }
        if (library != nullptr) {
            FT_Done_FreeType(library);
        }
    }
};

Font::Font(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Font::Font(Font&&) noexcept = default;
Font& Font::operator=(Font&&) noexcept = default;
// The move operations and destructor are defaulted here, where Impl is complete, because
// unique_ptr needs the full type to delete it.
Font::~Font() = default;

// Each early return destroys impl, which releases whatever FreeType objects were created up to
// then. The caller's span may go away after the call, since the bytes are copied first.
std::expected<Font, FontError> Font::load(std::span<const std::uint8_t> bytes) {
    auto impl = std::make_unique<Impl>();
    impl->bytes.assign(bytes.begin(), bytes.end());
    if (FT_Init_FreeType(&impl->library) != 0) {
        return std::unexpected(FontError{"FreeType could not start"});
    }
    // Opens face 0, so a font collection yields its first font.
    if (impl->bytes.empty() ||
        FT_New_Memory_Face(impl->library, impl->bytes.data(),
                           static_cast<FT_Long>(impl->bytes.size()), 0, &impl->face) != 0) {
        return std::unexpected(FontError{"not a font file FreeType can read"});
    }
    if (!FT_IS_SCALABLE(impl->face) || impl->face->units_per_EM == 0) {
        return std::unexpected(FontError{"the font has no scalable outlines"});
    }
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(impl->face, FT_SFNT_OS2));
    const auto* hhea =
        static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(impl->face, FT_SFNT_HHEA));
    constexpr FT_UShort kUseTypoMetrics = 1U << 7;
    // Chooses one source for both metrics, so they stay a matching pair: the OS/2 typographic
    // values if the font asks for them through bit 7 of fsSelection, else hhea, else FreeType's
    // own figures. FreeType marks an absent OS/2 table with version 0xFFFF, so a non-null pointer
    // is not enough.
    if (os2 != nullptr && os2->version != 0xFFFF && (os2->fsSelection & kUseTypoMetrics) != 0) {
        impl->ascender = os2->sTypoAscender;
        impl->descender = os2->sTypoDescender;
    } else if (hhea != nullptr) {
        impl->ascender = hhea->Ascender;
        impl->descender = hhea->Descender;
    } else {
        impl->ascender = impl->face->ascender;
        impl->descender = impl->face->descender;
    }
    return Font(std::move(impl));
}

std::expected<Font, FontError> Font::load_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(FontError{"cannot open " + path.string()});
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::unexpected(FontError{"cannot read " + path.string()});
    }
    return load(bytes);
}

std::uint16_t Font::units_per_em() const {
    return impl_->face->units_per_EM;
}
std::int32_t Font::ascender() const {
    return impl_->ascender;
}
std::int32_t Font::descender() const {
    return impl_->descender;
}

// Gives 0, the missing-glyph index, for a character the font does not map.
std::uint32_t Font::glyph_index(char32_t character) const {
    return FT_Get_Char_Index(impl_->face, static_cast<FT_ULong>(character));
}

std::int32_t Font::advance(std::uint32_t glyph) const {
    FT_Fixed advance = 0;
    // With FT_LOAD_NO_SCALE the advance comes back in font units, not 16.16 pixels, so the caller
    // applies the scale. A failed lookup gives 0, which looks the same as a glyph of zero width.
    if (FT_Get_Advance(impl_->face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING, &advance) != 0) {
        return 0;
    }
    return static_cast<std::int32_t>(advance);
}

// Loads the unscaled outline, places its points in pixels, cuts the bounding box to the clip and
// renders just that part. An empty result covers glyphs without ink, such as a space, and glyphs
// wholly outside the clip as well as failures. Though const, it overwrites the face's single glyph
// slot, so calls on one Font must not overlap.
std::optional<GlyphCoverage> Font::rasterise(std::uint32_t glyph, float scale, float origin_x,
                                             float origin_y, const ClipRect& clip) const {
    FT_Face face = impl_->face;
    if (!std::isfinite(scale) || !std::isfinite(origin_x) || !std::isfinite(origin_y)) {
        return std::nullopt;
    }
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) !=
        0) {
        return std::nullopt;
    }
    const FT_GlyphSlot slot = face->glyph;
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_points <= 0 ||
        slot->outline.n_contours <= 0) {
        return std::nullopt;
    }
    const FT_Outline& source = slot->outline;
    const auto count = static_cast<std::size_t>(source.n_points);

    // Pixel positions of the points, y downward, and their bounding box.
    std::vector<double> xs(count);
    std::vector<double> ys(count);
    // The box spans off-curve control points too. A curve stays within the hull of its control
    // points, so the box may exceed the ink but never cuts it.
    double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
    for (std::size_t i = 0; i < count; ++i) {
        xs[i] = double{origin_x} + double(source.points[i].x) * double{scale};
        // Font y grows upward, hence the minus: with origin_y 100 and scale 0.02, a point at y 700
        // lands at 86.
        ys[i] = double{origin_y} - double(source.points[i].y) * double{scale};
        min_x = std::fmin(min_x, xs[i]);
        max_x = std::fmax(max_x, xs[i]);
        min_y = std::fmin(min_y, ys[i]);
        max_y = std::fmax(max_y, ys[i]);
    }
    if (!std::isfinite(min_x) || !std::isfinite(max_x) || !std::isfinite(min_y) ||
        !std::isfinite(max_y)) {
        return std::nullopt;
    }
    // Widens to whole pixels: an extent of 3.2 to 7.5 becomes 3 to 8, five pixels wide.
    const double box_left = std::floor(min_x);
    const double box_top = std::floor(min_y);
    const double box_right = std::ceil(max_x);
    const double box_bottom = std::ceil(max_y);

    // The part of the box inside the clip.
    const double left = std::fmax(box_left, double(clip.left));
    const double top = std::fmax(box_top, double(clip.top));
    const double right = std::fmin(box_right, double(clip.right));
    const double bottom = std::fmin(box_bottom, double(clip.bottom));
    if (!(left < right) || !(top < bottom)) {
        return std::nullopt;
    }
    const double width = right - left;
    const double height = bottom - top;
    // Tested while still in double, because the casts below to 32-bit sizes and to the int pitch
    // would not be valid for larger values.
    if (width > double(INT32_MAX) || height > double(INT32_MAX) ||
        width * height > double(SIZE_MAX / 2)) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < count; ++i) {
        // The clip shortens the bitmap but not the outline, so points may lie far outside it; this
        // bounds them before the fixed-point conversion.
        if (std::fabs(xs[i] - left) > kMaxOffsetPx || std::fabs(bottom - ys[i]) > kMaxOffsetPx) {
            return std::nullopt;
        }
    }

    // The outline in 26.6 pixels, y upward, origin at the bottom-left of the cut box.
    std::vector<FT_Vector> points(count);
    for (std::size_t i = 0; i < count; ++i) {
        points[i].x = static_cast<FT_Pos>(std::llround((xs[i] - left) * 64.0));
        // Measured up from the bottom edge: with bottom 20 and a point at 17.5, the result is 2.5
        // * 64 = 160.
        points[i].y = static_cast<FT_Pos>(std::llround((bottom - ys[i]) * 64.0));
    }
    // A shallow copy: contours and tags still belong to the glyph slot and only the points are
    // replaced. No other glyph may be loaded on this face until rendering is done.
    FT_Outline outline = source;
    outline.points = points.data();

    GlyphCoverage result;
    result.left = static_cast<std::int64_t>(left);
    result.top = static_cast<std::int64_t>(top);
    result.width = static_cast<std::uint32_t>(width);
    result.height = static_cast<std::uint32_t>(height);
    std::vector<unsigned char> gray(std::size_t{result.width} * result.height, 0);

    FT_Bitmap target{};
    target.rows = result.height;
    target.width = result.width;
    // A positive pitch puts the top row first in the buffer, so row 0 corresponds to result.top
    // although the outline's y points upward.
    target.pitch = static_cast<int>(result.width);
    target.buffer = gray.data();
    target.num_grays = 256;
    target.pixel_mode = FT_PIXEL_MODE_GRAY;
    FT_Raster_Params params{};
    params.target = &target;
    params.source = &outline;
    params.flags = FT_RASTER_FLAG_AA;
    if (FT_Outline_Render(impl_->library, &outline, &params) != 0) {
        return std::nullopt;
    }
    result.coverage.resize(gray.size());
    for (std::size_t i = 0; i < gray.size(); ++i) {
        result.coverage[i] = float(gray[i]) / 255.0f;
    }
    return result;
}

}  // namespace tavro::image

#pragma once
// Flattening: decode a screenshot, draw the shapes in order, cut out the crop and encode
// the result as an 8-bit RGBA PNG. A pure function of its inputs.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "image/image.hpp"

#include "markup/canvas.hpp"
#include "markup/document.hpp"

namespace markup {

struct Markup {
    std::vector<Shape> shapes;
    std::optional<Crop> crop;
};

struct FlattenError {
    struct Decode {
        tavro::image::DecodeError error;
    };
    struct Encode {
        tavro::image::EncodeError error;
    };
    struct EmptyCrop {};
    // The shapes would cost more than the drawing budget (kDrawBudget).
    struct TooMuchDrawing {};
    std::variant<Decode, Encode, EmptyCrop, TooMuchDrawing> variant;

    // "the screenshot could not be decoded", "the flattened image could not be encoded",
    // "the crop selects nothing", "the markup needs too much drawing".
    std::string text() const;
};

// The work of drawing, in units of about one pixel written: a row visited, a step of a
// line's walk, an ellipse point evaluated and a glyph pixel rasterised cost the units
// below. One call of flatten draws at most kDrawBudget units (a fraction of a second):
// more fails before anything is drawn, so no document can hold the caller for long.
inline constexpr Wide kRowCost = 32;
inline constexpr Wide kStepCost = 4;
inline constexpr Wide kPointCost = 128;
inline constexpr Wide kGlyphPixelCost = 4;
inline constexpr Wide kDrawBudget = Wide(1) << 30;

// True when the shape replaces every pixel of the canvas: what was drawn before it cannot
// show.
bool covers_canvas(const Canvas& canvas, const Shape& shape, const Extent& extent);

// An upper bound of the work of drawing one shape (a step with its number).
Wide shape_cost(const Canvas& canvas, const Shape& shape, const Extent& extent,
                std::uint32_t step_number);

struct DrawPlan {
    std::size_t first = 0;           // the last shape that covers the canvas, or 0
    std::uint32_t steps_before = 0;  // steps before it (they keep their numbers)
    Wide cost = 0;                   // the work from `first` on, capped at kDrawBudget + 1
};

// Where drawing may start without changing the result, and what it costs from there.
DrawPlan plan_drawing(const Canvas& canvas, std::span<const Shape> shapes);

// The image file (any format the signature table knows) decoded to a canvas. Images whose
// header declares more than 64 megapixels are refused before anything is allocated.
std::expected<Canvas, tavro::image::DecodeError> decode_canvas(
    std::span<const std::uint8_t> source);

// Columns x0 .. x0 + w - 1 and rows y0 .. y0 + h - 1 of the canvas, the edges rounded from
// the crop's fractions; nothing when the crop selects no whole pixel.
std::expected<Canvas, FlattenError::EmptyCrop> crop_canvas(const Canvas& canvas, const Crop& crop);

std::expected<std::vector<std::uint8_t>, tavro::image::EncodeError> encode_png(
    const Canvas& canvas);

// Draws every shape in list order onto the canvas (steps numbered from 1); shapes that a
// later cover of the whole canvas hides are left out.
void draw_shapes(Canvas& canvas, std::span<const Shape> shapes);

std::expected<std::vector<std::uint8_t>, FlattenError> flatten(std::span<const std::uint8_t> source,
                                                               const Markup& markup);

}  // namespace markup

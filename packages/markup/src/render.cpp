/*
 * Turns encoded screenshot bytes and a markup description into PNG bytes. flatten decodes the
 * source into a canvas, plans the drawing and refuses a plan over the budget, then draws, crops
 * and encodes in that order. Because the crop comes after the drawing, shape and crop fractions
 * both refer to the full decoded image. draw_shapes runs the same planning and drawing on a canvas
 * the caller already holds. Failures come back as expected values, and a failing stage ends the
 * work before the next one.
 */
#include <algorithm>
#include <cstring>

#include "base/overloaded.hpp"
#include "base/try.hpp"
#include "markup/render.hpp"
#include "markup/step.hpp"

namespace markup {

namespace image = tavro::image;

std::expected<Canvas, image::DecodeError> decode_canvas(std::span<const std::uint8_t> source) {
    image::DecodeLimits limits;
    limits.max_pixels = 64'000'000;
    limits.max_alloc_bytes = 536'870'912;
    TAVRO_TRY(auto decoded, image::decode_rgba8(source, limits));
    return Canvas{decoded.width, decoded.height, std::move(decoded.pixels)};
}

std::expected<Canvas, FlattenError::EmptyCrop> crop_canvas(const Canvas& canvas, const Crop& crop) {
    const double W = canvas.width, H = canvas.height;
    // Edges are rounded first and the size is their difference, so two crops that share an edge
    // meet without gap or overlap.
    std::int64_t x0 = px_round(double(crop.top_left.x) * W);
    std::int64_t y0 = px_round(double(crop.top_left.y) * H);
    std::int64_t x1 = px_round(double(crop.bottom_right.x) * W);
    std::int64_t y1 = px_round(double(crop.bottom_right.y) * H);
    std::int64_t w = x1 - x0, h = y1 - y0;
    // Tested after rounding, so a thin crop can be empty: 0.501 to 0.504 of 100 pixels gives 50
    // and 50.
    if (w <= 0 || h <= 0) return std::unexpected(FlattenError::EmptyCrop{});
    x0 = std::min<std::int64_t>(x0, canvas.width);
    y0 = std::min<std::int64_t>(y0, canvas.height);
    w = std::min<std::int64_t>(w, canvas.width - x0);
    h = std::min<std::int64_t>(h, canvas.height - y0);
    Canvas out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}};
    out.pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    for (std::int64_t row = 0; row < h; ++row) {
        // The two strides differ: with a canvas 10 wide, x0 = 2 and y0 = 1, the first source byte
        // is (1 * 10 + 2) * 4 = 48.
        const std::uint8_t* from =
            canvas.pixels.data() +
            (static_cast<std::size_t>(y0 + row) * canvas.width + static_cast<std::size_t>(x0)) * 4;
        std::memcpy(out.pixels.data() + static_cast<std::size_t>(row) * out.width * 4, from,
                    static_cast<std::size_t>(w) * 4);
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, image::EncodeError> encode_png(const Canvas& canvas) {
    return image::encode_png_rgba8(canvas.width, canvas.height, canvas.pixels);
}

namespace {

void draw_from(Canvas& canvas, std::span<const Shape> shapes, std::uint32_t steps) {
    const Extent extent = Extent::of(canvas);
    // The font is read at the first step and kept for the rest of the call.
    std::optional<std::expected<image::Font, image::FontError>> font;
    for (const Shape& shape : shapes) {
        switch (shape.kind) {
            case ShapeKind::Arrow:
                draw_arrow(canvas, shape, extent);
                break;
            case ShapeKind::Box:
                draw_box(canvas, shape, extent);
                break;
            case ShapeKind::Ellipse:
                draw_ellipse(canvas, shape, extent);
                break;
            case ShapeKind::Line:
                draw_line(canvas, shape, extent);
                break;
            case ShapeKind::Step: {
                // The counter comes in as the number of steps before this span, so a start of 2
                // makes the next number 3.
                ++steps;
                // A failed load is kept too, so it is not tried again; draw_step then gets a null
                // font and paints the disc alone.
                if (!font) font = image::Font::load(step_font_bytes());
                draw_step(canvas, shape, steps, extent, *font ? &**font : nullptr);
                break;
            }
            case ShapeKind::Redact:
                fill_redaction(canvas, shape, extent);
                break;
        }
    }
}

}  // namespace

void draw_shapes(Canvas& canvas, std::span<const Shape> shapes) {
    const DrawPlan plan = plan_drawing(canvas, shapes);
    draw_from(canvas, shapes.subspan(plan.first), plan.steps_before);
}

std::string FlattenError::text() const {
    // visit compiles only with a handler for each alternative. The stored decode or encode error
    // is not part of the text.
    return std::visit(
        tavro::Overloaded{
            [](const Decode&) -> std::string { return "the screenshot could not be decoded"; },
            [](const Encode&) -> std::string { return "the flattened image could not be encoded"; },
            [](const EmptyCrop&) -> std::string { return "the crop selects nothing"; },
            [](const TooMuchDrawing&) -> std::string {
                return "the markup needs too much drawing";
            },
        },
        variant);
}

std::expected<std::vector<std::uint8_t>, FlattenError> flatten(std::span<const std::uint8_t> source,
                                                               const Markup& markup) {
    auto canvas = decode_canvas(source);
    if (!canvas)
        return std::unexpected(FlattenError{FlattenError::Decode{std::move(canvas.error())}});
    const DrawPlan plan = plan_drawing(*canvas, markup.shapes);
    // Checked before any pixel is drawn; a cost equal to the budget passes.
    if (plan.cost > kDrawBudget)
        return std::unexpected(FlattenError{FlattenError::TooMuchDrawing{}});
    draw_from(*canvas, std::span(markup.shapes).subspan(plan.first), plan.steps_before);
    // cropped is declared outside the branch below so that result still points at a live canvas
    // when the encoder reads it.
    const Canvas* result = &*canvas;
    std::optional<Canvas> cropped;
    if (markup.crop) {
        auto c = crop_canvas(*canvas, *markup.crop);
        if (!c) return std::unexpected(FlattenError{FlattenError::EmptyCrop{}});
        cropped = std::move(*c);
        result = &*cropped;
    }
    auto png = encode_png(*result);
    if (!png) return std::unexpected(FlattenError{FlattenError::Encode{std::move(png.error())}});
    return std::move(*png);
}

}  // namespace markup

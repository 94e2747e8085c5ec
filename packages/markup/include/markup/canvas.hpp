#pragma once
// The drawing layer: the RGBA canvas, clipped pixel writes, the stroke rule, the square
// brush, thick lines and the shapes drawn with them. Every write replaces the pixel.

#include <cstdint>
#include <vector>

#include "markup/document.hpp"

namespace markup {

// Wide enough for any difference or sum of two 64-bit pixel positions.
__extension__ typedef __int128 Wide;

// W x H pixels, rows top to bottom, four bytes per pixel in the order R, G, B, A.
struct Canvas {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

inline constexpr Colour kRedactionColour{16, 16, 18, 255};

// The quantities every shape needs: W, H and the short side min(W, H).
struct Extent {
    double w = 0;
    double h = 0;
    double short_side = 0;
    static Extent of(const Canvas& canvas);
};

// Rounds to the nearest integer, halves away from zero; saturates, NaN gives 0.
std::int64_t px_round(double v);

void put_clipped(Canvas& canvas, std::int64_t x, std::int64_t y, Colour colour);

// The stroke width in pixels: px_round(width x short side), at least 1.
std::int64_t stroke_px(float width, double short_side);

// A square brush of 2 x (stroke / 2) + 1 pixels on a side stamped on every point of the
// line from (x0, y0) to (x1, y1), both ends included, drawn as one span per canvas row: the work is
// bounded by the canvas when the line starts within [0, W] x [0, H], as the lines of every shape
// do.
void draw_thick_line(Canvas& canvas, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                     std::int64_t y1, Colour colour, std::int64_t stroke);

void draw_arrow(Canvas& canvas, const Shape& shape, const Extent& extent);
void draw_line(Canvas& canvas, const Shape& shape, const Extent& extent);
void draw_box(Canvas& canvas, const Shape& shape, const Extent& extent);
void draw_ellipse(Canvas& canvas, const Shape& shape, const Extent& extent);
void fill_redaction(Canvas& canvas, const Shape& shape, const Extent& extent);

// The clipped rectangle [x0, x1] x [y0, y1], both ends inclusive.
void fill_rect_clipped(Canvas& canvas, Wide x0, Wide y0, Wide x1, Wide y1, Colour colour);

}  // namespace markup

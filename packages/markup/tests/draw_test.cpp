// The drawing primitives: the span-by-span and clipped forms write exactly the pixels of the
// plain per-stamp rules (written out here), and the sizes the rules give.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "markup/canvas.hpp"
#include "markup/step.hpp"

namespace {

using markup::Canvas;
using markup::Colour;
using markup::Shape;
using markup::ShapeKind;

// Fills the canvas with a repeating byte pattern instead of one flat colour, so that a pixel
// written by mistake or left out shows up in the comparison. Two canvases of the same size start
// out identical.
Canvas blank(std::uint32_t w, std::uint32_t h) {
    Canvas c{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 0)};
    for (std::size_t i = 0; i < c.pixels.size(); ++i) c.pixels[i] = std::uint8_t(i * 7 % 251);
    return c;
}

// The rules stamp by stamp, every pixel through put_clipped.
// The loops skip offsets whose pixel lies off the canvas, which put_clipped would skip too.
void ref_brush(Canvas& c, std::int64_t cx, std::int64_t cy, std::int64_t stroke, Colour col) {
    // This is stroke / 2 rounded down, also for negative strokes. The brush runs from -half to
    // half, so strokes 2 and 3 both cover three pixels and stroke 0 covers one. Stroke -1 gives
    // half = -1, which leaves the loops empty.
    std::int64_t half = stroke >= 0 ? stroke / 2 : -((-stroke + 1) / 2);
    // The bounds reach one row or column past each edge, so put_clipped still gets pixels to
    // refuse.
    std::int64_t oy0 = std::max(-half, -cy - 1), oy1 = std::min(half, std::int64_t(c.height) - cy);
    std::int64_t ox0 = std::max(-half, -cx - 1), ox1 = std::min(half, std::int64_t(c.width) - cx);
    for (std::int64_t oy = oy0; oy <= oy1; ++oy)
        for (std::int64_t ox = ox0; ox <= ox1; ++ox) markup::put_clipped(c, cx + ox, cy + oy, col);
}

void ref_line(Canvas& c, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
              Colour col, std::int64_t stroke) {
    // Bresenham's walk with a single error term. From (0, 0) to (2, 1) it starts with err = 1 and
    // visits (0, 0), (1, 1) and (2, 1).
    std::int64_t dx = std::abs(x1 - x0), ady = std::abs(y1 - y0);
    std::int64_t sx = x1 > x0 ? 1 : -1, sy = y1 > y0 ? 1 : -1, err = dx - ady, x = x0, y = y0;
    while (true) {
        ref_brush(c, x, y, stroke, col);
        // Tested after the stamp, so a line whose ends coincide still gets one.
        if (x == x1 && y == y1) return;
        // Both tests below use this value from before either step, so one round can move in x and
        // in y. Testing the updated err instead would give a different path.
        std::int64_t e2 = 2 * err;
        if (e2 >= -ady) {
            err -= ady;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

void ref_ellipse(Canvas& c, const Shape& s, const markup::Extent& e) {
    // Sorting the corners here makes the result independent of the order in which they were given.
    float l = std::fmin(s.a.x, s.b.x), t = std::fmin(s.a.y, s.b.y);
    float r = std::fmax(s.a.x, s.b.x), b = std::fmax(s.a.y, s.b.y);
    double lx = l * e.w, ty = t * e.h, rxe = r * e.w, by = b * e.h;
    double rx = (rxe - lx) * 0.5, ry = (by - ty) * 0.5, cx = (lx + rxe) * 0.5, cy = (ty + by) * 0.5;
    // Eight stamps per pixel of the larger radius, but at least 64: a radius of 100 gives 800
    // stamps, a radius of 5 gives 64.
    auto n = std::uint32_t(std::max(8.0 * std::max(std::fabs(rx), std::fabs(ry)), 64.0));
    std::int64_t stroke = markup::stroke_px(s.width, e.short_side);
    for (std::uint32_t i = 0; i < n; ++i) {
        double a = (double(i) / double(n)) * (2.0 * std::numbers::pi);
        // The comparison with draw_ellipse is exact, and a last-bit difference near a half can
        // move a stamp by a pixel. The fma form is therefore part of the rule and not a matter of
        // speed.
        ref_brush(c, markup::px_round(std::fma(rx, std::cos(a), cx)),
                  markup::px_round(std::fma(ry, std::sin(a), cy)), stroke, s.colour);
    }
}

// Counts pixels, not bytes, and expects both canvases to have the same size.
std::size_t differing(const Canvas& a, const Canvas& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.pixels.size(); i += 4)
        n += std::memcmp(&a.pixels[i], &b.pixels[i], 4) != 0;
    return n;
}

TEST(DrawThickLine, WritesThePixelsOfEveryStamp) {
    // The fixed seed repeats the same rounds on each run, and the failure message prints the
    // inputs of the round that broke.
    std::mt19937 rng(7);
    const Colour col{1, 2, 3, 255};
    for (int round = 0; round < 3000; ++round) {
        std::uint32_t w = 1 + rng() % 29, h = 1 + rng() % 23;
        // Gives values from -(size + 4) to 2 * size + 4, so for size 10 from -14 to 24. Lines can
        // thus end on the canvas or off it on either side.
        auto coord = [&](std::uint32_t size) {
            return std::int64_t(rng() % (3 * size + 9)) - std::int64_t(size + 4);
        };
        // Starts on [0, W] x [0, H] as every shape's lines do; ends anywhere near.
        std::int64_t x0 = rng() % (w + 1), y0 = rng() % (h + 1);
        std::int64_t x1 = coord(w), y1 = coord(h);
        // Strokes run from -1 to 10 and so include the empty brush. Every seventh round draws from
        // 0 to 79 instead, which can cover the whole canvas.
        std::int64_t stroke = std::int64_t(rng() % 12) - 1;
        if (round % 7 == 0) stroke = std::int64_t(rng() % 80);
        Canvas a = blank(w, h), b = blank(w, h);
        markup::draw_thick_line(a, x0, y0, x1, y1, col, stroke);
        ref_line(b, x0, y0, x1, y1, col, stroke);
        ASSERT_EQ(differing(a, b), 0u) << w << "x" << h << " (" << x0 << "," << y0 << ")-(" << x1
                                       << "," << y1 << ") stroke " << stroke;
    }
}

TEST(DrawThickLine, FarEndsAndHugeStrokesStayBounded) {
    const Colour col{9, 9, 9, 255};
    Canvas a = blank(40, 30);
    // The end of a barb of an enormous arrow: the walk leaves the canvas and stops there.
    markup::draw_thick_line(a, 20, 15, INT64_MAX, INT64_MIN + 1, col, 3);
    Canvas b = blank(40, 30);
    // The reference visits each point, so it gets a nearer end. Sixty diagonal steps from (20, 15)
    // lead well outside a canvas of 40 x 30.
    ref_line(b, 20, 15, 20 + 60, 15 - 60, col, 3);  // same direction, same pixels on canvas
    EXPECT_EQ(differing(a, b), 0u);
    Canvas c = blank(40, 30);
    // The first stamp alone already covers the canvas, so each pixel must have the colour.
    markup::draw_thick_line(c, 0, 0, INT64_MAX, INT64_MAX, col, INT64_MAX);
    for (std::size_t i = 0; i < c.pixels.size(); i += 4) ASSERT_EQ(c.pixels[i], 9);
}

TEST(DrawEllipse, WritesThePixelsOfEveryStamp) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0, 1);
    for (int round = 0; round < 400; ++round) {
        std::uint32_t w = 1 + rng() % 40, h = 1 + rng() % 30;
        Canvas a = blank(w, h), b = blank(w, h);
        // Values in a braced list are evaluated from left to right, which keeps the random draws
        // in a fixed order. Every third round allows widths up to 1.5 times the short side, the
        // others up to 0.3.
        Shape s{ShapeKind::Ellipse,
                {200, 100, 50, 255},
                unit(rng) * (round % 3 ? 0.3f : 1.5f),
                {unit(rng), unit(rng)},
                {unit(rng), unit(rng)}};
        auto e = markup::Extent::of(a);
        markup::draw_ellipse(a, s, e);
        ref_ellipse(b, s, e);
        ASSERT_EQ(differing(a, b), 0u) << w << "x" << h << " width " << s.width;
    }
}

// Long rows and columns of stamps: flat, tall and large ellipses whose runs span many
// points, against stamping every point.
TEST(DrawEllipse, LongRunsMatchEveryStamp) {
    struct Case {
        std::uint32_t w, h;
        float width;
    };
    // On the 20000 x 1 canvas the full ellipse has a radius of 10000 and so 80000 stamps, which
    // all fall on a few rows. The widths range from a single pixel to more than the short side.
    const Case cases[] = {{20000, 1, 0.0f},  {1, 20000, 3.0f}, {3000, 4, 0.0f},   {4, 3000, 0.5f},
                          {2500, 7, 1.0f},   {900, 700, 0.0f}, {900, 700, 0.01f}, {640, 480, 0.04f},
                          {1023, 257, 0.1f}, {61, 2049, 0.02f}};
    std::mt19937 rng(19);
    std::uniform_real_distribution<float> unit(0, 1);
    for (const Case& k : cases) {
        for (int round = 0; round < 4; ++round) {
            // Round 0 spans the full canvas, rounds 1 and 2 use random corners, and round 3
            // flattens a random ellipse.
            Shape s{ShapeKind::Ellipse, {200, 100, 50, 255}, k.width, {0, 0}, {1, 1}};
            if (round > 0) s.a = {unit(rng), unit(rng)}, s.b = {unit(rng), unit(rng)};
            if (round == 3) s.a.y = s.b.y;  // a flat ellipse: a run along one row
            Canvas a = blank(k.w, k.h), b = blank(k.w, k.h);
            auto e = markup::Extent::of(a);
            markup::draw_ellipse(a, s, e);
            ref_ellipse(b, s, e);
            ASSERT_EQ(differing(a, b), 0u)
                << k.w << "x" << k.h << " width " << k.width << " round " << round;
        }
    }
}

TEST(DrawThickLine, LongLinesMatchEveryStamp) {
    std::mt19937 rng(23);
    const Colour col{4, 5, 6, 255};
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
        {5000, 1}, {1, 5000}, {3000, 40}, {40, 3000}, {800, 600}};
    for (auto [w, h] : sizes) {
        for (int round = 0; round < 12; ++round) {
            // Both ends may equal w or h, one past the last pixel, because a fraction of 1 scales
            // to exactly that.
            std::int64_t x0 = rng() % (w + 1), y0 = rng() % (h + 1);
            std::int64_t x1 = rng() % (w + 1), y1 = rng() % (h + 1);
            // Strokes run from 0 to 8, with 40 added in every fourth round so that broad lines are
            // covered too.
            std::int64_t stroke = std::int64_t(rng() % 9) + (round % 4 == 0 ? 40 : 0);
            Canvas a = blank(w, h), b = blank(w, h);
            markup::draw_thick_line(a, x0, y0, x1, y1, col, stroke);
            ref_line(b, x0, y0, x1, y1, col, stroke);
            ASSERT_EQ(differing(a, b), 0u) << w << "x" << h << " (" << x0 << "," << y0 << ")-("
                                           << x1 << "," << y1 << ") stroke " << stroke;
        }
    }
}

TEST(Strokes, FollowTheStrokeRule) {
    EXPECT_EQ(markup::stroke_px(0, 500), 1);
    EXPECT_EQ(markup::stroke_px(-3, 500), 1);
    // 0.0009 * 500 is 0.45 and rounds to 0, which is then raised to 1, while 0.004 * 500 gives 2.
    EXPECT_EQ(markup::stroke_px(0.0009f, 500), 1);
    EXPECT_EQ(markup::stroke_px(0.004f, 500), 2);
    // Halves round away from zero. NaN becomes 0 and values out of range stop at the integer
    // limits, so the drawing code can pass on extreme sizes without an undefined conversion.
    EXPECT_EQ(markup::px_round(2.5), 3);
    EXPECT_EQ(markup::px_round(-2.5), -3);
    EXPECT_EQ(markup::px_round(12.5), 13);
    EXPECT_EQ(markup::px_round(NAN), 0);
    EXPECT_EQ(markup::px_round(1e300), INT64_MAX);
    EXPECT_EQ(markup::px_round(-INFINITY), INT64_MIN);

    // A vertical line on 1000 x 500: width 0 is one column, 0.004 (2 pixels) is three.
    for (auto [width, columns] : {std::pair{0.0f, 1}, std::pair{0.004f, 3}}) {
        Canvas c{1000, 500, std::vector<std::uint8_t>(1000 * 500 * 4, 0)};
        Shape s{ShapeKind::Line, {255, 255, 255, 255}, width, {0.5f, 0.2f}, {0.5f, 0.8f}};
        markup::draw_line(c, s, markup::Extent::of(c));
        int n = 0;
        // Row 250 lies in the middle of the line, which runs from row 100 to row 400, so the end
        // stamps do not affect the count.
        for (int x = 0; x < 1000; ++x) n += c.pixels[(250 * 1000 + x) * 4] == 255;
        EXPECT_EQ(n, columns) << width;
    }
}

TEST(DrawBox, BordersLieInsideAndLoseTheFarEdgesAtTheImageBorder) {
    Canvas c{20, 10, std::vector<std::uint8_t>(20 * 10 * 4, 0)};
    // s = 2 on a short side of 10.
    Shape s{ShapeKind::Box, {255, 0, 0, 255}, 0.2f, {1, 1}, {0, 0}};
    // The box reaches to x = 20 and y = 10, one past the last pixel. Its right border takes
    // columns 19 and 20, of which only 19 is on the canvas; the bottom border loses row 10 in the
    // same way.
    markup::draw_box(c, s, markup::Extent::of(c));
    auto red = [&](int x, int y) { return c.pixels[(y * 20 + x) * 4] == 255; };
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 20; ++x) {
            bool want = x <= 1 || y <= 1 || x >= 19 || y >= 9;  // left/top 2, right/bottom 1
            EXPECT_EQ(red(x, y), want) << x << "," << y;
        }
    }
}

TEST(FillRedaction, CoversEveryPixelAlphaIncluded) {
    Canvas c = blank(13, 7);
    // The shape sets no colour and a width of 0, yet the fill must be the fixed opaque colour
    // checked below. The corners are given in reverse as well.
    Shape s{ShapeKind::Redact, {}, 0, {1, 1}, {0, 0}};
    markup::fill_redaction(c, s, markup::Extent::of(c));
    for (std::size_t i = 0; i < c.pixels.size(); i += 4) {
        ASSERT_EQ(c.pixels[i], 16);
        ASSERT_EQ(c.pixels[i + 1], 16);
        ASSERT_EQ(c.pixels[i + 2], 18);
        ASSERT_EQ(c.pixels[i + 3], 255);
    }
}

TEST(Steps, DiscAndTextColour) {
    const Colour black{0, 0, 0, 255}, white{255, 255, 255, 255};
    EXPECT_EQ(markup::contrast_text_colour({255, 59, 48, 255}), white);
    EXPECT_EQ(markup::contrast_text_colour({255, 255, 255, 255}), black);
    // Greys on both sides of the threshold: 140 still takes white text and 141 takes black. Their
    // alpha of 0 has no influence.
    EXPECT_EQ(markup::contrast_text_colour({140, 140, 140, 0}), white);
    EXPECT_EQ(markup::contrast_text_colour({141, 141, 141, 0}), black);
    EXPECT_EQ(markup::contrast_text_colour({0x34, 0xC7, 0x59, 255}), black);

    // 800 x 600, size 0.05: r = 30 around the rounded centre; without a font, the disc alone.
    Canvas c{800, 600, std::vector<std::uint8_t>(800 * 600 * 4, 0)};
    Shape s{ShapeKind::Step, {10, 20, 30, 255}, 0.05f, {0.5f, 0.5f}, {}};
    markup::draw_step(c, s, 1, markup::Extent::of(c), nullptr);
    for (int y = 0; y < 600; ++y) {
        for (int x = 0; x < 800; ++x) {
            int dx = x - 400, dy = y - 300;
            // As a float, 0.05 lies slightly above its decimal value, so r * r does not fall below
            // 900 and points exactly on the circle count as inside.
            bool in = dx * dx + dy * dy <= 900;
            ASSERT_EQ(c.pixels[(y * 800 + x) * 4] == 10, in) << x << "," << y;
        }
    }
    // Size 0 still gives a radius of 10; a huge size covers the canvas without running long.
    Canvas d{50, 40, std::vector<std::uint8_t>(50 * 40 * 4, 0)};
    markup::draw_step(d, Shape{ShapeKind::Step, {1, 1, 1, 255}, 0, {0, 0}, {}}, 1,
                      markup::Extent::of(d), nullptr);
    // The centre is the top left corner, so a quarter of the disc is visible. Row 10 is its last
    // row, as 100 <= 100.
    EXPECT_EQ(d.pixels[(10 * 50) * 4], 1);
    EXPECT_EQ(d.pixels[(11 * 50) * 4], 0);
    EXPECT_EQ(d.pixels[(7 * 50 + 7) * 4], 1);  // 49 + 49 <= 100
    EXPECT_EQ(d.pixels[(8 * 50 + 7) * 4], 0);  // 64 + 49 > 100
    auto font = tavro::image::Font::load(markup::step_font_bytes());
    ASSERT_TRUE(font) << font.error().text();
    // draw_number divides by ascender minus descender, here 1984 + 494 = 2478 units. Another font
    // would change the size of the digits.
    EXPECT_EQ(font->units_per_em(), 2048);
    EXPECT_EQ(font->ascender(), 1984);
    EXPECT_EQ(font->descender(), -494);
    // The radius is about 1.2e40, far beyond any integer type, so this takes the branch of disc
    // that skips the square root. The number has ten digits. Alpha was 0 before, except under the
    // first disc, so 255 everywhere shows that the canvas is covered.
    markup::draw_step(d, Shape{ShapeKind::Step, {0, 0, 0, 255}, 3e38f, {0.5f, 0.5f}, {}},
                      4000000000u, markup::Extent::of(d), &*font);
    for (std::size_t i = 3; i < d.pixels.size(); i += 4) ASSERT_EQ(d.pixels[i], 255);
}

TEST(DrawArrow, BarbsFollowTheLongerOfFourWidthsAndATenthOfTheShaft) {
    // 100 pixels long on a 1000-pixel short side: width 0.001 gives barbs of 12 pixels,
    // width 0.01 barbs of 40, at 0.52 radians either side of the shaft, ending up-left and
    // down-left of a tip that points right.
    for (auto [width, head] : {std::pair{0.001f, 12.0}, std::pair{0.01f, 40.0}}) {
        Canvas c{1000, 1000, std::vector<std::uint8_t>(1000 * 1000 * 4, 0)};
        Shape s{ShapeKind::Arrow, {255, 255, 255, 255}, width, {0.4f, 0.5f}, {0.5f, 0.5f}};
        markup::draw_arrow(c, s, markup::Extent::of(c));
        auto lit = [&](std::int64_t x, std::int64_t y) {
            return c.pixels[std::size_t(y * 1000 + x) * 4] == 255;
        };
        for (double side : {1.0, -1.0}) {
            // The shaft points right, so the barbs lie around the angle pi. Rows grow downwards,
            // which is why side 1 ends above the shaft. For a head of 40 its end is near (465,
            // 480).
            double a = std::numbers::pi + side * 0.52;
            std::int64_t bx = markup::px_round(std::fma(head, std::cos(a), 500.0));
            std::int64_t by = markup::px_round(std::fma(head, std::sin(a), 500.0));
            EXPECT_LT(bx, 500);
            EXPECT_TRUE(side > 0 ? by < 500 : by > 500);
            EXPECT_TRUE(lit(bx, by)) << width << " " << side;
            // Nothing beyond the barb's end along its direction.
            std::int64_t fx = markup::px_round(std::fma(head + 8, std::cos(a), 500.0));
            // Eight pixels further out is clear of the brush: at width 0.01 the stroke is 10, and
            // its stamp reaches 5 pixels from the barb's end.
            std::int64_t fy = markup::px_round(std::fma(head + 8, std::sin(a), 500.0));
            EXPECT_FALSE(lit(fx, fy)) << width << " " << side;
        }
    }
    // Shorter than a pixel: the shaft alone.
    Canvas c = blank(50, 50), d = blank(50, 50);
    markup::draw_arrow(c,
                       Shape{ShapeKind::Arrow, {1, 1, 1, 255}, 0.5f, {0.5f, 0.5f}, {0.51f, 0.5f}},
                       markup::Extent::of(c));
    // 0.51 as a float times 50 is just under 25.5 and rounds to 25, so both ends coincide and one
    // stamp remains. The stroke is 0.5 * 50 = 25.
    ref_line(d, 25, 25, markup::px_round(double(0.51f) * 50), 25, {1, 1, 1, 255}, 25);
    EXPECT_EQ(differing(c, d), 0u);
}

TEST(DrawShapes, CornerOrderDoesNotMatter) {
    for (auto kind : {ShapeKind::Box, ShapeKind::Ellipse, ShapeKind::Redact}) {
        Canvas a = blank(37, 29), b = blank(37, 29);
        // The corners are bottom left and top right here, swapped in t, and top left and bottom
        // right in u. The three must draw the same pixels.
        Shape s{kind, {5, 6, 7, 255}, 0.1f, {0.2f, 0.7f}, {0.9f, 0.1f}};
        Shape t = s;
        std::swap(t.a, t.b);
        Shape u{kind, s.colour, s.width, {0.2f, 0.1f}, {0.9f, 0.7f}};
        auto e = markup::Extent::of(a);
        auto draw = [&](Canvas& c, const Shape& sh) {
            if (kind == ShapeKind::Box) markup::draw_box(c, sh, e);
            if (kind == ShapeKind::Ellipse) markup::draw_ellipse(c, sh, e);
            if (kind == ShapeKind::Redact) markup::fill_redaction(c, sh, e);
        };
        draw(a, s);
        draw(b, t);
        EXPECT_EQ(differing(a, b), 0u);
        // A new canvas is needed because a and b have already been drawn on.
        Canvas c = blank(37, 29);
        draw(c, u);
        EXPECT_EQ(differing(a, c), 0u);
    }
}

}  // namespace

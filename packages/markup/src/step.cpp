/*
 * Draws a numbered marker: a filled disc with its number on top in black or white. draw_step
 * scales the shape to pixels, disc fills the circle row by row, and draw_number rasterises the
 * digits and mixes them into the canvas. The disc has to come first, since the mixing reads the
 * pixels already there.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "markup/step.hpp"

namespace markup {

namespace image = tavro::image;

Colour contrast_text_colour(Colour c) {
    // The weights add up to 1, so a grey keeps its own value. (255, 59, 48) gives about 116 and
    // white text, (52, 199, 89) about 142.5 and black. Regrouping the sum can change the rounding
    // right at 140.
    double luma = std::fma(0.587, double(c.g), 0.299 * double(c.r)) + 0.114 * double(c.b);
    return luma > 140.0 ? Colour{0, 0, 0, 255} : Colour{255, 255, 255, 255};
}

namespace {

std::uint8_t blend(std::uint8_t text, std::uint8_t old, float a) {
    float v = std::fma(float(text), a, float(old) * (1.0f - a));
    return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
}

void disc(Canvas& canvas, double cx, double cy, double r, Colour colour) {
    const Wide icx = px_round(cx), icy = px_round(cy), ir = px_round(r);
    const Wide H = canvas.height;
    const double r2 = r * r;
    // Rows of the disc's square that lie on the canvas.
    Wide dy_lo = std::max<Wide>(-ir, -icy), dy_hi = std::min<Wide>(ir, H - 1 - icy);
    for (Wide dy = dy_lo; dy <= dy_hi; ++dy) {
        double dy2 = double(dy * dy);
        // The rounded radius can exceed r: for r = 10.6 the loop reaches dy = 11, but 121 >
        // 112.36.
        if (dy2 > r2) continue;
        // The widest |dx| with dx^2 + dy^2 <= r^2; beyond 2^40 it spans any canvas row.
        double room = r2 - dy2;
        Wide m;
        if (room > 0x1p80) {
            m = Wide(1) << 40;
        } else {
            // The square root may be off by rounding, so the loops settle m with the exact
            // comparison the disc is defined by. For r = 30 and dy = 18 the result is 24.
            m = Wide(std::floor(std::sqrt(room)));
            while (double((m + 1) * (m + 1) + dy * dy) <= r2) ++m;
            while (m >= 0 && double(m * m + dy * dy) > r2) --m;
        }
        m = std::min(m, ir);
        if (m < 0) continue;
        Wide y = icy + dy;
        Wide xa = std::max<Wide>(icx - m, 0), xb = std::min<Wide>(icx + m, Wide(canvas.width) - 1);
        if (xa <= xb) fill_rect_clipped(canvas, xa, y, xb, y, colour);
    }
}

}  // namespace

void draw_number(Canvas& canvas, const image::Font& font, std::string_view text, double cx,
                 double cy, double px, Colour text_colour) {
    const double n = double(text.size());
    // Centring assumes 0.55 * px for each character instead of adding up real advances: two digits
    // at px = 40 start 22 pixels left of cx.
    double pen = cx - (0.55 * px * n) / 2.0;
    const double top = cy - px / 2.0;
    const float baseline = static_cast<float>(top + px);
    const float span = float(font.ascender() - font.descender());
    const float scale = static_cast<float>(px) / span;
    const image::ClipRect clip{0, 0, canvas.width, canvas.height};
    for (char ch : text) {
        std::uint32_t glyph = font.glyph_index(static_cast<unsigned char>(ch));
        // Taken before rasterising, so a glyph without coverage still moves the pen.
        double next = pen + double(scale * float(font.advance(glyph)));
        auto cov = font.rasterise(glyph, scale, static_cast<float>(pen), baseline, clip);
        if (cov) {
            for (std::uint32_t j = 0; j < cov->height; ++j) {
                std::int64_t y = cov->top + j;
                if (y < 0 || y >= canvas.height) continue;
                for (std::uint32_t i = 0; i < cov->width; ++i) {
                    std::int64_t x = cov->left + i;
                    if (x < 0 || x >= canvas.width) continue;
                    float c = cov->coverage[std::size_t(j) * cov->width + i];
                    // Written as a negation so that a NaN coverage is skipped as well.
                    if (!(c > 0.01f)) continue;
                    float a = std::min(c, 1.0f);
                    std::uint8_t* p =
                        canvas.pixels.data() + (std::size_t(y) * canvas.width + std::size_t(x)) * 4;
                    p[0] = blend(text_colour.r, p[0], a);
                    p[1] = blend(text_colour.g, p[1], a);
                    p[2] = blend(text_colour.b, p[2], a);
                    p[3] = 255;
                }
            }
        }
        pen = next;
    }
}

void draw_step(Canvas& canvas, const Shape& shape, std::uint32_t number, const Extent& e,
               const image::Font* font) {
    // For a step, width holds the radius as a fraction of the short side.
    const double r = std::max(double(shape.width) * e.short_side, 10.0);
    const double cx = double(shape.a.x) * e.w, cy = double(shape.a.y) * e.h;
    disc(canvas, cx, cy, r, shape.colour);
    if (font == nullptr) return;
    draw_number(canvas, *font, std::to_string(number), cx, cy, 1.15 * r,
                contrast_text_colour(shape.colour));
}

}  // namespace markup

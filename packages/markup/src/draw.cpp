#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include <base/sat_cast.hpp>

#include "markup/canvas.hpp"

namespace markup {

namespace {

Wide floor_half(Wide v) {
    return v >= 0 ? v / 2 : -((-v + 1) / 2);
}

// Writes columns xa..xb (inclusive, already on the canvas) of row y.
void fill_span(Canvas& c, std::int64_t y, std::int64_t xa, std::int64_t xb, Colour colour) {
    const std::uint8_t px[4] = {colour.r, colour.g, colour.b, colour.a};
    std::uint8_t* p = c.pixels.data() + (static_cast<std::size_t>(y) * c.width + xa) * 4;
    const std::size_t bytes = static_cast<std::size_t>(xb - xa + 1) * 4;
    std::memcpy(p, px, 4);
    // Doubling copies of what is written so far.
    for (std::size_t done = 4; done < bytes;) {
        std::size_t n = std::min(done, bytes - done);
        std::memcpy(p + done, p, n);
        done += n;
    }
}

// The clipped span [xa, xb] of row y.
void span_clipped(Canvas& c, Wide y, Wide xa, Wide xb, Colour colour) {
    if (y < 0 || y >= c.height) return;
    xa = std::max<Wide>(xa, 0);
    xb = std::min<Wide>(xb, Wide(c.width) - 1);
    if (xa > xb) return;
    fill_span(c, static_cast<std::int64_t>(y), static_cast<std::int64_t>(xa),
              static_cast<std::int64_t>(xb), colour);
}

struct Run {
    Wide lo = 0;
    Wide hi = -1;
    bool set = false;
    void add(Wide x) {
        if (!set) {
            lo = hi = x;
            set = true;
        } else {
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
    }
};

// Stamps of one brush size on an arbitrary set of points that all lie within
// [0, W] x [0, H]: marks each point's stamp width on its row, then widens the marks
// vertically with a running count per column. Work O(marking + box area), memory one byte
// per pixel of the box (plus an int per pixel while marks are counted, when the stamps are
// too many to write out).
template <typename ForEachPoint>
void stamp_union(Canvas& c, Wide half, Wide rx0, Wide ry0, Wide rx1, Wide ry1, Wide points,
                 Colour colour, ForEachPoint&& for_each_point) {
    const Wide W = c.width, H = c.height;
    // Rows of the points and canvas columns that their stamps reach.
    Wide r0 = std::clamp<Wide>(ry0, 0, H), r1 = std::clamp<Wide>(ry1, 0, H);
    Wide c0 = std::clamp<Wide>(rx0 - half, 0, W - 1), c1 = std::clamp<Wide>(rx1 + half, 0, W - 1);
    if (r0 > r1 || c0 > c1) return;
    const std::size_t rows = static_cast<std::size_t>(r1 - r0 + 1);
    const std::size_t cols = static_cast<std::size_t>(c1 - c0 + 1);
    std::vector<std::uint8_t> marks(rows * cols, 0);
    const Wide stamp_width = std::min<Wide>(2 * half + 1, Wide(cols));
    if (points * stamp_width <= 8 * Wide(rows * cols)) {
        for_each_point([&](Wide x, Wide y) {
            if (y < r0 || y > r1) return;
            Wide a = std::max(x - half, c0), b = std::min(x + half, c1);
            if (a > b) return;
            std::memset(marks.data() + static_cast<std::size_t>(y - r0) * cols +
                            static_cast<std::size_t>(a - c0),
                        1, static_cast<std::size_t>(b - a + 1));
        });
    } else {
        std::vector<std::int32_t> diff(rows * (cols + 1), 0);
        for_each_point([&](Wide x, Wide y) {
            if (y < r0 || y > r1) return;
            Wide a = std::max(x - half, c0), b = std::min(x + half, c1);
            if (a > b) return;
            std::int32_t* row = diff.data() + static_cast<std::size_t>(y - r0) * (cols + 1);
            ++row[static_cast<std::size_t>(a - c0)];
            --row[static_cast<std::size_t>(b - c0 + 1)];
        });
        for (std::size_t r = 0; r < rows; ++r) {
            const std::int32_t* row = diff.data() + r * (cols + 1);
            std::uint8_t* out = marks.data() + r * cols;
            std::int32_t run = 0;
            for (std::size_t i = 0; i < cols; ++i) {
                run += row[i];
                out[i] = run > 0 ? 1 : 0;
            }
        }
    }
    std::vector<std::int32_t> window(cols, 0);
    auto add_row = [&](Wide r, std::int32_t sign) {
        if (r < r0 || r > r1) return;
        const std::uint8_t* row = marks.data() + static_cast<std::size_t>(r - r0) * cols;
        for (std::size_t i = 0; i < cols; ++i) window[i] += sign * row[i];
    };
    Wide y_first = std::max<Wide>(r0 - half, 0), y_last = std::min<Wide>(r1 + half, H - 1);
    for (Wide r = std::max(y_first - half, r0); r < std::min(y_first + half, r1 + 1); ++r)
        add_row(r, 1);
    for (Wide y = y_first; y <= y_last; ++y) {
        add_row(y + half, 1);
        // Covered columns in runs.
        std::size_t i = 0;
        while (i < cols) {
            if (window[i] == 0) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j + 1 < cols && window[j + 1] != 0) ++j;
            fill_span(c, static_cast<std::int64_t>(y), static_cast<std::int64_t>(c0) + i,
                      static_cast<std::int64_t>(c0) + j, colour);
            i = j + 1;
        }
        add_row(y - half, -1);
    }
}

}  // namespace

Extent Extent::of(const Canvas& canvas) {
    double w = canvas.width, h = canvas.height;
    return {w, h, std::min(w, h)};
}

std::int64_t px_round(double v) {
    return tavro::sat_cast<std::int64_t>(std::round(v));
}

void put_clipped(Canvas& canvas, std::int64_t x, std::int64_t y, Colour colour) {
    if (x < 0 || y < 0 || x >= canvas.width || y >= canvas.height) return;
    fill_span(canvas, y, x, x, colour);
}

std::int64_t stroke_px(float width, double short_side) {
    std::int64_t s = px_round(static_cast<double>(width) * short_side);
    return s < 1 ? 1 : s;
}

void fill_rect_clipped(Canvas& canvas, Wide x0, Wide y0, Wide x1, Wide y1, Colour colour) {
    y0 = std::max<Wide>(y0, 0);
    y1 = std::min<Wide>(y1, Wide(canvas.height) - 1);
    for (Wide y = y0; y <= y1; ++y) span_clipped(canvas, y, x0, x1, colour);
}

void stamp_brush(Canvas& canvas, std::int64_t cx, std::int64_t cy, std::int64_t stroke,
                 Colour colour) {
    Wide half = floor_half(stroke);
    fill_rect_clipped(canvas, Wide(cx) - half, Wide(cy) - half, Wide(cx) + half, Wide(cy) + half,
                      colour);
}

void draw_thick_line(Canvas& canvas, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                     std::int64_t y1, Colour colour, std::int64_t stroke) {
    const Wide half = floor_half(stroke);
    if (half < 0 || canvas.width == 0 || canvas.height == 0) return;
    const Wide W = canvas.width, H = canvas.height;
    // A brush at least as wide as the canvas, anywhere on [0, W] x [0, H], covers it all.
    if (half >= std::max(W, H) && x0 >= 0 && x0 <= W && y0 >= 0 && y0 <= H) {
        fill_rect_clipped(canvas, 0, 0, W - 1, H - 1, colour);
        return;
    }
    // Stamps whose centre lies outside [-half, W - 1 + half] x [-half, H - 1 + half] touch
    // nothing; the line's points inside it are one stretch of the walk.
    const Wide left = -half, right = W - 1 + half, top = -half, bottom = H - 1 + half;
    const std::size_t rows = static_cast<std::size_t>(H);
    // Per canvas row y: the x run of the walk's points on the line's row y - half (lo) and
    // y + half (hi); first and last: the runs at the ends of the stretch.
    std::vector<Run> lo_runs(rows), hi_runs(rows);
    Run first, last;
    Wide v_first = 0, v_last = 0;
    bool entered = false;

    const Wide dx = x1 > x0 ? Wide(x1) - x0 : Wide(x0) - x1;
    const Wide ady = y1 > y0 ? Wide(y1) - y0 : Wide(y0) - y1;
    const Wide sx = x1 > x0 ? 1 : -1, sy = y1 > y0 ? 1 : -1;
    Wide err = dx - ady;
    Wide x = x0, y = y0;
    while (true) {
        bool inside = x >= left && x <= right && y >= top && y <= bottom;
        if (inside) {
            if (!entered) {
                entered = true;
                v_first = v_last = y;
            }
            if (y != v_last) {
                if (v_last == v_first) first = last;
                last = Run{};
                v_last = y;
            }
            last.add(x);
            if (Wide i = y + half; i >= 0 && i < H) lo_runs[static_cast<std::size_t>(i)].add(x);
            if (Wide i = y - half; i >= 0 && i < H) hi_runs[static_cast<std::size_t>(i)].add(x);
        } else if (entered) {
            break;
        }
        if (x == x1 && y == y1) break;
        Wide e2 = 2 * err;
        if (e2 >= -ady) {
            err -= ady;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
    if (!entered) return;
    if (v_last == v_first) first = last;
    const Wide v_lo = std::min(v_first, v_last), v_hi = std::max(v_first, v_last);
    const Run& run_lo = v_first <= v_last ? first : last;
    const Run& run_hi = v_first <= v_last ? last : first;
    Wide y_begin = std::max<Wide>(v_lo - half, 0), y_end = std::min<Wide>(v_hi + half, H - 1);
    for (Wide row = y_begin; row <= y_end; ++row) {
        Wide wlo = row - half, whi = row + half;
        if (wlo > v_hi || whi < v_lo) continue;
        const Run& a = wlo >= v_lo ? lo_runs[static_cast<std::size_t>(row)] : run_lo;
        const Run& b = whi <= v_hi ? hi_runs[static_cast<std::size_t>(row)] : run_hi;
        // x moves one way along the walk: the extremes of the window are at its ends.
        Wide xa = std::min(a.lo, b.lo), xb = std::max(a.hi, b.hi);
        span_clipped(canvas, row, xa - half, xb + half, colour);
    }
}

void draw_line(Canvas& canvas, const Shape& shape, const Extent& e) {
    std::int64_t stroke = stroke_px(shape.width, e.short_side);
    draw_thick_line(canvas, px_round(double(shape.a.x) * e.w), px_round(double(shape.a.y) * e.h),
                    px_round(double(shape.b.x) * e.w), px_round(double(shape.b.y) * e.h),
                    shape.colour, stroke);
}

void draw_arrow(Canvas& canvas, const Shape& shape, const Extent& e) {
    double x0 = double(shape.a.x) * e.w, y0 = double(shape.a.y) * e.h;
    double x1 = double(shape.b.x) * e.w, y1 = double(shape.b.y) * e.h;
    double w = double(shape.width) * e.short_side;
    std::int64_t stroke = stroke_px(shape.width, e.short_side);
    std::int64_t tip_x = px_round(x1), tip_y = px_round(y1);
    draw_thick_line(canvas, px_round(x0), px_round(y0), tip_x, tip_y, shape.colour, stroke);
    double len = std::hypot(x1 - x0, y1 - y0);
    if (len < 1.0) return;
    double head = std::max(4.0 * w, 0.12 * len);
    double theta = std::atan2(y1 - y0, x1 - x0) + std::numbers::pi;
    for (double a : {theta + 0.52, theta - 0.52}) {
        std::int64_t bx = px_round(std::fma(head, std::cos(a), x1));
        std::int64_t by = px_round(std::fma(head, std::sin(a), y1));
        draw_thick_line(canvas, tip_x, tip_y, bx, by, shape.colour, stroke);
    }
}

namespace {

struct Edges {
    float left, top, right, bottom;
};

Edges edges_of(const Shape& s) {
    return {std::fmin(s.a.x, s.b.x), std::fmin(s.a.y, s.b.y), std::fmax(s.a.x, s.b.x),
            std::fmax(s.a.y, s.b.y)};
}

}  // namespace

void draw_box(Canvas& canvas, const Shape& shape, const Extent& e) {
    Edges ed = edges_of(shape);
    Wide x0 = px_round(double(ed.left) * e.w), y0 = px_round(double(ed.top) * e.h);
    Wide x1 = px_round(double(ed.right) * e.w), y1 = px_round(double(ed.bottom) * e.h);
    Wide s = stroke_px(shape.width, e.short_side);
    Wide ya = std::max<Wide>(y0, 0), yb = std::min<Wide>(y1, Wide(canvas.height) - 1);
    for (Wide y = ya; y <= yb; ++y) {
        bool edge_row = y - y0 < s || y1 - y < s;
        if (edge_row) {
            span_clipped(canvas, y, x0, x1, shape.colour);
            continue;
        }
        // Columns with |x - x0| < s, and those with |x - x1| < s, within x0..x1.
        Wide l_end = std::min(x1, x0 + s - 1), r_begin = std::max(x0, x1 - s + 1);
        if (r_begin <= l_end + 1) {
            span_clipped(canvas, y, x0, x1, shape.colour);
        } else {
            span_clipped(canvas, y, x0, l_end, shape.colour);
            span_clipped(canvas, y, r_begin, x1, shape.colour);
        }
    }
}

void draw_ellipse(Canvas& canvas, const Shape& shape, const Extent& e) {
    Edges ed = edges_of(shape);
    double lx = double(ed.left) * e.w, ty = double(ed.top) * e.h;
    double rxe = double(ed.right) * e.w, by = double(ed.bottom) * e.h;
    double rx = (rxe - lx) * 0.5, ry = (by - ty) * 0.5;
    double cx = (lx + rxe) * 0.5, cy = (ty + by) * 0.5;
    std::int64_t stroke = stroke_px(shape.width, e.short_side);
    double n_real = std::max(8.0 * std::max(std::fabs(rx), std::fabs(ry)), 64.0);
    std::uint32_t n = tavro::sat_cast<std::uint32_t>(n_real);
    auto for_each_point = [&](auto&& visit) {
        for (std::uint32_t i = 0; i < n; ++i) {
            double t = (double(i) / double(n)) * (2.0 * std::numbers::pi);
            visit(px_round(std::fma(rx, std::cos(t), cx)), px_round(std::fma(ry, std::sin(t), cy)));
        }
    };
    const Wide half = floor_half(stroke);
    const Wide W = canvas.width, H = canvas.height;
    if (W == 0 || H == 0) return;
    // Every point lies within [0, W] x [0, H].
    if (half >= std::max(W, H)) {
        fill_rect_clipped(canvas, 0, 0, W - 1, H - 1, shape.colour);
        return;
    }
    Wide bx0 = Wide(std::floor(lx)) - 1, bx1 = Wide(std::ceil(rxe)) + 1;
    Wide by0 = Wide(std::floor(ty)) - 1, by1 = Wide(std::ceil(by)) + 1;
    Wide side = 2 * half + 1;
    Wide box_area = (std::min(bx1 - bx0 + side, W)) * (std::min(by1 - by0 + side, H));
    if (Wide(n) * side * side <= box_area) {
        for_each_point([&](std::int64_t x, std::int64_t y) {
            fill_rect_clipped(canvas, Wide(x) - half, Wide(y) - half, Wide(x) + half,
                              Wide(y) + half, shape.colour);
        });
        return;
    }
    stamp_union(canvas, half, bx0, by0, bx1, by1, Wide(n), shape.colour, [&](auto&& mark) {
        for_each_point([&](std::int64_t x, std::int64_t y) { mark(Wide(x), Wide(y)); });
    });
}

void fill_redaction(Canvas& canvas, const Shape& shape, const Extent& e) {
    Edges ed = edges_of(shape);
    fill_rect_clipped(canvas, px_round(double(ed.left) * e.w), px_round(double(ed.top) * e.h),
                      px_round(double(ed.right) * e.w), px_round(double(ed.bottom) * e.h),
                      REDACTION_COLOUR);
}

}  // namespace markup

// What drawing a shape list costs before any of it is drawn, and which shapes an opaque
// cover of the whole canvas makes invisible.

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "markup/render.hpp"

namespace markup {

namespace {

struct Box {
    Wide x0, y0, x1, y1;
};

// Rounds with the same px_round and edge order as draw_box and fill_redaction, so the result holds
// the inclusive pixel bounds those functions fill, before clipping. An edge at 0.25 on a canvas 10
// wide gives 2.5 and lands on column 3.
Box box_of(const Shape& s, const Extent& e) {
    float l = std::fmin(s.a.x, s.b.x), t = std::fmin(s.a.y, s.b.y);
    float r = std::fmax(s.a.x, s.b.x), b = std::fmax(s.a.y, s.b.y);
    return {px_round(double(l) * e.w), px_round(double(t) * e.h), px_round(double(r) * e.w),
            px_round(double(b) * e.h)};
}

// Must agree with the half width draw.cpp gives its brush. Strokes 4 and 5 both give 2, hence a
// stamp 5 pixels on a side.
Wide half_of(std::int64_t stroke) {
    return stroke / 2;  // strokes are at least 1
}

// Columns and rows of [x0, x1] x [y0, y1] on a W x H canvas.
Wide clipped_width(Wide x0, Wide x1, Wide W) {
    // Both ends are inclusive: -3..4 on a width of 10 leaves columns 0..4, so 5. A span wholly off
    // the canvas comes out negative before the outer max turns it into 0.
    return std::max<Wide>(0, std::min<Wide>(x1, W - 1) - std::max<Wide>(x0, 0) + 1);
}

// The far edge counts because a coordinate of 1.0 rounds to W, one past the last column. The
// callers also require a half width of at least max(W, H), which still reaches column 0 from
// there.
bool on_canvas_or_edge(std::int64_t x, std::int64_t y, const Canvas& c) {
    return x >= 0 && x <= c.width && y >= 0 && y <= c.height;
}

// Walk steps, rows and pixels of a thick line, bounded from above.
Wide line_cost(const Canvas& c, Wide x0, Wide y0, Wide x1, Wide y1, Wide half) {
    const Wide W = c.width, H = c.height;
    if (half >= std::max(W, H)) return W * H + H * kRowCost;
    const Wide dx = x1 > x0 ? x1 - x0 : x0 - x1, dy = y1 > y0 ? y1 - y0 : y0 - y1;
    const Wide side = 2 * half + 1;
    const Wide walk = std::min(std::max(dx, dy) + 1, W + H + 4 * side);
    const Wide rows = clipped_width(std::min(y0, y1) - half, std::max(y0, y1) + half, H);
    const Wide cols = clipped_width(std::min(x0, x1) - half, std::max(x0, x1) + half, W);
    // The smaller of two bounds: the clipped bounding box, or the brush side times the path's
    // extent. A diagonal across a 100 x 100 canvas with half 1 gives min(10000, 3 * (100 + 99 +
    // 1)) = 600.
    const Wide pixels = std::min(rows * cols, side * (rows + std::min(dx, W + 2 * side) + 1));
    return walk * kStepCost + rows * kRowCost + pixels;
}

}  // namespace

// Must return true only when every pixel gets overwritten, since plan_drawing starts at such a
// shape and leaves out all earlier ones. A false answer for a shape that does cover costs only
// extra drawing.
bool covers_canvas(const Canvas& c, const Shape& s, const Extent& e) {
    const Wide W = c.width, H = c.height;
    if (W == 0 || H == 0) return true;
    switch (s.kind) {
        case ShapeKind::Redact: {
            Box b = box_of(s, e);
            return b.x0 <= 0 && b.y0 <= 0 && b.x1 >= W - 1 && b.y1 >= H - 1;
        }
        case ShapeKind::Box: {
            Box b = box_of(s, e);
            Wide st = stroke_px(s.width, e.short_side);
            // The left bar alone has to reach column W - 1: with W = 100 and x0 = -5 the stroke
            // must be at least 105. Two bars that meet in the middle also fill the canvas but are
            // not recognised here.
            return b.x0 <= 0 && b.y0 <= 0 && b.x1 >= W - 1 && b.y1 >= H - 1 && st > W - 1 - b.x0;
        }
        case ShapeKind::Arrow:
        case ShapeKind::Line: {
            std::int64_t x = px_round(double(s.a.x) * e.w), y = px_round(double(s.a.y) * e.h);
            // Only the start point is tested, as one stamp there already covers everything and the
            // rest of the line or arrow adds the same colour.
            return half_of(stroke_px(s.width, e.short_side)) >= std::max(W, H) &&
                   on_canvas_or_edge(x, y, c);
        }
        case ShapeKind::Ellipse: {
            float l = std::fmin(s.a.x, s.b.x), t = std::fmin(s.a.y, s.b.y);
            float r = std::fmax(s.a.x, s.b.x), b = std::fmax(s.a.y, s.b.y);
            double lx = double(l) * e.w, ty = double(t) * e.h, rxe = double(r) * e.w,
                   by = double(b) * e.h;
            double radius = std::max(std::fabs((rxe - lx) * 0.5), std::fabs((by - ty) * 0.5));
            // The same conditions as the full-canvas shortcut in draw_ellipse: corners on the
            // canvas keep every stamp centre within reach of all pixels.
            return half_of(stroke_px(s.width, e.short_side)) >= std::max(W, H) && lx >= 0 &&
                   rxe <= e.w && ty >= 0 && by <= e.h && std::isfinite(radius);
        }
        case ShapeKind::Step: {
            const double r = std::max(double(s.width) * e.short_side, 10.0);
            const Wide cx = px_round(double(s.a.x) * e.w), cy = px_round(double(s.a.y) * e.h);
            const Wide ir = px_round(r);
            // Distances to the farther column and row, so the sum of squares below tests the
            // farthest corner. On a 10 x 10 canvas with centre (5, 5) and r = 10, 25 + 25 <= 100
            // holds.
            const Wide dx = std::max(cx, W - 1 - cx), dy = std::max(cy, H - 1 - cy);
            if (dx > ir || dy > ir || dx > (Wide(1) << 40) || dy > (Wide(1) << 40)) return false;
            return double(dx * dx + dy * dy) <= r * r;
        }
    }
    return false;
}

// One written pixel counts as 1, and other work is weighted by the k constants against that. The
// step number matters only through its digit count.
Wide shape_cost(const Canvas& c, const Shape& s, const Extent& e, std::uint32_t step_number) {
    const Wide W = c.width, H = c.height;
    if (W == 0 || H == 0) return 1;
    // A covering Step goes on to its own case, because its digits cost extra on top of the disc.
    if (covers_canvas(c, s, e) && s.kind != ShapeKind::Step) return W * H + H * kRowCost;
    switch (s.kind) {
        case ShapeKind::Redact: {
            Box b = box_of(s, e);
            Wide rows = clipped_width(b.y0, b.y1, H);
            return 1 + rows * kRowCost + rows * clipped_width(b.x0, b.x1, W);
        }
        case ShapeKind::Box: {
            Box b = box_of(s, e);
            Wide st = stroke_px(s.width, e.short_side);
            Wide rows = clipped_width(b.y0, b.y1, H), cols = clipped_width(b.x0, b.x1, W);
            // Full-width edge rows plus the two side bars, with corners counted twice. A visible
            // box 100 wide and 50 high with stroke 3 gives 6 * 100 + 50 * 6 = 900.
            return 1 + rows * kRowCost + std::min(rows, 2 * st) * cols +
                   rows * std::min(cols, 2 * st);
        }
        case ShapeKind::Line: {
            Wide half = half_of(stroke_px(s.width, e.short_side));
            return 1 + line_cost(c, px_round(double(s.a.x) * e.w), px_round(double(s.a.y) * e.h),
                                 px_round(double(s.b.x) * e.w), px_round(double(s.b.y) * e.h),
                                 half);
        }
        case ShapeKind::Arrow: {
            Wide half = half_of(stroke_px(s.width, e.short_side));
            double x0 = double(s.a.x) * e.w, y0 = double(s.a.y) * e.h;
            double x1 = double(s.b.x) * e.w, y1 = double(s.b.y) * e.h;
            Wide tx = px_round(x1), ty = px_round(y1);
            Wide cost = 1 + line_cost(c, px_round(x0), px_round(y0), tx, ty, half);
            double len = std::hypot(x1 - x0, y1 - y0);
            double head = std::max(4.0 * double(s.width) * e.short_side, 0.12 * len);
            // Below one pixel of length draw_arrow draws no barbs, so only the shaft is charged.
            if (!(len >= 1.0)) return cost;
            // Each barb lies within the head length of the tip.
            Wide reach = px_round(std::min(head, 1e15)) + 1;
            return cost + 2 * line_cost(c, tx, ty, tx + reach, ty + reach, half);
        }
        case ShapeKind::Ellipse: {
            Box b = box_of(s, e);
            Wide half = half_of(stroke_px(s.width, e.short_side));
            double rx =
                (double(std::fmax(s.a.x, s.b.x)) - double(std::fmin(s.a.x, s.b.x))) * e.w * 0.5;
            double ry =
                (double(std::fmax(s.a.y, s.b.y)) - double(std::fmin(s.a.y, s.b.y))) * e.h * 0.5;
            double n = std::min(std::max(8.0 * std::max(rx, ry), 64.0), 4294967295.0);
            // A NaN radius passes through the max and min above; the negated test catches it,
            // where n < 0 would not.
            if (!(n >= 0)) n = 0;
            // Points evaluated: every one at most, and at most two doubling searches per run,
            // where a quarter has no more runs than twice its narrower side.
            double runs = 4.0 * (2.0 * std::min(rx, ry) + 8.0);
            double search = 4.0 * std::log2(n + 2.0) + 6.0;
            // The search bound wins for flat ellipses: radii 10000 and 2 give n = 80000 but only
            // about 48 * 71 evaluations. For radii 100 and 50 the point count is smaller, at 1208.
            double evals = std::min(1.5 * n + 8.0, runs * search);
            if (!(evals >= 0)) evals = 0;
            const Wide side = 2 * half + 1;
            Wide rows = clipped_width(b.y0 - half, b.y1 + half, H);
            Wide cols = clipped_width(b.x0 - half, b.x1 + half, W);
            Wide pixels = std::min(rows * cols, 4 * side * (rows + px_round(2.0 * rx) + 3));
            // Rows are charged four times because each quarter can contribute its own span to a
            // row.
            return 1 + Wide(evals) * kPointCost + 4 * rows * kRowCost + pixels;
        }
        case ShapeKind::Step: {
            const double r = std::max(double(s.width) * e.short_side, 10.0);
            const Wide cx = px_round(double(s.a.x) * e.w), cy = px_round(double(s.a.y) * e.h);
            const Wide ir = std::min<Wide>(px_round(r), Wide(1) << 40);
            Wide rows = clipped_width(cy - ir, cy + ir, H),
                 cols = clipped_width(cx - ir, cx + ir, W);
            // Each digit is rasterised within its box (at most px = 1.15 r on a side) and
            // the canvas.
            Wide digits = 1;
            for (std::uint32_t v = step_number; v >= 10; v /= 10) ++digits;
            // Capped before rounding so that the square below stays bounded; r = 20 gives 25, so
            // 625 pixels per digit.
            const Wide glyph = px_round(std::min(1.15 * r + 2.0, 1e12));
            Wide text = digits * std::min(W * H, glyph * glyph) * kGlyphPixelCost;
            return 1 + rows * kRowCost + rows * cols + text;
        }
    }
    return 1;
}

// Searches from the end for the last covering shape, then prices only the shapes from there on.
DrawPlan plan_drawing(const Canvas& canvas, std::span<const Shape> shapes) {
    const Extent extent = Extent::of(canvas);
    DrawPlan plan;
    for (std::size_t i = shapes.size(); i-- > 0;) {
        if (covers_canvas(canvas, shapes[i], extent)) {
            plan.first = i;
            break;
        }
    }
    // Skipped Steps still use up their numbers, so the visible ones keep theirs: with two skipped,
    // the next Step is number 3.
    for (std::size_t i = 0; i < plan.first; ++i)
        plan.steps_before += shapes[i].kind == ShapeKind::Step ? 1 : 0;
    std::uint32_t steps = plan.steps_before;
    for (std::size_t i = plan.first; i < shapes.size(); ++i) {
        if (shapes[i].kind == ShapeKind::Step) ++steps;
        plan.cost += shape_cost(canvas, shapes[i], extent, steps);
        // Holding the sum just above the budget stops it growing with the list while it still
        // reads as over budget.
        if (plan.cost > kDrawBudget) plan.cost = kDrawBudget + 1;
    }
    return plan;
}

}  // namespace markup

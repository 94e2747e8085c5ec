#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "base/sat_cast.hpp"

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

// A monotone piece of a stamped path (x and y each move one way, by at most one pixel per
// step), kept as runs: consecutive points on one row or in one column, stored as the first
// and last point (every integer between them belongs to the run).
struct PathRun {
    std::int64_t x0, y0, x1, y1;
    std::int64_t ylo() const { return std::min(y0, y1); }
    std::int64_t yhi() const { return std::max(y0, y1); }
};

// Gathers the points of a piece in path order into runs.
class RunBuilder {
  public:
    explicit RunBuilder(std::vector<PathRun>& out) : out_(out) {}
    ~RunBuilder() { flush(); }
    RunBuilder(const RunBuilder&) = delete;
    RunBuilder& operator=(const RunBuilder&) = delete;

    // Adds a point: one pixel at most from the one before on each axis, or on its row or
    // column with every point between them on the path.
    void push(std::int64_t x, std::int64_t y) {
        if (!open_) {
            start(x, y, x, y, Kind::Point);
            return;
        }
        const std::int64_t lx = run_.x1, ly = run_.y1;
        if (x == lx && y == ly) return;
        const bool row = y == ly, column = x == lx;
        if ((row && kind_ != Kind::Column) || (column && kind_ != Kind::Row)) {
            if (kind_ == Kind::Point) kind_ = row ? Kind::Row : Kind::Column;
            run_.x1 = x;
            run_.y1 = y;
            return;
        }
        flush();
        if (row || column)
            start(lx, ly, x, y, row ? Kind::Row : Kind::Column);
        else
            start(x, y, x, y, Kind::Point);
    }

    void flush() {
        if (open_) out_.push_back(run_);
        open_ = false;
    }

  private:
    enum class Kind { Point, Row, Column };
    void start(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, Kind kind) {
        run_ = {x0, y0, x1, y1};
        kind_ = kind;
        open_ = true;
    }
    std::vector<PathRun>& out_;
    PathRun run_{};
    Kind kind_ = Kind::Point;
    bool open_ = false;
};

// The x extent of a piece's points on one row, for rows asked in rising order. The runs
// are sorted by row (a piece walked upward is reversed first).
class RowCursor {
  public:
    struct Extent {
        std::int64_t lo, hi;
        std::int64_t same_until;  // the last row known to give the same extent
    };
    explicit RowCursor(const std::vector<PathRun>& runs) : runs_(runs) {}
    Extent at(std::int64_t y) {
        while (k_ < runs_.size() && runs_[k_].yhi() < y) ++k_;
        std::int64_t lo = INT64_MAX, hi = INT64_MIN;
        std::size_t j = k_;
        for (; j < runs_.size() && runs_[j].ylo() <= y; ++j) {
            const PathRun& r = runs_[j];
            // A column has one point on each of its rows, at its x.
            lo = std::min(lo, r.y0 == r.y1 ? std::min(r.x0, r.x1) : r.x0);
            hi = std::max(hi, r.y0 == r.y1 ? std::max(r.x0, r.x1) : r.x0);
        }
        std::int64_t same_until = y;
        if (j == k_ + 1 && runs_[k_].y0 != runs_[k_].y1) {
            // A column alone on this row: so are its rows below, up to where the next run starts.
            const PathRun& r = runs_[k_];
            same_until =
                k_ + 1 < runs_.size() && runs_[k_ + 1].ylo() <= r.yhi() ? r.yhi() - 1 : r.yhi();
            same_until = std::max(same_until, y);
        }
        return {lo, hi, same_until};
    }

  private:
    const std::vector<PathRun>& runs_;
    std::size_t k_ = 0;
};

// The union of the brush stamps (2 x half + 1 on a side) on every point of the pieces, one
// span per canvas row and piece: the points of a piece within the rows y - half .. y + half
// are consecutive on its path, so their x values form one interval whose ends lie on the
// first and last of those rows. Rows that give the same spans (a band along columns of the
// path) are filled together. Work: the bands and rows with new spans plus the pixels written.
void stamp_pieces(Canvas& c, const std::vector<std::vector<PathRun>>& pieces, Wide half,
                  Colour colour) {
    struct Piece {
        std::int64_t ylo, yhi;
        RowCursor first, last;
    };
    std::vector<Piece> live;
    live.reserve(pieces.size());
    Wide ylo = INT64_MAX, yhi = INT64_MIN;
    for (const auto& runs : pieces) {
        if (runs.empty()) continue;
        live.push_back({runs.front().ylo(), runs.back().yhi(), RowCursor(runs), RowCursor(runs)});
        ylo = std::min<Wide>(ylo, live.back().ylo);
        yhi = std::max<Wide>(yhi, live.back().yhi);
    }
    if (live.empty()) return;
    const Wide row_begin = std::max<Wide>(ylo - half, 0);
    const Wide row_end = std::min<Wide>(yhi + half, Wide(c.height) - 1);
    const Wide never = row_end;
    std::vector<std::pair<Wide, Wide>> spans;
    spans.reserve(live.size());
    for (Wide row = row_begin; row <= row_end;) {
        spans.clear();
        Wide band_end = never;
        for (Piece& p : live) {
            Wide a = std::max<Wide>(row - half, p.ylo), b = std::min<Wide>(row + half, p.yhi);
            if (a > b) {
                // Not reached yet (until its first row comes within half), or passed for good.
                if (row + half < p.ylo) band_end = std::min(band_end, p.ylo - half - 1);
                continue;
            }
            auto fa = p.first.at(static_cast<std::int64_t>(a));
            auto fb = p.last.at(static_cast<std::int64_t>(b));
            spans.emplace_back(Wide(std::min(fa.lo, fb.lo)) - half,
                               Wide(std::max(fa.hi, fb.hi)) + half);
            // The first row stays within its extent up to row fa.same_until + half; the last
            // up to fb.same_until - half, or for good once it is the piece's last row.
            band_end = std::min(band_end, Wide(fa.same_until) + half);
            if (fb.same_until < p.yhi) band_end = std::min(band_end, Wide(fb.same_until) - half);
        }
        band_end = std::max(band_end, row);
        std::sort(spans.begin(), spans.end());
        for (std::size_t i = 0; i < spans.size();) {
            Wide xa = spans[i].first, xb = spans[i].second;
            std::size_t j = i + 1;
            for (; j < spans.size() && spans[j].first <= xb + 1; ++j)
                xb = std::max(xb, spans[j].second);
            for (Wide y = row; y <= band_end; ++y) span_clipped(c, y, xa, xb, colour);
            i = j;
        }
        row = band_end + 1;
    }
}

// Puts a piece walked with falling y into rising order.
void rising(std::vector<PathRun>& runs) {
    std::reverse(runs.begin(), runs.end());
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
    std::vector<std::vector<PathRun>> pieces(1);
    {
        RunBuilder runs(pieces[0]);
        bool entered = false;
        const Wide dx = x1 > x0 ? Wide(x1) - x0 : Wide(x0) - x1;
        const Wide ady = y1 > y0 ? Wide(y1) - y0 : Wide(y0) - y1;
        const Wide sx = x1 > x0 ? 1 : -1, sy = y1 > y0 ? 1 : -1;
        Wide err = dx - ady;
        Wide x = x0, y = y0;
        while (true) {
            if (x >= left && x <= right && y >= top && y <= bottom) {
                entered = true;
                runs.push(static_cast<std::int64_t>(x), static_cast<std::int64_t>(y));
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
    }
    if (y1 < y0) rising(pieces[0]);
    stamp_pieces(canvas, pieces, half, colour);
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

namespace {

// The stamp points of an ellipse, (px_round(cx + rx cos t), px_round(cy + ry sin t)) for
// t = (i / n) 2 pi.
struct EllipsePoints {
    double rx, ry, cx, cy;
    std::uint32_t n;
    std::pair<std::int64_t, std::int64_t> operator()(std::uint32_t i) const {
        double t = (double(i) / double(n)) * (2.0 * std::numbers::pi);
        return {px_round(std::fma(rx, std::cos(t), cx)), px_round(std::fma(ry, std::sin(t), cy))};
    }
    double angle(std::uint32_t i) const {
        return (double(i) / double(n)) * (2.0 * std::numbers::pi);
    }
    // The first i whose angle passes the bound.
    std::uint32_t first_past(double bound) const {
        std::uint32_t lo = 0, hi = n;
        while (lo < hi) {
            std::uint32_t mid = lo + (hi - lo) / 2;
            if (angle(mid) > bound)
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    }
};

// The points b .. e - 1 of a quarter of the ellipse, where cos and sin each move one way, so
// the rounded x and y do too, by at most one pixel from point to point (the points are at
// most 2 pi / 8 of a pixel apart on each axis). A stretch of points on one row or in one
// column is found by doubling steps and then halving, not point by point: the work follows
// the runs of the path, not the number of points.
void quarter_runs(const EllipsePoints& pt, std::uint32_t b, std::uint32_t e,
                  std::vector<PathRun>& out) {
    if (b >= e) return;
    using Point = std::pair<std::int64_t, std::int64_t>;
    // From point lo, known to pass the test, the last point that passes (lo) and the first
    // that fails (hi, or e): steps doubling, then halving. The points that pass are
    // consecutive, as x and y move one way.
    struct Bracket {
        std::uint32_t lo;
        Point lo_point;
        std::uint32_t hi;
        Point hi_point;
    };
    auto bracket = [&](std::uint32_t lo, Point lo_point, auto&& passes) {
        Bracket r{lo, lo_point, e, lo_point};
        for (std::uint64_t step = 1;; step *= 2) {
            std::uint64_t probe = std::uint64_t(r.lo) + step;
            if (probe >= e) break;
            Point q = pt(static_cast<std::uint32_t>(probe));
            if (!passes(q)) {
                r.hi = static_cast<std::uint32_t>(probe);
                r.hi_point = q;
                break;
            }
            r.lo = static_cast<std::uint32_t>(probe);
            r.lo_point = q;
        }
        while (r.hi - r.lo > 1) {
            std::uint32_t mid = r.lo + (r.hi - r.lo) / 2;
            Point q = pt(mid);
            if (passes(q)) {
                r.lo = mid;
                r.lo_point = q;
            } else {
                r.hi = mid;
                r.hi_point = q;
            }
        }
        return r;
    };
    RunBuilder runs(out);
    std::uint32_t i = b;
    Point p = pt(i);
    while (true) {
        runs.push(p.first, p.second);
        // The next point that differs from p.
        std::uint32_t j = i + 1;
        if (j >= e) return;
        Point q = pt(j);
        if (q == p) {
            Bracket same = bracket(j, q, [&](const Point& r) { return r == p; });
            if (same.hi >= e) return;
            j = same.hi;
            q = same.hi_point;
        }
        const bool row = q.second == p.second;
        if (!row && q.first != p.first) {
            i = j;
            p = q;
            continue;
        }
        Bracket run = bracket(
            j, q, [&](const Point& r) { return row ? r.second == p.second : r.first == p.first; });
        runs.push(run.lo_point.first, run.lo_point.second);
        if (run.hi >= e) return;
        i = run.hi;
        p = run.hi_point;
    }
}

}  // namespace

void draw_ellipse(Canvas& canvas, const Shape& shape, const Extent& e) {
    Edges ed = edges_of(shape);
    double lx = double(ed.left) * e.w, ty = double(ed.top) * e.h;
    double rxe = double(ed.right) * e.w, by = double(ed.bottom) * e.h;
    double rx = (rxe - lx) * 0.5, ry = (by - ty) * 0.5;
    double cx = (lx + rxe) * 0.5, cy = (ty + by) * 0.5;
    std::int64_t stroke = stroke_px(shape.width, e.short_side);
    double radius = std::max(std::fabs(rx), std::fabs(ry));
    double n_real = std::max(8.0 * radius, 64.0);
    std::uint32_t n = tavro::sat_cast<std::uint32_t>(n_real);
    const Wide half = floor_half(stroke);
    const Wide W = canvas.width, H = canvas.height;
    if (W == 0 || H == 0 || n == 0) return;
    const EllipsePoints pt{rx, ry, cx, cy, n};
    // With corners on the canvas every point lies within [0, W] x [0, H].
    if (half >= std::max(W, H) && lx >= 0 && rxe <= double(W) && ty >= 0 && by <= double(H)) {
        fill_rect_clipped(canvas, 0, 0, W - 1, H - 1, shape.colour);
        return;
    }
    // Neighbouring points closer than a pixel on each axis (always so unless the count
    // saturates): the quarters as runs. Otherwise every stamp on its own.
    if (!(radius * (2.0 * std::numbers::pi / double(n)) < 0.9)) {
        for (std::uint32_t i = 0; i < n; ++i) {
            auto [x, y] = pt(i);
            fill_rect_clipped(canvas, Wide(x) - half, Wide(y) - half, Wide(x) + half,
                              Wide(y) + half, shape.colour);
        }
        return;
    }
    const double pi = std::numbers::pi;
    const std::uint32_t q1 = pt.first_past(pi / 2), q2 = pt.first_past(pi),
                        q3 = pt.first_past(1.5 * pi);
    std::vector<std::vector<PathRun>> pieces(4);
    quarter_runs(pt, 0, q1, pieces[0]);   // y rising
    quarter_runs(pt, q1, q2, pieces[1]);  // y falling
    quarter_runs(pt, q2, q3, pieces[2]);  // y falling
    quarter_runs(pt, q3, n, pieces[3]);   // y rising
    rising(pieces[1]);
    rising(pieces[2]);
    stamp_pieces(canvas, pieces, half, shape.colour);
}

void fill_redaction(Canvas& canvas, const Shape& shape, const Extent& e) {
    Edges ed = edges_of(shape);
    fill_rect_clipped(canvas, px_round(double(ed.left) * e.w), px_round(double(ed.top) * e.h),
                      px_round(double(ed.right) * e.w), px_round(double(ed.bottom) * e.h),
                      kRedactionColour);
}

}  // namespace markup

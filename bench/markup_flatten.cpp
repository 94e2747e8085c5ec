// Flattening a 3840x2160 screenshot with 20 mixed shapes and 10 numbered steps (decode,
// draw, encode), against ImageMagick drawing the same shapes in one run; and the slowest
// inputs a page can send: the largest image the decoder takes with shapes of enormous size,
// the heaviest documents the drawing budget lets through, and ellipses and lines on the
// widest and tallest images.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <markup/render.hpp>
#include <markup/step.hpp>

namespace {

namespace image = tavro::image;
using Clock = std::chrono::steady_clock;

// Fractional milliseconds since t. The steady clock keeps a change of the system time from
// disturbing a figure.
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Something like a desktop: gradient panels, text-like stripes and a noisy photo area.
std::vector<std::uint8_t> screenshot(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    // The fixed seed gives the same noise on every run, so the input does not vary between
    // measurements.
    std::mt19937 rng(3);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
            // The noisy area is the right half below the top third: x above 1920 and y above 720
            // at 3840x2160.
            bool photo = x > w / 2 && y > h / 3;
            // Rows 6 to 11 of every 24 are dark, broken by a 9-pixel gap at the start of every 63
            // columns.
            bool text = !photo && (y / 6) % 4 == 1 && (x / 9) % 7 != 0;
            // Noise is 0 to 31 and is drawn for photo pixels only. The sums below wrap at 256: at
            // x = 3839 of 3840 the red ramp is 254, and noise of 31 turns it into 29.
            std::uint8_t n = photo ? std::uint8_t(rng() & 31) : 0;
            p[0] = text ? 30 : std::uint8_t(x * 255 / w + n);
            p[1] = text ? 30 : std::uint8_t(y * 255 / h + n);
            p[2] = text ? 40 : std::uint8_t(200 + n);
            p[3] = 255;
        }
    }
    return *image::encode_png_rgba8(w, h, px);
}

// One drawing described twice. Both halves must be filled together and in the same order, or the
// two programs would be timed on different work.
struct Job {
    markup::Markup markup;
    std::vector<std::string> magick;  // the same drawing as ImageMagick arguments
};

// Alpha is dropped, which loses nothing for the palette in mixed_shapes, where it is 255
// throughout.
std::string hex(markup::Colour c) {
    return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b);
}

// Builds both halves of the job side by side. Markup points are fractions of the image, so they go
// into the shapes unchanged and are multiplied by W and H for ImageMagick, which takes pixels.
Job mixed_shapes(double W, double H, const std::string& font) {
    Job job;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.05f, 0.95f);
    const markup::Colour colours[] = {
        {255, 59, 48, 255}, {52, 199, 89, 255}, {0, 122, 255, 255}, {255, 204, 0, 255}};
    const double shortside = std::min(W, H);
    const float width = 0.004f;
    // The library's own conversion supplies ImageMagick's stroke width, so the benchmark keeps no
    // second rule for it.
    const long stroke = markup::stroke_px(width, shortside);
    auto& a = job.magick;
    for (int i = 0; i < 20; ++i) {
        markup::Colour c = colours[i % 4];
        // Braced initialisers are evaluated from left to right, so the random numbers land in x,
        // y, x, y order and the layout is repeatable.
        markup::Point p{u(rng), u(rng)}, q{u(rng), u(rng)};
        // Kinds repeat every 5 shapes and colours every 4, so 20 shapes give each kind four times,
        // once at each palette position. Redactions ignore theirs and take the default colour and
        // no stroke.
        const auto kind =
            std::array{markup::ShapeKind::Arrow, markup::ShapeKind::Box, markup::ShapeKind::Ellipse,
                       markup::ShapeKind::Line, markup::ShapeKind::Redact}[i % 5];
        job.markup.shapes.push_back({kind, kind == markup::ShapeKind::Redact ? markup::Colour{} : c,
                                     kind == markup::ShapeKind::Redact ? 0.0f : width, p, q});
        double x0 = p.x * W, y0 = p.y * H, x1 = q.x * W, y1 = q.y * H;
        // ImageMagick settings stay in force along the command line, so each shape sets them
        // again. Without this, an outline after a redaction would inherit its dark fill and
        // missing stroke.
        a.insert(a.end(),
                 {"-fill", "none", "-stroke", hex(c), "-strokewidth", std::to_string(stroke)});
        switch (kind) {
            case markup::ShapeKind::Arrow:
            case markup::ShapeKind::Line:
                a.insert(a.end(), {"-draw", fmt::format("line {:.0f},{:.0f} {:.0f},{:.0f}", x0, y0,
                                                        x1, y1)});
                if (kind == markup::ShapeKind::Arrow) {
                    // The angle t points from the tip back along the shaft, and h is 12 % of the
                    // shaft's length. The barbs leave it by 0.52 rad, about 30 degrees: a
                    // 1000-pixel shaft gets barbs of 120 pixels, reaching about 104 back and 60 to
                    // the side.
                    double t = std::atan2(y1 - y0, x1 - x0) + M_PI,
                           h = 0.12 * std::hypot(x1 - x0, y1 - y0);
                    for (double an : {t + 0.52, t - 0.52})
                        a.insert(a.end(), {"-draw", fmt::format("line {:.0f},{:.0f} {:.0f},{:.0f}",
                                                                x1, y1, x1 + h * std::cos(an),
                                                                y1 + h * std::sin(an))});
                }
                break;
            case markup::ShapeKind::Box:
                // The two random points may come in either order, so the corners are sorted into
                // top left and bottom right.
                a.insert(a.end(), {"-draw", fmt::format("rectangle {:.0f},{:.0f} {:.0f},{:.0f}",
                                                        std::min(x0, x1), std::min(y0, y1),
                                                        std::max(x0, x1), std::max(y0, y1))});
                break;
            case markup::ShapeKind::Ellipse:
                // The primitive wants a centre and two radii, derived here from the box between
                // the points: x from 100 to 500 gives centre 300 and radius 200.
                a.insert(a.end(),
                         {"-draw", fmt::format("ellipse {:.0f},{:.0f} {:.0f},{:.0f} 0,360",
                                               (x0 + x1) / 2, (y0 + y1) / 2, std::abs(x1 - x0) / 2,
                                               std::abs(y1 - y0) / 2)});
                break;
            // Only Redact gets here, since the other four kinds have their own cases. Its settings
            // come later on the command line than the outline settings pushed above, so they win.
            default:
                a.insert(a.end(),
                         {"-stroke", "none", "-fill", "#101012", "-draw",
                          fmt::format("rectangle {:.0f},{:.0f} {:.0f},{:.0f}", std::min(x0, x1),
                                      std::min(y0, y1), std::max(x0, x1), std::max(y0, y1))});
                break;
        }
    }
    a.insert(a.end(), {"-font", font, "-stroke", "none"});
    for (int i = 0; i < 10; ++i) {
        markup::Colour c = colours[i % 4];
        // Ten badges in a row at half height, their centres running from 0.08 to 0.89 of the
        // width.
        markup::Point at{0.08f + 0.09f * i, 0.5f};
        job.markup.shapes.push_back({markup::ShapeKind::Step, c, 0.02f, at, {}});
        // For a step the width field acts as a radius, as a fraction of the shorter side and at
        // least 10 pixels. At 2160 that is 43.2 pixels, and the text below becomes 41.2 points.
        double r = std::max(0.02 * shortside, 10.0), cx = at.x * W, cy = at.y * H;
        auto text = markup::contrast_text_colour(c);
        // The circle is given by its centre and a point on its rim, hence cx + r. The annotation
        // offset marks where the text's baseline starts, so it moves left by 0.3 r and down by 0.4
        // r to put the digit roughly in the middle.
        a.insert(a.end(), {"-fill", hex(c), "-draw",
                           fmt::format("circle {:.0f},{:.0f} {:.0f},{:.0f}", cx, cy, cx + r, cy),
                           "-fill", hex(text), "-pointsize", fmt::format("{:.1f}", 1.15 * r * 0.83),
                           "-annotate", fmt::format("+{:.0f}+{:.0f}", cx - 0.3 * r, cy + 0.4 * r),
                           std::to_string(i + 1)});
    }
    return job;
}

// Runs args[0], which must be a full path because execv does not search PATH. The time covers
// starting the process and its reading and writing of files, which flatten does not do. Returns -1
// if the program did not exit with status 0.
double run_magick(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers borrow the strings in args, which outlive the call. The array is finished
    // before the clock starts and before the fork, leaving the child nothing to do but exec.
    for (const auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    auto t = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers
        // copied from the parent, which could otherwise be written twice; the parent turns status
        // 127 into -1.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double ms = ms_since(t);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// Sorts its own copy, so the caller's samples keep their order. v must not be empty; for an even
// count this picks the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    const std::uint32_t W = 3840, H = 2160;
    // The process id in the name keeps runs at the same time apart.
    auto dir = std::filesystem::temp_directory_path() /
               fmt::format("bench-markup-{}", static_cast<long>(getpid()));
    std::filesystem::create_directories(dir);
    auto font_path = dir / "Inter-SemiBold.ttf";
    auto font = markup::step_font_bytes();
    // ImageMagick takes the font as a file, so the library's own step font is written out. The
    // temporary stream closes at the end of the statement, so the file is complete before it is
    // used.
    std::ofstream(font_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(font.data()), std::streamsize(font.size()));

    auto png = screenshot(W, H);
    Job job = mixed_shapes(W, H, font_path.string());

    std::vector<double> total, decode, draw, encode;
    for (int i = 0; i < 7; ++i) {
        auto t = Clock::now();
        auto out = markup::flatten(png, job.markup);
        total.push_back(ms_since(t));
        if (!out) return 1;
        t = Clock::now();
        // Each round decodes a fresh canvas because draw_shapes paints into it; reusing one would
        // time drawing over earlier shapes.
        auto canvas = markup::decode_canvas(png);
        decode.push_back(ms_since(t));
        t = Clock::now();
        markup::draw_shapes(*canvas, job.markup.shapes);
        draw.push_back(ms_since(t));
        t = Clock::now();
        auto bytes = markup::encode_png(*canvas);
        encode.push_back(ms_since(t));
    }
    double ours = median(total);
    fmt::print("flatten 3840x2160 with 20 shapes and 10 steps: {:.1f} ms\n", ours);
    fmt::print("decode 3840x2160: {:.1f} ms\n", median(decode));
    fmt::print("draw 20 shapes and 10 steps: {:.2f} ms\n", median(draw));
    fmt::print("encode 3840x2160: {:.1f} ms\n", median(encode));

    auto in_path = dir / "in.png";
    std::ofstream(in_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    // First with ImageMagick's default threading, then limited to one thread.
    for (bool one_thread : {false, true}) {
        std::vector<std::string> args{"/usr/bin/convert-im6.q16"};
        if (one_thread) args.insert(args.end(), {"-limit", "thread", "1"});
        args.push_back(in_path.string());
        // The drawing arguments follow the input path because ImageMagick works through its
        // command line in order and draws on images already loaded.
        args.insert(args.end(), job.magick.begin(), job.magick.end());
        // zlib level 1 with adaptive filters, as ours.
        args.insert(args.end(), {"-quality", "15", "-define", "png:color-type=6",
                                 (dir / "magick.png").string()});
        std::vector<double> times;
        for (int i = 0; i < 3; ++i) times.push_back(run_magick(args));
        double theirs = median(times);
        // A failed run counts as -1 and sorts first, so the median is negative when at least two
        // of the three failed.
        if (theirs < 0) {
            fmt::print(stderr, "ImageMagick failed\n");
            continue;
        }
        const char* what = one_thread ? " (one thread)" : "";
        fmt::print("imagemagick 3840x2160 with the same shapes{}: {:.1f} ms\n", what, theirs);
        // Above 1 means flatten is faster: 300 ms against 100 ms prints 3.00.
        fmt::print("ratio flatten against imagemagick{}: {:.2f}\n", what, theirs / ours);
    }

    // The slowest document: the largest image the decoder accepts (8000 x 8000) with shapes
    // of enormous strokes, an ellipse stroke that covers half the image, and huge steps.
    {
        const std::uint32_t S = 8000;
        std::vector<std::uint8_t> px(std::size_t(S) * S * 4, 128);
        auto big = *image::encode_png_rgba8(S, S, px);
        markup::Markup worst;
        for (int i = 0; i < 10; ++i) {
            worst.shapes.push_back(
                {markup::ShapeKind::Ellipse, {1, 2, 3, 255}, 0.2f, {0, 0}, {1, 1}});
            // 3e38 is finite but near the top of the float range; multiplied by the 8000-pixel
            // side it no longer fits a float.
            worst.shapes.push_back(
                {markup::ShapeKind::Arrow, {4, 5, 6, 255}, 3e38f, {0, 0}, {1, 1}});
            worst.shapes.push_back(
                {markup::ShapeKind::Step, {7, 8, 9, 255}, 3e38f, {0.5f, 0.5f}, {}});
        }
        auto t = Clock::now();
        auto out = markup::flatten(big, worst);
        fmt::print("worst case flatten 8000x8000 with 30 enormous shapes: {:.0f} ms\n",
                   ms_since(t));
        if (!out) return 1;
        t = Clock::now();
        auto canvas = markup::decode_canvas(big);
        fmt::print("worst case decode 8000x8000: {:.0f} ms\n", ms_since(t));
        t = Clock::now();
        markup::draw_shapes(*canvas, worst.shapes);
        fmt::print("worst case draw 30 enormous shapes on 8000x8000: {:.0f} ms\n", ms_since(t));
        t = Clock::now();
        (void)markup::encode_png(*canvas);
        fmt::print("worst case encode 8000x8000: {:.0f} ms\n", ms_since(t));

        // The heaviest documents the drawing budget lets through: shapes just short of
        // covering the canvas (nothing hides them), added while the plan stays within it.
        const markup::Shape heavy[] = {
            {markup::ShapeKind::Ellipse, {1, 2, 3, 255}, 0.2f, {0, 0}, {1, 1}},
            {markup::ShapeKind::Redact, {}, 0, {0.001f, 0.001f}, {1, 1}},
            {markup::ShapeKind::Box, {4, 5, 6, 255}, 0.45f, {0.001f, 0}, {1, 1}},
            {markup::ShapeKind::Step, {7, 8, 9, 255}, 1.2f, {0, 0}, {}},
            {markup::ShapeKind::Line, {4, 5, 6, 255}, 0.9f, {0, 0}, {1, 1}},
        };
        // Each kind gets a document of its own, so the slowest one shows. All of them paint on the
        // same canvas, over what was drawn before.
        for (const auto& shape : heavy) {
            std::vector<markup::Shape> shapes;
            while (true) {
                shapes.push_back(shape);
                // The shape that pushes the cost over the budget is taken off again, leaving the
                // longest list that fits; a cost equal to the budget stays. The loop ends because
                // the cost grows with the copies.
                if (markup::plan_drawing(*canvas, shapes).cost > markup::kDrawBudget) {
                    shapes.pop_back();
                    break;
                }
            }
            t = Clock::now();
            markup::draw_shapes(*canvas, shapes);
            fmt::print(
                "worst case draw within the budget, {} shapes of kind {} on 8000x8000: {:.0f} ms\n",
                shapes.size(), int(shape.kind), ms_since(t));
        }
    }
    // The ellipse rule takes 8 stamps per pixel of its larger radius: the widest and the
    // tallest image the decoder takes (64,000,000 pixels in one row or one column) give the
    // most; a line and a thick ellipse on the tall one reach every row.
    for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{64'000'000, 1}, {1, 64'000'000}}) {
        // 64,000,000 pixels of 4 bytes each, allocated anew for each orientation.
        markup::Canvas thin{w, h, std::vector<std::uint8_t>(256'000'000, 0)};
        const auto extent = markup::Extent::of(thin);
        for (float width : {0.0f, 5.0f}) {
            auto t = Clock::now();
            // Calling draw_ellipse directly times this one shape without the planning step. The
            // elapsed time is an argument of the print below, so it is taken before any output is
            // written.
            markup::draw_ellipse(
                thin, {markup::ShapeKind::Ellipse, {1, 2, 3, 255}, width, {0, 0}, {1, 1}}, extent);
            fmt::print("worst case ellipse on {}x{}, stroke {}: {:.0f} ms\n", w, h,
                       markup::stroke_px(width, extent.short_side), ms_since(t));
        }
        auto t = Clock::now();
        markup::draw_line(thin, {markup::ShapeKind::Line, {1, 2, 3, 255}, 0.0f, {0, 0}, {1, 1}},
                          extent);
        fmt::print("worst case line on {}x{}: {:.0f} ms\n", w, h, ms_since(t));
    }
    std::filesystem::remove_all(dir);
    return 0;
}

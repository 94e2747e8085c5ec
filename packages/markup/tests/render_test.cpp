// Flattening: goldens of every shape kind from the independent rasteriser
// (make_goldens.py), the reviewed steps golden, crops, failures and the PNG output.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/testing/temp_dir.hpp"
#include "markup/render.hpp"
#include "markup/step.hpp"

namespace {

namespace image = tavro::image;
using tavro::Json;

// The path is relative, so the goldens are found only when the tests run from the directory that
// holds tests/goldens.
const std::filesystem::path kGoldens = "tests/goldens";

// A file that cannot be opened gives an empty vector and no error, so a missing golden shows up
// later, as a failed decode.
std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A failed decode is recorded without ending the test; the empty image returned lets the caller go
// on to its own comparison.
image::Rgba8Image decode(const std::vector<std::uint8_t>& png) {
    auto img = image::decode_rgba8(png);
    EXPECT_TRUE(img) << (img ? "" : img.error().text());
    return img ? *img : image::Rgba8Image{};
}

// Builds the markup through the library's own reader of JSON input, so the goldens exercise that
// conversion too. Shapes keep the order of the document, which matters because later ones paint
// over earlier ones and steps are numbered in sequence.
markup::Markup markup_of(const Json& doc) {
    auto input = markup::read_markup_input(doc);
    EXPECT_TRUE(input) << (input ? "" : input.error());
    markup::Markup m;
    for (auto& s : input->shapes) m.shapes.push_back(markup::Shape::from_input(std::move(s)));
    m.crop = markup::crop_from_input(input->crop);
    return m;
}

// pngcheck's verdict on the file.
bool pngcheck_ok(const std::vector<std::uint8_t>& png) {
    auto dir = tavro::testing::make_temp_dir("markup-png");
    auto path = dir / "out.png";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // pngcheck opens the file. Giving it a name would leave it open during the check.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    std::string cmd = "pngcheck -q '" + path.string() + "' >/dev/null 2>&1";
    // Needs pngcheck on the PATH. Without it the shell returns a nonzero status and the check
    // reads as a bad file.
    return std::system(cmd.c_str()) == 0;
}

// Counts pixels in which at least one of the four channels differs, alpha included. Images of
// different size give SIZE_MAX, which can never pass for the 0 the tests expect, and are not
// indexed at all.
std::size_t differing_pixels(const image::Rgba8Image& a, const image::Rgba8Image& b) {
    if (a.width != b.width || a.height != b.height) return SIZE_MAX;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.pixels.size(); i += 4)
        n += std::memcmp(&a.pixels[i], &b.pixels[i], 4) != 0;
    return n;
}

TEST(FlattenGoldens, EveryShapeKindMatchesTheIndependentRasteriser) {
    auto source = read_file(kGoldens / "source.png");
    ASSERT_FALSE(source.empty());
    auto cases = Json::parse(read_file(kGoldens / "cases.json"));
    // Guards the loop below: an empty list of cases would otherwise pass without comparing
    // anything.
    ASSERT_GE(cases.size(), 6u);
    for (const auto& c : cases) {
        const std::string name = c["name"];
        auto golden = decode(read_file(kGoldens / (name + ".png")));
        auto m = markup_of(c["markup"]);
        image::Rgba8Image got;
        // Cases marked as text bypass flatten and send all their shapes to draw_step, so such a
        // case must hold nothing but steps. The others take the full path from PNG bytes to PNG
        // bytes.
        if (c["text"].get<bool>()) {
            // The golden has the discs alone: draw them without the font.
            auto canvas = markup::decode_canvas(source);
            ASSERT_TRUE(canvas);
            std::uint32_t n = 0;
            for (const auto& s : m.shapes)
                markup::draw_step(*canvas, s, ++n, markup::Extent::of(*canvas), nullptr);
            got = {canvas->width, canvas->height, canvas->pixels};
        } else {
            auto png = markup::flatten(source, m);
            ASSERT_TRUE(png) << name;
            EXPECT_TRUE(pngcheck_ok(*png)) << name;
            got = decode(*png);
        }
        // The match is exact, with no tolerance: one pixel off by one in one channel fails the
        // case.
        EXPECT_EQ(differing_pixels(got, golden), 0u) << name;
    }
}

// Ten steps between other shapes, numbered among themselves: reviewed by eye once
// (tests/goldens/steps.png); MARKUP_WRITE_GOLDENS=<dir> writes what this build draws.
std::vector<std::uint8_t> numbered_png(std::uint32_t w, std::uint32_t h);

TEST(FlattenGoldens, NumberedStepsMatchTheReviewedImage) {
    auto source = numbered_png(240, 160);
    Json shapes = Json::array();
    const char* colours[] = {"#ff3b30", "#ffffff", "#34c759", "#000000", "#8c8c8c"};
    // The steps fill two rows of five. For i = 7 the column is 7 % 5 = 2 and the row 7 / 5 = 1,
    // which puts the step at (0.5, 0.75). Sizes grow from 0.04 to 0.12, and the tenth, the only
    // one with two digits, gets 0.3.
    for (int i = 0; i < 10; ++i) {
        // Lines of width 0 go in before the steps at i = 1, 4 and 7. They sit between steps in the
        // list, so a count that included other shapes would show as wrong numbers.
        if (i % 3 == 1)
            shapes.push_back({{"kind", "line"},
                              {"from", {0, 0}},
                              {"to", {1, 1}},
                              {"colour", "#0000ff"},
                              {"width", 0}});
        shapes.push_back({{"kind", "step"},
                          {"at", {0.1 + 0.2 * (i % 5), 0.25 + 0.5 * (i / 5)}},
                          {"colour", colours[i % 5]},
                          {"size", i == 9 ? 0.3 : 0.04 + 0.01 * i}});
    }
    auto png = markup::flatten(source, markup_of({{"shapes", shapes}}));
    ASSERT_TRUE(png);
    EXPECT_TRUE(pngcheck_ok(*png));
    // Written before the comparison, so a new image can be had even while the old golden no longer
    // matches. The directory must exist already, as the stream does not create it.
    if (const char* dir = std::getenv("MARKUP_WRITE_GOLDENS")) {
        std::ofstream(std::filesystem::path(dir) / "steps.png", std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    }
    EXPECT_EQ(differing_pixels(decode(*png), decode(read_file(kGoldens / "steps.png"))), 0u);
    // The same inputs give the same bytes.
    EXPECT_EQ(*png, *markup::flatten(source, markup_of({{"shapes", shapes}})));
}

// Each pixel carries its own position: red is x and green is y, so a test can read from a cropped
// image where it was cut. Both wrap at 256, so a side must not be longer than that for positions
// to stay unique. Blue and the partial alpha are constant.
std::vector<std::uint8_t> numbered_png(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
            p[0] = std::uint8_t(x);
            p[1] = std::uint8_t(y);
            p[2] = 7;
            p[3] = 200;
        }
    return *image::encode_png_rgba8(w, h, px);
}

TEST(Crop, SelectsRoundedEdgesAndRefusesEmptySelections) {
    auto source = numbered_png(100, 100);
    // Edges are fractions of the side and are rounded to whole pixels. In the last case 0.125 *
    // 100 = 12.5 becomes 13 and the right edge is 50, which leaves 37 columns; the bottom edge
    // 0.01 * 100 = 1 leaves a single row.
    struct Case {
        float l, t, r, b;
        std::uint32_t x0, y0, w, h;
    } cases[] = {
        {0.25f, 0.25f, 0.75f, 0.75f, 25, 25, 50, 50},
        {0, 0, 1, 1, 0, 0, 100, 100},
        {0.125f, 0, 0.5f, 0.01f, 13, 0, 37, 1},
    };
    for (const auto& c : cases) {
        markup::Markup m{{}, markup::Crop{{c.l, c.t}, {c.r, c.b}}};
        auto png = markup::flatten(source, m);
        ASSERT_TRUE(png);
        auto img = decode(*png);
        ASSERT_EQ(img.width, c.w);
        ASSERT_EQ(img.height, c.h);
        // The first pixel names the source position of the top left corner and the last one that
        // of the bottom right. For the last case the final red is 13 + 37 - 1 = 49.
        EXPECT_EQ(img.pixels[0], c.x0);
        EXPECT_EQ(img.pixels[1], c.y0);
        EXPECT_EQ(img.pixels[img.pixels.size() - 4], c.x0 + c.w - 1);
        EXPECT_EQ(img.pixels[img.pixels.size() - 3], c.y0 + c.h - 1);
        EXPECT_EQ(img.pixels[3], 200);
    }
    // A crop can be empty in both directions or in one. The second is not empty as fractions, but
    // 50 and 50.4 both round to column 50, so no pixel column remains.
    for (auto crop : {markup::Crop{{0.5f, 0.5f}, {0.5f, 0.5f}},
                      markup::Crop{{0.5f, 0}, {0.504f, 1}}, markup::Crop{{0, 0.3f}, {1, 0.3f}}}) {
        // The redaction covers the whole canvas, which shows that having something to draw does
        // not rescue an empty crop.
        markup::Markup m{{markup::Shape{markup::ShapeKind::Redact, {}, 0, {0, 0}, {1, 1}}}, crop};
        auto r = markup::flatten(source, m);
        ASSERT_FALSE(r);
        EXPECT_TRUE(std::holds_alternative<markup::FlattenError::EmptyCrop>(r.error().variant));
    }
    // Shapes are drawn before the crop: a redaction outside it leaves no trace.
    markup::Markup m{{markup::Shape{markup::ShapeKind::Redact, {}, 0, {0, 0}, {0.2f, 0.2f}}},
                     markup::Crop{{0.5f, 0.5f}, {1, 1}}};
    auto img = decode(*markup::flatten(source, m));
    // Red 50 is the source column at the crop's left edge, still as numbered_png wrote it.
    EXPECT_EQ(img.pixels[0], 50);
}

TEST(Flatten, UndecodableSourcesFail) {
    const std::string texts[] = {"GIF89a\x01\x00", "just some text, no image", "",
                                 std::string("\x00\x00\x00\x00ftypavif", 12)};
    // Empty input has to end in the same Decode failure as bytes with the wrong content, not in a
    // separate kind of error.
    for (const auto& t : texts) {
        std::vector<std::uint8_t> bytes(t.begin(), t.end());
        auto r = markup::flatten(bytes, {});
        ASSERT_FALSE(r);
        EXPECT_TRUE(std::holds_alternative<markup::FlattenError::Decode>(r.error().variant));
    }
}

TEST(Flatten, NoShapesReencodesAsRgbaPng) {
    auto source = numbered_png(31, 17);
    auto png = markup::flatten(source, {});
    ASSERT_TRUE(png);
    EXPECT_TRUE(pngcheck_ok(*png));
    // The offsets follow from the PNG layout: 8 bytes of signature, 4 of chunk length, 4 of chunk
    // type, then width and height with 4 each make 24, where the bit depth stands, followed by the
    // colour type.
    EXPECT_EQ(png->at(25), 6);  // colour type RGBA
    EXPECT_EQ(png->at(24), 8);  // bit depth
    EXPECT_EQ(decode(*png), decode(source));
}

// A canvas of the numbered pattern, shifted so that two backgrounds differ everywhere.
markup::Canvas pattern(std::uint32_t w, std::uint32_t h, std::uint8_t shift) {
    markup::Canvas c{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    // Two canvases whose shifts differ by less than 256 differ in every byte, alpha included. A
    // pixel that a shape leaves alone, or only blends with, can therefore be noticed by comparing
    // the two.
    for (std::size_t i = 0; i < c.pixels.size(); ++i) c.pixels[i] = std::uint8_t(i * 13 + shift);
    return c;
}

// Every shape drawn by its own operation, steps counted here.
void draw_each(markup::Canvas& c, const std::vector<markup::Shape>& shapes) {
    // This is the plain reference for draw_shapes: it starts at the first shape and leaves none
    // out, whatever covers it later.
    const auto e = markup::Extent::of(c);
    auto font = image::Font::load(markup::step_font_bytes());
    std::uint32_t steps = 0;
    for (const auto& s : shapes) {
        switch (s.kind) {
            case markup::ShapeKind::Arrow:
                markup::draw_arrow(c, s, e);
                break;
            case markup::ShapeKind::Box:
                markup::draw_box(c, s, e);
                break;
            case markup::ShapeKind::Ellipse:
                markup::draw_ellipse(c, s, e);
                break;
            case markup::ShapeKind::Line:
                markup::draw_line(c, s, e);
                break;
            case markup::ShapeKind::Step:
                // The counter moves on steps alone. If the font does not load, the step is drawn
                // with a null font, as in the goldens without text.
                markup::draw_step(c, s, ++steps, e, font ? &*font : nullptr);
                break;
            case markup::ShapeKind::Redact:
                markup::fill_redaction(c, s, e);
                break;
        }
    }
}

// A shape said to cover the canvas draws the same pixels on any background; the shapes
// just short of a cover do not. 100 x 60 canvas, short side 60.
TEST(Plan, CoversAreTheShapesThatHideEverythingBelow) {
    using K = markup::ShapeKind;
    const markup::Colour red{200, 10, 10, 255};
    // Widths are fractions of the short side, x of 100 and y of 60. A redaction from x = 0.01
    // starts at column 1 and leaves column 0 open; one that ends at y = 0.97 stops at 58.2,
    // rounded to row 58, and leaves the last rows. Corners may come in reverse order, as in the
    // second case.
    struct Case {
        markup::Shape shape;
        // The last two steps close in on the limit from both sides: the root of 13282 is about
        // 115.25, so a radius of 115.2 misses the far pixel and 115.3 reaches it.
        bool covers;
    } cases[] = {
        {{K::Redact, {}, 0, {0, 0}, {1, 1}}, true},
        {{K::Redact, {}, 0, {1, 1}, {0.0f, 0.005f}}, true},  // rounds to row 0
        {{K::Redact, {}, 0, {0.01f, 0}, {1, 1}}, false},
        {{K::Redact, {}, 0, {0, 0}, {1, 0.97f}}, false},
        {{K::Box, red, 100.0f / 60, {0, 0}, {1, 1}}, true},  // stroke 100 = W
        {{K::Box, red, 20.0f / 60, {0, 0}, {1, 1}}, false},
        {{K::Box, red, 5.0f, {0.01f, 0}, {1, 1}}, false},
        {{K::Line, red, 200.0f / 60, {0.3f, 0.7f}, {0.3f, 0.7f}}, true},  // half 100
        {{K::Line, red, 100.0f / 60, {0.3f, 0.7f}, {0.4f, 0.7f}}, false},
        {{K::Arrow, red, 1e30f, {1, 1}, {0, 0}}, true},
        {{K::Ellipse, red, 1e30f, {0.2f, 0.1f}, {0.9f, 0.5f}}, true},
        {{K::Ellipse, red, 90.0f / 60, {0.5f, 0.5f}, {0.5f, 0.5f}}, false},
        {{K::Step, red, 1e30f, {0.5f, 0.5f}, {}}, true},
        // From the corner (0, 0) the far pixel (99, 59) lies at 99^2 + 59^2 = 13282.
        {{K::Step, red, 115.2f / 60, {0, 0}, {}}, false},
        {{K::Step, red, 115.3f / 60, {0, 0}, {}}, true},
    };
    for (const auto& c : cases) {
        markup::Canvas a = pattern(100, 60, 0), b = pattern(100, 60, 101);
        const auto e = markup::Extent::of(a);
        // Checks the claim of covers_canvas first; the drawing below then checks that the claim is
        // true, so the table cannot merely repeat an error of the function.
        EXPECT_EQ(markup::covers_canvas(a, c.shape, e), c.covers)
            << int(c.shape.kind) << " width " << c.shape.width;
        draw_each(a, {c.shape});
        draw_each(b, {c.shape});
        // Steps blend their number, so compare only what does not depend on the text:
        // with a cover, every pixel is the same on both backgrounds.
        EXPECT_EQ(a.pixels == b.pixels, c.covers)
            << int(c.shape.kind) << " width " << c.shape.width;
    }
}

// Leaving out what a later cover hides changes nothing, step numbers included.
TEST(Plan, DrawingFromTheLastCoverGivesTheSamePixels) {
    using K = markup::ShapeKind;
    const markup::Colour blue{0, 0, 255, 255}, white{255, 255, 255, 255};
    std::vector<markup::Shape> shapes;
    // Adds eight shapes, indices 0 to 7, with steps and lines taking turns, so four steps lie
    // under the cover that follows at index 8.
    for (int i = 0; i < 4; ++i) {
        shapes.push_back({K::Step, white, 0.1f, {0.2f * i, 0.3f}, {}});
        shapes.push_back({K::Line, blue, 0.01f, {0, 0.1f * i}, {1, 0.5f}});
    }
    shapes.push_back({K::Redact, {}, 0, {0, 0}, {1, 1}});
    shapes.push_back({K::Step, white, 0.2f, {0.5f, 0.5f}, {}});  // numbered 5
    shapes.push_back({K::Box, blue, 0.02f, {0.1f, 0.1f}, {0.8f, 0.9f}});
    markup::Canvas a = pattern(160, 90, 3), b = a;
    const auto plan = markup::plan_drawing(a, shapes);
    // Drawing may start at the cover itself, index 8, but the four steps skipped still count, or
    // the next one would be numbered 1 in place of 5.
    EXPECT_EQ(plan.first, 8u);
    EXPECT_EQ(plan.steps_before, 4u);
    markup::draw_shapes(a, shapes);
    draw_each(b, shapes);
    EXPECT_EQ(a.pixels, b.pixels);
}

// Ordinary documents on a 4K screenshot stay well below the budget: a hundred of each kind
// at everyday sizes, steps numbered into the hundreds, and a dozen shapes over most of it.
TEST(Plan, OrdinaryDocumentsStayWellBelowTheBudget) {
    using K = markup::ShapeKind;
    const markup::Canvas canvas{3840, 2160, {}};  // the plan reads only the size
    const markup::Colour c{255, 59, 48, 255};
    std::vector<markup::Shape> shapes;
    for (int i = 0; i < 100; ++i) {
        // The offset runs from 0 to 0.095 and repeats after 20 rounds, which spreads the shapes a
        // little while keeping them inside the picture.
        const float f = 0.005f * float(i % 20);
        shapes.push_back({K::Arrow, c, 0.004f, {0.1f + f, 0.2f}, {0.8f, 0.7f - f}});
        shapes.push_back({K::Box, c, 0.004f, {0.1f, 0.1f + f}, {0.6f + f, 0.5f}});
        shapes.push_back({K::Ellipse, c, 0.004f, {0.2f + f, 0.2f}, {0.7f, 0.9f - f}});
        shapes.push_back({K::Line, c, 0.004f, {0.0f, f}, {1.0f, 1.0f - f}});
        shapes.push_back({K::Step, c, 0.02f, {0.1f + f, 0.5f}, {}});
        shapes.push_back({K::Redact, {}, 0, {0.3f, 0.3f + f}, {0.5f, 0.4f + f}});
    }
    // These redactions stop at 0.01 and 0.99 on purpose: one that covered the canvas would let the
    // plan drop the 600 shapes before it, and their cost would go unmeasured.
    for (int i = 0; i < 12; ++i) {
        shapes.push_back({K::Redact, {}, 0, {0.01f, 0.01f}, {0.99f, 0.99f}});
        shapes.push_back({K::Ellipse, c, 0.01f, {0.0f, 0.0f}, {1.0f, 1.0f}});
    }
    const auto plan = markup::plan_drawing(canvas, shapes);
    // Confirms that no shape was left out, so the cost below is that of the whole document.
    EXPECT_EQ(plan.first, 0u);
    EXPECT_LT(plan.cost, markup::kDrawBudget / 2);
}

// A document whose drawing passes the budget fails before anything is drawn; the same
// count of shapes under a cover of the whole canvas is cheap and drawn.
TEST(Plan, DrawingPastTheBudgetFails) {
    using K = markup::ShapeKind;
    auto source = numbered_png(100, 100);
    markup::Markup heavy;
    // Starting at 0.01 leaves column 0 free, so none of these is a cover and none can be skipped.
    // Each fills 99 x 100 = 9900 pixels, 990 million for the whole list.
    for (int i = 0; i < 100000; ++i) heavy.shapes.push_back({K::Redact, {}, 0, {0.01f, 0}, {1, 1}});
    auto canvas = markup::decode_canvas(source);
    ASSERT_TRUE(canvas);
    EXPECT_GT(markup::plan_drawing(*canvas, heavy.shapes).cost, markup::kDrawBudget);
    auto r = markup::flatten(source, heavy);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<markup::FlattenError::TooMuchDrawing>(r.error().variant));

    // A tenth of them fits.
    heavy.shapes.resize(10000);
    EXPECT_LE(markup::plan_drawing(*canvas, heavy.shapes).cost, markup::kDrawBudget);
    // The last of the 10000 becomes a full cover and copies of it bring the list back to 100000,
    // the count that failed above. Drawing can now start at the last cover, so nearly the whole
    // list costs nothing.
    heavy.shapes.back() = {K::Redact, {}, 0, {0, 0}, {1, 1}};
    heavy.shapes.resize(100000, heavy.shapes.back());
    auto png = markup::flatten(source, heavy);
    ASSERT_TRUE(png);
    auto img = decode(*png);
    // The source has blue 7 everywhere, so blue 18 can only come from the redaction. Red alone
    // would not settle it, since column 16 of the source has red 16 as well.
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
        ASSERT_EQ(img.pixels[i], 16);
        ASSERT_EQ(img.pixels[i + 2], 18);
    }
}
}  // namespace

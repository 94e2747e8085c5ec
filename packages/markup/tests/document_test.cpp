// The markup document: colours, the JSON forms and their errors, conversion and crop rules.

#include <gtest/gtest.h>

#include "markup/document.hpp"

namespace {

using markup::Colour;
using tavro::Json;

// Digits are read in pairs after the leading hashes, and what follows the sixth is ignored, so
// "#ff0000aa" still has alpha 255. A pair may carry a plus sign: "+1+2+3" reads as 1, 2, 3. A
// minus sign, a double plus or a leading space makes the whole text fall back to the default
// colour.
TEST(ParseColour, ReadsSixHexDigitsAfterAnyHashes) {
    const Colour red{255, 0, 0, 255};
    // The "ff\xc3\xa9" "00" entry is six bytes long, so it passes a length check but has a middle
    // pair that is not hex. Its literal is split in two because a hex escape would otherwise
    // swallow the zeros that follow.
    struct Case {
        std::string text;
        Colour want;
    } cases[] = {
        {"#FF0000", red},
        {"ff0000", red},
        {"##ff0000", red},
        {"#ff0000aa", red},
        {"#34C759", {0x34, 0xC7, 0x59, 255}},
        {"+1+2+3", {1, 2, 3, 255}},
        {"#f00", markup::kDefaultColour},
        {"#ff00", markup::kDefaultColour},
        {"#gg0000", markup::kDefaultColour},
        {"", markup::kDefaultColour},
        {"###", markup::kDefaultColour},
        {"red", markup::kDefaultColour},
        {"ff\xc3\xa9"
         "00",
         markup::kDefaultColour},
        {"-10000", markup::kDefaultColour},
        {"++0000", markup::kDefaultColour},
        {" f0000", markup::kDefaultColour},
    };
    for (const auto& c : cases) EXPECT_EQ(markup::parse_colour(c.text), c.want) << c.text;
    // Pins the fallback itself, since the cases above compare with the constant and would pass
    // with any value in it.
    EXPECT_EQ(markup::kDefaultColour, (Colour{255, 59, 48, 255}));
}

// Runs JSON text through reading and conversion, and is meant for text the reader accepts. EXPECT
// is used because gtest's ASSERT macros need a function that returns void.
markup::Shape shape_of(const char* text) {
    auto s = markup::read_shape_input(Json::parse(text));
    EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error());
    return markup::Shape::from_input(std::move(*s));
}

TEST(ShapeConversion, LimitsPointsKeepsWidthsAndOrder) {
    // In the array form the kind comes first and the fields follow by position. Points may mix
    // both forms, and the keys of an object point may come in any order. The coordinates -0.5 and
    // 2 are limited to 0 and 1, while the width of 5 stays as it is.
    auto line = shape_of(R"(["line", [-0.5, 2], {"y": 0.25, "x": 1}, "#00ff00", 5])");
    EXPECT_EQ(line.kind, markup::ShapeKind::Line);
    EXPECT_EQ(line.a, (markup::Point{0, 1}));
    EXPECT_EQ(line.b, (markup::Point{1, 0.25f}));
    EXPECT_EQ(line.colour, (Colour{0, 255, 0, 255}));
    EXPECT_EQ(line.width, 5.0f);

    auto box = shape_of(R"({"width": -1, "kind": "box", "rect": {"a": [0.9, 0.8], "b": [0.1, 0.2]},
                            "colour": "nope"})");
    EXPECT_EQ(box.kind, markup::ShapeKind::Box);
    EXPECT_EQ(box.a, (markup::Point{0.9f, 0.8f}));  // corners stay in input order
    EXPECT_EQ(box.b, (markup::Point{0.1f, 0.2f}));
    // A negative width survives conversion; stroke_px later raises the stroke to one pixel.
    EXPECT_EQ(box.width, -1.0f);
    EXPECT_EQ(box.colour, markup::kDefaultColour);

    // A step has one point and a size, which land in a and width.
    auto step = shape_of(R"({"kind": "step", "at": [0, 1], "colour": "#ffffff", "size": 0.05})");
    EXPECT_EQ(step.kind, markup::ShapeKind::Step);
    EXPECT_EQ(step.a, (markup::Point{0, 1}));
    EXPECT_EQ(step.width, 0.05f);

    // A redaction takes no colour, so the 7 is ignored as an unknown key instead of being refused
    // as a wrong type. The corner (3, -3) is limited on each axis to (1, 0).
    auto redact = shape_of(R"({"kind": "redact", "colour": 7, "rect": [[0, 0], [3, -3]]})");
    EXPECT_EQ(redact.kind, markup::ShapeKind::Redact);
    EXPECT_EQ(redact.a, (markup::Point{0, 0}));
    EXPECT_EQ(redact.b, (markup::Point{1, 0}));
    EXPECT_EQ(redact.colour, Colour{});

    // Pins two numeric values of the enum, which match the order of names in the reader's unknown
    // variant message.
    EXPECT_EQ(static_cast<int>(shape_of(R"(["arrow", [0,0], [1,1], "", 0])").kind), 0);
    EXPECT_EQ(static_cast<int>(shape_of(R"(["ellipse", [[0,0], [1,1]], "", 0])").kind), 2);
}

TEST(Crop, OrdersAndLimitsCorners) {
    auto a = markup::crop_from_input(markup::RectInput{{0.8f, 0.9f}, {0.2f, 0.1f}});
    auto b = markup::crop_from_input(markup::RectInput{{0.2f, 0.1f}, {0.8f, 0.9f}});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->top_left, (markup::Point{0.2f, 0.1f}));
    EXPECT_EQ(a->bottom_right, (markup::Point{0.8f, 0.9f}));
    // The axes are limited and sorted separately: x goes from -1 and 2 to 0 and 1, and y from 0.5
    // and 0.25 to 0.25 and 0.5. Swapping whole points would not give this result.
    auto c = markup::crop_from_input(markup::RectInput{{-1, 0.5f}, {2, 0.25f}});
    EXPECT_EQ(c->top_left, (markup::Point{0, 0.25f}));
    EXPECT_EQ(c->bottom_right, (markup::Point{1, 0.5f}));
    EXPECT_FALSE(markup::crop_from_input(std::nullopt));
}

TEST(ReadMarkupInput, AcceptsBothFormsAndOptionalCrop) {
    // A missing crop and a null crop mean the same, and unknown keys are ignored. The array form
    // has no way to leave the crop out, so it needs the null.
    for (const char* text :
         {R"({"shapes": []})", R"({"shapes": [], "crop": null, "other": 1})", R"([[], null])"}) {
        auto m = markup::read_markup_input(Json::parse(text));
        ASSERT_TRUE(m) << text << ": " << m.error();
        EXPECT_TRUE(m->shapes.empty());
        EXPECT_FALSE(m->crop);
    }
    // Puts the crop before the shapes and mixes object and array forms at several levels, so
    // neither key order nor a single form per document is assumed.
    auto m = markup::read_markup_input(Json::parse(
        R"({"crop": {"a": {"x": 0, "y": 1}, "b": [1, 0]},
            "shapes": [{"kind": "redact", "rect": [[0.1, 0.2], [0.3, 0.4]]},
                       ["step", [0.5, 0.5], "#000000", 0]]})"));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->shapes.size(), 2u);
    ASSERT_TRUE(m->crop);
    // The reader hands on the corners as written; sorting them is the work of crop_from_input.
    EXPECT_EQ(m->crop->a.y, 1.0f);
    EXPECT_EQ(m->crop->b.x, 1.0f);
}

TEST(ReadMarkupInput, RefusesWithTheReadersMessages) {
    // Messages are compared whole, so a change of wording fails here. Lengths in shape messages
    // leave out the kind: "line" with three values is reported as length 3 of 4. Where several
    // fields are missing, the first in the reader's order is named, so {} as a point reports `x`,
    // and a line without `from` and `colour` reports `from`.
    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {R"(5)", "invalid type: integer `5`, expected struct MarkupInput"},
        {R"({})", "missing field `shapes`"},
        {R"({"crop": null})", "missing field `shapes`"},
        {R"([[]])", "invalid length 1, expected struct MarkupInput with 2 elements"},
        {R"([])", "invalid length 0, expected struct MarkupInput with 2 elements"},
        {R"([[], null, 1])", "invalid length 3, expected fewer elements in array"},
        {R"({"shapes": {}})", "invalid type: map, expected a sequence"},
        {R"({"shapes": [{}]})", "missing field `kind`"},
        {R"({"shapes": [[]]})", "missing field `kind`"},
        {R"({"shapes": [{"kind": 3}]})", "invalid type: integer `3`, expected variant identifier"},
        {R"({"shapes": [["Line"]]})",
         "unknown variant `Line`, expected one of `arrow`, `box`, `ellipse`, `line`, `step`, "
         "`redact`"},
        {R"({"shapes": ["line"]})",
         "invalid type: string \"line\", expected internally tagged enum ShapeInput"},
        {R"({"shapes": [{"kind": "line", "to": [0, 0], "width": 1}]})", "missing field `from`"},
        {R"({"shapes": [{"kind": "line", "from": [0, 0], "to": [0, 0], "width": 1}]})",
         "missing field `colour`"},
        {R"({"shapes": [["line", [0, 0], {"x": 1, "y": 1}, "#fff"]]})",
         "invalid length 3, expected struct variant ShapeInput::Line with 4 elements"},
        {R"({"shapes": [["arrow"]]})",
         "invalid length 0, expected struct variant ShapeInput::Arrow with 4 elements"},
        {R"({"shapes": [["box", [[0,0],[1,1]]]]})",
         "invalid length 1, expected struct variant ShapeInput::Box with 3 elements"},
        {R"({"shapes": [["ellipse"]]})",
         "invalid length 0, expected struct variant ShapeInput::Ellipse with 3 elements"},
        {R"({"shapes": [["step", [0, 0]]]})",
         "invalid length 1, expected struct variant ShapeInput::Step with 3 elements"},
        {R"({"shapes": [["redact"]]})",
         "invalid length 0, expected struct variant ShapeInput::Redact with 1 element"},
        {R"({"shapes": [["redact", [[0,0],[1,1]], 2]]})",
         "invalid length 2, expected 1 element in sequence"},
        {R"({"shapes": [["step", [0, 0], "", 1, 2]]})",
         "invalid length 4, expected 3 elements in sequence"},
        {R"({"shapes": [["step", "x", "", 1]]})",
         "invalid type: string \"x\", expected struct PointInput"},
        {R"({"shapes": [["step", [0], "", 1]]})",
         "invalid length 1, expected struct PointInput with 2 elements"},
        {R"({"shapes": [["step", [0, 0, 0], "", 1]]})",
         "invalid length 3, expected fewer elements in array"},
        {R"({"shapes": [["step", {"y": 0}, "", 1]]})", "missing field `x`"},
        {R"({"shapes": [["step", {}, "", 1]]})", "missing field `x`"},
        {R"({"shapes": [["step", {"x": 0}, "", 1]]})", "missing field `y`"},
        {R"({"shapes": [["step", ["0", 0], "", 1]]})", "invalid type: string \"0\", expected f32"},
        {R"({"shapes": [["step", [0, 0], 5, 1]]})", "invalid type: integer `5`, expected a string"},
        {R"({"shapes": [["step", [0, 0], "", null]]})", "invalid type: null, expected f32"},
        {R"({"shapes": [["redact", 1]]})", "invalid type: integer `1`, expected struct RectInput"},
        {R"({"shapes": [["redact", [[0, 0]]]]})",
         "invalid length 1, expected struct RectInput with 2 elements"},
        {R"({"shapes": [["redact", {"b": [0, 0]}]]})", "missing field `a`"},
        {R"({"shapes": [["redact", {"a": [0, 0]}]]})", "missing field `b`"},
        {R"({"shapes": [], "crop": [[0, 0], [1, 1], [1, 1]]})",
         "invalid length 3, expected fewer elements in array"},
        {R"({"shapes": [], "crop": {"a": [0, 0], "b": [true, 0]}})",
         "invalid type: boolean `true`, expected f32"},
    };
    for (const auto& c : cases) {
        auto m = markup::read_markup_input(Json::parse(c.json));
        // Has to stop the test on a success, because error() may be called only when there is no
        // value.
        ASSERT_FALSE(m) << c.json;
        EXPECT_EQ(m.error(), c.message) << c.json;
    }
}

TEST(ReadPointInput, AcceptsIntegersAndDecimals) {
    auto p = markup::read_point_input(Json::parse("[0, 1]"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->x, 0.0f);
    EXPECT_EQ(p->y, 1.0f);
    // The point reader keeps -2 as it is, since limiting to 0..1 belongs to the conversion into a
    // shape. The text under the unknown key is no error.
    auto q = markup::read_point_input(Json::parse(R"({"x": 0.1, "y": -2, "z": "ignored"})"));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->x, 0.1f);
    EXPECT_EQ(q->y, -2.0f);
}

}  // namespace

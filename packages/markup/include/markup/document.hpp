#pragma once
// The markup document sent by the web UI (shapes with coordinates and sizes as fractions of
// the image), its JSON readers, the colour rule and the drawing records made from it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace markup {

struct PointInput {
    float x = 0;
    float y = 0;
};

// Two opposite corners, in any order.
struct RectInput {
    PointInput a;
    PointInput b;
};

struct ShapeInput {
    struct Arrow {
        PointInput from;
        PointInput to;
        std::string colour;
        float width = 0;
    };
    struct Box {
        RectInput rect;
        std::string colour;
        float width = 0;
    };
    struct Ellipse {
        RectInput rect;
        std::string colour;
        float width = 0;
    };
    struct Line {
        PointInput from;
        PointInput to;
        std::string colour;
        float width = 0;
    };
    struct Step {
        PointInput at;
        std::string colour;
        float size = 0;
    };
    struct Redact {
        RectInput rect;
    };
    // In the order of the kind codes.
    std::variant<Arrow, Box, Ellipse, Line, Step, Redact> variant;
};

struct MarkupInput {
    std::vector<ShapeInput> shapes;
    std::optional<RectInput> crop;
};

// The JSON readers. Errors are the JSON reader's texts ("missing field `kind`",
// "invalid type: integer `1`, expected f32", ...).
std::expected<MarkupInput, std::string> read_markup_input(const tavro::Json& value);
std::expected<std::vector<ShapeInput>, std::string> read_shape_list(const tavro::Json& value);
std::expected<ShapeInput, std::string> read_shape_input(const tavro::Json& value);
std::expected<RectInput, std::string> read_rect_input(const tavro::Json& value);
std::expected<PointInput, std::string> read_point_input(const tavro::Json& value);

struct Colour {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 0;
    bool operator==(const Colour&) const = default;
};

inline constexpr Colour kDefaultColour{255, 59, 48, 255};

// "#RRGGBB" with any number of leading '#'; anything unreadable gives kDefaultColour.
Colour parse_colour(std::string_view text);

// A point of a drawing record, each coordinate within 0..1.
struct Point {
    float x = 0;
    float y = 0;
    bool operator==(const Point&) const = default;
};

enum class ShapeKind : std::uint8_t {
    Arrow = 0,
    Box = 1,
    Ellipse = 2,
    Line = 3,
    Step = 4,
    Redact = 5
};

// The drawing record of one shape. `a` and `b` are from and to (arrow, line), the corners
// of the rectangle in input order (box, ellipse, redaction), or `a` alone the centre (step).
// `width` is the stroke width (the size of a step), a fraction of the short image side.
// A redaction has no colour and no width (both zero).
struct Shape {
    ShapeKind kind = ShapeKind::Line;
    Colour colour;
    float width = 0;
    Point a;
    Point b;

    static Shape from_input(ShapeInput input);
    bool operator==(const Shape&) const = default;
};

// A crop in fractions: top-left <= bottom-right on both axes.
struct Crop {
    Point top_left;
    Point bottom_right;
    bool operator==(const Crop&) const = default;
};

std::optional<Crop> crop_from_input(const std::optional<RectInput>& rect);

}  // namespace markup

/*
 * Turns a parsed JSON markup document into input records, and those into the drawing records used
 * for rendering. The two stages treat bad data differently: the readers stop at the first
 * structural or type error and return its text, while the conversion to Shape and Crop reports
 * nothing, clamping coordinates and falling back to a default colour. Records may be written as
 * objects or as arrays by position. For shapes, one numeric kind ties the steps together: it
 * selects the field names, whose order fixes both the array positions and the indexes from which
 * the shape is built.
 */
#include "markup/document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "base/overloaded.hpp"
#include "base/try.hpp"

namespace markup {

using tavro::Json;
namespace json = tavro::json;

namespace {

template <typename T>
using Read = std::expected<T, std::string>;

std::string invalid_length(std::size_t found, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", found, expected);
}

std::string too_long(std::size_t found) {
    return invalid_length(found, "fewer elements in array");
}

// The unsigned test comes first because is_number_integer also accepts unsigned values, and
// reading 2^63 or more as a signed number would turn it negative. Range is not checked here, and
// large integers lose precision: 16777217 becomes 16777216.
Read<float> read_f32(const Json& v) {
    if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
    if (v.is_number_float()) return static_cast<float>(v.get<double>());
    return std::unexpected(json::invalid_type(v, "f32"));
}

Read<std::string> read_text(const Json& v) {
    return json::as_string(v);
}

// A record of two fields from an object (keys in any order, others ignored) or an array of
// exactly two elements.
template <typename T, typename F>
Read<std::pair<T, T>> read_pair(const Json& v, std::string_view first, std::string_view second,
                                std::string_view name, F read_one) {
    if (v.is_object()) {
        // Empty optionals tell an absent field from one that is zero. Absence is tested after the
        // loop, so a value of the wrong type is reported ahead of a missing field.
        std::optional<T> a, b;
        for (const auto& [key, value] : v.items()) {
            if (key == first) {
                TAVRO_TRY(auto r, read_one(value));
                a = r;
            } else if (key == second) {
                TAVRO_TRY(auto r, read_one(value));
                b = r;
            }
        }
        if (!a) return std::unexpected(json::missing_field(first));
        if (!b) return std::unexpected(json::missing_field(second));
        return std::pair<T, T>{*a, *b};
    }
    if (v.is_array()) {
        std::array<T, 2> out{};
        for (std::size_t i = 0; i < 2; ++i) {
            // The loop reaches i == v.size() exactly when the array is too short, so i is also the
            // length found: [0.5] as a point gives "invalid length 1, expected struct PointInput
            // with 2 elements".
            if (i >= v.size())
                return std::unexpected(
                    invalid_length(i, fmt::format("struct {} with 2 elements", name)));
            TAVRO_TRY(auto r, read_one(v[i]));
            out[i] = r;
        }
        // Excess elements are rejected only after the first two have been read, so a type error in
        // those wins over the length error.
        if (v.size() > 2) return std::unexpected(too_long(v.size()));
        return std::pair<T, T>{out[0], out[1]};
    }
    return std::unexpected(json::invalid_type(v, fmt::format("struct {}", name)));
}

// The index of a name is the kind code used by kVariantNames, fields_of and build; all of them
// must change together, as must the list spelled out in read_kind's message.
constexpr std::array<std::string_view, 6> kKinds{"arrow", "box",  "ellipse",
                                                 "line",  "step", "redact"};
constexpr std::array<std::string_view, 6> kVariantNames{"Arrow", "Box",  "Ellipse",
                                                        "Line",  "Step", "Redact"};

// The field names of each kind, in declared order.
std::vector<std::string_view> fields_of(std::size_t kind) {
    // The order is a contract with build, which picks values by position: for kind 4, "at",
    // "colour" and "size" land in 0, 1 and 2, matching point(0), text(1), number(2). The default
    // case serves kind 5, as read_kind returns nothing above that.
    switch (kind) {
        case 0:
        case 3:
            return {"from", "to", "colour", "width"};
        case 1:
        case 2:
            return {"rect", "colour", "width"};
        case 4:
            return {"at", "colour", "size"};
        default:
            return {"rect"};
    }
}

// The match is exact and case-sensitive: "step" gives 4, while "Step" is an unknown variant.
Read<std::size_t> read_kind(const Json& v) {
    if (!v.is_string()) return std::unexpected(json::invalid_type(v, "variant identifier"));
    const auto& name = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
        if (name == kKinds[i]) return i;
    }
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `arrow`, `box`, `ellipse`, `line`, `step`, "
        "`redact`",
        name));
}

// One field's value, read by its name.
using FieldValue = std::variant<PointInput, RectInput, std::string, float>;

// The name alone decides the type, whatever the kind. Names must come from fields_of, because
// everything not matched here is read as a number, which is how "width" and "size" are handled.
Read<FieldValue> read_field(std::string_view field, const Json& v) {
    auto wrap = [](auto r) -> Read<FieldValue> {
        if (!r) return std::unexpected(std::move(r.error()));
        return FieldValue(std::move(*r));
    };
    if (field == "from" || field == "to" || field == "at") return wrap(read_point_input(v));
    if (field == "rect") return wrap(read_rect_input(v));
    if (field == "colour") return wrap(read_text(v));
    return wrap(read_f32(v));
}

// Each std::get relies on read_field having stored the type that belongs to that position; a
// mismatch would throw. Strings are moved out of f, so the vector is spent afterwards.
ShapeInput build(std::size_t kind, std::vector<FieldValue>& f) {
    auto point = [&](std::size_t i) { return std::get<PointInput>(f[i]); };
    auto rect = [&](std::size_t i) { return std::get<RectInput>(f[i]); };
    auto text = [&](std::size_t i) { return std::move(std::get<std::string>(f[i])); };
    auto number = [&](std::size_t i) { return std::get<float>(f[i]); };
    switch (kind) {
        case 0:
            return {ShapeInput::Arrow{point(0), point(1), text(2), number(3)}};
        case 1:
            return {ShapeInput::Box{rect(0), text(1), number(2)}};
        case 2:
            return {ShapeInput::Ellipse{rect(0), text(1), number(2)}};
        case 3:
            return {ShapeInput::Line{point(0), point(1), text(2), number(3)}};
        case 4:
            return {ShapeInput::Step{point(0), text(1), number(2)}};
        default:
            return {ShapeInput::Redact{rect(0)}};
    }
}

float unit(float v) {
    return std::clamp(v, 0.0f, 1.0f);
}

// Each axis is clamped on its own, so a point outside the image moves to the border and a line
// ending there changes its slope: (1.5, 0.5) becomes (1, 0.5).
Point limit(PointInput p) {
    return {unit(p.x), unit(p.y)};
}

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A two-character hexadecimal number, optionally "+" and one digit.
std::optional<std::uint8_t> hex_pair(unsigned char c0, unsigned char c1) {
    // The low digit is checked first because both forms need it. "3B" gives 3 * 16 + 11 = 59, "+f"
    // gives 15, and the largest result, 255, still fits the byte.
    int lo = hex_digit(c1);
    if (lo < 0) return std::nullopt;
    if (c0 == '+') return static_cast<std::uint8_t>(lo);
    int hi = hex_digit(c0);
    if (hi < 0) return std::nullopt;
    return static_cast<std::uint8_t>(hi * 16 + lo);
}

}  // namespace

std::expected<PointInput, std::string> read_point_input(const Json& value) {
    TAVRO_TRY(auto r, read_pair<float>(value, "x", "y", "PointInput", read_f32));
    return PointInput{r.first, r.second};
}

std::expected<RectInput, std::string> read_rect_input(const Json& value) {
    TAVRO_TRY(auto r, read_pair<PointInput>(value, "a", "b", "RectInput",
                                            [](const Json& v) { return read_point_input(v); }));
    return RectInput{r.first, r.second};
}

// Accepts an object with a "kind" key or an array whose first element is the kind, followed by the
// fields in declared order.
std::expected<ShapeInput, std::string> read_shape_input(const Json& value) {
    if (value.is_object()) {
        // The kind is looked up before the other keys are walked, since it decides which names
        // count as fields and they may come first in the iteration.
        auto tag = value.find("kind");
        if (tag == value.end()) return std::unexpected(json::missing_field("kind"));
        TAVRO_TRY(auto kind, read_kind(*tag));
        auto names = fields_of(kind);
        // One slot per field, placed by its index in names, so the values reach build in declared
        // order however the keys are arranged.
        std::vector<std::optional<FieldValue>> slots(names.size());
        for (const auto& [key, v] : value.items()) {
            auto it = std::find(names.begin(), names.end(), key);
            // Unknown keys are skipped, and "kind" itself passes through here too, as it is not in
            // names.
            if (it == names.end()) continue;
            TAVRO_TRY(auto r, read_field(*it, v));
            slots[static_cast<std::size_t>(it - names.begin())] = std::move(r);
        }
        std::vector<FieldValue> fields;
        for (std::size_t i = 0; i < names.size(); ++i) {
            // With several fields absent, the first in declared order is the one reported.
            if (!slots[i]) return std::unexpected(json::missing_field(names[i]));
            fields.push_back(std::move(*slots[i]));
        }
        return build(kind, fields);
    }
    if (value.is_array()) {
        if (value.empty()) return std::unexpected(json::missing_field("kind"));
        TAVRO_TRY(auto kind, read_kind(value[0]));
        auto names = fields_of(kind);
        std::vector<FieldValue> fields;
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Lengths in these messages count fields without the kind: ["line", p] with a valid
            // point p fails at i = 1 with "invalid length 1, expected struct variant
            // ShapeInput::Line with 4 elements".
            if (i + 1 >= value.size()) {
                return std::unexpected(invalid_length(
                    i,
                    fmt::format("struct variant ShapeInput::{} with {} element{}",
                                kVariantNames[kind], names.size(), names.size() == 1 ? "" : "s")));
            }
            TAVRO_TRY(auto r, read_field(names[i], value[i + 1]));
            fields.push_back(std::move(r));
        }
        // The subtraction cannot wrap, because an empty array has already returned.
        if (value.size() - 1 > names.size()) {
            return std::unexpected(invalid_length(
                value.size() - 1, fmt::format("{} element{} in sequence", names.size(),
                                              names.size() == 1 ? "" : "s")));
        }
        return build(kind, fields);
    }
    return std::unexpected(json::invalid_type(value, "internally tagged enum ShapeInput"));
}

// One bad shape fails the whole list; an empty array is a valid, empty list.
std::expected<std::vector<ShapeInput>, std::string> read_shape_list(const Json& value) {
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<ShapeInput> out;
    out.reserve(value.size());
    for (const auto& v : value) {
        TAVRO_TRY(auto s, read_shape_input(v));
        out.push_back(std::move(s));
    }
    return out;
}

namespace {

Read<std::optional<RectInput>> read_crop(const Json& v) {
    // Null counts as success with no crop, the same result as leaving the key out of an object.
    if (v.is_null()) return std::optional<RectInput>{};
    TAVRO_TRY(auto r, read_rect_input(v));
    return std::optional<RectInput>{r};
}

}  // namespace

std::expected<MarkupInput, std::string> read_markup_input(const Json& value) {
    MarkupInput out;
    if (value.is_object()) {
        // A flag is needed because an empty list is legal: {"shapes": []} is accepted, {} is a
        // missing field.
        bool have_shapes = false;
        for (const auto& [key, v] : value.items()) {
            if (key == "shapes") {
                TAVRO_TRY(auto s, read_shape_list(v));
                out.shapes = std::move(s);
                have_shapes = true;
            } else if (key == "crop") {
                TAVRO_TRY(auto c, read_crop(v));
                out.crop = c;
            }
        }
        if (!have_shapes) return std::unexpected(json::missing_field("shapes"));
        return out;
    }
    if (value.is_array()) {
        constexpr std::string_view expected = "struct MarkupInput with 2 elements";
        if (value.empty()) return std::unexpected(invalid_length(0, expected));
        TAVRO_TRY(auto s, read_shape_list(value[0]));
        out.shapes = std::move(s);
        // In array form the crop must be present, if only as null: [[], null] is read, [[]] fails
        // with length 1.
        if (value.size() < 2) return std::unexpected(invalid_length(1, expected));
        TAVRO_TRY(auto c, read_crop(value[1]));
        out.crop = c;
        if (value.size() > 2) return std::unexpected(too_long(value.size()));
        return out;
    }
    return std::unexpected(json::invalid_type(value, "struct MarkupInput"));
}

Colour parse_colour(std::string_view text) {
    std::size_t start = text.find_first_not_of('#');
    // Text that is empty or all '#' yields npos, which substr would answer with an exception.
    std::string_view rest =
        start == std::string_view::npos ? std::string_view{} : text.substr(start);
    // Only the first six bytes are used and later ones are ignored, so "#FF3B3080" gives the same
    // opaque (255, 59, 48) as "#FF3B30".
    if (rest.size() < 6) return kDefaultColour;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
    auto r = hex_pair(byte(0), byte(1));
    auto g = hex_pair(byte(2), byte(3));
    auto b = hex_pair(byte(4), byte(5));
    if (!r || !g || !b) return kDefaultColour;
    return {*r, *g, *b, 255};
}

Shape Shape::from_input(ShapeInput input) {
    using In = ShapeInput;
    // Coordinates are clamped while the width is carried over as given. Every alternative has its
    // own lambda, so adding one to the variant without a lambda here does not compile.
    return std::visit(
        tavro::Overloaded{
            [](const In::Arrow& s) -> Shape {
                return {ShapeKind::Arrow, parse_colour(s.colour), s.width, limit(s.from),
                        limit(s.to)};
            },
            [](const In::Box& s) -> Shape {
                return {ShapeKind::Box, parse_colour(s.colour), s.width, limit(s.rect.a),
                        limit(s.rect.b)};
            },
            [](const In::Ellipse& s) -> Shape {
                return {ShapeKind::Ellipse, parse_colour(s.colour), s.width, limit(s.rect.a),
                        limit(s.rect.b)};
            },
            [](const In::Line& s) -> Shape {
                return {ShapeKind::Line, parse_colour(s.colour), s.width, limit(s.from),
                        limit(s.to)};
            },
            [](const In::Step& s) -> Shape {
                return {ShapeKind::Step, parse_colour(s.colour), s.size, limit(s.at), {}};
            },
            [](const In::Redact& s) -> Shape {
                return {ShapeKind::Redact, {}, 0, limit(s.rect.a), limit(s.rect.b)};
            },
        },
        input.variant);
}

std::optional<Crop> crop_from_input(const std::optional<RectInput>& rect) {
    if (!rect) return std::nullopt;
    // Clamping comes before sorting the corners: (0.8, -0.1) and (0.2, 0.5) give top-left (0.2, 0)
    // and bottom-right (0.8, 0.5). A rectangle wholly outside the image collapses onto its border
    // and is still returned as a crop, without area.
    Point a = limit(rect->a), b = limit(rect->b);
    return Crop{{std::min(a.x, b.x), std::min(a.y, b.y)}, {std::max(a.x, b.x), std::max(a.y, b.y)}};
}

}  // namespace markup

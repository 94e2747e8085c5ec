#pragma once
// JSON: ordered_json for everything the program writes (keys leave in field order),
// and strict readers whose error texts follow one pattern:
//   "invalid type: <what was found>, expected <what was wanted>"
//   "invalid value: <what was found>, expected <what was wanted>"
//   "missing field `<key>`"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavro {

using Json = nlohmann::ordered_json;

namespace json {

// What a value is, for messages: "string \"x\"", "integer `5`", "floating point `1.5`",
// "boolean `true`", "null", "sequence", "map".
std::string describe(const Json& value);

std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string missing_field(std::string_view key);

// Readers of one value. Errors are the texts above.
std::expected<std::string, std::string> as_string(const Json& v);
std::expected<bool, std::string> as_bool(const Json& v);
std::expected<std::uint32_t, std::string> as_u32(const Json& v);
std::expected<std::uint64_t, std::string> as_u64(const Json& v);
std::expected<std::int64_t, std::string> as_i64(const Json& v);
std::expected<float, std::string> as_f32(const Json& v);
std::expected<double, std::string> as_f64(const Json& v);

// Field readers on an object; a missing required key gives missing_field(key).
const Json* find(const Json& object, std::string_view key);
std::expected<std::string, std::string> string_field(const Json& object, std::string_view key);
std::expected<std::optional<std::string>, std::string> optional_string_field(const Json& object,
                                                                             std::string_view key);

// The JSON number of an f32: the value named by the float's shortest round-trip text
// (std::to_chars on the float itself, never widened first); null when not finite.
Json f32(float value);

// Compact text; fails (with the writer's message) for text that is not valid UTF-8.
// Floating-point numbers are written as their shortest round-trip text (an integral value
// keeps ".0"), so a number made by f32() is written as the float's own shortest text.
std::expected<std::string, std::string> dump(const Json& value);
// Parses text; the error carries the parser's message.
std::expected<Json, std::string> parse(std::string_view text);

// The deepest nesting of arrays and objects that text from outside (a page, a tool's
// input) may have: "[[1]]" nests 2 levels.
inline constexpr std::size_t kMaxDepth = 128;

// The most values (scalars, arrays and objects, the outermost one included) that the
// readers below build from one text: a built value takes some 40 to 120 bytes per value,
// whatever few bytes of text stand for it. A document of 1 MiB has at most half as many.
inline constexpr std::size_t kMaxValues = 1u << 20;

struct ParseError {
    enum class Kind { Syntax, TooDeep, TooLarge };
    Kind kind = Kind::Syntax;
    // The parser's message, "JSON nested deeper than <n> levels" or "JSON of more than
    // <n> values".
    std::string message;
};

// Parses text whose arrays and objects nest at most max_depth levels and which holds at
// most max_values values. Deeper text is refused as soon as the parser reaches the level
// too many, before any value of it is built, so no nesting can exhaust the stack
// (building, copying, writing and destroying a value all recurse over its depth); text
// with more values is refused at the value too many.
std::expected<Json, ParseError> parse_bounded(std::string_view text,
                                              std::size_t max_depth = kMaxDepth,
                                              std::size_t max_values = kMaxValues);

// As parse_bounded, also naming the member names that occur more than once in the
// top-level object (each once, in the order of its first repetition). The value keeps
// the last value of such a member; nested objects keep their last values unreported.
struct BoundedParse {
    Json value;
    std::vector<std::string> repeated_keys;
};
std::expected<BoundedParse, ParseError> parse_bounded_noting_repeats(
    std::string_view text, std::size_t max_depth = kMaxDepth, std::size_t max_values = kMaxValues);

// As parse_bounded, naming the member names repeated in any object that lies at most
// `levels` containers deep (1: the top-level object only). Each repeat names the
// object by its path from the top: member names, and array indices in decimal.
struct RepeatedKey {
    std::vector<std::string> path;
    std::string key;
    bool operator==(const RepeatedKey&) const = default;
};
template <typename J>
struct BasicNestedParse {
    J value;
    std::vector<RepeatedKey> repeated_keys;
};
using NestedParse = BasicNestedParse<Json>;
std::expected<NestedParse, ParseError> parse_bounded_noting_nested_repeats(
    std::string_view text, std::size_t levels, std::size_t max_depth = kMaxDepth,
    std::size_t max_values = kMaxValues);
// The same into a value whose objects keep their keys sorted (and find them in
// logarithmic time): for large objects read from files.
using SortedNestedParse = BasicNestedParse<nlohmann::json>;
std::expected<SortedNestedParse, ParseError> parse_bounded_noting_nested_repeats_sorted(
    std::string_view text, std::size_t levels, std::size_t max_depth = kMaxDepth,
    std::size_t max_values = kMaxValues);

// The top-level object of text with only the members that are neither arrays nor
// objects (those are skipped unbuilt, however deep); nothing when text is not a JSON
// object or names more than max_members members. Lets a reader answer a message that
// parse_bounded refused.
std::optional<Json> parse_shallow(std::string_view text, std::size_t max_members = kMaxValues);

}  // namespace json
}  // namespace tavro

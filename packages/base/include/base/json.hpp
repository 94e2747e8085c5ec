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
std::expected<bool, std::string> bool_field(const Json& object, std::string_view key);
std::expected<std::uint32_t, std::string> u32_field(const Json& object, std::string_view key);
std::expected<double, std::string> f64_field(const Json& object, std::string_view key);

// Compact text; fails (with the writer's message) for text that is not valid UTF-8.
std::expected<std::string, std::string> dump(const Json& value);
// Parses text; the error carries the parser's message.
std::expected<Json, std::string> parse(std::string_view text);

}  // namespace json
}  // namespace tavro

#pragma once
// The number and text rules of the overlay's JSON forms, for the writers built on them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::overlay {

// A JSON string: quote and backslash escaped, \b \t \n \f \r, other controls below 0x20 as
// \u00xx (lower case), everything else as UTF-8. An invalid UTF-8 sequence is written as
// U+FFFD, so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// A finite float as its shortest round-trip text, with ".0" when that text has neither a
// point nor an exponent (the program's JSON writer's float text); null otherwise.
void append_f32(std::string& out, float value);
void append_optional_f32(std::string& out, std::optional<float> value);

void append_u64(std::string& out, std::uint64_t value);
void append_bool(std::string& out, bool value);
// A member's name and its colon, after a comma unless it is the first.
void append_key(std::string& out, std::string_view key, bool first = false);

}  // namespace tavro::overlay

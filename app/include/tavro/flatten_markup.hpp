#pragma once
// "flatten_markup": a screenshot as base64 (bare or a data URL) and a markup document in,
// the flattened PNG out as a data URL.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "markup/document.hpp"

namespace tavro {

// Standard base64 with "=" padding in whole four-symbol groups and zero spare bits in the
// last symbol. Errors: "Invalid symbol {byte}, offset {i}.", "Invalid last symbol {byte},
// offset {i}.", "Invalid input length: {n}", "Invalid padding".
std::expected<std::vector<std::uint8_t>, std::string> decode_screenshot_base64(
    std::string_view text);

std::expected<std::string, std::string> flatten_markup(std::string source_png_base64,
                                                       markup::MarkupInput markup);

}  // namespace tavro

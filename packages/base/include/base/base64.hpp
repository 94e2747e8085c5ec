#pragma once
// Base64 with the standard alphabet and padding.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

struct Base64Error {
    std::string message;  // "invalid byte 33, offset 4." / "invalid padding" / "invalid length"
};

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Strict: padding required, no white space, canonical trailing bits.
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

}  // namespace tavro

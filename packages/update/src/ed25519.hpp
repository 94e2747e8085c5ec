#pragma once
// The Ed25519 signature check of release feeds.

#include <cstdint>
#include <span>
#include <string_view>

namespace tavro::update {

// True when signature (64 bytes) is key's (32 bytes) Ed25519 signature of message.
bool ed25519_valid(std::span<const std::uint8_t, 32> key, std::string_view message,
                   std::span<const std::uint8_t> signature);

}  // namespace tavro::update

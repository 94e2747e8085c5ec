#pragma once
// Cryptographically secure random bytes (getrandom). For keys, credentials,
// transaction ids, tie-breakers and random UUIDs.

#include <cstdint>
#include <span>

namespace tavro {

void random_bytes(std::span<std::uint8_t> out);
std::uint64_t random_u64();
std::uint32_t random_u32();

}  // namespace tavro

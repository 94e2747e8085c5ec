#pragma once
// SHA-256, in one call or fed chunk by chunk (for streams). OpenSSL stays inside.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tavro {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// The digest as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Lower-case hex, two digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // The digest of everything fed since construction or the last finish; the hasher
    // then starts over.
    Sha256Digest finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tavro

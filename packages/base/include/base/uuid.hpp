#pragma once
// UUIDs: parsed from the hyphenated, simple, braced and "urn:uuid:" forms in any
// letter case; written lower-case hyphenated.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavro {

struct UuidError {
    std::string message;  // e.g. "invalid length: expected length 32 for simple format, found 3"
};

class Uuid {
  public:
    constexpr Uuid() = default;
    explicit constexpr Uuid(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}

    static std::expected<Uuid, UuidError> parse(std::string_view text);
    // Version 4 from the CSPRNG.
    static Uuid new_v4();

    std::string to_string() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend auto operator<=>(const Uuid&, const Uuid&) = default;

  private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tavro

template <>
struct std::hash<tavro::Uuid> {
    std::size_t operator()(const tavro::Uuid& u) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : u.bytes()) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};

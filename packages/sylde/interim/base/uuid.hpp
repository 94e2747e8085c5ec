/*
 * Holds a 16-byte identifier and converts it to and from hexadecimal text. Parsing takes 32 digits
 * of either case and skips hyphens wherever they stand; printing gives lower case in 8-4-4-4-12
 * groups, so the text may differ from what was parsed. Ordering compares the bytes from the first
 * on, which lets it serve as a map key.
 */
#pragma once
// Interim stand-in for the shared UUID utility until it lands in packages/base.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavro {

enum class UuidError { Invalid };

class Uuid {
public:
    Uuid() = default;
    explicit Uuid(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}
    static std::expected<Uuid, UuidError> parse(std::string_view text) {
        std::array<std::uint8_t, 16> b{};
        std::size_t n = 0;
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        // The first digit of a pair waits here, -1 meaning none: for "a7", hi becomes 10, then 10
        // * 16 + 7 stores 167.
        int hi = -1;
        for (char c : text) {
            if (c == '-') continue;
            int v = hex(c);
            if (v < 0 || n >= 16) return std::unexpected(UuidError::Invalid);
            if (hi < 0) {
                hi = v;
            } else {
                b[n++] = static_cast<std::uint8_t>(hi * 16 + v);
                hi = -1;
            }
        }
        // Empty or short text leaves n below 16; excess digits were already refused in the loop.
        if (n != 16 || hi >= 0) return std::unexpected(UuidError::Invalid);
        return Uuid(b);
    }
    std::string to_string() const {
        static constexpr char d[] = "0123456789abcdef";
        std::string s;
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
            s += d[bytes_[i] >> 4];
            s += d[bytes_[i] & 15];
        }
        return s;
    }
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    auto operator<=>(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tavro

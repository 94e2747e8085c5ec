/*
 * Walks a span of bytes with a cursor that never moves beyond its end. Each read or skip compares
 * its size with what remains before the cursor moves, so a refused call leaves the position as it
 * was. The fixed-width reads share one template that builds the value byte by byte, whatever the
 * host's byte order. Two free helpers read at a given index instead, with no cursor and no check
 * of their own.
 */
#pragma once
// Bounds-checked reads from a byte span: every read past the end fails.

#include <cstdint>
#include <optional>
#include <span>

namespace tavro::image::detail {

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t offset() const { return offset_; }
    // Cannot wrap, since offset_ never exceeds the size. Compare counts with this rather than
    // adding them to offset_, where a huge count could overflow.
    std::size_t remaining() const { return bytes_.size() - offset_; }
    bool seek(std::size_t offset) {
        if (offset > bytes_.size()) {
            return false;
        }
        offset_ = offset;
        return true;
    }
    bool skip(std::size_t count) {
        if (count > remaining()) {
            return false;
        }
        offset_ += count;
        return true;
    }
    std::optional<std::span<const std::uint8_t>> take(std::size_t count) {
        if (count > remaining()) {
            return std::nullopt;
        }
        auto part = bytes_.subspan(offset_, count);
        offset_ += count;
        return part;
    }
    std::optional<std::uint8_t> u8() {
        if (remaining() < 1) {
            return std::nullopt;
        }
        return bytes_[offset_++];
    }
    std::optional<std::uint16_t> u16le() { return read<2, false>(); }
    std::optional<std::uint32_t> u32le() { return read<4, false>(); }
    std::optional<std::uint32_t> u32be() { return read<4, true>(); }

  private:
    template <int N, bool Big>
    std::optional<std::uint32_t> read() {
        if (remaining() < N) {
            return std::nullopt;
        }
        // The bytes 12 34 (hex) give 0x3412 little-endian and would give 0x1234 big-endian.
        std::uint32_t value = 0;
        for (int i = 0; i < N; ++i) {
            const std::uint32_t byte = bytes_[offset_ + static_cast<std::size_t>(i)];
            value |= Big ? byte << (8 * (N - 1 - i)) : byte << (8 * i);
        }
        offset_ += N;
        return value;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

// The caller must make sure that at + 4 does not exceed bytes.size().
inline std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
           std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

// Needs at + 2 within bytes.size().
inline std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

}  // namespace tavro::image::detail

/*
 * Arithmetic that saturates instead of wrapping, shorthands for building and returning HDF errors,
 * and a signature comparison on a read context.
 */
#pragma once
// Small helpers shared by the reader's translation units.

#include <cstdint>
#include <limits>
#include <string_view>

#include "brenn/hdf/context.hpp"
#include "brenn/hdf/error.hpp"

namespace brenn::hdf::detail {

// An overflowing product becomes the largest value, so a later comparison with a limit still sees
// it as too large instead of as a small wrapped number.
inline std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
    return out;
}

// For example, 65536 * 65536 gives 4294967295, where plain 32-bit arithmetic would give 0.
inline std::uint32_t mul_sat32(std::uint32_t a, std::uint32_t b) {
    std::uint32_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint32_t>::max();
    return out;
}

inline HdfError labelled(std::string_view label, std::string_view expected) {
    auto e = HdfError::recoverable();
    e.label(label).expected(expected);
    return e;
}

// The result converts to an HdfResult of whatever value type the calling function returns.
inline std::unexpected<HdfError> fail(HdfError e) {
    return std::unexpected(std::move(e));
}

// Reads four bytes and compares them with `signature`.
inline bool read_signature(ReadContext& ctx, std::string_view signature) {
    auto bytes = ctx.take(signature.size());
    if (!bytes) return false;
    for (std::size_t i = 0; i < signature.size(); ++i) {
        if ((*bytes)[i] != static_cast<std::uint8_t>(signature[i])) return false;
    }
    return true;
}

}  // namespace brenn::hdf::detail

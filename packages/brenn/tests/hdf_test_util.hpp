/*
 * Gives the HDF5 reader tests their input bytes, either read whole from a file or built field by
 * field with a chainable builder whose integers go out lowest byte first.
 */
#pragma once
// Helpers of the HDF5 reader tests: file I/O and a byte-image builder.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace brenn::hdf::test {

// A file that cannot be opened gives an empty vector, not an error.
inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Little-endian byte builder for hand-made message bodies.
struct Bytes {
    std::vector<std::uint8_t> v;
    Bytes& u8(std::uint64_t x) { return le(x, 1); }
    Bytes& u16(std::uint64_t x) { return le(x, 2); }
    Bytes& u32(std::uint64_t x) { return le(x, 4); }
    Bytes& u64(std::uint64_t x) { return le(x, 8); }
    // Writes the low n bytes of x (n up to 8) and drops the rest: le(0x21, 3) appends 21 00 00.
    Bytes& le(std::uint64_t x, int n) {
        for (int i = 0; i < n; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
        return *this;
    }
    Bytes& str(std::string_view s) {
        v.insert(v.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& zeros(std::size_t n) {
        v.insert(v.end(), n, 0);
        return *this;
    }
    Bytes& raw(const std::vector<std::uint8_t>& b) {
        v.insert(v.end(), b.begin(), b.end());
        return *this;
    }
    std::size_t size() const { return v.size(); }
};

}  // namespace brenn::hdf::test

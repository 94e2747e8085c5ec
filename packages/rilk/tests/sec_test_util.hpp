/*
 * Turns hex text and plain strings into byte vectors, and bytes back into lowercase hex, so that
 * tests can write and compare binary data as text.
 */
#pragma once
// Helpers shared by the security tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rilk::test {

// Skips every character that is not a hex digit, so spaces may separate bytes. An odd last digit
// is dropped: "0a f" gives the single byte 0x0a.
inline std::vector<std::uint8_t> hex(std::string_view s) {
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

template <typename Bytes>
std::string to_hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

}  // namespace rilk::test

#pragma once
// The error pieces every layer of the transport shares.

#include <string>
#include <string_view>

namespace rilk {

// An I/O error: its text.
struct IoError {
    std::string detail;
    std::string text() const { return detail; }
    std::string debug() const;
    friend bool operator==(const IoError&, const IoError&) = default;
};

// Text in double quotes with escapes (the debug form of text payloads).
std::string debug_quote(std::string_view text);

}  // namespace rilk

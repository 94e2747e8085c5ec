#pragma once
// Text in the debug form used by log lines and error descriptions: double quotes,
// backslash escapes for quotes, backslashes, \n \r \t \0, and \u{..} for other controls.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro {

std::string debug_quote(std::string_view text);

// The code point that starts at text[i], advancing i past it; a maximal invalid subpart
// (as the Encoding Standard's UTF-8 decoder counts it) gives U+FFFD. i < text.size().
char32_t next_code_point(std::string_view text, std::size_t& i);

// Appends the UTF-8 form of a code point (a scalar value, or U+FFFD's stand-ins).
void append_utf8(std::string& out, char32_t cp);

// UTF-8 in lossy form: each maximal invalid subpart becomes U+FFFD; valid text comes
// back unchanged.
std::string utf8_lossy(std::string_view bytes);

// Text from outside (a peer, a server, a file) for a log line or an error: its first
// `limit` characters in lossy UTF-8, followed by " \u2026[cut]" when there were more.
inline constexpr std::size_t kOutsideTextLimit = 200;
std::string cut_outside(std::string_view text, std::size_t limit = kOutsideTextLimit);

}  // namespace tavro

#pragma once
// Text in the debug form used by log lines and error descriptions: double quotes,
// backslash escapes for quotes, backslashes, \n \r \t \0, and \u{..} for other controls.

#include <string>
#include <string_view>

namespace tavro {

std::string debug_quote(std::string_view text);

}  // namespace tavro

#pragma once
// Ends the program on a broken internal invariant (never for peer input).

#include <string_view>

namespace rilk {

// Writes the message to standard error and ends the current thread or process.
[[noreturn]] void fatal(std::string_view message);

}  // namespace rilk

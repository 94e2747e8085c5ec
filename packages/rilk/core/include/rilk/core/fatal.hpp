#pragma once
// Ends the program on a broken internal invariant (never for peer input).

#include <string_view>

namespace rilk {

// A panic with this message (the panic hook reports it).
[[noreturn]] void fatal(std::string_view message);

}  // namespace rilk

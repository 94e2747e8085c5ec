/*
 * Passes the message on to the base library's panic, unchanged.
 */
#include "rilk/core/fatal.hpp"

#include <base/panic.hpp>

namespace rilk {

void fatal(std::string_view message) {
    tavro::panic(message);
}

}  // namespace rilk

#include "rilk/core/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#if __has_include(<base/panic.hpp>)
#include <base/panic.hpp>
#define RILK_HAVE_TAVRO_PANIC 1
#endif

namespace rilk {

void fatal(std::string_view message) {
    std::fprintf(stderr, "rilk: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
#ifdef RILK_HAVE_TAVRO_PANIC
    tavro::panic(message);
#else
    std::abort();
#endif
}

}  // namespace rilk

/*
 * Fills buffers with random bytes from the kernel and builds integers from them; a failure other
 * than an interrupted call panics.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "base/panic.hpp"

namespace tavro {

void random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    // getrandom may return fewer bytes than asked for, so each round continues at done.
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            panic("getrandom failed");
        }
        done += static_cast<std::size_t>(n);
    }
}

std::uint64_t random_u64() {
    std::uint8_t b[8];
    random_bytes(b);
    std::uint64_t v = 0;
    for (std::uint8_t x : b) v = (v << 8) | x;
    return v;
}

std::uint32_t random_u32() {
    return static_cast<std::uint32_t>(random_u64() >> 32);
}

}  // namespace tavro

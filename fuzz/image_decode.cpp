// Fuzz target of the image decoders: any bytes, every format by its signature, with smaller
// limits than the program's so that a run stays fast.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <image/image.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavro::image;
    const std::span<const std::uint8_t> bytes(data, size);
    const DecodeLimits limits{.max_pixels = 1U << 20, .max_alloc_bytes = 64U << 20};
    const auto decoded = decode_rgba8(bytes, limits);
    if (!decoded) {
        (void)decoded.error().text().size();
        return 0;
    }
    const std::uint64_t pixels = std::uint64_t{decoded->width} * decoded->height;
    if (pixels == 0 || pixels > limits.max_pixels || decoded->pixels.size() != pixels * 4) {
        std::abort();
    }
    return 0;
}

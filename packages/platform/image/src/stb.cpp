// PNG, JPEG, GIF, BMP and Radiance HDR on stb_image, allocating through the decode budget.

#include <climits>
#include <cstring>

#include "budget.hpp"

// Compiles stb_image into this unit and wraps it in one decode function. The macros must come
// before the include, because the implementation picks up its allocator and its set of formats
// there. decode_stb reads the header, checks the size against the limits, decodes to four channels
// and copies the samples into the result image, with a separate float path for HDR.
#define STBI_MALLOC(size) tavro::platform::image::detail::budget_malloc(size)
#define STBI_REALLOC(block, size) tavro::platform::image::detail::budget_realloc(block, size)
#define STBI_FREE(block) tavro::platform::image::detail::budget_free(block)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_ONLY_HDR
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wpedantic"
#if defined(__clang__)
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#endif
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace tavro::platform::image::detail {

namespace {

// Blocks from stb_image come from the budget allocator, so unique_ptr must give them back through
// the library instead of using delete.
struct StbFree {
    void operator()(void* block) const { stbi_image_free(block); }
};

// Call this right after the failing stb_image call, since the library keeps only its latest
// reason.
DecodeError stb_error(ImageFormat format) {
    const char* reason = stbi_failure_reason();
    return malformed(format, reason != nullptr ? reason : "decoder failed");
}

}  // namespace

Decoded decode_stb(ImageFormat format, Bytes bytes, const DecodeLimits& limits) {
    // stb_image takes the length as an int, and a larger size would not survive the cast below.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(too_large(format));
    }
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int length = static_cast<int>(bytes.size());
    int width = 0;
    int height = 0;
    int channels = 0;
    // This reads the dimensions without decoding pixels, so an oversized image is refused before
    // its pixel buffer is allocated.
    if (stbi_info_from_memory(data, length, &width, &height, &channels) == 0) {
        return std::unexpected(stb_error(format));
    }
    if (auto ok = check_dimensions(format, static_cast<std::uint64_t>(width),
                                   static_cast<std::uint64_t>(height), limits);
        !ok) {
        return std::unexpected(ok.error());
    }

    if (format == ImageFormat::Hdr) {
        // The final 4 asks for RGBA whatever the file holds; channels receives the file's own
        // count and is not used.
        std::unique_ptr<float, StbFree> samples(
            stbi_loadf_from_memory(data, length, &width, &height, &channels, 4));
        if (!samples) {
            return std::unexpected(stb_error(format));
        }
        auto image = make_image(format, static_cast<std::uint32_t>(width),
                                static_cast<std::uint32_t>(height));
        if (!image) {
            return image;
        }
        const float* in = samples.get();
        // One float is consumed per output byte, which works because both sides hold width *
        // height * 4 samples: a 2 by 1 image has 8 of each.
        for (std::uint8_t& out : image->pixels) {
            out = float_to_u8(*in++);
        }
        return image;
    }

    std::unique_ptr<stbi_uc, StbFree> pixels(
        stbi_load_from_memory(data, length, &width, &height, &channels, 4));
    if (!pixels) {
        return std::unexpected(stb_error(format));
    }
    auto image =
        make_image(format, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    if (!image) {
        return image;
    }
    // The decoded block and the result exist together here, so a 1000 by 1000 image needs
    // 4,000,000 bytes twice.
    std::memcpy(image->pixels.data(), pixels.get(), image->pixels.size());
    return image;
}

}  // namespace tavro::platform::image::detail

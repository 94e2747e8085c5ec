// farbfeld: 16-bit big-endian RGBA samples after an 16-byte header.

#include "budget.hpp"
#include "reader.hpp"

namespace tavro::image::detail {

// Converts each 16-bit sample to 8 bits, in file order, into a freshly made RGBA image. The size
// limits and then the remaining byte count are checked before make_image, so an oversized or short
// file fails without allocating pixels.
Decoded decode_farbfeld(Bytes bytes, const DecodeLimits& limits) {
    constexpr ImageFormat format = ImageFormat::Farbfeld;
    Reader in(bytes);
    in.skip(8);
    const auto width = in.u32be();
    const auto height = in.u32be();
    if (!height) {
        return std::unexpected(malformed(format, "truncated header"));
    }
    if (auto ok = check_dimensions(format, *width, *height, limits); !ok) {
        return std::unexpected(ok.error());
    }
    // Four samples per pixel, two bytes each; a 2x3 image needs 24 samples, 48 bytes.
    const std::uint64_t samples = std::uint64_t{*width} * *height * 4;
    if (in.remaining() < samples * 2) {
        return std::unexpected(malformed(format, "truncated data"));
    }
    auto image = make_image(format, *width, *height);
    if (!image) {
        return image;
    }
    const auto data = *in.take(samples * 2);
    for (std::size_t i = 0; i < samples; ++i) {
        const unsigned value = unsigned{data[2 * i]} << 8 | data[2 * i + 1];
        // Rounds to nearest: 128 gives 0, 129 gives 1, 65535 gives 255.
        image->pixels[i] = static_cast<std::uint8_t>((value + 128) / 257);
    }
    return image;
}

}  // namespace tavro::image::detail

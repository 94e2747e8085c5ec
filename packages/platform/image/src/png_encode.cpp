// PNG encoding on libpng: 8-bit RGBA, no interlacing, fast zlib level, and a filter chosen
// per row among none, sub and up (the costlier average and Paeth rarely pay at this level).

#include <png.h>
#include <zlib.h>

#include <csetjmp>

#include "platform/image/image.hpp"

namespace tavro::platform::image {

namespace {

struct Writer {
    std::vector<std::uint8_t> out;
    std::string message;
};

void write_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* writer = static_cast<Writer*>(png_get_io_ptr(png));
    bool stored = true;
    try {
        writer->out.insert(writer->out.end(), data, data + length);
    } catch (...) {
        stored = false;
    }
    if (!stored) {
        png_error(png, "out of memory");
    }
}

void flush_bytes(png_structp) {}

void on_error(png_structp png, png_const_charp message) {
    auto* writer = static_cast<Writer*>(png_get_error_ptr(png));
    writer->message = message != nullptr ? message : "libpng error";
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Everything libpng touches between setjmp and a longjmp lives in the caller's frame or
// on the heap, so the jump leaves nothing half-built behind.
bool encode(Writer& writer, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, on_error, on_warning);
    if (png == nullptr) {
        writer.message = "libpng could not start";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        writer.message = "libpng could not start";
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_user_limits(png, 0x7FFFFFFFU, 0x7FFFFFFFU);
    png_set_write_fn(png, &writer, write_bytes, flush_bytes);
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FAST_FILTERS);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    const std::size_t stride = std::size_t{width} * 4;
    for (std::uint32_t y = 0; y < height; ++y) {
        png_write_row(png, pixels + stride * y);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, EncodeError> encode_png_rgba8(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels) {
    if (width == 0 || height == 0) {
        return std::unexpected(EncodeError{"an image needs at least one pixel"});
    }
    if (width > 0x7FFFFFFFU || height > 0x7FFFFFFFU) {
        return std::unexpected(EncodeError{"image too large for PNG"});
    }
    if (pixels.size() != std::uint64_t{width} * height * 4) {
        return std::unexpected(EncodeError{"pixel buffer does not match the size"});
    }
    Writer writer;
    if (!encode(writer, width, height, pixels.data())) {
        return std::unexpected(EncodeError{writer.message});
    }
    return std::move(writer.out);
}

std::expected<std::vector<std::uint8_t>, EncodeError> encode_png_rgba8(const Rgba8Image& image) {
    return encode_png_rgba8(image.width, image.height, image.pixels);
}

}  // namespace tavro::platform::image

// PNG decoding on libpng, straight into the RGBA result: palettes, low bit depths and tRNS
// expanded, 16-bit samples scaled with rounding, grey copied to R, G and B, alpha 255 where
// the file has none, no gamma or colour profile applied. libpng allocates through the decode
// budget.

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "budget.hpp"

namespace tavro::platform::image::detail {

namespace {

constexpr ImageFormat kFormat = ImageFormat::Png;

struct Context {
    Bytes bytes;
    std::size_t position = 0;
    char message[200] = {};
    // Set after setjmp, so kept here rather than in a local the jump would leave stale.
    png_bytepp rows = nullptr;
};

void on_error(png_structp png, png_const_charp message) {
    auto* context = static_cast<Context*>(png_get_error_ptr(png));
    std::snprintf(context->message, sizeof context->message, "%s",
                  message != nullptr ? message : "libpng error");
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* context = static_cast<Context*>(png_get_io_ptr(png));
    if (length > context->bytes.size() - context->position) {
        png_error(png, "truncated data");
    }
    std::memcpy(data, context->bytes.data() + context->position, length);
    context->position += length;
}

png_voidp allocate(png_structp, png_alloc_size_t size) {
    return budget_malloc(size);
}

void release(png_structp, png_voidp block) {
    budget_free(block);
}

// The libpng part; everything it touches between setjmp and a longjmp is plain data.
// Returns false with the context's message on failure; sets too_large when the header's
// size fails the limits.
bool read_png(Context& context, const DecodeLimits& limits, Rgba8Image& image, DecodeError& refusal,
              bool& refused) {
    png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &context, on_error,
                                               on_warning, nullptr, allocate, release);
    if (png == nullptr) {
        std::snprintf(context.message, sizeof context.message, "libpng could not start");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::snprintf(context.message, sizeof context.message, "libpng could not start");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        budget_free(context.rows);
        context.rows = nullptr;
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &context, read_bytes);
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_set_chunk_malloc_max(png, limits.max_alloc_bytes);
    png_read_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (auto ok = check_dimensions(kFormat, width, height, limits); !ok) {
        refusal = ok.error();
        refused = true;
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    const int colour_type = png_get_color_type(png, info);
    const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (colour_type == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(png);
    }
    if (colour_type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) {
        png_set_expand_gray_1_2_4_to_8(png);
    }
    if (transparency) {
        png_set_tRNS_to_alpha(png);
    }
    if (png_get_bit_depth(png, info) == 16) {
        png_set_scale_16(png);
    }
    if (colour_type == PNG_COLOR_TYPE_GRAY || colour_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
        png_set_gray_to_rgb(png);
    }
    if ((colour_type & PNG_COLOR_MASK_ALPHA) == 0 && !transparency) {
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != std::size_t{width} * 4) {
        png_error(png, "unexpected row layout");
    }
    // No object with a destructor may be alive in this frame when libpng jumps back.
    {
        auto made = make_image(kFormat, width, height);
        if (!made) {
            refusal = made.error();
            refused = true;
            png_destroy_read_struct(&png, &info, nullptr);
            return false;
        }
        image = std::move(*made);
    }
    context.rows = static_cast<png_bytepp>(budget_malloc(sizeof(png_bytep) * height));
    png_bytepp rows = context.rows;
    if (rows == nullptr) {
        png_error(png, "out of memory");
    }
    for (png_uint_32 y = 0; y < height; ++y) {
        rows[y] = image.pixels.data() + std::size_t{y} * width * 4;
    }
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    budget_free(context.rows);
    context.rows = nullptr;
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

Decoded decode_png(Bytes bytes, const DecodeLimits& limits) {
    Context context{bytes, 0, {}, nullptr};
    Rgba8Image image;
    DecodeError refusal;
    bool refused = false;
    if (!read_png(context, limits, image, refusal, refused)) {
        if (refused) {
            return std::unexpected(refusal);
        }
        if (Budget* budget = Budget::current(); budget != nullptr && budget->exceeded()) {
            return std::unexpected(too_large(kFormat));
        }
        return std::unexpected(malformed(kFormat, context.message));
    }
    return image;
}

}  // namespace tavro::platform::image::detail

// PNG decoding on libpng, straight into the RGBA result: palettes, low bit depths and tRNS
// expanded, 16-bit samples scaled with rounding, grey copied to R, G and B, alpha 255 where
// the file has none, no gamma or colour profile applied. libpng allocates through the decode
// budget.
//
// The common screenshot forms, 8-bit RGB and RGBA without interlacing or tRNS, take a
// quicker way first: the chunks are walked here (CRCs of the critical ones checked), the
// image data inflated by libdeflate in one call and unfiltered straight into the result.
// Whatever that way does not take, or finds wrong, goes to libpng, which has the last word.

#include <libdeflate.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "budget.hpp"

namespace tavro::image::detail {

namespace {

constexpr ImageFormat kPng = ImageFormat::Png;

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
    if (auto ok = check_dimensions(kPng, width, height, limits); !ok) {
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
        auto made = make_image(kPng, width, height);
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

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct Scratch {
    void* block = nullptr;
    ~Scratch() { budget_free(block); }
};

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    const int p = int{a} + b - c;
    const int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
    return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

// Bytewise sums of four bytes in a word, without carries between them.
inline std::uint32_t add_bytes(std::uint32_t a, std::uint32_t b) {
    return ((a & 0x7F7F7F7FU) + (b & 0x7F7F7F7FU)) ^ ((a ^ b) & 0x80808080U);
}

// Undoes one row's filter in place; prev is the unfiltered row above (never the row
// itself), or null for the first.
bool unfilter(std::uint8_t type, std::uint8_t* __restrict row, const std::uint8_t* __restrict prev,
              std::size_t n, std::size_t bpp) {
    switch (type) {
        case 0:
            return true;
        case 1:
            if (bpp == 4) {
                // A pixel at a time: each depends on the one before.
                std::uint32_t left = 0;
                for (std::size_t i = 0; i + 4 <= n; i += 4) {
                    std::uint32_t v;
                    std::memcpy(&v, row + i, 4);
                    left = add_bytes(v, left);
                    std::memcpy(row + i, &left, 4);
                }
                return true;
            }
            for (std::size_t i = bpp; i < n; ++i) row[i] = std::uint8_t(row[i] + row[i - bpp]);
            return true;
        case 2: {
            if (prev == nullptr) return true;
            // Sixteen bytes at a time, then the rest.
            typedef std::uint8_t Lanes __attribute__((vector_size(16)));
            std::size_t i = 0;
            for (; i + 16 <= n; i += 16) {
                Lanes a, b;
                std::memcpy(&a, row + i, 16);
                std::memcpy(&b, prev + i, 16);
                a += b;
                std::memcpy(row + i, &a, 16);
            }
            for (; i < n; ++i) row[i] = std::uint8_t(row[i] + prev[i]);
            return true;
        }
        case 3:
            for (std::size_t i = 0; i < n; ++i) {
                const unsigned left = i >= bpp ? row[i - bpp] : 0, up = prev ? prev[i] : 0;
                row[i] = std::uint8_t(row[i] + (left + up) / 2);
            }
            return true;
        case 4:
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t left = i >= bpp ? row[i - bpp] : 0, up = prev ? prev[i] : 0,
                                   corner = i >= bpp && prev ? prev[i - bpp] : 0;
                row[i] = std::uint8_t(row[i] + paeth(left, up, corner));
            }
            return true;
        default:
            return false;
    }
}

// The quick way; nothing when the file is not of its forms or not quite right.
std::optional<Rgba8Image> decode_png_quickly(Bytes bytes, const DecodeLimits& limits) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0) return std::nullopt;
    std::uint32_t width = 0, height = 0;
    std::size_t channels = 0;
    // The IDAT chunks, which must follow each other.
    std::vector<Bytes> data;
    bool data_ended = false, ended = false;
    for (std::size_t at = 8; !ended;) {
        if (bytes.size() - at < 12) return std::nullopt;
        const std::uint32_t length = be32(&bytes[at]);
        if (length > 0x7FFFFFFFU || bytes.size() - at - 12 < length) return std::nullopt;
        const std::uint8_t* type = &bytes[at + 4];
        const std::uint8_t* body = type + 4;
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t c = type[i] | 0x20;
            if (c < 'a' || c > 'z') return std::nullopt;  // not a chunk name
        }
        const bool critical = (type[0] & 0x20) == 0;
        if (critical && libdeflate_crc32(0, type, length + 4) != be32(body + length))
            return std::nullopt;
        const bool first = at == 8;
        at += 12 + std::size_t{length};
        if (first != (std::memcmp(type, "IHDR", 4) == 0)) return std::nullopt;
        if (std::memcmp(type, "IDAT", 4) == 0) {
            if (data_ended) return std::nullopt;
            data.push_back(Bytes(body, length));
            continue;
        }
        if (!data.empty()) data_ended = true;
        if (first) {
            if (length != 13) return std::nullopt;
            width = be32(body);
            height = be32(body + 4);
            const std::uint8_t depth = body[8], colour = body[9];
            if (width == 0 || height == 0 || width > 0x7FFFFFFFU || height > 0x7FFFFFFFU ||
                depth != 8 || (colour != 2 && colour != 6) || body[10] != 0 || body[11] != 0 ||
                body[12] != 0)
                return std::nullopt;
            channels = colour == 6 ? 4 : 3;
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            ended = true;
        } else if (critical || std::memcmp(type, "tRNS", 4) == 0) {
            return std::nullopt;  // a palette, transparency or an unknown critical chunk
        }
    }
    if (data.empty() || !check_dimensions(kPng, width, height, limits)) return std::nullopt;
    Budget* budget = Budget::current();
    const std::size_t stride = std::size_t{width} * channels;
    const std::size_t filtered_size = (stride + 1) * height;
    std::size_t stream_size = 0;
    for (Bytes d : data) stream_size += d.size();
    // RGBA is inflated into the result itself; RGB beside it.
    const std::uint64_t need = filtered_size + (data.size() > 1 ? stream_size : 0) +
                               (channels == 4 ? 0 : std::uint64_t{width} * height * 4 + 2 * stride);
    if (budget != nullptr && !budget->fits(need + 64 * 1024)) return std::nullopt;

    Scratch stream_copy, filtered_block, row_block;
    Bytes stream = data.front();
    if (data.size() > 1) {
        stream_copy.block = budget_malloc(stream_size);
        if (stream_copy.block == nullptr) return std::nullopt;
        auto* p = static_cast<std::uint8_t*>(stream_copy.block);
        for (Bytes d : data) {
            std::memcpy(p, d.data(), d.size());
            p += d.size();
        }
        stream = Bytes(static_cast<std::uint8_t*>(stream_copy.block), stream_size);
    }
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater(
        libdeflate_alloc_decompressor());
    if (!inflater) return std::nullopt;
    auto inflate = [&](std::uint8_t* into) {
        return libdeflate_zlib_decompress(inflater.get(), stream.data(), stream.size(), into,
                                          filtered_size, nullptr) == LIBDEFLATE_SUCCESS;
    };
    const std::uint64_t image_bytes = std::uint64_t{width} * height * 4;
    if (!charge(kPng, image_bytes)) return std::nullopt;
    auto give_back = [&] {
        if (budget != nullptr) budget->give(image_bytes);
    };
    Rgba8Image image{width, height, {}};
    const std::uint8_t* prev = nullptr;
    if (channels == 4) {
        // Inflated into the result itself, one byte longer per row: each row then moves to
        // its place (never past the rows still to come) and is unfiltered there.
        try {
            image.pixels.resize(filtered_size);
        } catch (const std::bad_alloc&) {
            give_back();
            return std::nullopt;
        }
        std::uint8_t* base = image.pixels.data();
        if (!inflate(base)) {
            give_back();
            return std::nullopt;
        }
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::uint8_t* in = base + (stride + 1) * y;
            std::uint8_t* out = base + stride * y;
            const std::uint8_t type = in[0];
            std::memmove(out, in + 1, stride);
            if (!unfilter(type, out, prev, stride, 4)) {
                give_back();
                return std::nullopt;
            }
            prev = out;
        }
        image.pixels.resize(stride * height);
        return image;
    }
    // RGB: inflated aside, unfiltered in two alternating row buffers and widened.
    filtered_block.block = budget_malloc(filtered_size);
    row_block.block = budget_malloc(2 * stride);
    bool ready = filtered_block.block != nullptr && row_block.block != nullptr;
    if (ready) {
        try {
            image.pixels.resize(image_bytes);
        } catch (const std::bad_alloc&) {
            ready = false;
        }
    }
    auto* filtered = static_cast<std::uint8_t*>(filtered_block.block);
    if (!ready || !inflate(filtered)) {
        give_back();
        return std::nullopt;
    }
    auto* rows = static_cast<std::uint8_t*>(row_block.block);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* in = filtered + (stride + 1) * y;
        std::uint8_t* out = image.pixels.data() + std::size_t{y} * width * 4;
        std::uint8_t* row = rows + (y % 2) * stride;
        std::memcpy(row, in + 1, stride);
        if (!unfilter(in[0], row, prev, stride, 3)) {
            give_back();
            return std::nullopt;
        }
        for (std::uint32_t x = 0; x < width; ++x) {
            out[4 * x] = row[3 * x];
            out[4 * x + 1] = row[3 * x + 1];
            out[4 * x + 2] = row[3 * x + 2];
            out[4 * x + 3] = 255;
        }
        prev = row;
    }
    return image;
}

}  // namespace

Decoded decode_png(Bytes bytes, const DecodeLimits& limits) {
    if (auto quick = decode_png_quickly(bytes, limits)) return std::move(*quick);
    Context context{bytes, 0, {}, nullptr};
    Rgba8Image image;
    DecodeError refusal;
    bool refused = false;
    if (!read_png(context, limits, image, refusal, refused)) {
        if (refused) {
            return std::unexpected(refusal);
        }
        if (Budget* budget = Budget::current(); budget != nullptr && budget->exceeded()) {
            return std::unexpected(too_large(kPng));
        }
        return std::unexpected(malformed(kPng, context.message));
    }
    return image;
}

}  // namespace tavro::image::detail

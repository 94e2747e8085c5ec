// TIFF on libtiff, read from memory: the first directory through libtiff's RGBA conversion,
// rows in stored order (the orientation tag is not applied).

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "budget.hpp"

namespace tavro::image::detail {

namespace {

constexpr ImageFormat kTiff = ImageFormat::Tiff;

// State behind libtiff's client handle. decode_tiff declares it before the TIFF handle, so it
// outlives the callbacks made while closing.
struct TiffSource {
    Bytes bytes;
    std::uint64_t position = 0;
    std::string first_error;
};

// Copies what is left, up to size bytes, and returns that count, or 0 at the end. The position is
// tested first because seek_proc may leave it past the end, where the subtraction would wrap.
tmsize_t read_proc(thandle_t handle, void* buffer, tmsize_t size) {
    auto* source = static_cast<TiffSource*>(handle);
    if (size <= 0 || source->position >= source->bytes.size()) {
        return 0;
    }
    const std::uint64_t count =
        std::min<std::uint64_t>(std::uint64_t(size), source->bytes.size() - source->position);
    std::memcpy(buffer, source->bytes.data() + source->position, count);
    source->position += count;
    return static_cast<tmsize_t>(count);
}

// The input is read-only, so a write is reported as failed.
tmsize_t write_proc(thandle_t, void*, tmsize_t) {
    return -1;
}

// Picks the base for whence (0 for SEEK_SET) and refuses an offset whose sum would not fit 64
// bits. A position past the end is accepted; read_proc then returns 0.
toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    auto* source = static_cast<TiffSource*>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) {
        base = source->position;
    } else if (whence == SEEK_END) {
        base = source->bytes.size();
    }
    if (offset > UINT64_MAX - base) {
        return static_cast<toff_t>(-1);
    }
    source->position = base + offset;
    return source->position;
}

int close_proc(thandle_t) {
    return 0;
}

toff_t size_proc(thandle_t handle) {
    return static_cast<TiffSource*>(handle)->bytes.size();
}

// Returning 0 declines a mapping, so the data goes through read_proc.
int map_proc(thandle_t, void**, toff_t*) {
    return 0;
}

void unmap_proc(thandle_t, void*, toff_t) {}

// Keeps the first message and drops later ones, so failure reports the error that came first. The
// text is cut to 255 characters. A nonzero return tells libtiff that the message was handled,
// which keeps it from the global handler.
int on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* source = static_cast<TiffSource*>(user);
    if (source->first_error.empty()) {
        char text[256];
        std::vsnprintf(text, sizeof text, format, args);
        source->first_error = std::string(module != nullptr ? module : "libtiff") + ": " + text;
    }
    return 1;
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

// Tells a refused allocation from damaged data by the wording of libtiff's message: a libtiff that
// phrases it differently would turn TooLarge into Malformed. The fallback serves when no message
// was recorded.
DecodeError failure(const TiffSource& source, const char* fallback) {
    if (source.first_error.find("limit defined in open options") != std::string::npos) {
        return error(DecodeErrorKind::TooLarge, kTiff, source.first_error);
    }
    return malformed(kTiff, source.first_error.empty() ? fallback : source.first_error);
}

}  // namespace

Decoded decode_tiff(Bytes bytes, const DecodeLimits& limits) {
    TiffSource source{bytes, 0, {}};
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) {
        return std::unexpected(too_large(kTiff));
    }
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(limits.max_alloc_bytes));
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, &source);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, &source);
    TIFF* tiff = TIFFClientOpenExt("memory", "rm", &source, read_proc, write_proc, seek_proc,
                                   close_proc, size_proc, map_proc, unmap_proc, options);
    // The open call has copied the options, so they can go whether or not it succeeded.
    TIFFOpenOptionsFree(options);
    if (tiff == nullptr) {
        return std::unexpected(failure(source, "not a readable TIFF file"));
    }
    // Closes the handle on every return below. Ender, declared later, is destroyed first, so the
    // RGBA state ends while the handle is still open.
    struct Closer {
        TIFF* tiff;
        ~Closer() { TIFFClose(tiff); }
    } closer{tiff};

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) != 1 ||
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) != 1) {
        return std::unexpected(failure(source, "no image size"));
    }
    if (auto ok = check_dimensions(kTiff, width, height, limits); !ok) {
        return std::unexpected(ok.error());
    }
    char message[1024] = {};
    if (TIFFRGBAImageOK(tiff, message) != 1) {
        return std::unexpected(error(DecodeErrorKind::Unsupported, kTiff, message));
    }
    TIFFRGBAImage rgba{};
    // The 1 asks libtiff to stop at the first read error instead of going on with a partly filled
    // raster.
    if (TIFFRGBAImageBegin(&rgba, tiff, 1, message) != 1) {
        return std::unexpected(failure(source, message));
    }
    struct Ender {
        TIFFRGBAImage* rgba;
        ~Ender() { TIFFRGBAImageEnd(rgba); }
    } ender{&rgba};
    // Rows come out in the order they are stored.
    rgba.req_orientation = rgba.orientation;

    // libtiff's own working buffers (a strip or a tile) are limited by the options above.
    if (auto charged = charge(kTiff, std::uint64_t{width} * height * 4); !charged) {
        return std::unexpected(charged.error());
    }
    std::vector<std::uint32_t> raster(std::size_t{width} * height);
    // A recorded error refuses the image even when the call itself reports success.
    if (TIFFRGBAImageGet(&rgba, raster.data(), width, height) != 1 || !source.first_error.empty()) {
        return std::unexpected(failure(source, "damaged image data"));
    }
    auto image = make_image(kTiff, width, height);
    if (!image) {
        return image;
    }
    // libtiff hands unassociated alpha back premultiplied; undo that.
    const bool premultiplied = rgba.alpha == EXTRASAMPLE_UNASSALPHA;
    std::uint8_t* out = image->pixels.data();
    for (const std::uint32_t pixel : raster) {
        const unsigned a = TIFFGetA(pixel);
        unsigned rgb[3] = {TIFFGetR(pixel), TIFFGetG(pixel), TIFFGetB(pixel)};
        if (premultiplied && a != 255) {
            for (unsigned& c : rgb) {
                // Divides by alpha with rounding: c = 64 at a = 128 gives (16320 + 64) / 128 =
                // 128. Alpha 0 leaves no colour to recover and gives 0; the cap at 255 covers a
                // colour above its alpha.
                c = a == 0 ? 0 : std::min(255U, (c * 255 + a / 2) / a);
            }
        }
        out[0] = static_cast<std::uint8_t>(rgb[0]);
        out[1] = static_cast<std::uint8_t>(rgb[1]);
        out[2] = static_cast<std::uint8_t>(rgb[2]);
        out[3] = static_cast<std::uint8_t>(a);
        out += 4;
    }
    return image;
}

}  // namespace tavro::image::detail

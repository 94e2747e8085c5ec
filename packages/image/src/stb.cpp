// JPEG, GIF, BMP and Radiance HDR on stb_image, allocating through the decode budget.

#include <algorithm>
#include <climits>
#include <cstring>

#include "budget.hpp"

#define STBI_MALLOC(size) tavro::image::detail::budget_malloc(size)
#define STBI_REALLOC(block, size) tavro::image::detail::budget_realloc(block, size)
#define STBI_FREE(block) tavro::image::detail::budget_free(block)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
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

namespace tavro::image::detail {

namespace {

struct StbFree {
    void operator()(void* block) const { stbi_image_free(block); }
};

DecodeError stb_error(ImageFormat format) {
    const char* reason = stbi_failure_reason();
    return malformed(format, reason != nullptr ? reason : "decoder failed");
}

// stb_image reads through these callbacks so that a decoder that wants bytes past the end
// of the file is seen: stb itself fills such reads with zeros and carries on, which would
// turn a truncated file into an image.
struct StbSource {
    Bytes bytes;
    std::size_t position = 0;
    bool past_end = false;
};

int read_callback(void* user, char* data, int size) {
    auto* source = static_cast<StbSource*>(user);
    const std::size_t left = source->bytes.size() - source->position;
    const std::size_t count = std::min(left, static_cast<std::size_t>(size < 0 ? 0 : size));
    if (count == 0 && size > 0) {
        source->past_end = true;
    }
    std::memcpy(data, source->bytes.data() + source->position, count);
    source->position += count;
    return static_cast<int>(count);
}

void skip_callback(void* user, int count) {
    auto* source = static_cast<StbSource*>(user);
    if (count < 0) {
        const auto back = static_cast<std::size_t>(-static_cast<long long>(count));
        source->position = back > source->position ? 0 : source->position - back;
        return;
    }
    const std::size_t left = source->bytes.size() - source->position;
    if (static_cast<std::size_t>(count) > left) {
        source->past_end = true;
        source->position = source->bytes.size();
        return;
    }
    source->position += static_cast<std::size_t>(count);
}

int eof_callback(void* user) {
    const auto* source = static_cast<const StbSource*>(user);
    return source->position >= source->bytes.size() ? 1 : 0;
}

constexpr stbi_io_callbacks kCallbacks = {read_callback, skip_callback, eof_callback};

// The component selectors of a scan header (SOS without its length) against the tables
// defined so far; a header too short for its own count is left to stb, which refuses it.
bool scan_tables_defined(Bytes header, const bool (&defined)[2][4], bool progressive) {
    if (header.empty()) {
        return true;
    }
    const std::size_t components = header[0];
    if (header.size() < 1 + 2 * components + 3) {
        return true;
    }
    const std::uint8_t spectral_start = header[1 + 2 * components];
    const std::uint8_t approximation_high = header[3 + 2 * components] >> 4;
    const bool uses_dc = !progressive || (spectral_start == 0 && approximation_high == 0);
    const bool uses_ac = !progressive || spectral_start != 0;
    for (std::size_t i = 0; i < components; ++i) {
        const std::uint8_t selectors = header[2 + 2 * i];
        const std::uint8_t dc = selectors >> 4;
        const std::uint8_t ac = selectors & 0x0F;
        if ((uses_dc && (dc > 3 || !defined[0][dc])) || (uses_ac && (ac > 3 || !defined[1][ac]))) {
            return false;
        }
    }
    return true;
}

// stb_image trusts the code counts of a JPEG Huffman table and writes past its 256-entry
// tables when they add up to more, and it decodes a scan with a table that no DHT segment
// defined from its uninitialised memory (symbol indices far outside the tables). Walks the
// markers the way stb does (junk between segments skipped, entropy-coded data skipped up to
// the next marker), checks every table, and checks that each scan names only tables defined
// before it: DC and AC in a baseline frame, DC in a progressive first DC scan, AC in a
// progressive AC scan (the tables stb decodes that scan with).
bool jpeg_huffman_tables_fit(Bytes bytes) {
    std::size_t at = 2;
    const std::size_t size = bytes.size();
    bool defined[2][4] = {};  // [DC, AC][table id]
    bool progressive = false;
    while (at < size) {
        if (bytes[at] != 0xFF) {
            ++at;
            continue;
        }
        while (at < size && bytes[at] == 0xFF) {
            ++at;
        }
        if (at >= size) {
            break;
        }
        const std::uint8_t marker = bytes[at++];
        if (marker == 0xD9) {
            break;
        }
        if (marker == 0x00 || marker == 0x01 || marker == 0xD8 ||
            (marker >= 0xD0 && marker <= 0xD7)) {
            continue;
        }
        if (size - at < 2) {
            return false;
        }
        const std::size_t length = std::size_t{bytes[at]} << 8 | bytes[at + 1];
        if (length < 2 || length > size - at) {
            return false;
        }
        const std::size_t end = at + length;
        if (marker == 0xC4) {
            std::size_t table = at + 2;
            while (table < end) {
                if (end - table < 17) {
                    return false;
                }
                std::size_t codes = 0;
                for (std::size_t i = 1; i <= 16; ++i) {
                    codes += bytes[table + i];
                }
                if (codes > 256 || end - table - 17 < codes) {
                    return false;
                }
                const std::uint8_t kind = bytes[table] >> 4;
                const std::uint8_t id = bytes[table] & 0x0F;
                if (kind <= 1 && id <= 3) {
                    defined[kind][id] = true;
                }
                table += 17 + codes;
            }
        }
        if (marker == 0xC2) {
            progressive = true;
        }
        if (marker == 0xDA &&
            !scan_tables_defined(bytes.subspan(at + 2, length - 2), defined, progressive)) {
            return false;
        }
        at = end;
        if (marker == 0xDA) {
            // Entropy-coded data: FF is followed by 00 (a data byte) or a restart marker.
            while (at + 1 < size && !(bytes[at] == 0xFF && bytes[at + 1] != 0x00 &&
                                      !(bytes[at + 1] >= 0xD0 && bytes[at + 1] <= 0xD7))) {
                ++at;
            }
            if (at + 1 >= size) {
                break;
            }
        }
    }
    return true;
}

}  // namespace

Decoded decode_stb(ImageFormat format, Bytes bytes, const DecodeLimits& limits) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(too_large(format));
    }
    if (format == ImageFormat::Jpeg && !jpeg_huffman_tables_fit(bytes)) {
        return std::unexpected(malformed(format, "bad Huffman table"));
    }
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int length = static_cast<int>(bytes.size());
    int width = 0;
    int height = 0;
    int channels = 0;
    if (stbi_info_from_memory(data, length, &width, &height, &channels) == 0) {
        return std::unexpected(stb_error(format));
    }
    if (auto ok = check_dimensions(format, static_cast<std::uint64_t>(width),
                                   static_cast<std::uint64_t>(height), limits);
        !ok) {
        return std::unexpected(ok.error());
    }

    StbSource source{bytes, 0, false};
    std::unique_ptr<void, StbFree> samples;
    if (format == ImageFormat::Hdr) {
        samples.reset(
            stbi_loadf_from_callbacks(&kCallbacks, &source, &width, &height, &channels, 4));
    } else {
        samples.reset(
            stbi_load_from_callbacks(&kCallbacks, &source, &width, &height, &channels, 4));
    }
    if (!samples) {
        return std::unexpected(stb_error(format));
    }
    if (source.past_end) {
        return std::unexpected(malformed(format, "truncated data"));
    }
    auto image =
        make_image(format, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    if (!image) {
        return image;
    }
    if (format == ImageFormat::Hdr) {
        const float* in = static_cast<const float*>(samples.get());
        for (std::uint8_t& out : image->pixels) {
            out = float_to_u8(*in++);
        }
    } else {
        std::memcpy(image->pixels.data(), samples.get(), image->pixels.size());
    }
    return image;
}

}  // namespace tavro::image::detail

// PNG encoding: 8-bit RGBA, no interlacing, IHDR, one IDAT and IEND. Each row takes the
// filter among none, sub and up whose residuals have the smallest sum of magnitudes (the
// costlier average and Paeth rarely pay at a fast level); the filtered rows are compressed
// in one pass by ISA-L's deflate at its fast level 1 (a zlib stream), straight into the
// output.

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/image/image.hpp"

namespace tavro::platform::image {

namespace {

void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// A residual read as a signed byte, by magnitude.
inline std::uint32_t magnitude(std::uint8_t v) {
    return v < 128 ? v : 256U - v;
}

// Writes the filter byte and the residuals of one row into out (1 + stride bytes): the
// filter whose residuals have the smallest sum of magnitudes (none, then sub, then up on
// ties). The sums are taken in one pass, in blocks small enough for 32-bit counts.
void filter_row(const std::uint8_t* row, const std::uint8_t* above, std::size_t stride,
                std::uint8_t* out) {
    std::uint64_t none = 0, sub = 0, up = 0;
    const std::size_t head = stride < 4 ? stride : 4;
    for (std::size_t i = 0; i < head; ++i) {
        none += magnitude(row[i]);
        sub += magnitude(row[i]);
        if (above != nullptr) up += magnitude(static_cast<std::uint8_t>(row[i] - above[i]));
    }
    for (std::size_t begin = head; begin < stride; begin += 8192) {
        const std::size_t end = stride - begin < 8192 ? stride : begin + 8192;
        std::uint32_t n = 0, s = 0, u = 0;
        for (std::size_t i = begin; i < end; ++i) {
            n += magnitude(row[i]);
            s += magnitude(static_cast<std::uint8_t>(row[i] - row[i - 4]));
        }
        if (above != nullptr) {
            for (std::size_t i = begin; i < end; ++i)
                u += magnitude(static_cast<std::uint8_t>(row[i] - above[i]));
        }
        none += n;
        sub += s;
        up += u;
    }
    std::uint8_t* residual = out + 1;
    if (none <= sub && (above == nullptr || none <= up)) {
        out[0] = 0;
        std::memcpy(residual, row, stride);
    } else if (above == nullptr || sub <= up) {
        out[0] = 1;
        std::memcpy(residual, row, head);
        for (std::size_t i = head; i < stride; ++i)
            residual[i] = static_cast<std::uint8_t>(row[i] - row[i - 4]);
    } else {
        out[0] = 2;
        for (std::size_t i = 0; i < stride; ++i)
            residual[i] = static_cast<std::uint8_t>(row[i] - above[i]);
    }
}

// Deflates `in` into out from `offset` on, growing out as needed; returns the stream's
// length, or 0 on failure.
std::size_t deflate_into(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out,
                         std::size_t offset) {
    std::vector<std::uint8_t> level(ISAL_DEF_LVL1_DEFAULT);
    // The stream holds the history window; ISA-L's vector code wants it well aligned.
    struct alignas(64) Stream {
        isal_zstream z;
    };
    auto holder = std::make_unique<Stream>();
    isal_zstream& stream = holder->z;
    isal_deflate_init(&stream);
    stream.gzip_flag = IGZIP_ZLIB;
    stream.level = 1;
    stream.level_buf = level.data();
    stream.level_buf_size = static_cast<std::uint32_t>(level.size());
    stream.end_of_stream = 0;
    stream.flush = NO_FLUSH;
    std::size_t consumed = 0;
    std::size_t written = 0;
    // avail_in and avail_out are 32-bit: feed and drain in pieces.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    while (stream.internal_state.state != ZSTATE_END) {
        if (stream.avail_in == 0 && consumed < in.size()) {
            const std::size_t n = std::min(kPiece, in.size() - consumed);
            stream.next_in = const_cast<std::uint8_t*>(in.data() + consumed);
            stream.avail_in = static_cast<std::uint32_t>(n);
            consumed += n;
            stream.end_of_stream = consumed == in.size() ? 1 : 0;
        }
        if (out.size() - offset - written < 64) out.resize(out.size() + out.size() / 2 + 4096);
        const std::size_t room = std::min(kPiece, out.size() - offset - written);
        stream.next_out = out.data() + offset + written;
        stream.avail_out = static_cast<std::uint32_t>(room);
        if (isal_deflate(&stream) != COMP_OK) return 0;
        written += room - stream.avail_out;
    }
    return written;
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
    const std::size_t stride = std::size_t{width} * 4;
    // Signature, IHDR (25) and the IDAT head (8) before the stream; its CRC (4) and IEND
    // (12) after it.
    constexpr std::size_t kBefore = 8 + 25 + 8, kAfter = 4 + 12;
    std::vector<std::uint8_t> filtered, out;
    std::size_t stream = 0;
    try {
        filtered.resize((stride + 1) * height);
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::uint8_t* row = pixels.data() + stride * y;
            filter_row(row, y == 0 ? nullptr : row - stride, stride,
                       filtered.data() + (stride + 1) * y);
        }
        out.resize(kBefore + filtered.size() / 4 + 4096);
        stream = deflate_into(filtered, out, kBefore);
        if (stream == 0 || stream > 0x7FFFFFFFU) {
            return std::unexpected(EncodeError{"the image could not be compressed into a chunk"});
        }
        out.resize(kBefore + stream + kAfter);
    } catch (const std::bad_alloc&) {
        return std::unexpected(EncodeError{"out of memory"});
    }
    std::uint8_t* p = out.data();
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::memcpy(p, kSignature, 8);
    p += 8;
    put_u32(p, 13);
    std::memcpy(p + 4, "IHDR", 4);
    put_u32(p + 8, width);
    put_u32(p + 12, height);
    p[16] = 8;  // bit depth
    p[17] = 6;  // RGBA
    p[18] = 0;  // deflate
    p[19] = 0;  // adaptive filtering
    p[20] = 0;  // no interlacing
    put_u32(p + 21, static_cast<std::uint32_t>(libdeflate_crc32(0, p + 4, 17)));
    p += 25;
    std::uint8_t* idat = p;
    put_u32(idat, static_cast<std::uint32_t>(stream));
    std::memcpy(idat + 4, "IDAT", 4);
    put_u32(idat + 8 + stream,
            static_cast<std::uint32_t>(libdeflate_crc32(0, idat + 4, stream + 4)));
    p = idat + 8 + stream + 4;
    put_u32(p, 0);
    std::memcpy(p + 4, "IEND", 4);
    put_u32(p + 8, static_cast<std::uint32_t>(libdeflate_crc32(0, p + 4, 4)));
    out.resize(static_cast<std::size_t>(p + 12 - out.data()));
    return out;
}

std::expected<std::vector<std::uint8_t>, EncodeError> encode_png_rgba8(const Rgba8Image& image) {
    return encode_png_rgba8(image.width, image.height, image.pixels);
}

}  // namespace tavro::platform::image

// PNG encoding: 8-bit RGBA, no interlacing, IHDR, one IDAT and IEND. Each row takes the
// filter among none, sub and up whose residuals have the smallest sum of magnitudes (the
// costlier average and Paeth rarely pay at a fast level); the filtered rows are compressed
// a batch at a time by ISA-L's deflate at its fast level 1 (one zlib stream), straight into
// the output.

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "image/image.hpp"

namespace tavro::image {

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

// One zlib stream written into out from `offset` on, out growing as needed; fed in
// pieces (ISA-L keeps the history it needs).
class Deflater {
  public:
    Deflater(std::vector<std::uint8_t>& out, std::size_t offset)
        : out_(out),
          offset_(offset),
          level_(ISAL_DEF_LVL1_DEFAULT),
          holder_(std::make_unique<Stream>()) {
        isal_zstream& z = holder_->z;
        isal_deflate_init(&z);
        z.gzip_flag = IGZIP_ZLIB;
        z.level = 1;
        z.level_buf = level_.data();
        z.level_buf_size = static_cast<std::uint32_t>(level_.size());
        z.end_of_stream = 0;
        z.flush = NO_FLUSH;
    }

    // False on a failure of the compressor.
    bool feed(const std::uint8_t* data, std::size_t size, bool last) {
        isal_zstream& z = holder_->z;
        // avail_in and avail_out are 32-bit: pieces of at most 1 GiB.
        constexpr std::size_t kPiece = std::size_t{1} << 30;
        do {
            const std::size_t n = std::min(kPiece, size);
            z.next_in = const_cast<std::uint8_t*>(data);
            z.avail_in = static_cast<std::uint32_t>(n);
            data += n;
            size -= n;
            z.end_of_stream = last && size == 0 ? 1 : 0;
            while (z.avail_in > 0 ||
                   (z.end_of_stream != 0 && z.internal_state.state != ZSTATE_END)) {
                if (out_.size() - offset_ - written_ < 64)
                    out_.resize(out_.size() + out_.size() / 2 + 4096);
                const std::size_t room = std::min(kPiece, out_.size() - offset_ - written_);
                z.next_out = out_.data() + offset_ + written_;
                z.avail_out = static_cast<std::uint32_t>(room);
                if (isal_deflate(&z) != COMP_OK) return false;
                written_ += room - z.avail_out;
            }
        } while (size > 0);
        return true;
    }

    std::size_t written() const { return written_; }

  private:
    // The stream holds the history window; ISA-L's vector code wants it well aligned.
    struct alignas(64) Stream {
        isal_zstream z;
    };
    std::vector<std::uint8_t>& out_;
    std::size_t offset_;
    std::size_t written_ = 0;
    std::vector<std::uint8_t> level_;
    std::unique_ptr<Stream> holder_;
};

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
    std::vector<std::uint8_t> out;
    std::size_t stream = 0;
    try {
        // Rows are filtered a batch at a time (about 256 KiB) and fed to the compressor.
        const std::size_t row_bytes = stride + 1;
        const std::size_t batch = std::max<std::size_t>(1, (std::size_t{1} << 18) / row_bytes);
        std::vector<std::uint8_t> filtered(row_bytes * std::min<std::size_t>(batch, height));
        out.resize(kBefore + row_bytes * height / 4 + 4096);
        Deflater deflater(out, kBefore);
        for (std::uint32_t y = 0; y < height;) {
            const std::uint32_t end =
                static_cast<std::uint32_t>(std::min<std::size_t>(height, y + batch));
            for (std::uint32_t r = y; r < end; ++r) {
                const std::uint8_t* row = pixels.data() + stride * r;
                filter_row(row, r == 0 ? nullptr : row - stride, stride,
                           filtered.data() + row_bytes * (r - y));
            }
            if (!deflater.feed(filtered.data(), row_bytes * (end - y), end == height)) {
                return std::unexpected(EncodeError{"the compressor failed"});
            }
            y = end;
        }
        stream = deflater.written();
        if (stream > 0x7FFFFFFFU) {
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

}  // namespace tavro::image

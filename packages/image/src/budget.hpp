#pragma once
// The allocation budget of one decode. Decoders that allocate through us (stb_image, our own
// decoders, the result buffer) take bytes from the budget of the calling thread and give
// them back when they free; a take that would pass the limit fails.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "image/image.hpp"

namespace tavro::image::detail {

class Budget {
  public:
    explicit Budget(std::uint64_t limit);
    ~Budget();
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    bool take(std::uint64_t bytes);
    void give(std::uint64_t bytes);
    // Whether a take of that many bytes would succeed (nothing is taken).
    bool fits(std::uint64_t bytes) const { return bytes <= limit_ - used_; }
    bool exceeded() const { return exceeded_; }

    // The budget of the decode running on this thread, or null outside one.
    static Budget* current();

  private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
    bool exceeded_ = false;
    Budget* previous_;
};

// malloc/realloc/free that charge the current budget (a size header precedes each block).
void* budget_malloc(std::size_t size);
void* budget_realloc(void* block, std::size_t size);
void budget_free(void* block);

DecodeError error(DecodeErrorKind kind, ImageFormat format, std::string message);
DecodeError malformed(ImageFormat format, std::string message);
DecodeError too_large(ImageFormat format);

// Refuses dimensions of zero, over the pixel limit, or whose RGBA result alone would pass
// the budget; called with the header's values before any pixel buffer is allocated.
std::expected<void, DecodeError> check_dimensions(ImageFormat format, std::uint64_t width,
                                                  std::uint64_t height, const DecodeLimits& limits);

// An RGBA result buffer of width x height charged to the current budget. The charge stays
// with the image for the rest of the decode (it is what the decode returns).
std::expected<Rgba8Image, DecodeError> make_image(ImageFormat format, std::uint32_t width,
                                                  std::uint32_t height);

// Charges the budget for a scratch allocation the caller is about to make.
std::expected<void, DecodeError> charge(ImageFormat format, std::uint64_t bytes);

using Bytes = std::span<const std::uint8_t>;
using Decoded = std::expected<Rgba8Image, DecodeError>;

// The decoders, each given the whole file whose signature matched.
Decoded decode_stb(ImageFormat format, Bytes bytes, const DecodeLimits& limits);
Decoded decode_png(Bytes bytes, const DecodeLimits& limits);
Decoded decode_webp(Bytes bytes, const DecodeLimits& limits);
Decoded decode_tiff(Bytes bytes, const DecodeLimits& limits);
Decoded decode_exr(Bytes bytes, const DecodeLimits& limits);
Decoded decode_dds(Bytes bytes, const DecodeLimits& limits);
Decoded decode_ico(Bytes bytes, const DecodeLimits& limits);
Decoded decode_qoi(Bytes bytes, const DecodeLimits& limits);
Decoded decode_farbfeld(Bytes bytes, const DecodeLimits& limits);
Decoded decode_pnm(Bytes bytes, const DecodeLimits& limits);

// A float sample scaled to 8 bits: clamped to 0..1 (NaN as 0), times 255, rounded.
std::uint8_t float_to_u8(float value);

}  // namespace tavro::image::detail

// Format detection, the decode entry point and the allocation budget.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "budget.hpp"
#include "image/image.hpp"

namespace tavro::image {

namespace detail {

namespace {
// Recognises an image by its leading bytes, runs the matching decoder and accounts for the memory
// it uses. decode_rgba8 places a Budget on the stack, which registers itself in this thread-local
// pointer; charge, make_image and the budget_ allocation functions find it there without being
// passed it. Nested budgets form a chain through previous_ and must end in reverse order of
// creation. Decoders call check_dimensions before make_image, whose size arithmetic depends on
// those bounds. A refused take is remembered, so that decode_rgba8 can report a resulting decoder
// failure as a size problem.
thread_local Budget* current_budget = nullptr;
// A full alignment unit, so the address handed out after the header is aligned as strictly as the
// one from malloc. It must be no smaller than the size_t stored in it.
constexpr std::size_t kHeader = alignof(std::max_align_t);
}  // namespace

Budget::Budget(std::uint64_t limit) : limit_(limit), previous_(current_budget) {
    current_budget = this;
}

Budget::~Budget() {
    current_budget = previous_;
}

Budget* Budget::current() {
    return current_budget;
}

bool Budget::take(std::uint64_t bytes) {
    // used_ never exceeds limit_, so the subtraction cannot wrap, whereas used_ + bytes could.
    // With a limit of 100 and 60 used, 40 fits and 41 is refused. The exceeded mark stays set even
    // if bytes are given back later.
    if (bytes > limit_ - used_) {
        exceeded_ = true;
        return false;
    }
    used_ += bytes;
    return true;
}

void Budget::give(std::uint64_t bytes) {
    // Stops at zero instead of wrapping, for instance when a block allocated outside the budget is
    // freed under it.
    used_ -= bytes < used_ ? bytes : used_;
}

void* budget_malloc(std::size_t size) {
    Budget* budget = Budget::current();
    if (size > SIZE_MAX - kHeader) {
        return nullptr;
    }
    // The header is charged along with the block, so budget_free has to give back size + kHeader
    // for the account to balance.
    if (budget != nullptr && !budget->take(size + kHeader)) {
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (block == nullptr) {
        if (budget != nullptr) {
            budget->give(size + kHeader);
        }
        return nullptr;
    }
    // The size is kept in front of the block because budget_free and budget_realloc are not told
    // the old size.
    std::memcpy(block, &size, sizeof size);
    return block + kHeader;
}

void* budget_realloc(void* block, std::size_t size) {
    if (block == nullptr) {
        return budget_malloc(size);
    }
    auto* base = static_cast<unsigned char*>(block) - kHeader;
    std::size_t old_size = 0;
    std::memcpy(&old_size, base, sizeof old_size);
    if (size > SIZE_MAX - kHeader) {
        return nullptr;
    }
    Budget* budget = Budget::current();
    // Only the growth is charged, as the header and old size already are: going from 100 to 150
    // bytes takes 50. On refusal the old block is untouched and still belongs to the caller, as
    // with realloc.
    if (budget != nullptr && size > old_size && !budget->take(size - old_size)) {
        return nullptr;
    }
    auto* moved = static_cast<unsigned char*>(std::realloc(base, size + kHeader));
    if (moved == nullptr) {
        if (budget != nullptr && size > old_size) {
            budget->give(size - old_size);
        }
        return nullptr;
    }
    // A shrink is credited only after realloc succeeded; on failure the old block keeps its size
    // and its charge.
    if (budget != nullptr && size < old_size) {
        budget->give(old_size - size);
    }
    // realloc copied the old size along with the data, so the header must be rewritten or the next
    // free would return the wrong amount.
    std::memcpy(moved, &size, sizeof size);
    return moved + kHeader;
}

void budget_free(void* block) {
    if (block == nullptr) {
        return;
    }
    auto* base = static_cast<unsigned char*>(block) - kHeader;
    std::size_t size = 0;
    std::memcpy(&size, base, sizeof size);
    if (Budget* budget = Budget::current(); budget != nullptr) {
        budget->give(size + kHeader);
    }
    std::free(base);
}

DecodeError error(DecodeErrorKind kind, ImageFormat format, std::string message) {
    return DecodeError{kind, format, std::string(format_name(format)) + ": " + message};
}

DecodeError malformed(ImageFormat format, std::string message) {
    return error(DecodeErrorKind::Malformed, format, std::move(message));
}

DecodeError too_large(ImageFormat format) {
    return error(DecodeErrorKind::TooLarge, format, "image too large to decode");
}

std::expected<void, DecodeError> check_dimensions(ImageFormat format, std::uint64_t width,
                                                  std::uint64_t height,
                                                  const DecodeLimits& limits) {
    if (width == 0 || height == 0) {
        return std::unexpected(malformed(format, "zero width or height"));
    }
    // The zero check above makes this division valid, and it avoids overflow in the product. With
    // a limit of 100 pixels and a height of 30 the quotient is 3, so a width of 4 is refused.
    if (width > UINT32_MAX || height > UINT32_MAX || width > limits.max_pixels / height) {
        return std::unexpected(
            error(DecodeErrorKind::TooLarge, format, "more pixels than the decoding limit"));
    }
    // Both factors fit in 32 bits, so this product fits in 64. The comparison is with the whole
    // allocation limit, not with what is left of it; make_image charges the actual remainder.
    if (width * height > limits.max_alloc_bytes / 4) {
        return std::unexpected(too_large(format));
    }
    return {};
}

// Nothing here gives the bytes back: a charge lasts until the caller calls give or the budget
// ends. Outside a decode there is no budget and the call succeeds.
std::expected<void, DecodeError> charge(ImageFormat format, std::uint64_t bytes) {
    Budget* budget = Budget::current();
    if (budget != nullptr && !budget->take(bytes)) {
        return std::unexpected(too_large(format));
    }
    return {};
}

std::expected<Rgba8Image, DecodeError> make_image(ImageFormat format, std::uint32_t width,
                                                  std::uint32_t height) {
    // The factor 4 could overflow 64 bits for extreme 32-bit sizes, so the dimensions must have
    // passed check_dimensions.
    const std::uint64_t bytes = std::uint64_t{width} * height * 4;
    if (auto charged = charge(format, bytes); !charged) {
        return std::unexpected(charged.error());
    }
    Rgba8Image image;
    image.width = width;
    image.height = height;
    try {
        image.pixels.resize(bytes);
    } catch (const std::bad_alloc&) {
        return std::unexpected(too_large(format));
    }
    return image;
}

std::uint8_t float_to_u8(float value) {
    // Written as a negated comparison so that NaN, for which each ordering test is false, also
    // ends up here.
    if (!(value > 0.0f)) {
        return 0;
    }
    if (value >= 1.0f) {
        return 255;
    }
    // lround rounds halves away from zero: 0.5 gives 127.5 and then 128. The tests above keep the
    // product between 0 and 255.
    return static_cast<std::uint8_t>(std::lround(value * 255.0f));
}

}  // namespace detail

std::string_view format_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png:
            return "PNG";
        case ImageFormat::Jpeg:
            return "JPEG";
        case ImageFormat::Gif:
            return "GIF";
        case ImageFormat::WebP:
            return "WebP";
        case ImageFormat::Tiff:
            return "TIFF";
        case ImageFormat::Dds:
            return "DDS";
        case ImageFormat::Bmp:
            return "BMP";
        case ImageFormat::Ico:
            return "ICO";
        case ImageFormat::Hdr:
            return "Radiance HDR";
        case ImageFormat::Avif:
            return "AVIF";
        case ImageFormat::OpenExr:
            return "OpenEXR";
        case ImageFormat::Qoi:
            return "QOI";
        case ImageFormat::Pnm:
            return "PNM";
        case ImageFormat::Farbfeld:
            return "farbfeld";
    }
    return "unknown";
}

namespace {

// One signature: its bytes, with -1 for a byte of any value.
struct Signature {
    std::initializer_list<int> bytes;
    ImageFormat format;
};

bool matches(std::span<const std::uint8_t> head, std::initializer_list<int> pattern) {
    if (head.size() < pattern.size()) {
        return false;
    }
    std::size_t i = 0;
    for (int expected : pattern) {
        // A negative entry skips the comparison but still advances i, as for the four size bytes
        // between RIFF and WEBP.
        if (expected >= 0 && head[i] != static_cast<std::uint8_t>(expected)) {
            return false;
        }
        ++i;
    }
    return true;
}

}  // namespace

std::optional<ImageFormat> detect_format(std::span<const std::uint8_t> bytes) {
    // The longest pattern below has 12 bytes, so 16 are enough. An input shorter than a pattern
    // simply does not match it.
    const auto head = bytes.first(bytes.size() < 16 ? bytes.size() : 16);
    static const Signature signatures[] = {
        {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, ImageFormat::Png},
        {{0xFF, 0xD8, 0xFF}, ImageFormat::Jpeg},
        {{'G', 'I', 'F', '8', '9', 'a'}, ImageFormat::Gif},
        {{'G', 'I', 'F', '8', '7', 'a'}, ImageFormat::Gif},
        {{'R', 'I', 'F', 'F', -1, -1, -1, -1, 'W', 'E', 'B', 'P'}, ImageFormat::WebP},
        {{'M', 'M', 0x00, 0x2A}, ImageFormat::Tiff},
        {{'I', 'I', 0x2A, 0x00}, ImageFormat::Tiff},
        {{'D', 'D', 'S', ' '}, ImageFormat::Dds},
        {{'B', 'M'}, ImageFormat::Bmp},
        {{0x00, 0x00, 0x01, 0x00}, ImageFormat::Ico},
        {{'#', '?', 'R', 'A', 'D', 'I', 'A', 'N', 'C', 'E'}, ImageFormat::Hdr},
        {{0x00, 0x00, -1, -1, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f'}, ImageFormat::Avif},
        {{0x76, 0x2F, 0x31, 0x01}, ImageFormat::OpenExr},
        {{'q', 'o', 'i', 'f'}, ImageFormat::Qoi},
        {{'P', '1'}, ImageFormat::Pnm},
        {{'P', '2'}, ImageFormat::Pnm},
        {{'P', '3'}, ImageFormat::Pnm},
        {{'P', '4'}, ImageFormat::Pnm},
        {{'P', '5'}, ImageFormat::Pnm},
        {{'P', '6'}, ImageFormat::Pnm},
        {{'P', '7'}, ImageFormat::Pnm},
        {{'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd'}, ImageFormat::Farbfeld},
    };
    // The first match in table order wins, so the position of an entry matters where two patterns
    // can fit the same bytes.
    for (const Signature& signature : signatures) {
        if (matches(head, signature.bytes)) {
            return signature.format;
        }
    }
    return std::nullopt;
}

std::expected<Rgba8Image, DecodeError> decode_rgba8(std::span<const std::uint8_t> bytes,
                                                    const DecodeLimits& limits) {
    const auto format = detect_format(bytes);
    if (!format) {
        return std::unexpected(
            DecodeError{DecodeErrorKind::UnknownFormat, std::nullopt, "no known image signature"});
    }
    // Must live until the decoder has returned: its constructor makes it current for this thread
    // and its destructor restores the previous one.
    detail::Budget budget(limits.max_alloc_bytes);
    detail::Decoded decoded = [&]() -> detail::Decoded {
        switch (*format) {
            case ImageFormat::Png:
                return detail::decode_png(bytes, limits);
            case ImageFormat::Jpeg:
            case ImageFormat::Gif:
            case ImageFormat::Bmp:
            case ImageFormat::Hdr:
                return detail::decode_stb(*format, bytes, limits);
            case ImageFormat::Pnm:
                return detail::decode_pnm(bytes, limits);
            case ImageFormat::WebP:
                return detail::decode_webp(bytes, limits);
            case ImageFormat::Tiff:
                return detail::decode_tiff(bytes, limits);
            case ImageFormat::OpenExr:
                return detail::decode_exr(bytes, limits);
            case ImageFormat::Dds:
                return detail::decode_dds(bytes, limits);
            case ImageFormat::Ico:
                return detail::decode_ico(bytes, limits);
            case ImageFormat::Qoi:
                return detail::decode_qoi(bytes, limits);
            case ImageFormat::Farbfeld:
                return detail::decode_farbfeld(bytes, limits);
            case ImageFormat::Avif:
                break;
        }
        return std::unexpected(
            detail::error(DecodeErrorKind::Unsupported, *format, "no decoder for this format"));
    }();
    // A decoder that only sees a failed allocation may call the file malformed. If the budget
    // refused a take, the kind is changed to TooLarge while the message stays as it was; other
    // error kinds are left alone.
    if (!decoded && budget.exceeded() && decoded.error().kind == DecodeErrorKind::Malformed) {
        decoded.error().kind = DecodeErrorKind::TooLarge;
    }
    return decoded;
}

}  // namespace tavro::image

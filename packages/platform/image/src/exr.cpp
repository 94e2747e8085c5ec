// OpenEXR on the OpenEXR library, read from memory through its RGBA interface, a band of
// rows at a time; half-float samples are clamped to 0..1 and scaled to 8 bits.

#include <ImfArray.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include "budget.hpp"
#include "reader.hpp"

namespace tavro::platform::image::detail {

namespace {

// Turns an OpenEXR file held in memory into 8-bit RGBA. The data window is first parsed by hand
// and checked against the limits, and only then does the library open the same bytes through a
// stream adapter. The library's own window is checked again and sizes the result, which is filled
// band by band through one reused buffer. Exceptions thrown by the library or the adapter are
// turned into a malformed-file error at the end of decode_exr.
constexpr ImageFormat kFormat = ImageFormat::OpenExr;
constexpr int kBandRows = 16;

// Lets the library read from memory. A read that cannot be met in full throws instead of returning
// fewer bytes, and decode_exr catches that.
class MemoryStream final : public Imf::IStream {
  public:
    explicit MemoryStream(Bytes bytes) : Imf::IStream("memory"), bytes_(bytes) {}

    bool read(char c[], int n) override {
        // seekg accepts any position, so the position is clamped before the subtraction, which
        // would otherwise wrap. With 100 bytes and position 120 this gives 100 - 100 = 0 bytes
        // left, and a read of one byte throws.
        if (n < 0 ||
            std::uint64_t(n) > bytes_.size() - std::min<std::uint64_t>(position_, bytes_.size())) {
            throw std::runtime_error("read past the end of the file");
        }
        std::memcpy(c, bytes_.data() + position_, std::size_t(n));
        position_ += std::uint64_t(n);
        // The result tells whether more bytes follow, not whether this read worked: reading the
        // last 10 of 100 bytes succeeds and returns false.
        return position_ < bytes_.size();
    }
    uint64_t tellg() override { return position_; }
    void seekg(uint64_t position) override { position_ = position; }
    void clear() override {}

  private:
    Bytes bytes_;
    std::uint64_t position_ = 0;
};

// The data window from the header's attributes, read before the library sees the file so
// that an oversized image is refused before anything is allocated for it.
std::optional<std::array<std::int32_t, 4>> data_window(Bytes bytes) {
    // Attributes start after the 4-byte magic number and the 4-byte version field, which are not
    // checked here.
    std::size_t at = 8;
    // Reads a zero-terminated string and leaves `at` just past the terminator, or gives nothing
    // when the data ends first.
    auto text = [&]() -> std::optional<std::string_view> {
        const std::size_t start = at;
        while (at < bytes.size() && bytes[at] != 0) {
            ++at;
        }
        if (at >= bytes.size()) {
            return std::nullopt;
        }
        // With start 8 and the zero at 18, the view is 10 bytes long and `at` becomes 19.
        return std::string_view(reinterpret_cast<const char*>(bytes.data()) + start, at++ - start);
    };
    for (;;) {
        const auto name = text();
        // An empty name is the byte that closes the header, so reaching it means no data window
        // was found.
        if (!name || name->empty()) {
            return std::nullopt;
        }
        const auto type = text();
        if (!type || bytes.size() - at < 4) {
            return std::nullopt;
        }
        const std::uint32_t size = le32(bytes, at);
        at += 4;
        // Comparing with the bytes left, rather than adding size to `at`, cannot overflow, and it
        // keeps `at` within the data for the next subtraction.
        if (size > bytes.size() - at) {
            return std::nullopt;
        }
        if (*name == "dataWindow" && *type == "box2i" && size == 16) {
            // The order is min x, min y, max x, max y.
            std::array<std::int32_t, 4> box{};
            for (std::size_t i = 0; i < 4; ++i) {
                box[i] = static_cast<std::int32_t>(le32(bytes, at + 4 * i));
            }
            return box;
        }
        at += size;
    }
}

}  // namespace

Decoded decode_exr(Bytes bytes, const DecodeLimits& limits) {
    const auto window_box = data_window(bytes);
    if (!window_box) {
        return std::unexpected(malformed(kFormat, "header without a data window"));
    }
    // Both corners are inclusive, so 0 to 1919 is 1920 wide. The 64-bit arithmetic matters because
    // corners at the two ends of the 32-bit range are 4294967296 apart once the 1 is added.
    const std::int64_t declared_width = std::int64_t{(*window_box)[2]} - (*window_box)[0] + 1;
    const std::int64_t declared_height = std::int64_t{(*window_box)[3]} - (*window_box)[1] + 1;
    if (declared_width <= 0 || declared_height <= 0) {
        return std::unexpected(malformed(kFormat, "empty data window"));
    }
    if (auto ok = check_dimensions(kFormat, std::uint64_t(declared_width),
                                   std::uint64_t(declared_height), limits);
        !ok) {
        return std::unexpected(ok.error());
    }
    try {
        MemoryStream stream(bytes);
        // Zero threads makes the library decode on the calling thread.
        Imf::RgbaInputFile file(stream, 0);
        // The buffers below are sized from the library's window, not the hand-parsed one, so it
        // has to pass the same checks.
        const Imath::Box2i window = file.dataWindow();
        const std::int64_t width = std::int64_t{window.max.x} - window.min.x + 1;
        const std::int64_t height = std::int64_t{window.max.y} - window.min.y + 1;
        if (width <= 0 || height <= 0) {
            return std::unexpected(malformed(kFormat, "empty data window"));
        }
        if (auto ok =
                check_dimensions(kFormat, std::uint64_t(width), std::uint64_t(height), limits);
            !ok) {
            return std::unexpected(ok.error());
        }
        auto image = make_image(kFormat, static_cast<std::uint32_t>(width),
                                static_cast<std::uint32_t>(height));
        if (!image) {
            return image;
        }
        // The band is charged before it is allocated. At 8 bytes a pixel, a width of 1920 costs
        // 1920 * 16 * 8 = 245760 bytes.
        if (auto charged = charge(kFormat, std::uint64_t(width) * kBandRows * sizeof(Imf::Rgba));
            !charged) {
            return std::unexpected(charged.error());
        }
        Imf::Array2D<Imf::Rgba> band(kBandRows, width);
        for (std::int64_t y0 = 0; y0 < height; y0 += kBandRows) {
            // The last band may be short: 40 rows are read as 16, 16 and 8.
            const std::int64_t rows = std::min<std::int64_t>(kBandRows, height - y0);
            const std::int64_t first = window.min.y + y0;
            // The frame buffer is addressed by absolute pixel position.
            Imf::Rgba* base = &band[0][0] - window.min.x - first * width;
            // Strides are in pixels, so pixel (x, y) lands at base + x + y * width. With min.x 10,
            // first 32 and width 100, base is the band's start minus 3210, which puts pixel (10,
            // 32) at band[0][0]. As first moves, base must be set again for each band.
            file.setFrameBuffer(base, 1, std::size_t(width));
            file.readPixels(static_cast<int>(first), static_cast<int>(first + rows - 1));
            for (std::int64_t r = 0; r < rows; ++r) {
                // Output rows count from the top of the window, so a window that starts at a
                // negative or large y still fills the image from row 0.
                std::uint8_t* out = image->pixels.data() + std::size_t(y0 + r) * width * 4;
                for (std::int64_t x = 0; x < width; ++x, out += 4) {
                    const Imf::Rgba& px = band[r][x];
                    out[0] = float_to_u8(float(px.r));
                    out[1] = float_to_u8(float(px.g));
                    out[2] = float_to_u8(float(px.b));
                    out[3] = float_to_u8(float(px.a));
                }
            }
        }
        return image;
    } catch (const std::exception& e) {
        return std::unexpected(malformed(kFormat, e.what()));
    }
}

}  // namespace tavro::platform::image::detail

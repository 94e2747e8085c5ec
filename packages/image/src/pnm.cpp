// The PNM family: PBM (P1 plain, P4 raw), PGM (P2, P5), PPM (P3, P6) and PAM (P7).

#include <string_view>

#include "budget.hpp"

namespace tavro::image::detail {

namespace {

// Decodes every PNM kind into one 8-bit RGBA image. decode_pnm picks the kind from the second
// byte: kind 7 goes to decode_pam, and the others have their header read here. Either way the
// header becomes a Layout, which check_layout must accept before any pixel is read, because the
// readers divide by its maximum and height. Then read_plain parses ASCII samples through the same
// Text cursor that read the header, or read_raw indexes binary rows from the offset where that
// cursor stopped. Both scale samples to 8 bits, and put expands them to RGBA.
constexpr ImageFormat kPnm = ImageFormat::Pnm;

bool is_space(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A forward-only cursor over the file. Its position stops at the end of the bytes, so a method
// called there reports nothing, false or an empty word instead of reading past the end.
class Text {
  public:
    explicit Text(Bytes bytes, std::size_t at) : bytes_(bytes), at_(at) {}

    std::size_t offset() const { return at_; }
    bool at_end() const { return at_ >= bytes_.size(); }

    // Skips white space and comments (from # to the end of the line).
    void skip_blank() {
        while (at_ < bytes_.size()) {
            if (bytes_[at_] == '#') {
                // Stops on the line end without consuming it; the next round of the outer loop
                // takes it as white space.
                while (at_ < bytes_.size() && bytes_[at_] != '\n' && bytes_[at_] != '\r') {
                    ++at_;
                }
            } else if (is_space(bytes_[at_])) {
                ++at_;
            } else {
                break;
            }
        }
    }

    // A decimal number after blanks; nothing when there is none or it passes the limit.
    std::optional<std::uint64_t> number(std::uint64_t limit) {
        skip_blank();
        std::size_t digits = 0;
        std::uint64_t value = 0;
        while (at_ < bytes_.size() && bytes_[at_] >= '0' && bytes_[at_] <= '9') {
            // The value is at most the limit before each step, so with the 32-bit limits used here
            // the multiplication cannot overflow 64 bits. With limit 255, "256" goes 2, 25, 256
            // and is refused at the last digit.
            value = value * 10 + (bytes_[at_] - '0');
            if (value > limit) {
                return std::nullopt;
            }
            ++at_;
            ++digits;
        }
        if (digits == 0) {
            return std::nullopt;
        }
        return value;
    }

    // One plain-PBM digit: 0 or 1, blanks between digits optional.
    std::optional<std::uint8_t> bit() {
        skip_blank();
        // Takes a single digit, so "0110" gives four samples where number() would read one.
        if (at_ < bytes_.size() && (bytes_[at_] == '0' || bytes_[at_] == '1')) {
            return static_cast<std::uint8_t>(bytes_[at_++] - '0');
        }
        return std::nullopt;
    }

    // The single white-space byte that ends the header of a raw image.
    bool end_of_header() {
        // Takes exactly one byte: the next one already belongs to the pixels, even if its value
        // looks like a space or a line feed.
        if (at_ < bytes_.size() && is_space(bytes_[at_])) {
            ++at_;
            return true;
        }
        return false;
    }

    // One PAM header line's words.
    std::string_view word() {
        // Skips only spaces and tabs, so a blank line gives an empty word instead of running on
        // into the next line. The result is a view into the bytes, not a copy.
        while (at_ < bytes_.size() && (bytes_[at_] == ' ' || bytes_[at_] == '\t')) {
            ++at_;
        }
        const std::size_t start = at_;
        while (at_ < bytes_.size() && !is_space(bytes_[at_])) {
            ++at_;
        }
        return {reinterpret_cast<const char*>(bytes_.data()) + start, at_ - start};
    }
    void next_line() {
        while (at_ < bytes_.size() && bytes_[at_] != '\n') {
            ++at_;
        }
        if (at_ < bytes_.size()) {
            ++at_;
        }
    }

  private:
    Bytes bytes_;
    std::size_t at_;
};

// A sample of 0..maxval scaled to 0..255, rounded.
std::uint8_t scale(std::uint32_t value, std::uint32_t maxval) {
    if (maxval == 255) {
        return static_cast<std::uint8_t>(value);
    }
    // Adding half the divisor rounds to nearest: 1 of 3 gives (255 + 1) / 3 = 85. The maximum must
    // not be zero and the value must not exceed it, or the result would not fit a byte.
    return static_cast<std::uint8_t>((std::uint64_t{value} * 255 + maxval / 2) / maxval);
}

struct Layout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t depth = 0;   // samples per pixel
    std::uint32_t maxval = 0;  // 1 for bitmaps
    bool alpha = false;        // the last sample is alpha
};

// Writes one pixel from its samples (already scaled to 8 bits).
void put(std::uint8_t* out, const Layout& layout, const std::uint8_t* samples) {
    // One or two colour samples mean grey, taken from the first. A fourth sample that is not alpha
    // is ignored.
    const std::uint32_t colours = layout.alpha ? layout.depth - 1 : layout.depth;
    if (colours >= 3) {
        out[0] = samples[0];
        out[1] = samples[1];
        out[2] = samples[2];
    } else {
        out[0] = out[1] = out[2] = samples[0];
    }
    out[3] = layout.alpha ? samples[layout.depth - 1] : 255;
}

std::expected<void, DecodeError> check_layout(const Layout& layout, const DecodeLimits& limits) {
    // Zero would be a division by zero in scale(), and 65535 is the most that a two-byte raw
    // sample can hold.
    if (layout.maxval == 0 || layout.maxval > 65535) {
        return std::unexpected(malformed(kPnm, "maximum sample value out of range"));
    }
    return check_dimensions(kPnm, layout.width, layout.height, limits);
}

// Reads ASCII samples from where the header ended. The length check is only a lower bound made
// before allocating, so a file can pass it and still run out of samples in the loop.
Decoded read_plain(Text& text, Bytes bytes, const Layout& layout, bool bitmap) {
    // Every sample takes at least one byte.
    if (bytes.size() - text.offset() < std::uint64_t{layout.width} * layout.height * layout.depth) {
        return std::unexpected(malformed(kPnm, "truncated data"));
    }
    auto image = make_image(kPnm, layout.width, layout.height);
    if (!image) {
        return image;
    }
    const std::size_t pixels = std::size_t{layout.width} * layout.height;
    std::uint8_t samples[4] = {};
    for (std::size_t p = 0; p < pixels; ++p) {
        for (std::uint32_t s = 0; s < layout.depth; ++s) {
            if (bitmap) {
                const auto bit = text.bit();
                if (!bit) {
                    return std::unexpected(malformed(kPnm, "truncated or bad bitmap data"));
                }
                // In a plain bitmap 1 is black, so the bit is inverted; the result is already
                // 8-bit and skips scale().
                samples[s] = *bit != 0 ? 0 : 255;
            } else {
                const auto value = text.number(layout.maxval);
                if (!value) {
                    return std::unexpected(malformed(kPnm, "truncated or bad sample"));
                }
                samples[s] = scale(static_cast<std::uint32_t>(*value), layout.maxval);
            }
        }
        put(image->pixels.data() + p * 4, layout, samples);
    }
    return image;
}

Decoded read_raw(Bytes bytes, std::size_t at, const Layout& layout, bool packed_bits) {
    // Packed rows are padded to a whole byte: a width of 10 takes 2 bytes. Maxima above 255 use
    // two bytes for each sample.
    const std::uint64_t row_bytes =
        packed_bits ? (std::uint64_t{layout.width} + 7) / 8
                    : std::uint64_t{layout.width} * layout.depth * (layout.maxval > 255 ? 2 : 1);
    // Dividing the remaining bytes avoids a product that could overflow. With 100 bytes left and 3
    // rows of 34, 100 / 3 = 33 is below 34, so the data is too short. Extra bytes after the last
    // row are accepted.
    if ((bytes.size() - at) / layout.height < row_bytes) {
        return std::unexpected(malformed(kPnm, "truncated data"));
    }
    auto image = make_image(kPnm, layout.width, layout.height);
    if (!image) {
        return image;
    }
    std::uint8_t samples[4] = {};
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        const std::uint8_t* row = bytes.data() + at + row_bytes * y;
        std::uint8_t* out = image->pixels.data() + std::size_t{y} * layout.width * 4;
        for (std::uint32_t x = 0; x < layout.width; ++x, out += 4) {
            if (packed_bits) {
                // The leftmost pixel is the highest bit: x = 10 reads bit 5 of row[1].
                const bool one = (row[x / 8] >> (7 - x % 8)) & 1;
                samples[0] = one ? 0 : 255;
            } else {
                for (std::uint32_t s = 0; s < layout.depth; ++s) {
                    const std::size_t i = std::size_t{x} * layout.depth + s;
                    std::uint32_t value = 0;
                    if (layout.maxval > 255) {
                        // Two-byte samples have the high byte first: 0x01 0x02 is 258.
                        value = std::uint32_t{row[2 * i]} << 8 | row[2 * i + 1];
                    } else {
                        value = row[i];
                    }
                    // Without this the cast in scale() would wrap: 200 of 100 scales to 510, which
                    // becomes 254. Plain files get the same check from the limit given to
                    // number().
                    if (value > layout.maxval) {
                        return std::unexpected(malformed(kPnm, "sample above the maximum"));
                    }
                    samples[s] = scale(value, layout.maxval);
                }
            }
            put(out, layout, samples);
        }
    }
    return image;
}

// Reads header lines in whatever order they come until ENDHDR; a repeated key replaces the earlier
// value.
Decoded decode_pam(Bytes bytes, const DecodeLimits& limits) {
    Text text(bytes, 2);
    text.next_line();
    Layout layout;
    std::optional<std::uint64_t> width, height, depth, maxval;
    std::string_view tuple_type;
    for (;;) {
        if (text.at_end()) {
            return std::unexpected(malformed(kPnm, "header without ENDHDR"));
        }
        const std::string_view key = text.word();
        if (key == "ENDHDR") {
            text.next_line();
            break;
        }
        // Called only in the branches that expect a number, so the other lines keep their text. A
        // bad number leaves the field empty, which is reported after the loop.
        auto value = [&] { return text.number(UINT32_MAX); };
        if (key.empty() || key.front() == '#') {
            // blank line or comment
        } else if (key == "WIDTH") {
            width = value();
        } else if (key == "HEIGHT") {
            height = value();
        } else if (key == "DEPTH") {
            depth = value();
        } else if (key == "MAXVAL") {
            maxval = value();
        } else if (key == "TUPLTYPE") {
            tuple_type = text.word();
        } else {
            return std::unexpected(malformed(kPnm, "unknown header line"));
        }
        text.next_line();
    }
    if (!width || !height || !depth || !maxval) {
        return std::unexpected(malformed(kPnm, "header lacks a size, depth or maximum"));
    }
    // The readers hold one pixel's samples in an array of four, so a greater depth would overrun
    // it.
    if (*depth < 1 || *depth > 4) {
        return std::unexpected(
            error(DecodeErrorKind::Unsupported, kPnm, "tuple depth other than 1 to 4"));
    }
    layout.width = static_cast<std::uint32_t>(*width);
    layout.height = static_cast<std::uint32_t>(*height);
    layout.depth = static_cast<std::uint32_t>(*depth);
    // In PAM a bitmap's 1 is white, as in any grey image of maximum 1.
    layout.maxval = static_cast<std::uint32_t>(*maxval);
    // The depth decides about alpha unless the tuple type below is one that settles it; a missing
    // or unfamiliar type keeps this choice.
    layout.alpha = layout.depth == 2 || layout.depth == 4;
    if (tuple_type == "BLACKANDWHITE" || tuple_type == "GRAYSCALE" || tuple_type == "RGB") {
        layout.alpha = false;
    } else if (tuple_type.ends_with("_ALPHA")) {
        layout.alpha = true;
    }
    // With depth 1, alpha would leave no colour sample.
    if ((layout.alpha && layout.depth == 1) ||
        (tuple_type.starts_with("RGB") && layout.depth < 3)) {
        return std::unexpected(malformed(kPnm, "tuple type does not fit the depth"));
    }
    if (auto ok = check_layout(layout, limits); !ok) {
        return std::unexpected(ok.error());
    }
    // ENDHDR's line has been skipped, so the offset is the first data byte. Bits are not packed
    // here, even with a maximum of 1.
    return read_raw(bytes, text.offset(), layout, false);
}

}  // namespace

// Needs at least two bytes, as the kind is read directly from the second.
Decoded decode_pnm(Bytes bytes, const DecodeLimits& limits) {
    const std::uint8_t kind = bytes[1];
    if (kind == '7') {
        return decode_pam(bytes, limits);
    }
    Text text(bytes, 2);
    Layout layout;
    const auto width = text.number(UINT32_MAX);
    const auto height = text.number(UINT32_MAX);
    if (!width || !height) {
        return std::unexpected(malformed(kPnm, "bad or missing size"));
    }
    layout.width = static_cast<std::uint32_t>(*width);
    layout.height = static_cast<std::uint32_t>(*height);
    const bool bitmap = kind == '1' || kind == '4';
    layout.depth = kind == '3' || kind == '6' ? 3 : 1;
    // Bitmap headers carry no maximum; trying to read one would consume pixel data.
    if (bitmap) {
        layout.maxval = 1;
    } else {
        const auto maxval = text.number(65535);
        if (!maxval) {
            return std::unexpected(malformed(kPnm, "bad or missing maximum sample value"));
        }
        layout.maxval = static_cast<std::uint32_t>(*maxval);
    }
    if (auto ok = check_layout(layout, limits); !ok) {
        return std::unexpected(ok.error());
    }
    // Plain samples may follow any run of blanks or comments, so only the raw kinds need the
    // single separator checked below.
    if (kind == '1' || kind == '2' || kind == '3') {
        return read_plain(text, bytes, layout, kind == '1');
    }
    if (!text.end_of_header()) {
        return std::unexpected(malformed(kPnm, "no white space before the data"));
    }
    return read_raw(bytes, text.offset(), layout, kind == '4');
}

}  // namespace tavro::image::detail

#pragma once
// Flattening: decode a screenshot, draw the shapes in order, cut out the crop and encode
// the result as an 8-bit RGBA PNG. A pure function of its inputs.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <platform/image/image.hpp>

#include "markup/canvas.hpp"
#include "markup/document.hpp"

namespace markup {

struct Markup {
    std::vector<Shape> shapes;
    std::optional<Crop> crop;
};

struct FlattenError {
    struct Decode {
        tavro::platform::image::DecodeError error;
    };
    struct Encode {
        tavro::platform::image::EncodeError error;
    };
    struct EmptyCrop {};
    std::variant<Decode, Encode, EmptyCrop> variant;
};

// The image file (any format the signature table knows) decoded to a canvas. Images whose
// header declares more than 64 megapixels are refused before anything is allocated.
std::expected<Canvas, tavro::platform::image::DecodeError> decode_canvas(
    std::span<const std::uint8_t> source);

// Columns x0 .. x0 + w - 1 and rows y0 .. y0 + h - 1 of the canvas, the edges rounded from
// the crop's fractions; nothing when the crop selects no whole pixel.
std::expected<Canvas, FlattenError::EmptyCrop> crop_canvas(const Canvas& canvas, const Crop& crop);

std::expected<std::vector<std::uint8_t>, tavro::platform::image::EncodeError> encode_png(
    const Canvas& canvas);

// Draws every shape in list order onto the canvas (steps numbered from 1).
void draw_shapes(Canvas& canvas, std::span<const Shape> shapes);

std::expected<std::vector<std::uint8_t>, FlattenError> flatten(std::span<const std::uint8_t> source,
                                                               const Markup& markup);

}  // namespace markup

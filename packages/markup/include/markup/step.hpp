#pragma once
// Numbered steps: a filled disc in the step's colour with its running number, set in the
// built-in font in black or white and blended onto the disc.

#include <cstdint>
#include <span>
#include <string_view>

#include "image/image.hpp"

#include "markup/canvas.hpp"

namespace markup {

// The built-in step font (Inter SemiBold 4.001) as stored in the program.
std::span<const std::uint8_t> step_font_bytes();

// Black or white, whichever stands out on the colour.
Colour contrast_text_colour(Colour colour);

// Sets the decimal text centred on (cx, cy), px pixels from descender to ascender line.
void draw_number(Canvas& canvas, const tavro::image::Font& font, std::string_view text, double cx,
                 double cy, double px, Colour text_colour);

// The disc and the number of one step; `font` is null when the font could not be read
// (the number is left out).
void draw_step(Canvas& canvas, const Shape& shape, std::uint32_t number, const Extent& extent,
               const tavro::image::Font* font);

}  // namespace markup

#pragma once
// The overlay line the program writes to the layers: never longer than a layer reads,
// and laid out by a layer exactly as the whole state would be, up to its caps.

#include <cstddef>
#include <string>

#include "overlay/records.hpp"

namespace tavro::overlay {

// A name in a row is cut to this many characters (Unicode scalar values, as the layout
// counts them) and 4 bytes each: wider than a panel may be on a 3840-pixel surface.
inline constexpr std::size_t kMaxPublishedNameChars = 256;
// Participants without a row are written in their short form, at most this many: the
// panel's "+N" counts up to this.
inline constexpr std::size_t kMaxPublishedOthers = 1000;

// One overlay line of state (with its line feed), at most kMaxOverlayLineBytes before
// the line feed. The participants that get a row are written whole, names cut. Of the
// others only what the panel reads of them is written (that they are candidates for a
// row, and the local user's mute and voice), as arrays of the leading fields, the form
// the reader also takes; the local user first, then the other candidates in order, and
// participants that no panel counts are left out.
std::string serialize_published_line(const OverlayState& state);

}  // namespace tavro::overlay

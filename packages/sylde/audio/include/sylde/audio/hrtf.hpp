#pragma once
// HRTF data sets behind the spatial mixer's renderer interface.

#include <expected>
#include <memory>
#include <string>

#include "brenn/reader.hpp"
#include "sylde/audio/spatial.hpp"

namespace sylde {

// Renderers over an already loaded data set.
std::unique_ptr<HrtfRenderers> hrtf_renderers(brenn::HrtfSet set);

// Loads the built-in data set; the loader's error text is returned unchanged. The playback
// side's default HRTF loader (HrtfLoader).
std::expected<std::unique_ptr<HrtfRenderers>, std::string> load_builtin_hrtf();

}  // namespace sylde

#pragma once
// The built-in HRTF data set behind the spatial mixer's renderer interface.

#include <expected>
#include <memory>
#include <string>

#include "sylde/spatial.hpp"

namespace sylde {

// Loads the built-in data set; the loader's error text is returned unchanged. Suitable as
// the playback side's HRTF loader (set_hrtf_loader).
std::expected<std::unique_ptr<HrtfRenderers>, std::string> load_builtin_hrtf();

}  // namespace sylde

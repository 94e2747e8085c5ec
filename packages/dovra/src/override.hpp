#pragma once
// Inside the package: the slot through which the test support replaces the built-in model
// description and download settings. Not for users of the package.

#include "dovra/model.hpp"

namespace dovra::detail {

// Replaces what base_model() and download_settings() answer until cleared (nullptrs).
void set_model_override(const ModelFile* model, const DownloadSettings* settings);

}  // namespace dovra::detail

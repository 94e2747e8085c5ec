#pragma once
// Inside the test support: replaces the built-in model description and download settings.

#include "override.hpp"

namespace dovra::detail {

struct ModelTestAccess {
    // base_model() and download_settings() answer *model and *settings until cleared
    // (nullptrs).
    static void set_model_override(const ModelFile* model, const DownloadSettings* settings) {
        model_override.replace(model);
        settings_override.replace(settings);
    }
};

}  // namespace dovra::detail

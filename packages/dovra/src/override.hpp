#pragma once
// Inside the package: what the test support puts in place of the built-in model description
// and download settings (through ModelTestAccess). Not for users of the package.

#include "base/seam.hpp"
#include "dovra/model.hpp"

namespace dovra::detail {

struct ModelTestAccess;
// When set, base_model() and download_settings() answer these.
extern tavro::Seam<const ModelFile*, ModelTestAccess> model_override;
extern tavro::Seam<const DownloadSettings*, ModelTestAccess> settings_override;

}  // namespace dovra::detail

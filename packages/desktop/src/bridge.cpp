// The page side of the JS bridge (scripts/page_runtime.js), run in the main world of every
// top-level page before the page's own scripts, followed by the plug-ins' page scripts.

#include "core.hpp"
#include "packed_scripts.hpp"

namespace tavro::desktop {

std::expected<std::string, std::string> bridge_page_script(const AppCore& core,
                                                           const std::string& label) {
    Json meta{{"windowLabel", label}, {"webviewLabel", label}};
    std::string metadata = meta.dump(-1, ' ', false, Json::error_handler_t::replace);
    auto runtime = filled_script("page_runtime.js", {{"METADATA", metadata}});
    if (!runtime) return runtime;
    return *runtime + core_page_script(core);
}

}  // namespace tavro::desktop

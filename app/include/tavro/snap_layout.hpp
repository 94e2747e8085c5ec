#pragma once
// The program's own plug-in "snap-layout": the page reports the bounds of the
// snap-layout overlay; this platform has no snap layouts, so both commands
// check their arguments and answer an empty success.

#include <platform/desktop/desktop.hpp>

namespace tavro {

// The plug-in's state object (holds the application handle).
struct SnapLayout {
    platform::desktop::WeakApp app;
};

std::expected<void, std::string> snap_layout_setup(platform::desktop::App& app);
bool snap_layout_invoke(platform::desktop::Invoke& invoke, std::string_view command,
                        const platform::desktop::Json& scope);
platform::desktop::Plugin snap_layout_plugin();

}  // namespace tavro

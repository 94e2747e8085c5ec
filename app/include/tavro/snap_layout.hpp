#pragma once
// The program's own plug-in "snap-layout": the page reports the bounds of the
// snap-layout overlay; this platform has no snap layouts, so both commands
// check their arguments and answer an empty success.

#include "desktop/desktop.hpp"

namespace tavro {

// The plug-in's state object (holds the application handle).
struct SnapLayout {
    desktop::WeakApp app;
};

std::expected<void, std::string> snap_layout_setup(desktop::App& app);
bool snap_layout_invoke(desktop::Invoke& invoke, std::string_view command,
                        const desktop::Json& scope);
desktop::Plugin snap_layout_plugin();

}  // namespace tavro

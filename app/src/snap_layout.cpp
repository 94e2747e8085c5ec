#include "tavro/snap_layout.hpp"

namespace tavro {

std::expected<void, std::string> snap_layout_setup(platform::desktop::App& app) {
    if (!app.state<SnapLayout>())
        app.manage(std::make_shared<SnapLayout>(SnapLayout{app.downgrade()}));
    return {};
}

bool snap_layout_invoke(platform::desktop::Invoke& inv, std::string_view command,
                        const platform::desktop::Json&) {
    if (command == "update_snap_bounds") {
        for (const char* key : {"x", "y", "width", "height"}) {
            if (auto v = inv.i32(key); !v) {
                inv.resolver.reject(v.error());
                return true;
            }
        }
        inv.resolver.resolve(nullptr);
        return true;
    }
    if (command == "detach_snap_bounds") {
        inv.resolver.resolve(nullptr);
        return true;
    }
    return false;
}

platform::desktop::Plugin snap_layout_plugin() {
    platform::desktop::Plugin p;
    p.name = "snap-layout";
    p.setup = snap_layout_setup;
    p.invoke = snap_layout_invoke;
    return p;
}

}  // namespace tavro

/*
 * Offers a plugin whose two commands take their calls and do nothing. The plugin carries a setup
 * function that places one SnapLayout state in the app, and an invoke function that looks the
 * command up in a fixed table.
 */
#include "tavro/snap_layout.hpp"

#include "desktop/command_table.hpp"

namespace tavro {

namespace {

namespace table = desktop::table;

std::span<const table::Row> snap_layout_commands() {
    // Built on the first call and kept until exit, so the returned span stays valid.
    static const std::vector<table::Row> rows{
        table::row(
            "update_snap_bounds",
            [](table::Call&, std::int32_t, std::int32_t, std::int32_t, std::int32_t) {},
            table::arg::I32{"x"}, table::arg::I32{"y"}, table::arg::I32{"width"},
            table::arg::I32{"height"}),
        table::row("detach_snap_bounds", [](table::Call&) {}),
    };
    return rows;
}

}  // namespace

std::expected<void, std::string> snap_layout_setup(desktop::App& app) {
    // A state that is already managed is kept, so a repeated setup does not replace it.
    if (!app.state<SnapLayout>())
        app.manage(std::make_shared<SnapLayout>(SnapLayout{app.downgrade()}));
    return {};
}

bool snap_layout_invoke(desktop::Invoke& inv, std::string_view command,
                        const desktop::Json& scope) {
    return table::dispatch(snap_layout_commands(), inv, command, scope);
}

desktop::Plugin snap_layout_plugin() {
    desktop::Plugin p;
    p.name = "snap-layout";
    p.setup = snap_layout_setup;
    p.invoke = snap_layout_invoke;
    return p;
}

}  // namespace tavro

// The permission manifests of the framework's plug-ins and of "snap-layout".
// Every command has an "allow-" and a "deny-" permission named after it; the
// default sets list their members in the order they are declared.

#include <initializer_list>
#include <string>
#include <string_view>

#include "tavro/context/access.hpp"

namespace tavro::context {
namespace {

// Permission identifiers use dashes where command names use underscores: "set_dock_visibility"
// becomes "set-dock-visibility". Replacing one character by another keeps the length, so the copy
// can be edited in place.
std::string dashed(std::string_view command) {
    std::string out(command);
    for (auto& c : out)
        if (c == '_') c = '-';
    return out;
}

// Expands a command list into a manifest with two permissions per command. For "emit_to" it
// creates "allow-emit-to" and "deny-emit-to", both of which hold the original spelling "emit_to"
// as the command. The default members are permission identifiers, not commands, so they must be
// written in the dashed form with their prefix.
PluginManifest manifest(std::initializer_list<std::string_view> commands,
                        std::initializer_list<std::string_view> default_members) {
    PluginManifest m;
    for (auto command : commands) {
        PluginPermission allow;
        allow.identifier = "allow-" + dashed(command);
        // The command keeps its underscores here; only the identifier is dashed.
        allow.allowed_commands.emplace_back(command);
        PluginPermission deny;
        deny.identifier = "deny-" + dashed(command);
        deny.denied_commands.emplace_back(command);
        // The identifier serves as key and is also part of the value being moved. This works
        // because a pair initialises its key before its value, so the key is copied before the
        // move takes the string. Should a command be listed twice, emplace keeps the first entry.
        m.permissions.emplace(allow.identifier, std::move(allow));
        m.permissions.emplace(deny.identifier, std::move(deny));
    }
    // Members are copied as given, in order, and nothing here checks that they name an existing
    // permission. A misspelt member therefore still compiles, so change the command list and the
    // default list together.
    for (auto member : default_members) m.default_set.members.emplace_back(member);
    return m;
}

}  // namespace

// Builds the table keyed by plug-in name. Keys may contain a colon themselves:
// "core:window:default" means the default set of the key "core:window", so the key is everything
// before the last colon. Adding a command takes an entry in the command list, and a second one in
// the default list only if it should be granted by default. A repeated key would be ignored by
// emplace, leaving the first manifest in place.
ManifestTable build_manifest_table() {
    ManifestTable table;
    const std::string framework_version(kFrameworkVersionCommand);
    // Derived through dashed() from the same constant as the command, so the default member below
    // keeps matching the generated identifier if the constant changes.
    const std::string allow_framework_version = "allow-" + dashed(framework_version);

    // Has no commands of its own. Its default set refers to the default sets of the nine "core:"
    // entries that follow, so a new "core:" plug-in joins the core defaults only when it is added
    // here as well.
    table.emplace(
        "core", manifest({}, {"core:path:default", "core:event:default", "core:window:default",
                              "core:webview:default", "core:app:default", "core:image:default",
                              "core:resources:default", "core:menu:default", "core:tray:default"}));

    // Eight of the fifteen commands are in the default set. Hiding and showing the app, the
    // default window icon, the two data store commands, the theme and the dock visibility have to
    // be granted by name.
    table.emplace(
        "core:app",
        manifest({"app_hide", "app_show", "bundle_type", "default_window_icon",
                  "fetch_data_store_identifiers", "identifier", "name", "register_listener",
                  "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
                  "supports_multiple_windows", framework_version, "version"},
                 {"allow-version", "allow-name", allow_framework_version, "allow-identifier",
                  "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
                  "allow-supports-multiple-windows"}));

    // All four commands are granted by default, so the deny permissions are the way to narrow this
    // one.
    table.emplace("core:event",
                  manifest({"emit", "emit_to", "listen", "unlisten"},
                           {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));

    // The default set covers all five commands; its order differs from the command list, which has
    // no effect on the generated permissions.
    table.emplace("core:image", manifest({"from_bytes", "from_path", "new", "rgba", "size"},
                                         {"allow-new", "allow-from-bytes", "allow-from-path",
                                          "allow-rgba", "allow-size"}));

    // All 22 commands appear in the default set too. The two lists are ordered differently, so
    // compare them by name and not by position when adding or removing an entry.
    table.emplace("core:menu", manifest({"append",
                                         "create_default",
                                         "get",
                                         "insert",
                                         "is_checked",
                                         "is_enabled",
                                         "items",
                                         "new",
                                         "popup",
                                         "prepend",
                                         "remove",
                                         "remove_at",
                                         "set_accelerator",
                                         "set_as_app_menu",
                                         "set_as_help_menu_for_nsapp",
                                         "set_as_window_menu",
                                         "set_as_windows_menu_for_nsapp",
                                         "set_checked",
                                         "set_enabled",
                                         "set_icon",
                                         "set_text",
                                         "text"},
                                        {"allow-new",
                                         "allow-append",
                                         "allow-prepend",
                                         "allow-insert",
                                         "allow-remove",
                                         "allow-remove-at",
                                         "allow-items",
                                         "allow-get",
                                         "allow-popup",
                                         "allow-create-default",
                                         "allow-set-as-app-menu",
                                         "allow-set-as-window-menu",
                                         "allow-text",
                                         "allow-set-text",
                                         "allow-is-enabled",
                                         "allow-set-enabled",
                                         "allow-set-accelerator",
                                         "allow-set-as-windows-menu-for-nsapp",
                                         "allow-set-as-help-menu-for-nsapp",
                                         "allow-is-checked",
                                         "allow-set-checked",
                                         "allow-set-icon"}));

    // The default set covers all eight path commands.
    table.emplace("core:path", manifest({"basename", "dirname", "extname", "is_absolute", "join",
                                         "normalize", "resolve", "resolve_directory"},
                                        {"allow-resolve-directory", "allow-resolve",
                                         "allow-normalize", "allow-join", "allow-dirname",
                                         "allow-extname", "allow-basename", "allow-is-absolute"}));

    table.emplace("core:resources", manifest({"close"}, {"allow-close"}));

    // All twelve commands are in the default set, including those that create and remove tray
    // icons.
    table.emplace(
        "core:tray",
        manifest({"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                  "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                  "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
                 {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon",
                  "allow-set-menu", "allow-set-tooltip", "allow-set-title", "allow-set-visible",
                  "allow-set-temp-dir-path", "allow-set-icon-as-template",
                  "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}));

    // Only four of the eighteen commands are default: listing the webviews, reading position and
    // size, and the internal devtools toggle. Creating, closing, moving or resizing a webview
    // needs an explicit permission. Note the near twins: "webview_size" is in the default set,
    // "set_webview_size" is not.
    table.emplace(
        "core:webview",
        manifest({"clear_all_browsing_data", "create_webview", "create_webview_window",
                  "get_all_webviews", "internal_toggle_devtools", "print", "reparent",
                  "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
                  "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
                  "webview_hide", "webview_position", "webview_show", "webview_size"},
                 {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                  "allow-internal-toggle-devtools"}));

    // The default set holds the state queries plus a single command that acts,
    // "internal_toggle_maximize". No "set_" command is in it, and neither are "create", "close",
    // "destroy", "show", "hide" or "start_dragging". The public "toggle_maximize" is a separate
    // command with its own permission, so granting the internal one does not grant it. A
    // capability that lets the page control its window must therefore list those permissions one
    // by one.
    table.emplace("core:window",
                  manifest({"activity_name",
                            "available_monitors",
                            "center",
                            "close",
                            "create",
                            "current_monitor",
                            "cursor_position",
                            "destroy",
                            "get_all_windows",
                            "hide",
                            "inner_position",
                            "inner_size",
                            "internal_toggle_maximize",
                            "is_always_on_top",
                            "is_closable",
                            "is_decorated",
                            "is_enabled",
                            "is_focused",
                            "is_fullscreen",
                            "is_maximizable",
                            "is_maximized",
                            "is_minimizable",
                            "is_minimized",
                            "is_resizable",
                            "is_visible",
                            "maximize",
                            "minimize",
                            "monitor_from_point",
                            "outer_position",
                            "outer_size",
                            "primary_monitor",
                            "request_user_attention",
                            "scale_factor",
                            "scene_identifier",
                            "set_always_on_bottom",
                            "set_always_on_top",
                            "set_background_color",
                            "set_badge_count",
                            "set_badge_label",
                            "set_closable",
                            "set_content_protected",
                            "set_cursor_grab",
                            "set_cursor_icon",
                            "set_cursor_position",
                            "set_cursor_visible",
                            "set_decorations",
                            "set_effects",
                            "set_enabled",
                            "set_focus",
                            "set_focusable",
                            "set_fullscreen",
                            "set_icon",
                            "set_ignore_cursor_events",
                            "set_max_size",
                            "set_maximizable",
                            "set_min_size",
                            "set_minimizable",
                            "set_overlay_icon",
                            "set_position",
                            "set_progress_bar",
                            "set_resizable",
                            "set_shadow",
                            "set_simple_fullscreen",
                            "set_size",
                            "set_size_constraints",
                            "set_skip_taskbar",
                            "set_theme",
                            "set_title",
                            "set_title_bar_style",
                            "set_visible_on_all_workspaces",
                            "show",
                            "start_dragging",
                            "start_resize_dragging",
                            "theme",
                            "title",
                            "toggle_maximize",
                            "unmaximize",
                            "unminimize"},
                           {"allow-get-all-windows",    "allow-scale-factor",
                            "allow-inner-position",     "allow-outer-position",
                            "allow-inner-size",         "allow-outer-size",
                            "allow-is-fullscreen",      "allow-is-minimized",
                            "allow-is-maximized",       "allow-is-focused",
                            "allow-is-decorated",       "allow-is-resizable",
                            "allow-is-maximizable",     "allow-is-minimizable",
                            "allow-is-closable",        "allow-is-visible",
                            "allow-is-enabled",         "allow-title",
                            "allow-current-monitor",    "allow-primary-monitor",
                            "allow-monitor-from-point", "allow-available-monitors",
                            "allow-cursor-position",    "allow-theme",
                            "allow-is-always-on-top",   "allow-activity-name",
                            "allow-scene-identifier",   "allow-internal-toggle-maximize"}));

    // Only reading the current link is default; registering, unregistering and querying a
    // registration need their own permissions.
    table.emplace("deep-link", manifest({"get_current", "is_registered", "register", "unregister"},
                                        {"allow-get-current"}));

    // The default set is deliberately spelled as an empty list, so naming it grants no command.
    // Each shortcut command has to be allowed by its own identifier.
    table.emplace("global-shortcut", manifest({"is_registered", "register", "register_all",
                                               "unregister", "unregister_all"},
                                              {}));

    // Kept in a variable because manifest() creates only command permissions, while the default
    // member "allow-default-urls" is a scope permission that has to be added by hand below.
    // "open_path" gets its allow and deny permissions but stays out of the default set.
    auto opener = manifest({"open_path", "open_url", "reveal_item_in_dir"},
                           {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
    // Carries no allowed or denied command, only a scope. It takes effect beside "allow-open-url",
    // which supplies the command.
    PluginPermission default_urls;
    default_urls.identifier = "allow-default-urls";
    // The scope is optional, so it must be given an empty list before the loop can append through
    // it.
    default_urls.scope_allow = std::vector<ScopeValue>{};
    // Adds one object per pattern, such as {"url": "mailto:*"}. A scheme outside these four, for
    // example "file", has no entry in this scope.
    for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
        default_urls.scope_allow->push_back(ScopeValue::object({{"url", pattern}}));
    // Has to happen before the manifest is moved into the table, since the local copy is no longer
    // usable for this afterwards.
    opener.permissions.emplace(default_urls.identifier, std::move(default_urls));
    table.emplace("opener", std::move(opener));

    // Both commands are in the default set, so naming the default is enough to update and detach
    // the bounds.
    table.emplace("snap-layout",
                  manifest({"detach_snap_bounds", "update_snap_bounds"},
                           {"allow-update-snap-bounds", "allow-detach-snap-bounds"}));
    return table;
}

}  // namespace tavro::context

#pragma once
// The generated application context: the built-in description of the application
// that the desktop framework reads at start (identity, windows, security settings,
// the embedded UI, the permission tables).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavro/context/access.hpp"
#include "tavro/context/assets.hpp"
#include "tavro/context/csp.hpp"

namespace tavro::context {

struct WindowSettings {
    std::string label;
    std::string url;  // application page path, served from the asset table
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<double> x, y;
    bool center = false;
    bool create = true;
    bool visible = true;
    bool transparent = false;
    bool decorations = true;
    bool shadow = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool fullscreen = false, maximized = false;
    bool focus = true, focusable = true;
    bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
    bool skip_taskbar = false, content_protected = false;
    bool drag_drop_enabled = true;
    bool zoom_hotkeys_enabled = false, incognito = false, browser_extensions_enabled = false,
         use_https_scheme = false;
    bool javascript_enabled = true;
    bool allow_link_preview = true, autofill = true;
    std::string title_bar_style = "Visible";  // macOS only
    bool hidden_title = false;                // macOS only
    std::optional<std::string> theme, background_color, user_agent, window_classname, parent,
        proxy_url, data_directory, data_store_identifier, additional_browser_args;
    std::optional<bool> devtools, background_throttling, prevent_overflow;
};

struct AssetScope {
    bool enabled = false;
    std::vector<std::string> allowed_paths;
};

struct SecuritySettings {
    std::string csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    bool allow_csp_modification = true;
    AssetScope asset_protocol;
    std::optional<std::string> isolation;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> capabilities;
};

struct AppSettings {
    std::vector<WindowSettings> windows;
    SecuritySettings security;
    std::optional<std::string> tray_icon;
    bool global_framework_object = false;
    bool gtk_app_id_from_identifier = false;
    bool macos_private_api = true;
};

struct Url {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    std::string path;
    std::string text() const;
};
// "scheme://host[:port][/path]"; nothing when the text is not of that form.
std::optional<Url> parse_url(std::string_view text);

struct BuildSettings {
    Url dev_url;
    std::string frontend_dist;
    std::vector<std::string> before_dev_command, before_build_command, before_bundle_command;
    std::vector<std::string> additional_watch_folders;
};

struct BundleSettings {
    std::vector<std::string> icons;
};

struct ApplicationConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::optional<std::string> main_binary_name;
    std::optional<std::string> schema;
    AppSettings app;
    BuildSettings build;
    BundleSettings bundle;
    nlohmann::ordered_json plugins = nlohmann::ordered_json::object();  // name -> settings

    // The window with this label, or nullptr.
    const WindowSettings* window(std::string_view label) const;
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build_metadata;
    std::string to_string() const;
};
// Semantic version 2.0.0 text; nothing when malformed.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, constant data
};

// The product's 32 x 32 RGBA icon (4096 bytes, stored uncompressed).
Icon default_window_icon();

struct ApplicationContext {
    ApplicationConfig config;
    std::unique_ptr<AssetProvider> assets;
    Icon default_window_icon;
    std::optional<Icon> app_icon;
    PackageInfo package_info;
    std::optional<std::string> isolation_pattern;
    ManifestTable manifests;
    ResolvedAccess access;
    std::vector<std::string> plugin_global_scripts;
};

// The product's constants.
inline constexpr std::string_view kProductName = "Tavro";
inline constexpr std::string_view kVersion = "0.1.0-beta.41";
inline constexpr std::string_view kIdentifier = "com.tavro.desktop";

// The settings of the window "main".
WindowSettings main_window_settings();

// Builds the whole context; run once on the context thread (it needs a large stack).
// A built-in value that fails to parse is a build defect and panics.
ApplicationContext generate_context(UiAssetTable assets);

}  // namespace tavro::context

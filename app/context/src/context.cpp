/*
 * Assembles the application's whole startup context from built-in constants and the UI assets
 * passed in. Configuration is filled first, then package data, then the permission manifests, from
 * which the access rules are resolved together with two capabilities. Built-in values go through
 * the same parsers as other text, and a failure there ends in a panic instead of an error returned
 * to the caller.
 */
#include "tavro/context/context.hpp"

#include "base/panic.hpp"

namespace tavro::context {
namespace {

// A built-in value that does not hold is a defect of the build.
[[noreturn]] void build_defect(std::string_view message) {
    // Since this does not return, the callers may dereference their results right after the check.
    tavro::panic(message);
}

constexpr std::string_view kDevUrl = "http://localhost:1420/";
constexpr std::string_view kPublisher = "Tavro";

}  // namespace

ApplicationContext generate_context(UiAssetTable assets) {
    ApplicationContext ctx;
    ApplicationConfig& config = ctx.config;

    config.product_name = std::string(kProductName);
    config.version = std::string(kVersion);
    config.identifier = std::string(kIdentifier);

    config.app.windows.push_back(main_window_settings());

    SecuritySettings& security = config.app.security;
    security.csp = build_policy_text();
    security.dev_csp.reset();
    security.freeze_prototype = false;
    security.allow_csp_modification = true;
    security.asset_protocol = AssetScope{};
    security.isolation.reset();
    config.app.tray_icon.reset();
    config.app.global_framework_object = false;
    config.app.gtk_app_id_from_identifier = false;
    config.app.macos_private_api = true;

    // Parses to scheme "http", host "localhost", port 1420 and path "/".
    auto dev_url = parse_url(kDevUrl);
    if (!dev_url) build_defect("the built-in development server address does not parse");
    config.build.dev_url = std::move(*dev_url);
    config.build.frontend_dist = "../dist";
    config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                           "icons/icon.icns", "icons/icon.ico"};

    // Builds {"desktop": {"schemes": ["tavro"]}} from the inside out; the explicit array() keeps
    // the single scheme a list.
    auto schemes = nlohmann::ordered_json::array({"tavro"});
    auto desktop = nlohmann::ordered_json::object();
    desktop["schemes"] = std::move(schemes);
    auto deep_link = nlohmann::ordered_json::object();
    deep_link["desktop"] = std::move(desktop);
    config.plugins["deep-link"] = std::move(deep_link);

    auto version = parse_semver(kVersion);
    if (!version) build_defect("the built-in version does not parse");
    ctx.package_info =
        PackageInfo{std::string(kProductName), std::move(*version), std::string(kPublisher),
                    "Tavro desktop client", "tavro-desktop"};

    // Must come before resolve_access, which looks at this table.
    ctx.manifests = build_manifest_table();
    const Capability capabilities[] = {application_capability(), watch_window_capability()};
    auto access = resolve_access(ctx.manifests, capabilities);
    if (!access) build_defect("the built-in permission tables do not resolve: " + access.error());
    ctx.access = std::move(*access);

    ctx.default_window_icon = default_window_icon();
    ctx.app_icon.reset();
    ctx.isolation_pattern.reset();
    ctx.plugin_global_scripts.clear();
    // Moves the table into a heap object owned by the context; the by-value parameter is left
    // moved-from.
    ctx.assets = std::make_unique<UiAssetTable>(std::move(assets));
    return ctx;
}

}  // namespace tavro::context

// The framework's view of the generated application context: identity,
// windows, plug-in settings, page serving from the embedded asset table and
// the permission check of plug-in calls.

#include <memory>

#include "base/try.hpp"
#include "tavro/app_context.hpp"
#include "tavro/context/context.hpp"

namespace tavro {

namespace {

constexpr std::string_view kPageScheme = "tavro";
constexpr std::string_view kPageHost = "app";

// Copies one generated window description into the framework's type. Some names differ between the
// two: url becomes page, create becomes create_at_start and drag_drop_enabled becomes drag_drop. A
// setting added to the generated type has no effect until it is copied here too.
desktop::WindowSettings window_settings(const context::WindowSettings& w) {
    desktop::WindowSettings s;
    s.label = w.label;
    s.page = w.url;
    s.title = w.title;
    s.width = w.width;
    s.height = w.height;
    s.min_width = w.min_width;
    s.min_height = w.min_height;
    s.x = w.x;
    s.y = w.y;
    s.create_at_start = w.create;
    s.visible = w.visible;
    s.transparent = w.transparent;
    s.decorations = w.decorations;
    s.resizable = w.resizable;
    s.focus = w.focus;
    s.drag_drop = w.drag_drop_enabled;
    s.maximizable = w.maximizable;
    s.minimizable = w.minimizable;
    s.closable = w.closable;
    s.always_on_top = w.always_on_top;
    s.fullscreen = w.fullscreen;
    s.maximized = w.maximized;
    s.center = w.center;
    return s;
}

// Both keys are present whatever the scope: a null scope yields empty allow and deny arrays, so a
// reader need not test for missing keys.
desktop::Json scope_json(const context::ScopeValues* scope) {
    desktop::Json out{{"allow", desktop::Json::array()}, {"deny", desktop::Json::array()}};
    if (!scope) return out;
    for (const auto& v : scope->allow) out["allow"].push_back(v);
    for (const auto& v : scope->deny) out["deny"].push_back(v);
    return out;
}

}  // namespace

desktop::Context build_desktop_context() {
    // Held by shared_ptr because both callbacks below capture it; they use its assets, policy and
    // access rules long after this function has returned.
    auto ctx = std::make_shared<context::ApplicationContext>(
        context::generate_context(context::embedded_ui_assets()));
    desktop::Context c;
    c.product_name = ctx->config.product_name;
    c.version = ctx->config.version;
    c.identifier = ctx->config.identifier;
    for (const auto& w : ctx->config.app.windows) c.windows.push_back(window_settings(w));
    c.plugin_settings = ctx->config.plugins;
    const context::Icon& icon = ctx->default_window_icon;
    c.default_window_icon = desktop::RgbaImage{icon.width, icon.height,
                                               desktop::Bytes(icon.rgba.begin(), icon.rgba.end())};
    c.page_scheme = kPageScheme;
    c.page_host = kPageHost;
    // Taken once the scheme and host are set, then copied into both callbacks, so neither refers
    // back to the local c.
    std::string origin = c.origin();
    c.resolve_asset = [ctx, origin](std::string_view url) {
        context::AssetResponse r =
            context::resolve_asset(*ctx->assets, ctx->config.app.security.csp, url, origin, origin);
        desktop::AssetResponse out;
        out.status = r.status;
        out.content_type = r.content_type;
        out.body.assign(r.body.begin(), r.body.end());
        for (auto& [name, value] : r.headers()) {
            // The content type already travels in its own field, so it is left out of the header
            // list rather than given twice.
            if (name != "Content-Type") out.headers.emplace_back(name, value);
        }
        return out;
    };
    c.check_access =
        [ctx,
         origin](const desktop::AccessRequest& req) -> std::expected<desktop::Json, std::string> {
        context::CallSite site{req.window_label, req.webview_label, req.local_origin, origin};
        // A refused call returns here with the checker's error. A granted one answers with the
        // command's global scope as JSON.
        TAVRO_TRY(auto granted, context::check_plugin_call(ctx->access, req.command, site));
        return scope_json(granted.global_scope);
    };
    return c;
}

}  // namespace tavro

// Interim context until the generated context is merged: identity, the window
// "main", and pages served from the ui/ folder of the source tree.

#include <fstream>
#include <iterator>

#include <desktop/plugins.hpp>
#include <fmt/format.h>

#include "tavro/app_context.hpp"

#ifndef TAVRO_UI_DIR
#error "TAVRO_UI_DIR must name the ui/ folder"
#endif

namespace tavro {

namespace {

// Chosen from the text after the last dot, compared case-sensitively: "app.min.js" gives "js" and
// so text/javascript. A path without a dot, or with an extension not listed, is served as
// text/html.
std::string content_type(std::string_view path) {
    auto dot = path.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "json") return "application/json";
    return "text/html";
}

desktop::AssetResponse resolve(std::string_view url) {
    constexpr std::string_view origin = "tavro://app";
    std::string path;
    if (url.starts_with(origin)) path = std::string(url.substr(origin.size()));
    if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    // The query is already cut off, so dots in it do not matter here. Two adjacent dots anywhere
    // in the path, even in "a..b.js", select index.html.
    if (path.empty() || path.find("..") != std::string::npos) path = "index.html";
    std::ifstream in(std::string(TAVRO_UI_DIR) + "/" + path, std::ios::binary);
    if (!in) {
        // path is changed along with the stream, so the content type and the policy header below
        // match the page actually sent. The 500 answer is reached only when index.html cannot be
        // opened either.
        path = "index.html";
        in = std::ifstream(std::string(TAVRO_UI_DIR) + "/index.html", std::ios::binary);
    }
    if (!in) return {500, "text/plain", {}, fmt::format("asset not found: {}", path)};
    desktop::AssetResponse r;
    r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    r.content_type = content_type(path);
    // The policy goes out with HTML pages only, including index.html sent in place of a missing
    // file.
    if (path.ends_with(".html")) {
        r.headers.emplace_back("Content-Security-Policy", "default-src 'self'; script-src 'self'; style-src 'self'");
    }
    r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    return r;
}

bool label_granted(std::string_view label) {
    return label == "main" || label == "voice-overlay" || label.starts_with("panel-");
}

}  // namespace

// Has the same signature as the definition in app_context.cpp, so a program can link only one of
// the two.
desktop::Context build_desktop_context() {
    desktop::Context c;
    c.product_name = "Tavro";
    c.version = "0.1.0-beta.41";
    c.identifier = "com.tavro.desktop";
    desktop::WindowSettings main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Tavro";
    main.width = 1280;
    main.height = 800;
    main.min_width = 720;
    main.min_height = 480;
    // The window starts hidden; plugin:window|show is among the commands granted below, so its
    // page can ask to be shown.
    main.visible = false;
    main.transparent = true;
    c.windows.push_back(main);
    // The nested braces build objects with one key each around a list: deep-link holds desktop,
    // which holds schemes, which is ["tavro"].
    c.plugin_settings = desktop::Json{{"deep-link", {{"desktop", {{"schemes", {"tavro"}}}}}}};
    c.resolve_asset = resolve;
    c.check_access = [](const desktop::AccessRequest& req) -> std::expected<desktop::Json, std::string> {
        static const std::vector<std::string_view> granted = {
            "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
            "plugin:window|show", "plugin:window|close", "plugin:window|destroy", "plugin:window|minimize",
            "plugin:window|is_visible", "plugin:deep-link|get_current", "plugin:opener|open_url",
            "plugin:opener|reveal_item_in_dir"};
        bool known = std::find(granted.begin(), granted.end(), req.command) != granted.end();
        // All three conditions must hold: a listed command, a local origin and a granted window
        // label. The error text is the same whichever one fails.
        if (!known || !req.local_origin || !label_granted(req.window_label)) {
            return std::unexpected(fmt::format("Command {} not allowed by ACL", req.command));
        }
        // Opener commands get their URL patterns as the scope, a list of one-key objects under
        // allow and an empty deny list; other granted commands get an empty object.
        if (req.command.starts_with("plugin:opener|")) {
            return desktop::Json{{"allow", {{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}},
                                             {{"url", "https://*"}}}},
                                 {"deny", desktop::Json::array()}};
        }
        return desktop::Json::object();
    };
    return c;
}

}  // namespace tavro

// The command router: exact-name table of the application's commands. Each
// arm reads its arguments in table order, stops at the first bad one with the
// framework's argument error, runs the body and answers exactly once.

#include <algorithm>
#include <memory>

#include <base/runtime.hpp>

#include <fmt/format.h>

#include "tavro/logging.hpp"
#include "tavro/router.hpp"
#include "tavro/shell.hpp"
#include "tavro/windows.hpp"

namespace tavro {

namespace {

using desktop::Invoke;
using desktop::Json;

// Answer helpers.
void answer(const Invoke& inv, const std::expected<void, std::string>& r) {
    if (r) {
        inv.resolver.resolve(nullptr);
    } else {
        inv.resolver.reject(r.error());
    }
}

// Reads the next argument; on failure answers with its error and returns false.
template <typename T>
bool take(const Invoke& inv, std::expected<T, std::string> got, T& out) {
    if (!got) {
        inv.resolver.reject(got.error());
        return false;
    }
    out = std::move(*got);
    return true;
}

// Runs an asynchronous arm as a detached task; the invocation moves into it.
void spawn_task(Invoke& inv, void (*body)(Invoke&)) {
    auto moved = std::make_shared<Invoke>(std::move(inv));
    runtime::post([moved, body] { body(*moved); });
}

// ---- window commands ----

void set_window_opaque_arm(Invoke& inv) {
    auto win = inv.window();
    if (!win) return inv.resolver.reject(win.error());
    bool opaque = false;
    if (!take(inv, inv.flag("opaque"), opaque)) return;
    answer(inv, set_window_opaque(*win, opaque));
}

void close_panel_window_arm(Invoke& inv) {
    const desktop::App& app = inv.webview.app;
    std::string id;
    if (!take(inv, inv.text("instanceId"), id)) return;
    answer(inv, close_panel_window(app, id));
}

void focus_panel_window_arm(Invoke& inv) {
    const desktop::App& app = inv.webview.app;
    std::string id;
    if (!take(inv, inv.text("instanceId"), id)) return;
    answer(inv, focus_panel_window(app, id));
}

void open_devtools_arm(Invoke& inv) {
    auto win = inv.window();
    if (!win) return inv.resolver.reject(win.error());
    open_devtools(*win);
    inv.resolver.resolve(nullptr);
}

void set_branded_cursor_arm(Invoke& inv) {
    auto win = inv.window();
    if (!win) return inv.resolver.reject(win.error());
    bool enabled = false;
    if (!take(inv, inv.flag("enabled"), enabled)) return;
    inv.resolver.resolve(nullptr);
}

void open_panel_window_task(Invoke& inv) {
    desktop::App app = inv.webview.app;
    PanelRequest req;
    if (!take(inv, inv.text("instanceId"), req.instance_id)) return;
    if (!take(inv, inv.text("section"), req.section)) return;
    if (!take(inv, inv.optional_number("x"), req.x)) return;
    if (!take(inv, inv.optional_number("y"), req.y)) return;
    if (!take(inv, inv.optional_number("width"), req.width)) return;
    if (!take(inv, inv.optional_number("height"), req.height)) return;
    // Windows live on the main thread; the answer goes from there.
    app.run_on_main([app, req = std::move(req), resolver = inv.resolver] {
        auto r = open_panel_window(app, req);
        if (r) {
            resolver.resolve(nullptr);
        } else {
            resolver.reject(r.error());
        }
    });
}

// ---- shell commands ----

void deep_link_launch_urls_arm(Invoke& inv) { inv.resolver.resolve(deep_link_launch_urls(inv.webview.app)); }

void log_from_webview_arm(Invoke& inv) {
    std::string level, message;
    if (!take(inv, inv.text("level"), level)) return;
    if (!take(inv, inv.text("message"), message)) return;
    logging::log_from_webview(level, message);
    inv.resolver.resolve(nullptr);
}

void recent_log_lines_arm(Invoke& inv) { inv.resolver.resolve(Json(logging::recent_log_lines())); }

// The application's commands. One row per command; later commands add rows here.
constexpr CommandSpec kCommands[] = {
    {"log_from_webview", Runs::Main, log_from_webview_arm},
    {"recent_log_lines", Runs::Main, recent_log_lines_arm},
    {"deep_link_launch_urls", Runs::Main, deep_link_launch_urls_arm},
    {"open_panel_window", Runs::Task, open_panel_window_task},
    {"close_panel_window", Runs::Main, close_panel_window_arm},
    {"focus_panel_window", Runs::Main, focus_panel_window_arm},
    {"set_window_opaque", Runs::Main, set_window_opaque_arm},
    {"open_devtools", Runs::Main, open_devtools_arm},
    {"set_branded_cursor", Runs::Main, set_branded_cursor_arm},
};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

bool invoke_handler(desktop::Invoke& inv) {
    auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                           [&](const CommandSpec& c) { return c.name == inv.command; });
    if (it == std::end(kCommands)) return false;
    if (it->runs == Runs::Task) {
        spawn_task(inv, it->arm);
    } else {
        it->arm(inv);
    }
    return true;
}

}  // namespace tavro

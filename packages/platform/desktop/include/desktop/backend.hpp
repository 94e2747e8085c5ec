#pragma once
// The seam between the framework core and a windowing backend (GTK/WebKit or
// the headless fake). Backends call into AppCore through the two entry points
// at the bottom; everything else is the core calling the backend.

#include <functional>
#include <string>

#include "desktop/desktop.hpp"

namespace tavro::desktop {

class Backend {
public:
    virtual ~Backend() = default;

    // Called once while the application is built (may fail, e.g. no display).
    virtual std::expected<void, std::string> init(AppCore& core) = 0;

    virtual std::expected<void, std::string> create_window(const WindowSettings& settings,
                                                           const std::string& page_url) = 0;
    virtual std::expected<void, std::string> destroy_window(const std::string& label) = 0;
    virtual std::expected<void, std::string> request_close(const std::string& label) = 0;
    virtual std::expected<void, std::string> set_background(const std::string& label,
                                                            std::optional<Rgba> colour,
                                                            bool webview) = 0;
    virtual std::expected<void, std::string> unminimize(const std::string& label) = 0;
    virtual std::expected<void, std::string> minimize(const std::string& label) = 0;
    virtual std::expected<void, std::string> focus(const std::string& label) = 0;
    virtual std::expected<void, std::string> set_visible(const std::string& label, bool visible) = 0;
    virtual std::expected<bool, std::string> is_visible(const std::string& label) = 0;
    virtual std::expected<void, std::string> open_inspector(const std::string& label) = 0;
    // Opens the inspector when it is closed, closes it when it is open.
    virtual std::expected<void, std::string> toggle_inspector(const std::string& label) = 0;

    virtual std::expected<WindowInfo, std::string> window_info(const std::string& label) = 0;
    virtual std::expected<void, std::string> set_decorations(const std::string& label, bool on) = 0;
    virtual std::expected<void, std::string> set_fullscreen(const std::string& label, bool on) = 0;
    virtual std::expected<void, std::string> set_maximized(const std::string& label, bool on) = 0;
    virtual std::expected<void, std::string> move_to(const std::string& label, WindowVector position) = 0;
    virtual std::expected<void, std::string> resize_to(const std::string& label, WindowVector size) = 0;
    // Centres the window on the work area of its monitor.
    virtual std::expected<void, std::string> center(const std::string& label) = 0;
    // Starts a move of the window by the pointer (the window manager takes over).
    virtual std::expected<void, std::string> start_dragging(const std::string& label) = 0;

    // The display's monitors, in the display's order.
    virtual std::vector<MonitorInfo> monitors() = 0;
    virtual std::expected<Point, std::string> cursor_position() = 0;
    // "light" or "dark".
    virtual std::string theme() = 0;

    // Hands one bridge message (a JSON text) to the page of a web view.
    virtual void deliver(const std::string& label, const std::string& message) = 0;

    virtual void post(std::function<void()> fn) = 0;
    virtual bool on_main_thread() const = 0;
    virtual int run_loop() = 0;
    virtual void quit_loop(int code) = 0;
};

// Entry points of the core for backends (main thread).
// A bridge message from the top frame of a window's page. `trusted` says the
// backend saw it come from the application's own origin in a top-level frame.
void core_on_page_message(AppCore& core, const std::string& label, const std::string& message,
                          bool trusted);
// A window event; for CloseRequested the core runs the handlers and then
// destroys the window; Destroyed removes it from the window map.
void core_on_window_event(AppCore& core, const std::string& label, WindowEventKind kind);
// The script every top-level page gets in its main world (the bridge runtime
// plus the plug-ins' page scripts).
std::string core_page_script(const AppCore& core);
// Serves one request of the page scheme.
AssetResponse core_resolve_asset(const AppCore& core, std::string_view url);
const Context& core_context(const AppCore& core);

}  // namespace tavro::desktop

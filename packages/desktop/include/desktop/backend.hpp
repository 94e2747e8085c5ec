#pragma once
// The seam between the framework core and a windowing backend (GTK/WebKit or
// the headless fake), in one interface per concern. Backends call into AppCore through
// the entry points at the bottom; everything else is the core calling the backend.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/desktop.hpp"

namespace tavro::desktop {

// One node of a native menu: a menu (the root), a submenu or an item. Built by
// the "menu" plug-in on the main thread; backends read it when they show it.
struct MenuNode {
    enum class Kind { Menu, Submenu, Item, Predefined, Check };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<std::string> accelerator;        // "CmdOrCtrl+Shift+K" form
    std::string predefined;                        // "Copy", "Separator", ... for Kind::Predefined
    std::vector<std::shared_ptr<MenuNode>> items;  // Menu and Submenu
    std::optional<Channel> handler;                // gets the item id when it is activated
};

// An accelerator ("CmdOrCtrl+Shift+K", "Alt+F4", "Ctrl+Space") in GTK's form
// ("<Control><Shift>k"), or nothing when it is not one.
std::optional<std::string> gtk_accelerator(std::string_view accelerator);

// The user's XDG directories ("xdg-user-dirs").
enum class UserDir {
    Desktop,
    Documents,
    Download,
    Music,
    Pictures,
    PublicShare,
    Templates,
    Videos
};

// Image files through gdk-pixbuf, which needs no display: the GTK backend's
// image methods, and the fake's, which keeps real files too.
// Any format gdk-pixbuf reads; refused when its RGBA pixels exceed max_rgba_bytes.
std::expected<RgbaImage, std::string> pixbuf_decode(std::span<const std::uint8_t> bytes,
                                                    std::uint64_t max_rgba_bytes);
std::expected<void, std::string> pixbuf_write_png(const std::string& path, std::uint32_t width,
                                                  std::uint32_t height,
                                                  std::span<const std::uint8_t> rgba);

// The backend's parts, one interface per concern; `Backend` hands them out. Every call comes
// on the main thread except EventLoop::post and EventLoop::on_main_thread.

// Native top-level windows by label, each holding the web view of the same label.
class WindowBackend {
  public:
    virtual ~WindowBackend() = default;

    virtual std::expected<void, std::string> create(const WindowSettings& settings,
                                                    const std::string& page_url) = 0;
    virtual std::expected<void, std::string> destroy(const std::string& label) = 0;
    virtual std::expected<void, std::string> request_close(const std::string& label) = 0;
    // The window's background, or the web view's (`webview`); no colour puts the default back.
    virtual std::expected<void, std::string> set_background(const std::string& label,
                                                            std::optional<Rgba> colour,
                                                            bool webview) = 0;
    virtual std::expected<void, std::string> unminimize(const std::string& label) = 0;
    virtual std::expected<void, std::string> minimize(const std::string& label) = 0;
    virtual std::expected<void, std::string> focus(const std::string& label) = 0;
    virtual std::expected<void, std::string> set_visible(const std::string& label,
                                                         bool visible) = 0;
    virtual std::expected<bool, std::string> is_visible(const std::string& label) = 0;
    // Shows the notice in place of the web view; a chosen button puts the web view back and
    // then calls `chosen` (main thread).
    virtual std::expected<void, std::string> show_notice(const std::string& label,
                                                         const WindowNotice& notice,
                                                         NoticeChoice chosen) = 0;
    virtual std::expected<void, std::string> set_title(const std::string& label,
                                                       const std::string& title) = 0;
    virtual std::expected<WindowInfo, std::string> info(const std::string& label) = 0;
    virtual std::expected<void, std::string> set_decorations(const std::string& label, bool on) = 0;
    virtual std::expected<void, std::string> set_fullscreen(const std::string& label, bool on) = 0;
    virtual std::expected<void, std::string> set_maximized(const std::string& label, bool on) = 0;
    virtual std::expected<void, std::string> move_to(const std::string& label,
                                                     WindowVector position) = 0;
    virtual std::expected<void, std::string> resize_to(const std::string& label,
                                                       WindowVector size) = 0;
    // Lets pointer events pass through the window (an empty input shape), or not.
    virtual std::expected<void, std::string> set_ignore_cursor_events(const std::string& label,
                                                                      bool ignore) = 0;
    // Centres the window on the work area of its monitor.
    virtual std::expected<void, std::string> center(const std::string& label) = 0;
    // Starts a move of the window by the pointer (the window manager takes over).
    virtual std::expected<void, std::string> start_dragging(const std::string& label) = 0;
    // The icon of every window that sets none of its own (checked RGBA pixels).
    virtual std::expected<void, std::string> set_default_icon(const RgbaImage& icon) = 0;
};

// The web view of each window and the page bridge to it.
class WebViewBackend {
  public:
    virtual ~WebViewBackend() = default;

    virtual std::expected<void, std::string> open_inspector(const std::string& label) = 0;
    // Opens the inspector when it is closed, closes it when it is open.
    virtual std::expected<void, std::string> toggle_inspector(const std::string& label) = 0;
    // Loads the web view's current page again (also after its web process ended).
    virtual std::expected<void, std::string> reload(const std::string& label) = 0;
    // Runs an editing command ("Copy", "Cut", "Paste", "SelectAll", "Undo", "Redo") in the
    // window's page.
    virtual std::expected<void, std::string> editing_command(const std::string& label,
                                                             std::string_view command) = 0;
    // Hands one bridge message (a JSON text) to the page of a web view.
    virtual void deliver(const std::string& label, const std::string& message) = 0;
    // Hands one byte message of a channel to the page of a web view, which gets it as an
    // ArrayBuffer.
    virtual void deliver_bytes(const std::string& label, std::uint64_t channel,
                               std::span<const std::uint8_t> bytes) = 0;
};

// Native menus: pop-ups over a window and menu bars.
class MenuBackend {
  public:
    virtual ~MenuBackend() = default;

    // Shows a menu as a pop-up over the window, at the pointer or at a point of the client area.
    virtual std::expected<void, std::string> popup(const std::string& label,
                                                   std::shared_ptr<MenuNode> menu,
                                                   std::optional<WindowVector> at) = 0;
    // The window's menu bar (null removes it).
    virtual std::expected<void, std::string> set_menubar(const std::string& label,
                                                         std::shared_ptr<MenuNode> menu) = 0;
    // A shown menu changed: rebuild the shown menu bars and tray menus.
    virtual void changed() = 0;
    // The application's about dialog over the window.
    virtual std::expected<void, std::string> show_about(const std::string& label) = 0;
};

// Status-notifier tray icons by id: the icon is a PNG file, the menu the icon's menu.
class TrayBackend {
  public:
    virtual ~TrayBackend() = default;

    virtual std::expected<void, std::string> create(const std::string& id) = 0;
    virtual std::expected<void, std::string> remove(const std::string& id) = 0;
    virtual std::expected<void, std::string> set_icon(const std::string& id,
                                                      const std::string& png_path) = 0;
    virtual std::expected<void, std::string> set_menu(const std::string& id,
                                                      std::shared_ptr<MenuNode> menu) = 0;
    virtual std::expected<void, std::string> set_title(const std::string& id,
                                                       const std::optional<std::string>& title) = 0;
    virtual std::expected<void, std::string> set_visible(const std::string& id, bool visible) = 0;
};

// The display: its monitors, pointer and theme.
class DisplayBackend {
  public:
    virtual ~DisplayBackend() = default;

    // The display's monitors, in the display's order.
    virtual std::vector<MonitorInfo> monitors() = 0;
    virtual std::expected<Point, std::string> cursor_position() = 0;
    // "light" or "dark".
    virtual std::string theme() = 0;
};

// The user's folders and image files.
class FileBackend {
  public:
    virtual ~FileBackend() = default;

    // A directory of the user's session; nothing when it is not set.
    virtual std::optional<std::string> user_dir(UserDir dir) = 0;
    // The folder for temporary files.
    virtual std::string temp_dir() = 0;
    // Image files: decodes encoded bytes, writes RGBA pixels as a PNG file.
    virtual std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                               std::uint64_t max_rgba_bytes) = 0;
    virtual std::expected<void, std::string> write_png(const std::string& path, std::uint32_t width,
                                                       std::uint32_t height,
                                                       std::span<const std::uint8_t> rgba) = 0;
};

// The main thread's event loop.
class EventLoop {
  public:
    virtual ~EventLoop() = default;

    // Runs `fn` on the main thread (any thread).
    virtual void post(std::function<void()> fn) = 0;
    virtual bool on_main_thread() const = 0;
    virtual int run_loop() = 0;
    virtual void quit_loop(int code) = 0;
};

class Backend {
  public:
    virtual ~Backend() = default;

    // Called once while the application is built (may fail, e.g. no display).
    virtual std::expected<void, std::string> init(AppCore& core) = 0;

    virtual WindowBackend& windows() = 0;
    virtual WebViewBackend& webviews() = 0;
    virtual MenuBackend& menus() = 0;
    virtual TrayBackend& trays() = 0;
    virtual DisplayBackend& display() = 0;
    virtual FileBackend& files() = 0;
    virtual EventLoop& loop() = 0;
};

// Entry points of the core for backends (main thread).
// A bridge message from the top frame of a window's page. `trusted` says the
// backend saw it come from the application's own origin in a top-level frame. A
// message over kMaxPageMessageBytes is answered with an error, unread but for its id
// and command; one nested too deep or of more values than the JSON readers build is
// answered with an error from its top-level scalars. The largest message a page sends
// is a 4K screenshot to mark up, as a PNG that does not compress, in base64: some 44 MB.
inline constexpr std::size_t kMaxPageMessageBytes = 48 * 1024 * 1024;
void core_on_page_message(AppCore& core, const std::string& label, const std::string& message,
                          bool trusted);
// A window event; for CloseRequested the core runs the handlers and then
// destroys the window; Destroyed removes it from the window map. `reason` says why a
// web process ended (WebProcessTerminated).
void core_on_window_event(AppCore& core, const std::string& label, WindowEventKind kind,
                          std::string reason = {});
// The web view of a window committed a new document: channels of the old page close.
void core_on_page_replaced(AppCore& core, const std::string& label);
// A menu item was activated in a menu shown over (or in the menu bar of) a window.
void core_on_menu_activated(AppCore& core, const std::string& label,
                            const std::shared_ptr<MenuNode>& item);
// The script every top-level page gets in its main world (the bridge runtime
// plus the plug-ins' page scripts).
std::string core_page_script(const AppCore& core);
// Serves one request of the page scheme.
AssetResponse core_resolve_asset(const AppCore& core, std::string_view url);
const Context& core_context(const AppCore& core);

}  // namespace tavro::desktop

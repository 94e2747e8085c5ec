#pragma once
// A small desktop application framework: windows and web views by label, a JS
// bridge from the page to named native commands, events back to the pages,
// managed state looked up by type, plug-ins, and serving pages from our own
// URI scheme. The real backend runs on GTK 3 + WebKitGTK 4.1; a headless fake
// backend (desktop/testing/fake.hpp) drives the same core in unit tests.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavro::desktop {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
};

struct WindowSettings {
    std::string label;
    std::string page = "index.html";  // path under the page origin
    std::string title;
    double width = 800, height = 600;
    std::optional<double> min_width, min_height;
    std::optional<double> x, y;
    bool create_at_start = true;
    bool visible = true;
    bool transparent = false;
    bool decorations = true;
    bool resizable = true;
    bool focus = true;          // the window can take the keyboard focus
    bool focused = true;        // it takes the focus when it is first shown
    bool skip_taskbar = false;  // left out of task bars and window switchers
    bool drag_drop = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool always_on_top = false;
    bool fullscreen = false;
    bool maximized = false;
    bool center = false;
};

// Decoded pixels: 8-bit RGBA rows without padding.
struct RgbaImage {
    std::uint32_t width = 0, height = 0;
    Bytes rgba;
    bool operator==(const RgbaImage&) const = default;
};

// The framework's own version ("plugin:app|desktop_version").
inline constexpr std::string_view kFrameworkVersion = "1.0.0";

// Geometry in physical (device) pixels.
struct Point {
    std::int32_t x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
struct Extent {
    std::uint32_t width = 0, height = 0;
    bool operator==(const Extent&) const = default;
};

struct MonitorInfo {
    std::string name;
    Point position;
    Extent size;
    Point work_position;
    Extent work_size;
    double scale_factor = 1;
    bool primary = false;
};

// What a window reports about itself.
struct WindowInfo {
    std::string title;
    double scale_factor = 1;
    Point inner_position, outer_position;
    Extent inner_size, outer_size;
    Point webview_position;  // relative to the window's client area
    Extent webview_size;
    bool visible = false, focused = false, maximized = false, minimized = false, fullscreen = false;
    bool decorated = true, resizable = true, maximizable = true, minimizable = true,
         closable = true;
    bool always_on_top = false, enabled = true;
    std::optional<std::size_t> monitor;  // index into the backend's monitor list
};

// Window geometry that reaches the windowing system: X11 and GDK keep
// coordinates and sizes in 16-bit signed integers, so positions lie within
// -32767..32767 and sizes within 1..32767 (logical page sizes may be fractions
// above 0), in the unit they are given in. Anything else, NaN and infinities
// included, is refused with an error before it is converted.
inline constexpr double kMaxWindowCoordinate = 32767;
inline constexpr double kMaxWindowExtent = 32767;

// A requested position or size, in logical or physical pixels.
struct WindowVector {
    double a = 0, b = 0;  // x and y, or width and height
    bool physical = false;
};

// One response of the page scheme.
struct AssetResponse {
    int status = 200;
    std::string content_type = "text/html";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// What the access check of plug-in commands is told about a call.
struct AccessRequest {
    std::string_view command;  // "plugin:<name>|<command>"
    std::string_view window_label;
    std::string_view webview_label;
    bool local_origin = false;  // the call came from the application's own page origin
};

// Everything the framework reads from the generated application context.
struct Context {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    Json plugin_settings = Json::object();  // plug-in name -> its settings
    // Pages are served from page_scheme://page_host/ (the application's origin).
    std::string page_scheme = "tavro";
    std::string page_host = "app";
    // Answers every request of the page scheme (full request URL in).
    std::function<AssetResponse(std::string_view url)> resolve_asset;
    // Decides plug-in calls: the plug-in's global scope on success, the refusal text otherwise.
    std::function<std::expected<Json, std::string>(const AccessRequest&)> check_access;
    // The icon of windows that set none of their own (task bars and window switchers show it).
    std::optional<RgbaImage> default_window_icon;
    // Web views keep no data on disk (cookies, storage, caches).
    bool ephemeral_web_data = false;

    std::string origin() const { return page_scheme + "://" + page_host; }
};

class App;
class Window;
struct AppCore;
class Backend;

// WebProcessTerminated: the process behind the window's page ended (crashed, ran out of
// memory, or was ended); the window stays, its page is blank until it is reloaded.
enum class WindowEventKind {
    CloseRequested,
    Destroyed,
    Focused,
    Unfocused,
    Moved,
    Resized,
    WebProcessTerminated
};

struct WindowEvent {
    WindowEventKind kind;
    std::string reason;  // WebProcessTerminated: why the page's process ended
};

// A message a window shows in place of its page, with buttons under it.
struct WindowNotice {
    std::string heading;
    std::string text;
    std::vector<std::string> buttons;
};
// Called on the main thread with the index of the button chosen.
using NoticeChoice = std::function<void(std::size_t)>;

// The payload of one invocation: JSON (normally an object of arguments) or raw bytes.
using Payload = std::variant<Json, Bytes>;

// The one-shot answer channel of an invocation. Thread-safe; only the first answer counts.
class Resolver {
  public:
    struct Answer {
        enum class Kind { Value, Bytes, Error } kind = Kind::Value;
        Json value;
        Bytes bytes;
    };
    using Sink = std::function<void(Answer)>;

    Resolver() = default;
    explicit Resolver(Sink sink);
    void resolve(Json value) const;
    void resolve_bytes(Bytes bytes) const;
    void reject(Json error) const;
    bool answered() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
    void answer(Answer a) const;
};

// One call of a command from a page.
struct Invoke;

// Argument kinds with the framework's own error texts.
struct Args {
    static std::string missing_key(std::string_view command, std::string_view key);
    static std::string invalid(std::string_view command, std::string_view key,
                               std::string_view why);
    // invalid() with "invalid type: <value described>, expected <expected>".
    static std::string wrong_type(std::string_view command, std::string_view key, const Json& value,
                                  std::string_view expected);
    // A JSON value as the argument readers describe it: string "x", integer `1`, a map, ...
    static std::string describe(const Json& value);
    static std::string bytes_payload(std::string_view command, std::string_view key);
    static std::string state_not_managed(std::string_view command, std::string_view param);
    static std::string not_a_window(std::string_view command);
    static std::string not_found(std::string_view command);
    // A plug-in command that this platform has no meaning for: "<key> is not supported on this
    // platform".
    static std::string unsupported(std::string_view command);
};

using CommandHandler = std::function<bool(Invoke&)>;
using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;
using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using EventListener = std::function<void(const Json& payload)>;

struct Plugin {
    std::string name;
    // Runs once while the application is built, in registration order.
    std::function<std::expected<void, std::string>(App&)> setup;
    // Plug-in commands ("plugin:<name>|<command>"); gets the command name and
    // the global scope granted by the access check. False: not its command.
    std::function<bool(Invoke&, std::string_view command, const Json& scope)> invoke;
    // Script run in the main world of every top-level page before its own scripts.
    std::string page_script;
};

class WeakApp;

// Handle of the running application; cheap to copy, usable from any thread
// unless a member says otherwise.
class App {
  public:
    App() = default;
    explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

    // Managed state: one object per type. manage() is false when the type is already managed.
    template <typename T>
    bool manage(std::shared_ptr<T> object) {
        return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(object)));
    }
    template <typename T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_any(typeid(T)));
    }

    const Context& context() const;
    // The process arguments, program path first.
    const std::vector<std::string>& args() const;

    // Events: to every page and every application-side listener, or to the
    // pages with one label.
    std::expected<void, std::string> emit(std::string_view event, const Json& payload) const;
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             const Json& payload) const;
    std::uint64_t listen(std::string event, EventListener listener) const;
    void unlisten(std::uint64_t id) const;

    // Windows (main thread).
    std::vector<Window> webview_windows() const;
    std::optional<Window> get_window(std::string_view label) const;
    std::expected<Window, std::string> create_window(const WindowSettings& settings) const;

    // The display (main thread): its monitors, the primary one (nothing when the display
    // has none), and the pointer's position on the screen in physical pixels.
    std::vector<MonitorInfo> monitors() const;
    std::optional<MonitorInfo> primary_monitor() const;
    std::expected<Point, std::string> cursor_position() const;

    // Runs fn on the main thread: at once when called there, else queued to the event loop.
    void run_on_main(std::function<void()> fn) const;
    // Always queues fn to the event loop.
    void post_to_main(std::function<void()> fn) const;
    bool on_main_thread() const;
    std::expected<void, std::string> exit(int code) const;

    // Event loop; returns the exit code (the real entry ends the process with it).
    int run() const;

    bool valid() const { return core_ != nullptr; }
    AppCore& core() const { return *core_; }
    // A handle that does not keep the application alive (for callbacks the application stores).
    WeakApp downgrade() const;

  private:
    bool manage_any(std::type_index type, std::shared_ptr<void> object);
    std::shared_ptr<void> state_any(std::type_index type) const;
    std::shared_ptr<AppCore> core_;
};

class WeakApp {
  public:
    WeakApp() = default;
    explicit WeakApp(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}
    std::optional<App> lock() const {
        if (auto c = core_.lock()) return App(std::move(c));
        return std::nullopt;
    }

  private:
    std::weak_ptr<AppCore> core_;
};

inline WeakApp App::downgrade() const {
    return WeakApp(core_);
}

// A web view window, by label (main thread).
class Window {
  public:
    Window(App app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
    const std::string& label() const { return label_; }
    const App& app() const { return app_; }

    std::expected<void, std::string> set_background_color(std::optional<Rgba> colour) const;
    std::expected<void, std::string> set_webview_background_color(std::optional<Rgba> colour) const;
    std::expected<void, std::string> unminimize() const;
    std::expected<void, std::string> minimize() const;
    std::expected<void, std::string> set_focus() const;
    std::expected<void, std::string> show() const;
    std::expected<void, std::string> hide() const;
    // Asks the window to close (raises the close request first).
    std::expected<void, std::string> close() const;
    // Destroys it without a close request; queued to the event loop.
    std::expected<void, std::string> destroy() const;
    std::expected<void, std::string> open_devtools() const;
    // Loads the page again, as after its web process ended.
    std::expected<void, std::string> reload() const;
    // Shows the notice in place of the page (which no longer takes input) until one of its
    // buttons is chosen: the page comes back, then `chosen` is called. A later notice replaces
    // one still shown.
    std::expected<void, std::string> show_notice(WindowNotice notice, NoticeChoice chosen) const;
    std::expected<void, std::string> set_title(std::string_view title) const;
    std::expected<bool, std::string> is_visible() const;

    // Geometry (physical pixels unless the vector says logical).
    std::expected<void, std::string> set_size(WindowVector size) const;
    std::expected<void, std::string> set_position(WindowVector position) const;
    std::expected<Point, std::string> outer_position() const;
    std::expected<Extent, std::string> outer_size() const;
    // The monitor the window is on; nothing when the window system names none.
    std::expected<std::optional<MonitorInfo>, std::string> current_monitor() const;
    // On: pointer events pass through the window to whatever lies beneath it (an empty
    // input shape); off: the window takes them again.
    std::expected<void, std::string> set_ignore_cursor_events(bool ignore) const;

  private:
    App app_;
    std::string label_;
};

// Why a channel message did not reach its page.
struct ChannelError {
    enum class Kind {
        Closed,    // the page's web view is gone (or the application is)
        TooLarge,  // a byte message over kMaxChannelBytes; the channel stays usable
    };
    Kind kind = Kind::Closed;
    std::string message;
};

// The largest byte message a channel carries.
inline constexpr std::size_t kMaxChannelBytes = 16 * 1024 * 1024;

// A channel that a page created and handed to a command; the native side sends
// through it later, from any thread. References look like "__CHANNEL__:<id>". A channel
// belongs to the web view that created it: once that web view is gone every send fails
// with Closed, even when a new one takes its label. Byte messages reach the page as an
// ArrayBuffer.
class Channel {
  public:
    Channel(WeakApp app, std::string label, std::uint64_t id, std::uint64_t page = 0)
        : app_(std::move(app)), label_(std::move(label)), id_(id), page_(page) {}
    std::uint64_t id() const { return id_; }
    const std::string& label() const { return label_; }
    std::expected<void, ChannelError> send(const Json& value) const;
    std::expected<void, ChannelError> send_bytes(std::span<const std::uint8_t> bytes) const;
    // False once the web view is gone.
    bool is_open() const;

  private:
    WeakApp app_;
    std::string label_;
    std::uint64_t id_;
    std::uint64_t page_;  // the web view's serial when the channel was made; 0: none
};

struct Webview {
    App app;
    std::string window_label;  // empty when the caller is no window's web view
    std::string webview_label;
    std::optional<Window> window() const {
        if (window_label.empty()) return std::nullopt;
        return Window(app, window_label);
    }
};

struct Invoke {
    std::string command;
    Payload payload;
    Webview webview;
    Resolver resolver;

    // Keyed arguments, read from the payload by the rules of the kinds below.
    std::expected<std::string, std::string> text(std::string_view key) const;
    std::expected<std::optional<std::string>, std::string> optional_text(
        std::string_view key) const;
    std::expected<bool, std::string> flag(std::string_view key) const;
    std::expected<std::uint32_t, std::string> u32(std::string_view key) const;
    std::expected<std::int32_t, std::string> i32(std::string_view key) const;
    std::expected<float, std::string> f32(std::string_view key) const;
    std::expected<std::optional<double>, std::string> optional_number(std::string_view key) const;
    // Any JSON value under key (a named type that the caller reads itself).
    std::expected<Json, std::string> value(std::string_view key) const;
    // A channel reference of the calling page.
    std::expected<Channel, std::string> channel(std::string_view key) const;

    // Context arguments.
    template <typename T>
    std::expected<std::shared_ptr<T>, std::string> state(std::string_view param) const {
        if (auto s = webview.app.state<T>()) return s;
        return std::unexpected(Args::state_not_managed(command, param));
    }
    std::expected<Window, std::string> window() const;
};

class Builder {
  public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    Builder& plugin(Plugin plugin);
    template <typename T>
    Builder& manage(std::shared_ptr<T> object) {
        manage_any(typeid(T), std::static_pointer_cast<void>(std::move(object)));
        return *this;
    }
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(CommandHandler handler);
    Builder& on_window_event(WindowEventHandler handler);
    // Process arguments, program path first (the real entry passes argv).
    Builder& args(std::vector<std::string> args);

    // Builds over the GTK backend.
    std::expected<App, std::string> build(Context context);
    // Builds over a given backend (the fake in tests).
    std::expected<App, std::string> build_with(Context context, std::unique_ptr<Backend> backend);

  private:
    void manage_any(std::type_index type, std::shared_ptr<void> object);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::desktop

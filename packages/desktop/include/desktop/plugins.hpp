#pragma once
// The framework's plug-ins: single instance, deep links, opener, global shortcuts.

#include <mutex>

#include "desktop/desktop.hpp"
#include "desktop/shortcut.hpp"

namespace tavro::desktop {

// ---- single instance ----
// Claims a name on the session bus derived from the identifier. A later launch
// hands its arguments and working directory to the claimant and ends with 0.
using SecondInstanceCallback =
    std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;

namespace single_instance {
Plugin init(SecondInstanceCallback callback);
// The bus name used for an identifier ("com.tavro.desktop" -> "com.tavro.desktop.SingleInstance").
std::string bus_name(std::string_view identifier);
}  // namespace single_instance

// ---- deep links ----
namespace deep_link {

enum class ErrorKind { UnsupportedPlatform, Io, Other };
struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string message;
};

// The longest link text read; a longer one is refused before it is parsed.
inline constexpr std::size_t kMaxLinkBytes = 8192;

struct LinkRefusal {
    enum class Kind { NotOurs, Invalid, TooLong } kind = Kind::NotOurs;
    std::string message;
};

// Managed by the plug-in; look it up with app.state<deep_link::DeepLink>().
class DeepLink {
  public:
    explicit DeepLink(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}
    // The schemes of the "deep-link" settings' "desktop" entry.
    const std::vector<std::string>& schemes() const { return schemes_; }
    std::expected<std::optional<std::vector<std::string>>, Error> get_current() const;
    void set_current(std::vector<std::string> urls);
    // Registers the running executable with the desktop as the scheme's handler
    // (an XDG desktop entry plus the default in mimeapps.list).
    std::expected<void, Error> register_scheme(std::string_view scheme,
                                               std::string_view app_name) const;
    // A URL of a configured scheme in its serialised form (URL Standard), or nothing.
    std::optional<std::string> parse_link(std::string_view text) const;
    // parse_link with the reason for nothing: the text is longer than kMaxLinkBytes, names no
    // configured scheme, or does and the URL parser refuses it (message: the parser's).
    std::expected<std::string, LinkRefusal> read_link(std::string_view text) const;

  private:
    std::vector<std::string> schemes_;
    mutable std::mutex mutex_;
    std::optional<std::vector<std::string>> current_;
};

// Application event raised for links opened while the program runs (payload: JSON array of URLs).
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// Opens a link as a launch would: it becomes the current link and kNewUrlEvent is raised.
void open(const App& app, const std::string& url);

Plugin init();
}  // namespace deep_link

// ---- opener ----
namespace opener {
// Link-click handling in pages: unhandled primary clicks on http(s)/mailto/tel
// links with target "_blank" or ctrl/shift are opened by the desktop.
Plugin init(bool handle_link_clicks = true);
// True when url matches one of the glob patterns of the scope's "allow" entries ({"url": pattern}).
bool url_allowed(const Json& scope, std::string_view url);
// Opens url with the desktop's default application when the window's scope of
// "plugin:opener|open_url" (the access check) allows it, as that command would.
std::expected<void, std::string> open_by_rules(const App& app, std::string_view window_label,
                                               std::string_view url);
}  // namespace opener

// ---- global shortcuts ----
namespace global_shortcut {
struct ShortcutEvent {
    ShortcutState state = ShortcutState::Pressed;
};
// Called on the grabber's event thread, one event at a time.
using Handler = std::function<void(App&, const Shortcut&, ShortcutEvent)>;

// Registered shortcuts and their handlers over the key grabbing of the desktop
// (shortcut.hpp). The grabber is made at the first registration. Thread-safe.
class GlobalShortcut {
  public:
    GlobalShortcut(WeakApp app, GrabberFactory factory);
    ~GlobalShortcut();
    GlobalShortcut(const GlobalShortcut&) = delete;
    GlobalShortcut& operator=(const GlobalShortcut&) = delete;

    // Refused when the shortcut is registered already (by any handler) or the grabber
    // refuses it (taken by another program, no display, Wayland), with the reason.
    std::expected<void, std::string> register_shortcut(const Shortcut& shortcut, Handler handler);
    std::expected<void, std::string> unregister(const Shortcut& shortcut);
    void unregister_all();
    bool is_registered(const Shortcut& shortcut) const;
    // In registration order.
    std::vector<Shortcut> registered() const;
    // Runs the handler of a shortcut with the application (the grabber's delivery).
    void dispatch(const Shortcut& shortcut, ShortcutState state) const;

  private:
    WeakApp app_;
    GrabberFactory factory_;
    mutable std::mutex mutex_;
    std::vector<std::pair<Shortcut, std::shared_ptr<Handler>>> shortcuts_;
    std::unique_ptr<KeyGrabber> grabber_;  // made under mutex_, lives until the registry ends
};
// The plug-in manages a GlobalShortcut over the grabber the factory makes (by default
// the desktop's own, system_grabber).
Plugin init(GrabberFactory factory = {});
}  // namespace global_shortcut

// Glob over a whole text: "*" matches any run of characters; case-sensitive.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace tavro::desktop

#pragma once
// Global shortcuts: accelerator texts ("Control+Shift+M", "F8", "ArrowUp"), and the key
// grabbing beneath the global-shortcut plug-in. On X11 the keys are grabbed on the root
// window over a connection and an event thread of the grabber's own; on Wayland, which
// lets no client grab keys, every registration is refused.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::desktop::global_shortcut {

// Modifier bits of a shortcut.
inline constexpr std::uint8_t kShift = 1;
inline constexpr std::uint8_t kControl = 2;
inline constexpr std::uint8_t kAlt = 4;
inline constexpr std::uint8_t kSuper = 8;

// One key with its modifiers. The key is a KeyboardEvent code value ("KeyM", "Digit1",
// "F8", "ArrowUp", "Equal", "Numpad0", "Space"), whatever form the accelerator used.
struct Shortcut {
    std::uint8_t modifiers = 0;
    std::string key;

    // "Control+Alt+Shift+Super+<key>" with the modifiers that are set.
    std::string text() const;
    bool operator==(const Shortcut&) const = default;
};

// Reads an accelerator: tokens joined by "+", each compared without its surrounding
// blanks and without regard to case; any number of modifiers (Control/Ctrl/CmdOrCtrl/
// CommandOrControl, Alt/Option, Shift, Super/Meta/Cmd/Command) and exactly one key: a
// KeyboardEvent code, a letter, a digit, F1-F24, a punctuation character, or one of the
// short names ("Up", "Esc", "Return", ...). Refused, with the reason: an empty token, no
// key, two keys, an unknown name.
std::expected<Shortcut, std::string> parse_accelerator(std::string_view text);

// The X keysym of a key code value (as parse_accelerator gives it), or nothing.
std::optional<std::uint32_t> key_keysym(std::string_view key);

enum class ShortcutState { Pressed, Released };

// The key grabbing beneath the registry. grab and ungrab may be called from any thread;
// the grabber reports presses and releases of grabbed shortcuts through its delivery
// function, from a thread of its own, one at a time.
class KeyGrabber {
  public:
    using Deliver = std::function<void(const Shortcut&, ShortcutState)>;
    virtual ~KeyGrabber() = default;
    virtual std::expected<void, std::string> grab(const Shortcut& shortcut) = 0;
    virtual std::expected<void, std::string> ungrab(const Shortcut& shortcut) = 0;
};

using GrabberFactory = std::function<std::unique_ptr<KeyGrabber>(KeyGrabber::Deliver)>;

// True when the desktop runs on Wayland: WAYLAND_DISPLAY is set (to any value, the empty one
// included) or XDG_SESSION_TYPE is exactly "wayland".
bool wayland_session();

// The grabber of this desktop: on Wayland one that refuses every grab; else the X11 grabber
// over its own connection to $DISPLAY (a display that cannot be opened refuses every grab
// with the reason).
std::unique_ptr<KeyGrabber> system_grabber(KeyGrabber::Deliver deliver);

// The X11 grabber itself.
std::unique_ptr<KeyGrabber> x11_grabber(KeyGrabber::Deliver deliver);

// The refusal of every grab on Wayland.
inline constexpr std::string_view kWaylandRefusal =
    "global shortcuts are not supported on Wayland: the compositor does not let programs grab "
    "keys";

}  // namespace tavro::desktop::global_shortcut

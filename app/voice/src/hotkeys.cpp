// The global voice hotkeys and the overlay's arrange-mode keys.

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include "base/log.hpp"
#include "base/runtime_asio.hpp"
#include "base/try.hpp"

#include "tavro/voice/commands.hpp"
#include "tavro/voice/hotkeys.hpp"

namespace tavro::voice {

namespace {

// Turns global shortcuts into voice controller commands and overlay events, and keeps track of
// which shortcuts this program holds. The hotkey set arrives as JSON, is read into a HotkeyConfig,
// and replaces the previous set: old shortcuts are released before the new ones are bound. The
// arrange-mode keys are a second set with its own lock, bound and released as a group. When a
// shortcut fires, its handler either sends a command to the controller handle found in the app
// state or emits an event to the main window. A shortcut the system refuses is logged and skipped,
// while a hotkey text that does not parse fails the command.
constexpr std::string_view kHotkeysLog = "tavro_desktop_lib::voice::hotkeys";

using desktop::App;
using desktop::Json;
using desktop::global_shortcut::GlobalShortcut;
using desktop::global_shortcut::parse_accelerator;
using desktop::global_shortcut::Shortcut;
using desktop::global_shortcut::ShortcutEvent;
using desktop::global_shortcut::ShortcutState;
using sylde::ControllerCommand;

constexpr const char* kHotkeysPoisoned = "hotkey state lock poisoned";

std::string describe(const Json& v) {
    return desktop::Args::describe(v);
}

// Null means that no shortcut is wanted and gives an empty optional. The text itself is not
// checked here, so a malformed accelerator passes and is reported later by bind_shortcut.
std::expected<std::optional<std::string>, std::string> read_accelerator(const Json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", describe(v)));
    return std::optional<std::string>(v.get<std::string>());
}

// One bad element rejects the whole list, so a partial list is never returned. An empty array is
// accepted and gives an empty list.
std::expected<std::vector<Uuid>, std::string> read_user_ids(const Json& v) {
    if (!v.is_array())
        return std::unexpected(fmt::format("invalid type: {}, expected a sequence", describe(v)));
    std::vector<Uuid> out;
    for (const auto& e : v) {
        if (!e.is_string())
            return std::unexpected(
                fmt::format("invalid type: {}, expected a UUID string", describe(e)));
        auto id = Uuid::parse(e.get_ref<const std::string&>());
        if (!id) return std::unexpected(fmt::format("UUID parsing failed: {}", id.error().message));
        out.push_back(*id);
    }
    return out;
}

// Acts on both edges: a press sends PushToTalk with true and the release sends it with false.
// Without the release the controller would not learn that the key was let go.
void on_push_to_talk(App& app, ShortcutEvent e) {
    dispatch_hotkey_command(
        app, ControllerCommand{ControllerCommand::PushToTalk{e.state == ShortcutState::Pressed}});
}

void on_toggle_mute(App& app, ShortcutEvent e) {
    // Only the press counts, since acting on the release as well would toggle twice per keystroke.
    // The work is spawned because it has to await the current mute state, which a handler cannot
    // do.
    if (e.state == ShortcutState::Pressed) runtime::spawn(toggle_mute_task(app));
}

void on_leave_hotkey(App& app, ShortcutEvent e) {
    if (e.state == ShortcutState::Pressed)
        dispatch_hotkey_command(app, ControllerCommand{ControllerCommand::Leave{}});
}

void emit_arrange_toggle(App& app, ShortcutEvent e) {
    if (e.state == ShortcutState::Pressed)
        (void)app.emit_to("main", "overlay://arrange-toggle", Json(nullptr));
}

ShortcutHandler plain(void (*f)(App&, ShortcutEvent)) {
    return [f](App& app, const Shortcut&, ShortcutEvent e) { f(app, e); };
}

// The press sends the list of ids and the release sends an empty optional, which differs from an
// empty list. The handler can fire many times, so each press copies the captured list instead of
// moving it out.
ShortcutHandler on_whisper(std::vector<Uuid> whisper_to) {
    return [whisper_to = std::move(whisper_to)](App& app, const Shortcut&, ShortcutEvent e) {
        std::optional<std::vector<Uuid>> ids;
        if (e.state == ShortcutState::Pressed) ids = whisper_to;
        dispatch_hotkey_command(app, ControllerCommand{ControllerCommand::Whisper{std::move(ids)}});
    };
}

ShortcutHandler emit_arrange_key(std::string name) {
    return [name = std::move(name)](App& app, const Shortcut&, ShortcutEvent e) {
        if (e.state == ShortcutState::Pressed)
            (void)app.emit_to("main", "overlay://arrange-key", Json(name));
    };
}

// Unregisters a shortcut this program registered; a failure is ignored.
void release(const App& app, const Shortcut& s) {
    if (auto facility = app.state<GlobalShortcut>()) (void)facility->unregister(s);
}

}  // namespace

// Accepts an object with named fields or an array with the same fields by position. The first
// field that fails to read fails the whole config.
std::expected<HotkeyConfig, std::string> read_hotkey_config(const Json& value) {
    HotkeyConfig out;
    // The entries of texts and keys pair up by index, and the same order serves as the positional
    // order of the array form. A reordering must be made in both lists, and it also changes what
    // callers of the array form mean.
    std::optional<std::string>* texts[] = {&out.push_to_talk, &out.toggle_mute, &out.leave,
                                           &out.whisper, &out.arrange};
    constexpr std::string_view keys[] = {"pushToTalk", "toggleMute", "leave", "whisper", "arrange"};
    if (value.is_object()) {
        for (std::size_t i = 0; i < 5; ++i) {
            auto it = value.find(keys[i]);
            // An absent key leaves its field empty, just as an explicit null does. Keys that are
            // not listed are ignored.
            if (it == value.end()) continue;
            TAVRO_TRY(auto text, read_accelerator(*it));
            *texts[i] = std::move(text);
        }
        // Unlike the accelerators, whisperTo may be left out but not be null, because
        // read_user_ids accepts only an array.
        if (auto it = value.find("whisperTo"); it != value.end()) {
            TAVRO_TRY(auto ids, read_user_ids(*it));
            out.whisper_to = std::move(ids);
        }
        return out;
    }
    if (value.is_array()) {
        // The last two elements are optional. With 4 elements the loop fills push_to_talk to
        // whisper and leaves arrange and whisper_to at their defaults; a fifth sets arrange, and a
        // sixth, at index 5, holds the user ids.
        if (value.size() < 4 || value.size() > 6)
            return std::unexpected(fmt::format(
                "invalid length {}, expected struct HotkeyConfig with 6 elements", value.size()));
        for (std::size_t i = 0; i < std::min<std::size_t>(value.size(), 5); ++i) {
            TAVRO_TRY(auto text, read_accelerator(value[i]));
            *texts[i] = std::move(text);
        }
        if (value.size() == 6) {
            TAVRO_TRY(auto ids, read_user_ids(value[5]));
            out.whisper_to = std::move(ids);
        }
        return out;
    }
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct HotkeyConfig", describe(value)));
}

// Has three outcomes: an error when the text does not parse, false when the shortcut is valid but
// could not be registered, and true when it is bound. Callers rely on the difference, because only
// true means there is something to release later.
std::expected<bool, CommandError> bind_shortcut(const App& app, std::string_view accelerator,
                                                ShortcutHandler handler) {
    auto shortcut = parse_accelerator(accelerator);
    if (!shortcut)
        return std::unexpected(CommandError{"voice.error.hotkey_invalid",
                                            fmt::format("{}: {}", accelerator, shortcut.error())});
    // Starts out as the failure for an absent facility and is overwritten by the real result when
    // one is found, so both cases share the warning below.
    std::expected<void, std::string> registered =
        std::unexpected(std::string("the global shortcut facility is not running"));
    if (auto facility = app.state<GlobalShortcut>())
        registered = facility->register_shortcut(*shortcut, std::move(handler));
    if (!registered) {
        TAVRO_WARN(kHotkeysLog, "global shortcut {} could not be bound: {}", accelerator,
                   registered.error());
        return false;
    }
    return true;
}

// Swaps in the new texts under the lock, then releases and binds without holding it, and finally
// stores what was really bound. Releasing comes first so that a shortcut kept from the old set is
// not requested while this program still holds it.
std::expected<void, CommandError> register_hotkeys(const App& app, HotkeyState& state,
                                                   const HotkeyConfig& config) {
    HotkeyBindings previous;
    {
        auto bindings = state.bindings.lock();
        if (bindings.poisoned()) return std::unexpected(CommandError::internal(kHotkeysPoisoned));
        previous = std::move(*bindings);
        bindings->texts = {config.push_to_talk, config.toggle_mute, config.leave, config.whisper,
                           config.arrange};
        // A moved-from vector has an unspecified value, so it is cleared to start the new set from
        // a known empty list.
        bindings->registered.clear();
    }
    // pushToTalk, toggleMute, leave, whisper, arrange: each that this program registered.
    for (const auto& text : previous.texts) {
        if (!text) continue;
        auto s = parse_accelerator(*text);
        if (!s) continue;
        auto it = std::find(previous.registered.begin(), previous.registered.end(), *s);
        if (it == previous.registered.end()) continue;
        // Each registration is used up by one text. If leave and arrange were the same shortcut
        // and only one was bound, the first text releases it and the second finds nothing, so it
        // is not released twice.
        previous.registered.erase(it);
        release(app, *s);
    }

    struct Action {
        // A reference into config, which outlives this local table.
        const std::optional<std::string>& text;
        ShortcutHandler handler;
    };
    // Rows are tried in this order, so an invalid text keeps the rows after it from being bound.
    const Action actions[] = {
        {config.push_to_talk, plain(on_push_to_talk)},
        {config.toggle_mute, plain(on_toggle_mute)},
        {config.whisper, on_whisper(config.whisper_to)},
        {config.leave, plain(on_leave_hotkey)},
        {config.arrange, plain(emit_arrange_toggle)},
    };
    std::vector<Shortcut> registered;
    std::optional<CommandError> failed;
    for (const auto& a : actions) {
        if (!a.text) continue;
        auto bound = bind_shortcut(app, *a.text, a.handler);
        if (!bound) {
            // The loop stops but does not undo earlier rows. Those stay bound and are still
            // recorded below, so the next call can release them.
            failed = std::move(bound.error());
            break;
        }
        // The dereference is valid because bind_shortcut has already parsed the same text
        // successfully.
        if (*bound) registered.push_back(*parse_accelerator(*a.text));
    }
    {
        auto bindings = state.bindings.lock();
        if (!bindings.poisoned()) bindings->registered = std::move(registered);
    }
    if (failed) return std::unexpected(std::move(*failed));
    return {};
}

// Releases the keys of the last call whether turning on or off, so repeated calls with the same
// flag do not pile up registrations. The lock is held throughout, which makes overlapping calls
// run one after the other.
std::expected<void, CommandError> set_arrange_keys(const App& app, HotkeyState& state, bool on) {
    auto keys = state.arrange_keys.lock();
    if (keys.poisoned()) return std::unexpected(CommandError::internal(kHotkeysPoisoned));
    std::vector<ArrangeKey> previous = std::exchange(*keys, {});
    for (const auto& k : previous) {
        auto s = parse_accelerator(k.name);
        if (s && k.registered) release(app, *s);
    }
    if (!on) return {};
    for (std::string_view name : kArrangeKeys) {
        auto bound = bind_shortcut(app, name, emit_arrange_key(std::string(name)));
        if (!bound) {
            TAVRO_WARN(kHotkeysLog, "arrange key {} could not be bound: {}", name,
                       bound.error().text());
            continue;
        }
        // A key that was refused is stored too, with registered false, so that the next call does
        // not release a shortcut this program never got.
        keys->push_back(ArrangeKey{std::string(name), *bound});
    }
    return {};
}

// Without a controller handle in the app state the command is dropped silently; a hotkey has no
// caller to report to.
void dispatch_hotkey_command(const App& app, ControllerCommand command) {
    auto handle = app.state<sylde::ControllerHandle>();
    if (!handle) return;
    (void)handle->send(std::move(command));
}

// Asks the controller for a snapshot and sends the opposite of its muted value: muted false leads
// to SetMute with true. If the handle or the snapshot is unavailable, nothing is sent. The app is
// taken by value because the coroutine outlives the handler that spawned it.
Task<> toggle_mute_task(App app) {
    auto handle = app.state<sylde::ControllerHandle>();
    if (!handle) co_return;
    auto snapshot = co_await voice_controller_request(*handle);
    if (!snapshot) co_return;
    (void)handle->send(ControllerCommand{ControllerCommand::SetMute{!snapshot->muted}});
}

void add_hotkey_commands(std::vector<CommandSpec>& t) {
    const arg::State<HotkeyState> state{"state"};
    t.push_back(command(
        "voice_set_hotkeys", Runs::Main,
        [](App app, std::shared_ptr<HotkeyState> s, HotkeyConfig config) {
            return register_hotkeys(app, *s, config);
        },
        arg::App{}, state, arg::Named<HotkeyConfig>{"config", read_hotkey_config}));
    t.push_back(command(
        "voice_overlay_arrange_keys", Runs::Main,
        [](App app, std::shared_ptr<HotkeyState> s, bool on) {
            return set_arrange_keys(app, *s, on);
        },
        arg::App{}, state, arg::Flag{"on"}));
}

}  // namespace tavro::voice

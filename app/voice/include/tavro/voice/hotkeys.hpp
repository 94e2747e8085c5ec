#pragma once
// The global voice hotkeys (push-to-talk, toggle mute, whisper, leave, arrange) and the
// overlay's arrange-mode keys, registered with the global-shortcut plug-in. Handlers run
// on the plug-in's event thread and only queue a controller command, emit an event or
// start a task.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "base/task.hpp"
#include "base/uuid.hpp"
#include "desktop/desktop.hpp"
#include "desktop/plugins.hpp"
#include "sylde/core/queues.hpp"

#include "tavro/command_rows.hpp"
#include "tavro/voice/command_error.hpp"

namespace tavro::voice {

// The argument `config` of voice_set_hotkeys.
struct HotkeyConfig {
    std::optional<std::string> push_to_talk;
    std::optional<std::string> toggle_mute;
    std::optional<std::string> leave;
    std::optional<std::string> whisper;
    std::optional<std::string> arrange;
    std::vector<Uuid> whisper_to;
};

// From a JSON object (every key may be absent) or an array of four to six values in
// field order; the fault in the JSON reader's words.
std::expected<HotkeyConfig, std::string> read_hotkey_config(const desktop::Json& value);

// The five texts in the order pushToTalk, toggleMute, leave, whisper, arrange, and the
// shortcuts that the last configuration registered itself (only those are unregistered
// when the next one comes, so a key that another registration holds keeps it).
struct HotkeyBindings {
    std::array<std::optional<std::string>, 5> texts;
    std::vector<desktop::global_shortcut::Shortcut> registered;
};

// One recorded arrange key: its name, and whether this command registered it (a key the
// facility refused, because a voice hotkey holds it, is recorded but never unregistered
// by turning arrange mode off).
struct ArrangeKey {
    std::string name;
    bool registered = false;
};

struct HotkeyState {
    Guarded<HotkeyBindings> bindings;
    Guarded<std::vector<ArrangeKey>> arrange_keys;
};

// The arrange-mode keys in registration order: each the accelerator and the event payload.
inline constexpr std::array<std::string_view, 10> kArrangeKeys = {
    "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Equal",
    "Minus",   "Digit1",    "Digit2",    "Digit3",     "Tab"};

using ShortcutHandler = desktop::global_shortcut::Handler;

// Registers one accelerator: "voice.error.hotkey_invalid" ("<text>: <reason>") when it does
// not parse; a refusal of the facility is logged as a warning and still succeeds. The value
// says whether the shortcut is registered now.
std::expected<bool, CommandError> bind_shortcut(const desktop::App& app,
                                                std::string_view accelerator,
                                                ShortcutHandler handler);

// The body of voice_set_hotkeys.
std::expected<void, CommandError> register_hotkeys(const desktop::App& app, HotkeyState& state,
                                                   const HotkeyConfig& config);

// The body of voice_overlay_arrange_keys.
std::expected<void, CommandError> set_arrange_keys(const desktop::App& app, HotkeyState& state,
                                                   bool on);

// Queues a command on the managed controller handle; nothing when there is none or the
// controller has stopped.
void dispatch_hotkey_command(const desktop::App& app, sylde::ControllerCommand command);

// Asks the controller for its state and sends the opposite mute.
Task<> toggle_mute_task(desktop::App app);

// The rows of voice_set_hotkeys and voice_overlay_arrange_keys.
void add_hotkey_commands(std::vector<CommandSpec>& table);

}  // namespace tavro::voice

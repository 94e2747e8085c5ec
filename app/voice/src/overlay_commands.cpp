// The overlay's commands: publishing the overlay state, and the layer commands.

#include "base/log.hpp"
#include "base/thread.hpp"

#include "tavro/voice/overlay.hpp"

namespace tavro::voice {

namespace {

constexpr std::string_view kOverlayCommandsLog = "tavro_desktop_lib::voice::overlay_ipc";
constexpr std::string_view kOverlayWindow = "voice-overlay";

// Socket clients are served first, and a window that fails is only logged, so trouble with the
// window neither holds back the broadcast nor reaches the command's caller.
void publish(const OverlayState& state, const desktop::App& app) {
    if (auto hub = overlay_hub(app)) hub->broadcast(state);
    if (auto framed = publish_overlay_frame(app, state); !framed)
        TAVRO_WARN(kOverlayCommandsLog, "overlay window could not take the frame: {}",
                   framed.error());
}

}  // namespace

// Both states are managed before the server thread starts, because that thread looks the hub up
// through app and returns if it finds none after accepting a client.
void start_overlay(desktop::App& app) {
    app.manage(std::make_shared<OverlayHub>());
    app.manage(std::make_shared<OverlayInteractive>());
    (void)start_overlay_ipc(app);
}

// Picks the monitor the panel is laid out on: the window's own, else the primary one, and an error
// only when neither is known.
std::expected<desktop::MonitorInfo, std::string> overlay_monitor(const desktop::Window& window) {
    // A failed question about the window's own monitor falls back like an absent answer.
    if (auto current = window.current_monitor(); current && *current) return **current;
    if (auto primary = window.app().primary_monitor()) return *primary;
    return std::unexpected(std::string("no monitor"));
}

std::expected<void, std::string> publish_overlay_frame(const desktop::App& app,
                                                       const OverlayState& state) {
    using desktop::WindowVector;
    const auto window = app.get_window(kOverlayWindow);
    // No overlay window counts as success: the state can still reach clients over the socket.
    if (!window) return {};
    const auto& w = *window;
    OverlayFrameWindow ops;
    // These callbacks hold references to locals and to app, so ops must not outlive this call;
    // publish_frame_to uses them before it returns.
    ops.monitor = [&w] { return overlay_monitor(w); };
    ops.set_size = [&w](double width, double height) {
        return w.set_size(WindowVector{width, height, false});
    };
    ops.set_position = [&w](double x, double y) {
        return w.set_position(WindowVector{x, y, false});
    };
    ops.is_visible = [&w] { return w.is_visible(); };
    ops.show = [&w] { return w.show(); };
    ops.hide = [&w] { return w.hide(); };
    ops.emit_frame = [&app](const std::string& payload) {
        // The payload is serialized text, parsed again here so that the event carries structured
        // JSON and not one long string.
        return app.emit_to(kOverlayWindow, "overlay://frame",
                           desktop::Json::parse(payload, nullptr, false));
    };
    // A missing state is read as not interactive.
    const auto interactive = app.state<OverlayInteractive>();
    return publish_frame_to(ops, state, interactive && interactive->value.load());
}

void add_overlay_commands(std::vector<CommandSpec>& t) {
    t.push_back(command(
        "voice_overlay_publish", Runs::Main,
        [](OverlayState state, desktop::App app) { publish(state, app); },
        arg::Named<OverlayState>{"state", overlay::deserialize_overlay_value}, arg::App{}));
    // Unlike publish, this hands the result of the layer change back to the caller. The candidates
    // are worked out anew on each call.
    t.push_back(command(
        "voice_overlay_set_layer", Runs::Main,
        [](bool enabled) { return set_overlay_layer(enabled, layer_library_candidates()); },
        arg::Flag{"enabled"}));
    t.push_back(command(
        "voice_overlay_inject", Runs::Main,
        [](std::string) -> std::expected<void, CommandError> {
            return std::unexpected(CommandError{
                "voice.error.overlay_inject", "this platform does not reach a game by injection"});
        },
        arg::Text{"windowTitle"}));
    t.push_back(command("voice_overlay_launch_option", Runs::Main, [] { return std::string(); }));
}

}  // namespace tavro::voice

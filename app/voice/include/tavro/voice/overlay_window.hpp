#pragma once
// The desktop overlay window "voice-overlay": made and destroyed at the web UI's request,
// its pointer loop (pass-through, or taking the mouse while the pointer is over it and the
// overlay is clickable or being arranged), the placement derived from where the user
// dragged it, and the intents its page sends to the main window.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.hpp"
#include "desktop/desktop.hpp"
#include "overlay/records.hpp"

#include "tavro/command_rows.hpp"

namespace tavro::voice {

inline constexpr std::string_view kOverlayWindowLabel = "voice-overlay";

// The window as voice_overlay_show builds it.
desktop::WindowSettings overlay_window_settings();

// The nearest corner of the monitor and the window's margins from it, as fractions of
// the monitor, snapped to the default margins below 0.03. Physical pixels in.
overlay::Placement placement_from(desktop::Point window_position, desktop::Extent window_size,
                                  const desktop::MonitorInfo& monitor);

// True when the point lies over the rectangle (its right and bottom edges excluded).
bool pointer_over(double x, double y, double left, double top, double width, double height);

// The command bodies (main thread, except show, a task that awaits the main thread).
Task<std::expected<void, std::string>> voice_overlay_show(desktop::App app);
std::expected<void, std::string> voice_overlay_hide(const desktop::App& app);
std::expected<desktop::Json, std::string> voice_overlay_placed(const desktop::App& app);
std::expected<void, std::string> voice_overlay_intent(const desktop::App& app,
                                                      const std::string& intent);

// The pointer loop of one window: a cycle every 50 ms until no window "voice-overlay" is open.
Task<> apply_pointer_mode(desktop::App app);

// The rows of voice_overlay_show, voice_overlay_hide, voice_overlay_placed and
// voice_overlay_intent.
void add_overlay_window_commands(std::vector<CommandSpec>& table);

}  // namespace tavro::voice

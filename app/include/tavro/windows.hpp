#pragma once
// Window commands.

#include <optional>
#include <string>

#include <platform/desktop/desktop.hpp>

namespace tavro {

inline constexpr platform::desktop::Rgba kOpaqueBackground{16, 16, 20, 255};

std::expected<void, std::string> set_window_opaque(const platform::desktop::Window& window,
                                                   bool opaque);
std::expected<void, std::string> close_panel_window(const platform::desktop::App& app,
                                                    std::string_view instance_id);
std::expected<void, std::string> focus_panel_window(const platform::desktop::App& app,
                                                    std::string_view instance_id);
void open_devtools(const platform::desktop::Window& window);

// Background of panel windows and their web views.
inline constexpr platform::desktop::Rgba kPanelBackground{16, 16, 20, 255};

struct PanelRequest {
    std::string instance_id;
    std::string section;
    std::optional<double> x, y, width, height;
};
// Creates the panel window "panel-<section>__<instanceId>" (main thread).
std::expected<void, std::string> open_panel_window(const platform::desktop::App& app,
                                                   const PanelRequest& request);

}  // namespace tavro

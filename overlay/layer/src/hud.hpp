#pragma once
// The overlay panel drawn into the current Dear ImGui frame.

#include <imgui.h>

#include "overlay/records.hpp"

namespace tavro::overlay::layer {

inline constexpr const char* kHudWindowName = "##tavro-overlay";
inline constexpr ImGuiWindowFlags kHudWindowFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
    ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoFocusOnAppearing |
    ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus;

// Draws the panel of state on a display_width x display_height image, or nothing.
void draw_hud(const OverlayState& state, float display_width, float display_height);

// A filled circle of diameter size at the cursor, then an empty item of that size.
void draw_dot(const ImVec4& colour, float size);

}  // namespace tavro::overlay::layer

/*
 * Draws the participant panel as one fixed Dear ImGui window inside a frame that the caller has
 * already begun. draw_hud asks layout_panel for the place, size, metrics and rows, then visits
 * each row with RowDrawer, which sends people to person_row and writes the others as short
 * coloured texts. Shapes within a row go straight into the window's draw list, which does not move
 * the cursor, so an empty item follows them to reserve their space. The overlay state is only read
 * and must not change until draw_hud returns.
 */
#include "hud.hpp"

#include <cmath>
#include <numbers>
#include <string>

#include "overlay/layout.hpp"

namespace tavro::overlay::layer {

namespace {

const ImVec4 kGreen(0.35f, 0.85f, 0.45f, 1.0f);
const ImVec4 kGrey(0.75f, 0.78f, 0.80f, 0.70f);
const ImVec4 kSelf(0.42f, 0.36f, 0.62f, 1.0f);
const ImVec4 kRed(0.93f, 0.36f, 0.36f, 1.0f);
const ImVec4 kAmber(0.88f, 0.64f, 0.24f, 1.0f);

// Texts are drawn as text, never as a format.
void text(std::string_view s) {
    // The end is passed explicitly because a string_view need not be followed by a zero byte.
    ImGui::TextUnformatted(s.data(), s.data() + s.size());
}
void coloured(const ImVec4& c, std::string_view s) {
    ImGui::PushStyleColor(ImGuiCol_Text, c);
    text(s);
    ImGui::PopStyleColor();
}
void disabled(std::string_view s) {
    coloured(ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled), s);
}

// True only for the user's own entry; a level of exactly 0.05 does not count yet.
bool talking_while_muted(const OverlayParticipant& p) {
    return p.is_self && p.muted && p.level > 0.05f;
}

void person_row(const OverlayState& state, const item::Person& row, const LayoutMetrics& m,
                float panel_width) {
    // A row names its person by position in state.participants; a position past the end draws
    // nothing.
    if (row.index >= state.participants.size()) return;
    const OverlayParticipant& p = state.participants[row.index];
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (row.dot) {
        draw_dot(p.speaking ? kGreen : kGrey, 0.5f * m.avatar);
        ImGui::SameLine();
    } else {
        const ImVec2 pos = ImGui::GetCursorScreenPos();
        // A muted person's bar stays empty whatever the level; the user's own speech while muted
        // shows in the text at the row's end instead.
        const float shown = p.muted ? 0.0f : p.level;
        // The level is clamped to 0..1 and scaled to the bar's height: 0.5 with an avatar of 20
        // fills the lower 10 pixels, and 1.7 fills all 20. A NaN level gives an empty bar, since
        // fmax then returns 0.
        const float fill = std::fmin(std::fmax(shown, 0.0f), 1.0f) * m.avatar;
        dl->AddRectFilled(pos, ImVec2(pos.x + m.meter_width, pos.y + m.avatar),
                          IM_COL32(255, 255, 255, 32));
        if (fill > 0.0f)
            dl->AddRectFilled(ImVec2(pos.x, pos.y + m.avatar - fill),
                              ImVec2(pos.x + m.meter_width, pos.y + m.avatar),
                              IM_COL32(90, 217, 115, 255));
        ImGui::Dummy(ImVec2(m.meter_width, m.avatar));
        ImGui::SameLine();
        if (row.with_avatar) {
            // Speaking wins over being oneself: the user's own disc also turns green while they
            // speak.
            draw_dot(p.speaking ? kGreen : (p.is_self ? kSelf : kGrey), m.avatar);
            ImGui::SameLine();
        }
    }
    if (row.with_name) {
        // A long name is cut before what follows it is.
        const std::string name = layout_person_name(row, state, m, panel_width);
        if (p.is_self)
            coloured(kGreen, name);
        else
            text(name);
        ImGui::SameLine();
    }
    if (p.azimuth) {
        const ImVec2 pos = ImGui::GetCursorScreenPos();
        const ImVec2 c(pos.x + m.avatar / 2, pos.y + m.avatar / 2);
        const float r = 0.45f * m.avatar;
        dl->AddCircle(c, r, IM_COL32(255, 255, 255, 40), 0, 1.0f);
        // A positive azimuth is to the listener's left, as the voice is rendered: 0 points
        // up and angles grow counter-clockwise on the screen.
        const float t = (-*p.azimuth - 90.0f) * std::numbers::pi_v<float> / 180.0f;
        // Screen y grows downwards, so azimuth 0 gives t = -90 degrees and a mark at c.y - r, the
        // top; azimuth 90 gives -180 degrees and c.x - r, the left.
        dl->AddCircleFilled(ImVec2(c.x + std::cos(t) * r, c.y + std::sin(t) * r),
                            0.9f * m.meter_width, IM_COL32(90, 217, 115, 255));
        ImGui::Dummy(ImVec2(m.avatar, m.avatar));
        ImGui::SameLine();
    }
    if (p.sharing) {
        disabled("sharing");
        ImGui::SameLine();
    }
    if (p.muted_for_me) {
        coloured(kGrey, "muted for you");
        ImGui::SameLine();
    }
    if (p.cannot_hear_you) {
        coloured(kAmber, "choppy line to you");
        ImGui::SameLine();
    }
    if (p.muted) {
        if (talking_while_muted(p))
            coloured(kRed, "muted, talking");
        else
            coloured(kGrey, "muted");
        ImGui::SameLine();
    }
    // The pieces above end with SameLine, which leaves the cursor on this row; NewLine moves it to
    // the next.
    ImGui::NewLine();
}

// The visitor for the layout's rows. std::visit needs an overload for each row type, so even
// Shelf, which draws nothing here, has one. It holds references and must not outlive the draw_hud
// call.
struct RowDrawer {
    const OverlayState& state;
    const LayoutMetrics& m;
    float panel_width;

    void operator()(const item::Person& row) const { person_row(state, row, m, panel_width); }
    void operator()(const item::More& row) const { disabled("+" + std::to_string(row.count)); }
    // The row carries no data, so the participants are searched for the user's own entry.
    void operator()(const item::OwnMute&) const {
        bool talking = false;
        for (const auto& p : state.participants) talking = talking || talking_while_muted(p);
        coloured(kRed, talking ? "You are muted, and talking" : "You are muted");
    }
    void operator()(const item::Quality& row) const {
        coloured(kAmber, std::to_string(row.loss_percent) + "% lost · " +
                             std::to_string(row.rtt_ms) + " ms");
    }
    void operator()(const item::Shelf&) const {}
    void operator()(const item::Empty&) const { disabled("Nobody here yet"); }
    void operator()(const item::Connecting&) const { disabled("Connecting"); }
    void operator()(const item::Strip& row) const {
        disabled(std::string(row.label) + ": " + row.value);
        ImGui::SameLine();
        coloured(kGreen, "[" + std::string(row.key) + "]");
    }
};

}  // namespace

void draw_dot(const ImVec4& colour, float size) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float r = size / 2;
    // The cursor is the top left corner of the item, hence the shift by r to the centre; 0
    // segments lets ImGui choose the smoothness.
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(pos.x + r, pos.y + r), r,
                                                ImGui::ColorConvertFloat4ToU32(colour), 0);
    ImGui::Dummy(ImVec2(size, size));
}

void draw_hud(const OverlayState& state, float display_width, float display_height) {
    const auto layout = layout_panel(state, display_width, display_height, false);
    if (!layout) return;
    // Place and size are set on each frame, so the window follows the layout when the image or the
    // state changes.
    ImGui::SetNextWindowPos(ImVec2(layout->x, layout->y), ImGuiCond_Always, ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(layout->width, layout->height), ImGuiCond_Always);
    // A NaN or infinite alpha is not passed on; the background then keeps the style's own opacity.
    if (std::isfinite(layout->alpha)) ImGui::SetNextWindowBgAlpha(layout->alpha);
    // ImGui requires End after Begin even when Begin returns false.
    if (!ImGui::Begin(kHudWindowName, nullptr, kHudWindowFlags)) {
        ImGui::End();
        return;
    }
    const LayoutMetrics& m = layout->metrics;
    // The outline enters the draw list before the rows, so their contents lie over it.
    if (layout->arranging)
        ImGui::GetWindowDrawList()->AddRect(
            ImVec2(layout->x, layout->y),
            ImVec2(layout->x + layout->width, layout->y + layout->height),
            IM_COL32(90, 217, 115, 200), m.radius, ImDrawFlags_RoundCornersAll, 2.0f);
    const RowDrawer drawer{state, m, layout->width};
    for (const LayoutItem& row : layout->rows) std::visit(drawer, row);
    ImGui::End();
}

}  // namespace tavro::overlay::layer

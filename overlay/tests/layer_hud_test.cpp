// The HUD drawn on a headless Dear ImGui context: the window, its place and flags, and the
// geometry and colours of what each kind of line puts on the draw list.

#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "hud.hpp"
#include "overlay/layout.hpp"

namespace {

using namespace tavro::overlay;
using namespace tavro::overlay::layer;

constexpr float kW = 1280;
constexpr float kH = 720;

ImU32 rgba(int r, int g, int b, int a) {
    return IM_COL32(r, g, b, a);
}
ImU32 rgbaf(float r, float g, float b, float a) {
    return ImGui::ColorConvertFloat4ToU32(ImVec4(r, g, b, a));
}

class Hud : public ::testing::Test {
  protected:
    void SetUp() override {
        ctx_ = ImGui::CreateContext();
        ImGui::SetCurrentContext(ctx_);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(kW, kH);
        unsigned char* pixels = nullptr;
        int w = 0;
        int h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    void TearDown() override { ImGui::DestroyContext(ctx_); }

    // Draws one frame of state; the HUD window's vertices (empty when there is none).
    std::vector<ImDrawVert> draw(const OverlayState& state) {
        ImGui::NewFrame();
        draw_hud(state, kW, kH);
        ImGui::Render();
        std::vector<ImDrawVert> verts;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int i = 0; i < data->CmdListsCount; ++i)
            for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) verts.push_back(v);
        return verts;
    }
    static std::vector<ImDrawVert> of_colour(const std::vector<ImDrawVert>& verts, ImU32 col) {
        std::vector<ImDrawVert> out;
        for (const auto& v : verts)
            if (v.col == col) out.push_back(v);
        return out;
    }
    static ImVec2 centre(const std::vector<ImDrawVert>& verts) {
        ImVec2 c(0, 0);
        for (const auto& v : verts) {
            c.x += v.pos.x / static_cast<float>(verts.size());
            c.y += v.pos.y / static_cast<float>(verts.size());
        }
        return c;
    }

    ImGuiContext* ctx_ = nullptr;
};

OverlayState in_call(std::vector<OverlayParticipant> people) {
    OverlayState s;
    s.in_call = true;
    s.participants = std::move(people);
    return s;
}
OverlayParticipant person(const char* name) {
    OverlayParticipant p;
    p.name = name;
    return p;
}

TEST_F(Hud, NoPanelMeansNoWindow) {
    EXPECT_TRUE(draw(OverlayState{}).empty());
    EXPECT_EQ(ImGui::FindWindowByName(kHudWindowName), nullptr);
}

TEST_F(Hud, WindowTakesTheLayoutsPlaceSizeAndFlags) {
    EXPECT_EQ(static_cast<int>(kHudWindowFlags), 0xC132F);
    const OverlayState state = in_call({person("Ada"), person("Grace")});
    draw(state);
    const ImGuiWindow* w = ImGui::FindWindowByName(kHudWindowName);
    ASSERT_NE(w, nullptr);
    const auto layout = layout_panel(state, kW, kH, false);
    ASSERT_TRUE(layout);
    EXPECT_EQ(w->Flags & kHudWindowFlags, kHudWindowFlags);
    // Dear ImGui puts windows on whole pixels.
    EXPECT_EQ(w->Pos.x, std::floor(layout->x));
    EXPECT_EQ(w->Pos.y, std::floor(layout->y));
    EXPECT_EQ(w->Size.x, layout->width);
    EXPECT_EQ(w->Size.y, layout->height);
    EXPECT_FALSE(of_colour(draw(state), rgba(255, 255, 255, 32)).empty()) << "meter tracks";
}

TEST_F(Hud, LevelMeterTrackAndFill) {
    const LayoutMetrics m = layout_metrics(OverlaySize::Small);
    struct Case {
        float level;
        bool muted;
        float fill;  // height of the green bar
    };
    const Case cases[] = {{0.5f, false, 0.5f * m.avatar},
                          {3.0f, false, m.avatar},
                          {0.8f, true, 0.0f},
                          {0.0f, false, 0.0f}};
    for (const auto& c : cases) {
        OverlayParticipant p = person("Lin");
        p.level = c.level;
        p.muted = c.muted;
        const auto verts = draw(in_call({p}));
        const auto track = of_colour(verts, rgba(255, 255, 255, 32));
        ASSERT_FALSE(track.empty());
        float top = 1e9f, bottom = -1e9f, left = 1e9f, right = -1e9f;
        for (const auto& v : track) {
            top = std::fmin(top, v.pos.y);
            bottom = std::fmax(bottom, v.pos.y);
            left = std::fmin(left, v.pos.x);
            right = std::fmax(right, v.pos.x);
        }
        EXPECT_FLOAT_EQ(bottom - top, m.avatar) << c.level;
        EXPECT_FLOAT_EQ(right - left, m.meter_width) << c.level;
        const auto fill = of_colour(verts, rgba(90, 217, 115, 255));
        if (c.fill == 0.0f) {
            EXPECT_TRUE(fill.empty()) << c.level;
            continue;
        }
        ASSERT_FALSE(fill.empty()) << c.level;
        float ftop = 1e9f, fbottom = -1e9f;
        for (const auto& v : fill) {
            ftop = std::fmin(ftop, v.pos.y);
            fbottom = std::fmax(fbottom, v.pos.y);
        }
        EXPECT_FLOAT_EQ(fbottom, bottom) << "the bar grows from the bottom";
        EXPECT_FLOAT_EQ(fbottom - ftop, c.fill) << c.level;
    }
}

TEST_F(Hud, AzimuthDotPointsTheWayOfTheVoice) {
    // Azimuths as the voices are rendered: positive to the listener's left, 0 ahead
    // (drawn up), 180 behind. The dot sits at (-sin a, -cos a) x radius from the ring's
    // centre; -72 and 44 are seats of the right and the left.
    const float azimuths[] = {0, 90, 180, 270, -90, -72, 44};
    for (const float az : azimuths) {
        OverlayParticipant p = person("Kai");
        p.muted = true;  // no meter fill: the only solid green is the direction dot
        p.azimuth = az;
        const auto verts = draw(in_call({p}));
        const auto ring = of_colour(verts, rgba(255, 255, 255, 40));
        const auto dot = of_colour(verts, rgba(90, 217, 115, 255));
        ASSERT_FALSE(ring.empty());
        ASSERT_FALSE(dot.empty());
        const ImVec2 rc = centre(ring);
        const ImVec2 dc = centre(dot);
        const float r = 0.45f * layout_metrics(OverlaySize::Small).avatar;
        const double a = static_cast<double>(az) * std::numbers::pi / 180.0;
        EXPECT_NEAR(dc.x - rc.x, -std::sin(a) * r, 1.0f) << az;
        EXPECT_NEAR(dc.y - rc.y, -std::cos(a) * r, 1.0f) << az;
    }
}

TEST_F(Hud, TextColoursByRowKind) {
    const ImU32 red = rgbaf(0.93f, 0.36f, 0.36f, 1.0f);
    const ImU32 grey = rgbaf(0.75f, 0.78f, 0.80f, 0.70f);
    const ImU32 amber = rgbaf(0.88f, 0.64f, 0.24f, 1.0f);
    const ImU32 green = rgbaf(0.35f, 0.85f, 0.45f, 1.0f);
    struct Case {
        const char* what;
        OverlayState state;
        std::vector<ImU32> present;
        std::vector<ImU32> absent;
    };
    OverlayParticipant loud = person("Me");
    loud.is_self = true;
    loud.muted = true;
    loud.level = 0.3f;
    OverlayParticipant quiet = loud;
    quiet.level = 0.05f;
    OverlayParticipant choppy = person("Bo");
    choppy.cannot_hear_you = true;
    OverlayState quality = in_call({person("Al")});
    quality.loss_percent = 3;
    quality.rtt_ms = 80;
    OverlayState arranging;
    arranging.arranging = true;
    const ImU32 faint = ImGui::GetColorU32(ImGuiCol_TextDisabled);
    OverlayState nobody = in_call({});
    OverlayState connecting = in_call({});
    connecting.connecting = true;
    std::vector<OverlayParticipant> crowd;
    for (int i = 0; i < 7; ++i) crowd.push_back(person("P"));
    OverlayParticipant muted_last = loud;
    crowd.push_back(muted_last);  // eighth: no row, so the own-mute line
    const Case cases[] = {
        {"muted, talking", in_call({loud}), {red}, {grey}},
        {"muted at the threshold", in_call({quiet}), {grey}, {red}},
        {"choppy line", in_call({choppy}), {amber}, {red}},
        {"quality", quality, {amber}, {red}},
        {"arranging", arranging, {green, rgba(90, 217, 115, 200)}, {red, amber}},
        {"plain", in_call({person("Al")}), {}, {rgba(90, 217, 115, 200), red, amber, faint}},
        {"nobody here", nobody, {faint}, {red, amber}},
        {"connecting", connecting, {faint}, {red, amber}},
        {"more and own mute", in_call(crowd), {faint, red}, {amber}},
    };
    for (const auto& c : cases) {
        const auto verts = draw(c.state);
        for (ImU32 col : c.present) EXPECT_FALSE(of_colour(verts, col).empty()) << c.what;
        for (ImU32 col : c.absent) EXPECT_TRUE(of_colour(verts, col).empty()) << c.what;
    }
}

TEST_F(Hud, ArrangeOutlineFollowsThePanel) {
    OverlayState state;
    state.arranging = true;
    const auto verts = draw(state);
    const auto layout = layout_panel(state, kW, kH, false);
    ASSERT_TRUE(layout);
    const auto outline = of_colour(verts, rgba(90, 217, 115, 200));
    ASSERT_FALSE(outline.empty());
    float left = 1e9f, right = -1e9f, top = 1e9f, bottom = -1e9f;
    for (const auto& v : outline) {
        left = std::fmin(left, v.pos.x);
        right = std::fmax(right, v.pos.x);
        top = std::fmin(top, v.pos.y);
        bottom = std::fmax(bottom, v.pos.y);
    }
    // AddRect strokes its path half a pixel inside the rectangle, and a 2-pixel
    // anti-aliased line drawn with the font atlas's baked line texture spans
    // thickness / 2 + 1 px on each side of its path (the texture carries the fringe):
    // by design the outline's outer edge lies 1.5 px outside the panel's. Those 2 px are
    // laid along normals scaled with the SSE reciprocal square root (relative error at
    // most 1.5 x 2^-12, taken twice: normalised, then averaged at each joint), and the
    // result is a float at the edge's coordinate: the margin is that error on 2 px plus
    // a few steps of float resolution there.
    const float reach = 2.0f / 2 + 1;
    const float offset = reach - 0.5f;
    const auto margin = [&](float at) {
        const float step = std::nextafter(std::fabs(at), INFINITY) - std::fabs(at);
        return 2 * reach * 1.5f * std::ldexp(1.0f, -12) + 4 * step;
    };
    const float x0 = layout->x, x1 = layout->x + layout->width;
    const float y0 = layout->y, y1 = layout->y + layout->height;
    EXPECT_NEAR(left, x0 - offset, margin(x0));
    EXPECT_NEAR(right, x1 + offset, margin(x1));
    EXPECT_NEAR(top, y0 - offset, margin(y0));
    EXPECT_NEAR(bottom, y1 + offset, margin(y1));
}

}  // namespace

TEST_F(Hud, ALongNameIsCutBeforeTheDirectionAndTheState) {
    const ImU32 grey = rgbaf(0.75f, 0.78f, 0.80f, 0.70f);
    // Wider than the panel's 0.4 of the screen, alone and with the other parts of a row.
    for (const std::size_t chars : {40u, 120u, 400u}) {
        OverlayParticipant p = person("");
        p.name = std::string(chars, 'W');
        p.muted = true;  // grey "muted" text, no meter fill: the only solid green is the dot
        p.azimuth = -72.0f;
        OverlayState state = in_call({p});
        // No avatar: the only grey is the state's text.
        state.settings.how = OverlayHow::NameOnly;
        const auto verts = draw(state);
        const ImGuiWindow* w = ImGui::FindWindowByName(kHudWindowName);
        ASSERT_NE(w, nullptr);
        const float right = w->Pos.x + w->Size.x;
        const auto dot = of_colour(verts, rgba(90, 217, 115, 255));
        const auto muted = of_colour(verts, grey);
        ASSERT_FALSE(dot.empty()) << chars << ": the direction dot is not drawn";
        ASSERT_FALSE(muted.empty()) << chars << ": \"muted\" is not drawn";
        for (const auto& v : dot) EXPECT_LE(v.pos.x, right) << chars << ": the dot is cut off";
        for (const auto& v : muted) EXPECT_LE(v.pos.x, right) << chars << ": \"muted\" is cut off";
    }
}

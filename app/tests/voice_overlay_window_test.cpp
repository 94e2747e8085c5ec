// The desktop overlay window over the fake desktop: the placement derived from where the
// window sits on its monitor, the commands that make, find and destroy the window, its
// pointer loop on X11 and on Wayland, and the intents relayed to the main window.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/testing/log_capture.hpp"
#include "desktop/testing/fake.hpp"

#include "tavro/router.hpp"
#include "tavro/voice/overlay.hpp"
#include "tavro/voice/overlay_window.hpp"

using tavro::desktop::Extent;
using tavro::desktop::Json;
using tavro::desktop::MonitorInfo;
using tavro::desktop::Point;
namespace voice = tavro::voice;
namespace ov = tavro::overlay;

namespace {

using namespace std::chrono_literals;

MonitorInfo monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                    double scale = 1) {
    MonitorInfo m;
    m.name = "M";
    m.position = {x, y};
    m.size = {w, h};
    m.scale_factor = scale;
    return m;
}

TEST(OverlayPlacement, NearestCornerAndMarginsSnappedBelowThreeHundredths) {
    struct Case {
        const char* what;
        Point position;
        Extent size;
        MonitorInfo monitor;
        ov::Corner anchor;
        float dx, dy;
    } cases[] = {
        {"at the top left corner",
         {0, 0},
         {240, 60},
         monitor(0, 0, 1920, 1080),
         ov::Corner::TopLeft,
         0.0125f,
         0.022f},
        {"centred both ways: left and top win the ties",
         {840, 510},
         {240, 60},
         monitor(0, 0, 1920, 1080),
         ov::Corner::TopLeft,
         0.4375f,
         static_cast<float>(510.0 / 1080)},
        {"near the bottom right",
         {1600, 900},
         {240, 60},
         monitor(0, 0, 1920, 1080),
         ov::Corner::BottomRight,
         static_cast<float>(1 - 1840.0 / 1920),
         static_cast<float>(1 - 960.0 / 1080)},
        {"past the right edge: a negative margin snaps",
         {1800, 100},
         {240, 60},
         monitor(0, 0, 1920, 1080),
         ov::Corner::TopRight,
         0.0125f,
         static_cast<float>(100.0 / 1080)},
        {"exactly 0.03 stays",
         {30, 300},
         {100, 100},
         monitor(0, 0, 1000, 1000),
         ov::Corner::TopLeft,
         0.03f,
         0.3f},
        {"0.0299 snaps",
         {299, 299},
         {100, 100},
         monitor(0, 0, 10000, 10000),
         ov::Corner::TopLeft,
         0.0125f,
         0.022f},
        {"on a second monitor at scale 2",
         {2560 + 512, 288},
         {480, 120},
         monitor(2560, 0, 2560, 1440, 2),
         ov::Corner::TopLeft,
         0.2f,
         0.2f},
        {"a monitor of no size: NaN goes right and bottom",
         {0, 0},
         {240, 60},
         monitor(0, 0, 0, 0),
         ov::Corner::BottomRight,
         0.0125f,
         0.022f},
    };
    for (const auto& c : cases) {
        const ov::Placement p = voice::placement_from(c.position, c.size, c.monitor);
        EXPECT_EQ(p.anchor, c.anchor) << c.what;
        EXPECT_EQ(p.dx, c.dx) << c.what;
        EXPECT_EQ(p.dy, c.dy) << c.what;
    }
}

TEST(OverlayPlacement, ThePointerIsOverTheWindowUpToButNotOnItsRightAndBottomEdges) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double x, y;
        bool over;
    } cases[] = {{10, 20, true},   {109, 69, true},  {110, 20, false}, {10, 70, false},
                 {9.5, 20, false}, {nan, 20, false}, {10, nan, false}};
    for (const auto& c : cases)
        EXPECT_EQ(voice::pointer_over(c.x, c.y, 10, 20, 100, 50), c.over) << c.x << "," << c.y;
}

struct OverlayWindow : ::testing::Test {
    tavro::desktop::FakeDesktop fake;
    std::shared_ptr<voice::OverlayHub> hub = std::make_shared<voice::OverlayHub>();
    std::shared_ptr<voice::OverlayInteractive> interactive =
        std::make_shared<voice::OverlayInteractive>();
    tavro::testing::CapturingLogger& log = tavro::testing::CapturingLogger::installed();

    void SetUp() override {
        log.clear();
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("XDG_SESSION_TYPE");
        tavro::desktop::Builder b;
        b.manage(hub);
        b.manage(interactive);
        b.invoke_handler(tavro::invoke_handler);
        tavro::desktop::Context ctx;
        ctx.identifier = "com.tavro.overlay-window-test";
        tavro::desktop::WindowSettings main;
        main.label = "main";
        ctx.windows.push_back(main);
        ASSERT_TRUE(fake.build(b, std::move(ctx)).has_value());
        fake.start();
        for (const char* e : {"overlay://placed", "overlay://intent"})
            ASSERT_EQ(fake.invoke("main", "plugin:event|listen", Json{{"event", e}})["ok"], true);
    }
    void TearDown() override {
        unsetenv("WAYLAND_DISPLAY");
        // The loops end with the window, at their next cycle (every 50 ms): turn the main
        // loop for a good many cycles, so none outlives this application.
        if (exists()) {
            ASSERT_TRUE(fake.app.get_window("voice-overlay")->destroy());
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        fake.drain_until([&] { return std::chrono::steady_clock::now() > until; }, 2s);
    }

    Json call(const std::string& name, Json args = Json::object()) {
        Json m = fake.invoke("main", name, std::move(args));
        return m.value("ok", false) ? Json{{"ok", m["value"]}} : Json{{"error", m["error"]}};
    }
    bool exists() { return fake.shared->windows.contains("voice-overlay"); }
    tavro::desktop::FakeBackend::FakeWindow& overlay() {
        return fake.shared->windows["voice-overlay"];
    }
    // Publishes a state the way the web UI does.
    void publish(const ov::OverlayState& state) {
        auto value = tavro::json::parse(ov::serialize_overlay_line(state));
        ASSERT_TRUE(value);
        ASSERT_EQ(call("voice_overlay_publish", Json{{"state", *value}}), (Json{{"ok", nullptr}}));
    }
};

TEST_F(OverlayWindow, ShowBuildsOneHiddenPassThroughWindowAndHideDestroysIt) {
    EXPECT_EQ(call("voice_overlay_hide"), (Json{{"ok", nullptr}}));
    EXPECT_EQ(call("voice_overlay_placed"), (Json{{"error", "no overlay window"}}));
    ASSERT_EQ(call("voice_overlay_show"), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(exists());
    const auto& s = overlay().settings;
    EXPECT_EQ(s.title, "Tavro Drop");
    EXPECT_EQ(s.page, "index.html");
    EXPECT_EQ(s.width, 240);
    EXPECT_EQ(s.height, 60);
    EXPECT_FALSE(s.x.has_value());
    EXPECT_FALSE(s.resizable);
    EXPECT_FALSE(s.visible);
    EXPECT_TRUE(s.transparent);
    EXPECT_FALSE(s.decorations);
    EXPECT_TRUE(s.always_on_top);
    EXPECT_FALSE(s.focused);
    EXPECT_TRUE(s.focus);
    EXPECT_TRUE(s.skip_taskbar);
    EXPECT_TRUE(overlay().ignore_cursor_events);

    // Shown again while it exists: nothing changes, even while it is hidden.
    overlay().title = "marked";
    ASSERT_EQ(call("voice_overlay_show"), (Json{{"ok", nullptr}}));
    EXPECT_EQ(overlay().title, "marked");

    ASSERT_EQ(call("voice_overlay_hide"), (Json{{"ok", nullptr}}));
    fake.drain();
    EXPECT_FALSE(exists());
    EXPECT_EQ(fake.shared->destroyed.back(), "voice-overlay");
    ASSERT_EQ(call("voice_overlay_show"), (Json{{"ok", nullptr}}));
    EXPECT_TRUE(exists());
    EXPECT_EQ(overlay().title, "Tavro Drop");
}

// On X11 the window takes the mouse only while the pointer is over it and the overlay is
// clickable or being arranged; it goes back at the first cycle after the pointer leaves.
TEST_F(OverlayWindow, ThePointerLoopFollowsThePointerAndTheStateOnX11) {
    // Set before the window exists: under load the first cycle can run while the show
    // command is still answering.
    fake.shared->cursor = {10, 10};
    interactive->value = true;
    ASSERT_EQ(call("voice_overlay_show"), (Json{{"ok", nullptr}}));
    overlay().position = {100, 100};
    overlay().size = {240, 60};
    // The first cycle always applies a mode: pass-through here.
    ASSERT_TRUE(fake.drain_until([&] { return !interactive->value.load(); }, 30s));
    EXPECT_TRUE(overlay().ignore_cursor_events);

    fake.shared->cursor = {339, 159};  // on the last pixel: the default state is clickable
    ASSERT_TRUE(fake.drain_until([&] { return interactive->value.load(); }, 30s));
    EXPECT_FALSE(overlay().ignore_cursor_events);
    fake.shared->cursor = {340, 159};  // on the right edge: not over it
    ASSERT_TRUE(fake.drain_until([&] { return !interactive->value.load(); }, 30s));
    EXPECT_TRUE(overlay().ignore_cursor_events);

    ov::OverlayState state;
    state.settings.clickable = false;
    publish(state);
    state.arranging = true;
    publish(state);
    // The frame placed the window; the pointer goes onto it.
    fake.shared->cursor = {overlay().position.x + 1, overlay().position.y + 1};
    ASSERT_TRUE(fake.drain_until([&] { return interactive->value.load(); }, 30s));

    // Hidden, the loop ends and the flag keeps its value; a new window starts passing through.
    ASSERT_EQ(call("voice_overlay_hide"), (Json{{"ok", nullptr}}));
    fake.drain();
    EXPECT_TRUE(interactive->value.load());
    fake.shared->cursor = {5000, 5000};
    ASSERT_EQ(call("voice_overlay_show"), (Json{{"ok", nullptr}}));
    EXPECT_TRUE(overlay().ignore_cursor_events);
    ASSERT_TRUE(fake.drain_until([&] { return !interactive->value.load(); }, 30s));
}

TEST_F(OverlayWindow, OnWaylandTheStateAloneDecides) {
    setenv("WAYLAND_DISPLAY", "", 1);
    fake.shared->cursor = {5000, 5000};
    ASSERT_EQ(call("voice_overlay_show"), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(fake.drain_until([&] { return interactive->value.load(); }, 30s));
    EXPECT_FALSE(overlay().ignore_cursor_events);
    ov::OverlayState state;
    state.settings.clickable = false;
    publish(state);
    ASSERT_TRUE(fake.drain_until([&] { return !interactive->value.load(); }, 30s));
    EXPECT_TRUE(overlay().ignore_cursor_events);
}

TEST_F(OverlayWindow, PlacedAnswersTheMonitorAndPlacementAndTellsMain) {
    ASSERT_EQ(call("voice_overlay_show"), (Json{{"ok", nullptr}}));
    // On the second fake monitor (1920, 0, 1280 x 1024), near its bottom right.
    overlay().position = {1920 + 1000, 900};
    overlay().size = {240, 60};
    Json placed = call("voice_overlay_placed");
    const Json want = *tavro::json::parse(ov::serialize_overlay_placed(
        {"FAKE-2",
         {ov::Corner::BottomRight, static_cast<float>(1 - 1240.0 / 1280),
          static_cast<float>(1 - 960.0 / 1024)}}));
    EXPECT_EQ(placed, (Json{{"ok", want}}));
    fake.drain();
    EXPECT_EQ(fake.events("main", "overlay://placed"), std::vector<Json>{want});

    // A monitor without a model name is "primary"; off every monitor, the primary one.
    fake.shared->monitors[0].name.clear();
    overlay().position = {-5000, 0};
    Json off = call("voice_overlay_placed");
    ASSERT_TRUE(off.contains("ok")) << off;
    EXPECT_EQ(off["ok"]["monitor"], "primary");
    // Far left of it: the left edge is nearer, the margin negative and snapped.
    EXPECT_EQ(off["ok"]["placement"],
              (Json{{"anchor", "top_left"}, {"dx", 0.0125}, {"dy", 0.022}}));
    fake.shared->monitors.clear();
    EXPECT_EQ(call("voice_overlay_placed"), (Json{{"error", "no monitor"}}));
}

TEST_F(OverlayWindow, IntentsReachMainAndBringItForwardUnlessLeaving) {
    auto& main = fake.shared->windows["main"];
    main.minimized = true;
    main.visible = false;
    ASSERT_EQ(call("voice_overlay_intent", Json{{"intent", "leave"}}), (Json{{"ok", nullptr}}));
    EXPECT_TRUE(main.minimized);
    EXPECT_FALSE(main.visible);
    for (const char* intent : {"Leave", "", "open-settings"}) {
        main.minimized = true;
        main.visible = false;
        main.focused = false;
        ASSERT_EQ(call("voice_overlay_intent", Json{{"intent", intent}}), (Json{{"ok", nullptr}}));
        EXPECT_FALSE(main.minimized) << intent;
        EXPECT_TRUE(main.visible) << intent;
        EXPECT_TRUE(main.focused) << intent;
    }
    fake.drain();
    EXPECT_EQ(fake.events("main", "overlay://intent"),
              (std::vector<Json>{"leave", "Leave", "", "open-settings"}));
    // A failing step is logged and the rest still runs.
    fake.shared->fail_next = "no window manager";
    main.visible = false;
    ASSERT_EQ(call("voice_overlay_intent", Json{{"intent", "x"}}), (Json{{"ok", nullptr}}));
    EXPECT_TRUE(main.visible);
    EXPECT_EQ(log.count(tavro::log::Level::Warn,
                        "the overlay could not unminimize Tavro's window: no window manager"),
              1u);
    EXPECT_EQ(call("voice_overlay_intent", Json{{"intent", 3}})["error"],
              "invalid args `intent` for command `voice_overlay_intent`: invalid type: integer "
              "`3`, expected a string");

    // Without "main", the overlay's page is told so and nothing is sent.
    ASSERT_EQ(call("voice_overlay_show"), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(fake.app.get_window("main")->destroy());
    fake.drain();
    Json gone = fake.invoke("voice-overlay", "voice_overlay_intent", Json{{"intent", "x"}});
    EXPECT_EQ(gone["error"], "Tavro's main window is gone");
}

}  // namespace

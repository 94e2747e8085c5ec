// Frame publication: the steps over recorded window operations (exact logical values and
// failures), and the application's "voice-overlay" window on the fake backend.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/fake.hpp"
#include "overlay/layout.hpp"

#include "tavro/app_context.hpp"
#include "tavro/shell.hpp"

#include "tavro/voice/overlay.hpp"

namespace {

using tavro::desktop::Json;
using tavro::desktop::MonitorInfo;
using tavro::overlay::Corner;
using tavro::overlay::OverlayState;
using tavro::voice::OverlayFrameWindow;

OverlayState in_call(int people) {
    OverlayState s;
    s.in_call = true;
    for (int i = 0; i < people; ++i) {
        tavro::overlay::OverlayParticipant p;
        p.name = "p" + std::to_string(i);
        s.participants.push_back(p);
    }
    return s;
}

// Window operations that record what is asked of them; fail names one to fail.
struct Recorder {
    // In physical pixels 2560x1440 at x 2560 with scale 2, which is 1280x720 at x 1280 in logical
    // ones; the offset shows whether a position includes the monitor's own.
    MonitorInfo monitor{"DP-2", {2560, 0}, {2560, 1440}, {2560, 0}, {2560, 1440}, 2, false};
    bool visible = false;
    std::string fail;
    std::vector<std::string> calls;
    std::vector<double> size, position;
    std::vector<Json> frames;

    // Records the call before it fails, so a failing operation is the last entry in calls.
    std::expected<void, std::string> step(const std::string& name) {
        calls.push_back(name);
        if (fail == name) return std::unexpected(name + " failed");
        return {};
    }
    // The operations write through this, so the Recorder must outlive them; calls and frames from
    // several ops() add up until a test clears them.
    OverlayFrameWindow ops() {
        OverlayFrameWindow w;
        w.monitor = [this]() -> std::expected<MonitorInfo, std::string> {
            if (auto r = step("monitor"); !r) return std::unexpected(r.error());
            return monitor;
        };
        w.set_size = [this](double a, double b) {
            size = {a, b};
            return step("set_size");
        };
        w.set_position = [this](double a, double b) {
            position = {a, b};
            return step("set_position");
        };
        w.is_visible = [this]() -> std::expected<bool, std::string> {
            if (auto r = step("is_visible"); !r) return std::unexpected(r.error());
            return visible;
        };
        // visible changes even when the step is made to fail, so it tells that show was asked for,
        // not that it succeeded.
        w.show = [this] {
            visible = true;
            return step("show");
        };
        w.hide = [this] {
            visible = false;
            return step("hide");
        };
        w.emit_frame = [this](const std::string& payload) {
            frames.push_back(Json::parse(payload));
            return step("emit");
        };
        return w;
    }
};

TEST(OverlayFrame, PlacesTheWindowInLogicalPixelsOfItsMonitor) {
    Recorder r;
    auto s = in_call(2);
    // The margins are fractions of the logical monitor size: 0.0125 * 1280 = 16 across and 0.022 *
    // 720 = 15.84 down.
    s.settings.placement = {Corner::TopLeft, 0.0125f, 0.022f};
    ASSERT_TRUE(tavro::voice::publish_frame_to(r.ops(), s, false));
    const auto layout = tavro::overlay::layout_panel(s, 1280.0f, 720.0f, false);
    ASSERT_TRUE(layout);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"monitor", "set_size", "set_position",
                                                 "is_visible", "show", "emit"}));
    EXPECT_EQ(r.size, (std::vector<double>{layout->width, layout->height}));
    EXPECT_EQ(r.position[0], 1280.0 + 16.0);
    EXPECT_NEAR(r.position[1], 15.84, 1e-5);
    // The exact value is the product in float widened to double, which is not the double nearest
    // to 15.84; hence the looser check before it.
    EXPECT_EQ(r.position[1], static_cast<double>(0.022f * 720.0f));
    const Json& frame = r.frames.at(0);
    EXPECT_EQ(frame["monitor"], "DP-2");
    EXPECT_EQ(frame["interactive"], false);
    EXPECT_EQ(frame["state"].dump(), Json::parse(tavro::overlay::serialize_overlay_line(s)).dump());
    EXPECT_EQ(static_cast<float>(frame["layout"]["width"].get<double>()), layout->width);

    // Already visible: not shown again.
    r.calls.clear();
    // The first publication left the recorder visible, so only show drops out; size and position
    // are set again.
    ASSERT_TRUE(tavro::voice::publish_frame_to(r.ops(), s, false));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"monitor", "set_size", "set_position",
                                                 "is_visible", "emit"}));
}

TEST(OverlayFrame, NoPanelHidesTheWindowAndStillSendsAFrame) {
    Recorder r;
    r.visible = true;
    r.monitor.name.clear();
    // An empty state has no panel, so neither size nor position is set; the last argument reaches
    // the frame as interactive.
    ASSERT_TRUE(tavro::voice::publish_frame_to(r.ops(), OverlayState{}, true));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"monitor", "is_visible", "hide", "emit"}));
    EXPECT_TRUE(r.frames.at(0)["layout"].is_null());
    EXPECT_EQ(r.frames.at(0)["monitor"], "primary");
    EXPECT_EQ(r.frames.at(0)["interactive"], true);
    // Hidden already: nothing to hide; a failed question leaves the window alone.
    r.calls.clear();
    ASSERT_TRUE(tavro::voice::publish_frame_to(r.ops(), OverlayState{}, false));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"monitor", "is_visible", "emit"}));
    r.calls.clear();
    r.visible = true;
    // A question that fails counts as "not visible": here that means no hide, though the window is
    // visible, and with a panel it means a show.
    r.fail = "is_visible";
    ASSERT_TRUE(tavro::voice::publish_frame_to(r.ops(), OverlayState{}, false));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"monitor", "is_visible", "emit"}));
}

TEST(OverlayFrame, TheFirstFailureEndsThePublicationWithoutAFrame) {
    // in_call decides whether there is a panel, as hide is reached only without one. is_visible
    // has no row because its failure does not end the publication.
    struct Case {
        std::string fail;
        bool in_call;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"monitor", true, {"monitor"}},
        {"set_size", true, {"monitor", "set_size"}},
        {"set_position", true, {"monitor", "set_size", "set_position"}},
        {"show", true, {"monitor", "set_size", "set_position", "is_visible", "show"}},
        {"hide", false, {"monitor", "is_visible", "hide"}},
        {"emit", true, {"monitor", "set_size", "set_position", "is_visible", "show", "emit"}},
    };
    for (const auto& c : cases) {
        Recorder r;
        // Only a visible window gets hidden, and only a hidden one shown, so the starting state is
        // picked to make the failing step happen.
        r.visible = c.fail == "hide";
        r.fail = c.fail;
        auto done =
            tavro::voice::publish_frame_to(r.ops(), c.in_call ? in_call(1) : OverlayState{}, false);
        ASSERT_FALSE(done) << c.fail;
        EXPECT_EQ(done.error(), c.fail + " failed");
        EXPECT_EQ(r.calls, c.calls) << c.fail;
    }
    // A failing question before showing means "show it".
    Recorder r;
    r.fail = "is_visible";
    ASSERT_TRUE(tavro::voice::publish_frame_to(r.ops(), in_call(1), false));
    EXPECT_TRUE(r.visible);
}

// The interactive flag adds the shelf row, whose place follows the anchor: before the people at
// BottomRight and after them at TopLeft, with the connecting row first in both.
TEST(OverlayFrame, RowsWhileTheWindowTakesTheMouse) {
    Recorder r;
    auto s = in_call(2);
    s.connecting = true;
    s.settings.placement.anchor = Corner::BottomRight;
    ASSERT_TRUE(tavro::voice::publish_frame_to(r.ops(), s, true));
    std::vector<std::string> kinds;
    for (const auto& row : r.frames.at(0)["layout"]["rows"]) kinds.push_back(row["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"connecting", "shelf", "person", "person"}));
    s.settings.placement.anchor = Corner::TopLeft;
    ASSERT_TRUE(tavro::voice::publish_frame_to(r.ops(), s, true));
    kinds.clear();
    // Frames pile up in the recorder, so the second publication is at index 1, while kinds is
    // emptied by hand.
    for (const auto& row : r.frames.at(1)["layout"]["rows"]) kinds.push_back(row["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"connecting", "person", "person", "shelf"}));
}

// The application's window through the framework's operations (fake backend).
struct OverlayFrameOnWindow : ::testing::Test {
    tavro::testing::TempDir dir{"overlay-frame"};
    tavro::desktop::FakeDesktop fake;
    // Each test gets an application of its own, so windows and monitors may be changed without
    // being put back.
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
        auto b = tavro::make_builder(true);
        b.args({"/opt/tavro/tavro-desktop"});
        ASSERT_TRUE(fake.build(b, tavro::build_desktop_context()).has_value());
        fake.start();
    }
    void open_overlay(double x, bool visible) {
        tavro::desktop::WindowSettings s;
        s.label = "voice-overlay";
        s.x = x;
        s.y = 10;
        s.width = 300;
        s.height = 200;
        s.visible = visible;
        ASSERT_TRUE(fake.app.create_window(s).has_value());
        fake.drain();
        // Both windows subscribe, so an empty list for main later shows that the frame was sent to
        // the overlay alone, not that main was not listening.
        for (const char* label : {"voice-overlay", "main"}) {
            const Json ok =
                fake.invoke(label, "plugin:event|listen", Json{{"event", "overlay://frame"}});
            ASSERT_EQ(ok["ok"], true) << ok.dump();
        }
    }
    // Indexing adds an entry for an unknown label, so this is for use after open_overlay(); a test
    // for absence asks contains() instead.
    auto& win() { return fake.shared->windows["voice-overlay"]; }
};

TEST_F(OverlayFrameOnWindow, WithoutTheWindowNothingHappens) {
    // No window is a success, not an error, and publishing does not create one.
    EXPECT_TRUE(tavro::voice::publish_overlay_frame(fake.app, in_call(3)));
    fake.drain();
    EXPECT_TRUE(fake.events("main", "overlay://frame").empty());
    EXPECT_FALSE(fake.shared->windows.contains("voice-overlay"));
}

TEST_F(OverlayFrameOnWindow, FollowsTheStateOnItsMonitor) {
    open_overlay(1920 + 50, false);  // on the second monitor
    auto s = in_call(3);
    s.settings.placement = {Corner::TopRight, 0.0125f, 0.022f};
    // Set in the application's state rather than passed, as publish_overlay_frame takes the flag
    // from there; the layout below is computed with true to match.
    fake.app.state<tavro::voice::OverlayInteractive>()->value = true;
    ASSERT_TRUE(tavro::voice::publish_overlay_frame(fake.app, s));
    fake.drain();
    const auto layout = tavro::overlay::layout_panel(s, 1280.0f, 1024.0f, true);
    ASSERT_TRUE(layout);
    EXPECT_TRUE(win().visible);
    // The window holds whole pixels, so the fraction is cut off; x also gets the 1920 at which the
    // second monitor starts, at scale 1.
    EXPECT_EQ(win().size.width, static_cast<std::uint32_t>(layout->width));
    EXPECT_EQ(win().position.x, static_cast<std::int32_t>(1920.0 + layout->x));
    auto frames = fake.events("voice-overlay", "overlay://frame");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["monitor"], "FAKE-2");
    EXPECT_EQ(frames[0]["interactive"], true);
    EXPECT_EQ(frames[0]["layout"]["rows"].back()["kind"], "shelf");
    EXPECT_TRUE(fake.events("main", "overlay://frame").empty());

    // Out of the call: hidden, and a frame without a layout.
    ASSERT_TRUE(tavro::voice::publish_overlay_frame(fake.app, OverlayState{}));
    fake.drain();
    EXPECT_FALSE(win().visible);
    frames = fake.events("voice-overlay", "overlay://frame");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[1]["layout"].is_null());
}

TEST_F(OverlayFrameOnWindow, MonitorOfTheWindowElseThePrimaryOne) {
    open_overlay(50, true);
    const auto w = *fake.app.get_window("voice-overlay");
    EXPECT_EQ(tavro::voice::overlay_monitor(w)->name, "FAKE-1");
    // Off every monitor: the primary one.
    win().position = {-5000, -5000};
    EXPECT_EQ(tavro::voice::overlay_monitor(w)->name, "FAKE-1");
    // The window is still off every monitor and now none is primary, so both ways to find one fail
    // although monitors exist.
    fake.shared->monitors[0].primary = false;
    EXPECT_EQ(tavro::voice::overlay_monitor(w).error(), "no monitor");
    // Unlike a missing window, a missing monitor makes the publication fail, and the error is
    // passed on unchanged.
    auto failed = tavro::voice::publish_overlay_frame(fake.app, in_call(1));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no monitor");
}

}  // namespace

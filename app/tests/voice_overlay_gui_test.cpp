// The desktop overlay window of the assembled application on the real GTK/WebKit backend
// under Xvfb: "voice_overlay_show" makes a transparent, undecorated, always-on-top window
// that is kept out of the task bar; while the overlay is not clickable, clicks (xdotool)
// pass through it to the window of another X client below; clickable and under the
// pointer, it takes them; its placement is read back from where it sits and snaps near the
// edges; "voice_overlay_hide" destroys it.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "overlay/records.hpp"

#include "gui_script.hpp"
#include "tavro/app_context.hpp"
#include "tavro/context/context.hpp"
#include "tavro/router.hpp"
#include "tavro/shell.hpp"
#include "tavro/voice/overlay.hpp"

using tavro::desktop::App;
using tavro::desktop::Json;
using tavro::testing::Script;
namespace ov = tavro::overlay;

namespace {

// Output of a command, or nothing when it failed.
std::optional<std::string> run(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    return pclose(p) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

// A full-screen window of another X client that records the clicks it gets.
class Below {
  public:
    Below() {
        conn_ = xcb_connect(nullptr, nullptr);
        for (int i = 0; i < 5 && xcb_connection_has_error(conn_); ++i) {
            xcb_disconnect(conn_);
            conn_ = xcb_connect(nullptr, nullptr);
        }
        if (xcb_connection_has_error(conn_)) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_BUTTON_PRESS};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0,
                          screen->width_in_pixels, screen->height_in_pixels, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        xcb_map_window(conn_, window_);
        xcb_flush(conn_);
        ok_ = true;
    }
    ~Below() {
        if (conn_) xcb_disconnect(conn_);
    }
    bool ok() const { return ok_; }
    // The clicks so far, in root coordinates.
    const std::vector<std::pair<int, int>>& clicks() {
        while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
            if ((e->response_type & 0x7f) == XCB_BUTTON_PRESS) {
                auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
                clicks_.emplace_back(b->root_x, b->root_y);
            }
            std::free(e);
        }
        return clicks_;
    }

  private:
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = 0;
    bool ok_ = false;
    std::vector<std::pair<int, int>> clicks_;
};

// One command through the application's table, its answer kept.
struct Call {
    std::mutex mutex;
    std::optional<Json> answer;  // {"ok": value} or {"error": value}
    bool done() {
        std::lock_guard lock(mutex);
        return answer.has_value();
    }
    Json get() {
        std::lock_guard lock(mutex);
        return answer.value_or(Json());
    }
};
std::shared_ptr<Call> start(const App& app, const std::string& name, Json args = Json::object()) {
    auto call = std::make_shared<Call>();
    tavro::desktop::Invoke inv;
    inv.command = name;
    inv.payload = std::move(args);
    inv.webview = {app, "main", "main"};
    inv.resolver = tavro::desktop::Resolver([call](tavro::desktop::Resolver::Answer a) {
        std::lock_guard lock(call->mutex);
        using K = tavro::desktop::Resolver::Answer::Kind;
        call->answer = a.kind == K::Value ? Json{{"ok", a.value}} : Json{{"error", a.value}};
    });
    EXPECT_TRUE(tavro::dispatch(tavro::command_table(), inv)) << name;
    return call;
}

Json state_json(bool clickable, ov::Corner anchor, float dx, float dy) {
    ov::OverlayState s;
    s.in_call = true;
    ov::OverlayParticipant ada;
    ada.name = "Ada";
    ada.level = 0.5f;
    ada.is_self = true;
    ada.speaking = true;
    s.participants.push_back(ada);
    s.settings.clickable = clickable;
    s.settings.placement = {anchor, dx, dy};
    return *tavro::json::parse(ov::serialize_overlay_line(s));
}

}  // namespace

TEST(OverlayGui, ATransparentTopmostWindowThatClicksPassThroughPlacedAndDestroyed) {
    std::filesystem::path home = tavro::testing::fresh_home("tavro-overlay-gui");
    unsetenv("WAYLAND_DISPLAY");
    Below below;
    ASSERT_TRUE(below.ok());

    auto builder = tavro::make_builder(true);
    builder.args({"tavro-desktop"});
    tavro::desktop::Context ctx = tavro::build_desktop_context();
    ctx.ephemeral_web_data = true;
    auto built = builder.build(std::move(ctx));
    ASSERT_TRUE(built.has_value()) << built.error();
    App a = *built;

    std::shared_ptr<Call> show, publish, placed;
    std::string xid;  // the overlay's X window id
    std::pair<int, int> centre;
    auto window = [&] { return a.get_window("voice-overlay"); };
    auto interactive = [&] {
        auto flag = a.state<tavro::voice::OverlayInteractive>();
        return flag && flag->value.load();
    };
    auto find_xid = [&] {
        auto out = run("xdotool search --onlyvisible --name '^Tavro Drop$' 2>/dev/null");
        if (!out || out->empty()) return false;
        xid = out->substr(0, out->find('\n'));
        return true;
    };
    auto geometry =
        [&]() -> std::optional<std::pair<tavro::desktop::Point, tavro::desktop::Extent>> {
        auto w = window();
        if (!w) return std::nullopt;
        auto p = w->outer_position();
        auto s = w->outer_size();
        if (!p || !s) return std::nullopt;
        return std::make_pair(*p, *s);
    };
    bool finished = false;
    Script script;
    script.steps = {
        {[&] { return a.state<tavro::voice::OverlayHub>() != nullptr; },
         [&] { show = start(a, "voice_overlay_show"); }},
        {[&] { return show->done(); },
         [&] {
             ASSERT_EQ(show->get(), (Json{{"ok", nullptr}}));
             ASSERT_TRUE(window());
             EXPECT_FALSE(*window()->is_visible()) << "hidden until a frame shows it";
             publish = start(a, "voice_overlay_publish",
                             Json{{"state", state_json(false, ov::Corner::TopLeft, 0.25f, 0.25f)}});
         }},
        // Shown by the frame, and the pointer loop has run once (pass-through: not clickable).
        {[&] { return publish->done() && find_xid() && geometry(); },
         [&] {
             ASSERT_EQ(publish->get(), (Json{{"ok", nullptr}}));
             EXPECT_FALSE(interactive());
             auto props = run("xprop -id " + xid);
             ASSERT_TRUE(props);
             EXPECT_NE(props->find("_NET_WM_STATE_ABOVE"), std::string::npos) << *props;
             EXPECT_NE(props->find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << *props;
             // Motif hints: flags 2 (decorations given), decorations 0.
             EXPECT_NE(props->find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"),
                       std::string::npos)
                 << *props;
             auto info = run("xwininfo -id " + xid);
             ASSERT_TRUE(info);
             EXPECT_NE(info->find("Depth: 32"), std::string::npos) << "an alpha visual: " << *info;
             auto g = *geometry();
             // Top-left corner, a quarter of the 1280 x 1024 screen in (to the pixel).
             EXPECT_NEAR(g.first.x, 320, 1);
             EXPECT_NEAR(g.first.y, 256, 1);
             centre = {g.first.x + static_cast<int>(g.second.width) / 2,
                       g.first.y + static_cast<int>(g.second.height) / 2};
             ASSERT_EQ(std::system(("xdotool mousemove " + std::to_string(centre.first) + " " +
                                    std::to_string(centre.second) + " click 1")
                                       .c_str()),
                       0);
         }},
        {[&] { return !below.clicks().empty(); },
         [&] {
             EXPECT_EQ(below.clicks().front(), centre) << "the click passed through";
             publish = start(a, "voice_overlay_publish",
                             Json{{"state", state_json(true, ov::Corner::TopLeft, 0.25f, 0.25f)}});
         }},
        // Clickable with the pointer over it: it takes the mouse.
        {[&] { return publish->done() && interactive(); },
         [&] { ASSERT_EQ(std::system("xdotool click 1 mousemove 5 5 click 1"), 0); }},
        {[&] { return below.clicks().size() >= 2; },
         [&] {
             EXPECT_EQ(below.clicks(), (std::vector<std::pair<int, int>>{centre, {5, 5}}))
                 << "the click on the window did not pass through";
             placed = start(a, "voice_overlay_placed");
         }},
        {[&] { return placed->done(); },
         [&] {
             Json p = placed->get();
             ASSERT_TRUE(p.contains("ok")) << p;
             EXPECT_EQ(p["ok"]["placement"]["anchor"], "top_left");
             EXPECT_NEAR(p["ok"]["placement"]["dx"].get<double>(), 0.25, 1.0 / 1280);
             EXPECT_NEAR(p["ok"]["placement"]["dy"].get<double>(), 0.25, 1.0 / 1024);
             // Dragged to the corner: the margins snap to the defaults.
             ASSERT_EQ(std::system(("xdotool windowmove " + xid + " 1260 1010").c_str()), 0);
         }},
        // A move of the window's own still in flight (from the last frame's layout) can land
        // after ours under load: the drag is repeated each second until it holds.
        {[&, ticks = 0]() mutable {
             auto g = geometry();
             if (g && g->first.x == 1260 && g->first.y == 1010) return true;
             if (++ticks % 50 == 0)
                 (void)std::system(("xdotool windowmove " + xid + " 1260 1010").c_str());
             return false;
         },
         [&] { placed = start(a, "voice_overlay_placed"); }},
        {[&] { return placed->done(); },
         [&] {
             Json p = placed->get();
             ASSERT_TRUE(p.contains("ok")) << p;
             EXPECT_EQ(p["ok"]["placement"],
                       (Json{{"anchor", "bottom_right"}, {"dx", 0.0125}, {"dy", 0.022}}));
             EXPECT_TRUE(p["ok"]["monitor"].is_string());
             show = start(a, "voice_overlay_hide");
         }},
        {[&] { return show->done() && !window() && !find_xid(); },
         [&] {
             EXPECT_EQ(show->get(), (Json{{"ok", nullptr}}));
             finished = true;
             (void)a.exit(0);
         }},
    };
    g_timeout_add(20, &Script::tick, &script);
    g_timeout_add_seconds(
        150,
        [](gpointer p) -> gboolean {
            ADD_FAILURE() << "timed out";
            (void)static_cast<App*>(p)->exit(1);
            return G_SOURCE_REMOVE;
        },
        &a);
    EXPECT_EQ(a.run(), 0);
    EXPECT_TRUE(finished) << "stopped at step " << script.next;
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

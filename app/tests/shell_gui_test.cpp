// The assembled application on the real GTK/WebKit backend with the embedded
// UI: a panel asked to close tells the page in "main", and closing "main"
// destroys every other window and ends the event loop.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "gui_script.hpp"
#include "tavro/app_context.hpp"
#include "tavro/context/context.hpp"
#include "tavro/logging.hpp"
#include "tavro/shell.hpp"

using tavro::desktop::App;

using tavro::testing::exit_on_timeout;
using tavro::testing::Script;

namespace {

bool has_line(const std::string& text) {
    for (const auto& l : tavro::logging::recent_log_lines()) {
        if (l.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

TEST(ShellGui, PanelCloseReachesMainAndClosingMainEndsTheApplication) {
    std::filesystem::path home = tavro::testing::fresh_home("tavro-shell-gui");

    auto builder = tavro::make_builder(true);
    builder.args({"tavro-desktop"});
    tavro::desktop::Context ctx = tavro::build_desktop_context();
    ctx.ephemeral_web_data = true;
    auto app = builder.build(std::move(ctx));
    ASSERT_TRUE(app.has_value()) << app.error();
    App a = *app;

    // The product's icon is GTK's default window icon, pixel for pixel.
    {
        const tavro::context::Icon icon = tavro::context::default_window_icon();
        GList* icons = gtk_window_get_default_icon_list();
        ASSERT_EQ(g_list_length(icons), 1u);
        auto* pixbuf = static_cast<GdkPixbuf*>(icons->data);
        EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), static_cast<int>(icon.width));
        EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), static_cast<int>(icon.height));
        EXPECT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 4);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        const guint8* px = gdk_pixbuf_read_pixels(pixbuf);
        bool same = true;
        for (std::uint32_t y = 0; y < icon.height; ++y) {
            same = same && std::equal(icon.rgba.begin() + y * icon.width * 4,
                                      icon.rgba.begin() + (y + 1) * icon.width * 4,
                                      px + std::size_t(y) * std::size_t(stride));
        }
        EXPECT_TRUE(same);
        g_list_free(icons);
    }

    auto open_panel = [a](const char* label) {
        tavro::desktop::WindowSettings s;
        s.label = label;
        s.visible = true;
        ASSERT_TRUE(a.create_window(s).has_value());
    };
    bool main_closed = false;
    Script script;
    script.steps = {
        {[] { return has_line("ui ready in main"); }, [&] { open_panel("panel-notes__7"); }},
        {[] { return has_line("ui ready in panel-notes__7"); },
         [&] { ASSERT_TRUE(a.get_window("panel-notes__7")->close()); }},
        {[] { return has_line("event panel:close {\"instanceId\":\"7\"}"); },
         [&] {
             EXPECT_FALSE(a.get_window("panel-notes__7")) << "the panel closed";
             open_panel("panel-x__8");
             open_panel("voice-overlay");
         }},
        {[] { return has_line("ui ready in voice-overlay"); },
         [&] {
             main_closed = true;
             ASSERT_TRUE(a.get_window("main")->close());
         }},
    };
    g_timeout_add(20, &Script::tick, &script);
    exit_on_timeout(40, a);

    EXPECT_EQ(a.run(), 0);
    EXPECT_TRUE(main_closed);
    EXPECT_TRUE(a.webview_windows().empty());
    EXPECT_FALSE(has_line("panel:close {\"instanceId\":\"8\"}"))
        << "destroyed windows send no panel:close";
    EXPECT_TRUE(std::filesystem::exists(home / ".local/share/com.tavro.desktop/tavro.log"));
    // The web process may still be writing its caches there: the clean-up is best effort.
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

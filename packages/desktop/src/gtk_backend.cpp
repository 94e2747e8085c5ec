// GTK 3 + WebKitGTK 4.1 backend.
//
// The JS bridge: a user script in an isolated script world, injected into the
// top frame only, is the one holder of the native message handler. It accepts
// requests only when its own document has the application's origin, and talks
// to the page's main world through DOM events on the top document, which
// cross-origin frames cannot reach. Page scripts cannot see that world, so
// they cannot forge its messages; the native side checks the web view's URI
// again on receipt.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef TAVRO_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <base/log.hpp>
#include <base/sat_cast.hpp>

#include "core.hpp"
#include "desktop/navigation.hpp"
#include "desktop/plugins.hpp"
#include "desktop/renderer.hpp"
#include "packed_scripts.hpp"

namespace tavro::desktop {

// The process-wide default icon of GTK windows (defined with the image helpers below).
std::expected<void, std::string> pixbuf_set_default_icon(const RgbaImage& icon);

namespace {

// This world name ties three places together: create_window injects the bridge script into it and
// registers the message handler in it, and deliver runs its script there. If one of them used
// another name, the bridge script, its handler and its delivery function would no longer see each
// other.
constexpr const char* kWorld = "tavro-bridge";
// The handler name goes into the isolated script as HANDLER and into the signal detail, which
// becomes "script-message-received::tavro". Both have to match the registered name, or messages
// are posted and on_message does not run.
constexpr const char* kHandler = "tavro";

// Quotes and backslashes are escaped by the JSON writer, so the text a"b becomes "a\"b" and cannot
// end the surrounding script literal early. The replace handler swaps invalid UTF-8 for the
// replacement character, where the default handler would throw.
std::string js_string(const std::string& text) {
    // A JSON string literal is a valid JS string literal (U+2028/9 are legal since ES2019).
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The state of one window, kept by value in windows_ under its label. The struct holds its own
// references to ucm, css and accel, and on_destroy gives them back; the window, box, web view,
// menu bar and notice belong to the GTK widget tree and are not unreferenced here. It has no
// destructor that releases anything, so erasing an entry without the steps in on_destroy would
// leak.
struct GtkWin {
    GtkWidget* window = nullptr;
    WebKitWebView* webview = nullptr;
    WebKitUserContentManager* ucm = nullptr;
    GtkCssProvider* css = nullptr;
    bool transparent = false;
    // GTK gets no call for these two in create_window; they are remembered so that window_info can
    // report the settings.
    bool maximizable = true;
    bool minimizable = true;
    bool always_on_top = false;
    // Our own record of the inspector's state, which toggle_inspector relies on to choose between
    // show and close. on_inspector_closed resets it when the inspector is closed from its own
    // window.
    bool inspector_open = false;
    GtkWidget* box = nullptr;     // holds the menu bar (when set) above the web view
    GtkWidget* notice = nullptr;  // shown in place of the web view while set
    GtkWidget* menubar = nullptr;
    // The model outlives the widgets built from it: build_menubar destroys and rebuilds the bar
    // from here whenever menus_changed is called. A null model means that the window has no bar.
    std::shared_ptr<MenuNode> menubar_model;
    GtkAccelGroup* accel = nullptr;
    GtkWidget* popup = nullptr;  // the last pop-up menu (weak)
    // Channel byte messages the page has been told of and not fetched yet, by token.
    std::map<std::uint64_t, Bytes> blobs;
};

// Byte messages wait at most this many at a time per page; a page that stops fetching
// loses the oldest.
constexpr std::size_t kMaxPendingBlobs = 64;
// Where the page fetches them: <origin>/__channel/<token>.
constexpr std::string_view kBlobPath = "/__channel/";

// Owned by the "activate" connection of one menu item and deleted with it. The node is held
// weakly, so a widget does not keep a replaced menu model alive; on_menu_item drops the click when
// the node is gone.
struct MenuItemData {
    class GtkBackend* backend;
    std::string label;
    std::weak_ptr<MenuNode> node;
};

std::int32_t to_i32(double v) {
    return sat_cast<std::int32_t>(v);
}
std::uint32_t to_u32(double v) {
    return sat_cast<std::uint32_t>(v);
}
// GDK reports positions and sizes in logical pixels, while the rest of the backend hands out
// physical ones. The product is formed in double, so a large coordinate times the scale cannot
// overflow int before the conversion. A point at 100, 50 on a scale of 2 becomes 200, 100.
Point physical_point(int x, int y, int scale) {
    return Point{to_i32(double(x) * scale), to_i32(double(y) * scale)};
}
Extent physical_extent(int w, int h, int scale) {
    return Extent{to_u32(double(w) * scale), to_u32(double(h) * scale)};
}

// The caller decides which monitor is primary, because GDK may name none. Geometry and work area
// are both scaled with this monitor's own factor: 1920 by 1080 logical pixels at scale 2 are
// reported as 3840 by 2160. A monitor without a model string gets an empty name.
MonitorInfo monitor_info(GdkMonitor* m, bool primary) {
    MonitorInfo out;
    int scale = gdk_monitor_get_scale_factor(m);
    GdkRectangle g{}, wa{};
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    const char* model = gdk_monitor_get_model(m);
    out.name = model ? model : "";
    out.position = physical_point(g.x, g.y, scale);
    out.size = physical_extent(g.width, g.height, scale);
    out.work_position = physical_point(wa.x, wa.y, scale);
    out.work_size = physical_extent(wa.width, wa.height, scale);
    out.scale_factor = scale;
    out.primary = primary;
    return out;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// UserDir grows. The return after it serves values outside the enumeration.
GUserDirectory gtk_user_dir(UserDir dir) {
    switch (dir) {
        case UserDir::Desktop:
            return G_USER_DIRECTORY_DESKTOP;
        case UserDir::Documents:
            return G_USER_DIRECTORY_DOCUMENTS;
        case UserDir::Download:
            return G_USER_DIRECTORY_DOWNLOAD;
        case UserDir::Music:
            return G_USER_DIRECTORY_MUSIC;
        case UserDir::Pictures:
            return G_USER_DIRECTORY_PICTURES;
        case UserDir::PublicShare:
            return G_USER_DIRECTORY_PUBLIC_SHARE;
        case UserDir::Templates:
            return G_USER_DIRECTORY_TEMPLATES;
        case UserDir::Videos:
            return G_USER_DIRECTORY_VIDEOS;
    }
    return G_USER_DIRECTORY_DESKTOP;
}

class GtkBackend;

// Signal handlers get the window's label (or the tray's id) and not a pointer to its state, so
// they look the entry up again and do nothing harmful once it has been erased. One object is
// allocated per connection, because the closure's destroy function deletes it; sharing one between
// two connections would delete it twice.
struct SignalData {
    GtkBackend* backend;
    std::string label;
};

// One per button, deleted with the button's "clicked" connection. The callback is shared between
// the buttons and also with the copy that on_notice_button queues, so it is still there after the
// buttons have been destroyed.
struct NoticeButtonData {
    GtkBackend* backend;
    std::string label;
    std::size_t index;
    std::shared_ptr<NoticeChoice> chosen;
    GtkWidget* notice;  // the notice the button belongs to
};

// Maps the core's window, menu, tray and messaging requests onto GTK. init has to come first,
// since it stores the core, makes the web context and registers the page scheme; create_window
// builds on these, and run_loop then dispatches the signals. Handlers are static functions that
// find their window by label in windows_ and report to the core. Removal goes one way:
// destroy_window destroys the widget, and on_destroy releases the state and tells the core.
class GtkBackend : public Backend {
  public:
    explicit GtkBackend(bool ephemeral) : ephemeral_(ephemeral) {}
#ifdef TAVRO_HAVE_APPINDICATOR
    // The tray's look-outs call back into the backend.
    ~GtkBackend() override {
        // The watch and the timer carry a raw pointer to this backend and would call into a
        // destroyed object if they outlived it. Zero means that none is set.
        for (auto& [id, t] : trays_) {
            if (t.watch) g_bus_unwatch_name(t.watch);
            if (t.check) g_source_remove(t.check);
        }
    }
#endif

    std::expected<void, std::string> init(AppCore& core) override {
        core_ = &core;
        // on_main_thread compares with this id, so init has to be called on the thread that will
        // run the loop.
        main_thread_ = std::this_thread::get_id();
        // Unlike gtk_init, which ends the process when there is no display, the check variant
        // reports failure and lets the caller see an error.
        if (!gtk_init_check(nullptr, nullptr)) {
            return std::unexpected("failed to initialise GTK: cannot open the display");
        }
        // An ephemeral context keeps website data in memory and writes none to disk. Windows share
        // this one context, so the choice holds for the whole backend.
        web_context_ = ephemeral_ ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
        // A software GL renderer (no GPU) makes composited drawing repaint whole layers on
        // the processor: web views then draw without compositing.
        if (auto renderer = query_gl_renderer()) {
            // Read later by create_window for each new view. When no renderer can be queried the
            // flag stays false and WebKit's own acceleration policy applies. The name is cut to
            // 200 bytes for the log.
            software_gl_ = is_software_gl_renderer(*renderer);
            TAVRO_INFO("platform_desktop::web_view", "web views: GL renderer {}{}",
                       renderer->substr(0, 200),
                       software_gl_ ? ", drawn in software: compositing off" : "");
        }
        const Context& ctx = core_context(core);
        WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context_);
        // Secure keeps requests to the page scheme from counting as mixed content, and
        // CORS-enabled lets pages make cross-origin style requests to it, such as fetch. Both are
        // set before the first window loads a page.
        webkit_security_manager_register_uri_scheme_as_secure(sec, ctx.page_scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, ctx.page_scheme.c_str());
        // The backend itself is the user data and no destroy function is given, so this object has
        // to live as long as the context can still deliver requests to on_scheme.
        webkit_web_context_register_uri_scheme(web_context_, ctx.page_scheme.c_str(),
                                               &GtkBackend::on_scheme, this, nullptr);
        return {};
    }

    std::expected<void, std::string> create_window(const WindowSettings& s,
                                                   const std::string& url) override {
        // The label is the key of windows_ and is baked into the signal data. A second window
        // under the same label would overwrite the first one's entry, leaving its widgets and
        // references with nobody to release them.
        if (windows_.contains(s.label))
            return std::unexpected(fmt::format("window `{}` exists", s.label));
        const Context& ctx = core_context(*core_);
        // The bridge's two scripts: its isolated world's and the page's main world's.
        auto isolated = filled_script("bridge_world.js",
                                      {{"ORIGIN", js_string(ctx.origin())}, {"HANDLER", kHandler}});
        // Both scripts are filled before the first GTK object is made, so these two early returns
        // leave nothing to undo.
        if (!isolated) return std::unexpected(isolated.error());
        auto main_script = bridge_page_script(*core_, s.label);
        if (!main_script) return std::unexpected(main_script.error());
        GtkWin w;
        w.transparent = s.transparent;
        w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(w.window), s.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(w.window), static_cast<int>(s.width),
                                    static_cast<int>(s.height));
        // One bound may be missing: a minimum width of 400 with no height gives 400 by 0, and a
        // zero leaves that direction unbounded.
        if (s.min_width || s.min_height) {
            GdkGeometry g{};
            g.min_width = static_cast<int>(s.min_width.value_or(0));
            g.min_height = static_cast<int>(s.min_height.value_or(0));
            gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &g, GDK_HINT_MIN_SIZE);
        }
        // A position needs both coordinates. When it is complete it also wins over centring, which
        // is skipped further down for the same condition.
        if (s.x && s.y)
            gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(*s.x), static_cast<int>(*s.y));
        gtk_window_set_decorated(GTK_WINDOW(w.window), s.decorations);
        gtk_window_set_resizable(GTK_WINDOW(w.window), s.resizable);
        gtk_window_set_accept_focus(GTK_WINDOW(w.window), s.focus);
        gtk_window_set_deletable(GTK_WINDOW(w.window), s.closable);
        gtk_window_set_keep_above(GTK_WINDOW(w.window), s.always_on_top);
        gtk_window_set_focus_on_map(GTK_WINDOW(w.window), s.focused);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.window), s.skip_taskbar);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(w.window), s.skip_taskbar);
        w.maximizable = s.maximizable;
        w.minimizable = s.minimizable;
        w.always_on_top = s.always_on_top;
        // Called before the window is shown; GTK remembers the request and applies it when the
        // window is mapped.
        if (s.maximized) gtk_window_maximize(GTK_WINDOW(w.window));
        if (s.fullscreen) gtk_window_fullscreen(GTK_WINDOW(w.window));
        if (s.center && !(s.x && s.y))
            gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
        // Transparency needs an alpha visual, which has to be chosen before the window is
        // realized, and app-paintable, which stops GTK from filling the background itself. The web
        // view's own background is cleared separately below; without that the page area would stay
        // opaque. On a screen with no alpha visual the default visual is kept.
        if (s.transparent) {
            GdkScreen* screen = gtk_widget_get_screen(w.window);
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
                gtk_widget_set_visual(w.window, visual);
            gtk_widget_set_app_paintable(w.window, TRUE);
        }

        // The manager has to carry both scripts before the view loads its first document, since
        // they are injected at document start. This reference is kept in w.ucm until on_destroy.
        w.ucm = webkit_user_content_manager_new();
        WebKitUserScript* iso = webkit_user_script_new_for_world(
            isolated->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
        webkit_user_content_manager_add_script(w.ucm, iso);
        // The manager holds its own reference to the script, so ours can go at once.
        webkit_user_script_unref(iso);
        WebKitUserScript* ms =
            webkit_user_script_new(main_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w.ucm, ms);
        webkit_user_script_unref(ms);
        // Registration names the isolated world, so the handler object exists there and is absent
        // from the page's main world.
        webkit_user_content_manager_register_script_message_handler_in_world(w.ucm, kHandler,
                                                                             kWorld);
        // From here on each connection gets its own SignalData, and the lambda passed as destroy
        // function deletes it when the closure goes away. That happens with the emitting object,
        // so on_destroy has no signal data to free.
        auto* data = new SignalData{this, s.label};
        std::string signal = fmt::format("script-message-received::{}", kHandler);
        g_signal_connect_data(
            w.ucm, signal.c_str(), G_CALLBACK(&GtkBackend::on_message), data,
            [](gpointer d, GClosure*) { delete static_cast<SignalData*>(d); }, GConnectFlags(0));

        // The web context and the content manager can be set on a web view only while it is being
        // constructed, so both are passed as properties here.
        w.webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                 "user-content-manager", w.ucm, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(w.webview);
        webkit_settings_set_enable_developer_extras(settings, TRUE);
        webkit_settings_set_enable_javascript(settings, TRUE);
        // Set before the first load, so that a machine drawing GL in software does not start with
        // composited layers.
        if (software_gl_) {
            webkit_settings_set_hardware_acceleration_policy(
                settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        }
        if (s.transparent) {
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(w.webview, &clear);
        }
        w.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        // The web view is packed from the end and takes the spare room. The menu bar and a notice
        // are packed from the start later, which puts them above it whatever order they arrive in.
        gtk_box_pack_end(GTK_BOX(w.box), GTK_WIDGET(w.webview), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(w.window), w.box);
        gtk_widget_show(w.box);
        // The group is empty until build_menubar fills it with the bar's shortcuts. The window
        // holds a reference too; ours is released in on_destroy.
        w.accel = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(w.window), w.accel);

        auto* d2 = new SignalData{this, s.label};
        g_signal_connect_data(
            w.window, "delete-event", G_CALLBACK(&GtkBackend::on_delete), d2,
            [](gpointer d, GClosure*) { delete static_cast<SignalData*>(d); }, GConnectFlags(0));
        auto* d3 = new SignalData{this, s.label};
        g_signal_connect_data(
            w.window, "destroy", G_CALLBACK(&GtkBackend::on_destroy), d3,
            [](gpointer d, GClosure*) { delete static_cast<SignalData*>(d); }, GConnectFlags(0));

        auto* d4 = new SignalData{this, s.label};
        g_signal_connect_data(
            webkit_web_view_get_inspector(w.webview), "closed",
            G_CALLBACK(&GtkBackend::on_inspector_closed), d4,
            [](gpointer d, GClosure*) { delete static_cast<SignalData*>(d); }, GConnectFlags(0));

        auto* d5 = new SignalData{this, s.label};
        g_signal_connect_data(
            w.webview, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy), d5,
            [](gpointer d, GClosure*) { delete static_cast<SignalData*>(d); }, GConnectFlags(0));
        auto* d6 = new SignalData{this, s.label};
        g_signal_connect_data(
            w.webview, "load-failed", G_CALLBACK(&GtkBackend::on_load_failed), d6,
            [](gpointer d, GClosure*) { delete static_cast<SignalData*>(d); }, GConnectFlags(0));
        auto* d7 = new SignalData{this, s.label};
        g_signal_connect_data(
            w.webview, "load-changed", G_CALLBACK(&GtkBackend::on_load_changed), d7,
            [](gpointer d, GClosure*) { delete static_cast<SignalData*>(d); }, GConnectFlags(0));

        auto* d8 = new SignalData{this, s.label};
        g_signal_connect_data(
            w.webview, "web-process-terminated", G_CALLBACK(&GtkBackend::on_web_process_terminated),
            d8, [](gpointer d, GClosure*) { delete static_cast<SignalData*>(d); },
            GConnectFlags(0));

        // The entry must exist before the load starts: on_load_changed finds its window here by
        // label, and serve_blob finds the requesting view. The struct is copied into the map, so
        // changes to the local w after this line would be lost.
        windows_[s.label] = w;
        webkit_web_view_load_uri(w.webview, url.c_str());
        // The box and the web view are shown already, so the window's own visibility is the one
        // thing left to decide, and set_visible needs to show or hide nothing else.
        gtk_widget_show(GTK_WIDGET(w.webview));
        if (s.visible) gtk_widget_show(w.window);
        return {};
    }

    std::expected<void, std::string> destroy_window(const std::string& label) override {
        auto it = windows_.find(label);
        if (it == windows_.end())
            return std::unexpected(fmt::format("window `{}` not found", label));
        // The entry is erased while this call runs, so the iterator must not be used after it.
        gtk_widget_destroy(it->second.window);  // "destroy" does the bookkeeping
        return {};
    }

    // Goes the way of the title bar's close button: GTK emits "delete-event", on_delete reports
    // CloseRequested, and the core decides. Success here means that closing was asked for, not
    // that the window is gone. destroy_window is the unconditional way.
    std::expected<void, std::string> request_close(const std::string& label) override {
        auto* w = find(label);
        if (!w) return std::unexpected(fmt::format("window `{}` not found", label));
        gtk_window_close(GTK_WINDOW(w->window));
        return {};
    }

    // Sets either the web view's background or the window's. With no colour the web view goes back
    // to clear if the window was made transparent and to white otherwise. The window's colour is a
    // small style sheet on its own style context.
    std::expected<void, std::string> set_background(const std::string& label, std::optional<Rgba> c,
                                                    bool webview) override {
        auto* w = find(label);
        if (!w) return std::unexpected(fmt::format("window `{}` not found", label));
        if (webview) {
            // Channels are bytes, and GdkRGBA wants fractions: an alpha of 128 becomes about
            // 0.502.
            GdkRGBA rgba = c ? GdkRGBA{c->r / 255.0, c->g / 255.0, c->b / 255.0, c->a / 255.0}
                             : (w->transparent ? GdkRGBA{0, 0, 0, 0} : GdkRGBA{1, 1, 1, 1});
            webkit_web_view_set_background_color(w->webview, &rgba);
            return {};
        }
        GtkStyleContext* style = gtk_widget_get_style_context(w->window);
        // The previous provider is taken off first; otherwise one provider would pile up per
        // colour change. With no new colour the removal alone brings back the theme's background.
        if (w->css) {
            gtk_style_context_remove_provider(style, GTK_STYLE_PROVIDER(w->css));
            g_object_unref(w->css);
            w->css = nullptr;
        }
        if (c) {
            w->css = gtk_css_provider_new();
            // In CSS the colour channels stay 0 to 255 while alpha is a fraction, so red at half
            // strength reads rgba(255,0,0,0.50...).
            std::string css = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", c->r,
                                          c->g, c->b, c->a / 255.0);
            if (!gtk_css_provider_load_from_data(w->css, css.c_str(), -1, nullptr)) {
                return std::unexpected("the background colour could not be applied");
            }
            gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(w->css),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        }
        gtk_widget_queue_draw(w->window);
        return {};
    }

    std::expected<void, std::string> unminimize(const std::string& label) override {
        return with(label, [](GtkWin& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
    }
    std::expected<void, std::string> minimize(const std::string& label) override {
        return with(label, [](GtkWin& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
    }
    std::expected<void, std::string> focus(const std::string& label) override {
        return with(label, [](GtkWin& w) { gtk_window_present(GTK_WINDOW(w.window)); });
    }
    std::expected<void, std::string> set_visible(const std::string& label, bool visible) override {
        return with(label, [visible](GtkWin& w) {
            if (visible) {
                gtk_widget_show(w.window);
            } else {
                gtk_widget_hide(w.window);
            }
        });
    }
    std::expected<bool, std::string> is_visible(const std::string& label) override {
        auto* w = find(label);
        if (!w) return std::unexpected(fmt::format("window `{}` not found", label));
        return gtk_widget_get_visible(w->window) != FALSE;
    }
    // The flag is set by hand because the inspector is opened from code here; without it the next
    // toggle_inspector would show it again in place of closing it.
    std::expected<void, std::string> open_inspector(const std::string& label) override {
        return with(label, [](GtkWin& w) {
            webkit_web_inspector_show(webkit_web_view_get_inspector(w.webview));
            w.inspector_open = true;
        });
    }
    std::expected<void, std::string> reload(const std::string& label) override {
        return with(label, [](GtkWin& w) { webkit_web_view_reload(w.webview); });
    }
    // Hides the web view and puts a heading, a text and a row of buttons in its place. The view is
    // hidden and not destroyed, so the page's state is kept. The notice stays until a button is
    // clicked, when on_notice_button removes it, or until another notice replaces it.
    std::expected<void, std::string> show_notice(const std::string& label,
                                                 const WindowNotice& notice,
                                                 NoticeChoice chosen) override {
        auto* w = find(label);
        if (!w) return std::unexpected(fmt::format("window `{}` not found", label));
        // A second notice replaces the first. Clicks already queued for the old one are dropped by
        // on_notice_button, which compares the notice they belong to with the current one.
        if (w->notice) gtk_widget_destroy(w->notice);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        gtk_widget_set_name(box, "tavro-notice");
        gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
        gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
        gtk_container_set_border_width(GTK_CONTAINER(box), 24);
        GtkWidget* heading = gtk_label_new(nullptr);
        // The heading is shown through markup, so it has to be escaped: a plain ampersand in it
        // would otherwise make the markup invalid. The text below goes into an ordinary label and
        // needs no escaping.
        gchar* markup = g_markup_printf_escaped("<big><b>%s</b></big>", notice.heading.c_str());
        gtk_label_set_markup(GTK_LABEL(heading), markup);
        g_free(markup);
        gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
        GtkWidget* text = gtk_label_new(notice.text.c_str());
        gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
        gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
        gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
        GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
        gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_CENTER);
        gtk_box_set_spacing(GTK_BOX(buttons), 12);
        // The callback is moved into one shared object, so a copy with its captured state is not
        // needed for each button.
        auto shared = std::make_shared<NoticeChoice>(std::move(chosen));
        for (std::size_t i = 0; i < notice.buttons.size(); ++i) {
            GtkWidget* b = gtk_button_new_with_label(notice.buttons[i].c_str());
            // The index is the button's position in notice.buttons, and that number is what the
            // callback receives: the second button reports 1.
            auto* d = new NoticeButtonData{this, label, i, shared, box};
            g_signal_connect_data(
                b, "clicked", G_CALLBACK(&GtkBackend::on_notice_button), d,
                [](gpointer p, GClosure*) { delete static_cast<NoticeButtonData*>(p); },
                GConnectFlags(0));
            gtk_container_add(GTK_CONTAINER(buttons), b);
        }
        gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
        gtk_widget_hide(GTK_WIDGET(w->webview));
        gtk_box_pack_start(GTK_BOX(w->box), box, TRUE, TRUE, 0);
        gtk_widget_show_all(box);
        w->notice = box;
        return {};
    }
    std::expected<void, std::string> set_title(const std::string& label,
                                               const std::string& title) override {
        return with(label, [&title](GtkWin& w) {
            gtk_window_set_title(GTK_WINDOW(w.window), title.c_str());
        });
    }
    std::expected<void, std::string> toggle_inspector(const std::string& label) override {
        return with(label, [](GtkWin& w) {
            WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.webview);
            if (w.inspector_open) {
                webkit_web_inspector_close(inspector);
                w.inspector_open = false;
            } else {
                webkit_web_inspector_show(inspector);
                w.inspector_open = true;
            }
        });
    }

    // Collects the window's state in physical pixels. Before the window is realized there is no
    // GdkWindow, so inner and outer geometry both come from GTK's own position and size, and the
    // minimized and fullscreen flags read false. Once it is realized, GDK supplies the real client
    // origin and the frame.
    std::expected<WindowInfo, std::string> window_info(const std::string& label) override {
        auto* w = find(label);
        if (!w) return std::unexpected(fmt::format("window `{}` not found", label));
        GtkWindow* win = GTK_WINDOW(w->window);
        WindowInfo info;
        const char* title = gtk_window_get_title(win);
        info.title = title ? title : "";
        int scale = gtk_widget_get_scale_factor(w->window);
        info.scale_factor = scale;
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(win, &x, &y);
        gtk_window_get_size(win, &width, &height);
        info.outer_position = info.inner_position = physical_point(x, y, scale);
        info.outer_size = info.inner_size = physical_extent(width, height, scale);
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
        // The client area's origin and the frame's extents differ by the decorations. With a frame
        // at y 100 and a title bar 30 high, the outer position is 100 and the inner one 130,
        // before scaling.
        if (gdk) {
            int ox = 0, oy = 0;
            gdk_window_get_origin(gdk, &ox, &oy);
            info.inner_position = physical_point(ox, oy, scale);
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk, &frame);
            info.outer_position = physical_point(frame.x, frame.y, scale);
            info.outer_size = physical_extent(frame.width, frame.height, scale);
        }
        GtkAllocation a{};
        gtk_widget_get_allocation(GTK_WIDGET(w->webview), &a);
        // A widget that has not been laid out has an allocation of 1 by 1, which must not be
        // reported as the view's size.
        if (a.width > 1 && a.height > 1) {
            info.webview_position = physical_point(a.x, a.y, scale);
            info.webview_size = physical_extent(a.width, a.height, scale);
        } else {
            info.webview_size = info.inner_size;  // not laid out yet: it fills the window
        }
        info.visible = gtk_widget_get_visible(w->window) != FALSE;
        info.focused = gtk_window_has_toplevel_focus(win) != FALSE;
        info.maximized = gtk_window_is_maximized(win) != FALSE;
        info.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        info.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        info.decorated = gtk_window_get_decorated(win) != FALSE;
        info.resizable = gtk_window_get_resizable(win) != FALSE;
        info.closable = gtk_window_get_deletable(win) != FALSE;
        info.maximizable = w->maximizable;
        info.minimizable = w->minimizable;
        // The window manager can raise a window above others on its own, so its state counts
        // beside the setting remembered from creation.
        info.always_on_top = w->always_on_top || (state & GDK_WINDOW_STATE_ABOVE) != 0;
        info.enabled = gtk_widget_get_sensitive(w->window) != FALSE;
        GdkDisplay* display = gtk_widget_get_display(w->window);
        // An unrealized window has no GdkWindow to ask about, so the monitor under its centre is
        // taken: position 100 and width 800 give x 500.
        GdkMonitor* monitor =
            gdk ? gdk_display_get_monitor_at_window(display, gdk)
                : gdk_display_get_monitor_at_point(display, x + width / 2, y + height / 2);
        // GDK answers with a pointer, while WindowInfo carries an index. The loop turns one into
        // the other, in the same order in which monitors lists them, so the index fits that list.
        // With no match info.monitor is left as it was.
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
            if (gdk_display_get_monitor(display, i) == monitor)
                info.monitor = static_cast<std::size_t>(i);
        }
        return info;
    }
    std::expected<void, std::string> set_decorations(const std::string& label, bool on) override {
        return with(label, [on](GtkWin& w) { gtk_window_set_decorated(GTK_WINDOW(w.window), on); });
    }
    std::expected<void, std::string> set_fullscreen(const std::string& label, bool on) override {
        return with(label, [on](GtkWin& w) {
            if (on) {
                gtk_window_fullscreen(GTK_WINDOW(w.window));
            } else {
                gtk_window_unfullscreen(GTK_WINDOW(w.window));
            }
        });
    }
    std::expected<void, std::string> set_maximized(const std::string& label, bool on) override {
        return with(label, [on](GtkWin& w) {
            if (on) {
                gtk_window_maximize(GTK_WINDOW(w.window));
            } else {
                gtk_window_unmaximize(GTK_WINDOW(w.window));
            }
        });
    }
    std::expected<void, std::string> move_to(const std::string& label, WindowVector p) override {
        return with(label, [p](GtkWin& w) {
            // GTK positions windows in logical pixels. A physical vector is divided by the
            // window's scale, so 300 at scale 2 becomes 150; a logical one is divided by 1.
            double scale = p.physical ? gtk_widget_get_scale_factor(w.window) : 1;
            gtk_window_move(GTK_WINDOW(w.window), to_i32(p.a / scale), to_i32(p.b / scale));
        });
    }
    // Converts to logical pixels, caps and then checks: 1600 by 1200 physical at scale 2 resizes
    // to 800 by 600, and 0.4 becomes 0 and is refused. This needs an error of its own, which is
    // why it does not go through with.
    std::expected<void, std::string> resize_to(const std::string& label, WindowVector s) override {
        auto* w = find(label);
        if (!w) return std::unexpected(fmt::format("window `{}` not found", label));
        double scale = s.physical ? gtk_widget_get_scale_factor(w->window) : 1;
        // The cap comes before the cast, because an unsigned 32-bit value above the range of int
        // would not survive it. 100000 is cut to 65535.
        auto width = static_cast<int>(std::min<double>(to_u32(s.a / scale), 65535));
        auto height = static_cast<int>(std::min<double>(to_u32(s.b / scale), 65535));
        if (width < 1 || height < 1)
            return std::unexpected("a window size must be at least one pixel");
        gtk_window_resize(GTK_WINDOW(w->window), width, height);
        return {};
    }
    std::expected<void, std::string> set_ignore_cursor_events(const std::string& label,
                                                              bool ignore) override {
        return with(label, [ignore](GtkWin& w) {
            // GTK keeps the widget's input shape and applies it again whenever the window
            // is realized, so it holds for a window that is not shown yet.
            if (ignore) {
                // An empty region means that no point of the window takes input, so the pointer
                // goes to what lies beneath. The null region in the other branch removes the
                // shape, which is different: the whole window takes input again.
                cairo_region_t* empty = cairo_region_create();
                gtk_widget_input_shape_combine_region(w.window, empty);
                cairo_region_destroy(empty);
            } else {
                gtk_widget_input_shape_combine_region(w.window, nullptr);
            }
        });
    }
    // Centres within the work area, which leaves out panels and docks. With a work area of 1920 by
    // 1050 starting at y 30 and a frame of 800 by 600, the window goes to x 560 and y 30 + 225 =
    // 255. A window larger than the area gets a negative offset and overhangs on both sides.
    std::expected<void, std::string> center(const std::string& label) override {
        auto* w = find(label);
        if (!w) return std::unexpected(fmt::format("window `{}` not found", label));
        GtkWindow* win = GTK_WINDOW(w->window);
        GdkDisplay* display = gtk_widget_get_display(w->window);
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(win, &x, &y);
        gtk_window_get_size(win, &width, &height);
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        GdkMonitor* monitor =
            gdk ? gdk_display_get_monitor_at_window(display, gdk)
                : gdk_display_get_monitor_at_point(display, x + width / 2, y + height / 2);
        if (!monitor) return std::unexpected("the window is on no monitor");
        GdkRectangle wa{};
        gdk_monitor_get_workarea(monitor, &wa);
        if (gdk) {
            // Centre the frame, decorations included.
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk, &frame);
            width = frame.width;
            height = frame.height;
        }
        gtk_window_move(win, wa.x + (wa.width - width) / 2, wa.y + (wa.height - height) / 2);
        return {};
    }
    std::expected<void, std::string> start_dragging(const std::string& label) override {
        auto* w = find(label);
        if (!w) return std::unexpected(fmt::format("window `{}` not found", label));
        // The move is handed to the window manager, which needs a window that is on screen.
        if (!gtk_widget_get_realized(w->window) || !gtk_widget_get_visible(w->window)) {
            return std::unexpected("the window is not shown");
        }
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return std::unexpected("there is no pointer to drag with");
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // The call comes from the page and not from a GTK button event, so the button and the
        // position have to be supplied: button 1, the pointer's present place and the current
        // time.
        gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
        return {};
    }

    std::expected<void, std::string> popup_menu(const std::string& label,
                                                std::shared_ptr<MenuNode> menu,
                                                std::optional<WindowVector> at) override {
        auto* w = find(label);
        if (!w) return std::unexpected(fmt::format("window `{}` not found", label));
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        if (!gdk || !gtk_widget_get_visible(w->window))
            return std::unexpected("the window is not shown");
        // The last menu is kept until the next one opens, since its items may still be needed
        // after it has closed. At most one is therefore alive per window.
        drop_popup(*w);
        GtkWidget* m = gtk_menu_new();
        // No accelerator group is passed: the shortcuts appear beside the items but are not
        // registered, so they do not compete with those of the menu bar.
        fill_menu(GTK_MENU_SHELL(m), *menu, label, nullptr);
        // Attaching ties the menu to this window, which gives it the window's screen and style and
        // lets it go when the window goes.
        gtk_menu_attach_to_widget(GTK_MENU(m), w->window, nullptr);
        w->popup = m;
        // If GTK destroys the menu on its own, the weak pointer sets w->popup to null, so
        // drop_popup does not touch a dead widget. GLib stores the address of the field, which is
        // sound because entries of a std::map do not move while they exist.
        g_object_add_weak_pointer(G_OBJECT(m), reinterpret_cast<gpointer*>(&w->popup));
        gtk_widget_show_all(m);
        if (at) {
            double scale = at->physical ? gtk_widget_get_scale_factor(w->window) : 1;
            // The point becomes a rectangle of one pixel in window coordinates, and both gravities
            // are north-west, so the menu's top left corner lands on it. Physical coordinates are
            // divided by the scale first.
            GdkRectangle r{to_i32(at->a / scale), to_i32(at->b / scale), 1, 1};
            gtk_menu_popup_at_rect(GTK_MENU(m), gdk, &r, GDK_GRAVITY_NORTH_WEST,
                                   GDK_GRAVITY_NORTH_WEST, nullptr);
        } else {
            gtk_menu_popup_at_pointer(GTK_MENU(m), nullptr);
        }
        return {};
    }
    std::expected<void, std::string> set_menubar(const std::string& label,
                                                 std::shared_ptr<MenuNode> menu) override {
        auto* w = find(label);
        if (!w) return std::unexpected(fmt::format("window `{}` not found", label));
        // Passing a null menu takes the bar away: build_menubar destroys the old one and stops
        // when there is no model.
        w->menubar_model = std::move(menu);
        build_menubar(label, *w);
        return {};
    }
    // GTK items are snapshots of the model taken in fill_menu, so a changed text, check mark or
    // enabled state shows up once the items are built again. Pop-up menus are not rebuilt, because
    // popup_menu builds a new one each time.
    void menus_changed() override {
        for (auto& [label, w] : windows_) {
            if (w.menubar_model) build_menubar(label, w);
        }
#ifdef TAVRO_HAVE_APPINDICATOR
        for (auto& [id, t] : trays_) {
            if (t.model) build_tray_menu(t);
        }
#endif
    }
    std::expected<void, std::string> editing_command(const std::string& label,
                                                     std::string_view command) override {
        auto* w = find(label);
        if (!w) return std::unexpected(fmt::format("window `{}` not found", label));
        // A string_view need not end in a null byte, which the C call requires.
        std::string c(command);
        webkit_web_view_execute_editing_command(w->webview, c.c_str());
        return {};
    }
    std::expected<void, std::string> show_about(const std::string& label) override {
        auto* w = find(label);
        if (!w) return std::unexpected(fmt::format("window `{}` not found", label));
        const Context& ctx = core_context(*core_);
        gtk_show_about_dialog(GTK_WINDOW(w->window), "program-name", ctx.product_name.c_str(),
                              "version", ctx.version.c_str(), nullptr);
        return {};
    }

#ifdef TAVRO_HAVE_APPINDICATOR
    // One tray icon and what it shows, kept to make its indicator again.
    struct GtkTray {
        AppIndicator* indicator = nullptr;
        // The tray's own reference, taken in build_tray_menu and given back by drop_menu.
        GtkWidget* menu = nullptr;
        std::shared_ptr<MenuNode> model;
        std::string label;
        std::optional<std::string> title;
        std::string icon_dir, icon_name;
        bool visible = true;
        guint watch = 0;  // our own look-out for the status-notifier watcher
        guint check = 0;  // the pending look at whether the item registered
        // Counts up and is not reset, so the limit holds for the tray's whole life and not for
        // each appearance of the watcher.
        int remade = 0;
    };
    // The indicator looks up the session bus and the watcher at once and makes its proxy
    // of the watcher when the watcher is seen. When the watcher's answer comes first (a
    // late thread on a busy machine), it makes that proxy with no connection: the item
    // never registers and nothing reports it. The item is then made again.
    static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
    // How long a new item may take to register after the watcher was seen, and how often it is
    // made again. With both values, an item that stays unregistered is remade after about 2, 4 and
    // 6 seconds, and the check at about 8 seconds gives up with a warning.
    static constexpr guint kRegisterGraceSeconds = 2;
    static constexpr int kMaxRemakes = 3;

    // The pointer stays valid until the tray is erased, since std::map does not move its entries.
    // Late timer and bus callbacks use this lookup too and get null for a removed id.
    GtkTray* tray(const std::string& id) {
        auto it = trays_.find(id);
        return it == trays_.end() ? nullptr : &it->second;
    }
    // The tray owns one reference to its menu besides the indicator's.
    void build_tray_menu(GtkTray& t) {
        // The old menu is dropped last, after the indicator has been given the new one, so the
        // indicator is not left holding a destroyed menu. The label handed to fill_menu is empty
        // because a tray item belongs to no window.
        GtkWidget* old = t.menu;
        t.menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
        if (t.model) fill_menu(GTK_MENU_SHELL(t.menu), *t.model, "", nullptr);
        gtk_widget_show_all(t.menu);
        app_indicator_set_menu(t.indicator, GTK_MENU(t.menu));
        drop_menu(old);
    }
    // Two steps are needed: destroy takes the widget apart and frees the items' signal data, and
    // the unref gives back the reference the tray held.
    static void drop_menu(GtkWidget* menu) {
        if (!menu) return;
        gtk_widget_destroy(menu);
        g_object_unref(menu);
    }
    void apply_title(GtkTray& t) {
        // The label is the text beside the icon; the title names the item.
        app_indicator_set_label(t.indicator, t.label.c_str(), "");
        app_indicator_set_title(t.indicator,
                                t.title.value_or(core_context(*core_).product_name).c_str());
    }
    // The icon is found by name within a theme path, so the directory has to be set before the
    // name; otherwise the name would be looked up in the old place.
    void apply_icon(GtkTray& t) {
        if (!t.icon_dir.empty()) app_indicator_set_icon_theme_path(t.indicator, t.icon_dir.c_str());
        app_indicator_set_icon_full(t.indicator, t.icon_name.c_str(), "");
    }
    void apply_status(GtkTray& t) {
        app_indicator_set_status(
            t.indicator, t.visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    }
    // Builds an indicator entirely from what GtkTray remembers, so tray_create and the remake in
    // on_register_check share it and a remade item keeps its icon, title, menu and visibility. The
    // status is applied last, so the item becomes active with its menu and icon in place. It
    // returns false, with t.indicator null, when the library makes none.
    bool make_indicator(const std::string& id, GtkTray& t) {
        t.indicator = app_indicator_new(id.c_str(), t.icon_name.c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!t.indicator) return false;
        if (t.label.empty())
            app_indicator_set_title(t.indicator,
                                    t.title.value_or(core_context(*core_).product_name).c_str());
        else
            apply_title(t);
        if (!t.icon_dir.empty()) apply_icon(t);
        build_tray_menu(t);
        apply_status(t);
        return true;
    }
    // Stops the callbacks first, so that none finds the tray half taken down. Then the item goes
    // passive, which hides it, and is released. The ids and pointers are cleared, so a second call
    // does nothing.
    static void drop_tray(GtkTray& t) {
        if (t.watch) g_bus_unwatch_name(t.watch);
        if (t.check) g_source_remove(t.check);
        t.watch = t.check = 0;
        if (t.indicator) {
            app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(t.indicator);
            t.indicator = nullptr;
        }
        drop_menu(t.menu);
        t.menu = nullptr;
    }
    // Starts the grace period afresh. A pending check is removed first, so a tray has one timer at
    // the most, and a watcher that reappears gets the full time again. The source owns its
    // SignalData and frees it when it ends or is removed.
    void arm_register_check(const std::string& id, GtkTray& t) {
        if (t.check) g_source_remove(t.check);
        t.check = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kRegisterGraceSeconds,
                                             &GtkBackend::on_register_check,
                                             new SignalData{this, id}, &delete_signal_data);
    }
    static void delete_signal_data(gpointer p) { delete static_cast<SignalData*>(p); }
    // GLib also calls this soon after the watch is set up if the watcher is already running, so
    // the first check of a new tray starts here and not in tray_create.
    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer p) {
        auto* d = static_cast<SignalData*>(p);
        if (auto* t = d->backend->tray(d->label)) d->backend->arm_register_check(d->label, *t);
    }
    // With no watcher there is nothing to register with, so the pending check is cancelled and
    // uses up none of the remakes. A new watcher starts a new check.
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer p) {
        auto* d = static_cast<SignalData*>(p);
        if (auto* t = d->backend->tray(d->label); t && t->check) {
            g_source_remove(t->check);
            t->check = 0;
        }
    }
    static gboolean on_register_check(gpointer p) {
        auto* d = static_cast<SignalData*>(p);
        GtkTray* t = d->backend->tray(d->label);
        if (!t) return G_SOURCE_REMOVE;
        // Cleared before arm_register_check is reached below, which would otherwise try to remove
        // the source that is running now.
        t->check = 0;  // this source ends here
        gboolean connected = FALSE;
        // The flag starts as FALSE and stays so when there is no indicator, which leads to another
        // try at making one.
        if (t->indicator) g_object_get(t->indicator, "connected", &connected, nullptr);
        if (connected) return G_SOURCE_REMOVE;
        if (t->remade >= kMaxRemakes) {
            TAVRO_WARN("platform_desktop::tray",
                       "tray icon {}: the status-notifier watcher never took it", d->label);
            return G_SOURCE_REMOVE;
        }
        ++t->remade;
        TAVRO_INFO("platform_desktop::tray",
                   "tray icon {}: not registered with the status-notifier watcher; made again",
                   d->label);
        // The library keeps a reference of its own to an item stuck this way: dispose
        // ends its bus object, so that the new one can take the same path.
        if (t->indicator) {
            g_object_run_dispose(G_OBJECT(t->indicator));
            g_object_unref(t->indicator);
        }
        drop_menu(t->menu);
        t->menu = nullptr;
        if (!d->backend->make_indicator(d->label, *t)) {
            TAVRO_WARN("platform_desktop::tray", "tray icon {}: the item could not be made",
                       d->label);
            return G_SOURCE_REMOVE;
        }
        // The new item gets a grace period of its own, and its check counts against the same
        // limit.
        d->backend->arm_register_check(d->label, *t);
        return G_SOURCE_REMOVE;
    }
    std::expected<void, std::string> tray_create(const std::string& id) override {
        if (trays_.contains(id))
            return std::unexpected(fmt::format("a tray icon with id {} exists", id));
        // The entry is made first because make_indicator fills it in place. On failure it is
        // erased, so the same id can be tried again. The watch is set last, when there is an item
        // for it to look after.
        GtkTray& t = trays_[id];
        if (!make_indicator(id, t)) {
            trays_.erase(id);
            return std::unexpected("the status-notifier item could not be made");
        }
        t.watch =
            g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                             &GtkBackend::on_watcher_appeared, &GtkBackend::on_watcher_vanished,
                             new SignalData{this, id}, &delete_signal_data);
        return {};
    }
    std::expected<void, std::string> tray_remove(const std::string& id) override {
        auto* t = tray(id);
        if (!t) return std::unexpected(fmt::format("no tray icon with id {}", id));
        drop_tray(*t);
        trays_.erase(id);
        return {};
    }
    std::expected<void, std::string> tray_set_icon(const std::string& id,
                                                   const std::string& png_path) override {
        auto* t = tray(id);
        if (!t) return std::unexpected(fmt::format("no tray icon with id {}", id));
        if (png_path.empty()) {
            t->icon_name.clear();
        } else {
            std::filesystem::path p(png_path);
            // The path is split into what apply_icon needs: /tmp/icons/tray-1.png gives the
            // directory /tmp/icons and the name tray-1. An empty path clears the name and leaves
            // the directory.
            t->icon_dir = p.parent_path().string();
            t->icon_name = p.stem().string();
        }
        apply_icon(*t);
        return {};
    }
    std::expected<void, std::string> tray_set_menu(const std::string& id,
                                                   std::shared_ptr<MenuNode> menu) override {
        auto* t = tray(id);
        if (!t) return std::unexpected(fmt::format("no tray icon with id {}", id));
        t->model = std::move(menu);
        build_tray_menu(*t);
        return {};
    }
    std::expected<void, std::string> tray_set_title(
        const std::string& id, const std::optional<std::string>& title) override {
        auto* t = tray(id);
        if (!t) return std::unexpected(fmt::format("no tray icon with id {}", id));
        // No title clears the text beside the icon, and apply_title then names the item after the
        // product. A title given as an empty string also clears the text, but is kept as the
        // item's name.
        t->label = title.value_or("");
        t->title = title;
        apply_title(*t);
        return {};
    }
    std::expected<void, std::string> tray_set_visible(const std::string& id,
                                                      bool visible) override {
        auto* t = tray(id);
        if (!t) return std::unexpected(fmt::format("no tray icon with id {}", id));
        t->visible = visible;
        apply_status(*t);
        return {};
    }
#else
    // Without the library the tray methods still override the backend's interface, and the caller
    // gets this message as an ordinary error.
    static std::unexpected<std::string> no_tray() {
        return std::unexpected("tray icons need libayatana-appindicator, which this build lacks");
    }
    std::expected<void, std::string> tray_create(const std::string&) override { return no_tray(); }
    std::expected<void, std::string> tray_remove(const std::string&) override { return no_tray(); }
    std::expected<void, std::string> tray_set_icon(const std::string&,
                                                   const std::string&) override {
        return no_tray();
    }
    std::expected<void, std::string> tray_set_menu(const std::string&,
                                                   std::shared_ptr<MenuNode>) override {
        return no_tray();
    }
    std::expected<void, std::string> tray_set_title(const std::string&,
                                                    const std::optional<std::string>&) override {
        return no_tray();
    }
    std::expected<void, std::string> tray_set_visible(const std::string&, bool) override {
        return no_tray();
    }
#endif

    std::vector<MonitorInfo> monitors() override {
        std::vector<MonitorInfo> out;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return out;
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            // With no primary set, the first monitor stands in.
            out.push_back(monitor_info(m, primary ? m == primary : i == 0));
        }
        return out;
    }
    // GDK gives the pointer in logical pixels, so it is scaled by the monitor it is on, or by 1
    // when it is on none.
    std::expected<Point, std::string> cursor_position() override {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return std::unexpected("there is no pointer");
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
        return physical_point(x, y, m ? gdk_monitor_get_scale_factor(m) : 1);
    }
    // Either sign is enough: the setting that prefers dark variants, or "dark" somewhere in the
    // theme's name, compared in lower case, as in Adwaita-dark. With no settings object the answer
    // is light. The name returned by g_object_get is a copy and has to be freed here.
    std::string theme() override {
        GtkSettings* settings = gtk_settings_get_default();
        if (!settings) return "light";
        gboolean prefer_dark = FALSE;
        gchar* name = nullptr;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                     &name, nullptr);
        bool dark = prefer_dark != FALSE;
        if (name) {
            gchar* lower = g_ascii_strdown(name, -1);
            dark = dark || std::string_view(lower).find("dark") != std::string_view::npos;
            g_free(lower);
            g_free(name);
        }
        return dark ? "dark" : "light";
    }

    std::optional<std::string> user_dir(UserDir dir) override {
        const char* path = g_get_user_special_dir(gtk_user_dir(dir));
        // GLib returns null for a special directory that is not configured; the caller then gets
        // no value in place of an empty path.
        if (!path || !*path) return std::nullopt;
        return std::string(path);
    }
    std::string temp_dir() override { return g_get_tmp_dir(); }
    std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                       std::uint64_t max_rgba_bytes) override {
        return pixbuf_decode(bytes, max_rgba_bytes);
    }
    std::expected<void, std::string> write_png(const std::string& path, std::uint32_t width,
                                               std::uint32_t height,
                                               std::span<const std::uint8_t> rgba) override {
        return pixbuf_write_png(path, width, height, rgba);
    }

    std::expected<void, std::string> set_default_icon(const RgbaImage& icon) override {
        return pixbuf_set_default_icon(icon);
    }

    void deliver(const std::string& label, const std::string& message) override {
        auto* w = find(label);
        if (!w) return;
        // The message travels as a string literal inside a script run in the bridge's world. The
        // test before the call makes the script do nothing in a document where the bridge has not
        // defined its function. A message for a window that is gone is dropped.
        std::string script = fmt::format("window.__tavro_deliver && window.__tavro_deliver({});",
                                         js_string(message));
        webkit_web_view_evaluate_javascript(w->webview, script.c_str(),
                                            static_cast<gssize>(script.size()), kWorld, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    // The bytes wait here, the page hears of them in a small message and fetches them over
    // the page scheme as an ArrayBuffer: no text encoding of the bytes on either side.
    void deliver_bytes(const std::string& label, std::uint64_t channel,
                       std::span<const std::uint8_t> bytes) override {
        auto* w = find(label);
        if (!w) return;
        // Tokens come from one counter for the whole backend and rise, so the smallest key in
        // blobs is the oldest message. With tokens 1 to 64 waiting, storing 65 drops token 1.
        const std::uint64_t token = next_blob_++;
        w->blobs.emplace(token, Bytes(bytes.begin(), bytes.end()));
        while (w->blobs.size() > kMaxPendingBlobs) w->blobs.erase(w->blobs.begin());
        // The bytes are stored before the page is told, so its fetch can find them. The doubled
        // braces are format escapes: the text sent looks like
        // {"kind":"channel","id":7,"blob":"12"}. The token is quoted because a JavaScript number
        // holds integers exactly only up to 2^53.
        deliver(label, fmt::format(R"({{"kind":"channel","id":{},"blob":"{}"}})", channel, token));
    }

    void post(std::function<void()> fn) override {
        // The function moves to the heap because it may have to outlive this call. G_SOURCE_REMOVE
        // makes it run once, and the destroy function then deletes it.
        auto* heap = new std::function<void()>(std::move(fn));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }
    bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
    int run_loop() override {
        running_ = true;
        gtk_main();
        running_ = false;
        return exit_code_;
    }
    void quit_loop(int code) override {
        // The code is stored before the loop is told to stop, because run_loop returns it once
        // gtk_main ends. GTK must not be asked to quit a loop that is not running, hence the test
        // of running_.
        exit_code_ = code;
        if (running_) gtk_main_quit();
    }

  private:
    // The pointer refers to the map's entry: it survives the adding of other windows and ends when
    // on_destroy erases this one. Do not use it after a call that may destroy the window.
    GtkWin* find(const std::string& label) {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : &it->second;
    }
    static void drop_popup(GtkWin& w) {
        if (!w.popup) return;
        GtkWidget* m = w.popup;
        // The weak pointer is removed while the menu is still alive. It holds the address of a
        // field in the map entry, so it must also be gone before on_destroy erases that entry.
        g_object_remove_weak_pointer(G_OBJECT(m), reinterpret_cast<gpointer*>(&w.popup));
        w.popup = nullptr;
        gtk_widget_destroy(m);
    }

    // Rebuilds the bar from the stored model. The old bar goes first, and with it its items and
    // the accelerators they put into w.accel, so a shortcut is not registered twice. Without a
    // model the window is left with no bar.
    void build_menubar(const std::string& label, GtkWin& w) {
        if (w.menubar) {
            gtk_widget_destroy(w.menubar);
            w.menubar = nullptr;
        }
        if (!w.menubar_model) return;
        w.menubar = gtk_menu_bar_new();
        fill_menu(GTK_MENU_SHELL(w.menubar), *w.menubar_model, label, w.accel);
        gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
        // The bar is moved to the front because a notice is packed from the start as well and may
        // already be there; otherwise the bar would end up below it.
        gtk_box_reorder_child(GTK_BOX(w.box), w.menubar, 0);
        gtk_widget_show_all(w.menubar);
    }

    // Builds GTK items for a menu's children; accelerators go live when a group is given.
    void fill_menu(GtkMenuShell* shell, const MenuNode& menu, const std::string& label,
                   GtkAccelGroup* accel) {
        for (const auto& child : menu.items) {
            GtkWidget* item = nullptr;
            if (child->kind == MenuNode::Kind::Predefined && child->predefined == "Separator") {
                item = gtk_separator_menu_item_new();
            } else if (child->kind == MenuNode::Kind::Check) {
                item = gtk_check_menu_item_new_with_label(child->text.c_str());
                // Set before the signal is connected: setting it activates the item.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), child->checked);
            } else {
                item = gtk_menu_item_new_with_label(child->text.c_str());
            }
            gtk_widget_set_sensitive(item, child->enabled);
            if (child->kind == MenuNode::Kind::Submenu) {
                GtkWidget* sub = gtk_menu_new();
                // The group is set on the submenu too, and the recursion passes it on, so
                // shortcuts of nested items work like those at the top.
                if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
                fill_menu(GTK_MENU_SHELL(sub), *child, label, accel);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
            } else if (child->kind != MenuNode::Kind::Predefined ||
                       child->predefined != "Separator") {
                if (child->accelerator) {
                    // Text that gtk_accelerator cannot read leaves the item without a shortcut,
                    // and the item is still added.
                    if (auto a = gtk_accelerator(*child->accelerator)) {
                        guint key = 0;
                        GdkModifierType mods{};
                        gtk_accelerator_parse(a->c_str(), &key, &mods);
                        // With a group the shortcut is live and visible. Without one, as for
                        // pop-up and tray menus, it is only written into the item's label, if that
                        // label can show accelerators.
                        if (accel) {
                            gtk_widget_add_accelerator(item, "activate", accel, key, mods,
                                                       GTK_ACCEL_VISIBLE);
                        } else if (GtkWidget* l = gtk_bin_get_child(GTK_BIN(item));
                                   l && GTK_IS_ACCEL_LABEL(l)) {
                            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(l), key, mods);
                        }
                    }
                }
                // Submenu items and separators are not connected; the other items report through
                // on_menu_item. The shared pointer turns into a weak one in MenuItemData.
                auto* data = new MenuItemData{this, label, child};
                g_signal_connect_data(
                    item, "activate", G_CALLBACK(&GtkBackend::on_menu_item), data,
                    [](gpointer d, GClosure*) { delete static_cast<MenuItemData*>(d); },
                    GConnectFlags(0));
            }
            gtk_menu_shell_append(shell, item);
        }
    }

    static void on_menu_item(GtkMenuItem*, gpointer p) {
        auto* d = static_cast<MenuItemData*>(p);
        // A null result means that the model has been replaced since this item was built, and the
        // click is ignored. While it is held here and in the posted function, the node cannot
        // vanish before the core has seen it.
        auto node = d->node.lock();
        if (!node) return;
        // Rebuilding menu bars destroys this item: act once the signal is done.
        std::string label = d->label;
        AppCore* core = d->backend->core_;
        d->backend->post([core, label, node] { core_on_menu_activated(*core, label, node); });
    }

    // Shared by the window calls that cannot fail once the window is found. It turns an unknown
    // label into the usual error and otherwise runs f on the entry itself, so changes such as the
    // inspector flag persist.
    template <typename F>
    std::expected<void, std::string> with(const std::string& label, F f) {
        auto* w = find(label);
        if (!w) return std::unexpected(fmt::format("window `{}` not found", label));
        f(*w);
        return {};
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
        auto* d = static_cast<SignalData*>(p);
        core_on_window_event(*d->backend->core_, d->label, WindowEventKind::CloseRequested);
        return TRUE;  // the core destroys the window after its handlers ran
    }
    // Does the bookkeeping for a window that is going away, whether through destroy_window or
    // through GTK. The label is copied because it is still needed after the cleanup. A repeated
    // "destroy" finds no entry and returns.
    static void on_destroy(GtkWidget*, gpointer p) {
        auto* d = static_cast<SignalData*>(p);
        GtkBackend* self = d->backend;
        std::string label = d->label;
        auto it = self->windows_.find(label);
        if (it == self->windows_.end()) return;
        if (it->second.css) g_object_unref(it->second.css);
        // This has to come before the erase, since the pop-up's weak pointer points into the
        // entry.
        drop_popup(it->second);
        if (it->second.accel) g_object_unref(it->second.accel);
        g_object_unref(it->second.ucm);
        self->windows_.erase(it);
        // The core is told last, when the label is already free, so a handler that looks for the
        // window finds none and may create one with the same label.
        core_on_window_event(*self->core_, label, WindowEventKind::Destroyed);
    }
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason why,
                                          gpointer p) {
        auto* d = static_cast<SignalData*>(p);
        // Stays as it is for a termination reason that the switch does not name.
        std::string reason = "ended";
        switch (why) {
            case WEBKIT_WEB_PROCESS_CRASHED:
                reason = "crashed";
                break;
            case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
                reason = "exceeded its memory limit";
                break;
            case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
                reason = "was terminated by the application";
                break;
        }
        // Handlers may reload or destroy the window: act once the signal is done.
        std::string label = d->label;
        AppCore* core = d->backend->core_;
        d->backend->post([core, label, reason] {
            core_on_window_event(*core, label, WindowEventKind::WebProcessTerminated, reason);
        });
    }
    // The notice goes and the web view comes back once the click's signal is done; then the
    // choice is told.
    static void on_notice_button(GtkButton*, gpointer p) {
        auto* d = static_cast<NoticeButtonData*>(p);
        // The job needs its own copy: destroying the notice destroys the button, and with it the
        // connection that owns d. The copy also keeps the shared callback alive until it has been
        // called.
        auto* job = new NoticeButtonData(*d);
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer q) -> gboolean {
                auto* j = static_cast<NoticeButtonData*>(q);
                auto* w = j->backend->find(j->label);
                // The window may have gone, the notice may have been replaced, or a second click
                // may have been queued. In the last case the first job has already set w->notice
                // to null, so the choice is reported once.
                if (!w || !w->notice || w->notice != j->notice) return G_SOURCE_REMOVE;
                gtk_widget_destroy(w->notice);
                w->notice = nullptr;
                gtk_widget_show(GTK_WIDGET(w->webview));
                // The callback comes last because it may destroy the window, after which w would
                // no longer be valid. An empty callback is skipped.
                if (*j->chosen) (*j->chosen)(j->index);
                return G_SOURCE_REMOVE;
            },
            job, [](gpointer q) { delete static_cast<NoticeButtonData*>(q); });
    }
    static void on_inspector_closed(WebKitWebInspector*, gpointer p) {
        auto* d = static_cast<SignalData*>(p);
        if (auto* w = d->backend->find(d->label)) w->inspector_open = false;
    }
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
        auto* d = static_cast<SignalData*>(p);
        GtkBackend* self = d->backend;
        auto* w = self->find(d->label);
        if (!w) return;
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // The bridge sends text; other JavaScript values are dropped without an answer.
        if (!jsc_value_is_string(value)) return;
        gchar* text = jsc_value_to_string(value);
        std::string message(text);
        g_free(text);
        const char* uri = webkit_web_view_get_uri(w->webview);
        std::string origin = core_context(*self->core_).origin() + "/";
        bool trusted = uri != nullptr && std::string_view(uri).starts_with(origin);
        core_on_page_message(*self->core_, d->label, message, trusted);
    }
    // Built anew for each decision, so link schemes that are registered later take effect at the
    // next navigation. Without the deep link state the list stays empty.
    NavigationPolicy navigation_policy() const {
        const Context& ctx = core_context(*core_);
        NavigationPolicy policy{ctx.page_scheme, ctx.page_host, {}};
        if (auto links = core_->handle().state<deep_link::DeepLink>())
            policy.link_schemes = links->schemes();
        return policy;
    }
    // Pages never leave the application's origin: see decide_navigation.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer p) {
        auto* d = static_cast<SignalData*>(p);
        GtkBackend* self = d->backend;
        NavigationStage stage = NavigationStage::Navigation;
        WebKitURIRequest* request = nullptr;
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            // Responses for images, scripts and inner frames are left to WebKit; this check covers
            // the document of the top frame.
            if (!webkit_response_policy_decision_is_main_frame_main_resource(r)) return FALSE;
            stage = NavigationStage::MainFrame;
            request = webkit_response_policy_decision_get_request(r);
        } else {
            if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                stage = NavigationStage::NewWindow;
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            request = webkit_navigation_action_get_request(action);
        }
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        // A missing request or URI is judged as an empty address, so decide_navigation still gives
        // the verdict.
        NavigationDecision verdict =
            decide_navigation(self->navigation_policy(), stage, uri ? uri : "");
        if (verdict.verdict == NavigationVerdict::Allow) return FALSE;  // the default handling
        webkit_policy_decision_ignore(decision);
        App app = self->core_->handle();
        std::string label = d->label;
        // The posted function has copies of the application handle, the label and the verdict, so
        // it depends neither on WebKit's decision object nor on the signal data.
        self->post([app, label, verdict] {
            if (verdict.verdict == NavigationVerdict::DeepLink) {
                deep_link::open(app, verdict.url);
                return;
            }
            if (verdict.verdict == NavigationVerdict::Opener) {
                // When the opener's rules accept the link there is nothing more to do; when they
                // do not, it falls through to the warning below.
                if (opener::open_by_rules(app, label, verdict.url)) return;
            }
            // The link itself may carry credentials: only its scheme is logged.
            std::string_view scheme = verdict.url;
            scheme = scheme.substr(0, scheme.find(':'));
            TAVRO_WARN("platform_desktop::navigation",
                       "window `{}` stays on the application's origin: a {} link was not opened",
                       label, scheme.empty() ? "malformed" : scheme);
        });
        return TRUE;
    }
    // A top document that failed to load leaves our page in place, not an error page.
    // A new document: the old page's channels and waiting byte messages are gone with it.
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
        // Commit is the moment the new document takes over. At the earlier load events the old
        // page is still there and may yet fetch its waiting messages, so clearing them then would
        // be too soon.
        if (event != WEBKIT_LOAD_COMMITTED) return;
        auto* d = static_cast<SignalData*>(p);
        if (auto* w = d->backend->find(d->label)) w->blobs.clear();
        core_on_page_replaced(*d->backend->core_, d->label);
    }
    // TRUE tells WebKit that the failure was dealt with, so it shows no error page. That is the
    // answer for addresses the policy would not allow, where the refusal itself caused the
    // failure. For an allowed address FALSE lets WebKit show its own error.
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*,
                                   gpointer p) {
        auto* d = static_cast<SignalData*>(p);
        NavigationDecision verdict =
            decide_navigation(d->backend->navigation_policy(), NavigationStage::MainFrame,
                              failing_uri ? failing_uri : "");
        return verdict.verdict == NavigationVerdict::Allow ? FALSE : TRUE;
    }
    // A waiting byte message of the requesting web view, handed over once.
    bool serve_blob(WebKitURISchemeRequest* request) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        if (!path || !std::string_view(path).starts_with(kBlobPath)) return false;
        std::string_view digits = std::string_view(path).substr(kBlobPath.size());
        std::uint64_t token = 0;
        // The whole rest of the path has to be the number: the check below also compares the end
        // pointer, so "12" is accepted while "12x", an empty token and one too large for 64 bits
        // are refused.
        auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), token);
        WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
        GtkWin* owner = nullptr;
        // The owner is found by the view that made the request, so one window cannot fetch a
        // message waiting for another, even with the right token.
        for (auto& [label, w] : windows_)
            if (w.webview == from) owner = &w;
        Bytes* body = nullptr;
        if (owner && parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size()) {
            if (auto it = owner->blobs.find(token); it != owner->blobs.end()) {
                // The bytes are moved out and the entry erased, so a second fetch of the same
                // token gets "no such message".
                body = new Bytes(std::move(it->second));
                owner->blobs.erase(it);
            }
        }
        if (!body) {
            GError* error =
                g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such message");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return true;
        }
        // The GBytes takes over the heap object and deletes it when its last reference goes. The
        // stream holds such a reference, so ours is dropped once the size has been read.
        GBytes* data = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer b) { delete static_cast<Bytes*>(b); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
        WebKitURISchemeResponse* resp =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
        g_bytes_unref(data);
        webkit_uri_scheme_response_set_content_type(resp, "application/octet-stream");
        webkit_uri_scheme_request_finish_with_response(request, resp);
        g_object_unref(resp);
        g_object_unref(stream);
        return true;
    }

    // Answers each request for the page scheme: waiting byte messages first, then whatever the
    // core resolves for the address, with its status, type and headers.
    static void on_scheme(WebKitURISchemeRequest* request, gpointer p) {
        auto* self = static_cast<GtkBackend*>(p);
        if (self->serve_blob(request)) return;
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        AssetResponse r = core_resolve_asset(*self->core_, uri ? uri : "");
        // The stream reads from this string without copying it, so its own free function does
        // nothing and the string is attached to the stream, which deletes it when it is finalized.
        // body->size() is still valid further down because our reference keeps the stream alive.
        auto* body = new std::string(std::move(r.body));
        GInputStream* stream = g_memory_input_stream_new_from_data(
            body->data(), static_cast<gssize>(body->size()), [](gpointer) {});
        // Keep the body alive as long as the stream.
        g_object_set_data_full(G_OBJECT(stream), "tavro-body", body,
                               [](gpointer b) { delete static_cast<std::string*>(b); });
        WebKitURISchemeResponse* resp =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
        webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
        // Our pages are UTF-8; say so unless the resolver named a charset.
        std::string type = r.content_type;
        bool textual =
            type.starts_with("text/") || type == "application/json" || type == "image/svg+xml";
        // text/html becomes "text/html; charset=utf-8", while image/png and a type that already
        // names a charset stay as they are.
        if (textual && type.find("charset") == std::string::npos) type += "; charset=utf-8";
        webkit_uri_scheme_response_set_content_type(resp, type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // Appending, in contrast to replacing, keeps several headers of the same name.
        for (const auto& [k, v] : r.headers)
            soup_message_headers_append(headers, k.c_str(), v.c_str());
        webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
        webkit_uri_scheme_request_finish_with_response(request, resp);
        g_object_unref(resp);
        g_object_unref(stream);
    }

    bool ephemeral_;
    AppCore* core_ = nullptr;
    std::thread::id main_thread_;
    WebKitWebContext* web_context_ = nullptr;
    bool software_gl_ = false;
    // Keyed by label. Entries are added in create_window and erased in on_destroy. A std::map is
    // needed here, as find hands out pointers into it and GLib keeps the address of the popup
    // field; a container that moves its elements would break both.
    std::map<std::string, GtkWin> windows_;
    // The next token for deliver_bytes, counted across windows, so no two waiting messages share
    // one.
    std::uint64_t next_blob_ = 1;
#ifdef TAVRO_HAVE_APPINDICATOR
    std::map<std::string, GtkTray> trays_;
#endif
    // True while gtk_main runs; quit_loop reads it.
    bool running_ = false;
    int exit_code_ = 0;
};

}  // namespace

// ---- image files ----

namespace {

// Copies a pixbuf into tightly packed RGBA bytes, or fails when the layout is not four channels of
// 8 bits or the pixels would take more than max_rgba_bytes. An image of 1000 by 1000 needs
// 4,000,000 bytes.
std::expected<RgbaImage, std::string> from_pixbuf(GdkPixbuf* pixbuf, std::uint64_t max_rgba_bytes) {
    // An image that has alpha already gets an extra reference, and one without is converted into a
    // new pixbuf. In both cases rgba is ours, so one unref on each way out is right and the
    // caller's pixbuf is left alone.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf)
                          ? GDK_PIXBUF(g_object_ref(pixbuf))
                          : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    if (!rgba) return std::unexpected("the image could not be converted to RGBA");
    RgbaImage img;
    int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba),
        stride = gdk_pixbuf_get_rowstride(rgba);
    // The product is computed in 64 bits, because width times height times 4 can exceed 32 bits
    // for a large image.
    if (gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4 ||
        std::uint64_t(w) * std::uint64_t(h) * 4 > max_rgba_bytes) {
        g_object_unref(rgba);
        return std::unexpected("the image is too large or of an unusable layout");
    }
    img.width = static_cast<std::uint32_t>(w);
    img.height = static_cast<std::uint32_t>(h);
    const guint8* px = gdk_pixbuf_read_pixels(rgba);
    img.rgba.reserve(std::size_t(w) * std::size_t(h) * 4);
    for (int y = 0; y < h; ++y) {
        // Rows may be padded, so the start of a row is found through the stride, while just the w
        // * 4 bytes of real pixels are copied. Copying the buffer in one piece would carry the
        // padding into the image.
        const guint8* row = px + std::size_t(y) * std::size_t(stride);
        img.rgba.insert(img.rgba.end(), row, row + std::size_t(w) * 4);
    }
    g_object_unref(rgba);
    return img;
}

}  // namespace

std::expected<RgbaImage, std::string> pixbuf_decode(std::span<const std::uint8_t> bytes,
                                                    std::uint64_t max_rgba_bytes) {
    // The loader detects the format from the bytes themselves. Closing it tells it that no more
    // will come, and a truncated image may be reported only then, so both calls have to succeed.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* err = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &err) &&
              gdk_pixbuf_loader_close(loader, &err);
    std::expected<RgbaImage, std::string> out = std::unexpected(std::string());
    // This pixbuf belongs to the loader and is not unreferenced here. from_pixbuf copies the
    // pixels, so the loader can be released before the result is returned.
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) {
        out = from_pixbuf(pixbuf, max_rgba_bytes);
    } else {
        out = std::unexpected(fmt::format("the bytes are no image of a known format: {}",
                                          err ? err->message : "nothing decoded"));
        if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_clear_error(&err);
    g_object_unref(loader);
    return out;
}

std::expected<void, std::string> pixbuf_write_png(const std::string& path, std::uint32_t width,
                                                  std::uint32_t height,
                                                  std::span<const std::uint8_t> rgba) {
    // The width limit keeps width * 4, the row length passed below, within int: 536870911 * 4 is
    // 2147483644. The size check then makes sure that the buffer covers the rows exactly; 32 by 32
    // pixels need 4096 bytes.
    if (width == 0 || height == 0 || width > 0x7FFFFFFFu / 4 || height > 0x7FFFFFFFu ||
        rgba.size() != std::uint64_t(width) * height * 4) {
        return std::unexpected("the icon cannot be encoded");
    }
    // The pixbuf borrows the caller's pixels, with no copy and no free function, so it must not
    // outlive this call. It is released right after saving.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(width), static_cast<int>(height),
                                                 static_cast<int>(width * 4), nullptr, nullptr);
    if (!pixbuf) return std::unexpected("the icon cannot be encoded");
    GError* err = nullptr;
    bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &err, nullptr);
    g_object_unref(pixbuf);
    if (!ok) {
        std::string msg = err ? err->message : "unknown error";
        g_clear_error(&err);
        return std::unexpected(fmt::format("{}: {}", path, msg));
    }
    return {};
}

// The pixels are copied: GTK keeps the icon for the life of the process.
std::expected<void, std::string> pixbuf_set_default_icon(const RgbaImage& icon) {
    // The same limits as in pixbuf_write_png: the row length has to fit an int, and the buffer
    // must be exactly width times height times 4 bytes.
    if (icon.width == 0 || icon.height == 0 || icon.width > 0x7FFFFFFFu / 4 ||
        icon.height > 0x7FFFFFFFu ||
        icon.rgba.size() != std::uint64_t(icon.width) * icon.height * 4) {
        return std::unexpected("the icon's pixels do not match its size");
    }
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    // The pixbuf holds its own reference to the bytes, and GTK in turn holds one to the pixbuf, so
    // both of ours are dropped here.
    g_bytes_unref(bytes);
    if (!pixbuf) return std::unexpected("the icon cannot be made into a pixbuf");
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    return {};
}

// ---- accelerators ----

std::optional<std::string> gtk_accelerator(std::string_view text) {
    // Reads the text part by part between plus signs. The parts before the last must be modifiers
    // and are appended to out in GTK's notation; the last one is the key. "CmdOrCtrl+Shift+F5"
    // thus gives the Control and Shift prefixes followed by F5. Comparison is in lower case, so
    // the spelling's case does not matter.
    std::string out;
    std::string key;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto plus = text.find('+', start);
        // "Ctrl++" names the plus key.
        if (plus == start && plus + 1 == text.size()) plus = std::string_view::npos;
        std::string_view part = text.substr(
            start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        bool last = plus == std::string_view::npos;
        std::string p(part);
        for (auto& ch : p) ch = static_cast<char>(g_ascii_tolower(ch));
        if (!last) {
            if (p == "cmdorctrl" || p == "commandorcontrol" || p == "ctrl" || p == "control") {
                out += "<Control>";
            } else if (p == "shift") {
                out += "<Shift>";
            } else if (p == "alt" || p == "option") {
                out += "<Alt>";
            } else if (p == "super" || p == "cmd" || p == "command" || p == "meta") {
                out += "<Super>";
            } else {
                // An unknown part before the last one refuses the whole text, so "A+B" gives no
                // accelerator.
                return std::nullopt;
            }
            start = plus + 1;
            continue;
        }
        static const std::pair<std::string_view, std::string_view> names[] = {
            {"space", "space"},
            {"enter", "Return"},
            {"return", "Return"},
            {"tab", "Tab"},
            {"escape", "Escape"},
            {"esc", "Escape"},
            {"backspace", "BackSpace"},
            {"delete", "Delete"},
            {"del", "Delete"},
            {"insert", "Insert"},
            {"home", "Home"},
            {"end", "End"},
            {"pageup", "Page_Up"},
            {"pagedown", "Page_Down"},
            {"up", "Up"},
            {"down", "Down"},
            {"left", "Left"},
            {"right", "Right"},
            {"arrowup", "Up"},
            {"arrowdown", "Down"},
            {"arrowleft", "Left"},
            {"arrowright", "Right"},
            {"plus", "plus"},
            {"+", "plus"},
            {"minus", "minus"},
            {"-", "minus"},
            {"=", "equal"},
            {",", "comma"},
            {".", "period"},
            {"/", "slash"},
        };
        for (const auto& [from, to] : names) {
            if (p == from) key = std::string(to);
        }
        // Single letters and digits are their own key names. The letter is in lower case by now,
        // so "Ctrl+A" and "Ctrl+a" give the same result.
        if (key.empty() && p.size() == 1 && g_ascii_isalnum(p[0])) key = p;
        if (key.empty() && p.size() >= 2 && p.size() <= 3 && p[0] == 'f') {
            int n = std::atoi(p.c_str() + 1);
            // Comparing the number's own text with the input refuses forms that atoi would let
            // through: "f05" reads as 5, but "5" is not "05", and "f1x" reads as 1. F1 to F24 are
            // accepted, so "f25" is refused.
            if (n >= 1 && n <= 24 && std::to_string(n) == p.substr(1))
                key = "F" + std::to_string(n);
        }
        break;
    }
    if (key.empty()) return std::nullopt;
    out += key;
    guint keyval = 0;
    GdkModifierType mods{};
    // GTK has the last word: a zero key value means that it does not know the name, and the caller
    // gets no accelerator in place of one that could not fire.
    gtk_accelerator_parse(out.c_str(), &keyval, &mods);
    if (keyval == 0) return std::nullopt;
    return out;
}

std::unique_ptr<Backend> make_gtk_backend(bool ephemeral) {
    return std::make_unique<GtkBackend>(ephemeral);
}

std::expected<App, std::string> Builder::build(Context context) {
    // The flag is read out first because the context is moved in the next call, and the order in
    // which arguments are evaluated is not fixed.
    bool ephemeral = context.ephemeral_web_data;
    return build_with(std::move(context), make_gtk_backend(ephemeral));
}

}  // namespace tavro::desktop

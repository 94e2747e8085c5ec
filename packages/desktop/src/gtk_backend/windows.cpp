/*
 * Carries out window operations with GTK 3 calls on records kept in a map shared with the web
 * views and menus, keyed by label. Creation builds a toplevel, attaches a web view, puts it in a
 * vertical box, stores the record and then starts the page load. Operations on an existing window
 * look its label up first and pass the lookup's error text back. Closing has two stages:
 * "delete-event" reports a request to the core, and "destroy" releases the record and reports the
 * end. A notice hides the web view until one of its buttons is clicked.
 */
#include "gtk_backend/windows.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tavro::desktop {

namespace {

// The monitor the window is on; before it is realized, the one under its middle.
GdkMonitor* window_monitor(GtkWidget* window, GdkWindow* gdk, int x, int y, int width, int height) {
    GdkDisplay* display = gtk_widget_get_display(window);
    // An unrealized 800 by 600 window at 100,50 is looked up by the point 500,350.
    return gdk ? gdk_display_get_monitor_at_window(display, gdk)
               : gdk_display_get_monitor_at_point(display, x + width / 2, y + height / 2);
}

}  // namespace

// What a button of a notice calls back with.
struct GtkWindows::NoticeButton {
    // Not owned: a click and the idle job after it reach the window map through this pointer, so
    // the backend has to outlive both.
    GtkWindows* self;
    std::string label;
    std::size_t index;
    // The buttons of one notice share this callable, which lives until the last button record or
    // pending idle job holding it is gone.
    std::shared_ptr<NoticeChoice> chosen;
    GtkWidget* notice;  // the notice the button belongs to
};

// Turns the settings into a toplevel that is still hidden; create() fills it and decides whether
// to show it. The order matters for the visual, which GTK wants set before the window is realized.
GtkWidget* GtkWindows::make_window(const WindowSettings& s) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window);
    gtk_window_set_title(win, s.title.c_str());
    gtk_window_set_default_size(win, static_cast<int>(s.width), static_cast<int>(s.height));
    // A minimum given for one axis leaves the other at 0: a min_width of 400 alone asks for at
    // least 400 by 0.
    if (s.min_width || s.min_height) {
        GdkGeometry g{};
        g.min_width = static_cast<int>(s.min_width.value_or(0));
        g.min_height = static_cast<int>(s.min_height.value_or(0));
        gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    // A position needs both coordinates; one alone is ignored and centring may still apply below.
    if (s.x && s.y) gtk_window_move(win, static_cast<int>(*s.x), static_cast<int>(*s.y));
    gtk_window_set_decorated(win, s.decorations);
    gtk_window_set_resizable(win, s.resizable);
    // This says whether the window may take the keyboard focus at all, while focus_on_map below
    // says whether it asks for it when it appears.
    gtk_window_set_accept_focus(win, s.focus);
    gtk_window_set_deletable(win, s.closable);
    gtk_window_set_keep_above(win, s.always_on_top);
    gtk_window_set_focus_on_map(win, s.focused);
    gtk_window_set_skip_taskbar_hint(win, s.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, s.skip_taskbar);
    if (s.maximized) gtk_window_maximize(win);
    if (s.fullscreen) gtk_window_fullscreen(win);
    if (s.center && !(s.x && s.y)) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    // Transparency needs a visual with an alpha channel; where the screen offers none the default
    // visual stays. App-paintable keeps GTK from drawing its own window background over it.
    if (s.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
            gtk_widget_set_visual(window, visual);
        gtk_widget_set_app_paintable(window, TRUE);
    }
    return window;
}

std::expected<void, std::string> GtkWindows::create(const WindowSettings& s,
                                                    const std::string& url) {
    // Labels are the map's keys, and the assignment further down would overwrite the record of a
    // live window, so a duplicate is refused first.
    if (shared_.windows.contains(s.label))
        return std::unexpected(fmt::format("window `{}` exists", s.label));
    // Asked for before a widget exists, so that a failure can return with nothing to tear down.
    auto scripts = webviews_.scripts(s.label);
    if (!scripts) return std::unexpected(scripts.error());
    GtkWin w;
    w.transparent = s.transparent;
    w.maximizable = s.maximizable;
    w.minimizable = s.minimizable;
    w.always_on_top = s.always_on_top;
    w.window = make_window(s);
    // This has to come before the packing below, which uses the record's webview.
    webviews_.attach(s.label, w, s, *scripts);
    w.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Packed from the end, so that what is later packed from the start, such as a notice, takes
    // its place above it.
    gtk_box_pack_end(GTK_BOX(w.box), GTK_WIDGET(w.webview), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(w.window), w.box);
    // Shown now, so that showing the toplevel later, here or in set_visible(), is enough to bring
    // the box up with it.
    gtk_widget_show(w.box);
    w.accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(w.window), w.accel);
    // The handlers are given the label and not the address of w, because w is a local that is
    // copied into the map below.
    connect_label(w.window, "delete-event", G_CALLBACK(&GtkWindows::on_delete), this, s.label);
    connect_label(w.window, "destroy", G_CALLBACK(&GtkWindows::on_destroy), this, s.label);

    // The record is in the map before the load starts, so a callback that looks the label up finds
    // the window. From here on the stored copy is the one that counts.
    GtkWin& stored = shared_.windows[s.label] = w;
    GtkWebViews::load(stored, url);
    if (s.visible) gtk_widget_show(stored.window);
    return {};
}

// The "destroy" handler runs inside gtk_widget_destroy and erases the map entry that w refers to,
// so nothing may use w after that call.
std::expected<void, std::string> GtkWindows::destroy(const std::string& label) {
    return shared_.with(label, [](GtkWin& w) {
        gtk_widget_destroy(w.window);  // "destroy" does the bookkeeping
    });
}

// Unlike destroy(), this takes the way of the close button: it leads to on_delete(), which reports
// the request and leaves the window standing until the core destroys it.
std::expected<void, std::string> GtkWindows::request_close(const std::string& label) {
    return shared_.with(label, [](GtkWin& w) { gtk_window_close(GTK_WINDOW(w.window)); });
}

// Colours either the web view or the GTK window behind it. Without a colour the web view returns
// to white, or to clear if the window was created transparent, and the window loses its own style
// rule.
std::expected<void, std::string> GtkWindows::set_background(const std::string& label,
                                                            std::optional<Rgba> c, bool webview) {
    auto found = shared_.window(label);
    if (!found) return std::unexpected(found.error());
    GtkWin* w = *found;
    if (webview) {
        // GdkRGBA channels run from 0 to 1, so a byte of 51 becomes 0.2.
        GdkRGBA rgba = c ? GdkRGBA{c->r / 255.0, c->g / 255.0, c->b / 255.0, c->a / 255.0}
                         : (w->transparent ? GdkRGBA{0, 0, 0, 0} : GdkRGBA{1, 1, 1, 1});
        webkit_web_view_set_background_color(w->webview, &rgba);
        return {};
    }
    GtkStyleContext* style = gtk_widget_get_style_context(w->window);
    // The old provider is taken off before a new one is made, so providers do not pile up on the
    // window. The record holds one reference, given up here or in on_destroy().
    if (w->css) {
        gtk_style_context_remove_provider(style, GTK_STYLE_PROVIDER(w->css));
        g_object_unref(w->css);
        w->css = nullptr;
    }
    if (c) {
        w->css = gtk_css_provider_new();
        // In CSS the colour channels stay 0 to 255 while alpha runs from 0 to 1: an alpha byte of
        // 51 is written as 0.2. fmt writes a decimal point whatever the locale, as CSS needs.
        std::string css = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", c->r,
                                      c->g, c->b, c->a / 255.0);
        // On failure the provider stays in the record without being attached, and the next call or
        // on_destroy() releases it.
        if (!gtk_css_provider_load_from_data(w->css, css.c_str(), -1, nullptr)) {
            return std::unexpected("the background colour could not be applied");
        }
        gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(w->css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_widget_queue_draw(w->window);
    return {};
}

std::expected<void, std::string> GtkWindows::unminimize(const std::string& label) {
    return shared_.with(label, [](GtkWin& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

std::expected<void, std::string> GtkWindows::minimize(const std::string& label) {
    return shared_.with(label, [](GtkWin& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
}

std::expected<void, std::string> GtkWindows::focus(const std::string& label) {
    // gtk_window_present also shows a hidden window and restores a minimized one, besides raising
    // it and asking for focus.
    return shared_.with(label, [](GtkWin& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}

std::expected<void, std::string> GtkWindows::set_visible(const std::string& label, bool visible) {
    return shared_.with(label, [visible](GtkWin& w) {
        if (visible) {
            gtk_widget_show(w.window);
        } else {
            gtk_widget_hide(w.window);
        }
    });
}

std::expected<bool, std::string> GtkWindows::is_visible(const std::string& label) {
    auto w = shared_.window(label);
    if (!w) return std::unexpected(w.error());
    // This is the widget's own visible flag, so a minimized or covered window still counts as
    // visible.
    return gtk_widget_get_visible((*w)->window) != FALSE;
}

// Builds the heading, text and buttons in a centred box and puts it where the web view was. The
// call returns at once; the answer comes later through on_notice_button(), as the index of the
// clicked button in notice.buttons.
std::expected<void, std::string> GtkWindows::show_notice(const std::string& label,
                                                         const WindowNotice& notice,
                                                         NoticeChoice chosen) {
    auto found = shared_.window(label);
    if (!found) return std::unexpected(found.error());
    GtkWin* w = *found;
    // An earlier notice is replaced without its choice being told: a job still waiting from one of
    // its buttons compares notices and gives up.
    if (w->notice) gtk_widget_destroy(w->notice);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_name(box, "tavro-notice");
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_container_set_border_width(GTK_CONTAINER(box), 24);
    GtkWidget* heading = gtk_label_new(nullptr);
    // The heading is escaped as it goes into the markup, so "A & B" shows as written and does not
    // break the parse. The text below is set as plain text and needs no escaping.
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
    // Moved to the heap once and shared, since each button record needs the callable and the
    // parameter ends with this call.
    auto shared = std::make_shared<NoticeChoice>(std::move(chosen));
    for (std::size_t i = 0; i < notice.buttons.size(); ++i) {
        GtkWidget* b = gtk_button_new_with_label(notice.buttons[i].c_str());
        auto* d = new NoticeButton{this, label, i, shared, box};
        // The record belongs to the signal connection: the destroy notifier deletes it when the
        // button goes, clicked or not.
        g_signal_connect_data(
            b, "clicked", G_CALLBACK(&GtkWindows::on_notice_button), d,
            [](gpointer p, GClosure*) { delete static_cast<NoticeButton*>(p); }, GConnectFlags(0));
        gtk_container_add(GTK_CONTAINER(buttons), b);
    }
    gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    // Hidden and not removed, so the web view keeps its place in the box and on_notice_button()
    // has only to show it again.
    gtk_widget_hide(GTK_WIDGET(w->webview));
    gtk_box_pack_start(GTK_BOX(w->box), box, TRUE, TRUE, 0);
    gtk_widget_show_all(box);
    w->notice = box;
    return {};
}

// The notice goes and the web view comes back once the click's signal is done; then the
// choice is told.
void GtkWindows::on_notice_button(GtkButton*, gpointer p) {
    // The idle job needs its own copy, because destroying the notice also destroys its buttons and
    // deletes their records.
    auto* job = new NoticeButton(*static_cast<NoticeButton*>(p));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer q) -> gboolean {
            auto* j = static_cast<NoticeButton*>(q);
            auto* w = j->self->shared_.find(j->label);
            // By the time the job runs the window may be gone or show another notice. Two quick
            // clicks queue two jobs; the first clears w->notice and the second stops here, so the
            // choice is told once.
            if (!w || !w->notice || w->notice != j->notice) return G_SOURCE_REMOVE;
            gtk_widget_destroy(w->notice);
            // Cleared before the choice is told, so the callback can put up another notice.
            w->notice = nullptr;
            gtk_widget_show(GTK_WIDGET(w->webview));
            // Called last, because the callback may destroy the window and leave w dangling. An
            // unset choice is skipped.
            if (*j->chosen) (*j->chosen)(j->index);
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer q) { delete static_cast<NoticeButton*>(q); });
}

std::expected<void, std::string> GtkWindows::set_title(const std::string& label,
                                                       const std::string& title) {
    return shared_.with(
        label, [&title](GtkWin& w) { gtk_window_set_title(GTK_WINDOW(w.window), title.c_str()); });
}

// Gathers the state from three places: the GTK widget, the GDK window once it exists, and the
// record for what was fixed at creation. GTK measures in application pixels, so positions and
// sizes pass through the physical helpers with the scale factor.
std::expected<WindowInfo, std::string> GtkWindows::info(const std::string& label) {
    auto found = shared_.window(label);
    if (!found) return std::unexpected(found.error());
    GtkWin* w = *found;
    GtkWindow* win = GTK_WINDOW(w->window);
    WindowInfo info;
    const char* title = gtk_window_get_title(win);
    info.title = title ? title : "";
    int scale = gtk_widget_get_scale_factor(w->window);
    info.scale_factor = scale;
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(win, &x, &y);
    gtk_window_get_size(win, &width, &height);
    // First values for a window that is not realized; inner and outer are told apart below once
    // there is a GDK window.
    info.outer_position = info.inner_position = physical_point(x, y, scale);
    info.outer_size = info.inner_size = physical_extent(width, height, scale);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    // Without a GDK window the state is empty, so an unrealized window reports neither minimized
    // nor fullscreen.
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    if (gdk) {
        int ox = 0, oy = 0;
        gdk_window_get_origin(gdk, &ox, &oy);
        // The origin is that of the GDK window itself, while the frame extents below take in the
        // window manager's decorations.
        info.inner_position = physical_point(ox, oy, scale);
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        info.outer_position = physical_point(frame.x, frame.y, scale);
        info.outer_size = physical_extent(frame.width, frame.height, scale);
    }
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(w->webview), &a);
    // GTK gives a widget a 1 by 1 allocation before its first layout, so such a size does not
    // count.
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
    // Either source is enough: the wish in the record, or the window manager reporting the window
    // as kept above.
    info.always_on_top = w->always_on_top || (state & GDK_WINDOW_STATE_ABOVE) != 0;
    info.enabled = gtk_widget_get_sensitive(w->window) != FALSE;
    GdkDisplay* display = gtk_widget_get_display(w->window);
    GdkMonitor* monitor = window_monitor(w->window, gdk, x, y, width, height);
    // The answer is the monitor's index in the display's list; with no match the field keeps its
    // initial value.
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        if (gdk_display_get_monitor(display, i) == monitor)
            info.monitor = static_cast<std::size_t>(i);
    }
    return info;
}

std::expected<void, std::string> GtkWindows::set_decorations(const std::string& label, bool on) {
    return shared_.with(label,
                        [on](GtkWin& w) { gtk_window_set_decorated(GTK_WINDOW(w.window), on); });
}

std::expected<void, std::string> GtkWindows::set_fullscreen(const std::string& label, bool on) {
    return shared_.with(label, [on](GtkWin& w) {
        if (on) {
            gtk_window_fullscreen(GTK_WINDOW(w.window));
        } else {
            gtk_window_unfullscreen(GTK_WINDOW(w.window));
        }
    });
}

std::expected<void, std::string> GtkWindows::set_maximized(const std::string& label, bool on) {
    return shared_.with(label, [on](GtkWin& w) {
        if (on) {
            gtk_window_maximize(GTK_WINDOW(w.window));
        } else {
            gtk_window_unmaximize(GTK_WINDOW(w.window));
        }
    });
}

std::expected<void, std::string> GtkWindows::move_to(const std::string& label, WindowVector p) {
    return shared_.with(label, [p](GtkWin& w) {
        // GTK moves in application pixels: a physical 300 at scale factor 2 becomes 150, while a
        // logical 300 is used as it is.
        double scale = p.physical ? gtk_widget_get_scale_factor(w.window) : 1;
        gtk_window_move(GTK_WINDOW(w.window), to_i32(p.a / scale), to_i32(p.b / scale));
    });
}

// A physical 1600 by 1200 at scale factor 2 resizes the window to 800 by 600. Larger sides are cut
// to 65535, and a side below one is refused because gtk_window_resize needs positive sizes.
std::expected<void, std::string> GtkWindows::resize_to(const std::string& label, WindowVector s) {
    auto found = shared_.window(label);
    if (!found) return std::unexpected(found.error());
    GtkWin* w = *found;
    double scale = s.physical ? gtk_widget_get_scale_factor(w->window) : 1;
    auto width = static_cast<int>(std::min<double>(to_u32(s.a / scale), 65535));
    auto height = static_cast<int>(std::min<double>(to_u32(s.b / scale), 65535));
    if (width < 1 || height < 1) return std::unexpected("a window size must be at least one pixel");
    gtk_window_resize(GTK_WINDOW(w->window), width, height);
    return {};
}

std::expected<void, std::string> GtkWindows::set_ignore_cursor_events(const std::string& label,
                                                                      bool ignore) {
    return shared_.with(label, [ignore](GtkWin& w) {
        // GTK keeps the widget's input shape and applies it again whenever the window
        // is realized, so it holds for a window that is not shown yet.
        if (ignore) {
            // With an empty input shape the pointer's events pass to what lies beneath the window;
            // a null region removes the shape and the whole window takes input again.
            cairo_region_t* empty = cairo_region_create();
            gtk_widget_input_shape_combine_region(w.window, empty);
            cairo_region_destroy(empty);
        } else {
            gtk_widget_input_shape_combine_region(w.window, nullptr);
        }
    });
}

std::expected<void, std::string> GtkWindows::center(const std::string& label) {
    auto found = shared_.window(label);
    if (!found) return std::unexpected(found.error());
    GtkWin* w = *found;
    GtkWindow* win = GTK_WINDOW(w->window);
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(win, &x, &y);
    gtk_window_get_size(win, &width, &height);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    GdkMonitor* monitor = window_monitor(w->window, gdk, x, y, width, height);
    if (!monitor) return std::unexpected("the window is on no monitor");
    // The work area leaves out panels and docks and need not start at zero. An 800 by 600 frame in
    // a 1920 by 1040 area at 0,40 goes to 560,260.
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

std::expected<void, std::string> GtkWindows::start_dragging(const std::string& label) {
    auto found = shared_.window(label);
    if (!found) return std::unexpected(found.error());
    GtkWin* w = *found;
    // A move drag is handed over with the GDK window, which exists only once the window is
    // realized.
    if (!gtk_widget_get_realized(w->window) || !gtk_widget_get_visible(w->window)) {
        return std::unexpected("the window is not shown");
    }
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::unexpected("there is no pointer to drag with");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Button 1 is the primary button, taken to be the one held down. The call starts the move from
    // the pointer's present position and does not wait for its end.
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
    return {};
}

std::expected<void, std::string> GtkWindows::set_default_icon(const RgbaImage& icon) {
    return pixbuf_set_default_icon(icon);
}

// Returning TRUE stops GTK's default handler, which would destroy the window at once.
gboolean GtkWindows::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* d = static_cast<Data*>(p);
    core_on_window_event(*d->self->shared_.core, d->label, WindowEventKind::CloseRequested);
    return TRUE;  // the core destroys the window after its handlers ran
}

void GtkWindows::on_destroy(GtkWidget*, gpointer p) {
    auto* d = static_cast<Data*>(p);
    GtkShared& shared = d->self->shared_;
    // Copied, because the label is still needed after the record and what hangs on it have been
    // released.
    std::string label = d->label;
    auto it = shared.windows.find(label);
    if (it == shared.windows.end()) return;
    if (it->second.css) g_object_unref(it->second.css);
    GtkMenus::forget(it->second);
    GtkWebViews::forget(it->second);
    // Erased before the core is told, so handlers of Destroyed find the label free and may create
    // a window under it again.
    shared.windows.erase(it);
    core_on_window_event(*shared.core, label, WindowEventKind::Destroyed);
}

}  // namespace tavro::desktop

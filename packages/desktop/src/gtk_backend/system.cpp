/*
 * Answers questions about monitors, pointer, theme and folders by asking GDK, GTK and GLib anew on
 * each call, and runs the main loop. Positions and sizes come from GDK in logical pixels and leave
 * here in physical ones, multiplied by a monitor's scale. Image requests pass straight to the
 * pixbuf functions. For the loop, run_loop blocks until quit_loop ends it, with the exit code and
 * the running flag shared between them, while gtk_post brings work onto it.
 */
#include "gtk_backend/system.hpp"

namespace tavro::desktop {

namespace {

// A monitor of 1280 by 720 logical pixels at scale 2 is reported as 2560 by 1440. The work area is
// the part left free by panels and docks, scaled the same way.
MonitorInfo monitor_info(GdkMonitor* m, bool primary) {
    MonitorInfo out;
    int scale = gdk_monitor_get_scale_factor(m);
    GdkRectangle g{}, wa{};
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    const char* model = gdk_monitor_get_model(m);
    // GDK may know no model name, and building a std::string from a null pointer is undefined, so
    // the name becomes empty.
    out.name = model ? model : "";
    out.position = physical_point(g.x, g.y, scale);
    out.size = physical_extent(g.width, g.height, scale);
    out.work_position = physical_point(wa.x, wa.y, scale);
    out.work_size = physical_extent(wa.width, wa.height, scale);
    out.scale_factor = scale;
    out.primary = primary;
    return out;
}

GUserDirectory gtk_user_dir(UserDir dir) {
    // Without a default label, a compiler can warn when a new enumerator is not handled. The
    // return after the switch covers values outside the enumeration.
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

}  // namespace

// ---- the display ----

std::vector<MonitorInfo> GtkDisplay::monitors() {
    std::vector<MonitorInfo> out;
    GdkDisplay* display = gdk_display_get_default();
    // No display means an empty list, not an error.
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

// Each step down to the pointer device may be missing, and a null is carried along to the single
// check. The result uses the scale of the monitor under the pointer: 100, 50 at scale 2 gives 200,
// 100. Where no monitor is found, the scale is 1.
std::expected<Point, std::string> GtkDisplay::cursor_position() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::unexpected("there is no pointer");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    return physical_point(x, y, m ? gdk_monitor_get_scale_factor(m) : 1);
}

// Dark if the preference is set or the theme's name contains "dark" in any letter case, as
// "Adwaita-dark" does. The name counts too because a theme can be dark without the preference.
// With no settings to ask, the answer is "light".
std::string GtkDisplay::theme() {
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
        // g_object_get returned a copy of the name, so it is freed here along with the lower-case
        // one.
        g_free(name);
    }
    return dark ? "dark" : "light";
}

// ---- folders and image files ----

std::optional<std::string> GtkFiles::user_dir(UserDir dir) {
    const char* path = g_get_user_special_dir(gtk_user_dir(dir));
    // GLib gives null for a folder that is not set up. The string remains GLib's own, so it is
    // copied and not freed.
    if (!path || !*path) return std::nullopt;
    return std::string(path);
}

std::string GtkFiles::temp_dir() {
    return g_get_tmp_dir();
}

std::expected<RgbaImage, std::string> GtkFiles::decode_image(std::span<const std::uint8_t> bytes,
                                                             std::uint64_t max_rgba_bytes) {
    return pixbuf_decode(bytes, max_rgba_bytes);
}

std::expected<void, std::string> GtkFiles::write_png(const std::string& path, std::uint32_t width,
                                                     std::uint32_t height,
                                                     std::span<const std::uint8_t> rgba) {
    return pixbuf_write_png(path, width, height, rgba);
}

// ---- the main loop ----

void gtk_post(std::function<void()> fn) {
    // A GLib callback carries only one pointer, so the function moves to the heap. The destroy
    // function passed along deletes it after its run.
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            // Removes the source, so the function runs once.
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Blocks until gtk_main returns, then gives the code that quit_loop stored.
int GtkLoop::run_loop() {
    running_ = true;
    gtk_main();
    running_ = false;
    return exit_code_;
}

void GtkLoop::quit_loop(int code) {
    exit_code_ = code;
    // gtk_main_quit needs a running main loop. When none runs, only the exit code is recorded.
    if (running_) gtk_main_quit();
}

}  // namespace tavro::desktop

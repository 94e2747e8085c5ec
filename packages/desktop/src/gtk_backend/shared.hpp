#pragma once
// What the GTK backend's parts share: the window records by label, the core, and the small
// helpers of GTK's signals and geometry.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/sat_cast.hpp"
#include "core.hpp"

namespace tavro::desktop {

// One window: its widgets, its web view and its menus.
struct GtkWin {
    // The window.
    GtkWidget* window = nullptr;
    GtkCssProvider* css = nullptr;
    bool transparent = false;
    bool maximizable = true;
    bool minimizable = true;
    bool always_on_top = false;
    GtkWidget* box = nullptr;     // holds the menu bar (when set) above the web view
    GtkWidget* notice = nullptr;  // shown in place of the web view while set
    // The web view.
    WebKitWebView* webview = nullptr;
    WebKitUserContentManager* ucm = nullptr;
    bool inspector_open = false;
    // Channel byte messages the page has been told of and not fetched yet, by token.
    std::map<std::uint64_t, Bytes> blobs;
    // The menus.
    GtkWidget* menubar = nullptr;
    std::shared_ptr<MenuNode> menubar_model;
    GtkAccelGroup* accel = nullptr;
    GtkWidget* popup = nullptr;  // the last pop-up menu (weak)
};

// Runs `fn` on the main loop (any thread).
void gtk_post(std::function<void()> fn);

struct GtkShared {
    AppCore* core = nullptr;
    std::map<std::string, GtkWin> windows;

    GtkWin* find(const std::string& label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : &it->second;
    }
    // The window, or the error a request about a missing one answers.
    std::expected<GtkWin*, std::string> window(const std::string& label);
    // Runs `f` on the window, or answers that there is none.
    template <typename F>
    std::expected<void, std::string> with(const std::string& label, F f) {
        auto w = window(label);
        if (!w) return std::unexpected(w.error());
        f(**w);
        return {};
    }
};

// What a signal handler of a part gets: the part and the label of its window (or tray).
template <typename Part>
struct LabelData {
    Part* self;
    std::string label;
};

// Connects `callback` to the instance's signal with a LabelData, freed with the handler.
template <typename Part>
void connect_label(gpointer instance, const char* signal, GCallback callback, Part* self,
                   const std::string& label) {
    g_signal_connect_data(
        instance, signal, callback, new LabelData<Part>{self, label},
        [](gpointer d, GClosure*) { delete static_cast<LabelData<Part>*>(d); }, GConnectFlags(0));
}

inline std::int32_t to_i32(double v) {
    return sat_cast<std::int32_t>(v);
}
inline std::uint32_t to_u32(double v) {
    return sat_cast<std::uint32_t>(v);
}
inline Point physical_point(int x, int y, int scale) {
    return Point{to_i32(double(x) * scale), to_i32(double(y) * scale)};
}
inline Extent physical_extent(int w, int h, int scale) {
    return Extent{to_u32(double(w) * scale), to_u32(double(h) * scale)};
}

// The process-wide default icon of GTK windows (checked RGBA pixels).
std::expected<void, std::string> pixbuf_set_default_icon(const RgbaImage& icon);

}  // namespace tavro::desktop

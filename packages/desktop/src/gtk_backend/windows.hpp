/*
 * Declares the GTK side of the window backend, which addresses windows by label and holds no
 * window state of its own. The records live in the shared structure, and the web view backend
 * supplies the scripts, view and page when a window is created. Signal handlers are static
 * functions that get their object and label through a data pointer. Failures come back as error
 * texts in the expected results.
 */
#pragma once
// Top-level windows: each a GtkWindow holding a box with the menu bar (when set) above the
// web view, or a notice in its place.

#include "gtk_backend/menus.hpp"
#include "gtk_backend/shared.hpp"
#include "gtk_backend/web_views.hpp"

namespace tavro::desktop {

// Both references are kept for the object's whole life, so the shared state and the web view
// backend must outlive it.
class GtkWindows : public WindowBackend {
  public:
    GtkWindows(GtkShared& shared, GtkWebViews& webviews) : shared_(shared), webviews_(webviews) {}

    // Fails without leaving a window behind when the label is taken or the bridge scripts cannot
    // be made.
    std::expected<void, std::string> create(const WindowSettings& s,
                                            const std::string& url) override;
    std::expected<void, std::string> destroy(const std::string& label) override;
    std::expected<void, std::string> request_close(const std::string& label) override;
    std::expected<void, std::string> set_background(const std::string& label, std::optional<Rgba> c,
                                                    bool webview) override;
    std::expected<void, std::string> unminimize(const std::string& label) override;
    std::expected<void, std::string> minimize(const std::string& label) override;
    std::expected<void, std::string> focus(const std::string& label) override;
    std::expected<void, std::string> set_visible(const std::string& label, bool visible) override;
    std::expected<bool, std::string> is_visible(const std::string& label) override;
    // The choice is told from the main loop after a click, and not at all if the notice is
    // replaced or the window goes first.
    std::expected<void, std::string> show_notice(const std::string& label,
                                                 const WindowNotice& notice,
                                                 NoticeChoice chosen) override;
    std::expected<void, std::string> set_title(const std::string& label,
                                               const std::string& title) override;
    std::expected<WindowInfo, std::string> info(const std::string& label) override;
    std::expected<void, std::string> set_decorations(const std::string& label, bool on) override;
    std::expected<void, std::string> set_fullscreen(const std::string& label, bool on) override;
    std::expected<void, std::string> set_maximized(const std::string& label, bool on) override;
    std::expected<void, std::string> move_to(const std::string& label, WindowVector p) override;
    std::expected<void, std::string> resize_to(const std::string& label, WindowVector s) override;
    std::expected<void, std::string> set_ignore_cursor_events(const std::string& label,
                                                              bool ignore) override;
    std::expected<void, std::string> center(const std::string& label) override;
    std::expected<void, std::string> start_dragging(const std::string& label) override;
    std::expected<void, std::string> set_default_icon(const RgbaImage& icon) override;

  private:
    using Data = LabelData<GtkWindows>;
    // Defined in the source file, since only the notice code there needs its fields.
    struct NoticeButton;

    static GtkWidget* make_window(const WindowSettings& s);
    static void on_notice_button(GtkButton*, gpointer p);
    // Reports a close request and keeps the window; on_destroy() is where the record ends.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p);
    static void on_destroy(GtkWidget*, gpointer p);

    GtkShared& shared_;
    GtkWebViews& webviews_;
};

}  // namespace tavro::desktop

/*
 * Shows pop-up menus, menu bars and the about dialog on windows looked up by label. A window's
 * menu state lives in its GtkWin record: the menu bar's model is kept there beside its widget, so
 * changed() can rebuild the bar without being given the menu again. Items come from the shared
 * builder, with the window's accelerator group for bars and none for pop-ups. An unknown label is
 * answered with an error and changes nothing.
 */
#include "gtk_backend/menus.hpp"

namespace tavro::desktop {

// The weak pointer is removed while the menu still exists, and the field is cleared before the
// destroy. GObject holds the address of w.popup, so leaving it registered past the record's life
// would let it write into freed memory.
void GtkMenus::drop_popup(GtkWin& w) {
    if (!w.popup) return;
    GtkWidget* m = w.popup;
    g_object_remove_weak_pointer(G_OBJECT(m), reinterpret_cast<gpointer*>(&w.popup));
    w.popup = nullptr;
    gtk_widget_destroy(m);
}

// Meant for a record about to be discarded: w.accel is released but not cleared, so a second call
// would release it twice.
void GtkMenus::forget(GtkWin& w) {
    drop_popup(w);
    if (w.accel) g_object_unref(w.accel);
}

std::expected<void, std::string> GtkMenus::popup(const std::string& label,
                                                 std::shared_ptr<MenuNode> menu,
                                                 std::optional<WindowVector> at) {
    auto found = shared_.window(label);
    if (!found) return std::unexpected(found.error());
    GtkWin* w = *found;
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    // These checks come before the old pop-up is dropped, so a refused request leaves that one in
    // place.
    if (!gdk || !gtk_widget_get_visible(w->window))
        return std::unexpected("the window is not shown");
    drop_popup(*w);
    GtkWidget* m = gtk_menu_new();
    builder_.fill(GTK_MENU_SHELL(m), *menu, label, nullptr);
    gtk_menu_attach_to_widget(GTK_MENU(m), w->window, nullptr);
    w->popup = m;
    // GObject sets the field to null if the menu is destroyed elsewhere, so drop_popup does not
    // touch a dead widget. This relies on the record staying at its address, which std::map
    // guarantees.
    g_object_add_weak_pointer(G_OBJECT(m), reinterpret_cast<gpointer*>(&w->popup));
    gtk_widget_show_all(m);
    if (at) {
        // GDK wants logical pixels, so physical positions are divided by the scale: 300, 150 at
        // scale 2 becomes 150, 75. Logical ones are divided by 1.
        double scale = at->physical ? gtk_widget_get_scale_factor(w->window) : 1;
        GdkRectangle r{to_i32(at->a / scale), to_i32(at->b / scale), 1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(m), gdk, &r, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                               nullptr);
    } else {
        gtk_menu_popup_at_pointer(GTK_MENU(m), nullptr);
    }
    return {};
}

std::expected<void, std::string> GtkMenus::set_menubar(const std::string& label,
                                                       std::shared_ptr<MenuNode> menu) {
    auto found = shared_.window(label);
    if (!found) return std::unexpected(found.error());
    (*found)->menubar_model = std::move(menu);
    build_menubar(label, **found);
    return {};
}

// Always builds from scratch, so the bar matches the model as it is now. The old widget is
// destroyed first, which keeps a window at one bar.
void GtkMenus::build_menubar(const std::string& label, GtkWin& w) {
    if (w.menubar) {
        gtk_widget_destroy(w.menubar);
        w.menubar = nullptr;
    }
    if (!w.menubar_model) return;
    w.menubar = gtk_menu_bar_new();
    builder_.fill(GTK_MENU_SHELL(w.menubar), *w.menubar_model, label, w.accel);
    gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
    // Packing puts the bar after what the box already holds, so it is moved to the first place,
    // above the web view.
    gtk_box_reorder_child(GTK_BOX(w.box), w.menubar, 0);
    gtk_widget_show_all(w.menubar);
}

// Called after menu nodes change. Windows without a model are passed over, and open pop-ups keep
// the items they were built with.
void GtkMenus::changed() {
    for (auto& [label, w] : shared_.windows) {
        if (w.menubar_model) build_menubar(label, w);
    }
    trays_.rebuild_menus();
}

std::expected<void, std::string> GtkMenus::show_about(const std::string& label) {
    auto found = shared_.window(label);
    if (!found) return std::unexpected(found.error());
    const Context& ctx = core_context(*shared_.core);
    gtk_show_about_dialog(GTK_WINDOW((*found)->window), "program-name", ctx.product_name.c_str(),
                          "version", ctx.version.c_str(), nullptr);
    return {};
}

}  // namespace tavro::desktop

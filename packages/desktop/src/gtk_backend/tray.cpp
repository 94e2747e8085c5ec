/*
 * Keeps one status-notifier item per tray id and remembers what it shows, so that an item which
 * failed to register can be made again from the stored Tray. The setters store the new value first
 * and then apply it to the live indicator; make_indicator() replays the same values on a new one.
 * A bus watch for each tray starts a timed check when the watcher appears, and that check either
 * finds the item connected or replaces it, up to a limit. Without the library, the requests return
 * an error instead.
 */
#include "gtk_backend/tray.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/log.hpp"

namespace tavro::desktop {

#ifdef TAVRO_HAVE_APPINDICATOR

namespace {

// The indicator looks up the session bus and the watcher at once and makes its proxy
// of the watcher when the watcher is seen. When the watcher's answer comes first (a
// late thread on a busy machine), it makes that proxy with no connection: the item
// never registers and nothing reports it. The item is then made again.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Counted from the watcher's appearance, and again from each remake, before the item's connection
// is looked at.
constexpr guint kRegisterGraceSeconds = 2;
// With a grace of 2 seconds the remakes come at about 2, 4 and 6 seconds after the watcher
// appears, and the look at about 8 seconds gives up with a warning. The count lives in the Tray
// and isn't set back when the watcher returns.
constexpr int kMaxRemakes = 3;

}  // namespace

// The watches and timers hold a bare pointer to this object, so they have to end before it does;
// otherwise the main loop would call into freed memory.
GtkTrays::~GtkTrays() {
    for (auto& [id, t] : trays_) {
        if (t.watch) g_bus_unwatch_name(t.watch);
        if (t.check) g_source_remove(t.check);
    }
}

GtkTrays::Tray* GtkTrays::tray(const std::string& id) {
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : &it->second;
}

// The tray owns one reference to its menu besides the indicator's.
void GtkTrays::build_menu(Tray& t) {
    // The old menu is dropped last, after the indicator has been given the new one, so the
    // indicator doesn't point at a destroyed widget in between.
    GtkWidget* old = t.menu;
    // A new widget's reference is floating; sinking it makes it the tray's own, which drop_menu()
    // later gives back.
    t.menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    // With no model the menu stays empty but is still set, because the library doesn't show an
    // item that has no menu.
    if (t.model) builder_.fill(GTK_MENU_SHELL(t.menu), *t.model, "", nullptr);
    gtk_widget_show_all(t.menu);
    app_indicator_set_menu(t.indicator, GTK_MENU(t.menu));
    drop_menu(old);
}

void GtkTrays::rebuild_menus() {
    for (auto& [id, t] : trays_) {
        // A tray without a model already has its empty menu from make_indicator(), so there is
        // nothing to refresh.
        if (t.model) build_menu(t);
    }
}

void GtkTrays::drop_menu(GtkWidget* menu) {
    if (!menu) return;
    // Destroying takes the widget apart even if someone else still holds a reference; the unref
    // after it gives up the tray's own.
    gtk_widget_destroy(menu);
    g_object_unref(menu);
}

void GtkTrays::apply_title(Tray& t) {
    // The label is the text beside the icon; the title names the item.
    app_indicator_set_label(t.indicator, t.label.c_str(), "");
    // A title of "Sync" gives both label and title "Sync". With no title the label is empty and
    // the item is named after the product.
    app_indicator_set_title(t.indicator,
                            t.title.value_or(core_context(*shared_.core).product_name).c_str());
}

void GtkTrays::apply_icon(Tray& t) {
    if (!t.icon_dir.empty()) app_indicator_set_icon_theme_path(t.indicator, t.icon_dir.c_str());
    app_indicator_set_icon_full(t.indicator, t.icon_name.c_str(), "");
}

void GtkTrays::apply_status(Tray& t) {
    app_indicator_set_status(
        t.indicator, t.visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

// Used for the first item and for remakes, so whatever a setter stores in the Tray has to be
// applied here too, or a remade item would lose it. The caller must have released the old
// indicator, since the pointer is overwritten.
bool GtkTrays::make_indicator(const std::string& id, Tray& t) {
    t.indicator = app_indicator_new(id.c_str(), t.icon_name.c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!t.indicator) return false;
    // An empty label is left unset and just the title is applied.
    if (t.label.empty())
        app_indicator_set_title(t.indicator,
                                t.title.value_or(core_context(*shared_.core).product_name).c_str());
    else
        apply_title(t);
    if (!t.icon_dir.empty()) apply_icon(t);
    build_menu(t);
    apply_status(t);
    return true;
}

void GtkTrays::drop_tray(Tray& t) {
    if (t.watch) g_bus_unwatch_name(t.watch);
    if (t.check) g_source_remove(t.check);
    // Zero marks "none" for both ids; removing a source or watch a second time by a stale id would
    // be an error in GLib.
    t.watch = t.check = 0;
    // The indicator can be null here after a remake that failed.
    if (t.indicator) {
        app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(t.indicator);
        t.indicator = nullptr;
    }
    drop_menu(t.menu);
    t.menu = nullptr;
}

void GtkTrays::arm_register_check(const std::string& id, Tray& t) {
    // A tray has at most one pending check. Removing the old timer also frees its Data through
    // delete_data, and the grace period starts afresh.
    if (t.check) g_source_remove(t.check);
    t.check = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kRegisterGraceSeconds,
                                         &GtkTrays::on_register_check, new Data{this, id},
                                         &GtkTrays::delete_data);
}

// GLib calls this when a watch or timer ends, so each of them needs a Data of its own.
void GtkTrays::delete_data(gpointer p) {
    delete static_cast<Data*>(p);
}

void GtkTrays::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer p) {
    auto* d = static_cast<Data*>(p);
    if (auto* t = d->self->tray(d->label)) d->self->arm_register_check(d->label, *t);
}

void GtkTrays::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer p) {
    auto* d = static_cast<Data*>(p);
    // With no watcher on the bus the item can't register, so letting the check run would use up a
    // remake for nothing.
    if (auto* t = d->self->tray(d->label); t && t->check) {
        g_source_remove(t->check);
        t->check = 0;
    }
}

gboolean GtkTrays::on_register_check(gpointer p) {
    auto* d = static_cast<Data*>(p);
    Tray* t = d->self->tray(d->label);
    if (!t) return G_SOURCE_REMOVE;
    // It must be cleared before arm_register_check() below, which would otherwise remove the
    // source now running and free d while it is still in use.
    t->check = 0;  // this source ends here
    gboolean connected = FALSE;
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
    if (!d->self->make_indicator(d->label, *t)) {
        TAVRO_WARN("platform_desktop::tray", "tray icon {}: the item could not be made", d->label);
        return G_SOURCE_REMOVE;
    }
    // The new item can get stuck in the same way, so it is checked too; remade has already been
    // raised, which ends the cycle.
    d->self->arm_register_check(d->label, *t);
    return G_SOURCE_REMOVE;
}

std::expected<void, std::string> GtkTrays::create(const std::string& id) {
    if (trays_.contains(id))
        return std::unexpected(fmt::format("a tray icon with id {} exists", id));
    Tray& t = trays_[id];
    // On failure the entry is erased, so the same id can be tried again. The watch is made after
    // this step, which leaves none to undo.
    if (!make_indicator(id, t)) {
        trays_.erase(id);
        return std::unexpected("the status-notifier item could not be made");
    }
    // GLib reports the name's present state from the main loop after this call, so a watcher that
    // was already running also starts the check.
    t.watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                               &GtkTrays::on_watcher_appeared, &GtkTrays::on_watcher_vanished,
                               new Data{this, id}, &GtkTrays::delete_data);
    return {};
}

std::expected<void, std::string> GtkTrays::remove(const std::string& id) {
    auto* t = tray(id);
    if (!t) return std::unexpected(fmt::format("no tray icon with id {}", id));
    drop_tray(*t);
    trays_.erase(id);
    return {};
}

std::expected<void, std::string> GtkTrays::set_icon(const std::string& id,
                                                    const std::string& png_path) {
    auto* t = tray(id);
    if (!t) return std::unexpected(fmt::format("no tray icon with id {}", id));
    if (png_path.empty()) {
        t->icon_name.clear();
    } else {
        std::filesystem::path p(png_path);
        // The library looks icons up by name inside a folder: "/tmp/icons/tray-3.png" becomes
        // folder "/tmp/icons" and name "tray-3". An empty path clears the name but keeps the
        // folder.
        t->icon_dir = p.parent_path().string();
        t->icon_name = p.stem().string();
    }
    apply_icon(*t);
    return {};
}

std::expected<void, std::string> GtkTrays::set_menu(const std::string& id,
                                                    std::shared_ptr<MenuNode> menu) {
    auto* t = tray(id);
    if (!t) return std::unexpected(fmt::format("no tray icon with id {}", id));
    t->model = std::move(menu);
    build_menu(*t);
    return {};
}

std::expected<void, std::string> GtkTrays::set_title(const std::string& id,
                                                     const std::optional<std::string>& title) {
    auto* t = tray(id);
    if (!t) return std::unexpected(fmt::format("no tray icon with id {}", id));
    t->label = title.value_or("");
    t->title = title;
    apply_title(*t);
    return {};
}

std::expected<void, std::string> GtkTrays::set_visible(const std::string& id, bool visible) {
    auto* t = tray(id);
    if (!t) return std::unexpected(fmt::format("no tray icon with id {}", id));
    t->visible = visible;
    apply_status(*t);
    return {};
}

#else

namespace {

// The result converts to the return type of the stubs below, so they share one message.
std::unexpected<std::string> no_tray() {
    return std::unexpected("tray icons need libayatana-appindicator, which this build lacks");
}

}  // namespace

GtkTrays::~GtkTrays() = default;
void GtkTrays::rebuild_menus() {}
std::expected<void, std::string> GtkTrays::create(const std::string&) {
    return no_tray();
}
std::expected<void, std::string> GtkTrays::remove(const std::string&) {
    return no_tray();
}
std::expected<void, std::string> GtkTrays::set_icon(const std::string&, const std::string&) {
    return no_tray();
}
std::expected<void, std::string> GtkTrays::set_menu(const std::string&, std::shared_ptr<MenuNode>) {
    return no_tray();
}
std::expected<void, std::string> GtkTrays::set_title(const std::string&,
                                                     const std::optional<std::string>&) {
    return no_tray();
}
std::expected<void, std::string> GtkTrays::set_visible(const std::string&, bool) {
    return no_tray();
}

#endif

}  // namespace tavro::desktop

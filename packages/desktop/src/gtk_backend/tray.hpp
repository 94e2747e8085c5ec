#pragma once
// Status-notifier tray icons (libayatana-appindicator); a build without the library answers
// every request with an error.

#ifdef TAVRO_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

#include "gtk_backend/menu_builder.hpp"

namespace tavro::desktop {

class GtkTrays : public TrayBackend {
  public:
    GtkTrays(GtkShared& shared, GtkMenuBuilder& builder) : shared_(shared), builder_(builder) {}
    // The trays' look-outs call back into this.
    ~GtkTrays() override;
    GtkTrays(const GtkTrays&) = delete;
    GtkTrays& operator=(const GtkTrays&) = delete;

    std::expected<void, std::string> create(const std::string& id) override;
    std::expected<void, std::string> remove(const std::string& id) override;
    std::expected<void, std::string> set_icon(const std::string& id,
                                              const std::string& png_path) override;
    std::expected<void, std::string> set_menu(const std::string& id,
                                              std::shared_ptr<MenuNode> menu) override;
    std::expected<void, std::string> set_title(const std::string& id,
                                               const std::optional<std::string>& title) override;
    std::expected<void, std::string> set_visible(const std::string& id, bool visible) override;

    // A shown menu changed: the trays' menus are built again.
    void rebuild_menus();

  private:
    [[maybe_unused]] GtkShared& shared_;  // unused in a build without the library
    [[maybe_unused]] GtkMenuBuilder& builder_;
#ifdef TAVRO_HAVE_APPINDICATOR
    // One tray icon and what it shows, kept to make its indicator again.
    struct Tray {
        AppIndicator* indicator = nullptr;
        GtkWidget* menu = nullptr;
        std::shared_ptr<MenuNode> model;
        std::string label;
        std::optional<std::string> title;
        std::string icon_dir, icon_name;
        bool visible = true;
        guint watch = 0;  // our own look-out for the status-notifier watcher
        guint check = 0;  // the pending look at whether the item registered
        int remade = 0;
    };
    using Data = LabelData<GtkTrays>;

    Tray* tray(const std::string& id);
    void build_menu(Tray& t);
    static void drop_menu(GtkWidget* menu);
    void apply_title(Tray& t);
    static void apply_icon(Tray& t);
    static void apply_status(Tray& t);
    bool make_indicator(const std::string& id, Tray& t);
    static void drop_tray(Tray& t);
    void arm_register_check(const std::string& id, Tray& t);
    static void delete_data(gpointer p);
    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer p);
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer p);
    static gboolean on_register_check(gpointer p);

    std::map<std::string, Tray> trays_;
#endif
};

}  // namespace tavro::desktop

#pragma once
// GTK menus built from menu nodes, for pop-ups, menu bars and tray menus.

#include "gtk_backend/shared.hpp"

namespace tavro::desktop {

// Builds GTK items for a menu's children; an activated item reports to the core.
class GtkMenuBuilder {
  public:
    explicit GtkMenuBuilder(GtkShared& shared) : shared_(shared) {}

    // Accelerators go live when a group is given, else they are only shown.
    void fill(GtkMenuShell* shell, const MenuNode& menu, const std::string& label,
              GtkAccelGroup* accel);

  private:
    struct ItemData;
    static void on_item(GtkMenuItem*, gpointer p);

    GtkShared& shared_;
};

}  // namespace tavro::desktop

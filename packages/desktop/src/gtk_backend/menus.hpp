#pragma once
// Native menus over windows: pop-ups, menu bars and the about dialog.

#include "gtk_backend/menu_builder.hpp"
#include "gtk_backend/tray.hpp"

namespace tavro::desktop {

class GtkMenus : public MenuBackend {
  public:
    GtkMenus(GtkShared& shared, GtkMenuBuilder& builder, GtkTrays& trays)
        : shared_(shared), builder_(builder), trays_(trays) {}

    std::expected<void, std::string> popup(const std::string& label, std::shared_ptr<MenuNode> menu,
                                           std::optional<WindowVector> at) override;
    std::expected<void, std::string> set_menubar(const std::string& label,
                                                 std::shared_ptr<MenuNode> menu) override;
    void changed() override;
    std::expected<void, std::string> show_about(const std::string& label) override;

    // The window is gone: its pop-up and accelerators go with it.
    static void forget(GtkWin& w);

  private:
    static void drop_popup(GtkWin& w);
    void build_menubar(const std::string& label, GtkWin& w);

    GtkShared& shared_;
    GtkMenuBuilder& builder_;
    GtkTrays& trays_;
};

}  // namespace tavro::desktop

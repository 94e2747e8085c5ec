// GTK 3 + WebKitGTK 4.1 backend: the parts of each concern, composed.

#include <fmt/format.h>

#include "gtk_backend/menus.hpp"
#include "gtk_backend/system.hpp"
#include "gtk_backend/tray.hpp"
#include "gtk_backend/web_views.hpp"
#include "gtk_backend/windows.hpp"

namespace tavro::desktop {

// The pointer leads into the shared map, whose entries keep their address while others come and
// go. It is good until this label's entry is erased.
std::expected<GtkWin*, std::string> GtkShared::window(const std::string& label) {
    if (auto* w = find(label)) return w;
    return std::unexpected(fmt::format("window `{}` not found", label));
}

namespace {

// Owns the parts and wires them together by reference. Members are built in declaration order, not
// in the order of the initialiser list, so shared_ has to stay first, menu_builder_ before trays_,
// and both before menus_. Destruction runs the other way, so the shared records outlive the parts
// that refer to them.
class GtkBackend final : public Backend {
  public:
    explicit GtkBackend(bool ephemeral)
        : webviews_(shared_, ephemeral),
          menu_builder_(shared_),
          trays_(shared_, menu_builder_),
          menus_(shared_, menu_builder_, trays_),
          windows_(shared_, webviews_) {}

    // Must succeed before the parts are used: menu activations and the about dialog reach the core
    // through the pointer stored here, which is not owned. gtk_init_check reports a missing
    // display as a failure, where gtk_init would end the process.
    std::expected<void, std::string> init(AppCore& core) override {
        shared_.core = &core;
        loop_.start();
        if (!gtk_init_check(nullptr, nullptr)) {
            return std::unexpected("failed to initialise GTK: cannot open the display");
        }
        webviews_.init();
        return {};
    }

    WindowBackend& windows() override { return windows_; }
    WebViewBackend& webviews() override { return webviews_; }
    MenuBackend& menus() override { return menus_; }
    TrayBackend& trays() override { return trays_; }
    DisplayBackend& display() override { return display_; }
    FileBackend& files() override { return files_; }
    EventLoop& loop() override { return loop_; }

  private:
    GtkShared shared_;
    GtkLoop loop_;
    GtkWebViews webviews_;
    GtkMenuBuilder menu_builder_;
    GtkTrays trays_;
    GtkMenus menus_;
    GtkWindows windows_;
    GtkDisplay display_;
    GtkFiles files_;
};

}  // namespace

std::unique_ptr<Backend> make_gtk_backend(bool ephemeral) {
    return std::make_unique<GtkBackend>(ephemeral);
}

std::expected<App, std::string> Builder::build(Context context) {
    // Read ahead of the call, because the order in which arguments are evaluated is unspecified
    // and the context might already have been moved from.
    bool ephemeral = context.ephemeral_web_data;
    return build_with(std::move(context), make_gtk_backend(ephemeral));
}

}  // namespace tavro::desktop

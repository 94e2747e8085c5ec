#pragma once
// Internal state of one application (shared by App handles).

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "desktop/backend.hpp"
#include "desktop/desktop.hpp"

namespace tavro::desktop {

struct Image;

struct AppCore {
    Context context;
    std::unique_ptr<Backend> backend;
    std::vector<std::string> args;

    std::mutex state_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;

    std::vector<Plugin> plugins;
    SetupHook setup_hook;
    CommandHandler command_handler;
    std::vector<WindowEventHandler> window_handlers;

    // Main thread only: open web view windows and the events each page listens to.
    std::map<std::string, std::set<std::string>> windows;

    // The serial of each open web view, by label (any thread): channels made by a page
    // compare it with their own to see whether their receiver is still there.
    std::mutex page_mutex;
    std::map<std::string, std::uint64_t> pages;
    std::uint64_t next_page = 1;
    std::uint64_t page_serial(const std::string& label) {
        std::lock_guard lock(page_mutex);
        auto it = pages.find(label);
        return it == pages.end() ? 0 : it->second;
    }

    std::mutex listener_mutex;
    std::map<std::uint64_t, std::pair<std::string, EventListener>> listeners;
    std::atomic<std::uint64_t> next_listener{1};

    // Resources that pages hold by id (images), per web view label.
    struct Resource {
        virtual ~Resource() = default;
    };
    std::mutex resource_mutex;
    std::map<std::string, std::map<std::uint32_t, std::shared_ptr<Resource>>> resources;
    std::uint32_t next_resource = 1;

    // Menus shown in menu bars (main thread): the application's and each window's own.
    std::shared_ptr<MenuNode> app_menu;
    std::map<std::string, std::shared_ptr<MenuNode>> window_menus;

    // Tray icons by id (main thread).
    struct Tray {
        std::shared_ptr<MenuNode> menu;
        std::optional<std::string> title;
        std::optional<std::string> temp_dir;
        std::shared_ptr<Image> icon;
        std::string icon_path;
        std::uint64_t icon_serial = 0;
        bool visible = true;
    };
    std::map<std::string, Tray> trays;
    std::uint64_t next_tray = 1;

    std::atomic<bool> setup_done{false};
    std::weak_ptr<AppCore> self;

    App handle() { return App(self.lock()); }
};

// Core plug-ins that every application gets.
Plugin event_plugin();
Plugin window_plugin();
Plugin webview_plugin();
Plugin app_plugin();
Plugin path_plugin();
Plugin image_plugin();
Plugin resources_plugin();
Plugin menu_plugin();
Plugin tray_plugin();

// A decoded RGBA image held by a page ("image" plug-in).
struct Image : AppCore::Resource {
    std::uint32_t width = 0, height = 0;
    Bytes rgba;
};
std::uint32_t add_resource(AppCore& core, const std::string& owner,
                           std::shared_ptr<AppCore::Resource> r);
std::expected<std::shared_ptr<AppCore::Resource>, std::string> find_resource(
    AppCore& core, const std::string& owner, std::uint32_t id, bool remove);
// Menu resources of a page ("menu" plug-in).
std::expected<std::shared_ptr<MenuNode>, std::string> find_menu(AppCore& core,
                                                                const std::string& owner,
                                                                std::uint32_t rid,
                                                                MenuNode::Kind kind);

// The script a page of `label` runs first in its main world: the bridge runtime and the
// plug-ins' page scripts.
std::expected<std::string, std::string> bridge_page_script(const AppCore& core,
                                                           const std::string& label);

}  // namespace tavro::desktop

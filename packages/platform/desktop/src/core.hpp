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

// A {"Logical": {...}} / {"Physical": {...}} position (x, y) or size (width, height) argument.
std::expected<WindowVector, std::string> vector_arg(const Invoke& inv, std::string_view key, bool size);

std::string bridge_page_script(const AppCore& core, const std::string& label);

}  // namespace tavro::desktop

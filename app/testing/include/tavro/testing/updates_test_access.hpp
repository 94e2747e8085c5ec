#pragma once
// Test-only: the update managers' options and apply_update's exit request.

#include <optional>
#include <utility>

#include "tavro/updates.hpp"

namespace tavro::updates {

struct UpdatesTestAccess {
    // The options of every later update manager; nullopt: the build's own.
    static void set_manager_options(std::optional<update::ManagerOptions> options) {
        manager_options_override.replace(std::move(options));
    }
    // The exit request of apply_update; empty: the application's own.
    static void set_exit_request(ExitRequest exit) {
        exit_request_override.replace(std::move(exit));
    }
};

}  // namespace tavro::updates

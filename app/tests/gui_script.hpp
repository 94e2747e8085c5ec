#pragma once
// Shared pieces of the GUI tests: steps driven from the GTK event loop and a fresh home folder.

#include <glib.h>
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/testing/temp_dir.hpp"

namespace tavro::testing {

// Steps run one after another from the event loop, each once its condition holds.
struct Script {
    struct Step {
        std::function<bool()> ready;
        std::function<void()> act;
    };
    std::vector<Step> steps;
    std::size_t next = 0;
    static gboolean tick(gpointer p) {
        auto* s = static_cast<Script*>(p);
        if (s->next < s->steps.size() && s->steps[s->next].ready()) s->steps[s->next++].act();
        return s->next < s->steps.size() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }
};

// Fails the test and ends the app's event loop when it still runs after `seconds`.
template <class AppT>
void exit_on_timeout(guint seconds, AppT& app) {
    g_timeout_add_seconds(
        seconds,
        [](gpointer p) -> gboolean {
            ADD_FAILURE() << "timed out";
            (void)static_cast<AppT*>(p)->exit(1);
            return G_SOURCE_REMOVE;
        },
        &app);
}

// A new temporary HOME with XDG_CACHE_HOME below it; the other XDG folders follow HOME.
inline std::filesystem::path fresh_home(const std::string& prefix) {
    std::filesystem::path home = make_temp_dir(prefix);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    return home;
}

}  // namespace tavro::testing

/*
 * Points the Vulkan loader at a chosen driver through process-wide variables and builds an
 * instance whose validation messages land in a log. A LoaderEnvironment has to be alive before
 * make_validated_instance runs, because the loader reads the variables when it looks for drivers.
 */
#include "gpu/testing/lavapipe.hpp"

#include <dlfcn.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace tavro::gpu::testing {

LoaderEnvironment::LoaderEnvironment(std::string driver_files) {
    // lavapipe stays loaded for the whole test process, so that what it keeps until exit is
    // attributed to it by the leak checker (an unloaded driver's allocations have no module).
    static void* resident = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    (void)resident;
    // The old value is copied before setenv, which may invalidate the pointer from getenv. An
    // unset variable is kept as nullopt, distinct from an empty one.
    auto set = [this](const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name, value.c_str(), 1);
    };
    set("VK_DRIVER_FILES", driver_files);
    set("HOME", home_.path().string());
    set("XDG_CACHE_HOME", (home_.path() / "cache").string());
}

// Runs before home_ is destroyed, so the variables stop naming the temporary folder while it still
// exists.
LoaderEnvironment::~LoaderEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            unsetenv(it->first.c_str());
    }
}

void ValidationLog::add(std::string_view message) {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(message);
}

std::vector<std::string> ValidationLog::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

ValidatedInstance make_validated_instance() {
    ValidatedInstance out;
    InstanceDescriptor desc;
    desc.validation = true;
    desc.debug_utils = true;
    // The callback holds the log weakly: it does not extend the log's life, and a message arriving
    // after the log is gone is dropped.
    std::weak_ptr<ValidationLog> weak = out.log;
    desc.on_message = [weak](std::string_view m) {
        if (auto log = weak.lock()) log->add(m);
    };
    auto instance = Instance::create(desc);
    if (!instance) {
        ADD_FAILURE() << "instance: " << instance.error().text();
        return out;
    }
    out.instance = *instance;
    auto adapters = out.instance->enumerate_adapters();
    for (auto& a : adapters) {
        // Lavapipe reports its device under the name of its rasteriser, llvmpipe.
        if (a.info().name.find("llvmpipe") != std::string::npos) {
            out.adapter = std::make_unique<Adapter>(std::move(a));
            break;
        }
    }
    if (!out.adapter) ADD_FAILURE() << "no lavapipe adapter";
    return out;
}

}  // namespace tavro::gpu::testing

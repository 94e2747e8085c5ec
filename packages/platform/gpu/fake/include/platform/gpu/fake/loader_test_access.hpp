#pragma once
// Test-only: puts a driver's vkGetInstanceProcAddr in the loader's place.

#include "platform/gpu/gpu.hpp"

namespace tavro::platform::gpu {

struct LoaderTestAccess {
    // Every later Instance::create uses entry; nullptr goes back to the loader.
    static void set_instance_proc_addr_override(PFN_vkGetInstanceProcAddr entry) {
        instance_proc_addr_override.replace(entry);
    }
};

}  // namespace tavro::platform::gpu

#pragma once
// Test-only: puts a driver's vkGetInstanceProcAddr in the loader's place.

#include "gpu/gpu.hpp"

namespace tavro::gpu {

struct LoaderTestAccess {
    // Every later Instance::create uses entry; nullptr goes back to the loader.
    static void set_instance_proc_addr_override(PFN_vkGetInstanceProcAddr entry) {
        instance_proc_addr_override.replace(entry);
    }
};

}  // namespace tavro::gpu

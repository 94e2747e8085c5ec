#pragma once
// Test-only: where the device fingerprint reads the system's facts.

#include <filesystem>
#include <utility>

#include "tavro/session.hpp"

namespace tavro {

struct SystemRootTestAccess {
    // The fingerprint reads its facts under root from now on.
    static void set_system_root(std::filesystem::path root) {
        fingerprint_root.replace(std::move(root));
    }
};

}  // namespace tavro

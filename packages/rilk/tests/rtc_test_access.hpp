#pragma once
// Test-only access to the session configuration's hidden settings.

#include <cstdint>

#include "rilk/rtc.hpp"

namespace rilk {

struct RtcConfigTestAccess {
    // Makes every random draw of the session replay from `seed`.
    static RtcConfig& set_random_seed(RtcConfig& config, std::uint64_t seed) {
        config.random_seed_ = seed;
        return config;
    }
};

}  // namespace rilk

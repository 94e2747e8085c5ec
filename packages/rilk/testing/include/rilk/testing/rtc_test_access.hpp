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

// SRTP keys from a handshake made once elsewhere, so that a fuzz run starts connected
// without a handshake per input. DTLS counts as done.
struct RtcTestAccess {
    // Installs SRTP keys as the DTLS client would derive them from `material`.
    static void use_keys(Rtc& rtc, SrtpSuite suite, const KeyingMaterial& material);
    // The same as the DTLS server would derive them (the peer of a `use_keys` session).
    static void use_server_keys(Rtc& rtc, SrtpSuite suite, const KeyingMaterial& material);

  private:
    static void install(Rtc& rtc, SrtpSuite suite, const KeyingMaterial& material, bool client);
};

}  // namespace rilk

#pragma once
// Test-only: installs the process's audio host.

#include <memory>
#include <utility>

#include "platform/audio/audio.hpp"

namespace tavro::platform::audio {

struct HostTestAccess {
    // current_host() answers host from now on; nullptr restores the ALSA host.
    static void set_current_host(std::shared_ptr<Host> host) {
        installed_host.replace(std::move(host));
    }
};

}  // namespace tavro::platform::audio

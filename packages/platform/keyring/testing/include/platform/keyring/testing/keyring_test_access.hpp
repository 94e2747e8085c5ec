#pragma once
// Test-only: installs the process's keyring.

#include <memory>
#include <utility>

#include "platform/keyring/keyring.hpp"

namespace tavro::platform::keyring {

struct KeyringTestAccess {
    // current_keyring() answers keyring from now on; nullptr restores the Secret Service.
    static void set_current_keyring(std::shared_ptr<Keyring> keyring) {
        installed_keyring.replace(std::move(keyring));
    }
};

}  // namespace tavro::platform::keyring

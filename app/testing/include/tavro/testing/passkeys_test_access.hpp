#pragma once
// Test-only: software keys in place of USB for the passkey ceremonies.

#include <string>
#include <utility>

#include "tavro/passkeys.hpp"

namespace tavro {

struct PasskeysTestAccess {
    // Ceremonies look for keys among the sockets in folder; empty: USB.
    static void set_socket_folder(std::string folder) {
        passkey_socket_folder.replace(std::move(folder));
    }
};

}  // namespace tavro

#pragma once
// The passkey commands: registration and sign-in on a FIDO2 security key. Each
// ceremony runs on a thread of its own; the task awaits its answer without holding a
// worker, and a dropped task cancels the ceremony.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/seam.hpp"
#include "base/task.hpp"
#include "desktop/desktop.hpp"
#include "passkeys/passkey.hpp"

#include "tavro/command_rows.hpp"

namespace tavro {

Task<std::expected<desktop::Json, std::string>> passkey_register(passkeys::CreationOptions options,
                                                                 std::string origin);
Task<std::expected<desktop::Json, std::string>> passkey_authenticate(
    passkeys::RequestOptions options, std::string origin);

struct PasskeysTestAccess;
// A folder of software keys' sockets that a test put in place of USB (PasskeysTestAccess);
// empty: USB.
extern Seam<std::optional<std::string>, PasskeysTestAccess> passkey_socket_folder;

// Where keys are looked for: USB, or the test's socket folder.
passkeys::KeySource passkey_key_source();

void add_passkey_commands(std::vector<CommandSpec>& t);

}  // namespace tavro

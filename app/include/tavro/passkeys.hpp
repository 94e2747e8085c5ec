#pragma once
// The passkey commands: registration and sign-in on a FIDO2 security key. Each
// ceremony runs on a thread of its own; the task awaits its answer without holding a
// worker, and a dropped task cancels the ceremony.

#include <expected>
#include <string>
#include <vector>

#include <base/task.hpp>
#include <platform/desktop/desktop.hpp>
#include <platform/fido2/passkey.hpp>

#include "tavro/command_rows.hpp"

namespace tavro {

Task<std::expected<platform::desktop::Json, std::string>> passkey_register(
    platform::fido2::CreationOptions options, std::string origin);
Task<std::expected<platform::desktop::Json, std::string>> passkey_authenticate(
    platform::fido2::RequestOptions options, std::string origin);

// Where keys are looked for: USB, or in a test build the socket folder named by
// TAVRO_TEST_FIDO2_KEYS.
platform::fido2::KeySource passkey_key_source();

void add_passkey_commands(std::vector<CommandSpec>& t);

}  // namespace tavro

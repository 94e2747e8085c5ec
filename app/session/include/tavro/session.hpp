#pragma once
// The persisted sign-in session and the device fingerprint, both kept in the desktop
// keyring under the service "com.tavro.desktop" (user names "session" and
// "device-fingerprint").

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/seam.hpp"
#include "base/task.hpp"
#include "desktop/desktop.hpp"
#include "platform/keyring/keyring.hpp"
#include "platform/sysinfo/sysinfo.hpp"

namespace tavro {

inline constexpr std::string_view kKeyringService = "com.tavro.desktop";

struct PersistedSession {
    std::string refresh_token;
    std::optional<std::string> device_id;
};

// Compact {"refresh_token":...,"device_id":... or null}.
std::expected<std::string, std::string> write_session(const PersistedSession& s);
// That object (each known key at most once, others ignored) or [token, device id].
std::expected<PersistedSession, std::string> read_session(std::string_view text);
desktop::Json session_json(const PersistedSession& s);

std::expected<std::unique_ptr<platform::keyring::Entry>, std::string> keyring_entry(
    platform::keyring::Keyring& keyring, std::string_view user);

// The command bodies without the runtime, over a given keyring.
std::expected<void, std::string> save_session(platform::keyring::Keyring& keyring,
                                              std::string refresh_token,
                                              std::optional<std::string> device_id);
std::expected<std::optional<PersistedSession>, std::string> load_session(
    platform::keyring::Keyring& keyring);
std::expected<void, std::string> clear_session(platform::keyring::Keyring& keyring);

// "<host>|Linux <version> <name>|<kernel>|<cpu>|<uuid>", unknown facts empty.
std::string fingerprint_input(const platform::sysinfo::SystemFacts& facts, std::string_view uuid);
// SHA-256 of text as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);
// The stored fingerprint, or a new one made from the facts under root and stored.
std::expected<std::string, std::string> device_fingerprint(platform::keyring::Keyring& keyring,
                                                           const std::filesystem::path& root);
struct SystemRootTestAccess;
// Where the fingerprint reads its facts ("/" unless a test tool moved it through
// SystemRootTestAccess).
extern Seam<std::filesystem::path, SystemRootTestAccess> fingerprint_root;

// The commands (the keyring and the facts on the blocking pool).
Task<std::expected<void, std::string>> session_save(std::string refresh_token,
                                                    std::optional<std::string> device_id);
Task<std::expected<desktop::Json, std::string>> session_load();
Task<std::expected<void, std::string>> session_clear();
Task<std::expected<std::string, std::string>> get_device_fingerprint();

}  // namespace tavro

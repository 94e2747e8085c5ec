#pragma once
// Start-up handling of the update framework: hook arguments that the installer
// passes to the program, the environment markers it sets, and the lookup of
// the installation the running executable belongs to.
//
// Installation layout (made by the installer):
//   <root>/tavro-install.json          {"name": "tavro-desktop", "version": "<semver>",
//                                       "lastUpdate": {...}}  (written by the updater)
//   <root>/current/<executable>        the installed program
//   <root>/packages/<name>-<semver>-linux-x64.tar.zst   downloaded, staged packages

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::update {

// Hook arguments, compared without regard to letter case; the next argument is the version.
inline constexpr std::string_view kHookInstalled = "--tavro-installed";
inline constexpr std::string_view kHookUpdated = "--tavro-updated";
inline constexpr std::string_view kHookObsolete = "--tavro-obsolete";
inline constexpr std::string_view kHookUninstall = "--tavro-uninstall";
inline constexpr std::array<std::string_view, 4> kHookArguments = {kHookInstalled, kHookUpdated,
                                                                   kHookObsolete, kHookUninstall};
// When set (any value), hook arguments do not end the process.
inline constexpr std::string_view kDebugVariable = "TAVRO_UPDATE_DEBUG";
// Set by the installer on the first start after installing, and on the start after applying an
// update.
inline constexpr std::string_view kFirstRunMarker = "TAVRO_UPDATE_FIRST_RUN";
inline constexpr std::string_view kRestartMarker = "TAVRO_UPDATE_RESTARTED";

inline constexpr std::string_view kInstallFile = "tavro-install.json";
inline constexpr std::string_view kPlatform = "linux-x64";

struct SemVer {
    unsigned long long major = 0, minor = 0, patch = 0;
    std::string pre;    // dot-separated pre-release identifiers, empty when none
    std::string build;  // build metadata (ignored in comparisons)
    static std::optional<SemVer> parse(std::string_view text);
    std::string to_string() const;
    // <0, 0, >0 by semantic-version precedence.
    friend int compare(const SemVer& a, const SemVer& b);
    bool operator<(const SemVer& o) const { return compare(*this, o) < 0; }
    bool operator==(const SemVer& o) const { return compare(*this, o) == 0; }
};

// What the updater did with the last armed update, kept in the installation record as
// "lastUpdate": {"version", "outcome", "reason", "reported"}.
inline constexpr std::string_view kOutcomeApplied = "applied";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeRestored = "restored";  // the new release did not start
struct UpdateOutcome {
    std::string version;  // the release it was about; empty when unknown
    std::string outcome;
    std::string reason;     // why it failed, or a clean-up problem of an applied one; at most 200
    bool reported = false;  // the program has logged it
};

struct Installation {
    std::filesystem::path root;
    std::string name;
    SemVer version;
    std::optional<UpdateOutcome> last_update;
    // A release that failed to apply (or to start); it is not tried again.
    std::optional<SemVer> failed_version() const;
};

// Writes <root>/tavro-install.json by rename: name, version and the outcome.
bool write_install_record(const std::filesystem::path& root, std::string_view name,
                          std::string_view version, const std::optional<UpdateOutcome>& outcome);
// The unreported outcome of the installation the executable belongs to, marked reported in
// the record; nothing when there is none (or no installation).
std::optional<UpdateOutcome> take_unreported_outcome(const std::filesystem::path& executable);
// Removes downloads left unfinished (<root>/packages/*.part that no download holds).
void remove_stale_downloads(const std::filesystem::path& root);

struct StagedPackage {
    SemVer version;
    std::filesystem::path path;
};

enum class StartupErrorKind { NotInstalled, Unreadable };
struct StartupError {
    StartupErrorKind kind;
    std::string detail;
    std::string text() const { return detail; }
};

using Hook = std::function<void(std::string_view version)>;

struct StartupOptions {
    Hook on_installed, on_updated, on_obsolete, on_uninstall;
    std::function<void()> on_first_run, on_restarted;
    std::optional<std::filesystem::path>
        install_root;  // default: found from the running executable
};

enum class StartupAction { Continue, EndProcess };

// What the arguments (after the program path) ask for; pure.
StartupAction classify_arguments(std::span<const std::string> args, bool debug_set,
                                 std::string_view* hook = nullptr);

// The installation an executable belongs to (<root>/current/<exe> with <root>/tavro-install.json).
std::expected<Installation, StartupError> find_installation(
    const std::filesystem::path& executable);
// The newest staged package newer than the installation, if any.
std::optional<StagedPackage> newest_staged_package(const Installation& installation);

struct StartupReport {
    std::optional<Installation> installation;
    // A newer downloaded package; it stays staged: applying happens after exit, armed by the update
    // services.
    std::optional<StagedPackage> staged;
    bool first_run = false, restarted = false;
};

// The start-up handling, run once first thing in the process. Ends the process
// with status 0 for hook arguments (unless the debug variable is set);
// otherwise returns, never failing. Unfinished downloads of an earlier run are removed.
StartupReport handle_startup(std::span<const std::string> args, const StartupOptions& options);

}  // namespace tavro::update

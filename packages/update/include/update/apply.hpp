#pragma once
// The updater's work after the program exited: the armed package is checked again,
// extracted into a new tree beside `current`, checked for a runnable program and updater
// (both are run once in a check mode), swapped with `current` in one step, and the installation
// record gets the new version. A failed apply leaves `current` and the version as they were and
// records why.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/startup.hpp"

namespace tavro::update {

struct ArmedUpdate {
    std::string package;  // file name under <root>/packages
    std::string sha256;
    bool silent = true;
    bool restart = false;
    std::vector<std::string> restart_args;
};

std::expected<ArmedUpdate, std::string> read_armed(const std::filesystem::path& root);

// Blocks until the process pid has ended (at once when there is none).
void wait_for_exit(int pid);

// Bounds of one package's tree, checked before anything of an entry is written.
struct ApplyLimits {
    std::uint64_t max_expanded_bytes = std::uint64_t{1} << 30;  // file contents in all
    std::uint64_t max_entries = 20'000;
    std::size_t max_depth = 32;           // components of an entry's path
    std::size_t max_path_bytes = 1024;    // an entry's path
    std::size_t max_target_bytes = 1024;  // a link's target
    // Space that must stay free on the installation's file system after each file.
    std::uint64_t keep_free_bytes = std::uint64_t{64} << 20;
};

// Extracts a .tar.zst into dir (which must exist and be empty) without following any link.
// Refuses absolute paths, ".." components, paths through links or files, an entry given
// twice, links whose target leaves dir (resolved through the links extracted before, and
// once more through the whole tree at the end), hard links to anything but a file, entries
// other than files, directories and links, sparse files, and whatever passes a limit.
std::expected<void, std::string> extract_package(const std::filesystem::path& package,
                                                 const std::filesystem::path& dir,
                                                 const ApplyLimits& limits = {});

// The tree has the program and the updater as regular files (no link), executable, and ELF
// executables for this machine.
std::expected<void, std::string> check_release_tree(const std::filesystem::path& dir);

// How long each program of a new release may take to answer its check run.
inline constexpr std::chrono::seconds kCheckTimeLimit{10};
// The start of every reason a check run gives.
inline constexpr std::string_view kDoesNotStart = "the new release does not start: ";

// Runs the tree's program once with the update hook argument `--tavro-updated <version>`
// (which ends it at once with status 0) and its updater once with `--version` (which answers
// "tavro-updater <version>"), each within `limit`, from "/" with only PATH in the
// environment (no display, no session bus, no home) and their output in a pipe. The reason
// (kDoesNotStart, then the cause: not executable, a signal, an exit status, the time-out or
// a wrong answer) when either did not answer as expected.
std::expected<void, std::string> check_release_starts(
    const std::filesystem::path& dir, std::string_view version,
    std::chrono::milliseconds limit = kCheckTimeLimit);

// A swap that took place: `current` holds the new release, previous_tree the old one.
struct AppliedUpdate {
    std::string version, previous_version;
    std::filesystem::path previous_tree;
    std::string notes;  // clean-up problems met so far
};

// Applies the armed update of the installation at root: checks, extracts, swaps and writes
// the new version with the outcome "applied". A failure is recorded in the installation
// record (outcome "failed"); the arming record and the package are removed either way.
std::expected<AppliedUpdate, std::string> apply_armed(const std::filesystem::path& root,
                                                      const ApplyLimits& limits = {});

// Removes the old tree of an applied update; a failure is recorded with the outcome.
std::expected<void, std::string> finish_update(const std::filesystem::path& root,
                                               const AppliedUpdate& applied);

// Puts the old tree back in place of a new release that did not start, and records why
// (outcome "restored").
std::expected<void, std::string> restore_previous(const std::filesystem::path& root,
                                                  const AppliedUpdate& applied,
                                                  const std::string& why);

// How long a restarted program must run before it counts as started; ending earlier with
// status 0 also counts (a hand-over to a running instance).
inline constexpr std::chrono::seconds kStartGrace{10};

// Starts program with args (and the restart marker when `marker`), and watches it for
// `grace`: the reason it did not start (could not be executed, ended with a failure status
// or by a signal), or nothing.
std::optional<std::string> start_and_watch(const std::filesystem::path& program,
                                           const std::vector<std::string>& args, bool marker,
                                           std::chrono::milliseconds grace);

}  // namespace tavro::update

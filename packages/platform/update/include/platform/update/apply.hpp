#pragma once
// The updater's work after the program exited: the armed package is checked again,
// extracted into a new tree beside `current`, swapped with it in one step, and the
// installation record gets the new version. A failed apply leaves `current` and the
// record as they were.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tavro::platform::update {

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

// Extracts a .tar.zst into dir (which must exist and be empty); refuses absolute paths,
// ".." components, links that point outside dir, and entries other than files,
// directories and symbolic links.
std::expected<void, std::string> extract_package(const std::filesystem::path& package,
                                                 const std::filesystem::path& dir);

// Applies the armed update of the installation at root; answers the new version.
std::expected<std::string, std::string> apply_armed(const std::filesystem::path& root);

}  // namespace tavro::platform::update

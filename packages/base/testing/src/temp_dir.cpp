/*
 * Makes uniquely named folders for tests and removes them with their owning object.
 */
#include "base/testing/temp_dir.hpp"

#include <stdlib.h>

#include <system_error>

namespace tavro::testing {

std::filesystem::path make_temp_dir(std::string_view prefix) {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp writes the chosen name over the X's, so `pattern` then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error code keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace tavro::testing

#pragma once
// Temporary folders for tests.

#include <filesystem>
#include <string>
#include <string_view>

namespace tavro::testing {

// Makes a new folder <temporary folder>/<prefix>-XXXXXX that stays after the test; an
// empty path when it cannot be made.
std::filesystem::path make_temp_dir(std::string_view prefix);

// A new temporary folder that is removed, with everything in it, when the object goes.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "tavro-test") : path_(make_temp_dir(prefix)) {}
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of a file in the folder, as text.
    std::string file(std::string_view name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

}  // namespace tavro::testing

/*
 * Turns paths relative to the source root into absolute ones whose text stays in memory. The root
 * is looked up once, by climbing from the running executable, and reused afterwards. Built paths
 * are kept in a list shared by all callers under a mutex.
 */
#include "base/testing/tree_path.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

namespace tavro::testing {
namespace {

namespace fs = std::filesystem;

// The source root that the CMakeCache.txt of the first build folder above the running
// program names.
std::string find_source_root() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "tree_path: cannot read /proc/self/exe: %s\n", ec.message().c_str());
        std::abort();
    }
    constexpr std::string_view key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    // For /b/x/bin/prog this tries /b/x/bin, /b/x, /b and /. A cache without the key is passed
    // over and the climb goes on.
    for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        std::ifstream cache(dir / "CMakeCache.txt");
        for (std::string line; cache && std::getline(cache, line);)
            if (line.starts_with(key)) return line.substr(key.size());
        // The parent of the root folder is itself, so the loop would not end without this.
        if (dir == dir.root_path()) break;
    }
    std::fprintf(stderr, "tree_path: %s is not inside a build tree (no CMakeCache.txt above it)\n",
                 exe.c_str());
    std::abort();
}

}  // namespace

const char* tree_path(const char* relative) {
    if (relative[0] == '/') return relative;
    static std::mutex lock;
    static std::deque<std::string> paths;  // a deque keeps earlier texts in place
    static const std::string root = find_source_root();
    const std::string path = relative[0] == '\0' ? root : root + "/" + relative;
    const std::lock_guard hold(lock);
    // A path asked for again gets its earlier pointer, so the list grows only with distinct paths.
    for (const std::string& known : paths)
        if (known == path) return known.c_str();
    return paths.emplace_back(path).c_str();
}

}  // namespace tavro::testing

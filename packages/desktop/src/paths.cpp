/*
 * Finds the user's data and configuration directories from the environment, normalizes addresses,
 * and reads the process's arguments from /proc.
 */
#include "desktop/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/url.hpp"

namespace tavro::desktop {

namespace {
std::optional<std::filesystem::path> xdg(const char* var, const char* fallback) {
    // The variable counts only as an absolute path; unset, empty or relative values fall back to
    // the directory under HOME, and without HOME there is no answer.
    if (const char* v = std::getenv(var); v && v[0] == '/') return std::filesystem::path(v);
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home) / fallback;
}
}  // namespace

std::optional<std::filesystem::path> data_dir() {
    return xdg("XDG_DATA_HOME", ".local/share");
}
std::optional<std::filesystem::path> config_dir() {
    return xdg("XDG_CONFIG_HOME", ".config");
}

std::optional<std::string> parse_url(std::string_view text) {
    auto url = Url::parse(text);
    if (!url) return std::nullopt;
    return url->href();
}

std::vector<std::string> process_args() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < all.size()) {
        // Arguments are separated by NUL bytes: "app\0\0x\0" gives "app", an empty argument and
        // "x". A last piece without its NUL is still taken.
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace tavro::desktop

#pragma once
// Signed releases on disk for the loopback update server, made by the independent tools: tar
// and zstd pack the tree, openssl dgst digests the package, openssl pkeyutl signs it.

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavro::update::testing {

namespace fs = std::filesystem;

inline std::string shq(const fs::path& p) {
    return "'" + p.string() + "'";
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The hex SHA-256 of a file by openssl; empty when the tool failed. Scratch files go in `work`.
inline std::string sha256_file(const fs::path& file, const fs::path& work) {
    const fs::path out = work / "sha256-output";
    if (std::system(("openssl dgst -sha256 -r " + shq(file) + " > " + shq(out)).c_str()) != 0)
        return {};
    return slurp(out).substr(0, 64);
}

// The base64 Ed25519 signature of text by the key in PEM file `key`; empty when it failed.
inline std::string sign_text(const std::string& text, const fs::path& key, const fs::path& work) {
    const fs::path m = work / "sign-message", s = work / "sign-output", b = work / "sign-b64";
    spit(m, text);
    if (std::system(("openssl pkeyutl -sign -rawin -inkey " + shq(key) + " -in " + shq(m) +
                     " -out " + shq(s) + " && openssl base64 -A -in " + shq(s) + " > " + shq(b))
                        .c_str()) != 0)
        return {};
    return trim(slurp(b));
}

// The feed "stable-linux-x64" of release `version` of "tavro-desktop", for the package file
// already in `served`, signed by `key`; the failed step otherwise.
inline std::expected<void, std::string> write_feed(const fs::path& work, const fs::path& served,
                                                   const std::string& version, const fs::path& pkg,
                                                   const fs::path& key) {
    const std::string digest = sha256_file(pkg, work);
    if (digest.size() != 64) return std::unexpected(std::string("openssl dgst failed"));
    const auto size = fs::file_size(pkg);
    const std::string signature =
        sign_text("tavro-update-v1\ntavro-desktop\n" + version + "\nlinux-x64\n" +
                      std::to_string(size) + "\n" + digest + "\n",
                  key, work);
    if (signature.empty()) return std::unexpected(std::string("openssl pkeyutl failed"));
    spit(served / "stable-linux-x64", nlohmann::json{{"name", "tavro-desktop"},
                                                     {"version", version},
                                                     {"platform", "linux-x64"},
                                                     {"package", pkg.filename().string()},
                                                     {"size", size},
                                                     {"sha256", digest},
                                                     {"signature", signature}}
                                          .dump());
    return {};
}

// Release `version` whose tree holds copies of the executables `program` (as tavro-desktop)
// and `updater` (as tavro-updater), a file "id" with the version and the files `more` (name,
// text): the package and its feed in `served`; the package's path.
inline std::expected<fs::path, std::string> write_release(
    const fs::path& work, const fs::path& served, const std::string& version,
    const fs::path& program, const fs::path& updater, const fs::path& key,
    const std::vector<std::pair<std::string, std::string>>& more = {}) {
    const fs::path tree = work / ("tree-" + version);
    fs::create_directories(tree);
    std::error_code ec;
    for (const auto& [from, to] :
         {std::pair{program, "tavro-desktop"}, std::pair{updater, "tavro-updater"}}) {
        fs::copy_file(from, tree / to, fs::copy_options::overwrite_existing, ec);
        if (ec) return std::unexpected("copying " + from.string() + ": " + ec.message());
        fs::permissions(tree / to, fs::perms::owner_all, fs::perm_options::add);
    }
    spit(tree / "id", version);
    for (const auto& [name, text] : more) spit(tree / name, text);
    const fs::path pkg = served / ("tavro-desktop-" + version + "-linux-x64.tar.zst");
    if (std::system(("tar -C " + shq(tree) + " -cf - . | zstd -q -c > " + shq(pkg)).c_str()) != 0)
        return std::unexpected(std::string("tar | zstd failed"));
    if (auto feed = write_feed(work, served, version, pkg, key); !feed)
        return std::unexpected(feed.error());
    return pkg;
}

}  // namespace tavro::update::testing

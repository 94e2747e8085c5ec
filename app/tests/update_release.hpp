#pragma once
// A signed release on disk for the loopback update server: a tree holding one program, packed
// by tar and zstd, its digest by openssl dgst, its signature by openssl pkeyutl with the test
// key, and the feed "stable-linux-x64" naming it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace update_test {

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

// Writes release `version` of "tavro-desktop" (its program `program`) into `served`, scratch
// files into `work`; the package's path. Fails the test when a tool fails.
inline fs::path write_release(const fs::path& work, const fs::path& served,
                              const std::string& version, const std::string& program,
                              const fs::path& key) {
    const fs::path tree = work / ("tree-" + version);
    fs::create_directories(tree);
    spit(tree / "tavro-desktop", program);
    fs::permissions(tree / "tavro-desktop", fs::perms::owner_all, fs::perm_options::add);
    const fs::path pkg = served / ("tavro-desktop-" + version + "-linux-x64.tar.zst");
    EXPECT_EQ(std::system(("tar -C " + shq(tree) + " -cf - . | zstd -q -c > " + shq(pkg)).c_str()),
              0);
    EXPECT_EQ(
        std::system(("openssl dgst -sha256 -r " + shq(pkg) + " > " + shq(work / "digest")).c_str()),
        0);
    const std::string digest = slurp(work / "digest").substr(0, 64);
    const auto size = fs::file_size(pkg);
    spit(work / "message", "tavro-update-v1\ntavro-desktop\n" + version + "\nlinux-x64\n" +
                               std::to_string(size) + "\n" + digest + "\n");
    EXPECT_EQ(std::system(("openssl pkeyutl -sign -rawin -inkey " + shq(key) + " -in " +
                           shq(work / "message") + " -out " + shq(work / "sig") +
                           " && openssl base64 -A -in " + shq(work / "sig") + " > " +
                           shq(work / "sig.b64"))
                              .c_str()),
              0);
    spit(served / "stable-linux-x64", nlohmann::json{{"name", "tavro-desktop"},
                                                     {"version", version},
                                                     {"platform", "linux-x64"},
                                                     {"package", pkg.filename().string()},
                                                     {"size", size},
                                                     {"sha256", digest},
                                                     {"signature", trim(slurp(work / "sig.b64"))}}
                                          .dump());
    return pkg;
}

}  // namespace update_test

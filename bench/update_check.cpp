// What the check run of a new release adds to an apply: the built tavro-desktop and
// tavro-updater, copied into a release tree, each run once in its check mode; beside it the
// extraction of the same tree packed by tar and zstd, the apply's other large step.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <base/testing/temp_dir.hpp>
#include <base/testing/tree_path.hpp>
#include <update/apply.hpp>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds one release tree and one package from it, then times the start check on the tree and the
// extraction of the package in turn, so that both series see similar machine conditions. A failure
// in either ends the run without a result. The median sorts its own copy and needs at least one
// value; with 15 rounds it takes index 7, the true middle.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main() {
    // Line buffering makes each result appear at once even when the output goes to a pipe or a
    // file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    tavro::testing::TempDir work("bench-update-check");
    const fs::path tree = work.path() / "tree";
    fs::create_directories(tree);
    fs::copy_file(tavro::testing::tree_path(TAVRO_DESKTOP), tree / "tavro-desktop");
    fs::copy_file(tavro::testing::tree_path(TAVRO_UPDATER), tree / "tavro-updater");
    const fs::path pkg = work.path() / "release.tar.zst";
    // Packing "." from inside the tree stores relative names, so extraction puts both programs
    // directly into the output folder. The single quotes keep paths with spaces whole.
    const std::string pack =
        "tar -C '" + tree.string() + "' -cf - . | zstd -q -c > '" + pkg.string() + "'";
    if (std::system(pack.c_str()) != 0) {
        std::fprintf(stderr, "tar | zstd failed\n");
        return 1;
    }
    constexpr int kRounds = 15;
    std::vector<double> check, extract;
    for (int i = 0; i < kRounds; ++i) {
        auto t = Clock::now();
        if (auto ok = tavro::update::check_release_starts(tree, "1.0.0"); !ok) {
            std::fprintf(stderr, "check failed: %s\n", ok.error().c_str());
            return 1;
        }
        check.push_back(ms_since(t));
        // Each round extracts into a new, empty folder, created before the clock restarts and
        // removed after the time is taken, so neither step is counted.
        const fs::path out = work.path() / ("out-" + std::to_string(i));
        fs::create_directories(out);
        t = Clock::now();
        if (auto ok = tavro::update::extract_package(pkg, out); !ok) {
            std::fprintf(stderr, "extract failed: %s\n", ok.error().c_str());
            return 1;
        }
        extract.push_back(ms_since(t));
        fs::remove_all(out);
    }
    std::printf("check run of program and updater, median of %d: %.1f ms\n", kRounds,
                median(check));
    std::printf("check run of program and updater, slowest of %d: %.1f ms\n", kRounds,
                *std::max_element(check.begin(), check.end()));
    // The size is that of the two unpacked programs in units of 1e6 bytes, not that of the
    // compressed package.
    std::printf("extract of the same release (%.1f MB), median of %d: %.1f ms\n",
                static_cast<double>(fs::file_size(tree / "tavro-desktop") +
                                    fs::file_size(tree / "tavro-updater")) /
                    1e6,
                kRounds, median(extract));
    return 0;
}

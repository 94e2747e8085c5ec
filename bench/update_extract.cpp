// Extracting packages of 100 files, each at the end of its own chain of folders, at growing
// depths (tar and zstd pack the trees). The processor time per path component should stay
// flat as the depth grows (folders are opened from their parent's descriptor, not by whole
// paths); the wall time on a shared disk follows the disk.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <base/testing/temp_dir.hpp>
#include <update/apply.hpp>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double cpu_ms() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    tavro::testing::TempDir work("bench-update-extract");
    double first = 0, last = 0;
    for (int depth : {2, 8, 32}) {
        const fs::path tree = work.path() / ("tree-" + std::to_string(depth));
        for (int i = 0; i < 100; ++i) {
            fs::path p = tree / ("c" + std::to_string(i));
            for (int d = 2; d < depth; ++d) p /= "d";
            fs::create_directories(p);
            std::ofstream(p / "f") << "x";
        }
        const fs::path pkg = work.path() / ("p-" + std::to_string(depth) + ".tar.zst");
        const std::string cmd =
            "tar -C '" + tree.string() + "' -cf - . | zstd -q -c > '" + pkg.string() + "'";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "tar | zstd failed\n");
            return 1;
        }
        const fs::path out = work.path() / ("out-" + std::to_string(depth));
        fs::create_directories(out);
        const auto t = Clock::now();
        const double c = cpu_ms();
        auto done = tavro::update::extract_package(pkg, out);
        const double cpu = cpu_ms() - c;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        if (!done) {
            std::fprintf(stderr, "extract failed: %s\n", done.error().c_str());
            return 1;
        }
        const double per_k = cpu / (100.0 * depth) * 1000.0;
        std::printf("extract 100 files at depth %d: %.1f ms\n", depth, ms);
        std::printf("extract cpu per 1000 path components at depth %d: %.2f ms\n", depth, per_k);
        if (depth == 2) first = per_k;
        last = per_k;
    }
    std::printf("ratio cpu per component depth 32 over depth 2: %.2f\n", last / first);
    return 0;
}

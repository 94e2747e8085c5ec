// Checking the feed, downloading and verifying a 64 MiB package over loopback HTTPS (the
// test server of tests/peers/), with the share of the time spent on verification (SHA-256
// of the same bytes and the feed's signature). Goals: under 1 s in all, verification under
// 10% of it.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <base/sha256.hpp>
#include <base/testing/temp_dir.hpp>
#include <nlohmann/json.hpp>
#include <platform/http/testing/fake.hpp>
#include <update/manager.hpp>
#include <update/testing/release.hpp>

#include "base/testing/tree_path.hpp"

namespace {

namespace fs = std::filesystem;
namespace up = tavro::update;
using Clock = std::chrono::steady_clock;

// Sets up a small installation at version 1.0.0 and a signed feed offering 2.0.0, then lets the
// update manager check and download through a local HTTPS server. Each round also repeats the hash
// and signature work by itself, to show how much of the total it accounts for. The package and
// feed are written before the server and the manager are created, and the server stays alive
// through all rounds.
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main() {
    tavro::testing::TempDir work("bench-update");
    const fs::path served = work.path() / "served", root = work.path() / "root";
    fs::create_directories(served);
    fs::create_directories(root / "current");
    std::ofstream(root / "tavro-install.json")
        << R"({"name": "tavro-desktop", "version": "1.0.0"})";
    std::ofstream(root / "current" / "tavro-desktop") << "x";

    const std::size_t size = 64u << 20;
    std::string bytes(size, '\0');
    // Random bytes do not compress, and the fixed seed repeats them on each run. The size is a
    // multiple of 8, so the loop fills the whole string. Nothing here unpacks the package, so it
    // need not be a real archive.
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        auto v = rng();
        std::memcpy(&bytes[i], &v, 8);
    }
    const fs::path pkg = served / "tavro-desktop-2.0.0-linux-x64.tar.zst";
    // The temporary stream closes at the end of this statement, so the whole package is on file
    // before the feed is made from it.
    std::ofstream(pkg, std::ios::binary) << bytes;
    if (auto feed = tavro::update::testing::write_feed(work.path(), served, "2.0.0", pkg,
                                                       tavro::testing::tree_path(TAVRO_TEST_KEY));
        !feed) {
        std::fprintf(stderr, "the release could not be made: %s\n", feed.error().c_str());
        return 1;
    }

    tavro::platform::http::testing::HttpsPeer peer(served);
    if (!peer.ok()) {
        std::fprintf(stderr, "the test server did not start\n");
        return 1;
    }
    up::ManagerOptions o = up::default_options();
    o.ca_file = peer.ca_file();
    o.executable = root / "current" / "tavro-desktop";
    auto m = up::UpdateManager::create(peer.https("/files/stable-linux-x64"), o);
    if (!m) return 1;

    const int rounds = 3;
    double best = 1e18, best_verify = 1e18;
    for (int r = 0; r < rounds; ++r) {
        // Removes what an earlier round downloaded, outside the timed part, so that each round
        // starts alike. In the first round a missing folder is no error.
        fs::remove_all(root / "packages");
        auto t0 = Clock::now();
        auto found = m->check();
        // Two cases end the run here: the check failed, or it succeeded but found no newer
        // release.
        if (!found || !found->has_value()) return 1;
        auto path = m->download(**found);
        if (!path) {
            std::fprintf(stderr, "%s\n", path.error().text().c_str());
            return 1;
        }
        best = std::min(best, ms_since(t0));
        // The verification alone: the digest of the bytes and the signature.
        auto t1 = Clock::now();
        (void)tavro::sha256(bytes);
        (void)up::signature_valid(**found, o.public_key);
        // The two minimums are kept separately and may come from different rounds. With 600 ms in
        // all and 45 ms of verification, the share printed is 7.5%.
        best_verify = std::min(best_verify, ms_since(t1));
    }
    fmt::print("check + download + verify of 64 MiB over loopback HTTPS: {:.0f} ms (goal < 1000)\n",
               best);
    fmt::print("verification: {:.1f} ms, {:.1f}% of it (goal < 10%)\n", best_verify,
               100.0 * best_verify / best);
    return 0;
}

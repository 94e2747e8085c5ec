// Load time of the built-in HRTF set: our reader against libmysofa on the
// same bytes in the same run.

#include <mysofa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "brenn/reader.hpp"
#include "sofa/image.hpp"

namespace {

template <typename F>
double best_ms(int runs, F&& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    const auto image = brenn::builtin_hrtf_image();
    const char* data = reinterpret_cast<const char*>(image.data());
    const auto size = image.size();
    constexpr int kRuns = 15;

    bool ok = true;
    const double ours_parse =
        best_ms(kRuns, [&] { ok &= brenn::read_sofa_image(image).has_value(); });
    const double theirs_parse = best_ms(kRuns, [&] {
        int err = 0;
        MYSOFA_HRTF* h = mysofa_load_data(data, size, &err);
        ok &= h != nullptr;
        mysofa_free(h);
    });
    const double ours_full = best_ms(kRuns, [&] { ok &= brenn::load_hrtf_set().has_value(); });
    const double theirs_full = best_ms(kRuns, [&] {
        int err = 0;
        int filter_length = 0;
        MYSOFA_EASY* e =
            mysofa_open_data(data, static_cast<long>(size), 48000.0f, &filter_length, &err);
        ok &= e != nullptr;
        mysofa_close(e);
    });
    if (!ok) {
        std::fprintf(stderr, "a load failed\n");
        return 1;
    }
    std::printf("hrtf set size: %zu bytes\n", size);
    std::printf("parse ours: %.3f ms\n", ours_parse);
    std::printf("parse libmysofa mysofa_load: %.3f ms\n", theirs_parse);
    std::printf("ratio parse: %.2f\n", theirs_parse / ours_parse);
    std::printf("full load ours load_hrtf_set: %.3f ms\n", ours_full);
    std::printf("full load libmysofa mysofa_open: %.3f ms\n", theirs_full);
    std::printf("ratio full load: %.2f\n", theirs_full / ours_full);
    return 0;
}

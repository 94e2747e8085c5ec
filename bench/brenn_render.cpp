// Cost of rendering one voice block (960 samples, both ears) with the
// partitioned renderer against direct time-domain convolution.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "brenn/reader.hpp"
#include "brenn/seats.hpp"

namespace {

// Textbook direct form: y[n] = sum_k h[k] x[n - k], with the history of the
// previous block kept in front of the input.
struct DirectConvolver {
    std::vector<float> left, right, history;
    std::size_t taps;

    DirectConvolver(std::vector<float> l, std::vector<float> r)
        : left(std::move(l)),
          right(std::move(r)),
          history(left.size() - 1 + 960, 0.0f),
          taps(left.size()) {}

    void render(const float* in, float* out_l, float* out_r) {
        std::copy(history.end() - static_cast<std::ptrdiff_t>(taps - 1), history.end(),
                  history.begin());
        std::copy(in, in + 960, history.begin() + static_cast<std::ptrdiff_t>(taps - 1));
        const float* x = history.data() + taps - 1;
        for (std::size_t n = 0; n < 960; ++n) {
            float al = 0.0f, ar = 0.0f;
            for (std::size_t k = 0; k < taps; ++k) {
                al += left[k] * x[n - k];
                ar += right[k] * x[n - k];
            }
            out_l[n] = al;
            out_r[n] = ar;
        }
    }
};

template <typename F>
double best_us_per_call(int calls, int rounds, F&& f) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) f(i);
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::micro>(t1 - t0).count() / calls);
    }
    return best;
}

}  // namespace

int main() {
    auto set = brenn::load_hrtf_set();
    if (!set) {
        std::fprintf(stderr, "%s\n", set.error().text().c_str());
        return 1;
    }
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> input(960 * 64);
    for (float& s : input) s = dist(rng);
    std::vector<float> left(960), right(960);
    float sink = 0.0f;

    auto renderer = brenn::build_voice_renderer(*set, 3);
    const auto pair = brenn::seat_responses(*set, 3);
    DirectConvolver direct(pair.left, pair.right);
    if (!renderer) return 1;

    const double ours = best_us_per_call(2000, 5, [&](int i) {
        const auto block =
            std::span<const float>(input).subspan(static_cast<std::size_t>(i % 64) * 960, 960);
        (void)renderer->render(block, left, right);
        sink += left[17] + right[400];
    });
    const double theirs = best_us_per_call(300, 5, [&](int i) {
        direct.render(input.data() + static_cast<std::size_t>(i % 64) * 960, left.data(),
                      right.data());
        sink += left[17] + right[400];
    });
    std::printf("filter length: %u taps\n", set->filter_length);
    std::printf("render ours per voice block: %.2f us\n", ours);
    std::printf("render direct convolution per voice block: %.2f us\n", theirs);
    std::printf("ratio render: %.2f\n", theirs / ours);
    std::printf("render 8 voices share of one core: %.3f %%\n", 8.0 * ours / 20000.0 * 100.0);
    // The same comparison for filters as long as the libmysofa file's
    // responses at 48000 Hz (558 taps, still one partition).
    std::vector<float> long_left(558), long_right(558);
    for (std::size_t k = 0; k < 558; ++k) {
        long_left[k] = dist(rng) / static_cast<float>(k + 1);
        long_right[k] = dist(rng) / static_cast<float>(k + 1);
    }
    auto long_renderer = brenn::VoiceRenderer::new_(long_left, long_right, 558);
    DirectConvolver long_direct(long_left, long_right);
    if (!long_renderer) return 1;
    const double ours_long = best_us_per_call(2000, 5, [&](int i) {
        const auto block =
            std::span<const float>(input).subspan(static_cast<std::size_t>(i % 64) * 960, 960);
        (void)long_renderer->render(block, left, right);
        sink += left[17] + right[400];
    });
    const double theirs_long = best_us_per_call(100, 5, [&](int i) {
        long_direct.render(input.data() + static_cast<std::size_t>(i % 64) * 960, left.data(),
                           right.data());
        sink += left[17] + right[400];
    });
    std::printf("render ours per voice block 558 taps: %.2f us\n", ours_long);
    std::printf("render direct convolution per voice block 558 taps: %.2f us\n", theirs_long);
    std::printf("ratio render 558 taps: %.2f\n", theirs_long / ours_long);
    std::printf("build voice renderer: %.2f us\n", best_us_per_call(200, 3, [&](int i) {
                    auto r = brenn::build_voice_renderer(*set, static_cast<std::uint64_t>(i));
                    sink += r ? 1.0f : 0.0f;
                }));
    return sink == 12345.0f ? 2 : 0;
}

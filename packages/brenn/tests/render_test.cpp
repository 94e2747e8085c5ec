/*
 * Checks the block convolution of VoiceRenderer against a direct sum, and the channel sums of
 * FlatMixer. Audio moves in blocks of 960 samples, and a renderer carries input history from one
 * call to the next. Blocks therefore have to be fed in order, and each test case starts with a new
 * renderer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "brenn/render.hpp"

namespace {

using brenn::FlatMixer;
using brenn::VoiceBlock;
using brenn::VoiceRenderer;

// y[n] = sum_k h[k] x[n - k], in double.
std::vector<double> direct_convolution(const std::vector<float>& x, const std::vector<float>& h) {
    // As long as the input, so the filter's tail after the last sample is dropped, just as the
    // renderer returns no more than it was given.
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t n = 0; n < x.size(); ++n) {
        // The bound k <= n treats everything before sample 0 as silence, which matches a new
        // renderer's empty history.
        for (std::size_t k = 0; k < h.size() && k <= n; ++k) {
            y[n] += static_cast<double>(h[k]) * static_cast<double>(x[n - k]);
        }
    }
    return y;
}

std::vector<float> random_signal(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& s : v) s = dist(rng);
    return v;
}

// Convolving with this delays a signal by at samples and scales it by value. at must be below n,
// as the subscript is unchecked.
std::vector<float> impulse(std::size_t n, std::size_t at, float value = 1.0f) {
    std::vector<float> v(n, 0.0f);
    v[at] = value;
    return v;
}

// left and right must have equal lengths, because the test passes left's size for both, and input
// must be a multiple of 960 long. partitions is the filter length divided by 960, rounded up: 128
// gives 1, 1000 gives 2, 2100 gives 3.
struct ConvolutionCase {
    const char* name;
    std::vector<float> left;
    std::vector<float> right;
    std::vector<float> input;
    std::size_t partitions;
};

std::vector<ConvolutionCase> convolution_cases() {
    std::vector<float> clicks(4 * 960, 0.0f);
    // Clicks sit at the very start, on both sides of the first block boundary, inside a block, and
    // on the last samples of the third and fourth blocks, so responses spill over block edges.
    for (std::size_t at : {0u, 1u, 959u, 960u, 1500u, 2879u, 3839u}) clicks[at] = 1.0f;
    return {
        {"unit_left_delay3_right", impulse(128, 0), impulse(128, 3), random_signal(3 * 960, 1), 1},
        {"impulses_through_random_hrir", random_signal(128, 2), random_signal(128, 3), clicks, 1},
        {"tap_990_crosses_partition", impulse(1000, 990), impulse(1000, 5),
         random_signal(4 * 960, 4), 2},
        {"long_random_filters", random_signal(2100, 5), random_signal(2100, 6),
         random_signal(5 * 960, 7), 3},
        {"exactly_one_partition", random_signal(960, 8), random_signal(960, 9), clicks, 1},
    };
}

TEST(VoiceRenderer, BlockwiseOutputEqualsDirectConvolution) {
    for (const auto& c : convolution_cases()) {
        SCOPED_TRACE(c.name);
        auto renderer = VoiceRenderer::new_(c.left, c.right, c.left.size());
        ASSERT_TRUE(renderer.has_value());
        EXPECT_EQ(renderer->partitions(), c.partitions);
        std::vector<float> left(c.input.size()), right(c.input.size());
        for (std::size_t k = 0; k < c.input.size(); k += 960) {
            auto result =
                renderer->render(std::span(c.input).subspan(k, 960),
                                 std::span(left).subspan(k, 960), std::span(right).subspan(k, 960));
            ASSERT_TRUE(result.has_value());
        }
        const auto want_left = direct_convolution(c.input, c.left);
        const auto want_right = direct_convolution(c.input, c.right);
        double worst = 0.0;
        for (std::size_t n = 0; n < c.input.size(); ++n) {
            // Keeps one maximum over both channels, so a mismatch reports once per case and not
            // once per sample.
            worst = std::max(
                {worst, std::fabs(left[n] - want_left[n]), std::fabs(right[n] - want_right[n])});
        }
        EXPECT_LT(worst, 2e-5) << "largest deviation from direct convolution";
    }
}

TEST(VoiceRenderer, UnitImpulsesPassAndDelayTheInputExactly) {
    auto renderer = VoiceRenderer::new_(impulse(128, 0), impulse(128, 3), 128);
    ASSERT_TRUE(renderer.has_value());
    const auto input = random_signal(1920, 11);
    std::vector<float> left(960), right(960);
    ASSERT_TRUE(renderer->render(std::span(input).first(960), left, right));
    for (std::size_t i = 0; i < 960; ++i) {
        EXPECT_NEAR(left[i], input[i], 1e-6f);
        EXPECT_NEAR(right[i], i < 3 ? 0.0f : input[i - 3], 1e-6f);
    }
    ASSERT_TRUE(renderer->render(std::span(input).subspan(960), left, right));
    // The 3-sample delay makes the second block open with input samples 957 to 959, which only the
    // history kept from the first call can supply.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(right[i], input[957 + i], 1e-6f);
}

TEST(VoiceRenderer, OneLongCallEqualsSeveralBlockCalls) {
    // 1500 taps need two partitions, so the second block also depends on how older blocks are
    // kept.
    const auto h_left = random_signal(1500, 21);
    const auto h_right = random_signal(1500, 22);
    const auto input = random_signal(1920, 23);
    auto a = VoiceRenderer::new_(h_left, h_right, 1500);
    auto b = VoiceRenderer::new_(h_left, h_right, 1500);
    ASSERT_TRUE(a && b);
    std::vector<float> la(1920), ra(1920), lb(1920), rb(1920);
    ASSERT_TRUE(a->render(input, la, ra));
    ASSERT_TRUE(
        b->render(std::span(input).first(960), std::span(lb).first(960), std::span(rb).first(960)));
    ASSERT_TRUE(b->render(std::span(input).subspan(960), std::span(lb).subspan(960),
                          std::span(rb).subspan(960)));
    // Exact equality, without a tolerance: a long call must do the same arithmetic per block as
    // separate calls.
    EXPECT_EQ(la, lb);
    EXPECT_EQ(ra, rb);
}

TEST(VoiceRenderer, BadLengthsLeaveOutputsAndStateUntouched) {
    auto renderer = VoiceRenderer::new_(impulse(128, 0), impulse(128, 0), 128);
    ASSERT_TRUE(renderer.has_value());
    const auto input = random_signal(961, 31);
    // The outputs match the input's 961 samples, leaving the multiple of 960 as the only broken
    // rule; the 7s would reveal any write.
    std::vector<float> left(961, 7.0f), right(961, 7.0f);
    auto bad = renderer->render(input, left, right);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, brenn::RenderError::Kind::InputLength);
    EXPECT_EQ(bad.error().length, 961u);
    EXPECT_EQ(bad.error().text(), "input length 961 is not a multiple of 960");
    EXPECT_EQ(left, std::vector<float>(961, 7.0f));
    EXPECT_EQ(right, std::vector<float>(961, 7.0f));

    std::vector<float> short_right(480, 7.0f);
    std::vector<float> left960(960, 7.0f);
    // Only the right output is too short, so the left one staying at 7 shows that both lengths are
    // checked before anything is written.
    auto mismatch = renderer->render(std::span(input).first(960), left960, short_right);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().kind, brenn::RenderError::Kind::OutputLength);
    EXPECT_EQ(left960, std::vector<float>(960, 7.0f));

    // Zero is a multiple of 960, so empty input succeeds.
    EXPECT_TRUE(renderer->render({}, {}, {}).has_value());

    // The rejected calls did not advance the history: the next block renders
    // as the first one would.
    std::vector<float> l(960), r(960);
    ASSERT_TRUE(renderer->render(std::span(input).first(960), l, r));
    for (std::size_t i = 0; i < 960; ++i) EXPECT_NEAR(l[i], input[i], 1e-6f);
}

TEST(FlatMixer, SumsVoicesIntoBothChannels) {
    // These values and their sums are exact in binary floating point, which allows comparison with
    // EXPECT_EQ.
    std::vector<float> a(960, 0.25f), b(480, 0.5f), c(960, 0.25f);
    std::vector<float> left(960, 9.0f), right(960, 9.0f);

    // Without voices the old 9s must turn into silence: mix overwrites its outputs and does not
    // add to them.
    FlatMixer::mix({}, left, right);
    EXPECT_EQ(left, std::vector<float>(960, 0.0f));
    EXPECT_EQ(right, std::vector<float>(960, 0.0f));

    const VoiceBlock two_voices[] = {{1, a}, {2, c}};
    FlatMixer::mix(two_voices, left, right);
    EXPECT_EQ(left, std::vector<float>(960, 0.5f));
    EXPECT_EQ(right, left);

    // A shorter voice counts as silent after its end: 0.25 + 0.5 = 0.75 for the first 480 samples,
    // then 0.25 alone.
    const VoiceBlock mixed_lengths[] = {{1, a}, {2, b}};
    FlatMixer::mix(mixed_lengths, left, right);
    for (std::size_t i = 0; i < 960; ++i) {
        EXPECT_EQ(left[i], i < 480 ? 0.75f : 0.25f) << i;
        EXPECT_EQ(right[i], left[i]);
    }
}

}  // namespace

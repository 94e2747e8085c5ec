/*
 * Checks the path from mono voice blocks to a stereo output: levelling each voice, mixing them
 * flat or by seat, then limiting the sum. The first spatial tests use a renderer that only applies
 * one gain per ear, so expected samples can be worked out by hand and chosen seats can be made to
 * fail. A second group repeats the sum and cross-fade checks on the built-in HRTF set, against
 * renderers run on their own. The rest covers the limiter and leveller, first on synthetic signals
 * and then on speech made by external tools. Mixers, limiters and voice levels carry state from
 * block to block, so the order of calls matters throughout.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <set>

#include "brenn/seats.hpp"
#include "speech_fixture.hpp"
#include "sylde/audio/hrtf.hpp"
#include "sylde/audio/leveling.hpp"
#include "sylde/audio/playback.hpp"
#include "sylde/audio/spatial.hpp"

namespace sylde {
namespace {

// The default seat directions (azimuth, elevation in degrees), as the renderer sees them.
constexpr std::array<std::array<float, 2>, 8> kSeats = {{
    {-72, -8},
    {-31, 11},
    {8, -5},
    {44, 14},
    {79, -3},
    {-52, 6},
    {25, -12},
    {61, 9},
}};

// A stand-in binaural renderer: a pure panning gain per ear from the seat's direction, so a
// test can tell from the output which direction a voice was rendered at.
struct PanGains {
    // Each factor applies to a whole block without delay or filtering, so a constant input gives a
    // constant output.
    float left, right;
};
PanGains pan_for_seat(std::uint64_t seat) {
    // Directions repeat every eight seats: seat 11 gives the gains of seat 3 although the mixer
    // sees a different seat number.
    const auto& dir = kSeats[seat % 8];
    // Azimuth counts counter-clockwise as in SOFA: positive to the left, negative to the right.
    const float pan = -dir[0] / 90.0f;  // -1 left .. 1 right
    // Elevation scales both ears alike, so left + right equals lift. For seat 0 (-72, -8) pan is
    // 0.8 and lift 0.92, which gives left 0.5 * 0.2 * 0.92 = 0.092 and right 0.5 * 1.8 * 0.92 =
    // 0.828.
    const float lift = 1.0f + dir[1] / 100.0f;
    return {0.5f * (1.0f - pan) * lift, 0.5f * (1.0f + pan) * lift};
}

// Shared between the test and the renderer factory, because the factory moves into the mixer and
// is out of the test's reach afterwards. The sets are read when a renderer is built, so fill them
// before the seat is first used.
struct HrtfLog {
    std::vector<std::uint64_t> built;
    std::set<std::uint64_t> unbuildable;  // seats whose renderer cannot be built
    std::set<std::uint64_t> failing;      // seats whose renderer fails every render
};

class PanRenderer final : public SeatRenderer {
  public:
    // Whether it fails is fixed here for the renderer's whole life.
    PanRenderer(PanGains gains, bool fails) : gains_(gains), fails_(fails) {}
    std::expected<void, std::string> render(std::span<const float> input, std::span<float> left,
                                            std::span<float> right) override {
        // Returns before writing, so a failed render leaves both outputs as they were.
        if (fails_) return std::unexpected(std::string("render failed"));
        // The three spans must have one length, a whole number of mix blocks. Several blocks at
        // once are accepted, and an empty input passes and writes nothing.
        if (input.size() != left.size() || input.size() != right.size() ||
            input.size() % kMixBlock != 0)
            return std::unexpected(std::string("bad block length"));
        for (std::size_t i = 0; i < input.size(); ++i) {
            left[i] = input[i] * gains_.left;
            right[i] = input[i] * gains_.right;
        }
        return {};
    }

  private:
    PanGains gains_;
    bool fails_;
};

class PanHrtf final : public HrtfRenderers {
  public:
    explicit PanHrtf(std::shared_ptr<HrtfLog> log) : log_(std::move(log)) {}
    std::expected<std::unique_ptr<SeatRenderer>, std::string> build_voice_renderer(
        std::uint64_t seat) override {
        log_->built.push_back(seat);
        // A seat listed in both sets fails here and never reaches the render failure.
        if (log_->unbuildable.contains(seat)) return std::unexpected(std::string("no direction"));
        return std::make_unique<PanRenderer>(pan_for_seat(seat), log_->failing.contains(seat));
    }

  private:
    std::shared_ptr<HrtfLog> log_;
};

struct Rig {
    // log must stay declared before mixer: members are initialised in declaration order, and the
    // mixer's initialiser copies this pointer.
    std::shared_ptr<HrtfLog> log = std::make_shared<HrtfLog>();
    SpatialMixer mixer{std::make_unique<PanHrtf>(log)};
    // The buffers start at 9 so that a mixer which adds to them, or leaves them untouched, shows
    // up in the first comparison. Later calls find the previous block's output there instead.
    std::vector<float> left = std::vector<float>(kMixBlock, 9.0f);
    std::vector<float> right = std::vector<float>(kMixBlock, 9.0f);

    void mix(std::initializer_list<VoiceBlock> blocks) {
        std::vector<VoiceBlock> list(blocks);
        mixer.mix(list, left, right);
    }
};

std::vector<float> constant(float value) {
    return std::vector<float>(kMixBlock, value);
}

// ASSERT returns only from this helper, so the first wrong sample ends this comparison and the
// calling test goes on. ASSERT_FLOAT_EQ allows a difference of 4 units in the last place.
void expect_all(std::span<const float> samples, float value, const char* what) {
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_FLOAT_EQ(samples[i], value) << what << " sample " << i;
}

TEST(PlaybackMixers, NoBlocksGiveSilenceOnBothChannels) {
    FlatMixer flat;
    // Non-zero contents prove that an empty voice list still overwrites the output instead of
    // returning early.
    std::vector<float> left(kMixBlock, 3.0f), right(kMixBlock, -3.0f);
    flat.mix({}, left, right);
    expect_all(left, 0.0f, "flat left");
    expect_all(right, 0.0f, "flat right");
    Rig rig;
    rig.mix({});
    expect_all(rig.left, 0.0f, "spatial left");
    expect_all(rig.right, 0.0f, "spatial right");
}

TEST(PlaybackMixers, FlatMixerPutsTheSumOfAllVoicesOnBothChannels) {
    FlatMixer flat;
    const auto a = constant(0.25f), b = constant(0.25f);
    // A value that changes from sample to sample shows that voices are added at the same index,
    // which constant blocks could not reveal.
    std::vector<float> ramp(kMixBlock);
    for (std::size_t i = 0; i < kMixBlock; ++i) ramp[i] = static_cast<float>(i) / 10000.0f;
    std::vector<float> left(kMixBlock), right(kMixBlock);
    const VoiceBlock two[] = {{1, a}, {2, b}};
    flat.mix(two, left, right);
    expect_all(left, 0.5f, "left");
    expect_all(right, 0.5f, "right");

    const VoiceBlock three[] = {{1, a}, {2, b}, {3, ramp}};
    flat.place_voice(3, 5);  // no effect
    flat.mix(three, left, right);
    for (std::size_t i = 0; i < kMixBlock; ++i) {
        ASSERT_FLOAT_EQ(left[i], 0.5f + ramp[i]);
        ASSERT_FLOAT_EQ(right[i], left[i]);
    }
}

TEST(SpatialMixer, UnplacedVoicesTakeSeatsInOrderOfFirstMix) {
    Rig rig;
    const auto a = constant(0.5f), b = constant(0.25f);
    rig.mix({{100, a}});
    // Voice 100 is mixed again and must keep seat 0, so the newcomer gets seat 1.
    rig.mix({{100, a}, {200, b}});
    EXPECT_EQ(rig.mixer.seat_of(100), 0u);
    EXPECT_EQ(rig.mixer.seat_of(200), 1u);
    EXPECT_EQ(rig.mixer.next_seat(), 2u);
    // With seat 0 at 0.092 / 0.828 and seat 1 at about 0.364 / 0.746, the left channel is 0.5 *
    // 0.092 + 0.25 * 0.364 = 0.137 and the right about 0.601.
    const auto s0 = pan_for_seat(0), s1 = pan_for_seat(1);
    expect_all(rig.left, 0.5f * s0.left + 0.25f * s1.left, "left");
    expect_all(rig.right, 0.5f * s0.right + 0.25f * s1.right, "right");
    // Seat 0 (-72 deg) is on the right.
    EXPECT_GT(s0.right, s0.left);
}

TEST(SpatialMixer, PlacementBeforeFirstBlockAndRepeatedPlacement) {
    Rig rig;
    rig.mixer.place_voice(7, 3);
    EXPECT_EQ(rig.mixer.seat_of(7), 3u);
    // An explicit placement does not use up a number from the automatic sequence.
    EXPECT_EQ(rig.mixer.next_seat(), 0u);
    rig.mixer.place_voice(7, 3);  // same seat: nothing changes
    EXPECT_FALSE(rig.mixer.moving(7));
    const auto v = constant(0.5f);
    rig.mix({{7, v}});
    // The first block is at full seat 3 gain from its first sample, since there is no earlier
    // renderer to fade from.
    expect_all(rig.left, 0.5f * pan_for_seat(3).left, "seat 3 left");

    // Seat 11 points the same way as seat 3 but is another seat: rebuilt and cross-faded.
    rig.mixer.place_voice(7, 11);
    EXPECT_EQ(rig.mixer.seat_of(7), 11u);
    EXPECT_TRUE(rig.mixer.moving(7));
    // Both ends of this fade have equal gains, and a * (1 - t) + a * t is a, so the samples stay
    // constant. Only moving() tells that a fade was pending and has now been used up.
    rig.mix({{7, v}});
    EXPECT_FALSE(rig.mixer.moving(7));
    expect_all(rig.left, 0.5f * pan_for_seat(3).left, "seat 11 left");
}

TEST(SpatialMixer, MoveCrossFadesOverExactlyOneBlock) {
    Rig rig;
    rig.mixer.place_voice(5, 0);
    const auto v = constant(1.0f);
    rig.mix({{5, v}});
    // place_voice only prepares the move; the fade is heard in the next mix.
    rig.mixer.place_voice(5, 4);
    rig.mix({{5, v}});
    const auto from = pan_for_seat(0), to = pan_for_seat(4);
    for (std::size_t i = 0; i < kMixBlock; ++i) {
        // t runs from 0 to 959/960, so sample 0 is purely the old seat and the last sample still
        // holds 1/960 of it. Halfway, at i = 480, the left gain is the mean of 0.092 and 0.911,
        // about 0.501.
        const float t = static_cast<float>(i) / 960.0f;
        ASSERT_FLOAT_EQ(rig.left[i], std::fma(from.left, 1.0f - t, to.left * t)) << i;
        ASSERT_FLOAT_EQ(rig.right[i], std::fma(from.right, 1.0f - t, to.right * t)) << i;
    }
    EXPECT_FLOAT_EQ(rig.left[0], from.left);
    EXPECT_FLOAT_EQ(rig.left[959], std::fma(from.left, 1.0f / 960.0f, to.left * (959.0f / 960.0f)));
    // The block after the fade comes from the new renderer alone.
    rig.mix({{5, v}});
    expect_all(rig.left, to.left, "after the fade");
    expect_all(rig.right, to.right, "after the fade");
}

TEST(SpatialMixer, RendererFailuresSilenceOnlyTheAffectedVoice) {
    Rig rig;
    rig.log->unbuildable = {0, 6};
    rig.log->failing = {1};
    const auto a = constant(0.5f), b = constant(0.25f), c = constant(0.125f);
    // Voice 1 gets seat 0 (cannot be built: silent), voice 2 seat 1 (render fails: skipped),
    // voice 3 seat 2 (fine).
    rig.mix({{1, a}, {2, b}, {3, c}});
    // Seat 0 was spent on the failed build, which is why voice 2 holds seat 1. A voice whose
    // renderer was built keeps its seat even when rendering fails; one without a renderer reports
    // none.
    EXPECT_FALSE(rig.mixer.seat_of(1).has_value());
    EXPECT_EQ(rig.mixer.seat_of(2), 1u);
    EXPECT_EQ(rig.mixer.seat_of(3), 2u);
    // Only voice 3 is heard: 0.125 times the left gain of seat 2, about 0.517, gives 0.065.
    expect_all(rig.left, 0.125f * pan_for_seat(2).left, "left");
    expect_all(rig.right, 0.125f * pan_for_seat(2).right, "right");

    // A placement whose renderer cannot be built keeps the old seat.
    rig.mixer.place_voice(3, 6);
    // place_voice returns no error here, so the unchanged seat and the missing fade are the signs
    // of the refusal.
    EXPECT_EQ(rig.mixer.seat_of(3), 2u);
    EXPECT_FALSE(rig.mixer.moving(3));

    // A move away from a failing seat: the old renderer's failure ends the fade at once.
    rig.mixer.place_voice(2, 4);
    rig.mix({{2, b}});
    // The new seat is at full gain from sample 0, where a normal fade would still have had t = 0
    // and given silence.
    expect_all(rig.left, 0.25f * pan_for_seat(4).left, "no blend");
    EXPECT_FALSE(rig.mixer.moving(2));
}

TEST(SpatialMixer, RendererTableIsBounded) {
    Rig rig;
    const auto v = constant(0.01f);
    // Each round brings one new voice, which takes the next seat number: voice n gets seat n - 1.
    for (std::uint32_t ssrc = 2; ssrc <= 500; ++ssrc) {
        rig.mix({{1, v}, {ssrc, v}});  // voice 1 keeps being mixed
        // Checked in every round, so even a brief overshoot of the limit is caught.
        ASSERT_LE(rig.mixer.entries(), SpatialMixer::kMaxEntries);
    }
    // The voice in constant use was never evicted: it kept its first seat.
    EXPECT_EQ(rig.mixer.seat_of(1), 0u);
    // Seat numbers keep counting up after evictions; the seats of removed voices are not handed
    // out again.
    EXPECT_EQ(rig.mixer.seat_of(500), 499u);
    // Placing a voice takes a table entry before it is ever mixed, so placements alone must
    // respect the limit too.
    for (std::uint32_t ssrc = 1000; ssrc < 1200; ++ssrc) rig.mixer.place_voice(ssrc, ssrc);
    EXPECT_EQ(rig.mixer.entries(), SpatialMixer::kMaxEntries);
}

// ---- on the built-in HRTF set ----

std::vector<float> noise(std::size_t n, unsigned seed) {
    // A fixed seed makes the signal repeatable, and different seeds give the voices unrelated
    // signals.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (float& s : v) s = d(rng);
    return v;
}

TEST(SpatialMixer, BuildMixerGivesTheBinauralMixOfTheBuiltInSet) {
    auto built = build_mixer(true);
    // The factory returns the base type, so the cast is what shows that a spatial mixer was made.
    auto* mixer = dynamic_cast<SpatialMixer*>(built.get());
    ASSERT_NE(mixer, nullptr) << "the built-in set did not load";
    // Azimuths count counter-clockwise (SOFA): seat 0 at -72 deg is on the right, seat 4 at
    // 79 deg on the left.
    mixer->place_voice(1, 0);
    mixer->place_voice(2, 4);
    std::vector<float> left(kMixBlock), right(kMixBlock);
    auto energy = [](std::span<const float> x) {
        double e = 0.0;
        for (float v : x) e += static_cast<double>(v) * v;
        return e;
    };
    // The voices are mixed one at a time, so each energy total belongs to a single seat. The voice
    // number doubles as the noise seed.
    for (std::uint32_t ssrc : {1u, 2u}) {
        double el = 0.0, er = 0.0;
        const auto x = noise(10 * kMixBlock, ssrc);
        for (std::size_t block = 0; block < 10; ++block) {
            const VoiceBlock one[] = {
                {ssrc, std::span<const float>(x).subspan(block * kMixBlock, kMixBlock)}};
            built->mix(one, left, right);
            // The first two blocks are rendered but not counted, which keeps the start of the
            // filter response out of the totals.
            if (block >= 2) {
                el += energy(left);
                er += energy(right);
            }
        }
        if (ssrc == 1) {
            // Four times the energy is about 6 dB between the ears.
            EXPECT_GT(er, el * 4.0);
        } else {
            EXPECT_GT(el, er * 4.0);
        }
    }
}

class BuiltInSetMixer : public ::testing::Test {
  protected:
    // The set is loaded once and shared by the tests of this fixture, while each test gets its own
    // mixer and so its own seats and history.
    static void SetUpTestSuite() {
        auto loaded = brenn::load_hrtf_set();
        ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
        set_ = new brenn::HrtfSet(std::move(*loaded));
    }
    static void TearDownTestSuite() {
        // GoogleTest destroys each test's fixture object before this runs, so the mixers made from
        // the set are gone when it is deleted.
        delete set_;
        set_ = nullptr;
    }
    // The whole signal through a fresh renderer for the seat.
    static std::pair<std::vector<float>, std::vector<float>> reference(std::uint64_t seat,
                                                                       std::span<const float> x) {
        // A new renderer has no history, so the result depends only on the seat and x. Passing
        // several blocks in one call gives the later ones the history of the earlier ones.
        auto r = brenn::build_voice_renderer(*set_, seat);
        std::vector<float> l(x.size()), rr(x.size());
        EXPECT_TRUE(r && r->render(x, l, rr));
        return {l, rr};
    }
    static brenn::HrtfSet* set_;
    // This initialiser runs for each test, after SetUpTestSuite has set the pointer.
    SpatialMixer mixer{hrtf_renderers(*set_)};
    std::vector<float> left = std::vector<float>(kMixBlock), right = std::vector<float>(kMixBlock);
};
brenn::HrtfSet* BuiltInSetMixer::set_ = nullptr;

TEST_F(BuiltInSetMixer, MixIsTheSumOfEachVoiceRenderedAtItsSeat) {
    const auto a = noise(kMixBlock, 1), b = noise(kMixBlock, 2), half = noise(kMixBlock / 2, 3);
    // A block that is not one whole partition is refused by its renderer and adds nothing.
    const VoiceBlock blocks[] = {{10, a}, {30, half}, {20, b}};
    mixer.mix(blocks, left, right);
    EXPECT_EQ(mixer.seat_of(10), 0u);
    // A voice with a refused block still takes its seat, which puts voice 20 at seat 2 and decides
    // which reference is used for b.
    EXPECT_EQ(mixer.seat_of(30), 1u);
    EXPECT_EQ(mixer.seat_of(20), 2u);
    const auto [la, ra] = reference(0, a);
    const auto [lb, rb] = reference(2, b);
    for (std::size_t i = 0; i < kMixBlock; ++i) {
        // The comparison allows 1e-5 because the two paths need not round alike.
        ASSERT_NEAR(left[i], la[i] + lb[i], 1e-5f) << i;
        ASSERT_NEAR(right[i], ra[i] + rb[i], 1e-5f) << i;
    }
}

TEST_F(BuiltInSetMixer, MoveCrossFadesFromTheOldRendererToAFreshOne) {
    // Three blocks: one before the move, one during the fade and one after it.
    const auto x = noise(3 * kMixBlock, 4);
    auto block = [&](std::size_t k) {
        return std::span<const float>(x).subspan(k * kMixBlock, kMixBlock);
    };
    mixer.place_voice(7, 3);
    VoiceBlock b{7, block(0)};
    mixer.mix({&b, 1}, left, right);
    // Rendered over the whole signal, so index kMixBlock + i gives the old seat's output in the
    // second block with the first block's history included.
    const auto [old_l, old_r] = reference(3, x);
    for (std::size_t i = 0; i < kMixBlock; ++i) ASSERT_NEAR(left[i], old_l[i], 1e-5f) << i;

    // The old renderer keeps its history through the blend; the new one starts empty at the move.
    mixer.place_voice(7, 5);
    b.samples = block(1);
    mixer.mix({&b, 1}, left, right);
    // This reference starts at the second block, so its index 0 lines up with the start of the
    // fade, and kMixBlock + i below with the third block.
    const auto [new_l, new_r] = reference(5, std::span<const float>(x).subspan(kMixBlock));
    for (std::size_t i = 0; i < kMixBlock; ++i) {
        const float t = static_cast<float>(i) / 960.0f;
        ASSERT_NEAR(left[i], old_l[kMixBlock + i] * (1 - t) + new_l[i] * t, 1e-5f) << i;
        ASSERT_NEAR(right[i], old_r[kMixBlock + i] * (1 - t) + new_r[i] * t, 1e-5f) << i;
    }
    b.samples = block(2);
    mixer.mix({&b, 1}, left, right);
    for (std::size_t i = 0; i < kMixBlock; ++i) {
        // Matching here shows that the new renderer kept the history it gathered during the fade
        // instead of starting again after it.
        ASSERT_NEAR(left[i], new_l[kMixBlock + i], 1e-5f) << i;
        ASSERT_NEAR(right[i], new_r[kMixBlock + i], 1e-5f) << i;
    }
}

// ---- leveller and limiter ----

TEST(OutputLimiter, SoftClipCurve) {
    struct Case {
        float in, out;
    };
    // Values up to 0.8 pass unchanged. Above that the excess goes through tanh, scaled by 1.0f -
    // 0.8f, which is 0.19999999 in float: 1.0 gives about 0.952 and -1.5 about -0.9996. Infinity
    // lands on 1, and NaN becomes 0.
    const Case cases[] = {
        {0.0f, 0.0f},
        {0.5f, 0.5f},
        {0.8f, 0.8f},
        {-0.8f, -0.8f},
        {1.0f, 0.8f + 0.19999999f * std::tanh(0.2f / 0.19999999f)},
        {-1.5f, -(0.8f + 0.19999999f * std::tanh(0.7f / 0.19999999f))},
        {std::numeric_limits<float>::infinity(), 1.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(OutputLimiter::soft_clip(c.in), c.out) << c.in;
}

TEST(OutputLimiter, MixPeakingAtTwoIsPulledDownFastAndReleasedSlowlyWithoutClipping) {
    OutputLimiter limiter;
    std::vector<float> left(kMixBlock), right(kMixBlock);
    // 100 ms of a 2.0-peak square wave on the left.
    float max_out = 0.0f;
    for (int block = 0; block < 5; ++block) {
        for (std::size_t i = 0; i < kMixBlock; ++i) {
            // The sign flips every 24 samples, a 1 kHz square wave at 48 kHz.
            left[i] = (i / 24) % 2 ? 2.0f : -2.0f;
            right[i] = 0.1f;
        }
        limiter.process(left, right);
        // Peaks are collected from the first block on, so the bound must hold even while the gain
        // is still falling.
        for (std::size_t i = 0; i < kMixBlock; ++i)
            max_out = std::max({max_out, std::fabs(left[i]), std::fabs(right[i])});
        if (block == 0) {
            // Within a few milliseconds the gain approaches 0.89 / 2.
            EXPECT_LT(std::fabs(limiter.gain() - 0.445f), 0.01f);
        }
    }
    EXPECT_LE(max_out, 1.0f);
    // Quiet again: the gain recovers over about 150 ms, not at once.
    const float held = limiter.gain();
    std::vector<float> quiet(kMixBlock, 0.1f), quiet_r(kMixBlock, 0.1f);
    limiter.process(quiet, quiet_r);
    // One block is 20 ms, too short for a 150 ms release to get far: the gain must have risen, but
    // not near 1.
    EXPECT_LT(limiter.gain(), 0.85f);
    EXPECT_GT(limiter.gain(), held);
    for (int block = 0; block < 40; ++block) {
        // process works in place, so without a refill each round would scale the already scaled
        // samples again.
        std::fill(quiet.begin(), quiet.end(), 0.1f);
        std::fill(quiet_r.begin(), quiet_r.end(), 0.1f);
        limiter.process(quiet, quiet_r);
    }
    EXPECT_GT(limiter.gain(), 0.99f);
}

TEST(VoiceLeveller, MovesQuietVoicesTowardsTheTargetAndTamesHotPeaks) {
    // 300 Hz fits exactly six periods into a 960-sample block, so the RMS is the amplitude divided
    // by the square root of 2.
    auto sine = [](float amplitude) {
        std::vector<float> v(kMixBlock);
        for (std::size_t i = 0; i < kMixBlock; ++i)
            v[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 300.0 *
                                                           static_cast<double>(i) / 48000.0));
        return v;
    };
    // Silence (below -50 dBFS) leaves the gain alone.
    VoiceLevel gain;
    // A peak of 0.003 is an RMS of about 0.0021, or -53.5 dBFS.
    auto hush = sine(0.003f);
    level_voice(hush, gain);
    EXPECT_EQ(gain.gain, 1.0f);
    EXPECT_FLOAT_EQ(hush[10], sine(0.003f)[10]);

    // A -40 dBFS voice: the gain rises 1/150 of the way per block towards 4 (+12 dB limit).
    gain = VoiceLevel{};
    float want = 1.0f;
    for (int block = 0; block < 300; ++block) {
        // The factor sqrt(2) makes the RMS exactly 0.01. Each round needs a new block because
        // level_voice changes it in place.
        auto quiet = sine(0.01f * std::numbers::sqrt2_v<float>);
        level_voice(quiet, gain);
        // The first block gives 1 + 3 / 150 = 1.02. After 300 blocks about 13 % of the distance is
        // left, so the gain is near 3.6.
        want = want + (4.0f - want) * 0.0066666668f;
        ASSERT_NEAR(gain.gain, want, 1e-4f);
        // At this level even the full gain of 4 stays under the loudness limit, so the applied
        // gain is not reduced.
        ASSERT_EQ(gain.applied, gain.gain);
    }
    EXPECT_GT(gain.gain, 3.0f);

    // A voice that the gain would lift above -14 dBFS gets only a tenth of the excess; the
    // block ramps from the last block's gain to that one.
    gain = VoiceLevel{4.0f, 4.0f};
    auto hot = sine(0.2f);  // rms 0.1414 -> times 4 would be 0.566
    const float rms = 0.2f / std::numbers::sqrt2_v<float>;
    level_voice(hot, gain);
    const float g = gain.gain;
    // r is the factor that would bring the block right down to the limit. With g = 4 it is about
    // 0.354; adding a tenth of the rest gives 0.419, so the applied gain is near 1.68.
    const float r = 0.2004749f / (rms * g);
    const float applied = g * (r + 0.1f * (1.0f - r));
    EXPECT_LT(applied, g);
    EXPECT_NEAR(gain.applied, applied, 1e-5f);
    const auto plain = sine(0.2f);
    for (std::size_t i : {40u, 480u, 959u}) {
        // i + 1 makes the last sample reach the applied gain exactly, so the next block can start
        // from it without a step.
        const float ramp = 4.0f + (applied - 4.0f) * static_cast<float>(i + 1) / 960.0f;
        EXPECT_NEAR(hot[i], plain[i] * ramp, 1e-5f) << i;
    }
}

TEST(PlaybackMixers, SeveralSpokenVoicesMixLevelledLimitedAndNeverClip) {
    test::TempDir dir;
    const char* texts[] = {"one two three four five six seven",
                           "the rain in spain stays mainly in the plain",
                           "can you hear me now, the line is clear",
                           "we will start the meeting in five minutes",
                           "please mute when you are not speaking",
                           "the results look good to me",
                           "let us take a short break",
                           "I agree with that plan completely"};
    const char* voices[] = {"en", "en+f3", "en+m3", "en+f2", "en-us", "en+m7", "en+f4", "en+m1"};
    std::vector<std::vector<float>> speech;
    for (int i = 0; i < 8; ++i) {
        // Loud talkers, some of them clipping hot.
        speech.push_back(
            test::speech(dir, "v" + std::to_string(i), texts[i], voices[i], 6.0 - 2.0 * i));
        ASSERT_GT(speech.back().size(), 48000u) << "espeak-ng and sox must make test speech";
    }
    std::size_t len = speech[0].size();
    for (auto& s : speech) len = std::min(len, s.size());
    // Cut to the shortest clip and then down to whole blocks, so the loops below need no partial
    // block.
    len = len / kMixBlock * kMixBlock;

    for (bool spatial : {false, true}) {
        SCOPED_TRACE(spatial ? "spatial" : "flat");
        std::unique_ptr<PlaybackMixer> mixer;
        if (spatial)
            mixer = std::make_unique<SpatialMixer>(
                std::make_unique<PanHrtf>(std::make_shared<HrtfLog>()));
        else
            mixer = std::make_unique<FlatMixer>();
        // The limiter and the eight levels are new for each mixer but live across its blocks, as
        // their gains have to carry over.
        OutputLimiter limiter;
        std::vector<VoiceLevel> gains(8);
        std::vector<float> mono_sum(len, 0.0f), out_left(len), out_right(len);
        // Each voice needs its own buffer, because the list only points at the samples until mix
        // has run.
        std::vector<std::vector<float>> blocks(8, std::vector<float>(kMixBlock));
        std::vector<float> left(kMixBlock), right(kMixBlock);
        for (std::size_t at = 0; at < len; at += kMixBlock) {
            std::vector<VoiceBlock> list;
            for (std::uint32_t v = 0; v < 8; ++v) {
                // Levelling overwrites its input, and the second pass needs the original speech,
                // so each block is copied first.
                std::copy_n(speech[v].begin() + static_cast<std::ptrdiff_t>(at), kMixBlock,
                            blocks[v].begin());
                level_voice(blocks[v], gains[v]);
                // Summed after levelling but before limiting, so it shows what the limiter has to
                // deal with.
                for (std::size_t i = 0; i < kMixBlock; ++i) mono_sum[at + i] += blocks[v][i];
                list.push_back({v + 1, blocks[v]});
            }
            mixer->mix(list, left, right);
            if (!spatial) {
                for (std::size_t i = 0; i < kMixBlock; ++i) ASSERT_FLOAT_EQ(left[i], right[i]);
            }
            limiter.process(left, right);
            std::copy(left.begin(), left.end(), out_left.begin() + static_cast<std::ptrdiff_t>(at));
            std::copy(right.begin(), right.end(),
                      out_right.begin() + static_cast<std::ptrdiff_t>(at));
        }
        float peak_in = 0.0f, peak_out = 0.0f;
        for (float x : mono_sum) peak_in = std::max(peak_in, std::fabs(x));
        for (std::size_t i = 0; i < len; ++i)
            peak_out = std::max({peak_out, std::fabs(out_left[i]), std::fabs(out_right[i])});
        // Without this check the next one could pass on a mix that never needed limiting.
        EXPECT_GT(peak_in, 1.0f);  // the raw sum would clip
        EXPECT_LE(peak_out, 1.0f);
        // sox agrees that the output stays below full scale and carries the voices.
        const auto sox_left = test::sox_stats(dir, out_left);
        ASSERT_TRUE(sox_left.has_value());
        EXPECT_LE(sox_left->peak_db, 0.0);
        // The lower bound rules out an output that stays below full scale merely by being nearly
        // silent.
        EXPECT_GT(sox_left->rms_db, -30.0);
        EXPECT_LT(sox_left->rms_db, -3.0);
    }
}

TEST(VoiceLeveller, GainMovesSmoothlyWithinAndAcrossBlocksOnLoudSpeech) {
    test::TempDir dir;
    struct Case {
        const char* voice;
        const char* text;
        float start_gain;  // a voice that was quiet before speaks up
    } cases[] = {
        {"en", "Stop! Wait a moment, I have to tell you something important right now.", 1.0f},
        {"en+f3", "Yes, yes, absolutely, that is exactly what I said yesterday!", 4.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.voice);
        auto speech = test::speech(dir, "loud", c.text, c.voice, 0.0);
        ASSERT_GT(speech.size(), 48000u) << "espeak-ng and sox must make test speech";
        float peak = 0.0f;
        for (float x : speech) peak = std::max(peak, std::fabs(x));
        for (float& x : speech) x *= 0.5f / peak;  // peaks at -6 dBFS
        speech.resize(speech.size() / kMixBlock * kMixBlock);

        VoiceLevel level{c.start_gain, c.start_gain};
        // Levelling a copy keeps the original, so the gain of each sample can be recovered by
        // division.
        std::vector<float> out = speech;
        for (std::size_t at = 0; at < out.size(); at += kMixBlock)
            level_voice(std::span(out).subspan(at, kMixBlock), level);
        // The gain each sample got, where the sample is large enough to tell it exactly.
        double worst = 0.0;
        std::size_t pairs = 0;
        double previous = 0.0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            // For tiny samples the quotient is too inexact. Setting previous to 0 also stops a
            // step from being measured across the gap.
            if (std::fabs(speech[i]) < 1e-3f) {
                previous = 0.0;
                continue;
            }
            const double g = static_cast<double>(out[i]) / speech[i];
            if (previous > 0.0) {
                // Falling from 4 to about 1.68 in one block is 7.6 dB, but spread over 960 samples
                // the largest step is near 0.013 dB. A jump at a block edge would stand out far
                // above the 0.1 dB allowed.
                worst = std::max(worst, std::fabs(20.0 * std::log10(g / previous)));
                ++pairs;
            }
            previous = g;
        }
        // At least half of the samples must give a pair, so the limit below cannot pass on a
        // handful of measurements.
        ASSERT_GT(pairs, out.size() / 2);
        std::printf("%s: largest gain step between samples %.4f dB\n", c.voice, worst);
        EXPECT_LT(worst, 0.1);
    }
}

}  // namespace
}  // namespace sylde

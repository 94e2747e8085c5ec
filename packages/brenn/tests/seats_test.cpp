#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "brenn/seats.hpp"

namespace {

using brenn::HrtfSet;
using brenn::kSeats;
using brenn::Point;
using brenn::SofaData;

constexpr std::uint32_t kTaps = 32;

// A set with one measurement per position; measurement i answers with a
// left impulse at tap i and a right impulse of 0.5 at tap i + 10.
HrtfSet make_set(const std::vector<Point>& positions, std::uint32_t receivers = 2) {
    SofaData sofa;
    const auto m = static_cast<std::uint32_t>(positions.size());
    for (const Point& p : positions) {
        sofa.source_position.values.insert(sofa.source_position.values.end(), p.begin(), p.end());
    }
    sofa.dimensions.m = m;
    sofa.dimensions.r = receivers;
    sofa.dimensions.n = kTaps;
    sofa.data_ir.values.assign(static_cast<std::size_t>(m) * receivers * kTaps, 0.0f);
    for (std::uint32_t i = 0; i < m; ++i) {
        const std::size_t base = static_cast<std::size_t>(i) * receivers * kTaps;
        sofa.data_ir.values[base + i % 10] = 1.0f;
        if (receivers > 1) sofa.data_ir.values[base + kTaps + i % 10 + 10] = 0.5f;
    }
    auto set = brenn::index_hrtf_set(std::move(sofa));
    EXPECT_TRUE(set.has_value());
    return std::move(*set);
}

std::vector<Point> seat_positions(float radius) {
    std::vector<Point> out;
    for (const auto& s : kSeats)
        out.push_back(brenn::spherical_point(s.azimuth, s.elevation, radius));
    return out;
}

std::vector<float> delta(std::size_t at, float value) {
    std::vector<float> v(kTaps, 0.0f);
    v[at] = value;
    return v;
}

TEST(Seats, TableAndWrapAround) {
    EXPECT_EQ(kSeats[0].azimuth, -72.0f);
    EXPECT_EQ(kSeats[7].elevation, 9.0f);
    EXPECT_EQ(brenn::seat_direction(9).azimuth, -31.0f);
    EXPECT_EQ(brenn::seat_direction(9).elevation, 11.0f);
}

TEST(SeatResponses, ExactHitsUseTheMeasurementUnchanged) {
    // At 3 m the unit seat direction is scaled out to the set's one radius.
    const HrtfSet set = make_set(seat_positions(3.0f));
    for (std::uint64_t seat : {0u, 3u, 7u, 9u}) {
        SCOPED_TRACE(seat);
        const auto pair = brenn::seat_responses(set, seat);
        const auto m = static_cast<std::size_t>(seat & 7);
        EXPECT_EQ(pair.left, delta(m, 1.0f));
        EXPECT_EQ(pair.right, delta(m + 10, 0.5f));
    }
}

TEST(SeatResponses, BlendsNearestWithNeighboursByInverseDistance) {
    // Seat 2 sits at azimuth 8, elevation -5. Measurements on a 10-degree grid
    // around it: the nearest is (10, 0); its neighbours in azimuth and elevation
    // take part with 1 / distance weights.
    std::vector<Point> grid;
    for (float el : {-10.0f, 0.0f, 10.0f}) {
        for (float az : {0.0f, 10.0f, 20.0f}) grid.push_back(brenn::spherical_point(az, el, 1.0f));
    }
    const HrtfSet set = make_set(grid);
    const Point target = brenn::spherical_point(8.0f, -5.0f, 1.0f);
    const std::uint32_t q = set.tree.nearest(target)->index;
    const auto& hood = set.neighbourhood[q];

    brenn::WeightList weights{{q, 1.0f / brenn::distance(target, grid[q])}};
    brenn::push_nearest_weight(set, weights, {hood.azimuth_plus, hood.azimuth_minus}, target);
    brenn::push_nearest_weight(set, weights, {hood.elevation_plus, hood.elevation_minus}, target);
    brenn::push_nearest_weight(set, weights, {hood.radius_plus, hood.radius_minus}, target);
    ASSERT_EQ(weights.size(), 3u);  // no radius neighbours on one shell

    std::vector<float> left(kTaps, 0.0f), right(kTaps, 0.0f);
    float total = 0.0f;
    for (const auto& [i, w] : weights) total += w;
    for (const auto& [i, w] : weights) {
        left[i % 10] += w / total;
        right[i % 10 + 10] += 0.5f * (w / total);
    }
    const auto pair = brenn::seat_responses(set, 2);
    for (std::size_t k = 0; k < kTaps; ++k) {
        EXPECT_NEAR(pair.left[k], left[k], 1e-6f) << k;
        EXPECT_NEAR(pair.right[k], right[k], 1e-6f) << k;
    }
    float sum = 0.0f;
    for (float v : pair.left) sum += v;
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
}

TEST(SeatResponses, PushNearestWeightPrefersThePlusEntryOnTies) {
    const HrtfSet set = make_set({brenn::spherical_point(0, 0, 1), brenn::spherical_point(0, 10, 1),
                                  brenn::spherical_point(0, -10, 1)});
    const Point target = brenn::spherical_point(0, 0, 1);
    brenn::WeightList weights;
    brenn::push_nearest_weight(set, weights, {1u, 2u}, target);
    ASSERT_EQ(weights.size(), 1u);
    EXPECT_EQ(weights[0].first, 1u);
    // An absent entry or one without a stored position is skipped.
    weights.clear();
    brenn::push_nearest_weight(set, weights, {std::nullopt, 40u}, target);
    EXPECT_TRUE(weights.empty());
    // An entry at the target itself adds nothing.
    brenn::push_nearest_weight(set, weights, {0u, std::nullopt}, target);
    EXPECT_TRUE(weights.empty());
}

TEST(SeatResponses, LoneNearMeasurementAndMissingDataCases) {
    // One measurement close to seat 4 but not on it: no neighbours, so its
    // own responses with the single weight normalised to 1.
    const HrtfSet lone = make_set({brenn::spherical_point(75.0f, 0.0f, 1.0f)});
    auto pair = brenn::seat_responses(lone, 4);
    EXPECT_EQ(pair.left, delta(0, 1.0f));
    EXPECT_EQ(pair.right, delta(10, 0.5f));

    // One receiver: every voice is silent.
    const HrtfSet mono = make_set(seat_positions(1.0f), 1);
    pair = brenn::seat_responses(mono, 1);
    EXPECT_EQ(pair.left, std::vector<float>(kTaps, 0.0f));
    EXPECT_EQ(pair.right, std::vector<float>(kTaps, 0.0f));

    // Data.IR too short for the chosen measurement: silent as well.
    HrtfSet cut = make_set(seat_positions(1.0f));
    cut.sofa.data_ir.values.resize(2 * kTaps);
    pair = brenn::seat_responses(cut, 5);
    EXPECT_EQ(pair.left, std::vector<float>(kTaps, 0.0f));
    EXPECT_TRUE(brenn::build_voice_renderer(cut, 5).has_value());
}

}  // namespace

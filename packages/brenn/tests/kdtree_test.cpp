/*
 * Checks the k-d tree over measurement positions and the neighbour search built on it. Points
 * travel as flat x, y, z float arrays. build_tree fills a KdTree and a DirectionRanges from such
 * an array, and build_neighbourhood takes both, so the tree has to be built first. Expected
 * results come from an exhaustive scan for larger point sets and from hand-derived row numbers for
 * small trees and regular grids.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "brenn/sofa/kdtree.hpp"

namespace {

using brenn::build_neighbourhood;
using brenn::build_tree;
using brenn::DirectionRanges;
using brenn::KdTree;
using brenn::Point;

// The root is left out: squares order distances the same way and add no further rounding.
float squared(const Point& a, const Point& b) {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// Azimuth is the inner loop, so the rows run ring by ring, which the index arithmetic of the grid
// test relies on. The 1e-3 slack keeps the last elevation in despite accumulated rounding and
// keeps 360 out, which would repeat azimuth 0. Steps of 10 from -40 to 80 give 13 rings of 36
// points, 468 rows.
std::vector<float> sphere_grid(float radius, float az_step, float el_from, float el_to,
                               float el_step) {
    std::vector<float> v;
    for (float el = el_from; el <= el_to + 1e-3f; el += el_step) {
        for (float az = 0.0f; az < 360.0f - 1e-3f; az += az_step) {
            const Point p = brenn::spherical_point(az, el, radius);
            v.insert(v.end(), p.begin(), p.end());
        }
    }
    return v;
}

// A fixed seed repeats the same cloud on each run, so a failing query can be reproduced.
std::vector<float> random_points(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    std::vector<float> v(3 * n);
    for (float& x : v) x = d(rng);
    return v;
}

TEST(KdTree, NearestMatchesExhaustiveSearch) {
    struct Case {
        const char* name;
        std::vector<float> points;
    };
    const Case cases[] = {
        {"sorted sphere grid", sphere_grid(1.4f, 10.0f, -40.0f, 90.0f, 10.0f)},
        {"random cloud", random_points(700, 1)},
        {"few points", random_points(3, 2)},
    };
    std::mt19937 rng(9);
    // Wider than the cloud's range of 2, so that some targets lie outside all the points.
    std::uniform_real_distribution<float> d(-2.5f, 2.5f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KdTree tree;
        DirectionRanges ranges;
        const auto m = static_cast<std::uint32_t>(c.points.size() / 3);
        build_tree(c.points, m, tree, ranges);
        for (int q = 0; q < 2000; ++q) {
            const Point target{d(rng), d(rng), d(rng)};
            float best = std::numeric_limits<float>::infinity();
            for (std::uint32_t i = 0; i < m; ++i) {
                best = std::min(best, squared(target, {c.points[3 * i], c.points[3 * i + 1],
                                                       c.points[3 * i + 2]}));
            }
            const auto found = tree.nearest(target);
            ASSERT_TRUE(found.has_value());
            const std::size_t i = found->index;
            // Compares distances, not indices, because equally near points may let the scan and
            // the tree settle on different rows. Exact equality works since both values come from
            // squared() on the same coordinates.
            EXPECT_EQ(squared(target, {c.points[3 * i], c.points[3 * i + 1], c.points[3 * i + 2]}),
                      best);
        }
    }
}

TEST(KdTree, InsertionAxesTiesAndEmptyTree) {
    KdTree empty;
    EXPECT_FALSE(empty.nearest({0, 0, 0}).has_value());

    KdTree tree;
    tree.insert({0, 0, 0}, 0);
    tree.insert({1, 0, 0}, 1);   // x >= 0: right of the root, splits on y
    tree.insert({-1, 0, 0}, 2);  // left of the root
    tree.insert({1, 1, 0}, 3);   // right, then y >= 0: right, splits on z
    tree.insert({0, 0, 0}, 4);   // duplicate of the root: goes right
    // Nodes are stored in insertion order, so a subscript here equals the index passed to insert,
    // and left and right hold such subscripts.
    const auto nodes = tree.nodes();
    ASSERT_EQ(nodes.size(), 5u);
    EXPECT_EQ(nodes[0].axis, 0u);
    EXPECT_EQ(nodes[1].axis, 1u);
    EXPECT_EQ(nodes[2].axis, 1u);
    EXPECT_EQ(nodes[3].axis, 2u);
    EXPECT_EQ(nodes[0].right, 1);
    EXPECT_EQ(nodes[0].left, 2);
    EXPECT_EQ(nodes[1].right, 3);
    // The duplicate passes root, node 1 and node 3, each time to the right.
    EXPECT_EQ(nodes[3].right, 4);
    // The axes cycle with depth: x, y, z at depths 0, 1, 2, and x again at depth 3.
    EXPECT_EQ(nodes[4].axis, 0u);
    // A query at the duplicated position returns the measurement met first.
    EXPECT_EQ(tree.nearest({0, 0, 0})->index, 0u);
    // On the root's splitting plane the left side is searched first: of two
    // equally distant points the left one wins.
    KdTree plane;
    plane.insert({0, 0, 0}, 0);
    plane.insert({-1, 5, 0}, 1);
    plane.insert({1, 5, 0}, 2);
    // The squared distance is 25 to the root and 1 to both children, so only the search order
    // decides.
    EXPECT_EQ(plane.nearest({0, 5, 0})->index, 1u);
}

TEST(KdTree, DegenerateDeepTreeStillSearches) {
    KdTree tree;
    // Each point has a larger x than the ones before and equal y and z, and ties go right, so the
    // tree becomes a single chain.
    for (std::uint32_t i = 0; i < 3000; ++i) tree.insert({static_cast<float>(i), 0, 0}, i);
    EXPECT_EQ(tree.depth(), 3000u);
    // The x offsets are 0.4 to point 1234 and 0.6 to point 1235; the y offset is the same for all
    // points.
    EXPECT_EQ(tree.nearest({1234.4f, 0.5f, 0})->index, 1234u);
    EXPECT_EQ(tree.nearest({-5, 0, 0})->index, 0u);
}

TEST(KdTree, BoundsAndRangesIgnoreNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> points{1, 0, 0, 0, 2, 0, nan, 0, -3};
    KdTree tree;
    DirectionRanges ranges;
    build_tree(points, 3, tree, ranges);
    const auto& b = tree.bounds();
    ASSERT_TRUE(b.present);
    // NaN is skipped per coordinate, not per row: the third row still supplies the minimum z of
    // -3.
    EXPECT_EQ(b.min, (Point{0, 0, -3}));
    EXPECT_EQ(b.max, (Point{1, 2, 0}));
    // With x unknown the third row has no radius, so the range comes from the other two; its z
    // alone would have pushed the maximum to 3.
    EXPECT_FLOAT_EQ(ranges.radius_min, 1.0f);
    EXPECT_FLOAT_EQ(ranges.radius_max, 2.0f);
    EXPECT_FLOAT_EQ(ranges.azimuth_min, 0.0f);
    EXPECT_FLOAT_EQ(ranges.azimuth_max, 90.0f);
    // M larger than the stored rows inserts only the stored ones.
    KdTree short_tree;
    DirectionRanges short_ranges;
    // Five floats hold one whole row, so the two left over and the claimed count of 5 add nothing.
    build_tree(std::vector<float>{1, 0, 0, 0, 1}, 5, short_tree, short_ranges);
    EXPECT_EQ(short_tree.nodes().size(), 1u);
}

TEST(Neighbourhood, GridNeighboursInAzimuthAndElevation) {
    // Stops at 80 because at 90 a whole ring would collapse into practically one position, leaving
    // no distinct azimuth neighbours.
    const auto points = sphere_grid(1.4f, 10.0f, -40.0f, 80.0f, 10.0f);
    const auto m = static_cast<std::uint32_t>(points.size() / 3);
    KdTree tree;
    DirectionRanges ranges;
    build_tree(points, m, tree, ranges);
    const auto hood = build_neighbourhood(points, 3, m, tree, ranges);
    ASSERT_EQ(hood.size(), m);
    // Rows run over azimuth (36 per ring) within elevation rings from -40.
    auto index = [](int az_step, int ring) {
        return static_cast<std::uint32_t>(ring * 36 + az_step);
    };
    // Row 4 * 36 + 0 = 144. Its azimuth neighbours are 145 and, wrapping past 0 to 350 degrees,
    // 179; its elevation neighbours are 180 and 108.
    const std::uint32_t front = index(0, 4);  // azimuth 0, elevation 0
    EXPECT_EQ(hood[front].azimuth_plus, index(1, 4));
    EXPECT_EQ(hood[front].azimuth_minus, index(35, 4));
    EXPECT_EQ(hood[front].elevation_plus, index(0, 5));
    EXPECT_EQ(hood[front].elevation_minus, index(0, 3));
    // One radius only: the radius searches step out of the window at once.
    for (const auto& h : hood) {
        EXPECT_FALSE(h.radius_plus.has_value());
        EXPECT_FALSE(h.radius_minus.has_value());
    }
    const std::uint32_t bottom = index(0, 0);
    EXPECT_EQ(hood[bottom].elevation_plus, index(0, 1));
}

// The only point a search can meet is the measurement itself, which must not count as its own
// neighbour.
TEST(Neighbourhood, SingleMeasurementHasNone) {
    const std::vector<float> points{1.0f, 0.0f, 0.0f};
    KdTree tree;
    DirectionRanges ranges;
    build_tree(points, 1, tree, ranges);
    const auto hood = build_neighbourhood(points, 3, 1, tree, ranges);
    ASSERT_EQ(hood.size(), 1u);
    EXPECT_FALSE(hood[0].azimuth_plus || hood[0].azimuth_minus || hood[0].elevation_plus ||
                 hood[0].elevation_minus || hood[0].radius_plus || hood[0].radius_minus);
    // No distance limit applies to nearest: the point is returned although it is about 6.8 away.
    EXPECT_EQ(tree.nearest({-5, 3, 1})->index, 0u);
}

TEST(Neighbourhood, RadiusNeighboursOnTwoShells) {
    std::vector<float> points;
    // Same direction, 0.05 apart in radius: row 0 has a neighbour only outwards and row 1 only
    // inwards.
    for (float r : {1.0f, 1.05f}) {
        const Point p = brenn::spherical_point(0, 0, r);
        points.insert(points.end(), p.begin(), p.end());
    }
    KdTree tree;
    DirectionRanges ranges;
    build_tree(points, 2, tree, ranges);
    const auto hood = build_neighbourhood(points, 3, 2, tree, ranges);
    EXPECT_EQ(hood[0].radius_plus, 1u);
    EXPECT_FALSE(hood[0].radius_minus.has_value());
    EXPECT_EQ(hood[1].radius_minus, 0u);
    EXPECT_FALSE(hood[1].radius_plus.has_value());
}

}  // namespace

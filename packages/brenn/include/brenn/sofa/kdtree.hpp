#pragma once
// Direction lookup over the measured source positions: a 3-d tree with its
// bounding box, the angular and radial extent of the measurements and, per
// measurement, its nearest neighbours in azimuth, elevation and radius.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brenn {

using Point = std::array<float, 3>;

inline constexpr float kDegToRad = 0.017453292f;
inline constexpr float kRadToDeg = 57.295776f;

// atan2(y, x) in degrees (-180, 180].
float azimuth_degrees(const Point& p);
// atan2(z, sqrt(x^2 + y^2)) in degrees.
float elevation_degrees(const Point& p);
float radius_of(const Point& p);
float distance(const Point& a, const Point& b);
// (r cos el cos az, r cos el sin az, r sin el), angles in degrees.
Point spherical_point(float azimuth_deg, float elevation_deg, float radius);

struct KdNode {
    std::uint32_t axis = 0;
    std::uint32_t index = 0;
    std::int32_t left = -1;
    std::int32_t right = -1;
    Point point{};
};

struct KdBounds {
    bool present = false;
    Point min{};
    Point max{};
};

struct DirectionRanges {
    float azimuth_min = 3.4028235e38f;
    float azimuth_max = -3.4028235e38f;
    float elevation_min = 3.4028235e38f;
    float elevation_max = -3.4028235e38f;
    float radius_min = 3.4028235e38f;
    float radius_max = -3.4028235e38f;

    void widen(const Point& p);
    // Scales p onto the radius window: down to the maximum when longer,
    // up to the minimum when shorter and not zero.
    Point hold(Point p) const;
};

struct Neighbourhood {
    std::optional<std::uint32_t> azimuth_plus;
    std::optional<std::uint32_t> azimuth_minus;
    std::optional<std::uint32_t> elevation_plus;
    std::optional<std::uint32_t> elevation_minus;
    std::optional<std::uint32_t> radius_plus;
    std::optional<std::uint32_t> radius_minus;
};

struct Nearest {
    std::uint32_t index = 0;
    Point point{};
};

// Nodes live in one array; children are indices into it (-1 for none).
class KdTree {
  public:
    // Adds one point (and widens the bounds with it).
    void insert(const Point& point, std::uint32_t index);
    // The nearest node; nothing without a root or bounds. Allocates nothing
    // for trees of usual depth.
    std::optional<Nearest> nearest(const Point& target) const;

    bool has_root() const { return !nodes_.empty(); }
    const KdBounds& bounds() const { return bounds_; }
    std::span<const KdNode> nodes() const { return nodes_; }
    std::size_t depth() const { return depth_; }

  private:
    std::vector<KdNode> nodes_;
    KdBounds bounds_;
    std::size_t depth_ = 0;
};

// Inserts rows 0 .. min(m, values / 3) - 1 of the positions into a tree and
// widens the ranges with them.
void build_tree(std::span<const float> positions, std::uint32_t m, KdTree& tree,
                DirectionRanges& ranges);

// One record per measurement 0 .. m - 1.
std::vector<Neighbourhood> build_neighbourhood(std::span<const float> positions, std::uint32_t c,
                                               std::uint32_t m, const KdTree& tree,
                                               const DirectionRanges& ranges);

}  // namespace brenn

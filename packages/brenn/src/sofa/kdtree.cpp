/*
 * Indexes measurement positions in an unbalanced 3-d tree and uses it to find, for a measurement,
 * which others lie next to it in angle and radius. Building comes first: one pass over the
 * positions inserts points into the tree and widens the measured angle and radius ranges. The
 * neighbour pass then steps away from a position in small increments, pulls the trial point back
 * into the measured radii and asks the tree for the closest point. That query walks the nodes with
 * its own stack and shrinks a bounding box to skip subtrees, so it relies on the bounds and depth
 * kept during insertion.
 */
#include "brenn/sofa/kdtree.hpp"

#include <algorithm>
#include <cmath>

namespace brenn {

float azimuth_degrees(const Point& p) {
    return std::atan2(p[1], p[0]) * kRadToDeg;
}

// The second atan2 argument is a square root and so not negative, which keeps the result between
// -90 and 90 degrees.
float elevation_degrees(const Point& p) {
    return std::atan2(p[2], std::sqrt(p[0] * p[0] + p[1] * p[1])) * kRadToDeg;
}

float radius_of(const Point& p) {
    return std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
}

namespace {

float squared_distance(const Point& a, const Point& b) {
    const float dx = a[0] - b[0];
    const float dy = a[1] - b[1];
    const float dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// Moves atan2's -180 to 180 degrees onto one turn: -90 becomes fmod(270, 360) = 270, and 90
// becomes fmod(450, 360) = 90.
float azimuth_0_360(const Point& p) {
    return std::fmod(azimuth_degrees(p) + 360.0f, 360.0f);
}

}  // namespace

float distance(const Point& a, const Point& b) {
    return std::sqrt(squared_distance(a, b));
}

// Azimuth turns from +x towards +y and elevation rises from the xy plane towards +z, so (90, 0, 1)
// gives about (0, 1, 0). Azimuths outside one turn are fine, because sine and cosine repeat.
Point spherical_point(float azimuth_deg, float elevation_deg, float radius) {
    const float az = azimuth_deg * kDegToRad;
    const float el = elevation_deg * kDegToRad;
    return {radius * std::cos(el) * std::cos(az), radius * std::cos(el) * std::sin(az),
            radius * std::sin(el)};
}

void DirectionRanges::widen(const Point& p) {
    const float az = azimuth_0_360(p);
    const float el = elevation_degrees(p);
    const float r = radius_of(p);
    // fmin/fmax ignore a NaN argument, so NaN leaves a bound unchanged.
    azimuth_min = std::fmin(azimuth_min, az);
    azimuth_max = std::fmax(azimuth_max, az);
    elevation_min = std::fmin(elevation_min, el);
    elevation_max = std::fmax(elevation_max, el);
    radius_min = std::fmin(radius_min, r);
    radius_max = std::fmax(radius_max, r);
}

// Scales the point along its own direction until its length lies in the measured radii. With
// radius_max 1.5, (3, 0, 0) has scale 0.5 and becomes (1.5, 0, 0). A zero vector has no direction
// and is returned as it is, which also avoids a division by zero.
Point DirectionRanges::hold(Point p) const {
    const float length = radius_of(p);
    float scale = 1.0f;
    if (length > radius_max) {
        scale = radius_max / length;
    } else if (length > 0.0f && length < radius_min) {
        scale = radius_min / length;
    } else {
        return p;
    }
    return {p[0] * scale, p[1] * scale, p[2] * scale};
}

// Appends the point as a leaf without rebalancing, so insertion order shapes the tree: points
// whose coordinates all ascend form a single chain as deep as their count.
void KdTree::insert(const Point& point, std::uint32_t index) {
    if (!bounds_.present) {
        bounds_.present = true;
        bounds_.min = point;
        bounds_.max = point;
    } else {
        for (std::size_t a = 0; a < 3; ++a) {
            bounds_.min[a] = std::fmin(bounds_.min[a], point[a]);
            bounds_.max[a] = std::fmax(bounds_.max[a], point[a]);
        }
    }
    KdNode node;
    node.index = index;
    node.point = point;
    // Nodes link to each other by position in nodes_, and a negative link means no child. The new
    // node's position is the size before the push.
    const auto new_index = static_cast<std::int32_t>(nodes_.size());
    if (nodes_.empty()) {
        node.axis = 0;
        nodes_.push_back(node);
        depth_ = 1;
        return;
    }
    std::size_t passed = 0;
    std::int32_t at = 0;
    while (true) {
        KdNode& current = nodes_[static_cast<std::size_t>(at)];
        ++passed;
        // Points equal to the node on its axis go right. This reference points into nodes_, so the
        // link must be written before push_back, which may move the storage.
        std::int32_t& child =
            current.point[current.axis] <= point[current.axis] ? current.right : current.left;
        if (child < 0) {
            child = new_index;
            break;
        }
        at = child;
    }
    // The axis cycles with the level: the root splits on 0, its children on 1, their children on
    // 2, then 0 again. One more than the nodes passed is the new leaf's level, and nearest() sizes
    // its stack from the largest of these.
    node.axis = static_cast<std::uint32_t>(passed % 3);
    nodes_.push_back(node);
    depth_ = std::max(depth_, passed + 1);
}

namespace {

// One level of the branch-and-bound descent, kept on an explicit stack so
// that degenerate trees cannot exhaust the call stack.
struct Frame {
    std::int32_t node;
    std::uint8_t stage;  // 0: enter, 1: near side done, 2: far side done
    bool near_is_left;
    float saved;  // the box value clipped for the side being visited
};

class Search {
  public:
    Search(std::span<const KdNode> nodes, const KdBounds& bounds, const Point& target, Frame* stack)
        : nodes_(nodes), target_(target), stack_(stack), min_(bounds.min), max_(bounds.max) {}

    // Needs at least one node, since the root is the first candidate. The box always describes the
    // region of the subtree being visited, so each clip must be undone before the other side is
    // clipped.
    Nearest run() {
        best_ = 0;
        best_distance_ = squared_distance(target_, nodes_[0].point);
        std::size_t top = 0;
        stack_[top++] = Frame{0, 0, true, 0.0f};
        while (top > 0) {
            // This reference stays valid across pushes because the stack is allocated at full
            // depth beforehand and never grows.
            Frame& f = stack_[top - 1];
            const KdNode& node = nodes_[static_cast<std::size_t>(f.node)];
            const std::size_t a = node.axis;
            if (f.stage == 0) {
                const float d = target_[a] - node.point[a];
                f.near_is_left = d <= 0.0f;
                f.stage = 1;
                const std::int32_t near = f.near_is_left ? node.left : node.right;
                if (near >= 0) {
                    // Only the near side is entered here. The frame keeps the old bound and
                    // resumes at stage 1 once that subtree is finished.
                    f.saved = clip(a, node.point[a], f.near_is_left);
                    stack_[top++] = Frame{near, 0, true, 0.0f};
                    continue;
                }
                f.saved = std::nanf("");
            }
            if (f.stage == 1) {
                const std::int32_t near = f.near_is_left ? node.left : node.right;
                if (near >= 0) restore(a, f.saved, f.near_is_left);
                // The node itself is tested before the far side, so the far check below works with
                // the smallest distance known so far. The strict comparison keeps the earlier
                // candidate on a tie.
                const float dist = squared_distance(target_, node.point);
                if (best_distance_ > dist) {
                    best_distance_ = dist;
                    best_ = static_cast<std::size_t>(f.node);
                }
                f.stage = 2;
                const std::int32_t far = f.near_is_left ? node.right : node.left;
                if (far >= 0) {
                    f.saved = clip(a, node.point[a], !f.near_is_left);
                    // Both values are squared distances. If the target is 0.3 before the plane and
                    // otherwise inside the box, the far side is at least 0.09 away, so a best of
                    // 0.04 skips it.
                    if (best_distance_ > box_distance()) {
                        stack_[top++] = Frame{far, 0, true, 0.0f};
                        continue;
                    }
                    restore(a, f.saved, !f.near_is_left);
                }
                --top;
                continue;
            }
            // Stage 2: back from the far side.
            restore(a, f.saved, !f.near_is_left);
            --top;
        }
        return Nearest{nodes_[best_].index, nodes_[best_].point};
    }

  private:
    // Clips the box to one side of the splitting plane; returns the old value.
    float clip(std::size_t axis, float plane, bool left_side) {
        float& bound = left_side ? max_[axis] : min_[axis];
        const float old = bound;
        bound = plane;
        return old;
    }
    void restore(std::size_t axis, float value, bool left_side) {
        (left_side ? max_[axis] : min_[axis]) = value;
    }
    // Squared distance from the target to the nearest point of the current box; an axis on which
    // the target lies within the bounds adds nothing.
    float box_distance() const {
        float sum = 0.0f;
        for (std::size_t a = 0; a < 3; ++a) {
            const float t = target_[a];
            if (t < min_[a]) {
                sum += (min_[a] - t) * (min_[a] - t);
            } else if (t > max_[a]) {
                sum += (t - max_[a]) * (t - max_[a]);
            }
        }
        return sum;
    }

    std::span<const KdNode> nodes_;
    Point target_;
    Frame* stack_;
    Point min_;
    Point max_;
    std::size_t best_ = 0;
    float best_distance_ = 0.0f;
};

constexpr std::size_t kInlineDepth = 256;

}  // namespace

// Gives nullopt for an empty tree. A path holds at most depth_ frames, so trees up to kInlineDepth
// levels use a local array and only deeper ones allocate.
std::optional<Nearest> KdTree::nearest(const Point& target) const {
    if (nodes_.empty() || !bounds_.present) return std::nullopt;
    if (depth_ <= kInlineDepth) {
        std::array<Frame, kInlineDepth> stack;
        return Search(nodes_, bounds_, target, stack.data()).run();
    }
    std::vector<Frame> stack(depth_);
    return Search(nodes_, bounds_, target, stack.data()).run();
}

void build_tree(std::span<const float> positions, std::uint32_t m, KdTree& tree,
                DirectionRanges& ranges) {
    // Rows without three full values are left out: 10 values hold 3 rows, even if m is larger.
    const std::size_t rows = std::min<std::size_t>(m, positions.size() / 3);
    for (std::size_t i = 0; i < rows; ++i) {
        const Point p{positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]};
        tree.insert(p, static_cast<std::uint32_t>(i));
        ranges.widen(p);
    }
}

std::vector<Neighbourhood> build_neighbourhood(std::span<const float> positions, std::uint32_t c,
                                               std::uint32_t m, const KdTree& tree,
                                               const DirectionRanges& ranges) {
    constexpr float kAngleStep = 0.5f;
    constexpr float kRadiusStep = 0.01f;
    std::vector<Neighbourhood> result(m);
    const bool searchable = tree.has_root() && tree.bounds().present;

    for (std::uint32_t index = 0; index < m; ++index) {
        const std::uint64_t row = static_cast<std::uint64_t>(index) * c;
        // A row beyond the data keeps its default entry, so the result still has m entries and can
        // be indexed by measurement.
        if (row + 2 >= positions.size()) continue;
        const Point p{positions[row], positions[row + 1], positions[row + 2]};
        const float r = radius_of(p);
        const float el = elevation_degrees(p);
        const float az = azimuth_0_360(p);
        const float r1 = std::fmax(r, 0.001f);
        if (r1 > ranges.radius_max || r1 < ranges.radius_min) continue;
        const float ec = std::clamp(el, -90.0f, 90.0f);

        // The first step whose nearest measurement is not this one.
        auto probe = [&](float a, float e, float q) -> std::optional<std::uint32_t> {
            if (!searchable) return std::nullopt;
            const auto found = tree.nearest(ranges.hold(spherical_point(a, e, q)));
            if (found && found->index != index) return found->index;
            return std::nullopt;
        };
        auto angle_search = [&](auto point_for_step) -> std::optional<std::uint32_t> {
            // Tries 0.5, 1.0 and so on up to 45 degrees and stops at the first other measurement
            // found.
            for (int k = 1; k <= 90; ++k) {
                const auto [a, e] = point_for_step(kAngleStep * static_cast<float>(k));
                if (auto hit = probe(a, e, r1)) return hit;
            }
            return std::nullopt;
        };
        auto radius_search = [&](float sign) -> std::optional<std::uint32_t> {
            for (int k = 1; k <= 100; ++k) {
                // Steps 0.01 at a time up to 1.0 from the starting radius. With r = 1.0 and
                // radius_max = 1.2, step 22 gives 1.22, past the 1.21 limit, and the search ends
                // without a neighbour.
                const float q = std::fmax(r + sign * (kRadiusStep * static_cast<float>(k)), 0.001f);
                if (q < ranges.radius_min - kRadiusStep || q > ranges.radius_max + kRadiusStep) {
                    return std::nullopt;
                }
                if (auto hit = probe(az, ec, q)) return hit;
            }
            return std::nullopt;
        };

        Neighbourhood& n = result[index];
        n.azimuth_plus = angle_search([&](float s) { return std::pair{az + s, ec}; });
        n.azimuth_minus = angle_search([&](float s) { return std::pair{az - s, ec}; });
        // Elevation stops at the poles instead of passing over them: from 80 degrees, step 20
        // reaches 90 and later steps probe the same point.
        n.elevation_plus = angle_search([&](float s) {
            return std::pair{az, std::clamp(el + s, -90.0f, 90.0f)};
        });
        n.elevation_minus = angle_search([&](float s) {
            return std::pair{az, std::clamp(el - s, -90.0f, 90.0f)};
        });
        n.radius_plus = radius_search(1.0f);
        n.radius_minus = radius_search(-1.0f);
    }
    return result;
}

}  // namespace brenn

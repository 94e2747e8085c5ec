// Seat directions to impulse-response pairs: exact hits, or an inverse
// distance blend of the nearest measurement and up to three neighbours.

#include <cmath>

#include "brenn/seats.hpp"

namespace brenn {

namespace {

// Rows are dimensions.c values apart; nullopt means the row does not hold three coordinates within
// the data.
std::optional<Point> position_of(const HrtfSet& set, std::uint32_t m) {
    const auto& values = set.sofa.source_position.values;
    const std::uint64_t row = static_cast<std::uint64_t>(m) * set.sofa.dimensions.c;
    if (row + 2 >= values.size()) return std::nullopt;
    return Point{values[row], values[row + 1], values[row + 2]};
}

}  // namespace

// Returns views into the set's own data, valid only while that data stays in place. Receivers 0
// and 1 serve as left and right, so at least two receivers are expected.
std::optional<HrtfSet::Pair> HrtfSet::measured_pair(std::uint32_t m) const {
    const std::uint64_t r = sofa.dimensions.r;
    const std::uint64_t n = filter_length;
    const auto& values = sofa.data_ir.values;
    // The end of the right response must lie within the data. With r = 2, n = 256 and m = 3, left
    // starts at 1536, right at 1792, and 2048 values are needed.
    if ((static_cast<std::uint64_t>(m) * r + 2) * n > values.size()) return std::nullopt;
    const std::size_t left = static_cast<std::size_t>(static_cast<std::uint64_t>(m) * r * n);
    return Pair{std::span<const float>(values).subspan(left, n),
                std::span<const float>(values).subspan(left + n, n)};
}

// Takes the two neighbours along one axis and adds at most one weight, that of the closer, as 1 /
// distance. Distances of 0.5 and 0.25 add a weight of 4 for the second; on a tie the first is
// kept.
void push_nearest_weight(const HrtfSet& set, WeightList& weights,
                         std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> pair,
                         const Point& target) {
    std::optional<std::pair<std::uint32_t, float>> kept;
    for (const auto& entry : {pair.first, pair.second}) {
        if (!entry) continue;
        const auto position = position_of(set, *entry);
        if (!position) continue;
        const float d = distance(target, *position);
        if (!kept || d < kept->second) kept = std::pair{*entry, d};
    }
    // A distance of almost 0 is left out, as its reciprocal would swamp the other weights or be
    // infinite.
    if (kept && kept->second > 1e-10f) weights.emplace_back(kept->first, 1.0f / kept->second);
}

// Both responses always have filter_length taps. When the lookup finds nothing usable they stay
// all zero, so the seat is silent and no error is raised.
ResponsePair seat_responses(const HrtfSet& set, std::uint64_t seat) {
    const std::size_t n = set.filter_length;
    ResponsePair out{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};

    const SeatDirection dir = seat_direction(seat);
    const Point target = set.ranges.hold(spherical_point(dir.azimuth, dir.elevation, 1.0f));
    if (!set.tree.has_root() || !set.tree.bounds().present) return out;
    const auto nearest = set.tree.nearest(target);
    if (!nearest) return out;
    const std::uint32_t q = nearest->index;
    const auto q_position = position_of(set, q);
    if (set.sofa.dimensions.r < 2 || q >= set.sofa.dimensions.m || !q_position) return out;

    auto copy_pair = [&](const HrtfSet::Pair& pair) {
        std::copy(pair.left.begin(), pair.left.end(), out.left.begin());
        std::copy(pair.right.begin(), pair.right.end(), out.right.begin());
    };

    const float s = distance(target, *q_position);
    // Practically on a measurement, so its responses are copied unblended; this also keeps 1 / s
    // below finite.
    if (s < 0.000001f) {
        if (const auto pair = set.measured_pair(q)) copy_pair(*pair);
        return out;
    }
    if (q >= set.neighbourhood.size()) return out;

    WeightList weights;
    weights.reserve(7);
    // The nearest measurement always takes part; each of the three axes can then add one
    // neighbour, for four entries at most.
    weights.emplace_back(q, 1.0f / s);
    const Neighbourhood& hood = set.neighbourhood[q];
    push_nearest_weight(set, weights, {hood.azimuth_plus, hood.azimuth_minus}, target);
    push_nearest_weight(set, weights, {hood.elevation_plus, hood.elevation_minus}, target);
    push_nearest_weight(set, weights, {hood.radius_plus, hood.radius_minus}, target);

    float total = 0.0f;
    for (const auto& [index, weight] : weights) total += weight;
    // Weights this small cannot be divided by sensibly, so the nearest measurement is used alone.
    if (total < 1e-10f) {
        if (const auto pair = set.measured_pair(q)) copy_pair(*pair);
        return out;
    }
    for (const auto& [index, weight] : weights) {
        const auto pair = set.measured_pair(index);
        if (!pair) continue;
        // Dividing by the total makes the shares add up to 1. Distances of 0.1 and 0.3 give
        // weights of 10 and 3.33, so shares of 0.75 and 0.25.
        const float w = weight / total;
        for (std::size_t k = 0; k < n; ++k) {
            out.left[k] += w * pair->left[k];
            out.right[k] += w * pair->right[k];
        }
    }
    return out;
}

// The renderer transforms the taps into its own spectra, so the local pair can go out of scope
// afterwards. A nullopt result comes from the renderer's setup, not from a failed direction
// lookup.
std::optional<VoiceRenderer> build_voice_renderer(const HrtfSet& set, std::uint64_t seat) {
    const ResponsePair pair = seat_responses(set, seat);
    return VoiceRenderer::new_(pair.left, pair.right, set.filter_length);
}

}  // namespace brenn

// Loading of the HRTF set: parse, read and check the SOFA file, bring it to
// 48000 Hz, normalise its loudness and build the direction lookup.

#include "brenn/reader.hpp"

#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "base/try.hpp"

#include "sofa/image.hpp"
#include "sofa/validate.hpp"

namespace brenn {

HrtfError HrtfError::from_sofa(SofaError error) {
    HrtfError e;
    e.kind = Kind::Sofa;
    e.sofa = std::move(error);
    return e;
}

HrtfError HrtfError::spatial_lookup() {
    HrtfError e;
    e.kind = Kind::SpatialLookup;
    return e;
}

HrtfError HrtfError::resample(std::string detail) {
    HrtfError e;
    e.kind = Kind::Resample;
    e.detail = std::move(detail);
    return e;
}

// Only Io and Resample print detail; Sofa prints the text of the nested error.
std::string HrtfError::text() const {
    switch (kind) {
        case Kind::Io:
            return fmt::format("IO error: {}", detail);
        case Kind::Sofa:
            return fmt::format("Parse error: {}", sofa.text());
        case Kind::InvalidFormat:
            return "Invalid format";
        case Kind::SpatialLookup:
            return "Failed to build spatial lookup";
        case Kind::Resample:
            return fmt::format("Resampling failed: {}", detail);
    }
    return "HRTF error";
}

// Finds the measurement closest to straight ahead, scoring each row by |elevation| + |azimuth| in
// degrees. Returns 0 when there are no rows, so callers must check that the index has data behind
// it.
std::uint32_t frontal_measurement(const SofaData& sofa) {
    const auto& p = sofa.source_position.values;
    const std::size_t rows = std::min<std::size_t>(sofa.dimensions.m, p.size() / 3);
    std::uint32_t best = 0;
    float best_score = std::numeric_limits<float>::infinity();
    float best_radius = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < rows; ++i) {
        const Point point{p[3 * i], p[3 * i + 1], p[3 * i + 2]};
        // Azimuth is wrapped to -180..180 so that both sides of the front score alike: 350 becomes
        // -10 and scores 10, the same as an azimuth of 10.
        float az = std::fmod(azimuth_degrees(point) + 360.0f, 360.0f);
        if (az > 180.0f) az -= 360.0f;
        const float el = elevation_degrees(point);
        const float score = std::fabs(el) + std::fabs(az);
        const float radius = radius_of(point);
        // Among equal scores the larger radius wins; if that is equal too, the earlier row stays.
        if (score < best_score || (score == best_score && radius > best_radius)) {
            best = static_cast<std::uint32_t>(i);
            best_score = score;
            best_radius = radius;
        }
    }
    return best;
}

// Scales the whole set by one gain so that the frontal measurement, summed over its receivers, has
// energy 2. Using a single gain keeps the level differences between directions and between ears.
void normalise_loudness(SofaData& sofa) {
    const std::uint64_t i = frontal_measurement(sofa);
    const std::uint64_t span = static_cast<std::uint64_t>(sofa.dimensions.r) * sofa.dimensions.n;
    auto& ir = sofa.data_ir.values;
    if ((i + 1) * span > ir.size()) return;
    double energy = 0.0;
    for (std::uint64_t k = i * span; k < (i + 1) * span; ++k) {
        energy += static_cast<double>(ir[k]) * static_cast<double>(ir[k]);
    }
    // Written as a negated comparison so that a NaN energy also returns here, as a silent response
    // does, before the division.
    if (!(energy >= 1e-10)) return;
    // Energy grows with the square of the gain: an energy of 8 gives a gain of 0.5, and 8 * 0.25 =
    // 2.
    const auto gain = static_cast<float>(std::sqrt(2.0 / energy));
    if (std::fabs(gain - 1.0f) < 0.000001f) return;
    TAVRO_DEBUG("brenn::sofa::loudness", "frontal measurement {} energy {}, gain {}", i, energy,
                gain);
    for (float& v : ir) v *= gain;
}

// Takes ownership of the data and builds the lookup over it. Without positions, measurements or a
// tree root it fails with SpatialLookup.
std::expected<HrtfSet, HrtfError> index_hrtf_set(SofaData sofa) {
    if (sofa.source_position.values.empty() || sofa.dimensions.m < 1) {
        return std::unexpected(HrtfError::spatial_lookup());
    }
    HrtfSet set;
    build_tree(sofa.source_position.values, sofa.dimensions.m, set.tree, set.ranges);
    if (!set.tree.has_root()) return std::unexpected(HrtfError::spatial_lookup());
    set.neighbourhood = build_neighbourhood(sofa.source_position.values, sofa.dimensions.c,
                                            sofa.dimensions.m, set.tree, set.ranges);
    set.filter_length = sofa.dimensions.n;
    // Moved in last, because the tree and the neighbourhood above are built from the same
    // positions.
    set.sofa = std::move(sofa);
    return set;
}

std::expected<HrtfSet, HrtfError> load_hrtf_set_from(std::span<const std::uint8_t> image) {
    auto sofa = read_sofa_image(image);
    if (!sofa) return std::unexpected(HrtfError::from_sofa(std::move(sofa.error())));
    // An attribute error ends the load, whereas a structure finding below is logged and loading
    // goes on.
    if (auto attributes = check_sofa_attributes(*sofa); !attributes) {
        return std::unexpected(HrtfError::from_sofa(std::move(attributes.error())));
    }
    if (auto finding = check_sofa_structure(*sofa); !finding) {
        TAVRO_WARN("brenn::reader", "SOFA validation: {}", finding.error().text());
    }
    // Resampling comes before normalisation and indexing, so the gain is measured on the final
    // responses and filter_length is taken from the final dimensions.
    TAVRO_TRY_VOID(resample_set(*sofa));
    normalise_loudness(*sofa);
    auto set = index_hrtf_set(std::move(*sofa));
    if (set) {
        TAVRO_DEBUG("brenn::reader", "HRTF set loaded: {} measurements, {} receivers, {} taps",
                    set->sofa.dimensions.m, set->sofa.dimensions.r, set->filter_length);
    }
    return set;
}

std::expected<HrtfSet, HrtfError> load_hrtf_set() {
    return load_hrtf_set_from(builtin_hrtf_image());
}

}  // namespace brenn

#pragma once
// Loading of the HRTF set: the built-in SOFA file (HDF5) is parsed, checked,
// brought to 48000 Hz, loudness-normalised and indexed for direction lookup.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brenn/sofa/kdtree.hpp"
#include "brenn/sofa/sofa.hpp"

namespace brenn {

struct HrtfSet {
    SofaData sofa;
    std::vector<Neighbourhood> neighbourhood;
    float angle_step = 0.5f;
    float radius_step = 0.01f;
    KdTree tree;
    DirectionRanges ranges;
    // Taps per impulse response at 48000 Hz.
    std::uint32_t filter_length = 0;

    struct Pair {
        std::span<const float> left;
        std::span<const float> right;
    };
    // The left (receiver 0) and right (receiver 1) responses of measurement
    // m, or nothing when Data.IR is too short.
    std::optional<Pair> measured_pair(std::uint32_t m) const;
};

struct HrtfError {
    enum class Kind : std::uint8_t { Io, Sofa, InvalidFormat, SpatialLookup, Resample };
    Kind kind = Kind::InvalidFormat;
    SofaError sofa;      // Kind::Sofa
    std::string detail;  // Kind::Io, Kind::Resample

    static HrtfError from_sofa(SofaError error);
    static HrtfError spatial_lookup();
    static HrtfError resample(std::string detail);

    std::string text() const;
};

// The built-in data set, compiled into the program.
std::span<const std::uint8_t> builtin_hrtf_image();

// Loads the built-in data set.
std::expected<HrtfSet, HrtfError> load_hrtf_set();
// Loads a SOFA file image of the same shape (the loading steps of the
// built-in set, on other bytes).
std::expected<HrtfSet, HrtfError> load_hrtf_set_from(std::span<const std::uint8_t> image);

// The loading steps after reading and validation, exposed for tests.
std::expected<void, HrtfError> resample_set(SofaData& sofa);
void normalise_loudness(SofaData& sofa);
// Index of the measurement closest to the front (azimuth 0, elevation 0).
std::uint32_t frontal_measurement(const SofaData& sofa);
// The lookup structures over a set already read, resampled and normalised.
std::expected<HrtfSet, HrtfError> index_hrtf_set(SofaData sofa);

}  // namespace brenn

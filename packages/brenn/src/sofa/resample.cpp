// Brings the impulse responses of a set to 48000 Hz with a band-limited
// converter (libsoxr), one response at a time.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <soxr.h>

#include "base/log.hpp"

#include "brenn/reader.hpp"

namespace brenn {

namespace {

constexpr double kTargetRate = 48000.0;
// The resampled Data.IR may hold at most this many values (1 GiB of floats
// would be far beyond any HRTF set; this keeps a bad rate from exhausting memory).
constexpr std::uint64_t kMaxResampledValues = 0x4000000;

struct SoxrDeleter {
    void operator()(soxr_t s) const { soxr_delete(s); }
};
using Soxr = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter>;

// Casting a double that doesn't fit to an integer is undefined behaviour, so the range is checked
// first. NaN fails the first comparison and gives 0, as negatives do; infinity gives the 32-bit
// maximum. A fraction is cut off, so callers round beforehand.
std::uint64_t saturating_count(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint64_t>(value);
}

}  // namespace

// Replaces the responses, delays, length and rate together, and only after every conversion has
// succeeded: an error return leaves the set as it was. A set without a rate, or within 0.1 Hz of
// the target, is left alone, so a second call does nothing.
std::expected<void, HrtfError> resample_set(SofaData& sofa) {
    auto& rate_values = sofa.data_sampling_rate.values;
    if (rate_values.empty()) return {};
    const float rate = rate_values[0];
    if (!(std::fabs(rate - static_cast<float>(kTargetRate)) > 0.1f)) return {};

    const double ratio = kTargetRate / static_cast<double>(rate);
    const std::uint64_t n = sofa.dimensions.n;
    // Rounding up keeps the last partial sample: 256 taps at 44100 Hz give 278.6, so 279. A rate
    // of 0 makes the ratio infinite, which saturates here and is rejected just below.
    const std::uint64_t n_out = saturating_count(std::ceil(static_cast<double>(n) * ratio));
    const std::uint64_t input_rate = rate >= 1.0f ? saturating_count(std::floor(rate)) : 0;
    if (input_rate == 0 || n == 0) {
        return std::unexpected(HrtfError::resample(fmt::format(
            "Failed to create resampler: input rate {} and chunk of {} frames", input_rate, n)));
    }
    const std::uint64_t m = sofa.dimensions.m;
    const std::uint64_t r = sofa.dimensions.r;
    // Dividing the limit avoids overflow in the triple product; m * r alone fits, as both come
    // from 32-bit fields. For 279 output taps, up to 240533 responses pass.
    if (n_out != 0 && m * r > kMaxResampledValues / n_out) {
        return std::unexpected(HrtfError::resample(
            fmt::format("Failed to create resampler: {} x {} x {} output values exceed the limit",
                        m, r, n_out)));
    }

    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    Soxr converter(soxr_create(static_cast<double>(input_rate), kTargetRate, 1, &error, &io,
                               &quality, nullptr));
    if (!converter || error) {
        return std::unexpected(HrtfError::resample(
            fmt::format("Failed to create resampler: {}", error ? error : "unknown error")));
    }
    TAVRO_DEBUG("brenn::sofa::resample",
                "resampling {} x {} responses of {} taps from {} Hz to {} taps", m, r, n,
                input_rate, n_out);

    const auto& ir = sofa.data_ir.values;
    // Starts as silence, so responses that are missing or come out short end in zeros.
    std::vector<float> out(static_cast<std::size_t>(m * r * n_out), 0.0f);
    std::vector<float> collected;
    collected.reserve(static_cast<std::size_t>(n_out + 64));
    std::vector<float> chunk(static_cast<std::size_t>(n_out + 64));
    for (std::uint64_t index = 0; index < m * r; ++index) {
        const std::uint64_t start = index * n;
        if (start + n > ir.size()) break;  // this and every later source lies outside
        // One converter serves all responses; clearing it stops the tail of one from running into
        // the next.
        soxr_clear(converter.get());
        collected.clear();
        std::size_t done = 0;
        error = soxr_process(converter.get(), ir.data() + start, static_cast<std::size_t>(n),
                             nullptr, chunk.data(), chunk.size(), &done);
        if (error) {
            return std::unexpected(
                HrtfError::resample(fmt::format("Resampling failed: {}", error)));
        }
        collected.insert(collected.end(), chunk.begin(),
                         chunk.begin() + static_cast<std::ptrdiff_t>(done));
        // The converter's output is aligned with its input (its delay is
        // compensated), so D = 0: flush until N' samples are there.
        while (collected.size() < n_out) {
            // A null input tells the converter that the signal has ended, so it releases the
            // samples it still holds. A flush that yields nothing ends the loop, which could
            // otherwise run forever.
            error = soxr_process(converter.get(), nullptr, 0, nullptr, chunk.data(), chunk.size(),
                                 &done);
            if (error) {
                return std::unexpected(
                    HrtfError::resample(fmt::format("Resampling flush failed: {}", error)));
            }
            if (done == 0) break;
            collected.insert(collected.end(), chunk.begin(),
                             chunk.begin() + static_cast<std::ptrdiff_t>(done));
        }
        // Surplus samples are cut so that each response fills exactly its own n_out slots.
        const std::size_t count = std::min<std::size_t>(collected.size(), n_out);
        std::copy_n(collected.begin(), count,
                    out.begin() + static_cast<std::ptrdiff_t>(index * n_out));
    }

    sofa.data_ir.values = std::move(out);
    // Delays are counted in samples, so they grow with the rate: 10 samples at 44100 Hz become
    // about 10.9 at 48000 Hz.
    for (float& d : sofa.data_delay.values) d *= static_cast<float>(ratio);
    sofa.dimensions.n = static_cast<std::uint32_t>(n_out);
    rate_values[0] = static_cast<float>(kTargetRate);
    return {};
}

}  // namespace brenn

/*
 * Convolves a mono signal with a left and a right filter by uniformly partitioned overlap-save,
 * using real FFTs from kiss_fft. Each filter is cut into partitions that are transformed once at
 * construction. Each input block is transformed once into a ring of past spectra shared by both
 * ears, then multiplied with each ear's partitions and transformed back. FlatMixer, at the end, is
 * the plain alternative that puts the same sum on both sides.
 */
#include "brenn/render.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <kiss_fftr.h>

namespace brenn {

namespace {

struct FftrDeleter {
    void operator()(kiss_fftr_state* cfg) const { kiss_fftr_free(cfg); }
};
using FftrPlan = std::unique_ptr<kiss_fftr_state, FftrDeleter>;

// One ear's filter: P spectra of 961 bins, spectrum p being the transform of
// taps 960 p .. 960 p + 959 zero-padded to 1920.
struct PartitionedFilter {
    std::vector<kiss_fft_cpx> spectra;
};

}  // namespace

struct VoiceRenderer::State {
    FftrPlan forward;
    FftrPlan inverse;
    // Scratch shared by the forward input and the inverse output, so nothing in it outlasts one
    // render_block call.
    std::vector<float> time = std::vector<float>(kTransformSize, 0.0f);
    std::vector<float> filter_time = std::vector<float>(kTransformSize, 0.0f);
    std::vector<kiss_fft_cpx> accumulator =
        std::vector<kiss_fft_cpx>(kSpectrumSize, kiss_fft_cpx{0, 0});
    // The previous block in the first half and the current one in the second; it starts as
    // silence.
    std::vector<float> history = std::vector<float>(kTransformSize, 0.0f);
    // Ring of partitions input spectra, one for each filter partition, with the newest at
    // position.
    std::vector<kiss_fft_cpx> spectra_delay;
    std::size_t position = 0;
    std::size_t filter_length = 0;
    std::size_t partitions = 0;
    PartitionedFilter left;
    PartitionedFilter right;

    // Needs partitions, filter_length and the forward plan to be set already. Taps missing from a
    // span shorter than filter_length count as zeros.
    PartitionedFilter make_filter(std::span<const float> taps) {
        PartitionedFilter filter;
        filter.spectra.assign(partitions * kSpectrumSize, kiss_fft_cpx{0, 0});
        for (std::size_t p = 0; p < partitions; ++p) {
            // Cleared for each partition, because a short last one would otherwise keep taps of
            // the one before it.
            std::fill(filter_time.begin(), filter_time.end(), 0.0f);
            const std::size_t start = p * kPartition;
            const std::size_t stop = std::min(start + kPartition, filter_length);
            for (std::size_t k = start; k < stop && k < taps.size(); ++k) {
                filter_time[k - start] = taps[k];
            }
            kiss_fftr(forward.get(), filter_time.data(), filter.spectra.data() + p * kSpectrumSize);
        }
        return filter;
    }

    // Sums the products of input and filter spectra, then does one inverse transform for the whole
    // filter, however many partitions it has.
    void render_block(const PartitionedFilter& filter, float* out) {
        std::fill(accumulator.begin(), accumulator.end(), kiss_fft_cpx{0, 0});
        for (std::size_t i = 0; i < partitions; ++i) {
            // Filter partition i is delayed by i blocks, so it meets the spectrum from i blocks
            // ago. With 3 partitions and position 1, the slots are 1, 2 and 0, from newest to
            // oldest.
            const std::size_t slot = (position + i) % partitions;
            const kiss_fft_cpx* x = spectra_delay.data() + slot * kSpectrumSize;
            const kiss_fft_cpx* h = filter.spectra.data() + i * kSpectrumSize;
            kiss_fft_cpx* acc = accumulator.data();
            for (std::size_t j = 0; j < kSpectrumSize; ++j) {
                // Complex multiply and accumulate, written out on the real and imaginary parts.
                acc[j].r += x[j].r * h[j].r - x[j].i * h[j].i;
                acc[j].i += x[j].r * h[j].i + x[j].i * h[j].r;
            }
        }
        kiss_fftri(inverse.get(), accumulator.data(), time.data());
        // The first half of the result is spoiled by circular wrap-around, so only the second half
        // is output. kiss_fft does not normalise its inverse, hence a scale factor at this point.
        for (std::size_t k = 0; k < kPartition; ++k) out[k] = time[kPartition + k] * kOutputScale;
    }
};

std::string RenderError::text() const {
    switch (kind) {
        case Kind::InputLength:
            return fmt::format("input length {} is not a multiple of {}", length, block);
        case Kind::OutputLength:
            return fmt::format("output length differs from the input length {}", length);
        case Kind::Transform:
            return fmt::format("transform failed: {}", detail);
    }
    return "render error";
}

VoiceRenderer::VoiceRenderer(std::unique_ptr<State> state) : state_(std::move(state)) {}
VoiceRenderer::VoiceRenderer(VoiceRenderer&&) noexcept = default;
VoiceRenderer& VoiceRenderer::operator=(VoiceRenderer&&) noexcept = default;
VoiceRenderer::~VoiceRenderer() = default;

// Returns nullopt when either transform plan cannot be allocated. Both filters are transformed
// here, so later blocks reuse their spectra.
std::optional<VoiceRenderer> VoiceRenderer::new_(std::span<const float> left_taps,
                                                 std::span<const float> right_taps,
                                                 std::size_t filter_length) {
    auto state = std::make_unique<State>();
    state->filter_length = filter_length;
    // Rounds up to whole partitions of 960 taps: 960 taps give 1 and 961 give 2.
    state->partitions = (filter_length + kPartition - 1) / kPartition;
    // A zero-length filter still gets one (all-zero) partition so that every
    // renderer has a delay line to work on.
    if (state->partitions == 0) state->partitions = 1;
    state->spectra_delay.assign(state->partitions * kSpectrumSize, kiss_fft_cpx{0, 0});
    state->forward.reset(kiss_fftr_alloc(static_cast<int>(kTransformSize), 0, nullptr, nullptr));
    state->inverse.reset(kiss_fftr_alloc(static_cast<int>(kTransformSize), 1, nullptr, nullptr));
    if (!state->forward || !state->inverse) return std::nullopt;
    state->left = state->make_filter(left_taps);
    state->right = state->make_filter(right_taps);
    return VoiceRenderer(std::move(state));
}

// Input must be a whole number of partitions and both outputs must have its length. Both checks
// come before any state changes, so a rejected call leaves the history intact. An empty input with
// empty outputs succeeds and does nothing.
std::expected<void, RenderError> VoiceRenderer::render(std::span<const float> input,
                                                       std::span<float> left,
                                                       std::span<float> right) {
    if (input.size() % kPartition != 0) {
        return std::unexpected(
            RenderError{RenderError::Kind::InputLength, input.size(), kPartition, {}});
    }
    if (left.size() != input.size() || right.size() != input.size()) {
        return std::unexpected(
            RenderError{RenderError::Kind::OutputLength, input.size(), kPartition, {}});
    }
    State& s = *state_;
    for (std::size_t k = 0; k * kPartition < input.size(); ++k) {
        // Moves the current block into the older half before the new one is copied in behind it.
        std::memmove(s.history.data(), s.history.data() + kPartition, kPartition * sizeof(float));
        std::memcpy(s.history.data() + kPartition, input.data() + k * kPartition,
                    kPartition * sizeof(float));
        // Stepping backwards overwrites the oldest spectrum and leaves older ones at rising slots:
        // with 3 partitions, position goes from 0 to 2, 1, 0.
        s.position = s.position == 0 ? s.partitions - 1 : s.position - 1;
        // Transformed from a copy, since time is overwritten by the inverse transforms below while
        // history must survive until the next block.
        std::copy(s.history.begin(), s.history.end(), s.time.begin());
        kiss_fftr(s.forward.get(), s.time.data(),
                  s.spectra_delay.data() + s.position * kSpectrumSize);
        s.render_block(s.left, left.data() + k * kPartition);
        s.render_block(s.right, right.data() + k * kPartition);
    }
    return {};
}

std::size_t VoiceRenderer::filter_length() const {
    return state_->filter_length;
}
std::size_t VoiceRenderer::partitions() const {
    return state_->partitions;
}

void FlatMixer::mix(std::span<const VoiceBlock> blocks, std::span<float> left,
                    std::span<float> right) {
    std::fill(left.begin(), left.end(), 0.0f);
    for (const VoiceBlock& block : blocks) {
        // A block longer than the output is cut off, and a shorter one adds nothing to the rest.
        const std::size_t n = std::min(block.samples.size(), left.size());
        for (std::size_t i = 0; i < n; ++i) left[i] += block.samples[i];
    }
    const std::size_t n = std::min(left.size(), right.size());
    std::copy_n(left.begin(), n, right.begin());
}

}  // namespace brenn

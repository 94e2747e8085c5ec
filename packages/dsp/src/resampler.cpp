/*
 * Turns a stream of fixed-size chunks into samples at another rate by evaluating a polynomial at
 * each output's position in the input. new_ checks the arguments, and the constructor prepares the
 * low-pass when the ratio is below 1. process then appends each channel, filtered or not, to
 * history_ and emits outputs while eight input points surround them. The channels share one clock,
 * produced_ and hist_start_, so their histories must stay equally long. State carries over between
 * calls, so chunks must arrive in stream order and an object serves one stream.
 */
#include "dsp/resampler.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#include <fmt/format.h>

namespace dsp {

namespace {

// Zeroth-order modified Bessel function of the first kind, by its power series.
double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 200; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

// Kaiser-windowed sinc low-pass for a rate change by `ratio` (< 1): the transition band
// runs from 0.9 to 1.0 of the output's Nyquist frequency, with 90 dB of stop band so that
// float arithmetic and the interpolator keep it above 80 dB.
std::vector<float> anti_alias_taps(double ratio) {
    constexpr double kStopDb = 90.0;
    constexpr std::size_t kMaxTaps = 16383;
    const double nyquist = 0.5 * ratio;  // cycles per input sample
    const double cutoff = 0.95 * nyquist;
    const double width = 0.1 * nyquist;
    const double beta = 0.1102 * (kStopDb - 8.7);
    // Kaiser's length estimate: ratio 1/3 gives width 1/60 and 82.05 / 0.2393 = 342.8, hence 344
    // and, made odd, 345 taps with a delay of 172 input frames. The cap is odd too, so the smaller
    // of the two stays odd.
    auto n = static_cast<std::size_t>(std::ceil((kStopDb - 7.95) / (14.36 * width))) + 1;
    n = std::min(n | 1, kMaxTaps);  // odd: a whole-sample delay
    const double middle = static_cast<double>(n - 1) / 2.0;
    const double norm = bessel_i0(beta);
    std::vector<double> h(n);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) - middle;
        const double sinc =
            x == 0.0 ? 2.0 * cutoff
                     : std::sin(2.0 * std::numbers::pi * cutoff * x) / (std::numbers::pi * x);
        const double r = x / middle;
        h[i] = sinc * bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
        sum += h[i];
    }
    std::vector<float> taps(n);
    // Dividing by the sum gives a constant input a gain of 1; the reversed order lets low_pass
    // walk taps and samples forward together.
    for (std::size_t i = 0; i < n; ++i) taps[n - 1 - i] = static_cast<float>(h[i] / sum);
    return taps;
}

}  // namespace

// Three zeros stand in for inputs -3 to -1, which the output at position 0 needs on its left.
Resampler::Resampler(std::size_t chunk, std::size_t channels, double ratio)
    : chunk_(chunk), ratio_(ratio), history_(channels, std::vector<float>(3, 0.0f)) {
    for (auto& h : history_) h.reserve(chunk + 16);
    if (ratio < 1.0) {
        taps_ = anti_alias_taps(ratio);
        filter_input_.assign(channels, std::vector<float>(taps_.size() - 1 + chunk, 0.0f));
        filtered_.resize(chunk);
    }
}

namespace {

// The product of (xk - xj) over j != k for the points -3 .. 4.
constexpr std::array<double, 8> lagrange_denominators() {
    std::array<double, 8> out{};
    for (int k = 0; k < 8; ++k) {
        double den = 1.0;
        for (int j = 0; j < 8; ++j)
            if (j != k) den *= static_cast<double>(k - j);
        out[static_cast<std::size_t>(k)] = den;
    }
    return out;
}

}  // namespace

double Resampler::delay_frames() const {
    return taps_.empty() ? 0.0 : static_cast<double>(taps_.size() - 1) / 2.0;
}

void Resampler::low_pass(std::size_t channel, std::span<const float> in) {
    std::vector<float>& x = filter_input_[channel];
    const std::size_t keep = taps_.size() - 1;
    std::copy(in.begin(), in.end(), x.begin() + static_cast<std::ptrdiff_t>(keep));
    // Eight outputs at a time in two four-lane vectors, the taps in order for each output.
    using Lanes = float __attribute__((vector_size(16)));
    float* y = filtered_.data();
    const float* taps = taps_.data();
    const std::size_t count = taps_.size();
    const std::size_t n = in.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        Lanes low = {0.0f, 0.0f, 0.0f, 0.0f};
        Lanes high = low;
        // The last load ends at window + count + 6, which for i = n - 8 is exactly the final
        // element of x, so the wide reads stay in bounds. memcpy is used because the window need
        // not be aligned to 16 bytes.
        const float* window = x.data() + i;
        for (std::size_t k = 0; k < count; ++k) {
            Lanes a, b;
            std::memcpy(&a, window + k, sizeof a);
            std::memcpy(&b, window + k + 4, sizeof b);
            low += taps[k] * a;
            high += taps[k] * b;
        }
        std::memcpy(y + i, &low, sizeof low);
        std::memcpy(y + i + 4, &high, sizeof high);
    }
    for (; i < n; ++i) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < count; ++k) sum += taps[k] * x[i + k];
        y[i] = sum;
    }
    // The newest taps - 1 inputs become the prefix of the next chunk. The ranges overlap when the
    // chunk is shorter than that, which a forward copy to a lower address allows.
    std::copy(x.end() - static_cast<std::ptrdiff_t>(keep), x.end(), x.begin());
}

std::expected<Resampler, std::string> Resampler::new_(std::size_t chunk_frames,
                                                      std::size_t channels, double ratio) {
    // Written as a negation so that NaN fails too; 256 and 1/256 themselves are accepted.
    if (!(ratio > 0.0) || !std::isfinite(ratio) || ratio > 256.0 || ratio < 1.0 / 256.0) {
        return std::unexpected(fmt::format("ratio {} out of range", ratio));
    }
    if (chunk_frames == 0 || channels == 0)
        return std::unexpected(std::string("chunk and channels must be nonzero"));
    return Resampler(chunk_frames, channels, ratio);
}

namespace {
constexpr std::array<double, 8> kLagrangeDenominators = lagrange_denominators();
}  // namespace

std::expected<std::vector<std::vector<float>>, std::string> Resampler::process(
    std::span<const std::span<const float>> input) {
    // Both checks come before any state changes, so a rejected call leaves the stream where it
    // was.
    if (input.size() != history_.size()) {
        return std::unexpected(
            fmt::format("expected {} channels, got {}", history_.size(), input.size()));
    }
    for (auto& ch : input) {
        if (ch.size() != chunk_)
            return std::unexpected(fmt::format("expected {} frames, got {}", chunk_, ch.size()));
    }
    for (std::size_t c = 0; c < history_.size(); ++c) {
        if (taps_.empty()) {
            history_[c].insert(history_[c].end(), input[c].begin(), input[c].end());
        } else {
            // filtered_ is shared by the channels, so it must be appended before the next channel
            // overwrites it.
            low_pass(c, input[c]);
            history_[c].insert(history_[c].end(), filtered_.begin(), filtered_.end());
        }
    }
    const std::int64_t available_end = hist_start_ + static_cast<std::int64_t>(history_[0].size());

    std::vector<std::vector<float>> out(history_.size());
    const std::size_t expect = static_cast<std::size_t>(static_cast<double>(chunk_) * ratio_) + 2;
    for (auto& o : out) o.reserve(expect);
    for (;;) {
        // Computed from the output count rather than by adding steps, so rounding errors do not
        // pile up. For 44100 to 48000 Hz, output 1 lies at 0.91875: i = 0 and f = 0.91875.
        const double t = static_cast<double>(produced_) / ratio_;
        const double base = std::floor(t);
        const auto i = static_cast<std::int64_t>(base);
        // Point i + 4 has to exist: at ratio 1 a first chunk of 960 yields 956 outputs, and later
        // chunks 960.
        if (i + 4 >= available_end) break;
        const double f = t - base;
        // Lagrange weights over the points i-3 .. i+4: the product of (f - xj) over every
        // other point, from prefix and suffix products, over the fixed denominators.
        double w[8];
        double before[8], after[8];
        before[0] = 1.0;
        for (int k = 1; k < 8; ++k) before[k] = before[k - 1] * (f - (k - 4));
        after[7] = 1.0;
        for (int k = 6; k >= 0; --k) after[k] = after[k + 1] * (f - (k - 2));
        // At f = 0 every weight but w[3] has a zero factor, and w[3] = 6 * 24 / 144 = 1, so whole
        // positions return the sample itself.
        for (int k = 0; k < 8; ++k) w[k] = before[k] * after[k] / kLagrangeDenominators[k];
        const std::size_t off = static_cast<std::size_t>(i - 3 - hist_start_);
        for (std::size_t c = 0; c < history_.size(); ++c) {
            const float* x = history_[c].data() + off;
            double acc = 0.0;
            for (int k = 0; k < 8; ++k) acc += w[k] * static_cast<double>(x[k]);
            out[c].push_back(static_cast<float>(acc));
        }
        ++produced_;
    }
    // Keep the points the next output still needs.
    const double t = static_cast<double>(produced_) / ratio_;
    const std::int64_t keep_from = static_cast<std::int64_t>(std::floor(t)) - 3;
    if (keep_from > hist_start_) {
        // With a low ratio the next output can lie past all the samples held. Then the history is
        // emptied and hist_start_ moves to its end, so the next chunk still gets the right index.
        const auto drop = static_cast<std::size_t>(std::min<std::int64_t>(
            keep_from - hist_start_, static_cast<std::int64_t>(history_[0].size())));
        for (auto& h : history_) h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(drop));
        hist_start_ += static_cast<std::int64_t>(drop);
    }
    return out;
}

}  // namespace dsp

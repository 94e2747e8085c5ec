#pragma once
// The polynomial sample-rate converter shared by the call's audio threads, the voice
// notes and the speech transcription.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace dsp {

// Asynchronous polynomial (degree 7, 8 points) sample-rate converter with a fixed
// input chunk and a fixed ratio output rate / input rate. When it lowers the rate, a
// linear-phase low-pass runs before the interpolator: flat to 0.9 of the new Nyquist
// frequency and at least 80 dB down from it on, so that nothing above it folds back.
class Resampler {
  public:
    static std::expected<Resampler, std::string> new_(std::size_t chunk_frames,
                                                      std::size_t channels, double ratio);

    // Consumes exactly one chunk per channel; returns the output frames per channel.
    std::expected<std::vector<std::vector<float>>, std::string> process(
        std::span<const std::span<const float>> input);
    std::size_t chunk_frames() const { return chunk_; }
    std::size_t channels() const { return history_.size(); }
    // The low-pass's delay in input frames (0 when the rate goes up or stays).
    double delay_frames() const;
    std::size_t filter_taps() const { return taps_.size(); }

  private:
    Resampler(std::size_t chunk, std::size_t channels, double ratio);
    void low_pass(std::size_t channel, std::span<const float> in);
    std::size_t chunk_;
    double ratio_;
    std::uint64_t produced_ = 0;    // output frames so far
    std::int64_t hist_start_ = -3;  // absolute input index of history_[c][0]
    std::vector<std::vector<float>> history_;
    // The anti-aliasing low-pass: taps in reverse order, and per channel the last
    // taps - 1 inputs followed by the chunk being filtered.
    std::vector<float> taps_;
    std::vector<std::vector<float>> filter_input_;
    std::vector<float> filtered_;
};

}  // namespace dsp

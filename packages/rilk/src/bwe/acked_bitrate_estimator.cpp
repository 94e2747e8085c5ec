/*
 * Measures throughput from acknowledged packets and blends each measurement into a running rate.
 * Bytes collect until the receive times span a window; the packet that closes it triggers one
 * sample, and its own bytes open the next window. Packets must come in receive-time order, since a
 * step backwards discards what was collected.
 */
#include "bwe/acked_bitrate_estimator.hpp"

#include <cmath>
#include <cstdint>

#include "base/fnum.hpp"

namespace rilk {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr Duration kInitialWindow = milliseconds(500);
constexpr Duration kWindow = milliseconds(150);

}  // namespace

void AckedBitrateEstimator::update(const AckedPacket& p) {
    const Duration w = estimate_ ? kWindow : kInitialWindow;
    const Instant t = p.remote_recv_time;
    if (prev_time_ && t < *prev_time_) {
        window_bytes_ = 0;
        window_elapsed_ = Duration::zero();
        prev_time_ = t;
        return;
    }
    if (prev_time_) {
        const Duration gap = t - *prev_time_;
        window_elapsed_ += gap;
        // After a pause of a window or more the old bytes are dropped and only the phase is kept:
        // 460 ms elapsed with a 150 ms window leaves 10 ms.
        if (gap >= w) {
            window_bytes_ = 0;
            const auto us = std::chrono::duration_cast<microseconds>(window_elapsed_).count();
            const auto wus = std::chrono::duration_cast<microseconds>(w).count();
            window_elapsed_ = microseconds(wus > 0 ? us % wus : 0);
        }
    }
    prev_time_ = t;
    if (window_elapsed_ < w) {
        window_bytes_ += p.size;
        return;
    }
    const double wsec = std::chrono::duration<double>(w).count();
    const double sample = wsec > 0 ? static_cast<double>(window_bytes_) * 8.0 / wsec : 0.0;
    const std::uint64_t b = window_bytes_;
    window_elapsed_ -= w;
    window_bytes_ = p.size;
    if (!estimate_) {
        estimate_ = Bitrate(sample);
        return;
    }
    const double e = estimate_->bps;
    // Distance from the estimate becomes the sample's variance. Estimate 1,000,000, sample
    // 1,200,000 and stored variance 50 give u = 2, vs = 4, pred = 55 and a new estimate of
    // 1,186,441. Small windows that would lower the estimate use the larger scale, so they move it
    // less.
    const double scale = (b < 2000 && sample < e) ? 25.0 : 10.0;
    const double u = e != 0 ? scale * std::fabs(e - sample) / e : 0.0;
    const double vs = u * u;
    const double pred = estimate_var_ + 5;
    double next = (sample * pred + e * vs) / (pred + vs);
    next = tavro::fmax_nan(next, 40'000);
    next = static_cast<double>(tavro::sat_cast<std::uint64_t>(std::ceil(next)));
    estimate_ = Bitrate(next);
    estimate_var_ = vs * pred / (vs + pred);
}

}  // namespace rilk

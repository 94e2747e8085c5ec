/*
 * Reorders numbered audio packets and hands them out one per pull, waiting at first until enough
 * are stored. insert measures how unevenly packets arrive and sets the target depth from it; pop
 * uses that depth only while unprimed, then follows next_expected_ step by step. Once primed,
 * stored numbers are never below next_expected_, because insert refuses late ones. A long enough
 * run of misses that ends with an empty store returns the buffer to the waiting state.
 */
#include "sylde/audio/jitter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sylde {

std::pair<std::uint64_t, std::uint64_t> jitter_depth_bounds(std::uint64_t min_delay_ms,
                                                            std::uint64_t max_delay_ms) {
    // A maximum of 0 selects the default depths. Otherwise 20 ms make one step: 50 and 200 give
    // {2, 10}, and a maximum of 10 is raised to depth 1.
    if (max_delay_ms == 0) return {2, 10};
    const std::uint64_t max_depth = std::max<std::uint64_t>(max_delay_ms / 20, 1);
    const std::uint64_t min_depth = std::min(min_delay_ms / 20, max_depth);
    return {min_depth, max_depth};
}

JitterBuffer::JitterBuffer(std::uint64_t min_depth, std::uint64_t max_depth)
    : target_depth_(std::min(min_depth, max_depth)),
      min_depth_(std::min(min_depth, max_depth)),
      max_depth_(max_depth) {}

namespace {

// Saturating float to u64: negative and not-a-number give 0.
std::uint64_t saturate_u64(float value) {
    if (!(value > 0.0f)) return 0;
    if (value >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

}  // namespace

void JitterBuffer::insert(std::uint64_t seq, std::vector<std::uint8_t> payload,
                          Clock::time_point arrival) {
    // Runs before the checks below, so late, duplicate and oversized packets also count as
    // arrivals. A jitter_ of 1.5 times kPacketMs asks for ceil(3) = 3 packets, then clamped to the
    // bounds.
    if (last_arrival_) {
        const auto gap = arrival - *last_arrival_;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(gap);
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(gap - secs);
        const float gap_ms =
            (static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f) * 1000.0f;
        const float deviation = std::fabs(gap_ms - kPacketMs);
        jitter_ = jitter_ + (deviation - jitter_) * kSmoothing;
        const std::uint64_t wanted = saturate_u64(std::ceil(2.0f * jitter_ / kPacketMs));
        target_depth_ = std::clamp(wanted, min_depth_, max_depth_);
    }
    last_arrival_ = arrival;

    if (next_expected_ && seq < *next_expected_) return;  // late
    if (payload.size() > kMaxPayloadBytes) return;

    if (auto found = packets_.find(seq); found != packets_.end()) {
        found->second = std::move(payload);
        return;
    }
    // When full, the lowest number makes room, unless the new packet is older still.
    if (packets_.size() >= kMaxStored) {
        if (seq < packets_.begin()->first) return;
        packets_.erase(packets_.begin());
    }
    packets_.emplace(seq, std::move(payload));
}

JitterPull JitterBuffer::pop() {
    if (!primed_) {
        if (packets_.empty() || packets_.size() < target_depth_) return JitterPull::idle();
        primed_ = true;
        next_expected_ = packets_.begin()->first;
    }

    for (;;) {
        const std::uint64_t expected = *next_expected_;
        if (auto due = packets_.find(expected); due != packets_.end()) {
            auto payload = std::move(due->second);
            packets_.erase(due);
            next_expected_ = expected + 1;
            misses_ = 0;
            return JitterPull::packet(std::move(payload));
        }
        if (packets_.empty()) {
            ++misses_;
            if (misses_ >= kResetMisses) {
                primed_ = false;
                next_expected_.reset();
                misses_ = 0;
                packets_.clear();
                return JitterPull::idle();
            }
            return JitterPull::lost();
        }
        const auto& [first, payload] = *packets_.begin();
        const std::uint64_t distance = first - expected;
        // A large jump skips straight to the first stored packet, which the next pass returns.
        if (distance > kMaxGap) {
            next_expected_ = first;
            misses_ = 0;
            continue;
        }
        next_expected_ = expected + 1;
        ++misses_;
        // The later packet stays stored. Expecting 10 with 12 first gives distance 2, then 1 on
        // the next pull, then packet 12 itself.
        return JitterPull::recover(payload, static_cast<std::uint32_t>(distance));
    }
}

}  // namespace sylde

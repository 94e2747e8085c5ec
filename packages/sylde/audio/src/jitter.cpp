#include "sylde/audio/jitter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sylde {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kPacketNs = 20'000'000;
// Sequence distances beyond this from the timeline's base start a new timeline.
constexpr std::int64_t kMaxRelative = std::int64_t{1} << 30;

// Floor division of nanoseconds into whole seconds.
std::int64_t second_of(std::int64_t ns) {
    const std::int64_t s = ns / 1'000'000'000;
    return ns < 0 && s * 1'000'000'000 != ns ? s - 1 : s;
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> jitter_depth_bounds(std::uint64_t min_delay_ms,
                                                            std::uint64_t max_delay_ms) {
    if (max_delay_ms == 0) return {2, 10};
    const std::uint64_t max_depth = std::max<std::uint64_t>(max_delay_ms / 20, 1);
    const std::uint64_t min_depth = std::min(min_delay_ms / 20, max_depth);
    return {min_depth, max_depth};
}

JitterBuffer::JitterBuffer(std::uint64_t min_depth, std::uint64_t max_depth)
    : target_depth_(std::min({min_depth, max_depth, kMaxDepth})),
      min_depth_(std::min({min_depth, max_depth, kMaxDepth})),
      max_depth_(std::min(max_depth, kMaxDepth)) {
    lateness_[0] = 1.0f;
}

std::chrono::nanoseconds JitterBuffer::delay_bound() const {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(max_depth_ + 1) * kPacketNs);
}

// ---- the sender's timeline ------------------------------------------------------------

void JitterBuffer::anchor(std::uint64_t seq, Clock::time_point arrival) {
    anchored_ = true;
    base_seq_ = seq;
    base_time_ = arrival;
    seconds_ = {};
    highest_seen_ = seq;
    seen_mask_ = 1;
    delay_count_ = 0;
    note_offset(0, arrival);
}

std::optional<std::int64_t> JitterBuffer::offset(std::uint64_t seq,
                                                 Clock::time_point arrival) const {
    const std::uint64_t distance = seq >= base_seq_ ? seq - base_seq_ : base_seq_ - seq;
    if (distance > static_cast<std::uint64_t>(kMaxRelative)) return std::nullopt;
    const auto relative = seq >= base_seq_ ? static_cast<std::int64_t>(distance)
                                           : -static_cast<std::int64_t>(distance);
    return (arrival - base_time_).count() - relative * kPacketNs;
}

std::int64_t JitterBuffer::delay_of(std::uint64_t seq, Clock::time_point now) const {
    if (!anchored_) return 0;
    const std::uint64_t distance = seq >= base_seq_ ? seq - base_seq_ : base_seq_ - seq;
    const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(distance, kMaxRelative));
    const std::int64_t relative = seq >= base_seq_ ? capped : -capped;
    return (now - base_time_).count() - reference() - relative * kPacketNs;
}

void JitterBuffer::note_offset(std::int64_t value, Clock::time_point arrival) {
    const std::int64_t index = second_of((arrival - base_time_).count());
    auto& slot = seconds_[static_cast<std::size_t>(((index % 2) + 2) % 2)];
    if (slot.used && slot.index >= index) {
        slot.min = std::min(slot.min, value);
        return;
    }
    slot = Second{index, value, true};
}

std::int64_t JitterBuffer::reference() const {
    std::int64_t newest = std::numeric_limits<std::int64_t>::min();
    for (const auto& s : seconds_)
        if (s.used) newest = std::max(newest, s.index);
    std::int64_t out = std::numeric_limits<std::int64_t>::max();
    for (const auto& s : seconds_)
        if (s.used && s.index >= newest - 1) out = std::min(out, s.min);
    return out == std::numeric_limits<std::int64_t>::max() ? 0 : out;
}

void JitterBuffer::record_lateness(std::int64_t lateness_ns) {
    const auto bin = static_cast<std::size_t>(
        std::clamp<std::int64_t>(lateness_ns / kLatenessBin.count(), 0, kLatenessBins - 1));
    // Until the record holds a memory's worth of packets it is their average together with
    // the start's kStartPackets on-time ones: a start weighted like a full memory hid the
    // lateness of a burst every second for the first half minute of a call.
    ++recorded_;
    const float weight =
        std::max(1.0f - kForgetting, 1.0f / static_cast<float>(recorded_ + kStartPackets));
    float total = 0.0f;
    for (float& w : lateness_) {
        w *= 1.0f - weight;
        total += w;
    }
    lateness_[bin] += weight;
    total += weight;

    float sum = 0.0f;
    std::size_t at = 0;
    for (; at + 1 < kLatenessBins; ++at) {
        sum += lateness_[at];
        if (sum >= kQuantile * total) break;
    }
    quantile_ = kLatenessBin * static_cast<std::int64_t>(at);
    const std::uint64_t packets =
        static_cast<std::uint64_t>((quantile_.count() + kPacketNs - 1) / kPacketNs) + 1;
    target_depth_ = std::clamp(packets, min_depth_, max_depth_);
}

bool JitterBuffer::seen(std::uint64_t seq) const {
    if (!anchored_ || seq > highest_seen_ || highest_seen_ - seq >= 64) return false;
    return ((seen_mask_ >> (highest_seen_ - seq)) & 1u) != 0;
}

void JitterBuffer::mark_seen(std::uint64_t seq) {
    if (seq > highest_seen_) {
        const std::uint64_t shift = seq - highest_seen_;
        seen_mask_ = shift >= 64 ? 0 : seen_mask_ << shift;
        highest_seen_ = seq;
    }
    if (highest_seen_ - seq < 64) seen_mask_ |= std::uint64_t{1} << (highest_seen_ - seq);
}

// ---- the delay window -----------------------------------------------------------------

void JitterBuffer::push_delay(std::int64_t delay_ns) {
    delays_[delay_at_] = delay_ns;
    delay_at_ = (delay_at_ + 1) % kDelayWindow;
    delay_count_ = std::min(delay_count_ + 1, kDelayWindow);
}

// The window holds the delay each tick would have shown with the playout position as it is
// now: a position that moves other than one per tick moves them all.
void JitterBuffer::shift_delays(std::int64_t by_ns) {
    for (std::size_t i = 0; i < delay_count_; ++i) delays_[i] += by_ns;
    delay_ += by_ns;
}

std::int64_t JitterBuffer::band_low() const {
    const auto target =
        static_cast<std::int64_t>(std::max<std::uint64_t>(target_depth_, 1) - 1) * kPacketNs;
    const std::int64_t wanted = quantile_.count() + kMargin.count();
    const std::int64_t low =
        std::max<std::int64_t>(std::clamp(wanted, target - kMaxBelowTarget.count(), target), 0);
    // A voice that lost packets lately keeps the next packet at hand, to rebuild from.
    const bool lossy = last_recover_ && next_expected_ && *next_expected_ >= *last_recover_ &&
                       *next_expected_ - *last_recover_ <= kLossMemory;
    return lossy ? low + kPacketNs : low;
}

bool JitterBuffer::above_target() const {
    if (delay_count_ < kDelayWindow) return false;
    const std::int64_t least = *std::min_element(delays_.begin(), delays_.end());
    return least >= band_low() + kPacketNs;
}

bool JitterBuffer::below_target() const {
    if (delay_count_ < kDelayWindow) return false;
    const std::int64_t most = *std::max_element(delays_.begin(), delays_.end());
    return most < band_low();
}

// ---- insert and pull -------------------------------------------------------------------

void JitterBuffer::restart() {
    advanced_ = false;
    held_lost_ = 0;
    primed_ = false;
    next_expected_.reset();
    misses_ = 0;
    packets_.clear();
    delay_count_ = 0;
}

void JitterBuffer::insert(std::uint64_t seq, std::vector<std::uint8_t> payload,
                          Clock::time_point arrival) {
    if (last_arrival_) {
        const auto gap = arrival - *last_arrival_;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(gap);
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(gap - secs);
        const float gap_ms =
            (static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f) * 1000.0f;
        const float deviation = std::fabs(gap_ms - kPacketMs);
        jitter_ = jitter_ + (deviation - jitter_) * kSmoothing;
    }
    last_arrival_ = arrival;
    if (payload.size() > kMaxPayloadBytes) return;

    // Packets read after the thread itself stalled carry its lateness, not the network's.
    const bool repeated = seen(seq) || (last_pull_ && arrival - *last_pull_ > kStalled);
    if (next_expected_ && seq < *next_expected_) {
        // Below the position: late, unless the sender resumed behind a position that moved on
        // with the clock, or its numbering jumped back.
        const bool resumed = seq > highest_seen_;
        const bool jumped_back = !resumed && highest_seen_ - seq > kMaxGap;
        if (resumed || jumped_back) {
            restart();
            anchor(seq, arrival);
            packets_.emplace(seq, std::move(payload));
            return;
        }
        // Too late to play, but it tells how late packets come.
        if (const auto at = anchored_ ? offset(seq, arrival) : std::nullopt; at && !repeated)
            record_lateness(std::max<std::int64_t>(*at - reference(), 0));
        mark_seen(seq);
        return;
    }
    if (auto found = packets_.find(seq); found != packets_.end()) {
        found->second = std::move(payload);
        return;
    }
    if (packets_.size() >= kMaxStored && seq < packets_.begin()->first) return;

    const auto at = anchored_ ? offset(seq, arrival) : std::nullopt;
    if (!at) {
        anchor(seq, arrival);
    } else {
        const std::int64_t lateness = *at - reference();
        if (lateness > delay_bound().count() && packets_.empty()) {
            // A talk spurt after a pause, or numbering that jumped back: a new timeline.
            anchor(seq, arrival);
        } else {
            note_offset(*at, arrival);
            if (!repeated) record_lateness(std::max<std::int64_t>(lateness, 0));
        }
    }
    mark_seen(seq);

    if (packets_.size() >= kMaxStored) {
        const std::uint64_t dropped = packets_.begin()->first;
        packets_.erase(packets_.begin());
        // Playout moves on to the next stored packet rather than leave a hole to conceal.
        if (primed_ && dropped >= *next_expected_) {
            const std::uint64_t next = std::min(packets_.begin()->first, seq);
            if (const std::uint64_t skipped = next - *next_expected_; skipped <= kMaxGap)
                shift_delays(-static_cast<std::int64_t>(skipped) * kPacketNs);
            else
                delay_count_ = 0;
            next_expected_ = next;
            held_lost_ = 0;
        }
    }
    packets_.emplace(seq, std::move(payload));
}

JitterPull JitterBuffer::pop(Clock::time_point now, bool quiet_before) {
    last_pull_ = now;
    if (!primed_) {
        if (packets_.empty() || packets_.size() < target_depth_) return JitterPull::idle();
        primed_ = true;
        next_expected_ = packets_.begin()->first;
        delay_count_ = 0;
    }

    const std::uint64_t expected = *next_expected_;
    delay_ = delay_of(expected, now);
    push_delay(delay_);

    auto take = [&](std::map<std::uint64_t, std::vector<std::uint8_t>>::iterator due) {
        const std::uint64_t seq = due->first;
        auto payload = std::move(due->second);
        packets_.erase(due);
        next_expected_ = seq + 1;
        misses_ = 0;
        advanced_ = false;
        held_lost_ = 0;
        return JitterPull::packet(std::move(payload), above_target() && packets_.contains(seq + 1));
    };

    if (auto due = packets_.find(expected); due != packets_.end()) {
        if (below_target() && quiet_before) {
            // Held: the store refills by one packet where it goes unheard.
            shift_delays(kPacketNs);
            return JitterPull::idle();
        }
        return take(due);
    }

    if (packets_.empty()) {
        ++misses_;
        if (misses_ >= kResetMisses) {
            restart();
            return JitterPull::idle();
        }
        // The position waits for a packet that may only be late, until it is later than the
        // bound; from then on it moves with the clock.
        std::int64_t advance = 0;
        if (const std::int64_t bound = delay_bound().count(); delay_ > bound)
            advance = (delay_ - bound + kPacketNs - 1) / kPacketNs;
        next_expected_ = expected + static_cast<std::uint64_t>(advance);
        if (advance <= static_cast<std::int64_t>(kMaxGap))
            shift_delays((1 - advance) * kPacketNs);
        else
            delay_count_ = 0;
        if (advance > 0) advanced_ = true;
        held_lost_ = advance > 0 ? 0 : held_lost_ + 1;
        return JitterPull::lost();
    }

    auto first = packets_.begin();
    const std::uint64_t distance = first->first - expected;
    if (distance > kMaxGap || advanced_) {
        // Resynchronise: the skipped positions are neither concealed nor rebuilt. After the
        // position moved on with the clock they are numbers the sender skipped while silent.
        if (distance > kMaxGap)
            delay_count_ = 0;
        else
            shift_delays(-static_cast<std::int64_t>(distance) * kPacketNs);
        return take(first);
    }
    // Each Lost pull while the position held concealed one missing frame: those positions are
    // passed over, but the last one before the stored packet, which that packet may rebuild.
    const std::uint64_t covered = std::min<std::uint64_t>(held_lost_, distance - 1);
    const bool concealed_before = held_lost_ >= distance;
    held_lost_ = 0;
    last_recover_ = expected + covered;
    if (covered > 0) shift_delays(-static_cast<std::int64_t>(covered) * kPacketNs);
    next_expected_ = expected + covered + 1;
    ++misses_;
    return JitterPull::recover(first->second, static_cast<std::uint32_t>(distance - covered),
                               concealed_before, static_cast<std::uint32_t>(covered));
}

JitterPull JitterBuffer::shed() {
    if (!next_expected_) return JitterPull::idle();
    auto due = packets_.find(*next_expected_);
    if (due == packets_.end()) return JitterPull::lost();
    shift_delays(-kPacketNs);
    const std::uint64_t seq = due->first;
    auto payload = std::move(due->second);
    packets_.erase(due);
    next_expected_ = seq + 1;
    return JitterPull::packet(std::move(payload), above_target() && packets_.contains(seq + 1));
}

}  // namespace sylde

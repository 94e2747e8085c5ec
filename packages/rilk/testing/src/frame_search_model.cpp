/*
 * A plain model of the frame search: `drain` copies the whole queue and searches it from the front
 * again for each frame it emits. `insert` takes frame boundaries from the first payload byte, the
 * same bits that the depacketizer here reads, so both see the same frames. `last_` links the two
 * methods: it marks how far output has gone and what `insert` refuses.
 */
#include "rilk/testing/frame_search_model.hpp"

#include <algorithm>
#include <utility>

namespace rilk::testing {
namespace {

// Bit 0 of the first byte marks a frame's head and bit 1 its tail, so 3 is a frame in one packet.
// The flag byte stays in the output.
struct FlagBytes : Depacketizer {
    std::size_t out_size_hint(std::size_t n) const override { return n; }
    std::expected<void, PacketError> depacketize(std::span<const std::uint8_t> p,
                                                 PayloadBytes& out) override {
        out.insert(out.end(), p.begin(), p.end());
        return {};
    }
    bool is_partition_head(std::span<const std::uint8_t> p) const override {
        return !p.empty() && (p[0] & 1);
    }
    bool is_partition_tail(bool, std::span<const std::uint8_t> p) const override {
        return !p.empty() && (p[0] & 2);
    }
};

// Compares at the higher clock rate: 48000 ticks at 48 kHz and 90000 at 90 kHz both become 90000.
bool same_instant(const MediaTime& a, const MediaTime& b) {
    const Frequency hi = std::max(a.frequency, b.frequency);
    return a.rebase(hi).ticks == b.rebase(hi).ticks;
}

}  // namespace

std::unique_ptr<Depacketizer> flag_byte_depacketizer() {
    return std::make_unique<FlagBytes>();
}

bool WholeQueueFrames::insert(std::uint64_t seq, MediaTime time,
                              std::span<const std::uint8_t> payload) {
    if ((last_ && seq <= *last_) || queue_.contains(seq)) return false;
    const bool start = !payload.empty() && (payload[0] & 1);
    const bool end = !payload.empty() && (payload[0] & 2);
    queue_[seq] = Packet{time, start, end, payload.empty()};
    return true;
}

void WholeQueueFrames::drain() {
    for (;;) {
        std::vector<std::pair<std::uint64_t, Packet>> q(queue_.begin(), queue_.end());
        // Runs that the search takes as frames (queue indexes of first and last packet).
        std::vector<std::pair<std::size_t, std::size_t>> frames;
        bool in = false;
        std::size_t start = 0;
        for (std::size_t i = 0; i < q.size(); ++i) {
            const Packet& p = q[i].second;
            if (in) {
                const bool next = q[i].first == q[i - 1].first + 1;
                if (next && same_instant(p.time, q[start].second.time)) {
                    if (p.end) {
                        frames.emplace_back(start, i);
                        in = false;
                    }
                    continue;
                }
                // A new time in the next packet also ends a frame without a tail flag; a gap
                // discards the run. Either way this packet may start another.
                if (next) frames.emplace_back(start, i - 1);
                in = false;
            }
            if (!p.start) continue;
            if (p.end) {
                frames.emplace_back(i, i);
                continue;
            }
            in = true;
            start = i;
        }
        if (frames.empty()) return;
        const auto [s, e] = frames.front();
        // Contiguous: only padding, numbered on from the last emitted frame, lies before it.
        bool contiguous = true;
        if (last_) {
            std::uint64_t n = *last_;
            for (std::size_t k = 0; k <= s && contiguous; ++k) {
                // With `last_` at 10, padding 11 and a frame from 12 are contiguous; without 11
                // they are not.
                contiguous = q[k].first == n + 1 && (k == s || q[k].second.padding);
                n = q[k].first;
            }
        }
        // A frame behind a gap waits until `hold_` frames are complete.
        if (!contiguous && frames.size() < hold_) return;
        out_.push_back({q[s].first, q[e].first, contiguous});
        last_ = q[e].first;
        // Also removes skipped packets before the frame.
        queue_.erase(queue_.begin(), queue_.upper_bound(*last_));
    }
}

}  // namespace rilk::testing

/*
 * Mixes mono voice blocks into a stereo pair, with one convolution renderer per voice key, built
 * for the seat the voice occupies. Voices are created by place_voice or on their first block in
 * mix. When a voice changes seat, its old renderer is kept beside the new one, and the next
 * rendered block crossfades between them.
 */
#include "brenn/spatial_mixer.hpp"

#include <algorithm>
#include <cmath>

#include "brenn/seats.hpp"

namespace brenn {

std::expected<SpatialMixer, HrtfError> SpatialMixer::new_() {
    auto set = load_hrtf_set();
    if (!set) return std::unexpected(std::move(set.error()));
    return SpatialMixer(std::move(*set));
}

SpatialMixer::SpatialMixer(HrtfSet set) : set_(std::move(set)) {
    for (auto& buffer : work_) buffer.assign(kPartition, 0.0f);
    filter_length_ = set_.filter_length;
}

std::optional<std::uint64_t> SpatialMixer::seat_of(std::uint32_t key) const {
    const auto it = voices_.find(key);
    if (it == voices_.end()) return std::nullopt;
    return it->second.seat;
}

bool SpatialMixer::is_moving(std::uint32_t key) const {
    const auto it = voices_.find(key);
    return it != voices_.end() && it->second.previous.has_value();
}

// If no renderer can be built the map is left as it was, so callers have to look the key up again.
void SpatialMixer::insert_voice(std::uint32_t key, std::uint64_t seat) {
    auto renderer = build_voice_renderer(set_, seat);
    if (!renderer) return;
    voices_.insert_or_assign(key, Slot{std::move(*renderer), std::nullopt, 0, seat});
}

void SpatialMixer::place_voice(std::uint32_t key, std::uint64_t seat) {
    const auto it = voices_.find(key);
    if (it == voices_.end()) {
        insert_voice(key, seat);
        return;
    }
    auto renderer = build_voice_renderer(set_, seat);
    if (!renderer) return;
    Slot& slot = it->second;
    // An unchanged seat keeps the running renderer, and with it the input history that its filter
    // tail depends on.
    if (slot.seat == seat) return;
    // If an earlier move is still waiting to fade, its old renderer is replaced here; one previous
    // seat at most is held.
    slot.previous = std::move(slot.current);
    slot.current = std::move(*renderer);
    slot.fade = 1;
    slot.seat = seat;
}

void SpatialMixer::mix(std::span<const VoiceBlock> blocks, std::span<float> left,
                       std::span<float> right) {
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    const std::size_t n = std::min(left.size(), right.size());
    // Output beyond one partition stays at the zeros filled in above.
    const std::size_t run = std::min<std::size_t>(std::max<std::size_t>(n, 1), kPartition);
    auto& [cur_l, cur_r, prev_l, prev_r] = work_;

    for (const VoiceBlock& block : blocks) {
        auto it = voices_.find(block.key);
        if (it == voices_.end()) {
            // A voice first seen here takes the next seat number, and that number is used up even
            // if the insertion fails.
            insert_voice(block.key, next_seat_++);
            it = voices_.find(block.key);
            if (it == voices_.end()) continue;
        }
        Slot& slot = it->second;
        // A block that is not one whole partition cannot be rendered; the
        // renderer rejects it and the voice adds nothing.
        if (!slot.current.render(block.samples, cur_l, cur_r)) continue;
        bool fading = false;
        if (slot.previous) {
            // The old renderer gets the same block as the new one, so its tail carries on through
            // the fade.
            fading = slot.previous->render(block.samples, prev_l, prev_r).has_value();
            const std::uint64_t before = slot.fade;
            if (slot.fade > 0) --slot.fade;
            // place_voice sets fade to 1, so before is 1 on the first rendered block and the old
            // renderer is dropped after that single block.
            if (before < 2) slot.previous.reset();
        }
        // Tested only after rendering, so histories and fades advance even when there is no room
        // for output.
        if (n == 0) continue;
        for (std::size_t i = 0; i < run; ++i) {
            float l = cur_l[i];
            float r = cur_r[i];
            if (fading) {
                // The weight runs from 0 at the first sample, which is purely the old seat,
                // through 0.5 at sample 480 to 959/960 at the end.
                const float t = static_cast<float>(i) / static_cast<float>(kPartition);
                l = std::fma(prev_l[i], 1.0f - t, cur_l[i] * t);
                r = std::fma(prev_r[i], 1.0f - t, cur_r[i] * t);
            }
            left[i] += l;
            right[i] += r;
        }
    }
}

}  // namespace brenn

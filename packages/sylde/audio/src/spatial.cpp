/*
 * Mixes mono voice blocks into a left and a right channel, with one renderer per voice tied to a
 * seat. Voices get a renderer through place_voice or, if still unknown, when their first block
 * reaches mix. Changing a seat keeps the old renderer beside the new one, and the next successful
 * mix of that voice fades between them. The table is bounded: clock_ advances once per mix and
 * marks how recently an entry was used, which decides what store evicts.
 */
#include "sylde/audio/spatial.hpp"

#include <algorithm>
#include <cmath>

namespace sylde {

void FlatMixer::mix(std::span<const VoiceBlock> blocks, std::span<float> left,
                    std::span<float> right) {
    brenn::FlatMixer::mix(blocks, left, right);
}

SpatialMixer::SpatialMixer(std::unique_ptr<HrtfRenderers> hrtf)
    : hrtf_(std::move(hrtf)),
      cur_left_(kMixBlock, 0.0f),
      cur_right_(kMixBlock, 0.0f),
      prev_left_(kMixBlock, 0.0f),
      prev_right_(kMixBlock, 0.0f) {}

std::optional<std::uint64_t> SpatialMixer::seat_of(std::uint32_t ssrc) const {
    auto found = table_.find(ssrc);
    if (found == table_.end()) return std::nullopt;
    return found->second.seat;
}

bool SpatialMixer::moving(std::uint32_t ssrc) const {
    auto found = table_.find(ssrc);
    return found != table_.end() && found->second.previous != nullptr;
}

void SpatialMixer::store(RendererEntry entry) {
    entry.last_used = clock_;
    // Replacing a known ssrc needs no room, so eviction is for new ones. With last_used values 7,
    // 9 and 8 in a full table, the entry at 7 goes.
    if (!table_.contains(entry.ssrc) && table_.size() >= kMaxEntries) {
        auto oldest = std::min_element(
            table_.begin(), table_.end(),
            [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
        table_.erase(oldest);
    }
    const std::uint32_t ssrc = entry.ssrc;
    table_.insert_or_assign(ssrc, std::move(entry));
}

void SpatialMixer::insert_voice(std::uint32_t ssrc, std::uint64_t seat) {
    auto renderer = hrtf_->build_voice_renderer(seat);
    if (!renderer || *renderer == nullptr) return;
    RendererEntry entry;
    entry.ssrc = ssrc;
    entry.current = std::move(*renderer);
    entry.seat = seat;
    store(std::move(entry));
}

void SpatialMixer::place_voice(std::uint32_t ssrc, std::uint64_t seat) {
    auto found = table_.find(ssrc);
    if (found == table_.end()) {
        insert_voice(ssrc, seat);
        return;
    }
    auto renderer = hrtf_->build_voice_renderer(seat);
    // A failed build leaves the voice at its old seat with its renderer intact.
    if (!renderer || *renderer == nullptr) return;
    auto& entry = found->second;
    if (entry.seat == seat) return;
    // If a fade is still pending, its older renderer is dropped here and the fade starts from the
    // current one.
    entry.previous = std::move(entry.current);
    entry.current = std::move(*renderer);
    entry.fade = 1;
    entry.seat = seat;
}

void SpatialMixer::mix(std::span<const VoiceBlock> blocks, std::span<float> left,
                       std::span<float> right) {
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    const std::size_t n = std::min(left.size(), right.size());
    // At most kMixBlock samples are mixed, the size of the scratch buffers; longer outputs stay
    // zero beyond that.
    const std::size_t run = std::min<std::size_t>(std::max<std::size_t>(n, 1), kMixBlock);
    ++clock_;

    for (const auto& block : blocks) {
        auto found = table_.find(block.key);
        if (found == table_.end()) {
            insert_voice(block.key, next_seat_++);
            // The insert may have evicted an entry or failed to build a renderer, so the lookup is
            // repeated; on failure the voice is left out of this mix.
            found = table_.find(block.key);
            if (found == table_.end()) continue;
        }
        auto& entry = found->second;
        entry.last_used = clock_;

        if (!entry.current->render(block.samples, cur_left_, cur_right_)) continue;

        bool fading = false;
        if (entry.previous) {
            // If the old renderer fails, the new one plays at full level without a fade.
            fading = entry.previous->render(block.samples, prev_left_, prev_right_).has_value();
            const std::uint64_t before = entry.fade;
            if (entry.fade > 0) --entry.fade;
            // place_voice sets fade to 1, so before is 1 here and the old renderer is released
            // after a single block.
            if (before < 2) entry.previous.reset();
        }

        if (n == 0) continue;
        for (std::size_t i = 0; i < run; ++i) {
            float l = cur_left_[i];
            float r = cur_right_[i];
            if (fading) {
                // The weight t starts at 0, all old renderer, and reaches 0.5 at i = kMixBlock /
                // 2, an equal blend, which avoids a jump at the seat change.
                const float t = static_cast<float>(i) / static_cast<float>(kMixBlock);
                l = std::fma(prev_left_[i], 1.0f - t, cur_left_[i] * t);
                r = std::fma(prev_right_[i], 1.0f - t, cur_right_[i] * t);
            }
            left[i] += l;
            right[i] += r;
        }
    }
}

}  // namespace sylde

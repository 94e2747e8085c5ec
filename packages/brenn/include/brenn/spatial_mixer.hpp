#pragma once
// The binaural mix of the playback thread: each voice sits on one of the
// eight seats and is rendered through the HRTF set; a move between seats is
// cross-faded over one block.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "brenn/reader.hpp"
#include "brenn/render.hpp"

namespace brenn {

class SpatialMixer {
public:
    // Loads the built-in HRTF set; its error is returned unchanged.
    static std::expected<SpatialMixer, HrtfError> new_();
    // A mixer over an already loaded set.
    explicit SpatialMixer(HrtfSet set);

    // Overwrites left and right with the binaural mix of the blocks. Voices
    // seen for the first time take the next free seat (0, 1, 2, ...).
    void mix(std::span<const VoiceBlock> blocks, std::span<float> left, std::span<float> right);
    // Puts a voice on a seat; a changed seat cross-fades over the next block.
    void place_voice(std::uint32_t key, std::uint64_t seat);
    void insert_voice(std::uint32_t key, std::uint64_t seat);

    const HrtfSet& set() const { return set_; }
    std::uint32_t filter_length() const { return filter_length_; }
    std::optional<std::uint64_t> seat_of(std::uint32_t key) const;
    bool is_moving(std::uint32_t key) const;

private:
    struct Slot {
        VoiceRenderer current;
        std::optional<VoiceRenderer> previous;
        std::uint64_t fade = 0;
        std::uint64_t seat = 0;
    };

    HrtfSet set_;
    std::array<std::vector<float>, 4> work_;  // current L, current R, previous L, previous R
    std::unordered_map<std::uint32_t, Slot> voices_;
    std::uint32_t filter_length_ = 0;
    std::uint64_t next_seat_ = 0;
};

}  // namespace brenn

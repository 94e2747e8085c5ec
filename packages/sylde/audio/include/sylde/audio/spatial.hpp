#pragma once
// Playback mixers: the flat mixer (every voice in the middle) and the spatial mixer, which
// puts every voice on one of eight seats and renders it binaurally.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "brenn/render.hpp"

namespace sylde {

inline constexpr std::size_t kMixBlock = 960;

// One voice's 960 mono samples at 48 kHz for one block, keyed by the SSRC of its stream.
using VoiceBlock = brenn::VoiceBlock;

class PlaybackMixer {
  public:
    virtual ~PlaybackMixer() = default;
    // Overwrites left and right (equal lengths) with the mix of all blocks.
    virtual void mix(std::span<const VoiceBlock> blocks, std::span<float> left,
                     std::span<float> right) = 0;
    // Puts a voice on a seat (called for every placement, whether or not the voice exists).
    virtual void place_voice(std::uint32_t ssrc, std::uint64_t seat) = 0;
};

class FlatMixer final : public PlaybackMixer {
  public:
    void mix(std::span<const VoiceBlock> blocks, std::span<float> left,
             std::span<float> right) override;
    void place_voice(std::uint32_t, std::uint64_t) override {}
};

// The binaural state of one voice on one seat.
class SeatRenderer {
  public:
    virtual ~SeatRenderer() = default;
    // Writes (does not add) the binaural rendering of input into left and right; the three
    // lengths are equal and a multiple of 960, otherwise an error and nothing written.
    virtual std::expected<void, std::string> render(std::span<const float> input,
                                                    std::span<float> left,
                                                    std::span<float> right) = 0;
};

// The loaded HRTF data set as the spatial mixer uses it.
class HrtfRenderers {
  public:
    virtual ~HrtfRenderers() = default;
    // A renderer for the direction of the seat table entry seat modulo 8.
    virtual std::expected<std::unique_ptr<SeatRenderer>, std::string> build_voice_renderer(
        std::uint64_t seat) = 0;
};

class SpatialMixer final : public PlaybackMixer {
  public:
    // Bound of the renderer table: SSRCs come from remote producers, so the table cannot grow
    // without limit; a new voice beyond it replaces the entry mixed least recently.
    static constexpr std::size_t kMaxEntries = 64;

    explicit SpatialMixer(std::unique_ptr<HrtfRenderers> hrtf);

    void mix(std::span<const VoiceBlock> blocks, std::span<float> left,
             std::span<float> right) override;
    void place_voice(std::uint32_t ssrc, std::uint64_t seat) override;
    void insert_voice(std::uint32_t ssrc, std::uint64_t seat);

    // Inspection.
    std::size_t entries() const { return table_.size(); }
    // The seat of a voice's entry, or none.
    std::optional<std::uint64_t> seat_of(std::uint32_t ssrc) const;
    bool moving(std::uint32_t ssrc) const;
    std::uint64_t next_seat() const { return next_seat_; }

  private:
    struct RendererEntry {
        std::uint32_t ssrc = 0;
        std::unique_ptr<SeatRenderer> current;
        std::unique_ptr<SeatRenderer> previous;
        std::uint64_t fade = 0;
        std::uint64_t seat = 0;
        std::uint64_t last_used = 0;
    };

    void store(RendererEntry entry);

    std::unique_ptr<HrtfRenderers> hrtf_;
    std::vector<float> cur_left_, cur_right_, prev_left_, prev_right_;
    std::unordered_map<std::uint32_t, RendererEntry> table_;
    std::uint64_t next_seat_ = 0;
    std::uint64_t clock_ = 0;
};

}  // namespace sylde

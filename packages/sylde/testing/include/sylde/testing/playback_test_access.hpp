#pragma once
// Test-only: the spatial mixer's HRTF loader and the once-per-process playback warnings.

#include <utility>

#include "sylde/audio/playback.hpp"

namespace sylde {

struct PlaybackTestAccess {
    // The spatial mixer loads its data set with loader; an empty loader restores the
    // built-in set.
    static void set_hrtf_loader(HrtfLoader loader) {
        hrtf_loader_override.replace(std::move(loader));
    }
    // The warnings on what this libopus lacks are said again by the next voice.
    static void rearm_playback_notices() {
        playback_notices.no_bandwidth_extension.replace(true);
        playback_notices.no_deep_redundancy.replace(true);
    }
};

}  // namespace sylde

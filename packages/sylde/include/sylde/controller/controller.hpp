#pragma once
// The voice controller's operations on the call it holds.

#include <expected>

#include "sylde/audio/playback.hpp"
#include "sylde/call/call.hpp"
#include "sylde/error.hpp"

namespace sylde {

class Controller {
  public:
    // Replaces the call's playback after a change of output device or spatial-audio
    // setting, or a playback failure: starts a new playback from the call's settings,
    // replays the call's voices into it, then drops the old one (its thread gets Stop).
    // On error the call and its running playback are left as they were.
    static std::expected<void, VoiceError> rebuild_playback(Call& call);

    // Re-creates the call's voices on a playback: per opened slot AddVoice, then PlaceVoice
    // when its user has a seat and SetVolume when its user has a gain; then AddVoice for
    // every producer that has a receive stream. Failed sends are ignored.
    static void replay_voices(const Call& call, const PlaybackHandle& playback);
};

}  // namespace sylde

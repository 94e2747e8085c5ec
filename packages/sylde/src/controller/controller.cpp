#include "sylde/controller/controller.hpp"

namespace sylde {

void Controller::replay_voices(const Call& call, const PlaybackHandle& playback) {
    for (const auto& [consumer_id, slot] : call.slots) {
        (void)playback.send(PlaybackInput{PlaybackInput::AddVoice{slot.ssrc}});
        if (!slot.user) continue;
        if (auto seat = call.seats.find(*slot.user); seat != call.seats.end()) {
            (void)playback.send(PlaybackInput{PlaybackInput::PlaceVoice{seat->second, slot.ssrc}});
        }
        if (auto gain = call.gains.find(*slot.user); gain != call.gains.end()) {
            (void)playback.send(PlaybackInput{PlaybackInput::SetVolume{slot.ssrc, gain->second}});
        }
    }
    for (const auto& [producer_id, entry] : call.producers) {
        if (entry.consumer)
            (void)playback.send(PlaybackInput{PlaybackInput::AddVoice{entry.consumer->ssrc}});
    }
}

std::expected<void, VoiceError> Controller::rebuild_playback(Call& call) {
    PlaybackConfig config{call.output_device_id, call.playback_failure_sink, call.jitter_min,
                          call.jitter_max};
    auto playback = start_playback(std::move(config), build_mixer(call.spatial_audio));
    if (!playback) return std::unexpected(std::move(playback.error()));
    replay_voices(call, *playback);
    // Move-assigning sends Stop to the old thread before the new handle takes its place.
    call.playback = std::move(*playback);
    return {};
}

}  // namespace sylde

#pragma once
// Opening a device stream on a sample ring: what the capture, playback, voice-note player
// and recorder threads share.

#include <expected>
#include <memory>
#include <variant>

#include "platform/audio/audio.hpp"
#include "sylde/audio/buffering.hpp"
#include "sylde/core/error.hpp"

namespace sylde {

// The ring end of a device stream, which fixes its direction and data callback: the ring
// that the input callback fills, the call's stereo mix or a voice note's mono ring that the
// output callback drains.
struct InputRing {
    SampleRing::Producer ring;
    RingWake wake;
};
struct MixOutputRing {
    SampleRing::Consumer ring;
    RingWake wake;
};
struct NoteOutputRing {
    SampleRing::Consumer ring;
};
using RingEnd = std::variant<InputRing, MixOutputRing, NoteOutputRing>;

// Builds (does not start) the device stream between the ring and the device in the
// configuration: its channels and rate, a 20 ms period where the device allows one, and the
// ring's data callback for the configuration's sample format. A format without one is
// refused ("unsupported input sample format I32"), and the device's own refusal becomes
// "input stream: ..." ("output ..." for the output rings); both are Device errors.
std::expected<std::unique_ptr<audio::Stream>, VoiceError> open_ring_stream(
    audio::Device& device, const audio::SupportedConfig& config, RingEnd ring,
    audio::ErrorCallback on_error);

}  // namespace sylde

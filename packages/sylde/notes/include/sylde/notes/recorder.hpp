#pragma once
// The note recorder: the "voice-note-record" thread captures one input device, brings it to
// 48 kHz mono, cleans, measures and Opus-encodes every 20 ms frame into an Ogg Opus note in
// memory, reports levels through the recording's sink and hands over one outcome at the end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "sylde/audio/devices.hpp"
#include "sylde/audio/processing.hpp"
#include "sylde/core/error.hpp"

namespace sylde::notes {

namespace audio = tavro::platform::audio;

// The callback object through which a recorder or player reports from its threads. Shared by
// reference count between the thread and its stream's error handler, so deliver() may run
// on either.
template <typename Event>
class NoteEventSink {
  public:
    virtual ~NoteEventSink() = default;
    virtual void deliver(const Event& event) = 0;
};

struct RecorderEvent {
    // Every fifth frame: time recorded so far, loudest level of the last five frames.
    struct Level {
        std::uint32_t elapsed_ms = 0;
        std::int8_t dbov = -127;
        bool speaking = false;
        bool operator==(const Level&) const = default;
    };
    // The length cap was reached; the recording stops.
    struct Full {
        bool operator==(const Full&) const = default;
    };
    // The input stream failed, with the audio layer's text.
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    std::variant<Level, Full, Failed> event;
    bool operator==(const RecorderEvent&) const = default;
};

using RecorderSink = NoteEventSink<RecorderEvent>;

struct RecordedNote {
    std::vector<std::uint8_t> bytes;     // the Ogg Opus file
    std::vector<std::uint8_t> waveform;  // at most 64 bytes
    std::uint32_t duration_ms = 0;
};

using RecordingOutcome = std::expected<RecordedNote, VoiceError>;

// Two seconds at 48 kHz: the time a busy machine may keep the recorder thread from running
// before samples wait beside the ring.
inline constexpr std::size_t kRecorderRingSamples = 96000;
// What the device holds for its audio thread when that thread is late.
inline constexpr std::chrono::milliseconds kRecorderDeviceHold{2000};
inline constexpr std::size_t kRecorderReadSamples = 1024;
inline constexpr std::uint32_t kRecorderFrameCap = 15000;  // 300 s
// How long a start waits for the device to capture before it answers anyway.
inline constexpr std::chrono::seconds kRecorderStartWait{5};

// Everything a recording owns, moved into its thread.
struct RecorderRun {
    tavro::Sender<RecordingOutcome> result;
    AudioDevice device;
    audio::SupportedConfig config;
    std::shared_ptr<RecorderSink> sink;
    std::optional<std::string> device_id;  // as the command received it; unused here
    std::shared_ptr<std::atomic<bool>> running;
    // Builds the voice processor; the real one when empty.
    std::function<std::unique_ptr<VoiceProcessing>()> make_processor;
    // Called once the device captures; dropped unused when setting up fails.
    std::function<void()> on_capturing;
};

// Records until the running flag clears, the length cap is reached or the stream fails.
// Failures before capturing starts are returned and not reported through the sink. What the
// device and the ring still hold when the flag clears goes into the note; less than one
// frame is left out.
RecordingOutcome run_recorder(AudioDevice& device, const audio::SupportedConfig& config,
                              const std::shared_ptr<RecorderSink>& sink, std::atomic<bool>& running,
                              std::unique_ptr<VoiceProcessing> processor = nullptr,
                              const std::function<void()>& on_capturing = {});

// The thread's body: run_recorder, an error record for a failed outcome, then the outcome
// on the result channel (dropped when nobody listens any more).
void recorder_thread_main(RecorderRun run);

// VoiceError::Codec "lookahead out of range".
VoiceError lookahead_out_of_range();

// The log's notation of a duration: "12.0413s", "950.2ms", "15µs", "7ns".
std::string log_duration(std::chrono::nanoseconds d);

}  // namespace sylde::notes

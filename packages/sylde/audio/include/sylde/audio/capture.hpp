#pragma once
// The capture side of a call: the "voice-capture" thread reads the microphone,
// brings it to 48000 Hz mono, cleans it, measures its level and sends 20 ms Opus
// packets to the media session.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dsp/resampler.hpp"
#include "sylde/audio/buffering.hpp"
#include "sylde/audio/devices.hpp"
#include "sylde/audio/processing.hpp"
#include "sylde/audio/reports.hpp"
#include "sylde/core/error.hpp"
#include "sylde/core/session_input.hpp"
#include "vanto/decoder.hpp"

namespace sylde {

struct OpusSettings {
    std::uint32_t bitrate = 64000;
    std::uint32_t dred_duration_ms = 0;
    bool inband_fec = false;
    bool dtx = false;
    bool cbr = false;
};

// The RTP numbering of one send stream, shared by its successive capture runs so that a
// restart on the same SSRC continues it. rtp_time follows from seq_no: (seq_no - 1) * 960.
struct RtpCounters {
    explicit RtpCounters(std::uint32_t ssrc_) : ssrc(ssrc_) {}
    const std::uint32_t ssrc;
    std::atomic<std::uint64_t> next_seq{1};
};

struct CaptureHandle {
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<std::atomic<bool>> transmit_gate;
    std::shared_ptr<RtpCounters> rtp;
    // The run's wake-up: the input callback's, and the stop's.
    std::shared_ptr<tavro::Wake> wake;

    // Clears the running flag and wakes the thread, which ends at once.
    void stop() const;
};

// How long the capture thread sleeps at most when the device delivers nothing.
inline constexpr std::chrono::milliseconds kCaptureWakeTimeout{100};

// What a capture start reads from the call.
struct CaptureStart {
    bool gate_open = true;  // not muted and push-to-talk not holding the microphone closed
    std::uint32_t ssrc = 0;
    std::uint8_t payload_type = 0;
    OpusSettings opus;
    std::optional<std::string> input_device;
    std::shared_ptr<CaptureSink> sink;
    SessionSender session;
    RenderReference reference;
    // Builds the voice processor; the real one when empty.
    std::function<std::unique_ptr<VoiceProcessing>()> make_processor;
    // The numbering the call keeps for its send stream, so that it survives a failed
    // start (which leaves no handle); used when its SSRC matches.
    std::shared_ptr<RtpCounters> rtp;
    std::chrono::milliseconds wake_timeout = kCaptureWakeTimeout;
};

// Everything a run owns, moved into its thread.
struct CaptureRun {
    AudioDevice device;
    audio::SupportedConfig config;
    std::optional<std::string> input_device;
    std::shared_ptr<CaptureSink> sink;
    OpusSettings opus;
    std::uint32_t ssrc = 0;
    std::uint8_t payload_type = 0;
    SessionSender session;
    std::unique_ptr<VoiceProcessing> processing;
    RenderReference reference;
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<std::atomic<bool>> transmit_gate;
    std::shared_ptr<RtpCounters> rtp;
    std::shared_ptr<tavro::Wake> wake;
    std::chrono::milliseconds wake_timeout = kCaptureWakeTimeout;
};

// Stops the run in `handle` (if any), starts a new one and stores its handle there.
// On failure the slot is left empty.
std::expected<void, VoiceError> start_capture(std::optional<CaptureHandle>& handle,
                                              CaptureStart start);

// The run itself: set-up, then the loop until the running flag clears or the session
// queue closes. Device failures of the set-up are also reported to the sink.
std::expected<void, VoiceError> run_capture(CaptureRun run);

// One 20 ms frame that the engine finished.
struct CaptureFrame {
    std::chrono::steady_clock::time_point at;  // the time it was taken at
    std::int8_t level = -127;                  // dBov of the cleaned frame
    bool voice = false;                        // the level counts as voice
    std::optional<LevelReport> report;         // every fifth frame: the peak of the last five
    std::optional<std::vector<std::uint8_t>> packet;  // the Opus packet, when transmitting
};

// The resampling, cleaning, metering and encoding of the thread, without the device:
// mono samples in at the device's rate, 48 kHz frames out one at a time. It reads no
// clock: the time of each frame is an argument.
class CaptureEngine {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kFrame = 960;
    static constexpr int kFramesPerReport = 5;

    // A null processor leaves the frames as they come.
    static std::expected<CaptureEngine, VoiceError> create(
        std::uint32_t input_rate, const OpusSettings& opus,
        std::unique_ptr<VoiceProcessing> processing, RenderReference reference);

    // Takes mono samples at the input rate.
    void push(std::span<const float> samples);
    // The next whole frame: cleaned against the far-end reference, measured, and encoded
    // when transmitting; nothing while less than a frame is waiting.
    std::optional<CaptureFrame> next_frame(bool transmit, Clock::time_point now);
    // 48 kHz samples waiting for the next frame.
    std::size_t buffered() const { return at48k_.size(); }

  private:
    CaptureEngine(std::size_t chunk, std::optional<dsp::Resampler> resampler,
                  vanto::OpusEncoder encoder, std::unique_ptr<VoiceProcessing> processing,
                  RenderReference reference);

    std::size_t chunk_;
    std::optional<dsp::Resampler> resampler_;
    vanto::OpusEncoder encoder_;
    std::unique_ptr<VoiceProcessing> processing_;
    // Reads the far-end blocks in order, from those published after the run started.
    RenderReferenceReader reference_;
    std::vector<float> reference_block_;
    std::vector<float> pending_;
    std::vector<float> at48k_;
    std::vector<float> frame_;
    std::vector<std::uint8_t> packet_;
    std::int8_t peak_ = -128;
    int countdown_ = kFramesPerReport;
};

// Frame level in dBov: -127 for silence, else 20 log10(rms) in -127..0, rounded.
std::int8_t frame_level(std::span<const float> frame);

// The encoder requests of a run, in order.
std::expected<void, VoiceError> configure_encoder(vanto::OpusEncoder& encoder,
                                                  const OpusSettings& settings);

}  // namespace sylde

#pragma once
// The capture side of a call: the "voice-capture" thread reads the microphone,
// brings it to 48000 Hz mono, cleans it, measures its level and sends 20 ms Opus
// packets to the media session.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sylde/audio/buffering.hpp"
#include "sylde/audio/devices.hpp"
#include "sylde/audio/processing.hpp"
#include "sylde/audio/reports.hpp"
#include "sylde/error.hpp"
#include "sylde/session_input.hpp"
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
};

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
};

// Stops the run in `handle` (if any), starts a new one and stores its handle there.
// On failure the slot is left empty.
std::expected<void, VoiceError> start_capture(std::optional<CaptureHandle>& handle,
                                              CaptureStart start);

// The run itself: set-up, then the loop until the running flag clears or the session
// queue closes. Device failures of the set-up are also reported to the sink.
std::expected<void, VoiceError> run_capture(CaptureRun run);

// Frame level in dBov: -127 for silence, else 20 log10(rms) in -127..0, rounded.
std::int8_t frame_level(std::span<const float> frame);

// The encoder requests of a run, in order.
std::expected<void, VoiceError> configure_encoder(vanto::OpusEncoder& encoder,
                                                  const OpusSettings& settings);

}  // namespace sylde

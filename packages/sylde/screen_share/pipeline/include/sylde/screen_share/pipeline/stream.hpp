#pragma once
// The share's PipeWire capture stream: the body of its PipeWire thread, the formats it
// offers, the checks every negotiated format and every buffer pass, and the interface
// through which accepted frames reach the GPU side (upload, conversion, encode).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/channel.hpp"
#include "sylde/screen_share/pipeline/portal.hpp"
#include "sylde/screen_share/share.hpp"

struct pw_main_loop;
struct pw_stream;
struct spa_buffer;
struct spa_pod;

namespace sylde {

// The texture format a captured format is uploaded as (8 bits per channel, linear).
enum class ShareTextureFormat : std::uint8_t { Rgba8Unorm, Bgra8Unorm };

// A negotiated raw format the share accepted.
struct ShareVideoFormat {
    std::uint32_t spa_format = 0;  // SPA_VIDEO_FORMAT_RGBx, BGRx, RGBA or BGRA
    ShareTextureFormat texture = ShareTextureFormat::Bgra8Unorm;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t encoded_width = 0;   // width rounded down to even
    std::uint32_t encoded_height = 0;  // height rounded down to even
};

// One captured frame that passed the bounds checks: bytes holds at least
// (encoded_height - 1) * stride + encoded_width * 4 bytes and stride is at least
// encoded_width * 4, so every pixel of the encoded area lies inside it.
struct ShareFrame {
    std::span<const std::uint8_t> bytes;
    std::uint32_t stride = 0;
    std::uint64_t capture_ns = 0;
    bool force_key_frame = false;
};

// The GPU objects of one accepted format: turns each frame into one H.264 access unit
// (Annex B). Errors are ScreenShareError::Capture with the step's detail.
class ShareGpuState {
  public:
    virtual ~ShareGpuState() = default;
    virtual std::expected<std::vector<std::uint8_t>, ScreenShareError> encode_share_frame(
        const ShareFrame& frame) = 0;
};

// The share's device bundle as the stream sees it: makes the GPU objects of a format.
class ShareDevices {
  public:
    virtual ~ShareDevices() = default;
    virtual std::expected<std::unique_ptr<ShareGpuState>, ScreenShareError> create_share_gpu_state(
        const ShareVideoFormat& format, const ShareEncoderConfig& config) = 0;
};

// The state every stream callback shares; lives on the PipeWire thread only.
struct ShareStreamState {
    tavro::Sender<ShareEvent> events;
    std::unique_ptr<ShareGpuState> gpu;
    std::optional<ShareVideoFormat> gpu_format;  // the format gpu was made for
    std::chrono::steady_clock::time_point start;
    std::unique_ptr<ShareDevices> devices;
    ShareHandle stop;
    std::weak_ptr<pw_main_loop> main_loop;
    std::uint64_t frame_count = 0;
    ShareEncoderConfig config;
    bool ended = false;  // the share's one end (a failure or the end) was reported
};

// The serialized EnumFormat parameter offered for fps.
std::expected<std::vector<std::uint8_t>, ScreenShareError> build_share_enum_format(
    std::uint32_t fps);

// Sends the share's end, a failure or Ended (dropped when the queue is closed), and ends the
// main loop; an end that follows the first is not sent.
void report_share_event(ShareStreamState& state, ShareEvent event);

// The stream's param_changed handler: accepts or refuses the negotiated format and
// (re)makes the GPU state when the size or the texture format changes.
void on_share_format(ShareStreamState& state, std::uint32_t id, const spa_pod* param);

// What a dequeued buffer comes to: nothing (given back silently), a frame to send, or
// a failure to report once the buffer is back.
struct ShareBufferResult {
    std::optional<ShareEvent> event;
};
ShareBufferResult process_share_buffer(ShareStreamState& state, const spa_buffer* buffer);

// The stream's process handler: one buffer, given back before anything is reported.
void on_share_frame(pw_stream* stream, ShareStreamState& state);

// The stream's state_changed handler.
void on_share_stream_state(ShareStreamState& state, int old_state, int new_state,
                           const char* error);

// The PipeWire thread's body.
void run_pipewire_stream(tavro::Receiver<PortalOutcome> portal, tavro::Sender<ShareEvent> events,
                         std::unique_ptr<ShareDevices> devices, ShareEncoderConfig config,
                         ShareHandle stop);

}  // namespace sylde

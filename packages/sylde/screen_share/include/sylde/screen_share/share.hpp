#pragma once
// The control surface of a screen share: its error type, frame sources, and the
// "tavro-screen-share" sender thread that turns encoded frames into RTP video packets of
// the call.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/guarded.hpp"
#include "sylde/core/error.hpp"
#include "sylde/core/queues.hpp"
#include "sylde/core/session_input.hpp"

namespace sylde {

class ScreenShareError {
  public:
    enum class Kind : std::uint8_t {
        AlreadySharing,
        VideoUnsupported,
        PermissionDenied,
        Capture,
        Voice
    };
    static ScreenShareError already_sharing();
    static ScreenShareError video_unsupported();
    static ScreenShareError permission_denied(std::string text);
    static ScreenShareError capture(std::string text);
    static ScreenShareError voice(VoiceError error);

    Kind kind() const;
    std::string code() const;       // "screen.error.…" or the VoiceError's code
    std::string to_string() const;  // the display text
    const VoiceError* voice_error() const;

  private:
    struct Own {
        Kind kind;
        std::string text;
    };
    explicit ScreenShareError(std::variant<Own, VoiceError> value) : value_(std::move(value)) {}
    std::variant<Own, VoiceError> value_;
};

struct FramePoll {
    struct TimedOut {};
    std::variant<ShareEvent::Frame, TimedOut, ShareEvent::Ended, ShareEvent::Failed> poll;
};

class FrameSource {
  public:
    virtual ~FrameSource() = default;
    virtual FramePoll recv_frame(std::chrono::nanoseconds timeout) = 0;
    virtual std::string name() const = 0;
};

// Frames handed in already encoded, through a ShareEvent queue.
class ExternalFrameSource final : public FrameSource {
  public:
    explicit ExternalFrameSource(std::shared_ptr<tavro::Receiver<ShareEvent>> events)
        : events_(std::move(events)) {}
    FramePoll recv_frame(std::chrono::nanoseconds timeout) override;
    std::string name() const override;

  private:
    std::shared_ptr<tavro::Receiver<ShareEvent>> events_;
};

// Holds the callable that receives the own outgoing share frames; shared by the
// controller and the sender thread.
using OwnShareSlot = std::shared_ptr<tavro::Guarded<SharedFrameSink>>;

// The running share: setting the flag ends the sender (and its pipeline).
using ShareHandle = std::shared_ptr<std::atomic<bool>>;

struct ShareUplink {
    SessionSender session;
    ControllerHandle controller;
    OwnShareSlot own_share;
    std::uint32_t ssrc = 0;
    std::uint8_t payload_type = 0;
};

// The encoder settings of a share.
struct ShareEncoderConfig {
    std::uint32_t fps = 0;
    std::uint32_t bitrate = 0;
    std::uint32_t keyframe_interval = 0;
};

// Starts the sender thread over the source; consumes both in every case.
std::expected<ShareHandle, ScreenShareError> spawn_share_sender(std::unique_ptr<FrameSource> source,
                                                                ShareUplink uplink);

// The portal share ("display:portal" or "window:portal"); consumes the uplink in every
// case. Defined with the capture pipeline.
std::expected<ShareHandle, ScreenShareError> start_screen_share(const std::string& source_id,
                                                                ShareUplink uplink);

struct CaptureSource {
    std::string id;
    std::string name;
    bool is_display = false;
};
std::vector<CaptureSource> list_capture_sources();

}  // namespace sylde

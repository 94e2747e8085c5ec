/*
 * Streams already encoded screen frames into a call's media session from a detached thread of its
 * own. Starting a share moves the frame source and the uplink into state that thread owns and
 * gives the caller a stop flag. The thread then loops: look at the flag, poll the source, offer
 * the frame to the local preview, cut it into RTP payloads and send those as session inputs. A
 * raised flag ends the loop silently, while an end or failure of the source is told to the
 * controller.
 */
#include "sylde/screen_share/share.hpp"

#include <limits>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "rilk/packet/packetizer.hpp"

namespace sylde {

namespace {

constexpr std::string_view kLog = "sylde::screen_share::capture";
// While the source is silent, the stop flag is looked at again only after a poll times out, so
// this bounds how late a stop is noticed.
constexpr std::chrono::nanoseconds kPollTimeout{500'000'000};
constexpr std::size_t kMaxPayload = 1100;
constexpr std::size_t kSenderStack = 2 * 1024 * 1024;

__extension__ typedef unsigned __int128 U128;

std::uint32_t rtp_timestamp(std::int64_t capture_time_ns) {
    // The product needs 128 bits: in unsigned 64-bit arithmetic it would overflow once the capture
    // time passed about 57 hours. A negative time counts as 0.
    const U128 t = capture_time_ns < 0 ? 0 : static_cast<U128>(capture_time_ns);
    // Multiplying before dividing keeps the fraction: 33,333,333 ns gives 2999 ticks of the 90 kHz
    // clock. The cast keeps the low 32 bits, so the value wraps after about 13 hours, as RTP
    // timestamps do.
    return static_cast<std::uint32_t>(t * 90'000 / 1'000'000'000);
}

// An IDR slice (NAL type 5) right after a three-byte start code.
bool has_idr_slice(std::span<const std::uint8_t> au) {
    // Starting at 3 leaves room to look back over the start code, and input shorter than four
    // bytes gives false. A four-byte start code matches too, by its last three bytes. The mask
    // keeps the NAL type: 0x65 & 0x1F is 5.
    for (std::size_t i = 3; i < au.size(); ++i) {
        if (au[i - 3] == 0 && au[i - 2] == 0 && au[i - 1] == 1 && (au[i] & 0x1F) == 5) return true;
    }
    return false;
}

struct SenderState {
    std::unique_ptr<FrameSource> source;
    ShareHandle stop;
    ShareUplink uplink;
};

// Hands the sink one record: a byte that is 1 for an IDR frame, the timestamp in big-endian order,
// then the frame. A timestamp of 90000 becomes 00 01 5F 90. The slot stays locked through the sink
// call, so a slow sink also delays the sending of this frame.
void preview_own_share(const OwnShareSlot& slot, std::span<const std::uint8_t> au,
                       std::uint32_t ts) {
    if (!slot) return;
    auto guard = slot->lock();
    SharedFrameSink& sink = *guard;
    if (!sink || !*sink) return;
    std::vector<std::uint8_t> record;
    record.reserve(5 + au.size());
    record.push_back(has_idr_slice(au) ? 1 : 0);
    record.push_back(static_cast<std::uint8_t>(ts >> 24));
    record.push_back(static_cast<std::uint8_t>(ts >> 16));
    record.push_back(static_cast<std::uint8_t>(ts >> 8));
    record.push_back(static_cast<std::uint8_t>(ts));
    record.insert(record.end(), au.begin(), au.end());
    // A sink that returns false is dropped, and later frames skip the preview until the slot is
    // filled again.
    if (!(*sink)(record)) sink.reset();
}

// Runs until the stop flag is seen (nothing reported) or the source ends or fails
// (reported once). The packetizer goes first when leaving.
void pump_frames(SenderState& state) {
    rilk::H264Packetizer packetizer;
    // Runs on across frames and becomes seq_no, so numbering does not restart with each frame.
    std::uint64_t packet_count = 0;
    const ShareUplink& up = state.uplink;
    std::optional<std::string> reason;
    for (;;) {
        if (state.stop->load()) return;
        FramePoll poll = state.source->recv_frame(kPollTimeout);
        if (std::holds_alternative<FramePoll::TimedOut>(poll.poll)) continue;
        // Leaves the reason empty, which is how the report tells a plain end from a failure.
        if (std::holds_alternative<ShareEvent::Ended>(poll.poll)) break;
        if (auto* failed = std::get_if<ShareEvent::Failed>(&poll.poll)) {
            // Logged before the next line moves the text away.
            TAVRO_WARN(kLog, "screen share: {}", failed->text);
            reason = std::move(failed->text);
            break;
        }
        const EncodedFrame frame = std::move(std::get<ShareEvent::Frame>(poll.poll).frame);
        const std::uint32_t ts = rtp_timestamp(frame.capture_time_ns);
        preview_own_share(up.own_share, frame.data, ts);
        std::vector<rilk::PayloadBytes> payloads = packetizer.packetize(kMaxPayload, frame.data);
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            SessionInput::VideoPacket packet;
            packet.pt = up.payload_type;
            // Set on the last packet of a frame only: three payloads carry false, false, true.
            packet.marker = i + 1 == payloads.size();
            packet.ssrc = up.ssrc;
            packet.rtp_time = ts;
            packet.seq_no = packet_count;
            packet.payload = std::move(payloads[i]);
            const auto sent = up.session.send(SessionInput{std::move(packet)});
            ++packet_count;
            if (!sent) break;
        }
    }
    const auto reported = up.controller.send(ControllerCommand{
        ControllerCommand::Screen{ScreenCommand{ScreenCommand::ShareEnded{std::move(reason)}}}});
    if (!reported)
        TAVRO_WARN(kLog, "screen share: end not reported: {}", reported.error().to_string());
}

// Releases the source first, then the stop flag, then the uplink. Moving the uplink into a local
// drops it as this function returns, not when the last owner of the shared state goes away.
void run_share_sender(SenderState& state) {
    pump_frames(state);
    state.source.reset();
    state.stop.reset();
    ShareUplink released = std::move(state.uplink);
}

}  // namespace

ScreenShareError ScreenShareError::already_sharing() {
    return ScreenShareError(Own{Kind::AlreadySharing, {}});
}
ScreenShareError ScreenShareError::video_unsupported() {
    return ScreenShareError(Own{Kind::VideoUnsupported, {}});
}
ScreenShareError ScreenShareError::permission_denied(std::string text) {
    return ScreenShareError(Own{Kind::PermissionDenied, std::move(text)});
}
ScreenShareError ScreenShareError::capture(std::string text) {
    return ScreenShareError(Own{Kind::Capture, std::move(text)});
}
// Keeps the whole VoiceError, so code() and to_string() pass its own answers through.
ScreenShareError ScreenShareError::voice(VoiceError error) {
    return ScreenShareError(std::move(error));
}

ScreenShareError::Kind ScreenShareError::kind() const {
    if (const auto* own = std::get_if<Own>(&value_)) return own->kind;
    return Kind::Voice;
}

const VoiceError* ScreenShareError::voice_error() const {
    return std::get_if<VoiceError>(&value_);
}

std::string ScreenShareError::code() const {
    if (const auto* voice = voice_error()) return std::string(voice->code());
    switch (std::get<Own>(value_).kind) {
        case Kind::AlreadySharing:
            return "screen.error.already_sharing";
        case Kind::VideoUnsupported:
            return "screen.error.video_unsupported";
        case Kind::PermissionDenied:
            return "screen.error.permission_denied";
        // Capture leaves the switch for the return below; Voice is listed to keep the switch
        // complete.
        case Kind::Capture:
        case Kind::Voice:
            break;
    }
    return "screen.error.capture";
}

std::string ScreenShareError::to_string() const {
    if (const auto* voice = voice_error()) return voice->to_string();
    const Own& own = std::get<Own>(value_);
    switch (own.kind) {
        case Kind::AlreadySharing:
            return "already sharing a screen";
        case Kind::VideoUnsupported:
            return "this Drop does not carry video";
        case Kind::PermissionDenied:
            return fmt::format("the operating system has not granted screen recording: {}",
                               own.text);
        case Kind::Capture:
        case Kind::Voice:
            break;
    }
    return fmt::format("screen capture error: {}", own.text);
}

FramePoll ExternalFrameSource::recv_frame(std::chrono::nanoseconds timeout) {
    if (!events_) return FramePoll{ShareEvent::Ended{}};
    const auto now = std::chrono::steady_clock::now();
    std::optional<ShareEvent> event;
    // A timeout that would carry the deadline past the clock's range waits without a limit, since
    // now plus timeout would overflow.
    if (timeout > std::chrono::steady_clock::time_point::max() - now) {
        event = events_->recv();
    } else {
        event = events_->recv_for(timeout);
        // No event means a timeout only while the channel is open; on a closed one it falls
        // through to Ended.
        if (!event && !events_->is_closed()) return FramePoll{FramePoll::TimedOut{}};
    }
    if (!event) return FramePoll{ShareEvent::Ended{}};
    return std::visit([](auto&& e) { return FramePoll{std::move(e)}; }, std::move(event->event));
}

std::string ExternalFrameSource::name() const {
    return "external capture (frames handed in already encoded)";
}

// The returned flag is the caller's hold on the share: storing true ends the thread without a
// ShareEnded report.
std::expected<ShareHandle, ScreenShareError> spawn_share_sender(std::unique_ptr<FrameSource> source,
                                                                ShareUplink uplink) {
    if (tavro::log::level_admitted(tavro::log::Level::Info))
        TAVRO_INFO(kLog, "screen share: {}", source->name());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto state =
        std::make_shared<SenderState>(SenderState{std::move(source), stop, std::move(uplink)});
    auto thread = tavro::spawn_thread(
        "tavro-screen-share", [state = std::move(state)] { run_share_sender(*state); },
        tavro::ThreadOptions{kSenderStack});
    if (!thread)
        return std::unexpected(ScreenShareError::capture(
            fmt::format("capture thread failed to start: {}", thread.error())));
    // Nothing joins the thread; it can outlive this call because the lambda holds the state by
    // shared pointer.
    thread->detach();
    return stop;
}

std::vector<CaptureSource> list_capture_sources() {
    // Two fixed entries; no screens or windows are enumerated here.
    return {
        {"display:portal", "Choose a screen\u2026", true},
        {"window:portal", "Choose a window\u2026", false},
    };
}

}  // namespace sylde

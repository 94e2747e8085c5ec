/*
 * Opens a desktop screen share as a chain of two detached threads and hands its reading end to the
 * sender. A video device that can encode H.264 is found first; then the portal thread asks the
 * user for a source and passes the answer through a channel to the capture thread, which encodes
 * frames into the event queue that PortalFrameSource reads. Failures that occur once both threads
 * run, such as a declined share, reach the sender as events and not as a return value. Both
 * threads end through what PortalFrameSource holds: the shared stop flag and the cancel signal.
 */
#include "sylde/screen_share/pipeline/pipeline.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/thread.hpp"
#include "base/try.hpp"
#include "gpu_video/adapter.hpp"
#include "gpu_video/device.hpp"
#include "gpu_video/vulkan_records.hpp"
#include "sylde/screen_share/pipeline/encode.hpp"
#include "sylde/screen_share/pipeline/portal.hpp"
#include "sylde/screen_share/pipeline/stream.hpp"

namespace sylde {

namespace {

namespace gpu = tavro::gpu;
namespace gv = tavro::gpu_video;

constexpr const char* kNoEncoder =
    "no graphics driver here encodes H.264, a share would cost the game its frames";
constexpr std::size_t kThreadStack = 2 * 1024 * 1024;

// A returned text stands in for the error of a failed thread start. The result is nullopt when no
// hook is set, and open_share_pipeline then starts the capture thread as usual.
std::optional<std::string> take_capture_thread_refusal() {
    auto hook = capture_thread_refusal.take();
    return hook ? hook() : std::nullopt;
}

// The pipeline as the sender reads it. Released (destroy_portal_frame_source): the stop
// flag is set, then the event queue, this side's stop flag and the cancel signal (which
// completes it) are released, in this order.
class PortalFrameSource final : public FrameSource {
  public:
    PortalFrameSource(tavro::Receiver<ShareEvent> events, ShareHandle stop,
                      ShareCancelSender cancel)
        : events_(std::move(events)), stop_(std::move(stop)), cancel_(std::move(cancel)) {}

    ~PortalFrameSource() override {
        // The capture thread holds its own reference to the flag, so it can still read it after
        // stop_ is released. Setting it first lets that thread's timer end the loop even when no
        // frame arrives to make it notice the closed queue.
        stop_->store(true);
        events_.reset();
        stop_.reset();
        cancel_.reset();
    }

    FramePoll recv_frame(std::chrono::nanoseconds timeout) override {
        std::optional<ShareEvent> event = events_->recv_for(timeout);
        if (!event) {
            // An empty result has two meanings: an open queue was just quiet for the whole
            // timeout, while a closed one means that the capture side has gone, which ends the
            // share even if no final event was sent.
            if (!events_->is_closed()) return FramePoll{FramePoll::TimedOut{}};
            return FramePoll{ShareEvent::Ended{}};
        }
        return std::visit([](auto&& e) { return FramePoll{std::move(e)}; },
                          std::move(event->event));
    }

    std::string name() const override { return "the desktop portal's screen cast"; }

  private:
    // Optional so that the destructor can release it before stop_ and cancel_. Left to themselves,
    // the members would go in reverse order of declaration, the cancel signal first.
    std::optional<tavro::Receiver<ShareEvent>> events_;
    ShareHandle stop_;
    std::optional<ShareCancelSender> cancel_;
};

void portal_thread_main(tavro::Sender<PortalOutcome> outcome, std::string source_id,
                        ShareCancelReceiver cancel) {
    run_portal_thread(std::move(outcome), std::move(source_id), std::move(cancel));
}

void pipewire_thread_main(tavro::Receiver<PortalOutcome> portal, tavro::Sender<ShareEvent> events,
                          std::unique_ptr<ShareDevices> devices, ShareEncoderConfig config,
                          ShareHandle stop) {
    run_pipewire_stream(std::move(portal), std::move(events), std::move(devices), config,
                        std::move(stop));
}

bool has_debug_utils(const gpu::Instance& instance) {
    const auto& e = instance.extensions();
    return std::find(e.begin(), e.end(), std::string("VK_EXT_debug_utils")) != e.end();
}

// The first adapter whose inspection shows H.264 encoding.
std::expected<gv::VideoDevice, ScreenShareError> share_video_device() {
    auto instance = gpu::Instance::create(gpu::InstanceDescriptor{});
    if (!instance) return std::unexpected(ScreenShareError::capture(kNoEncoder));
    std::optional<std::size_t> chosen;
    std::vector<gpu::Adapter> adapters = (*instance)->enumerate_adapters();
    // An adapter without a Vulkan handle, without video functions or with a failed inspection is
    // passed over, so one unusable driver does not hide a working one. If adapter 0 lacks H.264
    // and adapter 1 has it, chosen becomes 1 and the loop stops.
    for (std::size_t i = 0; i < adapters.size() && !chosen; ++i) {
        const gpu::VulkanAdapter* vk = adapters[i].as_vulkan();
        if (vk == nullptr || vk->physical_device() == VK_NULL_HANDLE) continue;
        gv::VideoInstance video = gv::load_video_instance_functions(
            (*instance)->get_instance_proc_addr(), (*instance)->library(), (*instance)->raw(),
            (*instance)->functions(), has_debug_utils(**instance));
        if (!video.instance) continue;
        auto inspected = gv::VulkanAdapter::new_(*video.instance, vk->physical_device());
        if (inspected && inspected->info.encode_capabilities.h264) chosen = i;
    }
    if (!chosen) return std::unexpected(ScreenShareError::capture(kNoEncoder));
    // The search only inspected the adapters. The device is requested here, from the chosen one,
    // and a failure keeps its own text because an encoder was found by now.
    auto made = gv::VideoAdapterExt::request_device_with_video_support(adapters[*chosen],
                                                                       gpu::DeviceDescriptor{});
    if (!made)
        return std::unexpected(ScreenShareError::capture(
            fmt::format("GPU cannot encode video: {}", made.error().text())));
    auto device = gv::VideoDevice::from_gpu_device(made->first, made->second);
    if (!device)
        return std::unexpected(
            ScreenShareError::capture(fmt::format("no video queue: {}", device.error().text())));
    return std::move(*device);
}

}  // namespace

tavro::Seam<CaptureThreadRefusal, PipelineTestAccess> capture_thread_refusal;

std::expected<std::unique_ptr<FrameSource>, ScreenShareError> open_share_pipeline(
    const std::string& source_id, const ShareEncoderConfig& config) {
    // The device comes first, so a machine without an encoder fails before a thread is started or
    // the portal's chooser appears.
    TAVRO_TRY(auto device, share_video_device());

    auto [outcome_tx, outcome_rx] = tavro::channel<PortalOutcome>();
    auto [cancel_tx, cancel_rx] = tavro::oneshot<std::monostate>();
    auto portal_inputs = std::make_shared<
        std::tuple<tavro::Sender<PortalOutcome>, std::string, ShareCancelReceiver>>(
        std::move(outcome_tx), source_id, std::move(cancel_rx));
    auto portal = tavro::spawn_thread(
        "tavro-screen-share-portal",
        [portal_inputs] {
            auto& [o, id, c] = *portal_inputs;
            portal_thread_main(std::move(o), std::move(id), std::move(c));
        },
        tavro::ThreadOptions{kThreadStack});
    if (!portal) {
        // Released here: the cancel signal (completed), the outcome queue, the device.
        return std::unexpected(
            ScreenShareError::capture(fmt::format("portal thread failed: {}", portal.error())));
    }
    portal->detach();

    auto [events_tx, events_rx] = tavro::channel<ShareEvent>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::expected<tavro::JoinHandle, std::string> capture_thread = std::unexpected(std::string());
    if (auto refused = take_capture_thread_refusal()) {
        capture_thread = std::unexpected(std::move(*refused));
    } else {
        // The tuple holds a unique_ptr and so cannot be copied; behind a shared_ptr it leaves the
        // lambda copyable. The lambda moves the parts out, so it must run no more than once. The
        // stop flag is copied in, since PortalFrameSource needs it too.
        auto inputs = std::make_shared<
            std::tuple<tavro::Receiver<PortalOutcome>, tavro::Sender<ShareEvent>,
                       std::unique_ptr<ShareDevices>, ShareEncoderConfig, ShareHandle>>(
            std::move(outcome_rx), std::move(events_tx), make_share_devices(std::move(device)),
            config, stop);
        capture_thread = tavro::spawn_thread(
            "tavro-screen-share-pw",
            [inputs] {
                auto& [p, e, d, c, s] = *inputs;
                pipewire_thread_main(std::move(p), std::move(e), std::move(d), c, std::move(s));
            },
            tavro::ThreadOptions{kThreadStack});
    }
    if (!capture_thread) {
        // Released in this order: the stop flag, the event queue, the cancel signal (which
        // completes it: the portal thread ends once its conversation is over).
        stop.reset();
        { auto gone = std::move(events_rx); }
        { auto gone = std::move(cancel_tx); }
        return std::unexpected(ScreenShareError::capture(
            fmt::format("capture thread failed: {}", capture_thread.error())));
    }
    // Neither thread is joined: they own their inputs and share no locals of this function. The
    // source is returned while the user may still be choosing, so its first reads can time out.
    capture_thread->detach();
    return std::make_unique<PortalFrameSource>(std::move(events_rx), std::move(stop),
                                               std::move(cancel_tx));
}

std::expected<ShareHandle, ScreenShareError> start_screen_share(const std::string& source_id,
                                                                ShareUplink uplink) {
    const ShareEncoderConfig config{30, 8'000'000, 60};
    auto source = open_share_pipeline(source_id, config);
    if (!source) {
        ShareUplink released = std::move(uplink);
        return std::unexpected(source.error());
    }
    return spawn_share_sender(std::move(*source), std::move(uplink));
}

}  // namespace sylde

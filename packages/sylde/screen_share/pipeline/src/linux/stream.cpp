/*
 * Turns the portal's PipeWire node into encoded share events on one thread. run_pipewire_stream
 * waits for the portal's outcome; stream_until_done then connects a stream and runs the main loop,
 * whose callbacks settle a format with its GPU state and after that encode the buffers. The
 * callbacks share one ShareStreamState without a lock, because the loop calls them on the thread
 * that runs it. The loop ends on a final event, on the stop flag or when the receiver has gone.
 * Setup failures are returned instead, and run_pipewire_stream sends them once the PipeWire
 * objects are released.
 */
#include "sylde/screen_share/pipeline/stream.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

// SPA's pod and buffer macros are GNU statement expressions; clang's pedantic mode names them.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression-from-macro-expansion"
#endif

namespace sylde {

namespace {

constexpr const char* kRefused = "PipeWire offered a format we cannot encode";
constexpr std::size_t kPodLimit = 64 * 1024;

std::string os_error_text(int error) {
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

// The pointer is weak so that callback data does not keep the loop alive; a loop that is already
// gone is left alone.
void quit_loop(const std::weak_ptr<pw_main_loop>& weak) {
    if (auto loop = weak.lock()) pw_main_loop_quit(loop.get());
}

// The x and A variants have the same byte layout and differ only in whether the fourth byte means
// anything, so both map to one texture format. Other formats give nullopt, which ends the share.
std::optional<ShareTextureFormat> texture_for(std::uint32_t spa_format) {
    switch (spa_format) {
        case SPA_VIDEO_FORMAT_RGBx:
        case SPA_VIDEO_FORMAT_RGBA:
            return ShareTextureFormat::Rgba8Unorm;
        case SPA_VIDEO_FORMAT_BGRx:
        case SPA_VIDEO_FORMAT_BGRA:
            return ShareTextureFormat::Bgra8Unorm;
        default:
            return std::nullopt;
    }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ScreenShareError> build_share_enum_format(
    std::uint32_t fps) {
    const spa_rectangle size_default{1920, 1080};
    const spa_rectangle size_min{2, 2};
    const spa_rectangle size_max{8192, 8192};
    const spa_fraction rate_default{fps, 1};
    const spa_fraction rate_min{0, 1};
    const spa_fraction rate_max{fps, 1};
    // The builder goes on counting its offset past the end of the buffer without writing there, so
    // an offset above capacity shows that the result is incomplete. The attempt is then repeated
    // from scratch at 512, 1024 and so on, up to 65536 bytes.
    for (std::size_t capacity = 256; capacity <= kPodLimit; capacity *= 2) {
        std::vector<std::uint8_t> bytes(capacity);
        spa_pod_builder b{};
        spa_pod_builder_init(&b, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        spa_pod_frame f{};
        spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
        spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
        spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
        spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
        spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);

        spa_pod_frame choice{};
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
        spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
        // In an Enum choice the first value is the default and the alternatives follow, which is
        // why BGRx is listed twice: once as the preference and once as a permitted value.
        for (std::uint32_t id :
             {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
              SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA})
            spa_pod_builder_id(&b, id);
        spa_pod_builder_pop(&b, &choice);

        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
        spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
        // A Range choice is read by position: default, minimum, maximum. Another order would still
        // build, but would offer different limits.
        for (const spa_rectangle* r : {&size_default, &size_min, &size_max})
            spa_pod_builder_rectangle(&b, r->width, r->height);
        spa_pod_builder_pop(&b, &choice);

        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
        spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
        // With fps 30 this offers 0/1 to 30/1 and prefers 30/1. The minimum of 0/1 admits sources
        // with a variable rate, such as a desktop that sends a frame when something changes.
        for (const spa_fraction* r : {&rate_default, &rate_min, &rate_max})
            spa_pod_builder_fraction(&b, r->num, r->denom);
        spa_pod_builder_pop(&b, &choice);
        spa_pod_builder_pop(&b, &f);

        if (b.state.offset > capacity) continue;  // did not fit: again, larger
        bytes.resize(b.state.offset);
        return bytes;
    }
    return std::unexpected(ScreenShareError::capture(
        fmt::format("format negotiation failed: {}",
                    fmt::format("the formats need more than {} bytes", kPodLimit))));
}

void report_share_event(ShareStreamState& state, ShareEvent event) {
    // The loop ends only after the events of its current turn: a failed link is often
    // followed there by the stream's own end, which must not end the share a second time.
    if (state.ended) return;
    state.ended = true;
    (void)state.events.send(std::move(event));
    quit_loop(state.main_loop);
}

void on_share_format(ShareStreamState& state, std::uint32_t id, const spa_pod* param) {
    // A null param means that the format was cleared. The GPU state is kept in case the same
    // format comes back.
    if (id != SPA_PARAM_Format || !param) return;
    std::uint32_t media_type = 0;
    std::uint32_t media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 ||
        media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) {
        report_share_event(state, ShareEvent{ShareEvent::Failed{kRefused}});
        return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) {
        report_share_event(state, ShareEvent{ShareEvent::Failed{kRefused}});
        return;
    }
    const auto texture = texture_for(info.format);
    if (!texture) {
        report_share_event(state, ShareEvent{ShareEvent::Failed{kRefused}});
        return;
    }
    ShareVideoFormat format;
    format.spa_format = info.format;
    format.texture = *texture;
    format.width = info.size.width;
    format.height = info.size.height;
    // PipeWire may announce a format again, and rebuilding the encoder for the same picture would
    // be wasted work. The texture format is compared, not the SPA one, so a change from BGRx to
    // BGRA at the same size also keeps the state.
    if (state.gpu && state.gpu_format && state.gpu_format->width == format.width &&
        state.gpu_format->height == format.height && state.gpu_format->texture == format.texture)
        return;
    // Clearing the lowest bit rounds down to an even number: 1367 becomes 1366, at the cost of the
    // last column. A size of 1 becomes 0 and is refused below, so later code can count on at least
    // 2.
    format.encoded_width = format.width & ~1U;
    format.encoded_height = format.height & ~1U;
    auto fail = [&state](const ScreenShareError& error) {
        report_share_event(state, ShareEvent{ShareEvent::Failed{error.to_string()}});
    };
    if (format.encoded_width == 0) return fail(ScreenShareError::capture("source is too narrow"));
    if (format.encoded_height == 0) return fail(ScreenShareError::capture("source is too short"));
    if (!state.devices)
        return fail(ScreenShareError::capture("no H.264 encode support: no video device"));
    auto gpu = state.devices->create_share_gpu_state(format, state.config);
    if (!gpu) return fail(gpu.error());
    // The old state is given up once its replacement exists. If creation failed, the old one is
    // still there, but the failure has set ended and on_share_frame encodes nothing more.
    state.gpu.reset();
    state.gpu = std::move(*gpu);
    state.gpu_format = format;
}

// An empty result skips the buffer and lets the share go on; a result with an event carries either
// an encoded frame or the failure that ends the share. The caller keeps ownership of the buffer
// and must give it back in all these cases.
ShareBufferResult process_share_buffer(ShareStreamState& state, const spa_buffer* buffer) {
    if (!state.gpu || !state.gpu_format || !buffer || buffer->n_datas == 0 || !buffer->datas)
        return {};
    const spa_data& d = buffer->datas[0];
    if (d.type != SPA_DATA_MemPtr && d.type != SPA_DATA_MemFd)
        return {ShareEvent{ShareEvent::Failed{
            ScreenShareError::capture("PipeWire delivered a buffer we cannot map").to_string()}}};
    // A chunk without content is skipped, not treated as a failure, and does not count towards the
    // key frame interval. The offset test comes before the pointer arithmetic on d.data.
    if (!d.chunk || d.chunk->stride <= 0 || d.chunk->size == 0 || !d.data ||
        d.maxsize < d.chunk->offset)
        return {};
    const ShareVideoFormat& format = *state.gpu_format;
    // Widened to 64 bits before the sums: in 32 bits an offset of 4294967295 plus a size of 1
    // would wrap to 0 and pass the bounds test.
    const std::uint64_t offset = d.chunk->offset;
    const std::uint64_t size = d.chunk->size;
    const std::uint64_t stride = static_cast<std::uint64_t>(d.chunk->stride);
    const std::uint64_t row = std::uint64_t{4} * format.encoded_width;
    // The last row needs its pixels but not its padding. For 1920x1080 with a stride of 8192, a
    // row is 7680 bytes and needed is 1079 * 8192 + 7680 = 8846848, which is 512 less than 1080
    // full strides. The height is at least 2 here, so the subtraction cannot wrap.
    const std::uint64_t needed = (std::uint64_t{format.encoded_height} - 1) * stride + row;
    // The frame is the chunk's bytes alone, and they lie inside the mapped block.
    if (offset + size > d.maxsize || stride < row || size < needed)
        return {ShareEvent{ShareEvent::Failed{
            ScreenShareError::capture("PipeWire delivered a short frame").to_string()}}};

    // The time is taken when the buffer is handled and counts from the creation of the stream's
    // state, not from a clock the buffer carries. The steady clock keeps it from jumping when the
    // system time is set.
    const auto elapsed = std::chrono::steady_clock::now() - state.start;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    const std::uint64_t capture_ns = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
    state.frame_count += 1;
    // An interval of 0 is raised to 1, which avoids a division by zero and makes all frames key
    // frames. With an interval of 60, frames 1, 61 and 121 are forced, so the first frame can be
    // decoded without an earlier one.
    const std::uint64_t interval = std::max<std::uint32_t>(state.config.keyframe_interval, 1);
    const bool force_key_frame = (state.frame_count - 1) % interval == 0;

    ShareFrame frame;
    // A view into PipeWire's mapped memory, not a copy. It holds good until on_share_frame queues
    // the buffer again, so nothing may keep it beyond the encode call.
    frame.bytes = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(d.data) + offset,
                                                static_cast<std::size_t>(size));
    frame.stride = static_cast<std::uint32_t>(stride);
    frame.capture_ns = capture_ns;
    frame.force_key_frame = force_key_frame;
    auto encoded = state.gpu->encode_share_frame(frame);
    if (!encoded) return {ShareEvent{ShareEvent::Failed{encoded.error().to_string()}}};
    // The event's timestamp is signed, so the unsigned value is capped at the largest signed one
    // before the cast and cannot turn negative.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return {ShareEvent{ShareEvent::Frame{
        EncodedFrame{std::move(*encoded), static_cast<std::int64_t>(std::min(capture_ns, kMax))}}}};
}

void on_share_frame(pw_stream* stream, ShareStreamState& state) {
    // Checked before a buffer is taken, so none is left unreturned on this path. Callbacks may
    // still run between the request to quit and the loop's end, and ended keeps them from encoding
    // after the final event.
    if (state.ended || (state.stop && state.stop->load())) {
        quit_loop(state.main_loop);
        return;
    }
    pw_buffer* b = pw_stream_dequeue_buffer(stream);
    if (!b) return;
    ShareBufferResult result = process_share_buffer(state, b->buffer);
    // Given back before the result is looked at, so failures return it too; otherwise the stream
    // would run out of buffers. It cannot happen earlier, because the encode call reads from this
    // memory.
    pw_stream_queue_buffer(stream, b);
    if (!result.event) return;
    if (std::holds_alternative<ShareEvent::Frame>(result.event->event)) {
        // The sender has gone: the share is over, nothing to report.
        if (!state.events.send(std::move(*result.event))) quit_loop(state.main_loop);
        return;
    }
    report_share_event(state, std::move(*result.event));
}

void on_share_stream_state(ShareStreamState& state, int old_state, int new_state,
                           const char* error) {
    // A disconnect that carries an error text is a failure like the error state itself. The test
    // stands before the plain disconnect below, which would otherwise report a failed stream as a
    // normal end.
    if (new_state == PW_STREAM_STATE_ERROR ||
        (new_state == PW_STREAM_STATE_UNCONNECTED && error != nullptr)) {
        report_share_event(
            state,
            ShareEvent{ShareEvent::Failed{fmt::format("PipeWire stream: {}", error ? error : "")}});
        return;
    }
    // Without an error, a disconnect counts as the end of the share only if the stream had got as
    // far as paused or streaming. For example, streaming to unconnected reports Ended.
    if (new_state == PW_STREAM_STATE_UNCONNECTED &&
        (old_state == PW_STREAM_STATE_PAUSED || old_state == PW_STREAM_STATE_STREAMING))
        report_share_event(state, ShareEvent{ShareEvent::Ended{}});
}

namespace {

// The object behind the void pointer of the stream callbacks. PipeWire keeps its address, so it
// lives on the heap and must stay there until the hook is removed.
struct ListenerData {
    ShareStreamState state;
    pw_stream* stream = nullptr;
};

void glue_state(void* data, pw_stream_state old_state, pw_stream_state new_state,
                const char* error) {
    if (!data) return;
    on_share_stream_state(static_cast<ListenerData*>(data)->state, old_state, new_state, error);
}

void glue_param(void* data, std::uint32_t id, const spa_pod* param) {
    if (!data) return;
    on_share_format(static_cast<ListenerData*>(data)->state, id, param);
}

void glue_process(void* data) {
    if (!data) return;
    auto* d = static_cast<ListenerData*>(data);
    on_share_frame(d->stream, d->state);
}

pw_stream_events make_events() {
    pw_stream_events e{};
    e.version = 2;
    e.state_changed = glue_state;
    e.param_changed = glue_param;
    e.process = glue_process;
    return e;
}

// PipeWire keeps a pointer to this table and does not copy it, so it has to outlive the listeners;
// the same is true of the link and registry tables.
const pw_stream_events kStreamEvents = make_events();

struct TimerData {
    ShareHandle stop;
    std::weak_ptr<pw_main_loop> main_loop;
};

// Covers the case in which no frames arrive: on_share_frame also checks the flag, but it is not
// called while the source is idle.
void on_share_stop_timer(void* data, std::uint64_t) {
    auto* t = static_cast<TimerData*>(data);
    if (t->stop && t->stop->load()) quit_loop(t->main_loop);
}

std::once_flag pw_once;

// Links into the share's node, watched for the error state: PipeWire fails a link
// whose ends have no format in common without telling the stream, which would
// otherwise wait for frames that never come.
struct LinkWatch {
    pw_proxy* proxy = nullptr;
    spa_hook hook{};
};

struct LinkWatcher {
    pw_stream* stream = nullptr;
    pw_registry* registry = nullptr;
    spa_hook registry_hook{};
    ShareStreamState* state = nullptr;
    // Held by pointer because the hook inside a LinkWatch is a node of PipeWire's listener list.
    // Its address must not change when this vector grows.
    std::vector<std::unique_ptr<LinkWatch>> links;
    bool reported = false;

    // Hooks come off before their proxies are destroyed, since a hook is linked into a list that
    // belongs to the proxy. A registry that was obtained has its listener too, so its hook can be
    // removed without a further test.
    ~LinkWatcher() {
        for (auto& l : links) {
            spa_hook_remove(&l->hook);
            pw_proxy_destroy(l->proxy);
        }
        if (registry) {
            spa_hook_remove(&registry_hook);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        }
    }
};

void on_link_info(void* data, const pw_link_info* info) {
    auto* w = static_cast<LinkWatcher*>(data);
    // Link info arrives on ordinary changes as well, so only the error state matters. The first
    // failed link is reported; later ones are ignored.
    if (!info || info->state != PW_LINK_STATE_ERROR || w->reported) return;
    w->reported = true;
    report_share_event(*w->state, ShareEvent{ShareEvent::Failed{fmt::format(
                                      "PipeWire stream: {}", info->error ? info->error : "")}});
}

pw_link_events make_link_events() {
    pw_link_events e{};
    e.version = PW_VERSION_LINK_EVENTS;
    e.info = on_link_info;
    return e;
}
const pw_link_events kLinkEvents = make_link_events();

void on_global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
               const spa_dict* props) {
    auto* w = static_cast<LinkWatcher*>(data);
    if (!type || std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0 || !props) return;
    const char* input = spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE);
    const std::uint32_t node = pw_stream_get_node_id(w->stream);
    // The property holds the node id as decimal text, so the stream's own id is turned into text
    // to compare: node 57 matches "57". This leaves out links of other streams, and the stream is
    // the input end because it receives the frames.
    if (!input || node == SPA_ID_INVALID || std::to_string(node) != input) return;
    auto* proxy = static_cast<pw_proxy*>(
        pw_registry_bind(w->registry, id, PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, 0));
    if (!proxy) return;
    auto watch = std::make_unique<LinkWatch>();
    watch->proxy = proxy;
    // The callback gets the watcher and not the single link, since it needs the shared state and
    // the reported flag. The hook already sits at its final address, because watch is on the heap.
    pw_link_add_listener(reinterpret_cast<pw_link*>(proxy), &watch->hook, &kLinkEvents, w);
    w->links.push_back(std::move(watch));
}

pw_registry_events make_registry_events() {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = on_global;
    return e;
}
const pw_registry_events kRegistryEvents = make_registry_events();

// The PipeWire objects of one stream, released in this order: timer, listener (with
// the callback state), stream, core, context, main loop.
struct StreamObjects {
    std::shared_ptr<pw_main_loop> loop;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook hook{};
    std::unique_ptr<ListenerData> listener;
    spa_source* timer = nullptr;
    std::unique_ptr<TimerData> timer_data;
    std::unique_ptr<LinkWatcher> links;

    ~StreamObjects() {
        if (timer) pw_loop_destroy_source(pw_main_loop_get_loop(loop.get()), timer);
        timer_data.reset();
        // Before the listener and the core: the watcher points into the listener's state, and its
        // proxies belong to the core's connection.
        links.reset();
        // Destroying the stream can change its state once more. With the hook removed first, that
        // change neither reaches the freed callback data nor is reported as the end of the share.
        if (listener) spa_hook_remove(&hook);
        listener.reset();
        if (stream) pw_stream_destroy(stream);
        if (core) pw_core_disconnect(core);
        if (context) pw_context_destroy(context);
        loop.reset();
    }
};

// Fills pw step by step and returns early on failure. The caller owns pw, and its destructor
// releases whatever had been made by then. A nullopt means that the loop ran, in which case the
// callbacks have already sent any final event.
std::optional<ScreenShareError> stream_until_done(StreamObjects& pw, PortalStream portal,
                                                  tavro::Sender<ShareEvent>& events,
                                                  std::unique_ptr<ShareDevices>& devices,
                                                  const ShareEncoderConfig& config,
                                                  const ShareHandle& stop) {
    std::call_once(pw_once, [] { pw_init(nullptr, nullptr); });
    pw_main_loop* raw_loop = pw_main_loop_new(nullptr);
    if (!raw_loop) return ScreenShareError::capture("PipeWire loop failed: Creation failed");
    pw.loop = std::shared_ptr<pw_main_loop>(raw_loop, pw_main_loop_destroy);
    pw_loop* loop = pw_main_loop_get_loop(raw_loop);
    pw.context = pw_context_new(loop, nullptr, 0);
    if (!pw.context) return ScreenShareError::capture("PipeWire context failed: Creation failed");
    // From here on the descriptor is PipeWire's, also when the connect fails.
    pw.core = pw_context_connect_fd(pw.context, portal.pipewire_fd.take(), nullptr, 0);
    if (!pw.core) return ScreenShareError::capture("PipeWire connect failed: Creation failed");
    pw_properties* props = pw_properties_new(nullptr, nullptr);
    pw_properties_set(props, "media.type", "Video");
    pw_properties_set(props, "media.category", "Capture");
    pw_properties_set(props, "media.role", "Screen");
    // The stream takes over the properties, so they are not freed here.
    pw.stream = pw_stream_new(pw.core, "tavro-share", props);
    if (!pw.stream) return ScreenShareError::capture("PipeWire stream failed: Creation failed");

    // The devices move into the callback state, where on_share_format uses them to make the GPU
    // state. The time stored here is the zero point of the frames' timestamps.
    pw.listener = std::make_unique<ListenerData>(ListenerData{
        ShareStreamState{events, nullptr, std::nullopt, std::chrono::steady_clock::now(),
                         std::move(devices), stop, pw.loop, 0, config},
        pw.stream});
    pw_stream_add_listener(pw.stream, &pw.hook, &kStreamEvents, pw.listener.get());

    pw.timer_data = std::make_unique<TimerData>(TimerData{stop, pw.loop});
    pw.timer = pw_loop_add_timer(loop, on_share_stop_timer, pw.timer_data.get());
    // 200 ms, used both for the first expiry and as the period. It bounds how long an idle stream
    // takes to notice the stop flag, apart from the time a running callback needs.
    timespec period{0, 200'000'000};
    const int armed = pw_loop_update_timer(loop, pw.timer, &period, &period, false);
    if (armed < 0)
        return ScreenShareError::capture(
            fmt::format("PipeWire timer failed: {}", os_error_text(-armed)));

    auto pod = build_share_enum_format(config.fps);
    if (!pod) return pod.error();
    // The pointer handed to PipeWire is read by the size in the pod's own header, so the bytes
    // must cover it. A body of 20 bytes is padded to 24 and with the 8 byte header needs 32. The
    // first test makes sure that there is a header to read.
    if (pod->size() < sizeof(spa_pod) ||
        pod->size() < sizeof(spa_pod) +
                          SPA_ROUND_UP_N(reinterpret_cast<const spa_pod*>(pod->data())->size, 8))
        return ScreenShareError::capture("could not describe the formats we accept");
    const spa_pod* params[1] = {reinterpret_cast<const spa_pod*>(pod->data())};
    // MAP_BUFFERS makes PipeWire map the memory, without which a MemFd buffer would have no data
    // pointer and be skipped. DONT_RECONNECT keeps the stream from being attached to another
    // source when the shared one goes away.
    const auto flags = static_cast<pw_stream_flags>(
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_DONT_RECONNECT);
    const int connected =
        pw_stream_connect(pw.stream, SPA_DIRECTION_INPUT, portal.node_id, flags, params, 1);
    if (connected < 0)
        return ScreenShareError::capture(
            fmt::format("PipeWire stream refused: {}", os_error_text(-connected)));
    pw.links = std::make_unique<LinkWatcher>();
    pw.links->stream = pw.stream;
    pw.links->state = &pw.listener->state;
    pw.links->registry = pw_core_get_registry(pw.core, PW_VERSION_REGISTRY, 0);
    // Events are delivered when the loop runs, so links announced from the connection's start are
    // still seen. Without a registry the share goes on, but failed links are then not watched.
    if (pw.links->registry)
        pw_registry_add_listener(pw.links->registry, &pw.links->registry_hook, &kRegistryEvents,
                                 pw.links.get());
    // Blocks for the whole share. The callbacks run inside this call, so pod, the local parameters
    // and pw stay alive around them.
    pw_main_loop_run(raw_loop);
    return std::nullopt;
}

}  // namespace

void run_pipewire_stream(tavro::Receiver<PortalOutcome> portal, tavro::Sender<ShareEvent> events,
                         std::unique_ptr<ShareDevices> devices, ShareEncoderConfig config,
                         ShareHandle stop) {
    std::optional<ScreenShareError> failure;
    // Blocks while the user is choosing. If the share is released meanwhile, the portal thread
    // ends without an answer, its sender goes and recv returns empty, so this thread does not
    // hang. The failure sent below then finds no receiver and is dropped.
    std::optional<PortalOutcome> outcome = portal.recv();
    if (!outcome) {
        failure = ScreenShareError::capture("the portal never answered");
    } else if (auto* error = std::get_if<ScreenShareError>(&outcome->value)) {
        failure = std::move(*error);
    } else {
        // Scoped so that the stream and its connection are gone before a failure is sent: a
        // receiver that sees the event no longer has a half-open stream behind it.
        StreamObjects pw;
        failure = stream_until_done(pw, std::move(std::get<PortalStream>(outcome->value)), events,
                                    devices, config, stop);
    }
    // Covers failures from before the loop ran: the portal's own error, a missing answer or a
    // setup step. Failures during the loop were sent by report_share_event and leave this empty,
    // so they are not sent twice.
    if (failure) (void)events.send(ShareEvent{ShareEvent::Failed{failure->to_string()}});
}

}  // namespace sylde

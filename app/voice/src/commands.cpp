// The call and screen-share commands, the state query and the device and capture-source
// lists: each turns its arguments into one controller command, or answers from the
// audio host and the screen share, without ever waiting on the main thread.

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "base/channel_async.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/runtime.hpp"
#include "base/runtime_asio.hpp"
#include "base/try.hpp"
#include "sylde/screen_share/share.hpp"
#include "sylde/signaling/signaling.hpp"

#include "tavro/blocking.hpp"
#include "tavro/voice/commands.hpp"
#include "tavro/voice/overlay.hpp"
#include "tavro/voice/overlay_window.hpp"

namespace tavro::voice {

namespace {

// Most rows registered here only queue a command on the controller and report whether the send
// worked, while the rows that must wait for an answer run as coroutines. A state query carries the
// sending half of a one-shot inside its command and awaits the other half, and the muting of an
// ended page reuses that query. Device enumeration and previews go to the blocking pool and come
// back as nested results, one layer for the job and one for the work. Frames of a watched share
// flow the other way, through a sink that owns the page's channel. The last three functions act
// for the application itself and do nothing when no controller handle is managed.
constexpr std::string_view kCommandsLog = "tavro_desktop_lib::voice::commands";

using sylde::ControllerCommand;
using sylde::ControllerHandle;
using sylde::ScreenCommand;
using Handle = std::shared_ptr<ControllerHandle>;
using Queued = std::expected<void, CommandError>;

// The answer of a queued command: null, or the send's failure.
Queued queued(std::expected<void, sylde::VoiceError> sent) {
    // Success says only that the handle took the command; nothing here waits for the controller to
    // carry it out.
    if (!sent) return std::unexpected(CommandError::from_voice(std::move(sent.error())));
    return {};
}

// Runs fn on the blocking pool; the result comes through the one-shot, or the failure of
// the job itself (a throw or a panic) as its text.
Json capture_sources_json(const std::vector<sylde::CaptureSource>& sources) {
    // Starting from an explicit array makes an empty source list come out as [].
    Json out = Json::array();
    for (const auto& s : sources)
        out.push_back(Json{{"id", s.id}, {"name", s.name}, {"isDisplay", s.is_display}});
    return out;
}

// The shared pointer is taken by value so that this coroutine's frame keeps the handle alive
// across the await; voice_controller_request holds only a reference to it.
Task<std::expected<Json, CommandError>> get_state(Handle handle) {
    auto snapshot = co_await voice_controller_request(*handle);
    if (!snapshot) co_return std::unexpected(CommandError::from_voice(std::move(snapshot.error())));
    co_return voice::voice_snapshot_json(*snapshot);
}

Task<std::expected<Json, CommandError>> list_devices() {
    using Lists = std::expected<sylde::DeviceLists, sylde::VoiceError>;
    auto job = on_blocking_pool<Lists>([] { return enumerate_audio_devices_task(); });
    auto done = co_await finished(job);
    // Two layers can fail: done is without a value when the job itself broke off, and *done when
    // the enumeration ran and reported an error. The outer one has to be tested first, because
    // *done may be read only when done holds a value.
    if (!done)
        co_return std::unexpected(
            CommandError::internal("device enumeration task failed: " + done.error()));
    if (!*done) co_return std::unexpected(CommandError::from_voice(std::move(done->error())));
    co_return device_lists_json(**done);
}

// No source on this platform has a preview; the step takes its arguments and answers none.
std::expected<std::optional<Json>, sylde::ScreenShareError> capture_source_preview(
    const std::string& source_id, std::uint32_t max_side) {
    (void)source_id;
    (void)max_side;
    // An empty optional inside a success: the caller gets an answer without a preview, not an
    // error.
    return std::optional<Json>{};
}

Task<std::expected<std::optional<Json>, CommandError>> preview(std::string source_id,
                                                               std::uint32_t max_side) {
    using Preview = std::expected<std::optional<Json>, sylde::ScreenShareError>;
    // The job captures copies of both arguments, so the pool's thread never reads from this
    // coroutine's frame.
    auto job = on_blocking_pool<Preview>(
        [source_id, max_side] { return capture_source_preview(source_id, max_side); });
    auto done = co_await finished(job);
    if (!done)
        co_return std::unexpected(CommandError::internal("preview task failed: " + done.error()));
    if (!*done) co_return std::unexpected(CommandError::from_screen(std::move(done->error())));
    co_return std::move(**done);
}

}  // namespace

// Answers true for a sent frame and also for one that was too large, since a later, smaller frame
// can still get through. Any other channel error is taken to mean that the page is gone and
// answers false.
bool ChannelFrameSink::send(std::span<const std::uint8_t> frame) {
    auto sent = channel_.send_bytes(frame);
    if (sent) return true;
    if (sent.error().kind == desktop::ChannelError::Kind::TooLarge) {
        // exchange hands back the old value, so the first oversized frame finds false and logs,
        // and later ones find true and stay silent: a hundred such frames give one line.
        if (!warned_.exchange(true))
            TAVRO_WARN(kCommandsLog, "watched screen share frame dropped: {}",
                       sent.error().message);
        return true;
    }
    // This flag is separate from warned_, so an earlier warning about a large frame does not
    // swallow the message about the end.
    if (!ended_.exchange(true))
        TAVRO_WARN(kCommandsLog, "watched screen share ended: its page is gone");
    return false;
}

// The returned function captures a shared pointer, so its copies use one channel and one pair of
// warning flags, and the sink lives until the last copy is gone.
sylde::FrameSink owned_frame_sink(desktop::Channel channel) {
    auto sink = std::make_shared<ChannelFrameSink>(std::move(channel));
    return [sink](std::span<const std::uint8_t> frame) { return sink->send(frame); };
}

sylde::SharedFrameSink shared_frame_sink(desktop::Channel channel) {
    return std::make_shared<sylde::FrameSink>(owned_frame_sink(std::move(channel)));
}

// The handle is held by reference, so the caller must keep it alive until the command is sent.
// Both callers here do so by owning the handle, or a shared pointer to it, in their own frame
// while they await.
Task<std::expected<sylde::VoiceSnapshot, sylde::VoiceError>> voice_controller_request(
    const ControllerHandle& handle) {
    auto [tx, rx] = oneshot<sylde::VoiceSnapshot>();
    if (auto sent = handle.send(ControllerCommand{ControllerCommand::GetState{std::move(tx)}});
        !sent)
        co_return std::unexpected(std::move(sent.error()));
    auto snapshot = co_await async_recv(rx);
    // Nothing received means that the sending half went away without answering. Turning that into
    // an error leaves the caller with two outcomes only, a snapshot or a VoiceError.
    if (!snapshot) co_return std::unexpected(sylde::VoiceError::internal("voice controller gone"));
    co_return std::move(*snapshot);
}

// Devices without a direction mark serve both ways.
static bool accepts_input(sylde::DeviceDirection d) {
    // Testing for "not Output" instead of "is Input" is what lets an unmarked device through. It
    // passes accepts_output as well, so it can appear in both lists.
    return d != sylde::DeviceDirection::Output;
}
static bool accepts_output(sylde::DeviceDirection d) {
    return d != sylde::DeviceDirection::Input;
}

std::expected<sylde::DeviceLists, sylde::VoiceError> enumerate_audio_devices_task() {
    auto host = platform::audio::current_host();
    std::optional<std::string> default_input, default_output;
    // A missing default device is no failure: the optional stays empty and the enumeration goes
    // on.
    if (auto d = host->default_input_device()) default_input = (*d)->name();
    if (auto d = host->default_output_device()) default_output = (*d)->name();
    auto walk = [&](bool (*accept)(sylde::DeviceDirection), const std::optional<std::string>& def,
                    std::string_view what)
        -> std::expected<std::vector<sylde::AudioDeviceView>, sylde::VoiceError> {
        // The devices are fetched anew for each direction, because the walk moves their handles
        // into its listing and the next walk could not use them again.
        auto all = host->devices();
        if (!all)
            return std::unexpected(
                sylde::VoiceError::device(std::string(what) + all.error().text()));
        sylde::DeviceListing listing;
        for (auto& h : *all) listing.devices.push_back(sylde::make_audio_device(std::move(h)));
        listing.accept = accept;
        listing.default_id = def;
        std::vector<sylde::AudioDeviceView> views;
        while (auto v = sylde::list_devices_next(listing)) views.push_back(std::move(*v));
        return views;
    };
    sylde::DeviceLists lists;
    // Either direction failing fails the whole call. If the inputs are listed and the outputs then
    // fail, the inputs are discarded and the error text starts with "output enumeration: ".
    TAVRO_TRY(auto inputs, walk(accepts_input, default_input, "input enumeration: "));
    TAVRO_TRY(auto outputs, walk(accepts_output, default_output, "output enumeration: "));
    lists.inputs = std::move(inputs);
    lists.outputs = std::move(outputs);
    return lists;
}

Json device_lists_json(const sylde::DeviceLists& lists) {
    auto views = [](const std::vector<sylde::AudioDeviceView>& list) {
        Json out = Json::array();
        for (const auto& d : list)
            out.push_back(Json{{"id", d.id}, {"label", d.label}, {"isDefault", d.is_default}});
        return out;
    };
    Json out = Json::object();
    out["inputs"] = views(lists.inputs);
    out["outputs"] = views(lists.outputs);
    return out;
}

// The descriptors after each handler match its parameters by position, so both sides must change
// together. In voice_join, swapping the two Text descriptors would still compile but would hand
// the token over as the gateway URL.
void add_voice_commands(std::vector<CommandSpec>& t) {
    using desktop::Channel;
    const arg::State<ControllerHandle> handle{"state"};

    t.push_back(command(
        "voice_join", Runs::Main,
        [](Handle h, Uuid room, std::string gateway_url, std::string token) {
            // Join takes its values in another order than the handler does: URL and token first,
            // the room last.
            return queued(h->send(ControllerCommand{
                ControllerCommand::Join{std::move(gateway_url), std::move(token), room}}));
        },
        handle, arg::Uuid{"roomId"}, arg::Text{"gatewayUrl"}, arg::Text{"token"}));
    t.push_back(command(
        "voice_leave", Runs::Main,
        [](Handle h) { return queued(h->send(ControllerCommand{ControllerCommand::Leave{}})); },
        handle));
    t.push_back(command(
        "voice_set_mute", Runs::Main,
        [](Handle h, bool muted) {
            return queued(h->send(ControllerCommand{ControllerCommand::SetMute{muted}}));
        },
        handle, arg::Flag{"muted"}));
    t.push_back(command(
        "voice_set_input_device", Runs::Main,
        [](Handle h, std::optional<std::string> id) {
            // An absent device id is passed on as an empty optional, not refused here.
            return queued(
                h->send(ControllerCommand{ControllerCommand::SetInputDevice{std::move(id)}}));
        },
        handle, arg::OptionalText{"deviceId"}));
    t.push_back(command(
        "voice_set_output_device", Runs::Main,
        [](Handle h, std::optional<std::string> id) {
            return queued(
                h->send(ControllerCommand{ControllerCommand::SetOutputDevice{std::move(id)}}));
        },
        handle, arg::OptionalText{"deviceId"}));
    t.push_back(command(
        "voice_set_spatial_audio", Runs::Main,
        [](Handle h, bool enabled) {
            return queued(h->send(ControllerCommand{ControllerCommand::SetSpatialAudio{enabled}}));
        },
        handle, arg::Flag{"enabled"}));
    t.push_back(command(
        "voice_set_person_volume", Runs::Main,
        [](Handle h, Uuid user, float volume) {
            return queued(
                h->send(ControllerCommand{ControllerCommand::SetPersonVolume{user, volume}}));
        },
        handle, arg::Uuid{"userId"}, arg::Float{"volume"}));
    t.push_back(command(
        "voice_set_person_muted", Runs::Main,
        [](Handle h, Uuid user, bool muted) {
            return queued(
                h->send(ControllerCommand{ControllerCommand::SetPersonMuted{user, muted}}));
        },
        handle, arg::Uuid{"userId"}, arg::Flag{"muted"}));
    t.push_back(command(
        "voice_screen_share_start", Runs::Main,
        [](Handle h, std::string source_id) {
            return queued(h->send(
                ControllerCommand{ControllerCommand::Screen{ScreenCommand{ScreenCommand::Start{
                    sylde::ShareSource{sylde::ShareSource::Portal{std::move(source_id)}}}}}}));
        },
        handle, arg::Text{"sourceId"}));
    t.push_back(command(
        "voice_screen_share_stop", Runs::Main,
        [](Handle h) {
            return queued(h->send(ControllerCommand{
                ControllerCommand::Screen{ScreenCommand{ScreenCommand::Stop{}}}}));
        },
        handle));
    t.push_back(command(
        "voice_watch_screen_share", Runs::Main,
        [](Handle h, Uuid producer, Channel frames) {
            // The row answers once the command is queued; frames come later, through the channel
            // that the sink now owns.
            return queued(h->send(ControllerCommand{ControllerCommand::Screen{ScreenCommand{
                ScreenCommand::Watch{producer, owned_frame_sink(std::move(frames))}}}}));
        },
        handle, arg::Uuid{"producerId"}, arg::Channel{"frames"}));
    t.push_back(command(
        "voice_unwatch_screen_share", Runs::Main,
        [](Handle h, Uuid producer) {
            return queued(h->send(ControllerCommand{
                ControllerCommand::Screen{ScreenCommand{ScreenCommand::Unwatch{producer}}}}));
        },
        handle, arg::Uuid{"producerId"}));
    t.push_back(command(
        "voice_watch_own_share", Runs::Main,
        [](Handle h, Channel frames) {
            return queued(h->send(ControllerCommand{ControllerCommand::Screen{
                ScreenCommand{ScreenCommand::WatchOwn{shared_frame_sink(std::move(frames))}}}}));
        },
        handle, arg::Channel{"frames"}));
    t.push_back(command(
        "voice_unwatch_own_share", Runs::Main,
        [](Handle h) {
            return queued(h->send(ControllerCommand{
                ControllerCommand::Screen{ScreenCommand{ScreenCommand::UnwatchOwn{}}}}));
        },
        handle));

    // Bodies that suspend are registered as tasks. The capture source list is a plain call and
    // runs on the main thread.
    t.push_back(command("voice_get_state", Runs::Task, get_state, handle));
    t.push_back(command("voice_list_devices", Runs::Task, list_devices));
    t.push_back(command("voice_list_capture_sources", Runs::Main,
                        [] { return capture_sources_json(sylde::list_capture_sources()); }));
    t.push_back(command("voice_capture_source_preview", Runs::Task, preview, arg::Text{"sourceId"},
                        arg::U32{"maxSide"}));
    add_overlay_commands(t);
    add_overlay_window_commands(t);
}

namespace {

// Takes the handle by value because the task is spawned and outlives its caller's scope. A failed
// state query ends it silently, as does any state but Connected, so a call still being set up is
// not muted.
Task<> mute_if_in_call(ControllerHandle handle) {
    auto snapshot = co_await voice_controller_request(handle);
    if (!snapshot || snapshot->state != sylde::ConnectionState::Connected) co_return;
    if (auto sent = handle.send(ControllerCommand{ControllerCommand::SetMute{true}}); !sent)
        TAVRO_WARN(kCommandsLog, "the microphone could not be muted: {}", sent.error().to_string());
}

}  // namespace

void mute_for_ended_page(const desktop::App& app) {
    if (auto handle = app.state<ControllerHandle>()) runtime::spawn(mute_if_in_call(*handle));
}

// Unlike the muting, this does not ask for the state first, so it needs no task: the leave is
// already queued when the function returns, unless the send failed, which is only logged.
void leave_for_ended_page(const desktop::App& app) {
    auto handle = app.state<ControllerHandle>();
    if (!handle) return;
    if (auto sent = handle->send(ControllerCommand{ControllerCommand::Leave{}}); !sent)
        TAVRO_WARN(kCommandsLog, "the call could not be left: {}", sent.error().to_string());
}

void leave_call_at_exit(const desktop::App& app, std::chrono::milliseconds limit) {
    auto handle = app.state<ControllerHandle>();
    if (!handle) return;
    // One deadline covers both waits below. With a limit of 2000 ms, an answer that takes 300 ms
    // leaves the writers about 1700 ms, so the two waits share the limit instead of each getting
    // all of it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto [tx, rx] = oneshot<sylde::VoiceSnapshot>();
    // A refused send returns without a warning, as there is then no answer to wait for. The leave
    // has to be queued before the state query, or the answer would prove nothing about it.
    if (!handle->send(ControllerCommand{ControllerCommand::Leave{}})) return;
    if (!handle->send(ControllerCommand{ControllerCommand::GetState{std::move(tx)}})) return;
    // The answer follows the leave: by then LEAVE_ROOM waits in the connection's writer,
    // which sends it and closes.
    const bool left = rx.recv_for(deadline - std::chrono::steady_clock::now()).has_value();
    // When no answer came in time, the short circuit skips the wait for the writers and goes
    // straight to the warning.
    if (!left || !sylde::Signaling::wait_for_writers(deadline))
        TAVRO_WARN(kCommandsLog, "the call was not left cleanly within {} ms", limit.count());
}

}  // namespace tavro::voice

// The voice-note state and its recording and player-control commands.

#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/channel_async.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "base/try.hpp"
#include "sylde/audio/devices.hpp"

#include "tavro/voice/notes.hpp"

namespace tavro::voice {

namespace {

// Records voice notes, keeps the last finished one, caches downloaded notes and steers the player.
// Starting a recording stores an ActiveRecording in the recorder slot; stopping takes it out,
// clears its running flag, waits for the outcome and puts the finished note in the note slot, from
// which its bytes can be fetched. Cancelling ends a recording and also discards the finished note.
// Recorder, note and player each sit behind their own lock, and a poisoned lock is reported as an
// internal error by the commands. The recorder thread is detached, so it is reached only through
// the shared flag and its channel.
constexpr std::string_view kNotesLog = "tavro_desktop_lib::voice::notes";

using sylde::VoiceError;
using Failure = std::unexpected<CommandError>;

Failure internal(std::string text) {
    return Failure(CommandError::internal(std::move(text)));
}

Failure from_voice(VoiceError error) {
    return Failure(CommandError::from_voice(std::move(error)));
}

// Takes the running recording out of its slot (the slot is empty afterwards).
std::expected<ActiveRecording, CommandError> take_recording(VoiceNotes& notes) {
    auto slot = notes.recorder.lock();
    if (slot.poisoned()) return internal("recorder lock poisoned");
    if (!*slot) return internal("no recording is running");
    ActiveRecording taken = std::move(**slot);
    // Moving out of the optional leaves it engaged, so without the reset the next start would
    // still see a running recording.
    slot->reset();
    return taken;
}

// Replaces any earlier note, so at most one finished note exists.
std::expected<void, CommandError> keep_note(VoiceNotes& notes, RecordedNote note) {
    auto slot = notes.note.lock();
    if (slot.poisoned()) return internal("note lock poisoned");
    *slot = std::move(note);
    return {};
}

Json note_summary(const RecordedNote& note) {
    Json waveform = Json::array();
    for (std::uint8_t v : note.waveform) waveform.push_back(v);
    Json out = Json::object();
    out["durationMs"] = note.duration_ms;
    out["waveform"] = std::move(waveform);
    out["sizeBytes"] = note.bytes.size();
    return out;
}

// Asks the recorder to finish and waits, on the blocking pool, for its one outcome.
using StopReply = std::expected<RecordingOutcome, std::string>;

// The closure holds its state through shared pointers, which keeps it copyable even though it
// carries values that are moved in. The reply has two layers of failure: the string reports that
// this job threw, while an error inside RecordingOutcome comes from the recording.
OneShotReceiver<StopReply> finish_on_blocking_pool(ActiveRecording recording) {
    auto [tx, rx] = oneshot<StopReply>();
    auto reply = std::make_shared<decltype(tx)>(std::move(tx));
    auto held = std::make_shared<std::optional<ActiveRecording>>(std::move(recording));
    runtime::spawn_blocking([reply, held] {
        // The flag must be cleared before the receive, which has no time limit and would otherwise
        // wait on a recorder that was never told to stop.
        try {
            (*held)->running->store(false, std::memory_order_seq_cst);
            std::optional<RecordingOutcome> got = (*held)->outcome.recv();
            held->reset();
            // Nothing received means the sender went away without an outcome, which is turned into
            // an ordinary recording error.
            if (!got)
                got.emplace(
                    std::unexpected(VoiceError::internal("recorder thread ended without a note")));
            (void)reply->send(std::move(*got));
        } catch (const PanicUnwind& p) {
            (void)reply->send(std::unexpected(p.info.description()));
        } catch (const std::exception& e) {
            (void)reply->send(std::unexpected(std::string(e.what())));
        }
    });
    // The explicit move is needed because rx is a structured binding, which a plain return would
    // not move.
    return std::move(rx);
}

}  // namespace

// ---- note cache ----

NoteBytes NoteCache::find(std::string_view url) const {
    // The scan runs from the oldest entry, so if a URL was inserted twice the older bytes are
    // returned. A hit does not change the order, so eviction goes by insertion and not by last
    // use.
    for (const auto& e : entries_)
        if (e.url == url) return e.bytes;
    return nullptr;
}

// Evicts from the front until both the entry count and the byte total leave room. With a limit of
// 10 bytes, two entries of 4 and a new one of 5, 8 + 5 is too much, so one entry goes and 4 + 5
// fits.
void NoteCache::insert(std::string url, NoteBytes bytes) {
    const std::size_t size = bytes ? bytes->size() : 0;
    // A note larger than the whole cache is not kept. Checking this first avoids emptying the
    // cache for an entry that could never fit.
    if (size > kNoteCacheMaxBytes) return;
    while (!entries_.empty() &&
           (entries_.size() >= kNoteCacheCapacity || held_bytes_ + size > kNoteCacheMaxBytes))
        (void)note_cache_evict_oldest(*this);
    held_bytes_ += size;
    entries_.push_back(Entry{std::move(url), std::move(bytes)});
}

// Precondition: the cache is not empty, otherwise it panics. The size subtracted follows the same
// rule as in insert, null bytes counting as 0, which keeps held_bytes_ equal to the sum over the
// entries.
NoteCache::Entry note_cache_evict_oldest(NoteCache& cache) {
    if (cache.entries_.empty()) panic("note cache: evicting from an empty cache");
    NoteCache::Entry oldest = std::move(cache.entries_.front());
    cache.entries_.pop_front();
    cache.held_bytes_ -= oldest.bytes ? oldest.bytes->size() : 0;
    return oldest;
}

// Asks a registered player to stop but does not wait for it.
VoiceNotes::~VoiceNotes() {
    auto slot = player.lock();
    if (*slot) (void)(*slot)->commands.send(PlayerCommand{PlayerCommand::Stop{}});
}

// ---- recording ----

std::expected<void, CommandError> voice_note_start(desktop::App app, VoiceNotes& notes,
                                                   std::optional<std::string> device_id) {
    // Held until the thread runs and is stored, so two starts cannot both succeed.
    auto slot = notes.recorder.lock();
    if (slot.poisoned()) return internal("recorder lock poisoned");
    if (*slot) return internal("a recording is already running");
    auto sink = recorder_event_sink(std::move(app));

    std::optional<std::string_view> wanted;
    // The view points into device_id, so the device has to be opened before device_id is moved
    // into the recorder run below.
    if (device_id) wanted = *device_id;
    auto device = sylde::open_input_device(wanted);
    if (!device) return from_voice(std::move(device.error()));
    auto config = device->handle->default_input_config();
    if (!config)
        return from_voice(
            VoiceError::device(fmt::format("input config: {}", config.error().text())));

    // Shared between the recorder and the ActiveRecording; stop and cancel set it to false to end
    // the capture.
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto [tx, rx] = channel<RecordingOutcome>();
    // The answer waits until the device captures, so that what is said after it is recorded.
    auto [capturing_tx, capturing_rx] = oneshot<bool>();
    auto capturing = std::make_shared<OneShotSender<bool>>(std::move(capturing_tx));
    auto run = std::make_shared<sylde::notes::RecorderRun>(sylde::notes::RecorderRun{
        std::move(tx), std::move(*device), *config, std::move(sink), std::move(device_id), running,
        nullptr, [capturing] { (void)capturing->send(true); }});
    // Drops the local reference so that the callback inside run is the last owner of the sender.
    // If the recorder ends before capturing, the sender is destroyed with it and the wait below
    // ends early instead of running to its limit.
    capturing.reset();
    auto thread = spawn_thread("voice-note-record",
                               [run] { sylde::notes::recorder_thread_main(std::move(*run)); });
    // The slot is still empty on this path, so a later start is not refused.
    if (!thread)
        return from_voice(VoiceError::internal(fmt::format("recorder thread: {}", thread.error())));
    thread->detach();
    // A setup failure ends the wait at once (and arrives with the next stop).
    if (!capturing_rx.recv_for(sylde::notes::kRecorderStartWait))
        TAVRO_DEBUG(kNotesLog, "voice note recorder not capturing yet");
    *slot = ActiveRecording{std::move(rx), std::move(running)};
    return {};
}

// The recording leaves its slot before the wait, so a second stop meanwhile fails with no
// recording running, and a new start is possible. The wait is on the blocking pool, so this
// coroutine only suspends.
Task<std::expected<Json, CommandError>> voice_note_stop(std::shared_ptr<VoiceNotes> notes) {
    TAVRO_CO_TRY(auto recording, take_recording(*notes));
    auto job = finish_on_blocking_pool(std::move(recording));
    std::optional<StopReply> done = co_await async_recv(job);
    // Three layers are unwrapped in turn: no reply at all, a reply saying the job threw, and the
    // recorder's own outcome.
    if (!done) co_return internal("recorder task failed: the task was dropped");
    if (!*done) co_return internal(fmt::format("recorder task failed: {}", done->error()));
    RecordingOutcome& outcome = **done;
    if (!outcome) co_return from_voice(std::move(outcome.error()));
    // The summary must be built first, because the next step moves the note away.
    Json summary = note_summary(*outcome);
    TAVRO_CO_TRY_VOID(keep_note(*notes, std::move(*outcome)));
    co_return summary;
}

// Succeeds even when nothing is recording, and then just discards the finished note. The recorder
// lock is held during the bounded wait, so a start has to wait until the cancelled recorder has
// answered or timed out.
std::expected<void, CommandError> voice_note_cancel(VoiceNotes& notes) {
    {
        auto slot = notes.recorder.lock();
        if (slot.poisoned()) return internal("recorder lock poisoned");
        if (*slot) {
            ActiveRecording recording = std::move(**slot);
            slot->reset();
            recording.running->store(false, std::memory_order_seq_cst);
            // Bounded: a recorder that does not answer in time loses its outcome (the
            // channel is dropped with the recording) instead of blocking the main thread.
            auto got = recording.outcome.recv_for(kCancelWait);
            // An empty result can mean a timeout or a closed channel. Only the timeout is worth a
            // warning, since a closed channel means the recorder has already let go of its end.
            if (!got && !recording.outcome.is_closed())
                TAVRO_WARN(kNotesLog, "voice note recorder did not stop within {} s; cancelled",
                           kCancelWait.count());
        }
    }
    auto note = notes.note.lock();
    if (note.poisoned()) return internal("note lock poisoned");
    note->reset();
    return {};
}

// The note stays in its slot, so it can be fetched again or played as the draft until a new note
// replaces it or a cancel clears it.
std::expected<desktop::Bytes, CommandError> voice_note_take_bytes(VoiceNotes& notes) {
    auto note = notes.note.lock();
    if (note.poisoned()) return internal("note lock poisoned");
    if (!*note) return internal("no finished note to hand out");
    return desktop::Bytes((*note)->bytes);
}

// ---- player control ----

std::expected<void, CommandError> send_player_command(VoiceNotes& notes, PlayerCommand command) {
    auto slot = notes.player.lock();
    if (slot.poisoned()) return internal("player lock poisoned");
    // A player whose thread has ended drops the command.
    if (*slot) (void)(*slot)->commands.send(std::move(command));
    return {};
}

// Empties the slot under the lock and sends Stop after releasing it. The result is the URL of the
// player that was registered, or an empty optional if there was none.
std::expected<std::optional<std::string>, CommandError> voice_note_stop_playback(
    VoiceNotes& notes) {
    std::optional<PlayerHandle> handle;
    {
        auto slot = notes.player.lock();
        if (slot.poisoned()) return internal("player lock poisoned");
        handle = std::exchange(*slot, std::nullopt);
    }
    if (!handle) return std::optional<std::string>{};
    (void)handle->commands.send(PlayerCommand{PlayerCommand::Stop{}});
    return std::optional<std::string>{std::move(handle->url)};
}

// Accepts the name as a string or as the single key of an object whose value is null: "double" and
// {"double": null} give the same rate, while {"double": 2} is rejected.
std::expected<PlaybackRate, std::string> playback_rate_arg(const Json& value) {
    constexpr std::string_view kExpected = "one of `normal`, `oneAndAHalf`, `double`";
    auto by_name = [&](const std::string& name) -> std::expected<PlaybackRate, std::string> {
        if (auto rate = sylde::notes::playback_rate_from_name(name)) return *rate;
        return std::unexpected(fmt::format("unknown variant `{}`, expected {}", name, kExpected));
    };
    if (value.is_string()) return by_name(value.get<std::string>());
    if (value.is_object() && value.size() == 1) {
        auto it = value.begin();
        auto rate = by_name(it.key());
        if (!rate) return rate;
        if (!it.value().is_null())
            return std::unexpected(fmt::format("invalid type: {}, expected unit variant",
                                               desktop::Args::describe(it.value())));
        return rate;
    }
    return std::unexpected(fmt::format("invalid type: {}, expected enum PlaybackRate",
                                       desktop::Args::describe(value)));
}

void add_voice_note_commands(std::vector<CommandSpec>& t) {
    using Notes = std::shared_ptr<VoiceNotes>;
    const arg::State<VoiceNotes> state{"state"};
    // Builds a handler for a command with fixed content. The handler keeps its own copy and passes
    // on a fresh one per call, so it can be invoked repeatedly.
    auto player = [](PlayerCommand command) {
        return [command](Notes notes) { return send_player_command(*notes, command); };
    };

    t.push_back(command(
        "voice_note_start", Runs::Main,
        [](desktop::App app, Notes notes, std::optional<std::string> device_id) {
            return voice_note_start(std::move(app), *notes, std::move(device_id));
        },
        arg::App{}, state, arg::OptionalText{"deviceId"}));
    // Stop and play are coroutines that await other threads, so they run as tasks; the other
    // commands here run on the main thread.
    t.push_back(command("voice_note_stop", Runs::Task, voice_note_stop, state));
    t.push_back(command(
        "voice_note_cancel", Runs::Main, [](Notes notes) { return voice_note_cancel(*notes); },
        state));
    t.push_back(command(
        "voice_note_take_bytes", Runs::Main,
        [](Notes notes) { return voice_note_take_bytes(*notes); }, state));
    t.push_back(command("voice_note_play", Runs::Task, voice_note_play, arg::App{}, state,
                        arg::Text{"url"}, arg::Named<PlaybackRate>{"rate", playback_rate_arg},
                        arg::U32{"positionMs"}, arg::OptionalText{"deviceId"}));
    t.push_back(command("voice_note_pause", Runs::Main,
                        player(PlayerCommand{PlayerCommand::Pause{}}), state));
    t.push_back(command("voice_note_resume", Runs::Main,
                        player(PlayerCommand{PlayerCommand::Resume{}}), state));
    t.push_back(command(
        "voice_note_seek", Runs::Main,
        [](Notes notes, std::uint32_t position_ms) {
            return send_player_command(*notes, PlayerCommand{PlayerCommand::Seek{position_ms}});
        },
        state, arg::U32{"positionMs"}));
    t.push_back(command(
        "voice_note_set_rate", Runs::Main,
        [](Notes notes, PlaybackRate rate) {
            return send_player_command(*notes, PlayerCommand{PlayerCommand::SetRate{rate}});
        },
        state, arg::Named<PlaybackRate>{"rate", playback_rate_arg}));
    t.push_back(command(
        "voice_note_stop_playback", Runs::Main,
        [](Notes notes) { return voice_note_stop_playback(*notes); }, state));
}

}  // namespace tavro::voice

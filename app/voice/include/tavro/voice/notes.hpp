#pragma once
// Voice notes: the managed state that ties recording, the finished note, the player and the
// note cache together, the recording and player-control commands, the note playback
// command, and the "voice-note://" events through which the recorder and the player report.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/seam.hpp"
#include "base/task.hpp"
#include "desktop/desktop.hpp"
#include "dovra/model.hpp"
#include "sylde/notes/player.hpp"
#include "sylde/notes/recorder.hpp"

#include "tavro/command_rows.hpp"
#include "tavro/voice/command_error.hpp"

namespace tavro::voice {

using sylde::notes::PlaybackRate;
using sylde::notes::PlayerCommand;
using sylde::notes::PlayerEvent;
using sylde::notes::RecordedNote;
using sylde::notes::RecorderEvent;
using sylde::notes::RecordingOutcome;

// A running recording: where its one outcome arrives, and the flag that asks it to finish.
struct ActiveRecording {
    Receiver<RecordingOutcome> outcome;
    std::shared_ptr<std::atomic<bool>> running;
};

// The application's hold on the running player.
struct PlayerHandle {
    Sender<PlayerCommand> commands;
    std::string url;  // as the play command received it ("draft" for the local note)
};

// A note file's bytes, shared with whoever still plays it after its cache entry went.
using NoteBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::size_t kNoteCacheCapacity = 32;
// The cache also holds at most this many bytes of notes.
inline constexpr std::size_t kNoteCacheMaxBytes = 64u << 20;

// The notes downloaded during this run, oldest first, in memory only. A hit does not move
// its entry; the same URL may be stored twice (a lookup finds the older entry).
class NoteCache {
  public:
    struct Entry {
        std::string url;
        NoteBytes bytes;
    };

    NoteBytes find(std::string_view url) const;
    // Evicts the oldest entries until the new one fits the entry and byte bounds; a note
    // larger than the byte bound is not stored at all.
    void insert(std::string url, NoteBytes bytes);

    std::size_t size() const { return entries_.size(); }
    std::size_t held_bytes() const { return held_bytes_; }
    const std::deque<Entry>& entries() const { return entries_; }

  private:
    friend Entry note_cache_evict_oldest(NoteCache& cache);
    std::deque<Entry> entries_;
    std::size_t held_bytes_ = 0;
};

// Takes out the oldest entry; only called on a cache that holds one.
NoteCache::Entry note_cache_evict_oldest(NoteCache& cache);

// The managed state of the voice-note commands: one lock per slot, never two held at once.
struct VoiceNotes {
    Guarded<std::optional<ActiveRecording>> recorder;
    Guarded<std::optional<RecordedNote>> note;
    Guarded<std::optional<PlayerHandle>> player;
    Guarded<NoteCache> cache;
    // The speech model once loaded; empty until the first transcription prepared it.
    Guarded<std::shared_ptr<const dovra::Transcriber>> transcriber;

    VoiceNotes() = default;
    VoiceNotes(const VoiceNotes&) = delete;
    VoiceNotes& operator=(const VoiceNotes&) = delete;
    // A player still present is sent Stop.
    ~VoiceNotes();
};

// How long cancel waits for the recorder's outcome before it drops the recording.
inline constexpr std::chrono::seconds kCancelWait{10};

// The commands. Each fails with a CommandError; "voice.error.internal" unless a call engine
// error gives its own code.
std::expected<void, CommandError> voice_note_start(desktop::App app, VoiceNotes& notes,
                                                   std::optional<std::string> device_id);
// The RecordedNoteSummary {durationMs, waveform, sizeBytes} of the new finished note.
Task<std::expected<Json, CommandError>> voice_note_stop(std::shared_ptr<VoiceNotes> notes);
std::expected<void, CommandError> voice_note_cancel(VoiceNotes& notes);
std::expected<desktop::Bytes, CommandError> voice_note_take_bytes(VoiceNotes& notes);
std::expected<void, CommandError> send_player_command(VoiceNotes& notes, PlayerCommand command);
std::expected<std::optional<std::string>, CommandError> voice_note_stop_playback(VoiceNotes& notes);
Task<std::expected<void, CommandError>> voice_note_play(desktop::App app,
                                                        std::shared_ptr<VoiceNotes> notes,
                                                        std::string url, PlaybackRate rate,
                                                        std::uint32_t position_ms,
                                                        std::optional<std::string> device_id);

// The bounds of one note download: https only (plain http to a loopback host), a connect
// and a total time-out, a cap on the body.
struct NoteFetchLimits {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{60'000};
    std::uint64_t max_body_bytes = 8u << 20;
};
struct NotesTestAccess;
// The bounds of every later download (the defaults unless a test changed them through
// NotesTestAccess).
extern Seam<NoteFetchLimits, NotesTestAccess> note_fetch_limits;
// Downloads run on threads of their own ("tavro-note-fetch"), at most this many at once; a
// play that would need one more fails at once with "fetch note: too many notes are
// downloading at once (at most 8)".
inline constexpr std::size_t kMaxNoteFetches = 8;
// At most this many of them to one host (the URL's host and port as the URL parser writes
// them), so that the downloads of a host that hangs leave the others playable; one more
// fails at once with "fetch note: too many notes are downloading from <host>:<port> at
// once (at most 2)".
inline constexpr std::size_t kMaxNoteFetchesPerHost = 2;

// The Transcription {text, language} of the finished note. The first one of a process
// prepares the speech model on a thread of its own, one preparation at a time that later
// calls wait for without holding a thread ("voice-note://model-progress" while it
// downloads), and keeps it in the transcriber slot; without a language the engine detects
// one and then transcribes.
Task<std::expected<Json, CommandError>> voice_note_transcribe(desktop::App app,
                                                              std::shared_ptr<VoiceNotes> notes,
                                                              std::optional<std::string> language);
// Its blocking steps: the model made ready (download, check, load) with progress events, and
// one transcription of a note's bytes.
std::expected<std::shared_ptr<const dovra::Transcriber>, CommandError> prepare_transcriber(
    desktop::App app, const std::filesystem::path& models_dir);
std::expected<Json, CommandError> transcribe_note(std::vector<std::uint8_t> bytes,
                                                  std::optional<std::string> language,
                                                  std::shared_ptr<const dovra::Transcriber> t);

// The "rate" argument: "normal", "oneAndAHalf" or "double", as a string or as an object
// with that one key (and a null value). The error is the JSON reader's description.
std::expected<PlaybackRate, std::string> playback_rate_arg(const Json& value);

// Appends the voice-note rows to the router's table.
void add_voice_note_commands(std::vector<CommandSpec>& table);
// Appends the "voice_note_transcribe" row.
void add_voice_note_transcribe_command(std::vector<CommandSpec>& table);

// ---- events ----

inline constexpr std::string_view kNoteLevelEvent = "voice-note://level";
inline constexpr std::string_view kNoteFullEvent = "voice-note://full";
inline constexpr std::string_view kNoteFailedEvent = "voice-note://failed";
inline constexpr std::string_view kNoteProgressEvent = "voice-note://progress";
inline constexpr std::string_view kNoteFinishedEvent = "voice-note://finished";
inline constexpr std::string_view kModelProgressEvent = "voice-note://model-progress";

// Each emits application-wide; an emit that fails leaves one warning and nothing else.
void emit_recorder_event(const desktop::App& app, const RecorderEvent& event);
void emit_player_event(const desktop::App& app, const std::string& url, const PlayerEvent& event);
void emit_note_failed(const desktop::App& app, const std::optional<std::string>& url,
                      const std::string& message);
void emit_model_progress(const desktop::App& app, std::uint64_t done, std::uint64_t total);

// The sinks the recorder and the player report through.
std::shared_ptr<sylde::notes::RecorderSink> recorder_event_sink(desktop::App app);
std::shared_ptr<sylde::notes::PlayerSink> player_event_sink(desktop::App app, std::string url);

}  // namespace tavro::voice

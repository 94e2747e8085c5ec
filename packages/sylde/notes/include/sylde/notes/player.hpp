#pragma once
// The note player: the "voice-note-play" thread decodes one parsed note at 48 kHz mono,
// shortens it for the faster rates, brings it to the device rate and feeds the output
// device, applying the application's commands between blocks and reporting progress, the
// end of the note or a failure through the playback's sink.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "sylde/audio/devices.hpp"
#include "sylde/core/error.hpp"
#include "sylde/notes/recorder.hpp"
#include "vanto/ogg.hpp"

namespace sylde::notes {

enum class PlaybackRate : std::uint8_t { Normal, OneAndAHalf, Double };

// "normal", "oneAndAHalf", "double".
std::string_view playback_rate_name(PlaybackRate rate);
std::optional<PlaybackRate> playback_rate_from_name(std::string_view name);
// Input samples per output sample: 1.0, 1.5, 2.0.
float playback_rate_factor(PlaybackRate rate);

struct PlayerCommand {
    struct Pause {
        bool operator==(const Pause&) const = default;
    };
    struct Resume {
        bool operator==(const Resume&) const = default;
    };
    struct Seek {
        std::uint32_t position_ms = 0;
        bool operator==(const Seek&) const = default;
    };
    struct SetRate {
        PlaybackRate rate = PlaybackRate::Normal;
        bool operator==(const SetRate&) const = default;
    };
    struct Stop {
        bool operator==(const Stop&) const = default;
    };
    std::variant<Pause, Resume, Seek, SetRate, Stop> command;
    bool operator==(const PlayerCommand&) const = default;
};

struct PlayerEvent {
    struct Progress {
        std::uint32_t position_ms = 0;
        bool operator==(const Progress&) const = default;
    };
    struct Finished {
        bool operator==(const Finished&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    std::variant<Progress, Finished, Failed> event;
    bool operator==(const PlayerEvent&) const = default;
};

using PlayerSink = NoteEventSink<PlayerEvent>;

// What the playback command asked for.
struct PlayRequest {
    std::optional<std::string> device_id;  // as the command received it; unused here
    std::shared_ptr<PlayerSink> sink;
    std::uint32_t start_ms = 0;
    PlaybackRate rate = PlaybackRate::Normal;
};

// Everything a playback owns, moved into its thread.
struct PlayerRun {
    tavro::Receiver<PlayerCommand> commands;
    AudioDevice device;
    audio::SupportedConfig config;
    vanto::ogg::ParsedNote note;
    PlayRequest request;
};

// The note's duration in milliseconds (saturating at the largest 32-bit value).
std::uint32_t note_duration_ms(const vanto::ogg::ParsedNote& note);

// Plays until Stop, the end of the note, a decoding failure or a fatal error of the output
// stream (which the stream's error handler has already reported through the sink).
std::expected<void, VoiceError> run_player(tavro::Receiver<PlayerCommand>& commands,
                                           AudioDevice& device,
                                           const audio::SupportedConfig& config,
                                           const vanto::ogg::ParsedNote& note,
                                           const PlayRequest& request);

// The thread's body: run_player; a failure is logged and reported as Failed.
void player_thread_main(PlayerRun run);

}  // namespace sylde::notes

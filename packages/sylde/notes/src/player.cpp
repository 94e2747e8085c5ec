#include "sylde/notes/player.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "dsp/resampler.hpp"
#include "sylde/audio/buffering.hpp"
#include "sylde/audio/ring_stream.hpp"
#include "sylde/notes/stretch.hpp"
#include "vanto/decoder.hpp"

namespace sylde::notes {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "sylde::notes::player";
constexpr std::size_t kDecodeSamples = 5760;
constexpr std::size_t kPacketsPerBlock = 4;
constexpr std::size_t kConverterChunk = 5760;
constexpr auto kPausedSleep = std::chrono::milliseconds(10);
constexpr auto kFullSleep = std::chrono::milliseconds(4);
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

void report(const PlayRequest& request, PlayerEvent event) {
    if (request.sink) request.sink->deliver(event);
}

// Where playback of the note stands: the next packet, what to skip of it, and the note time
// decoded so far in 48 kHz samples.
struct Cursor {
    std::size_t next = 0;
    std::size_t skip = 0;
    std::uint64_t position = 0;
};

Cursor locate(const vanto::ogg::ParsedNote& note, std::uint32_t position_ms) {
    const std::uint64_t target = std::uint64_t{position_ms} * 48 + note.pre_skip;
    Cursor c;
    if (note.packets.empty()) return c;
    const auto& starts = note.packet_starts;
    // The last packet starting at or before the target (the first when none does).
    auto after = std::upper_bound(starts.begin(), starts.end(), target);
    c.next = after == starts.begin() ? 0 : static_cast<std::size_t>(after - starts.begin()) - 1;
    c.next = std::min(c.next, note.packets.size() - 1);
    c.skip = c.next == 0 ? note.pre_skip : 0;
    const std::uint64_t start = c.next < starts.size() ? starts[c.next] : 0;
    c.position = c.next == 0 || start < note.pre_skip ? 0 : start - note.pre_skip;
    return c;
}

std::uint32_t ms_of(std::uint64_t samples, std::uint32_t duration) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(samples * 1000 / 48000, duration));
}

}  // namespace

std::string_view playback_rate_name(PlaybackRate rate) {
    switch (rate) {
        case PlaybackRate::Normal:
            return "normal";
        case PlaybackRate::OneAndAHalf:
            return "oneAndAHalf";
        case PlaybackRate::Double:
            return "double";
    }
    return "normal";
}

std::optional<PlaybackRate> playback_rate_from_name(std::string_view name) {
    for (PlaybackRate r : {PlaybackRate::Normal, PlaybackRate::OneAndAHalf, PlaybackRate::Double})
        if (playback_rate_name(r) == name) return r;
    return std::nullopt;
}

float playback_rate_factor(PlaybackRate rate) {
    switch (rate) {
        case PlaybackRate::OneAndAHalf:
            return 1.5f;
        case PlaybackRate::Double:
            return 2.0f;
        case PlaybackRate::Normal:
            break;
    }
    return 1.0f;
}

std::uint32_t note_duration_ms(const vanto::ogg::ParsedNote& note) {
    const std::uint64_t ms = note.total_samples * 1000 / 48000;
    return ms > std::numeric_limits<std::uint32_t>::max()
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>(ms);
}

std::expected<void, VoiceError> run_player(tavro::Receiver<PlayerCommand>& commands,
                                           AudioDevice& device,
                                           const audio::SupportedConfig& config,
                                           const vanto::ogg::ParsedNote& note,
                                           const PlayRequest& request) {
    const std::size_t per_ms = config.sample_rate / 1000;
    // Below 1 kHz the ring would hold nothing.
    if (per_ms == 0)
        return std::unexpected(VoiceError::device(
            fmt::format("unsupported output sample rate {} Hz", config.sample_rate)));
    auto [producer, consumer] = SampleRing::new_(200 * per_ms);
    const std::size_t refill = 100 * per_ms;

    // A fatal stream error is reported by the handler; the player then ends, since the ring
    // it waits on would never drain.
    auto output_failed = std::make_shared<std::atomic<bool>>(false);
    auto sink = request.sink;
    auto on_error = [output_failed, sink](const audio::AudioError& error) {
        on_note_output_stream_error(
            [&](std::string message) {
                output_failed->store(true);
                if (sink) sink->deliver(PlayerEvent{PlayerEvent::Failed{std::move(message)}});
            },
            error);
    };
    auto built =
        open_ring_stream(*device.handle, config, NoteOutputRing{std::move(consumer)}, on_error);
    if (!built) return std::unexpected(std::move(built.error()));
    std::unique_ptr<audio::Stream> stream = std::move(*built);
    if (auto started = stream->play(); !started)
        return std::unexpected(
            VoiceError::device(fmt::format("output start: {}", started.error().text())));

    auto decoder = vanto::OpusDecoder::new_();
    if (!decoder)
        return std::unexpected(VoiceError::codec(fmt::format("opus decoder: {}", decoder.error())));

    std::optional<dsp::Resampler> resampler;
    if (config.sample_rate != 48000) {
        auto made = dsp::Resampler::new_(kConverterChunk, 1,
                                         static_cast<double>(config.sample_rate) / 48000.0);
        if (!made)
            return std::unexpected(VoiceError::codec(fmt::format("resampler: {}", made.error())));
        resampler = std::move(*made);
    }

    Cursor cursor = locate(note, request.start_ms);
    const std::uint32_t duration = note_duration_ms(note);
    PlaybackRate rate = request.rate;
    bool paused = false;
    std::vector<float> decoded(kDecodeSamples);
    std::vector<float> block;
    std::vector<float> unconverted;  // 48 kHz samples waiting for a whole converter chunk
    std::vector<float> pending;      // device-rate samples not yet in the ring
    std::deque<PlayerCommand> held;  // commands read while waiting for room in the ring
    auto last_progress = Clock::now();

    auto convert = [&](std::span<const float> chunk) {
        const std::span<const float> channels[] = {chunk};
        auto out = resampler->process(channels);
        if (!out) {
            TAVRO_WARN(kTarget, "voice note resample failed: {}", out.error());
            return;
        }
        pending.insert(pending.end(), (*out)[0].begin(), (*out)[0].end());
    };
    auto next_command = [&]() -> std::optional<PlayerCommand> {
        if (!held.empty()) {
            PlayerCommand c = std::move(held.front());
            held.pop_front();
            return c;
        }
        return commands.try_recv();
    };

    for (;;) {
        if (output_failed->load()) return {};
        while (auto command = next_command()) {
            if (std::holds_alternative<PlayerCommand::Stop>(command->command)) return {};
            std::visit(
                [&](const auto& c) {
                    using C = std::decay_t<decltype(c)>;
                    if constexpr (std::is_same_v<C, PlayerCommand::Pause>) {
                        paused = true;
                    } else if constexpr (std::is_same_v<C, PlayerCommand::Resume>) {
                        paused = false;
                    } else if constexpr (std::is_same_v<C, PlayerCommand::Seek>) {
                        cursor = locate(note, std::min(c.position_ms, duration));
                        pending.clear();
                        unconverted.clear();
                        (void)decoder->reset();
                    } else if constexpr (std::is_same_v<C, PlayerCommand::SetRate>) {
                        rate = c.rate;
                    }
                },
                command->command);
        }
        if (paused) {
            std::this_thread::sleep_for(kPausedSleep);
            continue;
        }
        if (producer.occupancy() >= refill) {
            std::this_thread::sleep_for(kFullSleep);
            continue;
        }
        if (cursor.next >= note.packets.size() && pending.empty()) {
            if (resampler && !unconverted.empty()) {
                // The note's last partial chunk, completed with silence.
                unconverted.resize(kConverterChunk, 0.0f);
                convert(unconverted);
                unconverted.clear();
            } else if (producer.occupancy() == 0) {
                report(request, PlayerEvent{PlayerEvent::Progress{duration}});
                report(request, PlayerEvent{PlayerEvent::Finished{}});
                return {};
            } else {
                std::this_thread::sleep_for(kFullSleep);
                continue;
            }
        }

        block.clear();
        for (std::size_t n = 0; n < kPacketsPerBlock && cursor.next < note.packets.size(); ++n) {
            const auto& packet = note.packets[cursor.next];
            if (packet.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
                return std::unexpected(VoiceError::codec(fmt::format(
                    "opus decode: {}", vanto::OpusError::own(vanto::OpusErrorKind::BadArg))));
            auto got = decoder->decode_float(packet, decoded,
                                             static_cast<std::int32_t>(kDecodeSamples), false);
            if (!got)
                return std::unexpected(
                    VoiceError::codec(fmt::format("opus decode: {}", got.error())));
            const std::size_t skip = std::min(cursor.skip, *got);
            cursor.skip -= skip;
            block.insert(block.end(), decoded.begin() + static_cast<std::ptrdiff_t>(skip),
                         decoded.begin() + static_cast<std::ptrdiff_t>(*got));
            cursor.position += *got - skip;
            ++cursor.next;
        }
        if (rate != PlaybackRate::Normal && block.size() >= kStretchLeastInput)
            block = stretch_block(block, playback_rate_factor(rate));

        if (!resampler) {
            pending.insert(pending.end(), block.begin(), block.end());
        } else {
            unconverted.insert(unconverted.end(), block.begin(), block.end());
            while (unconverted.size() >= kConverterChunk) {
                convert(std::span(unconverted).first(kConverterChunk));
                unconverted.erase(
                    unconverted.begin(),
                    unconverted.begin() + static_cast<std::ptrdiff_t>(kConverterChunk));
            }
        }

        // Wait for room; only Stop (and a dead output) cut the wait short, other commands
        // take effect at the next pass.
        while (!pending.empty()) {
            const std::size_t taken = producer.push(pending);
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
            if (pending.empty()) break;
            if (output_failed->load()) return {};
            while (auto command = commands.try_recv()) {
                if (std::holds_alternative<PlayerCommand::Stop>(command->command)) return {};
                held.push_back(std::move(*command));
            }
            std::this_thread::sleep_for(kFullSleep);
        }

        const auto now = Clock::now();
        if (now - last_progress >= kProgressEvery) {
            report(request, PlayerEvent{PlayerEvent::Progress{ms_of(cursor.position, duration)}});
            last_progress = now;
        }
    }
}

void player_thread_main(PlayerRun run) {
    auto done = run_player(run.commands, run.device, run.config, run.note, run.request);
    if (!done) {
        const std::string text = done.error().to_string();
        TAVRO_ERROR(kTarget, "voice note playback failed: {}", text);
        report(run.request, PlayerEvent{PlayerEvent::Failed{text}});
    }
}

}  // namespace sylde::notes

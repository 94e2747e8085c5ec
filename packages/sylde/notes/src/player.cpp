/*
 * Plays one voice note on an output device until it ends, a Stop arrives or the output fails.
 * Packets are decoded at 48 kHz in small blocks, shortened for the faster rates, converted to the
 * device rate and pushed into a ring from which the output stream plays. PlayerEngine keeps the
 * note position and the sample buffers and knows nothing of the ring; run_player drives it, hands
 * it commands and paces it by how full the ring is. The stream's error handler shares one flag
 * with that loop. Commands are applied between blocks, so a Pause or Seek waits for the block
 * under way.
 */
#include "sylde/notes/player.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/try.hpp"
#include "dsp/resampler.hpp"
#include "sylde/audio/buffering.hpp"
#include "sylde/audio/ring_stream.hpp"
#include "sylde/notes/stretch.hpp"
#include "vanto/decoder.hpp"

namespace sylde::notes {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPlayerLog = "sylde::notes::player";
// 120 ms at 48 kHz, the longest an Opus packet can last, so one decoded packet fits the buffer.
constexpr std::size_t kDecodeSamples = 5760;
// Four packets of 960 samples make a block of 3840, and four of 480 still reach the 1920 that
// stretching needs. A larger count would make commands slower to act.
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

// Packet starts count from the head of the stream, pre-skip included, so the note time is shifted
// by the pre-skip for the search and shifted back afterwards. With a pre-skip of 312 and
// 960-sample packets, 1000 ms gives target 48312, which lies in packet 50 (start 48000), and the
// position becomes 47688. Playback begins at the start of that packet, not at the exact sample.
Cursor locate(const vanto::ogg::ParsedNote& note, std::uint32_t position_ms) {
    const std::uint64_t target = std::uint64_t{position_ms} * 48 + note.pre_skip;
    Cursor c;
    if (note.packets.empty()) return c;
    const auto& starts = note.packet_starts;
    // The last packet starting at or before the target (the first when none does).
    auto after = std::upper_bound(starts.begin(), starts.end(), target);
    c.next = after == starts.begin() ? 0 : static_cast<std::size_t>(after - starts.begin()) - 1;
    c.next = std::min(c.next, note.packets.size() - 1);
    // The pre-skip sits at the head of the stream, so it has to be removed only when decoding
    // begins at packet 0.
    c.skip = c.next == 0 ? note.pre_skip : 0;
    const std::uint64_t start = c.next < starts.size() ? starts[c.next] : 0;
    // The unsigned difference would wrap for a packet that starts inside the pre-skip; its note
    // time counts as 0.
    c.position = c.next == 0 || start < note.pre_skip ? 0 : start - note.pre_skip;
    return c;
}

// Rounds down, so 47688 samples give 993 ms, and stops at the duration, which the samples decoded
// from the last packet may overshoot.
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

// The match is exact, and an unknown or empty name gives nullopt. A new rate must be added to this
// list too, or its name is not recognised.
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

// A length past the 32-bit range, about 49.7 days, is held at the maximum instead of wrapping to a
// small number.
std::uint32_t note_duration_ms(const vanto::ogg::ParsedNote& note) {
    const std::uint64_t ms = note.total_samples * 1000 / 48000;
    return ms > std::numeric_limits<std::uint32_t>::max()
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>(ms);
}

// ---- engine -----------------------------------------------------------------

namespace {

// The note at the device rate: decodes blocks of packets at 48 kHz, shortens them for the
// faster rates and brings them to the device rate in `pending`, which the thread moves into
// the ring.
class PlayerEngine {
  public:
    // A device at 48 kHz gets no resampler, and the other methods take its absence as the sign to
    // pass samples straight through. The engine keeps a pointer to the note, so the note must
    // outlive it.
    static std::expected<PlayerEngine, VoiceError> create(const vanto::ogg::ParsedNote& note,
                                                          std::uint32_t device_rate,
                                                          const PlayRequest& request) {
        auto decoder = vanto::OpusDecoder::new_();
        if (!decoder)
            return std::unexpected(
                VoiceError::codec(fmt::format("opus decoder: {}", decoder.error().text())));
        std::optional<dsp::Resampler> resampler;
        if (device_rate != 48000) {
            auto made = dsp::Resampler::new_(kConverterChunk, 1,
                                             static_cast<double>(device_rate) / 48000.0);
            if (!made)
                return std::unexpected(
                    VoiceError::codec(fmt::format("resampler: {}", made.error())));
            resampler = std::move(*made);
        }
        return PlayerEngine(note, std::move(*decoder), std::move(resampler), request);
    }

    // Pause, Resume, Seek and SetRate; Stop is the thread's.
    void apply(const PlayerCommand& command) {
        std::visit(
            [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, PlayerCommand::Pause>) {
                    paused_ = true;
                } else if constexpr (std::is_same_v<C, PlayerCommand::Resume>) {
                    paused_ = false;
                } else if constexpr (std::is_same_v<C, PlayerCommand::Seek>) {
                    // The decoder's history and both sample buffers belong to the old place;
                    // without the clearing they would be heard after the jump. Samples already in
                    // the ring are out of reach here and still play.
                    cursor_ = locate(*note_, std::min(c.position_ms, duration_));
                    pending_.clear();
                    unconverted_.clear();
                    (void)decoder_.reset();
                } else if constexpr (std::is_same_v<C, PlayerCommand::SetRate>) {
                    // Applies from the next decoded block; samples already buffered keep the old
                    // rate.
                    rate_ = c.rate;
                }
            },
            command.command);
    }

    bool paused() const { return paused_; }
    // Every packet decoded and every converted sample handed on.
    bool drained() const { return cursor_.next >= note_->packets.size() && pending_.empty(); }
    std::uint32_t duration_ms() const { return duration_; }
    // Time decoded, not time heard: it runs ahead by what waits in the buffers and the ring.
    std::uint32_t position_ms() const { return ms_of(cursor_.position, duration_); }
    // Device-rate samples not yet in the ring.
    std::vector<float>& pending() { return pending_; }

    // The note's last partial chunk, completed with silence; false when none is left.
    bool convert_tail() {
        if (!resampler_ || unconverted_.empty()) return false;
        // decode_block() leaves less than one chunk here, so the resize adds silence and cuts
        // nothing.
        unconverted_.resize(kConverterChunk, 0.0f);
        convert(unconverted_);
        // Emptied even when the conversion failed, so the next call returns false and the player
        // can finish.
        unconverted_.clear();
        return true;
    }

    // Decodes up to kPacketsPerBlock packets and brings them to `pending`.
    std::expected<void, VoiceError> decode_block() {
        // `pending_` may still be empty afterwards: with a resampler, a block of 3840 samples
        // waits in `unconverted_` until the next one makes 7680, of which 5760 are converted and
        // 1920 stay.
        block_.clear();
        for (std::size_t n = 0; n < kPacketsPerBlock && cursor_.next < note_->packets.size(); ++n) {
            const auto& packet = note_->packets[cursor_.next];
            if (packet.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
                return std::unexpected(VoiceError::codec(
                    fmt::format("opus decode: {}",
                                vanto::OpusError::own(vanto::OpusErrorKind::BadArg).text())));
            auto got = decoder_.decode_float(packet, decoded_,
                                             static_cast<std::int32_t>(kDecodeSamples), false);
            if (!got)
                return std::unexpected(
                    VoiceError::codec(fmt::format("opus decode: {}", got.error().text())));
            // With 312 to skip and 960 decoded, 648 samples are kept; with 1200 to skip, the whole
            // packet goes and 240 carry over to the next.
            const std::size_t skip = std::min(cursor_.skip, *got);
            cursor_.skip -= skip;
            block_.insert(block_.end(), decoded_.begin() + static_cast<std::ptrdiff_t>(skip),
                          decoded_.begin() + static_cast<std::ptrdiff_t>(*got));
            // Counted before the block is shortened, so positions and progress stay in note time
            // at every rate.
            cursor_.position += *got - skip;
            ++cursor_.next;
        }
        if (rate_ != PlaybackRate::Normal && block_.size() >= kStretchLeastInput)
            block_ = stretch_block(block_, playback_rate_factor(rate_));

        if (!resampler_) {
            pending_.insert(pending_.end(), block_.begin(), block_.end());
            return {};
        }
        unconverted_.insert(unconverted_.end(), block_.begin(), block_.end());
        while (unconverted_.size() >= kConverterChunk) {
            convert(std::span(unconverted_).first(kConverterChunk));
            unconverted_.erase(unconverted_.begin(),
                               unconverted_.begin() + static_cast<std::ptrdiff_t>(kConverterChunk));
        }
        return {};
    }

  private:
    // The start position is not limited to the duration as a Seek is; locate() puts a time past
    // the end on the last packet.
    PlayerEngine(const vanto::ogg::ParsedNote& note, vanto::OpusDecoder decoder,
                 std::optional<dsp::Resampler> resampler, const PlayRequest& request)
        : note_(&note),
          decoder_(std::move(decoder)),
          resampler_(std::move(resampler)),
          cursor_(locate(note, request.start_ms)),
          duration_(note_duration_ms(note)),
          rate_(request.rate),
          decoded_(kDecodeSamples) {}

    // Needs a resampler and exactly kConverterChunk samples. A failed conversion leaves this chunk
    // out of the sound, but playback goes on.
    void convert(std::span<const float> chunk) {
        const std::span<const float> channels[] = {chunk};
        auto out = resampler_->process(channels);
        if (!out) {
            TAVRO_WARN(kPlayerLog, "voice note resample failed: {}", out.error());
            return;
        }
        pending_.insert(pending_.end(), (*out)[0].begin(), (*out)[0].end());
    }

    const vanto::ogg::ParsedNote* note_;
    vanto::OpusDecoder decoder_;
    std::optional<dsp::Resampler> resampler_;
    Cursor cursor_;
    std::uint32_t duration_;
    PlaybackRate rate_;
    bool paused_ = false;
    std::vector<float> decoded_;
    std::vector<float> block_;
    std::vector<float> unconverted_;  // 48 kHz samples waiting for a whole converter chunk
    std::vector<float> pending_;      // device-rate samples not yet in the ring
};

}  // namespace

// ---- thread -----------------------------------------------------------------

namespace {

// The output stream, playing from the ring the player fills. A fatal stream error is
// reported by the handler and sets `failed`; the player then ends, since the ring it waits
// on would never drain.
struct NoteOutput {
    // Members are destroyed in reverse order, so the stream goes before the producer that feeds
    // its ring.
    SampleRing::Producer producer;
    std::unique_ptr<audio::Stream> stream;
    std::shared_ptr<std::atomic<bool>> failed;
};

std::expected<NoteOutput, VoiceError> open_note_output(AudioDevice& device,
                                                       const audio::SupportedConfig& config,
                                                       const PlayRequest& request,
                                                       std::size_t ring_samples) {
    auto [producer, consumer] = SampleRing::new_(ring_samples);
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto sink = request.sink;
    // The handler holds its own references to the flag and the sink, so neither depends on how
    // long this function or the request lasts.
    auto on_error = [failed, sink](const audio::AudioError& error) {
        on_note_output_stream_error(
            [&](std::string message) {
                failed->store(true);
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
    return NoteOutput{std::move(producer), std::move(stream), std::move(failed)};
}

// The player's commands: those read while it waited for room come first, in order.
class PlayerInbox {
  public:
    explicit PlayerInbox(tavro::Receiver<PlayerCommand>& commands) : commands_(&commands) {}

    std::optional<PlayerCommand> next() {
        if (!held_.empty()) {
            PlayerCommand c = std::move(held_.front());
            held_.pop_front();
            return c;
        }
        return commands_->try_recv();
    }

    // Reads what came meanwhile and keeps it for later; true when a Stop came.
    bool hold_until_stop() {
        while (auto command = commands_->try_recv()) {
            if (std::holds_alternative<PlayerCommand::Stop>(command->command)) return true;
            held_.push_back(std::move(*command));
        }
        return false;
    }

  private:
    tavro::Receiver<PlayerCommand>* commands_;
    std::deque<PlayerCommand> held_;
};

// Moves `pending` into the ring as room appears. Only a Stop and a dead output cut the wait
// short (false: the player ends); other commands take effect at the next pass.
bool push_when_room(NoteOutput& output, std::vector<float>& pending, PlayerInbox& inbox) {
    while (!pending.empty()) {
        // The ring takes what fits and returns the count. A block can be larger than the whole
        // ring (four 120 ms packets against 200 ms), so several rounds may be needed.
        const std::size_t taken = output.producer.push(pending);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
        if (pending.empty()) break;
        if (output.failed->load() || inbox.hold_until_stop()) return false;
        std::this_thread::sleep_for(kFullSleep);
    }
    return true;
}

}  // namespace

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
    TAVRO_TRY(auto output, open_note_output(device, config, request, 200 * per_ms));
    const std::size_t refill = 100 * per_ms;

    auto engine = PlayerEngine::create(note, config.sample_rate, request);
    if (!engine) return std::unexpected(engine.error());
    PlayerInbox inbox(commands);
    auto last_progress = Clock::now();

    for (;;) {
        // Not returned as an error, because the stream's handler has already delivered Failed and
        // player_thread_main would deliver it again.
        if (output.failed->load()) return {};
        while (auto command = inbox.next()) {
            if (std::holds_alternative<PlayerCommand::Stop>(command->command)) return {};
            engine->apply(*command);
        }
        // Pausing stops the supply, not the stream, so what the ring holds still plays out.
        // Standing before the end check, it also holds back Finished until a Resume.
        if (engine->paused()) {
            std::this_thread::sleep_for(kPausedSleep);
            continue;
        }
        if (output.producer.occupancy() >= refill) {
            std::this_thread::sleep_for(kFullSleep);
            continue;
        }
        // The tail may be padded with silence only after the last packet, so drained() has to be
        // tested first. When convert_tail() has produced samples, control goes on to
        // decode_block(), which finds no packets and adds nothing, and then to the push.
        if (engine->drained() && !engine->convert_tail()) {
            // Finished waits until the ring has run empty. Commands are still read until then, so
            // a Seek at this point takes playback back into the note.
            if (output.producer.occupancy() == 0) {
                // The last regular report may lie short of the end, so the full duration goes out
                // before Finished.
                report(request, PlayerEvent{PlayerEvent::Progress{engine->duration_ms()}});
                report(request, PlayerEvent{PlayerEvent::Finished{}});
                return {};
            }
            std::this_thread::sleep_for(kFullSleep);
            continue;
        }
        if (auto decoded = engine->decode_block(); !decoded)
            return std::unexpected(decoded.error());
        if (!push_when_room(output, engine->pending(), inbox)) return {};

        const auto now = Clock::now();
        if (now - last_progress >= kProgressEvery) {
            report(request, PlayerEvent{PlayerEvent::Progress{engine->position_ms()}});
            last_progress = now;
        }
    }
}

// Taking `run` by value keeps the note and the command receiver alive for the engine and the
// inbox, which hold pointers to them.
void player_thread_main(PlayerRun run) {
    auto done = run_player(run.commands, run.device, run.config, run.note, run.request);
    if (!done) {
        const std::string text = done.error().to_string();
        TAVRO_ERROR(kPlayerLog, "voice note playback failed: {}", text);
        report(run.request, PlayerEvent{PlayerEvent::Failed{text}});
    }
}

}  // namespace sylde::notes

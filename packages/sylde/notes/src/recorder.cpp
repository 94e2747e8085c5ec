/*
 * Records a voice note from an input device and returns it as Ogg Opus bytes with a waveform and a
 * duration. The device callback mixes samples to mono and puts them into a ring; the recorder loop
 * empties the ring into RecorderEngine, which resamples to 48 kHz, cuts 960-sample frames,
 * processes, measures and encodes them. The two sides share the ring and a few atomic values,
 * while NoteInput's backlog may be read by the recorder only after the stream is destroyed. A last
 * pass then takes the ring, the backlog and a padded remainder, in that order.
 */
#include "sylde/notes/recorder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/sat_cast.hpp"
#include "dsp/resampler.hpp"
#include "sylde/audio/buffering.hpp"
#include "sylde/notes/waveform.hpp"
#include "vanto/decoder.hpp"
#include "vanto/ogg.hpp"

namespace sylde::notes {
namespace {

constexpr std::string_view kRecorderLog = "sylde::notes::recorder";
constexpr std::size_t kFrame = 960;
// Five frames of 20 ms: one level event per 100 ms of audio.
constexpr int kFramesPerLevel = 5;
// Compared with the loudest frame of a group; -54 corresponds to an RMS of about 0.002.
constexpr std::int8_t kSpeakingDbov = -54;
constexpr float kSilenceFloor = 1.1920929e-7f;
constexpr std::uint32_t kSerialMask = 0x5a5aa5a5u;

// The remainder is below 2^30, so the narrowing cast loses nothing. A clock set before its epoch
// gives a fixed serial instead of a negative remainder.
std::uint32_t ogg_serial() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    if (ns < 0) return kSerialMask;
    return static_cast<std::uint32_t>(ns % 1'000'000'000) ^ kSerialMask;
}

// The first request the encoder refuses ends the setup. At 32000 bit/s a 20 ms frame averages 80
// bytes. Loss protection would only cost bits in a stored file, and with DTX off silence is
// encoded like any other frame.
std::expected<void, VoiceError> configure(vanto::OpusEncoder& encoder) {
    const std::pair<std::int32_t, std::int32_t> requests[] = {
        {vanto::kSetBitrateRequest, 32000}, {vanto::kSetVbrRequest, 1},
        {vanto::kSetInbandFecRequest, 0},   {vanto::kSetPacketLossPercRequest, 0},
        {vanto::kSetDtxRequest, 0},         {vanto::kSetSignalRequest, vanto::kSignalVoice},
        {vanto::kSetComplexityRequest, 10},
    };
    for (auto [request, value] : requests) {
        if (auto ok = encoder.set(request, value); !ok)
            return std::unexpected(VoiceError::codec(fmt::format("opus: {}", ok.error().text())));
    }
    // Without deep redundancy in this libopus the request is not made at all.
    if (auto dred = encoder.set_dred_duration(0); !dred)
        return std::unexpected(VoiceError::codec(fmt::format("opus: {}", dred.error().text())));
    return {};
}

float frame_rms(std::span<const float> frame) {
    float sum = 0.0f;
    for (float s : frame) sum += s * s;
    return std::sqrt(sum / static_cast<float>(frame.size()));
}

std::int8_t rms_level(float rms) {
    // The negated test also catches NaN, along with zero and levels too small to matter, before
    // the logarithm is taken. An RMS of 0.1 gives -20, and one above 1.0 is held at 0.
    if (!(rms > kSilenceFloor)) return -127;
    const float db = std::clamp(20.0f * std::log10(rms), -127.0f, 0.0f);
    return tavro::sat_cast<std::int8_t>(std::round(db));
}

// The device side of a recording, on the audio layer's thread: mono samples into the ring.
// While the recorder is too far behind for the ring, the rest waits here, in order, and
// goes into the ring ahead of later samples; what is still waiting when the stream stops
// is handed to the recorder then. Nothing the device delivers is dropped, up to the length
// cap. No lock and no wait: the backlog belongs to this side until the stream has stopped.
class NoteInput {
  public:
    // `keep` counts mono samples at the device rate. A channel count of 0 is raised to 1, since
    // take() divides by it.
    NoteInput(SampleRing::Producer ring, std::uint16_t channels, std::uint64_t keep)
        : ring_(std::move(ring)), channels_(std::max<std::uint16_t>(channels, 1)), keep_(keep) {}

    template <typename T, typename ToFloat>
    void take(std::span<const T> interleaved, ToFloat to_float) {
        // Samples of an incomplete last frame are ignored. Several channels are averaged, not
        // summed, so the mix stays within the range of its inputs.
        const std::size_t frames = interleaved.size() / channels_;
        mono_.resize(frames);
        for (std::size_t f = 0; f < frames; ++f) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < channels_; ++c)
                sum += to_float(interleaved[f * channels_ + c]);
            mono_[f] = channels_ == 1 ? sum : sum / static_cast<float>(channels_);
        }
        // kept_ grows by no more than this difference, so it cannot pass keep_ and the subtraction
        // cannot wrap. Past the cap `fresh` is empty, yet a waiting backlog is still pushed on.
        const std::size_t keep =
            static_cast<std::size_t>(std::min<std::uint64_t>(frames, keep_ - kept_));
        kept_ += keep;
        const std::span<const float> fresh(mono_.data(), keep);
        // Older samples go first, and while some of them are left the fresh ones queue behind
        // them. With 380 waiting and room for 200, 180 stay, and a fresh 480 brings the wait to
        // 660.
        if (backlog_head_ < backlog_.size()) {
            backlog_head_ += ring_.push(std::span<const float>(backlog_).subspan(backlog_head_));
            if (backlog_head_ < backlog_.size()) {
                backlog_.insert(backlog_.end(), fresh.begin(), fresh.end());
                compact();
                return;
            }
            backlog_.clear();
            backlog_head_ = 0;
        }
        const std::size_t pushed = ring_.push(fresh);
        if (pushed < fresh.size()) {
            // Counts the start of a backlog, not the callbacks that lengthen it.
            if (backlog_.empty()) ++backlogs_;
            backlog_.insert(backlog_.end(), fresh.begin() + static_cast<std::ptrdiff_t>(pushed),
                            fresh.end());
        }
    }

    // After the stream has stopped: the samples that never fitted into the ring.
    std::span<const float> backlog() const {
        return std::span<const float>(backlog_).subspan(backlog_head_);
    }
    // Times the ring was full and samples had to wait beside it.
    std::uint64_t backlogs() const { return backlogs_; }

  private:
    void compact() {
        // Erasing shifts the samples behind the head, so it waits until about half of the vector
        // is spent; doing it on each callback would cost more the longer the backlog is.
        if (backlog_head_ < backlog_.size() / 2) return;
        backlog_.erase(backlog_.begin(),
                       backlog_.begin() + static_cast<std::ptrdiff_t>(backlog_head_));
        backlog_head_ = 0;
    }

    SampleRing::Producer ring_;
    std::size_t channels_;
    std::uint64_t keep_;
    std::uint64_t kept_ = 0;
    std::vector<float> mono_;
    std::vector<float> backlog_;
    std::size_t backlog_head_ = 0;
    std::uint64_t backlogs_ = 0;
};

// The callback holds a shared reference to `input`, which keeps it alive as long as the stream
// keeps the callback. Formats other than these three give nullopt, which the caller turns into an
// error.
std::optional<audio::InputCallback> note_input_callback(audio::SampleFormat format,
                                                        std::shared_ptr<NoteInput> input) {
    switch (format) {
        case audio::SampleFormat::F32:
            return audio::InputCallback(std::function<void(std::span<const float>)>(
                [input](std::span<const float> d) { input->take(d, [](float v) { return v; }); }));
        case audio::SampleFormat::I16:
            return audio::InputCallback(std::function<void(std::span<const std::int16_t>)>(
                [input](std::span<const std::int16_t> d) {
                    input->take(d, [](std::int16_t v) { return static_cast<float>(v) / 32768.0f; });
                }));
        case audio::SampleFormat::U16:
            return audio::InputCallback(std::function<void(std::span<const std::uint16_t>)>(
                [input](std::span<const std::uint16_t> d) {
                    // Unsigned samples are centred on 32768: 0 gives -1.0, 32768 gives 0.0 and
                    // 65535 just under 1.0.
                    input->take(d, [](std::uint16_t v) {
                        return static_cast<float>(static_cast<int>(v) - 32768) / 32768.0f;
                    });
                }));
        default:
            return std::nullopt;
    }
}

// Samples at the device rate past which nothing more is kept: the length cap and one chunk.
std::uint64_t device_cap(std::uint32_t device_rate) {
    // At 44100 Hz a 960-sample frame corresponds to 882 device samples, and the extra chunk adds
    // 882 more, which covers what the division rounds off. The product is formed in 64 bits, where
    // a 32-bit one could overflow.
    return std::uint64_t{kRecorderFrameCap} * 960 * device_rate / 48000 +
           std::max<std::uint32_t>(device_rate / 50, 1);
}

}  // namespace

VoiceError lookahead_out_of_range() {
    return VoiceError::codec("lookahead out of range");
}

// Picks the largest unit that fits and prints the remainder as a fraction without trailing zeros:
// 1500000000 ns gives 1.5s. Zero and negative durations give 0ns.
std::string log_duration(std::chrono::nanoseconds d) {
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
    struct Unit {
        std::uint64_t size;
        int digits;
        const char* name;
    };
    const Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
    for (const auto& u : units) {
        if (ns < u.size) continue;
        // The zero padding keeps the place value: 1050000 ns leaves 50000, padded to 050000 and
        // trimmed to 05, for 1.05ms. Unpadded it would read 1.5ms.
        std::string fraction = fmt::format("{:0{}}", ns % u.size, u.digits);
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        return fmt::format("{}{}{}{}", ns / u.size, fraction.empty() ? "" : ".", fraction, u.name);
    }
    return fmt::format("{}ns", ns);
}

// ---- engine -----------------------------------------------------------------

namespace {

// The note being made: device-rate samples (up to the length cap) brought to 48 kHz, cleaned,
// measured (levels go to the sink) and encoded frame by frame into the Ogg Opus stream.
class RecorderEngine {
  public:
    // A null `processor` is replaced by a VoiceProcessor; a null `sink` stays null, and
    // handle_frame() then sends no levels.
    static std::expected<RecorderEngine, VoiceError> create(
        std::uint32_t device_rate, std::unique_ptr<VoiceProcessing> processor,
        std::shared_ptr<RecorderSink> sink) {
        auto encoder = vanto::OpusEncoder::create(48000, 1, vanto::kApplicationVoip);
        if (!encoder)
            return std::unexpected(
                VoiceError::codec(fmt::format("opus encoder: {}", encoder.error().text())));
        if (auto ok = configure(*encoder); !ok) return std::unexpected(ok.error());
        auto lookahead = encoder->lookahead();
        if (!lookahead)
            return std::unexpected(
                VoiceError::codec(fmt::format("opus: {}", lookahead.error().text())));
        // The writer is given 16 bits, so a value outside this range would be changed silently by
        // the cast below.
        if (*lookahead < 0 || *lookahead > 65535) return std::unexpected(lookahead_out_of_range());

        vanto::ogg::OggOpusWriter writer(ogg_serial(), static_cast<std::uint16_t>(*lookahead),
                                         device_rate);

        // 20 ms at the device rate, such as 882 samples at 44100 Hz, which the resampler turns
        // into about 960. The lower bound of 1 matters to convert(), whose loop would not end with
        // a chunk of 0.
        const std::size_t chunk = std::max<std::size_t>(device_rate / 50, 1);
        std::optional<dsp::Resampler> resampler;
        if (device_rate != 48000) {
            auto made = dsp::Resampler::new_(chunk, 1, 48000.0 / static_cast<double>(device_rate));
            if (!made)
                return std::unexpected(
                    VoiceError::codec(fmt::format("resampler: {}", made.error())));
            resampler = std::move(*made);
        }
        if (!processor) processor = VoiceProcessor::new_();
        return RecorderEngine(device_rate, chunk, std::move(*encoder), std::move(writer),
                              std::move(resampler), std::move(processor), std::move(sink));
    }

    // Keeps device-rate samples up to the length cap.
    void push(std::span<const float> samples) {
        // The same cap as NoteInput's, so it holds here whatever the caller passes. taken_ cannot
        // exceed it, and the difference cannot wrap.
        const std::size_t keep =
            static_cast<std::size_t>(std::min<std::uint64_t>(samples.size(), device_cap_ - taken_));
        taken_ += keep;
        at_device_rate_.insert(at_device_rate_.end(), samples.begin(),
                               samples.begin() + static_cast<std::ptrdiff_t>(keep));
    }

    // Brings whole device chunks to 48 kHz; `last` also converts a final partial chunk,
    // padded with silence, keeping only the output its real samples account for.
    void convert(bool last) {
        // At 48 kHz samples pass through whole, without chunks or padding, so `last` makes no
        // difference.
        if (!resampler_) {
            at48k_.insert(at48k_.end(), at_device_rate_.begin(), at_device_rate_.end());
            at_device_rate_.clear();
            return;
        }
        while (at_device_rate_.size() >= chunk_ || (last && !at_device_rate_.empty())) {
            const std::size_t real = std::min(chunk_, at_device_rate_.size());
            std::vector<float> piece = drain_samples(at_device_rate_, real);
            piece.resize(chunk_, 0.0f);
            const std::span<const float> channels[] = {piece};
            auto converted = resampler_->process(channels);
            // The chunk has already been drained from at_device_rate_, so `continue` drops it and
            // the loop still comes to an end.
            if (!converted) {
                TAVRO_WARN(kRecorderLog, "voice note resample failed: {}", converted.error());
                continue;
            }
            const auto& out = (*converted)[0];
            std::size_t keep = out.size();
            // Rounded up: 100 real samples at 44100 Hz account for 108.84 output samples, so 109
            // are kept and the rest, which stems from the padding, is cut.
            if (real < chunk_)
                keep = std::min(
                    keep, static_cast<std::size_t>(
                              (std::uint64_t{real} * 48000 + device_rate_ - 1) / device_rate_));
            at48k_.insert(at48k_.end(), out.begin(),
                          out.begin() + static_cast<std::ptrdiff_t>(keep));
        }
    }

    // A whole frame waits at 48 kHz.
    bool frame_ready() const { return at48k_.size() - head_ >= kFrame; }
    bool full() const { return frames_ >= kRecorderFrameCap; }
    std::uint32_t frames() const { return frames_; }

    // Cleans, measures and encodes the first 960 samples of the 48 kHz buffer; true when
    // the frame reaches the length cap.
    bool handle_frame() {
        // Needs frame_ready() to be true: the copy reads 960 samples without a check of its own.
        std::copy_n(at48k_.begin() + static_cast<std::ptrdiff_t>(head_), kFrame, frame_.begin());
        head_ += kFrame;
        // Consumed samples are skipped through head_ and erased in bulk, when none are left or a
        // second's worth has built up, so the buffer is not shifted for each frame.
        if (head_ == at48k_.size() || head_ >= 48000) {
            at48k_.erase(at48k_.begin(), at48k_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        // Comes before the measurement and the encoder, which both read frame_ afterwards, so
        // levels, waveform and sound describe the same audio.
        processor_->process(frame_, std::span<const float>());

        const float rms = frame_rms(frame_);
        levels_.push_back(rms);
        loudest_ = std::max(loudest_, rms_level(rms));
        if (++grouped_ == kFramesPerLevel) {
            if (sink_)
                sink_->deliver(RecorderEvent{
                    // frames_ has not been raised yet, so the time is the start of the group's
                    // fifth frame: 80 ms for the first event, 180 ms for the second.
                    RecorderEvent::Level{20 * frames_, loudest_, loudest_ >= kSpeakingDbov}});
            // One below the lowest value rms_level() returns, so the next frame's level replaces
            // it.
            loudest_ = -128;
            grouped_ = 0;
        }

        auto size = encoder_.encode_float(1, frame_, packet_);
        if (size) {
            writer_.write_packet(std::span(packet_).first(*size));
        } else {
            // A failed encode costs this frame's packet, not the recording.
            TAVRO_WARN(kRecorderLog, "voice note encode failed: {}", size.error().text());
        }
        // The count passes the cap's value once, so Full is sent once; the loops test full()
        // before they ask for another frame.
        return ++frames_ == kRecorderFrameCap;
    }

    // Uses up the engine, since the writer is moved from. The duration counts whole frames, so 250
    // of them give 5000 ms, and the one level kept per frame feeds the waveform.
    RecordedNote finish() && {
        RecordedNote note;
        note.bytes = std::move(writer_).finish();
        note.waveform = waveform_from_levels(levels_);
        note.duration_ms = 20 * frames_;
        return note;
    }

  private:
    RecorderEngine(std::uint32_t device_rate, std::size_t chunk, vanto::OpusEncoder encoder,
                   vanto::ogg::OggOpusWriter writer, std::optional<dsp::Resampler> resampler,
                   std::unique_ptr<VoiceProcessing> processor, std::shared_ptr<RecorderSink> sink)
        : device_rate_(device_rate),
          chunk_(chunk),
          device_cap_(device_cap(device_rate)),
          encoder_(std::move(encoder)),
          writer_(std::move(writer)),
          resampler_(std::move(resampler)),
          processor_(std::move(processor)),
          sink_(std::move(sink)),
          frame_(kFrame),
          packet_(vanto::kMaxPacketBytes) {
        at_device_rate_.reserve(2 * chunk_);
        at48k_.reserve(3840);
    }

    std::uint32_t device_rate_;
    std::size_t chunk_;
    std::uint64_t device_cap_;
    std::uint64_t taken_ = 0;
    vanto::OpusEncoder encoder_;
    vanto::ogg::OggOpusWriter writer_;
    std::optional<dsp::Resampler> resampler_;
    std::unique_ptr<VoiceProcessing> processor_;
    std::shared_ptr<RecorderSink> sink_;
    std::vector<float> at_device_rate_;
    std::vector<float> at48k_;
    std::size_t head_ = 0;  // the first sample of at48k_ not yet framed
    std::vector<float> frame_;
    std::vector<std::uint8_t> packet_;
    std::vector<float> levels_;
    std::int8_t loudest_ = -128;
    int grouped_ = 0;
    std::uint32_t frames_ = 0;
};

}  // namespace

// ---- thread -----------------------------------------------------------------

RecordingOutcome run_recorder(AudioDevice& device, const audio::SupportedConfig& config,
                              const std::shared_ptr<RecorderSink>& sink, std::atomic<bool>& running,
                              std::unique_ptr<VoiceProcessing> processor,
                              const std::function<void()>& on_capturing) {
    auto [producer, consumer] = SampleRing::new_(kRecorderRingSamples);

    auto stream_failed = std::make_shared<std::atomic<bool>>(false);

    // Everything that takes time is made before the device starts, so that the ring only
    // has to bridge the gaps between passes of the loop.
    auto engine = RecorderEngine::create(config.sample_rate, std::move(processor), sink);
    if (!engine) return std::unexpected(engine.error());

    auto overruns = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto on_error = [stream_failed, sink, overruns](const audio::AudioError& error) {
        if (error.kind == audio::ErrorKind::Xrun) overruns->fetch_add(1);
        on_note_input_stream_error(
            *stream_failed,
            [&sink](std::string message) {
                if (sink) sink->deliver(RecorderEvent{RecorderEvent::Failed{std::move(message)}});
            },
            error);
    };
    // The recorder keeps its own reference because it reads the backlog after the stream is gone.
    auto input = std::make_shared<NoteInput>(std::move(producer), config.channels,
                                             device_cap(config.sample_rate));
    auto data = note_input_callback(config.format, input);
    if (!data)
        return std::unexpected(VoiceError::device(fmt::format(
            "unsupported input sample format {}", audio::sample_format_name(config.format))));
    audio::StreamConfig stream_config;
    stream_config.channels = config.channels;
    stream_config.sample_rate = config.sample_rate;
    stream_config.buffer_frames = choose_buffer_size(config.buffer_size, config.sample_rate);
    // The device itself holds what a late audio thread has not read yet.
    stream_config.hold_frames = static_cast<std::uint32_t>(std::uint64_t{config.sample_rate} *
                                                           kRecorderDeviceHold.count() / 1000);
    auto built = device.handle->build_input_stream(stream_config, std::move(*data), on_error);
    if (!built)
        return std::unexpected(
            VoiceError::device(fmt::format("input stream: {}", built.error().text())));
    std::unique_ptr<audio::Stream> stream = std::move(*built);
    if (auto started = stream->play(); !started)
        return std::unexpected(
            VoiceError::device(fmt::format("input start: {}", started.error().text())));
    if (on_capturing) on_capturing();

    std::vector<float> read(kRecorderReadSamples);
    const auto started_at = std::chrono::steady_clock::now();

    // Moves everything the ring holds into the engine (up to the length cap).
    const auto drain_ring = [&] {
        bool any = false;
        for (;;) {
            const std::size_t got = consumer.pop_into(read, kRecorderReadSamples);
            if (got == 0) return any;
            any = true;
            engine->push(std::span<const float>(read.data(), got));
        }
    };
    const auto handle_frame = [&] {
        if (engine->handle_frame()) {
            if (sink) sink->deliver(RecorderEvent{RecorderEvent::Full{}});
            running.store(false);  // audio past the cap is dropped
        }
    };
    // Frames handled between two drains of the ring: a backlog is worked off without the
    // ring filling up meanwhile.
    constexpr int kFramesPerPass = 5;

    while (running.load() && !stream_failed->load()) {
        const bool any = drain_ring();
        // Done before the test below, so a chunk that has just arrived counts and the thread does
        // not sleep on a frame it could encode.
        engine->convert(false);
        if (!any && !engine->frame_ready()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        for (int n = 0; n < kFramesPerPass && engine->frame_ready() && !engine->full(); ++n)
            handle_frame();
    }

    // Stopping the stream ends the device's last read; what it, the ring and the backlog
    // beside the ring still hold was recorded before the stop and belongs to the note.
    stream.reset();
    // Tested after the stream is destroyed, so a failure during the stop counts too. The audio
    // captured so far is given up and the error returned in its place.
    if (stream_failed->load()) return std::unexpected(VoiceError::device("the microphone stopped"));
    if (const auto lost = overruns->load(); lost > 0)
        TAVRO_WARN(kRecorderLog,
                   "voice note capture overran {} times: the device dropped audio while the "
                   "recording was behind it",
                   lost);
    if (input->backlogs() > 0)
        TAVRO_DEBUG(kRecorderLog, "voice note capture ring filled {} times; kept beside it",
                    input->backlogs());
    if (!engine->full()) {
        // The ring goes first because the backlog holds the newer audio. The padding of
        // convert(true) must come last, or silence would land in the middle of the note.
        drain_ring();
        engine->push(input->backlog());
        engine->convert(true);
        // Less than one frame stays behind.
        while (!engine->full() && engine->frame_ready()) handle_frame();
    }
    TAVRO_INFO(kRecorderLog, "voice note recorded: {} ms in {}", 20 * engine->frames(),
               log_duration(std::chrono::steady_clock::now() - started_at));
    return std::move(*engine).finish();
}

void recorder_thread_main(RecorderRun run) {
    // The factory runs on this thread. Without one the processor stays null and the engine makes
    // its own.
    std::unique_ptr<VoiceProcessing> processor;
    if (run.make_processor) processor = run.make_processor();
    auto outcome = run_recorder(run.device, run.config, run.sink, *run.running,
                                std::move(processor), run.on_capturing);
    // Logged before the send below, which moves the outcome away.
    if (!outcome)
        TAVRO_ERROR(kRecorderLog, "voice note recording failed: {}", outcome.error().to_string());
    (void)run.result.send(std::move(outcome));
}

}  // namespace sylde::notes

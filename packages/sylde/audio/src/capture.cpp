/*
 * Captures the microphone, from device samples to encoded frames handed to the session.
 * start_capture opens the device and starts a detached thread on run_capture, which moves samples
 * from the ring into a CaptureEngine. The engine resamples to 48000 Hz, cuts frames, cleans them
 * against the far-end reference, measures their level and encodes them while the transmit gate is
 * open. The thread and its CaptureHandle share the running flag, the gate, the wake and the RTP
 * counters, and the counters can outlive a run so that a successor continues the numbering.
 */
#include "sylde/audio/capture.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/try.hpp"
#include "sylde/audio/ring_stream.hpp"
#include "vanto/decoder.hpp"

namespace sylde {
namespace {

constexpr std::string_view kCaptureLog = "sylde::capture";
constexpr std::size_t kRingSamples = 24000;
// Larger than the 960 samples of 20 ms at 48000 Hz; a read that fills it tells the loop to look at
// the ring again without waiting.
constexpr std::size_t kPopScratch = 1024;

struct StreamDropper {
    std::unique_ptr<audio::Stream> stream;
};

}  // namespace

// RMS level in whole decibels relative to full scale, from -127 to 0. A constant 0.5 has an RMS of
// 0.5, which is -6.02 dB and returns -6; an empty frame returns -127.
std::int8_t frame_level(std::span<const float> frame) {
    float sum = 0.0f;
    for (float s : frame) sum += s * s;
    const float n = frame.empty() ? 1.0f : static_cast<float>(frame.size());
    const float rms = std::sqrt(sum / n);
    // Written as a negated comparison so that NaN also ends here. It keeps zero away from the
    // logarithm, and the cut-off is about -138 dB, already below the floor.
    if (!(rms > 1.1920929e-07f)) return -127;
    float db = 20.0f * std::log10(rms);
    db = std::clamp(db, -127.0f, 0.0f);
    return static_cast<std::int8_t>(std::round(db));
}

// Applies the settings one by one and stops at the first refusal, whose text names the setting.
// Requests made before that stay in effect, so after an error the encoder should be discarded, as
// create does.
std::expected<void, VoiceError> configure_encoder(vanto::OpusEncoder& encoder,
                                                  const OpusSettings& s) {
    if (s.bitrate > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::unexpected(VoiceError::codec("bitrate out of range"));
    }
    struct Request {
        std::int32_t id;
        std::int32_t value;
        const char* text;
    };
    // Opus adds in-band FEC data only when it expects packet loss, so the 10 percent is set
    // together with that option.
    const Request requests[] = {
        {vanto::kSetBitrateRequest, static_cast<std::int32_t>(s.bitrate), "opus bitrate: {}"},
        {vanto::kSetInbandFecRequest, s.inband_fec ? 1 : 0, "opus in-band fec: {}"},
        {vanto::kSetPacketLossPercRequest, s.inband_fec ? 10 : 0, "opus expected loss: {}"},
        {vanto::kSetDtxRequest, s.dtx ? 1 : 0, "opus dtx: {}"},
        {vanto::kSetVbrRequest, s.cbr ? 0 : 1, "opus vbr: {}"},
        {vanto::kSetComplexityRequest, 10, "opus complexity: {}"},
    };
    for (const auto& r : requests) {
        if (auto ok = encoder.set(r.id, r.value); !ok) {
            return std::unexpected(
                VoiceError::codec(fmt::format(fmt::runtime(r.text), ok.error().text())));
        }
    }
    // The encoder counts this duration in units of 10 ms, and the division rounds down: 95 ms asks
    // for 9 units and anything below 10 ms for none.
    auto dred = encoder.set_dred_duration(static_cast<std::int32_t>(s.dred_duration_ms / 10));
    if (!dred)
        return std::unexpected(
            VoiceError::codec(fmt::format("opus dred duration: {}", dred.error().text())));
    if (*dred == vanto::DredRequest::Unavailable && s.dred_duration_ms >= 10) {
        TAVRO_DEBUG(kCaptureLog, "voice capture: deep redundancy unavailable in this opus build");
    }
    return {};
}

// ---- engine -----------------------------------------------------------------

CaptureEngine::CaptureEngine(std::size_t chunk, std::optional<dsp::Resampler> resampler,
                             vanto::OpusEncoder encoder,
                             std::unique_ptr<VoiceProcessing> processing, RenderReference reference)
    : chunk_(chunk),
      resampler_(std::move(resampler)),
      encoder_(std::move(encoder)),
      processing_(std::move(processing)),
      reference_(std::move(reference)),
      reference_block_(RenderReferenceQueue::kBlock),
      frame_(kFrame),
      packet_(vanto::kMaxPacketBytes) {
    pending_.reserve(2 * std::max<std::size_t>(chunk_, 1));
    at48k_.reserve(3840);
}

std::expected<CaptureEngine, VoiceError> CaptureEngine::create(
    std::uint32_t input_rate, const OpusSettings& opus, std::unique_ptr<VoiceProcessing> processing,
    RenderReference reference) {
    auto encoder = vanto::OpusEncoder::create(48000, 1, vanto::kApplicationVoip);
    if (!encoder)
        return std::unexpected(
            VoiceError::codec(fmt::format("opus encoder: {}", encoder.error().text())));
    TAVRO_TRY_VOID(configure_encoder(*encoder, opus));

    // 20 ms of input, the fixed piece the resampler is built for: at 44100 Hz it is 882 samples,
    // which the ratio 48000 / 44100 turns into 960.
    const std::size_t chunk = input_rate / 50;
    std::optional<dsp::Resampler> resampler;
    if (input_rate != 48000) {
        auto r = dsp::Resampler::new_(chunk, 1, 48000.0 / static_cast<double>(input_rate));
        if (!r) return std::unexpected(VoiceError::codec(fmt::format("resampler: {}", r.error())));
        resampler = std::move(*r);
    }
    return CaptureEngine(chunk, std::move(resampler), std::move(*encoder), std::move(processing),
                         std::move(reference));
}

void CaptureEngine::push(std::span<const float> samples) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    if (!resampler_) {
        at48k_.insert(at48k_.end(), pending_.begin(), pending_.end());
        pending_.clear();
        return;
    }
    while (pending_.size() >= chunk_) {
        std::vector<float> piece = drain_samples(pending_, chunk_);
        std::span<const float> channels[] = {piece};
        auto out = resampler_->process(channels);
        if (!out) {
            // The chunk has already left pending_, so its 20 ms are lost and the audio after it
            // closes up.
            TAVRO_WARN(kCaptureLog, "voice capture resample failed: {}", out.error());
            continue;
        }
        at48k_.insert(at48k_.end(), (*out)[0].begin(), (*out)[0].end());
    }
}

// Returns nullopt until a whole frame is ready, so the caller repeats it until then. Cleaning and
// metering also run when transmit is false, which keeps the far-end blocks consumed and the levels
// reported while muted. The level is taken after cleaning and so describes what would be sent.
std::optional<CaptureFrame> CaptureEngine::next_frame(bool transmit, Clock::time_point now) {
    if (at48k_.size() < kFrame) return std::nullopt;
    std::copy_n(at48k_.begin(), kFrame, frame_.begin());
    at48k_.erase(at48k_.begin(), at48k_.begin() + kFrame);

    if (processing_) {
        // A missing block is silence, so the canceller's far-end stream stays in step.
        const bool far_end = reference_.take(reference_block_) != RenderReferenceReader::Take::None;
        processing_->process(
            frame_, far_end ? std::span<const float>(reference_block_) : std::span<const float>());
    }
    CaptureFrame out;
    out.at = now;
    out.level = frame_level(frame_);
    out.voice = out.level >= -54;
    peak_ = std::max(peak_, out.level);
    // The report carries the loudest frame since the last one. Resetting peak_ to -128, below the
    // lowest level of -127, lets the next frame replace it.
    if (--countdown_ == 0) {
        out.report = LevelReport{peak_, peak_ >= -54};
        peak_ = -128;
        countdown_ = kFramesPerReport;
    }
    if (!transmit) return out;
    auto size = encoder_.encode_float(1, frame_, packet_);
    if (!size) {
        TAVRO_WARN(kCaptureLog, "voice capture encode failed: {}", size.error().text());
        return out;
    }
    out.packet.emplace(packet_.begin(), packet_.begin() + static_cast<std::ptrdiff_t>(*size));
    return out;
}

// ---- thread -----------------------------------------------------------------

std::expected<void, VoiceError> run_capture(CaptureRun run) {
    auto fail_device = [&](VoiceError e) -> std::expected<void, VoiceError> {
        // The controller's fall-back to the default device must run for these too.
        if (run.sink) (*run.sink)(CaptureReport{CaptureReport::Failed{e.detail()}});
        return std::unexpected(std::move(e));
    };

    // The engine (and its far-end reader) exists before the stream's first samples: created
    // after them, it would take far-end blocks for that backlog and meet playback's publishing
    // of the newest one.
    TAVRO_TRY(auto engine, CaptureEngine::create(run.config.sample_rate, run.opus,
                                                 std::move(run.processing), run.reference));

    auto [producer, consumer] = SampleRing::new_(kRingSamples);
    if (!run.wake) run.wake = std::make_shared<tavro::Wake>();
    const std::shared_ptr<tavro::Wake> wake = run.wake;
    // The callback wakes the thread when its samples complete the next 20 ms (the
    // resampler's chunk, or the frame itself at 48000 Hz).
    std::shared_ptr<CaptureSink> sink = run.sink;
    auto stream = open_ring_stream(
        *run.device.handle, run.config,
        InputRing{std::move(producer), RingWake{wake, run.config.sample_rate / 50}},
        [sink](const audio::AudioError& e) { on_input_stream_error(sink, e); });
    if (!stream) return fail_device(std::move(stream.error()));
    if (auto started = (*stream)->play(); !started) {
        return fail_device(
            VoiceError::device(fmt::format("input start: {}", started.error().text())));
    }

    std::vector<float> scratch(kPopScratch);
    for (;;) {
        if (!run.running->load()) return {};
        // Announced before the ring is read: samples that complete a frame after this
        // read end the wait below at once.
        const tavro::Wake::Token token = wake->prepare();
        const std::size_t got = consumer.pop_into(scratch, kPopScratch);
        if (got > 0) engine.push(std::span<const float>(scratch.data(), got));
        bool framed = false;
        while (auto frame =
                   engine.next_frame(run.transmit_gate->load(), CaptureEngine::Clock::now())) {
            framed = true;
            if (frame->report && run.sink) {
                (*run.sink)(CaptureReport{CaptureReport::Level{*frame->report}});
            }
            // A closed gate or a failed encode leaves no packet, and such a frame takes no
            // sequence number.
            if (!frame->packet) continue;
            // A replaced run stops sending at once, so its successor owns the numbering.
            if (!run.running->load()) return {};
            const std::uint64_t seq = run.rtp->next_seq.fetch_add(1);
            SessionInput::AudioFrame out;
            out.pt = run.payload_type;
            out.level = frame->level;
            out.voice = frame->voice;
            out.ssrc = run.ssrc;
            // Derived from the sequence number, so both continue together across runs sharing the
            // counters: number 1 gives 0, 2 gives 960 and 3 gives 1920. The cast wraps at 32 bits,
            // as RTP timestamps do.
            out.rtp_time = static_cast<std::uint32_t>((seq - 1) * CaptureEngine::kFrame);
            out.seq_no = seq;
            out.payload = std::move(*frame->packet);
            if (!run.session.send_from_audio_thread(SessionInput{std::move(out)})) return {};
        }
        // After work, or with more in the ring than one read takes, look again at once.
        const bool again = framed || got == kPopScratch;
        (void)wake->wait_until(token, again ? tavro::Wake::Clock::time_point{}
                                            : tavro::Wake::Clock::now() + run.wake_timeout);
    }
}

// Asks the thread to end without waiting for it. The flag is cleared before the notification, so
// the woken loop already sees it; the other order could send it back to sleep.
void CaptureHandle::stop() const {
    if (running) running->store(false);
    if (wake) wake->notify();
}

// Replaces a running capture. The old one is stopped and the handle emptied before the new device
// is opened, so after an error no capture is left in the handle. Success means that the thread was
// started; a stream that then fails to open is reported through the sink.
std::expected<void, VoiceError> start_capture(std::optional<CaptureHandle>& handle,
                                              CaptureStart start) {
    std::shared_ptr<RtpCounters> rtp;
    if (handle) {
        handle->stop();
        // Counters are reused for the same SSRC alone, so its sequence numbers carry on instead of
        // restarting; a different SSRC begins its own.
        if (handle->rtp && handle->rtp->ssrc == start.ssrc) rtp = handle->rtp;
        handle.reset();
    }
    if (!rtp && start.rtp && start.rtp->ssrc == start.ssrc) rtp = start.rtp;
    if (!rtp) rtp = std::make_shared<RtpCounters>(start.ssrc);

    std::unique_ptr<VoiceProcessing> processing =
        start.make_processor ? start.make_processor()
                             : std::unique_ptr<VoiceProcessing>(VoiceProcessor::new_());

    std::optional<std::string_view> choice;
    if (start.input_device) choice = *start.input_device;
    TAVRO_TRY(auto device, open_input_device(choice));
    auto config = device.handle->default_input_config();
    if (!config)
        return std::unexpected(
            VoiceError::device(fmt::format("input config: {}", config.error().text())));

    auto running = std::make_shared<std::atomic<bool>>(true);
    auto gate = std::make_shared<std::atomic<bool>>(start.gate_open);
    auto wake = std::make_shared<tavro::Wake>();

    auto run = std::make_shared<CaptureRun>(
        CaptureRun{std::move(device), *config, start.input_device, start.sink, start.opus,
                   start.ssrc, start.payload_type, start.session, std::move(processing),
                   start.reference, running, gate, rtp, wake, start.wake_timeout});
    auto thread = tavro::spawn_thread("voice-capture", [run]() mutable {
        auto result = run_capture(std::move(*run));
        if (!result)
            TAVRO_ERROR(kCaptureLog, "voice capture failed: {}", result.error().to_string());
        run.reset();
    });
    if (!thread)
        return std::unexpected(
            VoiceError::internal(fmt::format("capture thread: {}", thread.error())));
    thread->detach();
    handle = CaptureHandle{running, gate, rtp, wake};
    return {};
}

}  // namespace sylde

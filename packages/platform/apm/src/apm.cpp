/*
 * Wraps the WebRTC audio-processing module behind the Processor interface. create_processor builds
 * and configures one module, stops at the first step that fails, and hands the finished instance
 * to a WebrtcProcessor that owns it. Audio then flows through two calls: render blocks give the
 * module its echo reference, and capture blocks come out cleaned. Both check block size and split
 * the planar samples into channel pointers before the module sees them. The two paths share the
 * module's state, and the stored delay goes along with each capture block while the echo canceller
 * is on.
 */
#include "platform/apm/apm.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "base/try.hpp"

namespace tavro::platform::apm {

// A default ApmError holds -1, the module's unspecified error. Codes without a case keep their
// number in the text, so an unfamiliar status can still be looked up.
std::string ApmError::text() const {
    using AP = webrtc::AudioProcessing;
    switch (code) {
        case AP::kUnspecifiedError:
            return "unspecified error";
        case AP::kCreationFailedError:
            return "creation failed";
        case AP::kUnsupportedComponentError:
            return "unsupported component";
        case AP::kUnsupportedFunctionError:
            return "unsupported function";
        case AP::kNullPointerError:
            return "null pointer";
        case AP::kBadParameterError:
            return "bad parameter";
        case AP::kBadSampleRateError:
            return "bad sample rate";
        case AP::kBadDataLengthError:
            return "bad data length";
        case AP::kBadNumberChannelsError:
            return "bad number of channels";
        case AP::kFileError:
            return "file error";
        case AP::kStreamParameterNotSetError:
            return "stream parameter not set";
        case AP::kNotEnabledError:
            return "component not enabled";
        case AP::kBadStreamParameterWarning:
            return "stream parameter out of range";
        default:
            return fmt::format("error {}", code);
    }
}

namespace {

webrtc::StreamConfig stream_config(StreamFormat format) {
    return webrtc::StreamConfig(static_cast<int>(format.sample_rate),
                                static_cast<int>(format.channels));
}

// Bounds the fixed pointer arrays, so splitting a block needs no heap allocation on the audio
// path.
constexpr std::size_t kMaxChannels = 8;

// Planar channel pointers into one block.
template <typename T>
bool planes(std::span<T> data, StreamFormat format, std::array<T*, kMaxChannels>& out) {
    // Must come before the pointer loop: more than kMaxChannels channels would write past the end
    // of out.
    if (format.channels == 0 || format.channels > kMaxChannels || format.sample_rate == 0)
        return false;
    // The size must match exactly, since the module receives bare pointers and takes the length
    // from the format alone. Stereo at 48000 Hz needs 480 * 2 = 960 samples.
    if (data.size() != format.block_samples()) return false;
    const std::size_t frames = format.sample_rate / 100;
    // Channels lie one after another, not interleaved: with 480 frames, channel 0 starts at sample
    // 0 and channel 1 at sample 480. Entries past the channel count stay as the caller set them.
    for (std::size_t c = 0; c < format.channels; ++c) out[c] = data.data() + c * frames;
    return true;
}

class WebrtcProcessor final : public Processor {
  public:
    // echo_canceller has to match what was enabled on the module, because it decides whether
    // process_capture passes the delay on.
    explicit WebrtcProcessor(std::unique_ptr<webrtc::AudioProcessing> apm, bool echo_canceller)
        : apm_(std::move(apm)), echo_canceller_(echo_canceller) {}

    std::expected<void, ApmError> process_render(std::span<const float> in, StreamFormat in_format,
                                                 StreamFormat out_format,
                                                 std::span<float> out) override {
        std::array<const float*, kMaxChannels> src{};
        std::array<float*, kMaxChannels> dst{};
        // A bad channel count or a zero rate is also reported as a data length error, and the
        // module is not called.
        if (!planes(in, in_format, src) || !planes(out, out_format, dst))
            return std::unexpected(ApmError{webrtc::AudioProcessing::kBadDataLengthError});
        const int status = apm_->ProcessReverseStream(src.data(), stream_config(in_format),
                                                      stream_config(out_format), dst.data());
        // Stricter than process_capture: any status other than kNoError fails here, warnings
        // included.
        if (status != webrtc::AudioProcessing::kNoError) return std::unexpected(ApmError{status});
        return {};
    }

    std::expected<void, ApmError> process_capture(std::span<const float> in, StreamFormat in_format,
                                                  StreamFormat out_format,
                                                  std::span<float> out) override {
        std::array<const float*, kMaxChannels> src{};
        std::array<float*, kMaxChannels> dst{};
        if (!planes(in, in_format, src) || !planes(out, out_format, dst))
            return std::unexpected(ApmError{webrtc::AudioProcessing::kBadDataLengthError});
        // The canceller refuses a block without a delay set since the previous block.
        if (echo_canceller_) apm_->set_stream_delay_ms(delay_ms_);
        const int status = apm_->ProcessStream(src.data(), stream_config(in_format),
                                               stream_config(out_format), dst.data());
        // An out-of-range delay is clamped by the module and the block is still processed.
        if (status != webrtc::AudioProcessing::kNoError &&
            status != webrtc::AudioProcessing::kBadStreamParameterWarning)
            return std::unexpected(ApmError{status});
        return {};
    }

    // Only stores the value; process_capture hands it to the module. One call therefore serves
    // every later block until the next call, and 0 is used before the first. Values are held to
    // 0..500 ms, so -20 becomes 0 and 700 becomes 500.
    void set_stream_delay_ms(int delay_ms) override { delay_ms_ = std::clamp(delay_ms, 0, 500); }

  private:
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    bool echo_canceller_;
    int delay_ms_ = 0;
};

webrtc::NoiseSuppression::Level ns_level(NoiseLevel level) {
    switch (level) {
        case NoiseLevel::Low:
            return webrtc::NoiseSuppression::kLow;
        case NoiseLevel::Moderate:
            return webrtc::NoiseSuppression::kModerate;
        case NoiseLevel::High:
            return webrtc::NoiseSuppression::kHigh;
        case NoiseLevel::VeryHigh:
            return webrtc::NoiseSuppression::kVeryHigh;
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return webrtc::NoiseSuppression::kModerate;
}

// Turns a module status into an expected, so each setup step can be tested the same way and its
// code reaches the caller unchanged.
std::expected<void, ApmError> check(int status) {
    if (status != webrtc::AudioProcessing::kNoError) return std::unexpected(ApmError{status});
    return {};
}

}  // namespace

std::expected<std::unique_ptr<Processor>, ApmError> create_processor(const Config& config) {
    webrtc::Config extra;
    // Set takes ownership of the pointer, so these bare new expressions need no matching delete.
    extra.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(config.extended_filter));
    extra.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(config.delay_agnostic));
    // The adaptive analog gain manager is on by default in this module; only the fixed
    // digital stage is wanted.
    extra.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    extra.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(false));
    extra.Set<webrtc::Intelligibility>(new webrtc::Intelligibility(false));

    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(extra));
    // From here on the unique_ptr frees the module on every early return.
    if (!apm) return std::unexpected(ApmError{webrtc::AudioProcessing::kCreationFailedError});

    webrtc::ProcessingConfig formats;
    formats.input_stream() = stream_config(config.capture_input);
    formats.output_stream() = stream_config(config.capture_output);
    formats.reverse_input_stream() = stream_config(config.render_input);
    formats.reverse_output_stream() = stream_config(config.render_output);
    TAVRO_TRY_VOID(check(apm->Initialize(formats)));

    TAVRO_TRY_VOID(check(apm->high_pass_filter()->Enable(config.high_pass_filter)));

    auto* aec = apm->echo_cancellation();
    if (config.echo_canceller) {
        // With drift compensation on, the module would expect a drift figure for each capture
        // block, and process_capture supplies none.
        TAVRO_TRY_VOID(check(aec->enable_drift_compensation(false)));
        if (auto ok =
                check(aec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression));
            !ok)
            return std::unexpected(ok.error());
    }
    TAVRO_TRY_VOID(check(aec->Enable(config.echo_canceller)));

    auto* ns = apm->noise_suppression();
    // The level is set even when suppression is off, unlike the canceller and gain settings, which
    // are skipped when their stage is disabled.
    TAVRO_TRY_VOID(check(ns->set_level(ns_level(config.noise_level))));
    TAVRO_TRY_VOID(check(ns->Enable(config.noise_suppression)));

    auto* agc = apm->gain_control();
    if (config.limiter) {
        TAVRO_TRY_VOID(check(agc->set_mode(webrtc::GainControl::kFixedDigital)));
        // The target is given as a positive number of decibels below full scale: the default 1
        // means -1 dBFS, a peak of about 0.89.
        TAVRO_TRY_VOID(check(agc->set_target_level_dbfs(config.target_level_dbfs)));
        TAVRO_TRY_VOID(check(agc->set_compression_gain_db(config.compression_gain_db)));
        TAVRO_TRY_VOID(check(agc->enable_limiter(true)));
    }
    TAVRO_TRY_VOID(check(agc->Enable(config.limiter)));

    // Ownership moves into the wrapper, leaving apm null. Holding the result as the base type lets
    // it convert directly to the returned expected.
    std::unique_ptr<Processor> processor =
        std::make_unique<WebrtcProcessor>(std::move(apm), config.echo_canceller);
    return processor;
}

}  // namespace tavro::platform::apm

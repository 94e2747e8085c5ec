/*
 * Turns an Ogg Opus voice note into text in three stages: the packets are decoded to 48 kHz
 * samples, brought down to 16 kHz, and run through whisper.cpp. transcribe_note chains them and
 * stops at the first error, whose kind tells the caller whether the audio, the language text or
 * the engine was at fault. Runs share the model context of one Transcriber, but each borrows a
 * whisper_state for its duration and gives it back on whatever path it returns. The resampling
 * stage has no error of its own, so a note without samples is reported by the last stage.
 */
#include "dovra/transcribe.hpp"

#include <sched.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <whisper.h>

#include "base/text.hpp"
#include "base/try.hpp"
#include "dsp/resampler.hpp"
#include "vanto/decoder.hpp"
#include "vanto/ogg.hpp"

namespace dovra {

namespace {

constexpr std::size_t decode_buffer = 5760;  // 120 ms at 48 kHz, the longest Opus frame
// 20 ms at 48 kHz, which becomes 320 samples at 16 kHz. The resampler is built for exactly this
// input length, so to_16k has to fill up a shorter last chunk.
constexpr std::size_t chunk_frames = 960;

TranscribeError codec(std::string detail) {
    return TranscribeError{TranscribeError::Kind::Codec, std::move(detail), std::nullopt};
}

// The message goes into the nested SpeechModelError and detail stays empty, the reverse of
// codec().
TranscribeError speech(std::string text) {
    return TranscribeError{
        TranscribeError::Kind::Speech, {}, SpeechModelError::transcription(std::move(text))};
}

// The Unicode White_Space set, written out so that the result does not depend on the locale. The
// zero width space U+200B is not in it and is kept.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// Trims Unicode White_Space at both ends of valid UTF-8.
std::string trim(const std::string& text) {
    // Both start at the wrong end, so text without a visible character leaves begin >= end and
    // gives an empty string. For " a b " they become 1 and 4, and substr(1, 3) is "a b".
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t at = i;
        // Moves i past the code point, so at is its first byte and i the byte after its last.
        char32_t c = tavro::next_code_point(text, i);
        if (!is_white_space(c)) {
            begin = std::min(begin, at);
            end = i;
        }
    }
    return begin < end ? text.substr(begin, end - begin) : std::string();
}

// A run's hold on its decoding state.
class StateLease {
  public:
    // The state may be null, so callers check get() before use. The transcriber is held by
    // reference and must outlive the lease.
    explicit StateLease(const Transcriber& t) : transcriber_(t), state_(t.take_state()) {}
    ~StateLease() { transcriber_.give_back_state(state_); }
    // A copy would give the same state back twice.
    StateLease(const StateLease&) = delete;
    StateLease& operator=(const StateLease&) = delete;
    whisper_state* get() const { return state_; }

  private:
    const Transcriber& transcriber_;
    whisper_state* state_;
};

}  // namespace

// Counts the CPUs the affinity mask allows, not those installed, so a restricted process starts
// fewer threads. 16 allowed CPUs give 4, one gives 1, and an unknown count gives 2.
int transcription_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 2;
    int n = CPU_COUNT(&set);
    return n <= 0 ? 2 : std::min(n, 4);
}

// All or nothing: one packet that fails to decode refuses the whole note. The same decoder takes
// the packets in order, because Opus carries state from one frame to the next.
std::expected<std::vector<float>, TranscribeError> decode_note(
    std::span<const std::uint8_t> bytes) {
    auto note = vanto::ogg::read_ogg_opus(bytes);
    if (!note) return std::unexpected(codec(note.error().detail));
    auto decoder = vanto::OpusDecoder::new_();
    if (!decoder)
        return std::unexpected(codec(fmt::format("opus decoder: {}", decoder.error().text())));
    std::vector<float> samples;
    std::vector<float> buffer(decode_buffer);
    for (const auto& packet : note->packets) {
        // n is the number of samples this packet held, often far below the buffer's length, so
        // just that many are appended; the rest is left from earlier packets.
        auto n =
            decoder->decode_float(packet, buffer, static_cast<std::int32_t>(decode_buffer), false);
        if (!n) return std::unexpected(codec(fmt::format("opus decode: {}", n.error().text())));
        samples.insert(samples.end(), buffer.begin(),
                       buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    // Cut after all packets are decoded, because the pre-skip can span several of them. The clamp
    // covers a note shorter than its pre-skip: 960 samples with a pre-skip of 3840 leave none.
    std::size_t skip = std::min<std::size_t>(note->pre_skip, samples.size());
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(skip));
    return samples;
}

std::vector<float> to_16k(std::span<const float> samples_48k) {
    std::size_t n = samples_48k.size();
    std::vector<float> out;
    if (n == 0) return out;
    auto resampler = dsp::Resampler::new_(chunk_frames, 1, 16000.0 / 48000.0);
    if (!resampler) return out;  // a fixed, valid ratio: never the case
    std::vector<float> chunk(chunk_frames);
    out.reserve(n / 3 + chunk_frames);
    for (std::size_t at = 0; at < n; at += chunk_frames) {
        std::size_t take = std::min(chunk_frames, n - at);
        std::copy_n(samples_48k.begin() + static_cast<std::ptrdiff_t>(at), take, chunk.begin());
        // The chunk still holds the previous round's samples behind the new ones. For 48001
        // samples the 51st chunk is one sample and 959 zeros.
        std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(take), chunk.end(), 0.0f);
        std::span<const float> channels[] = {chunk};
        auto produced = resampler->process(channels);
        if (!produced) break;
        out.insert(out.end(), (*produced)[0].begin(), (*produced)[0].end());
    }
    // Drops what the zero filling added: 48001 samples give at most 16000. The min keeps resize
    // from appending zeros when the converter's delay left fewer.
    out.resize(std::min(out.size(), n / 3));
    return out;
}

std::expected<Transcription, TranscribeError> transcribe_samples(
    const Transcriber& transcriber, std::span<const float> samples_16k,
    const std::optional<std::string>& language) {
    // Taken first, so that each return below gives the state back.
    StateLease state(transcriber);
    if (!state.get()) return std::unexpected(speech("Failed to create a new whisper context."));

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.n_threads = transcription_threads();
    params.translate = false;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.suppress_blank = true;
    if (language) {
        // whisper reads a C string, which would end at the NUL: "e", NUL, "n" would be taken as
        // "e".
        if (language->find('\0') != std::string::npos) {
            return std::unexpected(TranscribeError{TranscribeError::Kind::LanguageRefused,
                                                   "the language text holds a NUL character",
                                                   std::nullopt});
        }
        // Borrowed, not copied: language has to stay alive until whisper_full_with_state returns.
        params.language = language->c_str();
    } else {
        // Detect the language, then transcribe in it.
        params.language = "auto";
    }
    // True would make whisper stop after detecting the language, without any text.
    params.detect_language = false;

    // Reached by a note whose samples all fell to the pre-skip.
    if (samples_16k.empty()) return std::unexpected(speech("Input sample buffer was empty."));
    int rc = whisper_full_with_state(transcriber.context(), state.get(), params, samples_16k.data(),
                                     static_cast<int>(samples_16k.size()));
    switch (rc) {
        case 0:
            break;
        case -1:
            return std::unexpected(speech("Failed to calculate the spectrogram for some reason."));
        case 7:
            return std::unexpected(speech("Failed to run the encoder."));
        case 8:
            return std::unexpected(speech("Failed to run the decoder."));
        default:
            return std::unexpected(speech(fmt::format(
                "Generic whisper error. Varies depending on the function. Error code: {}", rc)));
    }

    Transcription result;
    int segments = whisper_full_n_segments_from_state(state.get());
    for (int i = 0; i < segments; ++i) {
        const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
        if (!text) return std::unexpected(speech("Whisper returned a null pointer."));
        // trim needs valid UTF-8, and whisper's text can break inside a multi-byte character, so
        // the repair comes first.
        std::string piece = trim(tavro::utf8_lossy(text));
        // Skipped before the separator is added, so a blank segment leaves no doubled space.
        if (piece.empty()) continue;
        if (!result.text.empty()) result.text += ' ';
        result.text += piece;
    }
    const char* code = whisper_lang_str(whisper_full_lang_id_from_state(state.get()));
    result.language = code ? code : "";
    return result;
}

std::expected<Transcription, TranscribeError> transcribe_note(
    std::span<const std::uint8_t> bytes, const std::optional<std::string>& language,
    const Transcriber& transcriber) {
    TAVRO_TRY(auto samples, decode_note(bytes));
    std::vector<float> pcm = to_16k(samples);
    return transcribe_samples(transcriber, pcm, language);
}

}  // namespace dovra

#pragma once
// Transcription of a voice note on a loaded model: the note's Opus packets decoded to
// 48 kHz mono, converted to the 16 kHz whisper.cpp expects, then whisper.cpp with greedy
// decoding on a decoding state of its own.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dovra/model.hpp"

namespace dovra {

struct Transcription {
    std::string text;      // the non-empty trimmed segment texts joined with one space
    std::string language;  // the code the engine used or detected; "" when it names none
};

struct TranscribeError {
    enum class Kind {
        Codec,            // the note cannot be read or decoded: detail is the codec text
        Speech,           // the engine failed: speech holds its error
        LanguageRefused,  // the language text cannot be handed to the engine
    };
    Kind kind = Kind::Codec;
    std::string detail;
    std::optional<SpeechModelError> speech;

    // The engine's text for Speech, the detail otherwise.
    std::string text() const { return speech ? speech->text() : detail; }
};

// Decodes a note file to 48 kHz mono samples after its pre-skip.
std::expected<std::vector<float>, TranscribeError> decode_note(std::span<const std::uint8_t> bytes);

// 48 kHz to 16 kHz: zero fill to whole 960-frame chunks, the polynomial converter, then at
// most floor(n / 3) samples.
std::vector<float> to_16k(std::span<const float> samples_48k);

// whisper.cpp on 16 kHz samples. Without a language the engine detects one and then
// transcribes in it.
std::expected<Transcription, TranscribeError> transcribe_samples(
    const Transcriber& transcriber, std::span<const float> samples_16k,
    const std::optional<std::string>& language);

// The whole path from the note's bytes.
std::expected<Transcription, TranscribeError> transcribe_note(
    std::span<const std::uint8_t> bytes, const std::optional<std::string>& language,
    const Transcriber& transcriber);

// Threads per run: the processors the process may use, at most 4; 2 when unknown.
int transcription_threads();

}  // namespace dovra

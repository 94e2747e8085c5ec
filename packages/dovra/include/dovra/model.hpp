#pragma once
// The speech model: its built-in description, the download into the models folder with the
// SHA-256 check, and the loaded whisper.cpp context shared by every transcription.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

struct whisper_context;
struct whisper_state;

namespace dovra {

struct ModelFile {
    std::string file_name;
    std::string download_url;
    std::string sha256_hex;  // 64 lower-case hexadecimal digits
    std::uint64_t size_bytes = 0;
};

// The base model with the host, digest and length this program was built with.
const ModelFile& base_model();

// How the download talks to the host: it never waits longer than these for a connection
// or for the next byte. The trust anchors are the system's unless ca_file names a PEM file.
struct DownloadSettings {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::seconds stall_timeout{30};
    std::string ca_file;
};

// The settings of the base model's download.
const DownloadSettings& download_settings();

class SpeechModelError {
  public:
    enum class Kind { Model, Transcription, Download, Io };

    static SpeechModelError model(std::string text) { return {Kind::Model, std::move(text)}; }
    static SpeechModelError transcription(std::string text) {
        return {Kind::Transcription, std::move(text)};
    }
    static SpeechModelError download(std::string text) { return {Kind::Download, std::move(text)}; }
    static SpeechModelError io(std::string text) { return {Kind::Io, std::move(text)}; }

    Kind kind() const { return kind_; }
    // What failed, without the kind.
    const std::string& detail() const { return detail_; }
    // "model: {}", "transcription: {}", "download: {}", "io: {}".
    std::string text() const;

  private:
    SpeechModelError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

// Bytes done, bytes total (the model's built-in length).
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;

// Finds the model in models_dir or downloads it there. A file of the expected length is
// hashed once per process before it is first used; one whose digest differs is replaced
// by a new download. The download goes to "<file_name>.part" (truncated first), streams
// through the digest, stops as soon as it goes past size_bytes, and moves into place only
// when the digest matches. Calls serialise: two never write the partial file at once.
std::expected<std::filesystem::path, SpeechModelError> ensure_model(
    const std::filesystem::path& models_dir, const Progress& progress,
    const ModelFile& model = base_model(), const DownloadSettings& settings = download_settings());

// One loaded whisper.cpp context (the model without decoding state); freed with its last
// holder. Each transcription runs on a decoding state of its own; a finished run's state is
// kept for the next one (one at most), which spares the next run its allocation.
class Transcriber {
  public:
    // Loads the model file (CPU only). Fails with SpeechModelError::Model.
    static std::expected<std::shared_ptr<const Transcriber>, SpeechModelError> load(
        const std::filesystem::path& path);

    ~Transcriber();
    Transcriber(const Transcriber&) = delete;
    Transcriber& operator=(const Transcriber&) = delete;

    whisper_context* context() const { return context_; }

    // A decoding state for one run: a kept one, or a new one (null when that fails).
    whisper_state* take_state() const;
    // Hands a run's state back: kept when none is, freed otherwise.
    void give_back_state(whisper_state* state) const;

  private:
    explicit Transcriber(whisper_context* context) : context_(context) {}
    whisper_context* context_;
    mutable std::mutex mutex_;
    mutable whisper_state* idle_ = nullptr;
};

// ensure_model, then Transcriber::load. A file that the engine rejects is deleted and
// fetched once more; a second rejection is the answer. Serialised like ensure_model.
std::expected<std::shared_ptr<const Transcriber>, SpeechModelError> prepare_model(
    const std::filesystem::path& models_dir, const Progress& progress,
    const ModelFile& model = base_model(), const DownloadSettings& settings = download_settings());

// The info record "dovra: model {} in place at {}".
void log_model_in_place(std::string_view file_name, const std::filesystem::path& path);

}  // namespace dovra

/*
 * Puts a checked speech model file on disk and turns it into a whisper.cpp context that several
 * runs can share. ensure_model and prepare_model take one process-wide mutex and call
 * ensure_locked, which accepts a file of the right length and digest and otherwise goes through
 * download. prepare_model then passes the path to Transcriber::load and, if the engine refuses the
 * file, removes it and repeats both steps once. The set of digests already checked is touched only
 * while that mutex is held. Loaded Transcribers do not use it: each guards its one idle decoding
 * state with its own mutex.
 */
#include "dovra/model.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <whisper.h>

#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "override.hpp"
#include "platform/http/download.hpp"
#include "platform/http/http.hpp"

namespace dovra {

namespace http = tavro::platform::http;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "dovra::model";
constexpr std::size_t chunk_bytes = 262144;

// Every preparation and download of the process, one at a time.
std::mutex& preparation_mutex() {
    // Not recursive: code that already holds it must call ensure_locked, since ensure_model would
    // lock it a second time.
    static std::mutex m;
    return m;
}

// Model files whose digest this process has checked ("path\n digest").
std::set<std::string>& verified() {
    // An entry lasts until the process ends, unless prepare_model erases it after the engine
    // refused the file.
    static std::set<std::string> files;
    return files;
}

// The expected digest is part of the key, so the same path asked for with another digest is hashed
// again.
std::string verified_key(const fs::path& path, const ModelFile& model) {
    return path.string() + "\n" + model.sha256_hex;
}

std::string system_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// The digest of a whole file, read in chunks.
std::expected<std::string, SpeechModelError> hash_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(SpeechModelError::io(system_text(errno)));
    tavro::Sha256 sha;
    std::vector<char> buffer(chunk_bytes);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A signal interrupted the read before any byte came; nothing is lost by asking again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            int e = errno;
            ::close(fd);
            return std::unexpected(SpeechModelError::io(system_text(e)));
        }
        if (n == 0) break;
        sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return tavro::hex_lower(sha.finish());
}

// Sorts the downloader's failures into the two kinds callers see: trouble with local files becomes
// Io, trouble with the host or the content becomes Download. A transfer that breaks off within the
// body counts as Io, one that fails earlier as Download.
SpeechModelError download_failure(const http::DownloadError& e, const ModelFile& model) {
    using Kind = http::DownloadErrorKind;
    switch (e.kind) {
        case Kind::Busy:
            return SpeechModelError::download(
                fmt::format("{} is being downloaded by another process", model.file_name));
        case Kind::Create:
        case Kind::Write:
        case Kind::Store:
            return SpeechModelError::io(e.detail);
        case Kind::Status:
            return SpeechModelError::download("HTTP " + http::status_text(e.status));
        case Kind::Transfer:
            if (e.http.in_body) return SpeechModelError::io(e.http.text());
            return SpeechModelError::download(e.http.text());
        case Kind::TooLong:
            return SpeechModelError::download(fmt::format("{} is larger than its expected {} bytes",
                                                          model.file_name, model.size_bytes));
        case Kind::TooShort:
        case Kind::Digest:
            // A short body that still has the expected digest means a wrong built-in length.
            if (e.digest == model.sha256_hex)
                return SpeechModelError::download(fmt::format(
                    "{} is shorter than its expected {} bytes", model.file_name, model.size_bytes));
            return SpeechModelError::download(fmt::format(
                "{} hashed to {}, expected {}", model.file_name, e.digest, model.sha256_hex));
    }
    return SpeechModelError::download(e.detail);
}

// Lower case only, because digests are compared as plain text with the output of hex_lower; an
// upper-case digest could never match.
bool valid_digest(std::string_view hex) {
    return hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::expected<fs::path, SpeechModelError> download(const fs::path& models_dir, const fs::path& path,
                                                   const Progress& progress, const ModelFile& model,
                                                   const DownloadSettings& settings) {
    // Without a digest and a length nothing fetched could be checked, so this is refused before a
    // folder is made or the host is contacted.
    if (!valid_digest(model.sha256_hex) || model.size_bytes == 0) {
        return std::unexpected(SpeechModelError::download(
            fmt::format("this build has no digest and length for {}", model.file_name)));
    }
    std::error_code ec;
    fs::create_directories(models_dir, ec);
    if (ec) return std::unexpected(SpeechModelError::io(ec.message()));

    http::VerifiedDownload request;
    request.url = model.download_url;
    // The partial file lies in the same folder as the destination.
    request.partial = models_dir / (model.file_name + ".part");
    request.destination = path;
    request.size = model.size_bytes;
    request.sha256_hex = model.sha256_hex;
    request.options.connect_timeout = settings.connect_timeout;
    // No limit on the whole transfer: a slow download may take as long as it needs while bytes
    // keep coming, and the stall timeout ends one that stops.
    request.options.total_timeout.reset();
    request.options.stall_timeout = settings.stall_timeout;
    request.options.ca_file = settings.ca_file;
    request.progress = progress;
    request.keep_partial_after_transfer_error = true;
    if (auto done = http::download_verified(request); !done)
        return std::unexpected(download_failure(done.error(), model));
    // Spares the next call from hashing the file again, as the download has just checked it.
    verified().insert(verified_key(path, model));
    if (tavro::log::level_admitted(tavro::log::Level::Info))
        log_model_in_place(model.file_name, path);
    return path;
}

// The caller must hold preparation_mutex. Three outcomes: a file already known is returned at
// once, one of the right length but unknown is hashed first, and one that is missing, of another
// length or of another digest is downloaded.
std::expected<fs::path, SpeechModelError> ensure_locked(const fs::path& models_dir,
                                                        const Progress& progress,
                                                        const ModelFile& model,
                                                        const DownloadSettings& settings) {
    fs::path path = models_dir / model.file_name;
    std::error_code ec;
    std::uintmax_t length = fs::file_size(path, ec);
    // The cheap check comes first: a file cut short is never hashed, and a missing one sets ec and
    // skips the block.
    if (!ec && length == model.size_bytes) {
        bool known = verified().contains(verified_key(path, model));
        if (!known) {
            // A file that cannot be read ends the call with its Io error; only a digest that
            // differs leads to a new download.
            TAVRO_TRY(auto digest, hash_file(path));
            known = digest == model.sha256_hex;
            if (known) {
                verified().insert(verified_key(path, model));
            } else {
                TAVRO_WARN(log_target,
                           "dovra: model {} hashed to {}, expected {}; fetching it again",
                           model.file_name, digest, model.sha256_hex);
            }
        }
        if (known) {
            // No bytes are fetched on this path, so one call with done equal to total lets the
            // caller's display finish. An empty progress function is allowed.
            if (progress) progress(length, length);
            return path;
        }
    }
    return download(models_dir, path, progress, model, settings);
}

// The engine ends its texts with line breaks, which are cut off here because a log record is a
// line of its own; a text of nothing but line breaks is dropped. Engine errors are logged as
// warnings and everything else as debug records.
void route_engine_log(ggml_log_level level, const char* text, void*) {
    if (!text) return;
    std::string_view line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return;
    if (level == GGML_LOG_LEVEL_ERROR) {
        TAVRO_WARN("dovra::whisper", "{}", line);
    } else {
        TAVRO_DEBUG("dovra::whisper", "{}", line);
    }
}

}  // namespace

namespace detail {

tavro::Seam<const ModelFile*, ModelTestAccess> model_override;
tavro::Seam<const DownloadSettings*, ModelTestAccess> settings_override;

}  // namespace detail

const ModelFile& base_model() {
    // Asked on every call, so an override takes effect at once and the built-in value returns when
    // it is gone. As this function is a default argument, callers that name no model follow it
    // too.
    if (const ModelFile* m = detail::model_override.get()) return *m;
    static const ModelFile built_in{
        "ggml-base-q5_1.bin",
        std::string(DOVRA_MODEL_HOST) + "/models/whisper/ggml-base-q5_1.bin",
        DOVRA_MODEL_SHA256,
        DOVRA_MODEL_SIZE,
    };
    return built_in;
}

const DownloadSettings& download_settings() {
    if (const DownloadSettings* s = detail::settings_override.get()) return *s;
    static const DownloadSettings built_in;
    return built_in;
}

std::string SpeechModelError::text() const {
    switch (kind_) {
        case Kind::Model:
            return "model: " + detail_;
        case Kind::Transcription:
            return "transcription: " + detail_;
        case Kind::Download:
            return "download: " + detail_;
        case Kind::Io:
            return "io: " + detail_;
    }
    return detail_;
}

std::expected<fs::path, SpeechModelError> ensure_model(const fs::path& models_dir,
                                                       const Progress& progress,
                                                       const ModelFile& model,
                                                       const DownloadSettings& settings) {
    std::lock_guard lock(preparation_mutex());
    return ensure_locked(models_dir, progress, model, settings);
}

std::expected<std::shared_ptr<const Transcriber>, SpeechModelError> Transcriber::load(
    const fs::path& path) {
    static std::once_flag log_once;
    // The engine has one log callback for the whole process, so it is set once and before the
    // first context is made.
    std::call_once(log_once, [] { whisper_log_set(&route_engine_log, nullptr); });

    const std::string& text = path.native();
    // The lossy conversion changes a text only where it is not valid UTF-8, so any difference
    // means an invalid path.
    if (tavro::utf8_lossy(text) != text) {
        return std::unexpected(SpeechModelError::model("model path is not UTF-8"));
    }
    // The engine takes a C string, which would end at the null byte and name another file. For the
    // three characters a, null, b the reported index is 1.
    if (auto nul = text.find('\0'); nul != std::string::npos) {
        return std::unexpected(SpeechModelError::model(
            fmt::format("A null byte was detected in a user-provided string. Index: {}", nul)));
    }
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    params.flash_attn = false;
    params.gpu_device = 0;
    params.dtw_token_timestamps = false;
    params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    params.dtw_n_top = -1;
    params.dtw_aheads.n_heads = 0;
    params.dtw_aheads.heads = nullptr;
    params.dtw_mem_size = 134217728;
    // Made without a decoding state, because each run brings its own from take_state.
    whisper_context* context = whisper_init_from_file_with_params_no_state(text.c_str(), params);
    if (!context) {
        return std::unexpected(SpeechModelError::model("Failed to create a new whisper context."));
    }
    // The constructor is private, which rules out std::make_shared. From here on the Transcriber
    // owns the context.
    return std::shared_ptr<const Transcriber>(new Transcriber(context));
}

// Frees only the idle state, so a run must hand its state back while it still holds the
// Transcriber. The state goes before the context it was made from.
Transcriber::~Transcriber() {
    if (idle_) whisper_free_state(idle_);
    whisper_free(context_);
}

whisper_state* Transcriber::take_state() const {
    {
        std::lock_guard lock(mutex_);
        if (whisper_state* s = std::exchange(idle_, nullptr)) return s;
    }
    // Outside the lock, so that a slow allocation does not hold up other runs that take or return
    // a state.
    return whisper_init_state(context_);
}

void Transcriber::give_back_state(whisper_state* state) const {
    if (!state) return;
    {
        std::lock_guard lock(mutex_);
        // If two runs overlap, both take a state; the first to finish leaves its own here, and the
        // second finds the place filled and frees its own below.
        if (!idle_) {
            idle_ = state;
            return;
        }
    }
    whisper_free_state(state);
}

std::expected<std::shared_ptr<const Transcriber>, SpeechModelError> prepare_model(
    const fs::path& models_dir, const Progress& progress, const ModelFile& model,
    const DownloadSettings& settings) {
    std::lock_guard lock(preparation_mutex());
    auto path = ensure_locked(models_dir, progress, model, settings);
    if (!path) return std::unexpected(std::move(path.error()));
    auto loaded = Transcriber::load(*path);
    // Only the engine's refusal is worth a new download; a path that is not UTF-8 or holds a null
    // byte would fail again in the same way. The text must stay equal to the one in
    // Transcriber::load, as it is all that tells these cases apart.
    if (loaded || loaded.error().detail() != "Failed to create a new whisper context.")
        return loaded;
    // The engine refused a file whose digest matched: fetch it once more.
    TAVRO_WARN(log_target, "dovra: the engine rejected {}; fetching it again", path->string());
    std::error_code ec;
    // With the file gone, ensure_locked finds no length and downloads. The entry is erased too, so
    // that the set does not vouch for a file that was removed.
    fs::remove(*path, ec);
    verified().erase(verified_key(*path, model));
    path = ensure_locked(models_dir, progress, model, settings);
    if (!path) return std::unexpected(std::move(path.error()));
    // No third attempt: whatever this load returns is the answer.
    return Transcriber::load(*path);
}

void log_model_in_place(std::string_view file_name, const fs::path& path) {
    TAVRO_INFO(log_target, "dovra: model {} in place at {}", file_name, path.string());
}

}  // namespace dovra

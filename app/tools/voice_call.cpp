// voice-call: the call engine without the user interface, for tests and experiments.
//
//   voice-call --gateway URL --token T --room UUID
//              [--input-wav FILE | --input-device alsa:NAME] [--output-wav FILE]
//              [--share-h264 FILE] [--watch-screen FILE] [--leave-after SECONDS]
//              [--muted] [--spatial] [--no-stdin] [--audio-clock]
//   voice-call --help
//
// It joins the room, prints every event of the engine as one JSON line
//   {"event":"voice://<name>","payload":{...}}
// on standard output, and leaves after --leave-after seconds, when standard input ends
// or on SIGTERM or SIGINT, whichever comes first (so `< /dev/null` leaves at once);
// --no-stdin ignores standard input, and the call then lasts until --leave-after, a signal
// or its own end. Why it leaves goes to standard error; a second signal ends it at once. It
// exits 0 when the call ended cleanly in "idle", 1 when it failed (or did not end within
// 15 s of leaving), 2 on bad arguments.
//
// With --input-wav or --output-wav the audio devices are files: a fake audio host,
// clocked in real time, plays the input WAV as the microphone (silence after its end)
// and writes what the call plays to the output WAV (16-bit PCM at the input's rate,
// stereo). Otherwise the ALSA host is used. --share-h264 shares an Annex B H.264 file
// once the call is up, its access units paced at the frame rate its SPS gives (30 fps
// when it gives none). --watch-screen watches every remote screen share it hears of and
// writes the access units it receives to FILE (Annex B); the last line it prints is then
//   {"event":"voice-call://watched","payload":{"frames":N,"keyFrames":K}}
// With the file host and --audio-clock, the line before that (or the last one) tells when the
// input file's first sample was taken and the output file's first sample played, on the
// monotonic clock (CLOCK_MONOTONIC nanoseconds; null when that stream never ran):
//   {"event":"voice-call://audio-clock","payload":{"inputStartNs":N,"outputStartNs":M}}

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/runtime_asio.hpp"
#include "base/uuid.hpp"
#include "platform/audio/testing/fake.hpp"
#include "sylde/controller/controller.hpp"
#include "sylde/core/queues.hpp"
#include "sylde/signaling/signaling.hpp"

#include "h264_share.hpp"

namespace {

namespace pa = tavro::platform::audio;
using namespace std::chrono_literals;
using tavro::tools::feed_share;
using tavro::tools::H264File;
using tavro::tools::read_h264;
using Bytes = std::vector<std::uint8_t>;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr auto kLeaveWait = 15s;

const char* const kUsage =
    "usage: voice-call --gateway URL --token T --room UUID\n"
    "                  [--input-wav FILE | --input-device alsa:NAME] [--output-wav FILE]\n"
    "                  [--share-h264 FILE] [--watch-screen FILE] [--leave-after SECONDS]\n"
    "                  [--muted] [--spatial] [--no-stdin] [--audio-clock]\n"
    "       voice-call --help\n"
    "Joins the room and prints the call's events as JSON lines on standard output.\n"
    "Leaves after --leave-after seconds, when standard input ends (so `< /dev/null`\n"
    "leaves at once) or on SIGTERM or SIGINT (a second one ends it at once);\n"
    "--no-stdin ignores standard input. Exits 0 when the call ended cleanly, 1 when it\n"
    "failed, 2 on bad arguments.\n";

struct Options {
    std::string gateway;
    std::string token;
    tavro::Uuid room;
    std::optional<std::string> input_wav;
    std::optional<std::string> input_device;
    std::optional<std::string> output_wav;
    std::optional<std::string> share_h264;
    std::optional<std::string> watch_screen;
    std::optional<double> leave_after;
    bool muted = false;
    bool spatial = false;
    bool no_stdin = false;
    bool audio_clock = false;
};

std::expected<Options, std::string> parse_options(int argc, char** argv) {
    Options o;
    bool room = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::expected<std::string, std::string> {
            if (i + 1 >= argc) return std::unexpected(std::string(arg) + " needs a value");
            return std::string(argv[++i]);
        };
        std::expected<std::string, std::string> v;
        if (arg == "--muted") {
            o.muted = true;
        } else if (arg == "--spatial") {
            o.spatial = true;
        } else if (arg == "--no-stdin") {
            o.no_stdin = true;
        } else if (arg == "--audio-clock") {
            o.audio_clock = true;
        } else if (arg == "--gateway" || arg == "--token" || arg == "--room" ||
                   arg == "--input-wav" || arg == "--input-device" || arg == "--output-wav" ||
                   arg == "--share-h264" || arg == "--watch-screen" || arg == "--leave-after") {
            v = value();
            if (!v) return std::unexpected(v.error());
            if (arg == "--gateway") o.gateway = *v;
            if (arg == "--token") o.token = *v;
            if (arg == "--input-wav") o.input_wav = *v;
            if (arg == "--input-device") o.input_device = *v;
            if (arg == "--output-wav") o.output_wav = *v;
            if (arg == "--share-h264") o.share_h264 = *v;
            if (arg == "--watch-screen") o.watch_screen = *v;
            if (arg == "--room") {
                auto id = tavro::Uuid::parse(*v);
                if (!id) return std::unexpected("--room: " + id.error().message);
                o.room = *id;
                room = true;
            }
            if (arg == "--leave-after") {
                char* end = nullptr;
                const double s = std::strtod(v->c_str(), &end);
                if (end == v->c_str() || *end != '\0' || !(s >= 0) || s > 1e9)
                    return std::unexpected("--leave-after: not a number of seconds: " + *v);
                o.leave_after = s;
            }
        } else {
            return std::unexpected("unknown argument " + std::string(arg));
        }
    }
    if (o.gateway.empty() || o.token.empty() || !room)
        return std::unexpected("--gateway, --token and --room are required");
    if (o.input_wav && o.input_device)
        return std::unexpected("--input-wav and --input-device exclude each other");
    if (o.output_wav && o.input_device)
        return std::unexpected("--output-wav needs the file host, which has no device to name");
    return o;
}

// Warnings and errors of the engine go to standard error.
class StderrLogger final : public tavro::log::Logger {
  public:
    bool enabled(tavro::log::Level level, std::string_view) const override {
        return level <= tavro::log::Level::Warn;
    }
    void log(const tavro::log::Record& r) override {
        std::fprintf(stderr, "%s %.*s: %.*s\n",
                     std::string(tavro::log::level_name(r.level)).c_str(),
                     static_cast<int>(r.target.size()), r.target.data(),
                     static_cast<int>(r.message.size()), r.message.data());
    }
    void flush() override { std::fflush(stderr); }
};

// --- WAV files -------------------------------------------------------------------------

struct Wav {
    std::uint32_t rate = 48000;
    std::uint16_t channels = 1;
    std::vector<float> samples;  // interleaved
};

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// PCM 8/16/24/32-bit and 32-bit float, plain or extensible.
std::expected<Wav, std::string> read_wav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot open " + path);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
        std::memcmp(file.data() + 8, "WAVE", 4) != 0)
        return std::unexpected(path + " is not a WAV file");
    Wav wav;
    std::uint16_t format = 0, bits = 0;
    bool have_format = false;
    std::size_t pos = 12;
    while (pos + 8 <= file.size()) {
        const std::uint32_t size = le32(&file[pos + 4]);
        const std::size_t body = pos + 8;
        const std::size_t avail = std::min<std::size_t>(size, file.size() - body);
        if (std::memcmp(&file[pos], "fmt ", 4) == 0 && avail >= 16) {
            format = le16(&file[body]);
            wav.channels = le16(&file[body + 2]);
            wav.rate = le32(&file[body + 4]);
            bits = le16(&file[body + 14]);
            if (format == 0xFFFE && avail >= 26) format = le16(&file[body + 24]);
            have_format = true;
        } else if (std::memcmp(&file[pos], "data", 4) == 0) {
            if (!have_format) return std::unexpected(path + ": data before format");
            const bool pcm = format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
            const bool flt = format == 3 && bits == 32;
            if ((!pcm && !flt) || wav.channels == 0 || wav.rate == 0)
                return std::unexpected(path + ": unsupported sample format");
            const std::size_t width = bits / 8;
            for (std::size_t at = body; at + width <= body + avail; at += width) {
                const std::uint8_t* p = &file[at];
                float v = 0.0f;
                if (flt) {
                    const std::uint32_t raw = le32(p);
                    std::memcpy(&v, &raw, sizeof v);
                } else if (bits == 8) {
                    v = (static_cast<float>(p[0]) - 128.0f) / 128.0f;
                } else if (bits == 16) {
                    v = static_cast<float>(static_cast<std::int16_t>(le16(p))) / 32768.0f;
                } else if (bits == 24) {
                    const auto raw = static_cast<std::int32_t>(std::uint32_t{p[0]} << 8 |
                                                               std::uint32_t{p[1]} << 16 |
                                                               std::uint32_t{p[2]} << 24);
                    v = static_cast<float>(raw / 256) / 8388608.0f;
                } else {
                    v = static_cast<float>(static_cast<std::int32_t>(le32(p))) / 2147483648.0f;
                }
                wav.samples.push_back(v);
            }
            return wav;
        }
        pos = body + size + (size & 1);
    }
    return std::unexpected(path + ": no audio data");
}

// A 16-bit PCM WAV written as it grows; the header's sizes are right after finish().
class WavWriter {
  public:
    WavWriter(const std::string& path, std::uint32_t rate, std::uint16_t channels)
        : file_(std::fopen(path.c_str(), "wb")), rate_(rate), channels_(channels) {
        if (file_) write_header();
    }
    ~WavWriter() {
        if (file_) std::fclose(file_);
    }
    bool ok() const { return file_ != nullptr; }

    void append(std::span<const float> samples) {
        if (!file_ || samples.empty()) return;
        std::vector<std::uint8_t> out;
        out.reserve(samples.size() * 2);
        for (float s : samples) {
            const float scaled = std::nearbyint(std::clamp(s, -1.0f, 1.0f) * 32767.0f);
            const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled));
            out.push_back(static_cast<std::uint8_t>(v));
            out.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        std::fwrite(out.data(), 1, out.size(), file_);
        data_bytes_ += out.size();
    }

    void finish() {
        if (!file_) return;
        write_header();
        std::fflush(file_);
    }

  private:
    void write_header() {
        const auto data =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(data_bytes_, 0xFFFFFFDBu));
        std::uint8_t h[44];
        auto put32 = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        auto put16 = [&](std::size_t at, std::uint16_t v) {
            h[at] = static_cast<std::uint8_t>(v);
            h[at + 1] = static_cast<std::uint8_t>(v >> 8);
        };
        std::memcpy(h, "RIFF", 4);
        put32(4, 36 + data);
        std::memcpy(h + 8, "WAVEfmt ", 8);
        put32(16, 16);
        put16(20, 1);
        put16(22, channels_);
        put32(24, rate_);
        put32(28, rate_ * channels_ * 2);
        put16(32, static_cast<std::uint16_t>(channels_ * 2));
        put16(34, 16);
        std::memcpy(h + 36, "data", 4);
        put32(40, data);
        const long end = std::ftell(file_);
        std::fseek(file_, 0, SEEK_SET);
        std::fwrite(h, 1, sizeof h, file_);
        if (end > 0) std::fseek(file_, end, SEEK_SET);
    }

    std::FILE* file_;
    std::uint32_t rate_;
    std::uint16_t channels_;
    std::uint64_t data_bytes_ = 0;
};

// The file host: a fake audio host whose clock follows the wall clock.
class FileAudio {
  public:
    static constexpr const char* kInput = "wav-in";
    static constexpr const char* kOutput = "wav-out";
    static constexpr std::uint16_t kOutputChannels = 2;

    FileAudio(std::optional<Wav> input, const std::optional<std::string>& output_path,
              bool report_clock)
        : host_(pa::FakeHost::create()), report_clock_(report_clock) {
        const std::uint32_t rate = input ? input->rate : 48000;
        const std::uint16_t channels = input ? input->channels : 1;
        host_->add_device(pa::fake_device(kInput, pa::HintDirection::Input, pa::SampleFormat::F32,
                                          rate, channels, "input WAV file"));
        host_->add_device(pa::fake_device(kOutput, pa::HintDirection::Output, pa::SampleFormat::F32,
                                          rate, kOutputChannels, "output WAV file"));
        host_->set_default_input(kInput);
        host_->set_default_output(kOutput);
        if (input) host_->set_input_signal(kInput, std::move(input->samples));
        if (output_path) writer_.emplace(*output_path, rate, kOutputChannels);
        rate_ = rate;
        pa::HostTestAccess::set_current_host(host_);
    }

    bool ok() const { return !writer_ || writer_->ok(); }

    void start() {
        clock_ = std::thread([this] { run(); });
    }

    // Stops the clock and completes the output file.
    void finish() {
        stop_ = true;
        if (clock_.joinable()) clock_.join();
        drain();
        if (writer_) writer_->finish();
    }

    // When the files' first samples were taken and played, on the monotonic clock.
    void report_clock() const {
        if (!report_clock_) return;
        tavro::Json line;
        line["event"] = "voice-call://audio-clock";
        line["payload"] = {{"inputStartNs", nullptr}, {"outputStartNs", nullptr}};
        if (auto at = clock_at(input_start_)) line["payload"]["inputStartNs"] = *at;
        if (auto at = clock_at(output_start_)) line["payload"]["outputStartNs"] = *at;
        const std::string text = line.dump() + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
    }

  private:
    void run() {
        const auto start = std::chrono::steady_clock::now();
        start_ns_ =
            std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
        std::uint64_t done = 0;
        while (!stop_) {
            std::this_thread::sleep_for(10ms);
            const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
            const std::uint64_t due = static_cast<std::uint64_t>(elapsed) * rate_ / 1'000'000'000;
            if (due > done) {
                // A stream playing now takes or gives its first frame at `done`.
                if (!input_start_ && host_->playing_count(kInput) > 0) input_start_ = done;
                if (!output_start_ && host_->playing_count(kOutput) > 0) output_start_ = done;
                host_->advance(
                    static_cast<std::uint32_t>(std::min<std::uint64_t>(due - done, rate_)));
                done = due;
            }
            drain();
        }
    }

    void drain() {
        const std::vector<float> played = host_->take_output(kOutput);
        if (writer_) writer_->append(played);
    }

    std::optional<std::int64_t> clock_at(std::optional<std::uint64_t> frame) const {
        if (!frame) return std::nullopt;
        return start_ns_ + static_cast<std::int64_t>(*frame * 1'000'000'000 / rate_);
    }

    std::shared_ptr<pa::FakeHost> host_;
    std::optional<WavWriter> writer_;
    std::uint32_t rate_ = 48000;
    std::atomic<bool> stop_{false};
    std::thread clock_;
    bool report_clock_;
    std::int64_t start_ns_ = 0;
    std::optional<std::uint64_t> input_start_, output_start_;
};

// --- the call ----------------------------------------------------------------------------

// The events as they come: printed, and the connection state kept for the main thread.
class EventPrinter {
  public:
    // Called on the printing thread with every event, after it is printed.
    std::function<void(const sylde::VoiceEvent&)> on_event;

    void run(tavro::Receiver<sylde::VoiceEvent> events) {
        while (auto event = events.recv()) {
            tavro::Json line;
            line["event"] = "voice://" + std::string(sylde::voice_event_name(*event));
            line["payload"] = sylde::voice_event_json(*event);
            auto text = tavro::json::dump(line);
            if (!text) text = line.dump(-1, ' ', false, tavro::Json::error_handler_t::replace);
            *text += '\n';
            std::fwrite(text->data(), 1, text->size(), stdout);
            std::fflush(stdout);
            if (on_event) on_event(*event);
            if (const auto* state = std::get_if<sylde::ConnectionStateEvent>(&*event)) {
                std::lock_guard lock(mutex_);
                states_.push_back(state->state);
                changed_.notify_all();
            }
        }
    }

    struct Seen {
        sylde::ConnectionState state;
        std::size_t index;  // among the connection states so far
    };

    // Waits for a connection state from index `from` on that `wanted` accepts, until the
    // deadline or until `give_up` is set.
    template <typename Pred>
    std::optional<Seen> wait_for(std::size_t from, Pred wanted,
                                 std::chrono::steady_clock::time_point deadline,
                                 const std::atomic<bool>* give_up = nullptr) {
        std::unique_lock lock(mutex_);
        for (;;) {
            for (std::size_t i = from; i < states_.size(); ++i)
                if (wanted(states_[i])) return Seen{states_[i], i};
            if (give_up && give_up->load()) return std::nullopt;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return std::nullopt;
            // Short waits: the give-up flag is set without a notification.
            changed_.wait_until(lock, std::min(deadline, now + 100ms));
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<sylde::ConnectionState> states_;
};

bool call_over(sylde::ConnectionState s) {
    return s == sylde::ConnectionState::Idle || s == sylde::ConnectionState::Failed;
}

// The frames of watched screen shares, written to one file.
struct Watched {
    std::mutex mutex;
    std::FILE* file = nullptr;
    std::uint64_t frames = 0;
    std::uint64_t key_frames = 0;
    bool keyed = false;  // a key frame has been written
    std::set<tavro::Uuid> producers;

    // One frame as the controller hands it: key byte, 4-byte time stamp, access unit. The
    // controller hands every frame from the watch on; the file starts at the first key frame,
    // since what comes before it cannot be decoded.
    bool write(std::span<const std::uint8_t> bytes) {
        std::lock_guard lock(mutex);
        if (bytes.size() < 5 || file == nullptr) return false;
        if (!keyed && bytes[0] != 1) return true;
        keyed = true;
        if (std::fwrite(bytes.data() + 5, 1, bytes.size() - 5, file) != bytes.size() - 5)
            return false;
        ++frames;
        if (bytes[0] == 1) ++key_frames;
        return true;
    }
    void report() {
        std::lock_guard lock(mutex);
        if (file == nullptr) return;
        std::fclose(file);
        file = nullptr;
        tavro::Json line;
        line["event"] = "voice-call://watched";
        line["payload"] = {{"frames", frames}, {"keyFrames", key_frames}};
        std::string text = line.dump() + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
};
Watched* g_watched = nullptr;

// Why the call is left early: standard input ended or a signal came (the first one).
class LeaveRequest {
  public:
    // False when a request came before.
    bool request(std::string why) {
        std::lock_guard lock(mutex_);
        if (requested_.load()) return false;
        why_ = std::move(why);
        requested_ = true;
        return true;
    }
    const std::atomic<bool>& flag() const { return requested_; }
    std::string why() const {
        std::lock_guard lock(mutex_);
        return why_;
    }

  private:
    mutable std::mutex mutex_;
    std::string why_;
    std::atomic<bool> requested_{false};
};

// SIGTERM and SIGINT, blocked in every thread, are taken here: the first asks to leave, the
// next ends the process at once.
void watch_signals(const sigset_t& signals, LeaveRequest& leave) {
    for (;;) {
        int sig = 0;
        if (::sigwait(&signals, &sig) != 0) return;
        const char* name = sig == SIGINT ? "SIGINT" : "SIGTERM";
        if (leave.request(name)) continue;
        std::fprintf(stderr, "voice-call: %s while leaving: ending at once\n", name);
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(kExitFailed);
    }
}

void say_why(const std::string& why) {
    std::fprintf(stderr, "voice-call: leaving the call: %s\n", why.c_str());
    std::fflush(stderr);
}

[[noreturn]] void finish(int code, FileAudio* audio) {
    if (audio) {
        audio->finish();
        audio->report_clock();
    }
    if (g_watched) g_watched->report();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

// Reads the files the options name: the screen share's H.264 stream and the microphone's
// WAV file; the audio devices start on the WAV files when either is given.
std::expected<void, std::string> open_files(const Options& opts, std::optional<H264File>& share,
                                            std::unique_ptr<FileAudio>& audio) {
    if (opts.share_h264) {
        auto file = read_h264(*opts.share_h264);
        if (!file) return std::unexpected(file.error());
        share = std::move(*file);
    }
    if (!opts.input_wav && !opts.output_wav) return {};
    std::optional<Wav> input;
    if (opts.input_wav) {
        auto wav = read_wav(*opts.input_wav);
        if (!wav) return std::unexpected(wav.error());
        input = std::move(*wav);
    }
    audio = std::make_unique<FileAudio>(std::move(input), opts.output_wav, opts.audio_clock);
    if (!audio->ok()) return std::unexpected("cannot write " + *opts.output_wav);
    audio->start();
    return {};
}

// The event hook that watches each screen share a participant starts, once, into `watched`.
std::function<void(const sylde::VoiceEvent&)> watch_screens(Watched& watched,
                                                            sylde::ControllerHandle handle) {
    return [&watched, handle](const sylde::VoiceEvent& event) {
        const auto* producer = std::get_if<sylde::ParticipantProducerEvent>(&event);
        if (!producer || producer->kind != sylde::MediaKind::Screen) return;
        {
            std::lock_guard lock(watched.mutex);
            if (!watched.producers.insert(producer->producer_id).second) return;
        }
        sylde::FrameSink sink = [&watched](std::span<const std::uint8_t> bytes) {
            return watched.write(bytes);
        };
        (void)handle.send(sylde::ControllerCommand{sylde::ControllerCommand::Screen{
            sylde::ScreenCommand{sylde::ScreenCommand::Watch{producer->producer_id, sink}}}});
    };
}

// Starts the screen share from the H.264 stream, fed by a thread until `stop`.
void start_share(const sylde::ControllerHandle& handle, H264File file, std::atomic<bool>& stop) {
    using Cmd = sylde::ControllerCommand;
    auto [frames_tx, frames_rx] = tavro::channel<sylde::ShareEvent>();
    sylde::ShareSource source{sylde::ShareSource::External{
        std::make_shared<tavro::Receiver<sylde::ShareEvent>>(std::move(frames_rx))}};
    (void)handle.send(
        Cmd{Cmd::Screen{sylde::ScreenCommand{sylde::ScreenCommand::Start{std::move(source)}}}});
    std::thread([file = std::move(file), tx = std::move(frames_tx), &stop]() mutable {
        feed_share(std::move(file), std::move(tx), stop);
    }).detach();
}

// Blocks SIGTERM and SIGINT in the calling thread (and the threads it starts later); a
// thread of its own takes them with sigwait.
sigset_t block_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// After the leave: waits for the call's end (in the events from `from` on), then for the
// signaling writers, and ends the process, with 0 when the call went idle.
[[noreturn]] void end_after_leave(EventPrinter& printer, std::size_t from, FileAudio* audio) {
    const auto left =
        printer.wait_for(from, call_over, std::chrono::steady_clock::now() + kLeaveWait);
    if (!left)
        std::fprintf(stderr, "voice-call: the call did not end within %lld s of leaving\n",
                     static_cast<long long>(kLeaveWait.count()));
    // The writer still has LEAVE_ROOM and the close frame to send when "idle" comes.
    else if (!sylde::Signaling::wait_for_writers(std::chrono::steady_clock::now() + kLeaveWait))
        std::fprintf(stderr, "voice-call: the signaling connection did not close within %lld s\n",
                     static_cast<long long>(kLeaveWait.count()));
    finish(left && left->state == sylde::ConnectionState::Idle ? 0 : kExitFailed, audio);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    // Before any thread starts, so that every thread inherits the mask.
    const sigset_t signals = block_signals();
    auto parsed = parse_options(argc, argv);
    if (!parsed) {
        std::fprintf(stderr, "voice-call: %s\n%s", parsed.error().c_str(), kUsage);
        return kExitUsage;
    }
    const Options opts = std::move(*parsed);
    tavro::log::set_logger(std::make_unique<StderrLogger>());
    tavro::log::set_max_level(tavro::log::LevelFilter::Warn);

    std::optional<H264File> share;
    std::unique_ptr<FileAudio> audio;
    if (auto opened = open_files(opts, share, audio); !opened) {
        std::fprintf(stderr, "voice-call: %s\n", opened.error().c_str());
        return kExitUsage;
    }

    auto [handle, commands] = sylde::controller_channel();
    auto [events, event_rx] = sylde::event_channel();
    EventPrinter printer;
    Watched watched;
    if (opts.watch_screen) {
        watched.file = std::fopen(opts.watch_screen->c_str(), "wb");
        if (watched.file == nullptr) {
            std::fprintf(stderr, "voice-call: cannot write %s\n", opts.watch_screen->c_str());
            return kExitUsage;
        }
        g_watched = &watched;
        printer.on_event = watch_screens(watched, handle);
    }
    std::thread printing(
        [&printer, rx = std::move(event_rx)]() mutable { printer.run(std::move(rx)); });
    printing.detach();
    tavro::runtime::spawn_media(
        sylde::Controller::run("voice-call", std::move(commands), std::move(events), handle));

    LeaveRequest leave;
    std::thread([&signals, &leave] { watch_signals(signals, leave); }).detach();
    if (!opts.no_stdin) {
        std::thread stdin_watch([&leave] {
            char buf[256];
            while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
            }
            (void)leave.request("standard input ended");
        });
        stdin_watch.detach();
    }
    // The call ended by itself (refused, failed or closed by the service).
    const auto ended_by_itself = [&audio](sylde::ConnectionState state) {
        std::fprintf(stderr, "voice-call: the call ended by itself (%s)\n",
                     state == sylde::ConnectionState::Idle ? "idle" : "failed");
        finish(state == sylde::ConnectionState::Idle ? 0 : kExitFailed, audio.get());
    };

    using Cmd = sylde::ControllerCommand;
    if (opts.input_device) (void)handle.send(Cmd{Cmd::SetInputDevice{opts.input_device}});
    if (opts.muted) (void)handle.send(Cmd{Cmd::SetMute{true}});
    if (opts.spatial) (void)handle.send(Cmd{Cmd::SetSpatialAudio{true}});
    if (!handle.send(Cmd{Cmd::Join{opts.gateway, opts.token, opts.room}}))
        finish(kExitFailed, audio.get());

    const auto started = std::chrono::steady_clock::now();
    const auto leave_at =
        opts.leave_after
            ? started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(*opts.leave_after))
            : std::chrono::steady_clock::time_point::max();

    // Connected (then the share starts), or over before that.
    const auto up = printer.wait_for(
        0,
        [](sylde::ConnectionState s) {
            return s == sylde::ConnectionState::Connected || call_over(s);
        },
        leave_at, &leave.flag());
    if (up && call_over(up->state)) ended_by_itself(up->state);
    std::atomic<bool> stop_share{false};
    if (up && share) start_share(handle, std::move(*share), stop_share);

    // In the call until it is time to leave, or until it ends by itself.
    const std::size_t from = up ? up->index + 1 : 0;
    if (const auto ended = printer.wait_for(from, call_over, leave_at, &leave.flag()))
        ended_by_itself(ended->state);

    say_why(leave.flag().load()
                ? leave.why()
                : fmt::format("--leave-after {} s passed", opts.leave_after.value_or(0.0)));
    stop_share = true;
    (void)handle.send(Cmd{Cmd::Leave{}});
    end_after_leave(printer, from, audio.get());
}

// The ALSA host. Devices are the PCMs that snd_device_name_hint lists, plus the
// host's "default"; only those names are ever handed to snd_pcm_open.

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "base/try.hpp"
#include "platform/audio/audio.hpp"

namespace tavro::platform::audio {
namespace {

constexpr std::string_view kAlsaLog = "platform::audio::alsa";

// Takes the place of alsa-lib's default handler, which prints to stderr, and sends its messages to
// the debug log. Text beyond 511 characters is cut off by vsnprintf.
void quiet_alsa_errors(const char* file, int line, const char* function, int err, const char* fmt,
                       ...) {
    // Checked before formatting, so a message that would not be logged costs almost nothing.
    if (!log::level_admitted(log::Level::Debug)) return;
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    TAVRO_DEBUG(kAlsaLog, "alsa: {}:{} {}: {} ({})", file ? file : "?", line,
                function ? function : "?", text, err);
}

// The handler is global to alsa-lib, so one installation serves the process. Both open_pcm and the
// device enumeration call this first, so that their own failures already go through the handler.
void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&quiet_alsa_errors); });
}

// Expects alsa-lib's negative error codes, hence the sign flip: -EBUSY becomes DeviceBusy. A
// positive errno would match no case and end as BackendSpecific.
ErrorKind kind_of(int err) {
    switch (-err) {
        case EBUSY:
        case EAGAIN:
            return ErrorKind::DeviceBusy;
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return ErrorKind::DeviceNotAvailable;
        case EACCES:
        case EPERM:
            return ErrorKind::PermissionDenied;
        case EINVAL:
            return ErrorKind::InvalidArgument;
        case ENOMEM:
        case EMFILE:
        case ENFILE:
            return ErrorKind::ResourceExhausted;
        case EPIPE:
            return ErrorKind::Xrun;
        case ENOSYS:
            return ErrorKind::UnsupportedOperation;
        default:
            return ErrorKind::BackendSpecific;
    }
}

// Builds a detail such as "open default: No such file or directory"; because the detail is set,
// AudioError::text() shows it instead of the kind's description.
AudioError alsa_error(std::string_view what, int err) {
    return AudioError{kind_of(err), fmt::format("{}: {}", what, snd_strerror(err))};
}

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

// The mode decides how the handle behaves: probe_default passes SND_PCM_NONBLOCK, build_stream
// passes 0 for blocking transfers. The returned Pcm owns the handle and closes it on every exit
// path of the caller.
std::expected<Pcm, AudioError> open_pcm(const std::string& name, snd_pcm_stream_t dir, int mode) {
    install_error_handler();
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, name.c_str(), dir, mode);
    if (err < 0) return std::unexpected(alsa_error(fmt::format("open {}", name), err));
    return Pcm(pcm);
}

snd_pcm_format_t alsa_format(SampleFormat f) {
    switch (f) {
        case SampleFormat::I8:
            return SND_PCM_FORMAT_S8;
        case SampleFormat::I16:
            return SND_PCM_FORMAT_S16;
        case SampleFormat::I24:
            return SND_PCM_FORMAT_S24;
        case SampleFormat::I32:
            return SND_PCM_FORMAT_S32;
        case SampleFormat::U8:
            return SND_PCM_FORMAT_U8;
        case SampleFormat::U16:
            return SND_PCM_FORMAT_U16;
        case SampleFormat::U32:
            return SND_PCM_FORMAT_U32;
        case SampleFormat::F32:
            return SND_PCM_FORMAT_FLOAT;
        case SampleFormat::F64:
            return SND_PCM_FORMAT_FLOAT64;
        // I64 and U64 end here, as they have no counterpart in this mapping.
        default:
            return SND_PCM_FORMAT_UNKNOWN;
    }
}

// Probes the hardware parameter space for the configuration a stream gets by default:
// float before 16-bit before 32-bit integers, 48000 Hz when possible, stereo when possible.
std::expected<SupportedConfig, AudioError> probe_default(const std::string& name,
                                                         snd_pcm_stream_t dir) {
    // Non-blocking, so a device in use fails at once instead of making the caller wait for it. The
    // handle closes on return, so the probe does not keep the device from a later stream.
    TAVRO_TRY(auto pcm, open_pcm(name, dir, SND_PCM_NONBLOCK));
    snd_pcm_hw_params_t* raw = nullptr;
    if (snd_pcm_hw_params_malloc(&raw) < 0)
        return std::unexpected(AudioError{ErrorKind::ResourceExhausted, {}});
    HwParams hw(raw);
    // Starts from everything the device can do. The test calls below ask about single values
    // without narrowing this space, so each answer is independent of the others.
    int err = snd_pcm_hw_params_any(pcm.get(), hw.get());
    if (err < 0) return std::unexpected(alsa_error("hw params", err));

    SupportedConfig config;
    bool found = false;
    // The first accepted format wins: a device offering I16 and I32 reports I16. Only F32, I16 and
    // U16 have a matching stream callback type; the rest describe devices that take none of those.
    for (SampleFormat f : {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16,
                           SampleFormat::I32, SampleFormat::I24, SampleFormat::U32,
                           SampleFormat::I8, SampleFormat::U8, SampleFormat::F64}) {
        if (snd_pcm_hw_params_test_format(pcm.get(), hw.get(), alsa_format(f)) == 0) {
            config.format = f;
            found = true;
            break;
        }
    }
    if (!found)
        return std::unexpected(
            AudioError{ErrorKind::UnsupportedConfig, "no supported sample format"});

    unsigned rate_min = 0, rate_max = 0;
    int dir_arg = 0;
    snd_pcm_hw_params_get_rate_min(hw.get(), &rate_min, &dir_arg);
    snd_pcm_hw_params_get_rate_max(hw.get(), &rate_max, &dir_arg);
    // The final 0 asks for exactly this rate. A device limited to 16000 Hz fails both tests and
    // gets its maximum, 16000.
    if (snd_pcm_hw_params_test_rate(pcm.get(), hw.get(), 48000, 0) == 0) {
        config.sample_rate = 48000;
    } else if (snd_pcm_hw_params_test_rate(pcm.get(), hw.get(), 44100, 0) == 0) {
        config.sample_rate = 44100;
    } else {
        config.sample_rate = rate_max;
    }

    unsigned ch_min = 0, ch_max = 0;
    snd_pcm_hw_params_get_channels_min(hw.get(), &ch_min);
    snd_pcm_hw_params_get_channels_max(hw.get(), &ch_max);
    // Stereo whenever 2 lies within the range. Otherwise the minimum is used, held to 1..64: a
    // mono device (1 to 1) gives 1, one fixed at 8 channels gives 8.
    if (ch_min <= 2 && ch_max >= 2) {
        config.channels = 2;
    } else {
        config.channels = static_cast<std::uint16_t>(std::min<unsigned>(std::max(ch_min, 1u), 64u));
    }

    snd_pcm_uframes_t bmin = 0, bmax = 0;
    if (snd_pcm_hw_params_get_buffer_size_min(hw.get(), &bmin) == 0 &&
        snd_pcm_hw_params_get_buffer_size_max(hw.get(), &bmax) == 0 && bmin > 0) {
        // Frame counts can be 64 bits wide; larger values saturate at 4294967295 rather than wrap
        // to a small number.
        auto clip = [](snd_pcm_uframes_t v) {
            return static_cast<std::uint32_t>(std::min<snd_pcm_uframes_t>(v, 0xFFFFFFFFu));
        };
        config.buffer_size = BufferSizeRange{clip(bmin), clip(bmax)};
    }
    return config;
}

// Frames per period when the caller asks for none or for zero; at 48000 Hz that is about 21 ms.
constexpr std::uint32_t kDefaultPeriod = 1024;

// Owns an opened, configured PCM and, once played, the thread that moves audio between it and the
// data callback. The thread blocks in reads or writes, which paces it by the device, and both
// callbacks run on it, so a slow callback delays the audio. While it runs, only that thread
// touches the PCM and the overrun bookkeeping; running_ is the one signal it gets from outside.
class AlsaStream final : public Stream {
  public:
    AlsaStream(std::string name, Pcm pcm, snd_pcm_stream_t dir, std::uint16_t channels,
               std::uint32_t period, snd_pcm_uframes_t buffer,
               std::variant<InputCallback, OutputCallback> data, ErrorCallback error)
        : name_(std::move(name)),
          pcm_(std::move(pcm)),
          dir_(dir),
          channels_(channels),
          period_(period),
          buffer_(buffer),
          data_(std::move(data)),
          error_(std::move(error)) {}

    // The order matters: the loops use the PCM until they return, so the thread is joined before
    // the handle closes. The flag is seen only between transfers, so the join can wait for one to
    // finish. A stream must not be destroyed from its own callbacks, because a thread cannot join
    // itself.
    ~AlsaStream() override {
        running_.store(false);
        if (thread_.joinable()) thread_.join();
        pcm_.reset();
    }

    std::expected<void, AudioError> play() override {
        // The thread stays joinable until the destructor joins it, so repeated calls succeed
        // without starting a second one.
        if (thread_.joinable()) return {};
        // Set before the thread exists; otherwise the loop could read false on its first check and
        // end at once.
        running_.store(true);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            return std::unexpected(AudioError{ErrorKind::ResourceExhausted, std::string(e.what())});
        }
        return {};
    }

  private:
    void report(const AudioError& e) {
        if (error_) error_(e);
    }

    // The device had to drop audio because the reader was late: counted, logged (a busy
    // machine can make this repeat) and reported as an xrun.
    void overrun(std::string_view how) {
        ++overruns_;
        TAVRO_WARN_LIMITED(kAlsaLog, "capture overrun on {} ({} in this stream): {}", name_,
                           overruns_, how);
        // Carries no detail, so its text is the general xrun description.
        report(AudioError{ErrorKind::Xrun, {}});
    }

    // Recovers from an xrun or a suspend; false when the stream cannot go on.
    bool recover(int err) {
        // After an xrun the PCM refuses transfers until it is prepared again, so this must succeed
        // before the loop goes on.
        if (err == -EPIPE) {
            if (dir_ == SND_PCM_STREAM_CAPTURE)
                overrun("the device stopped, and what it held is dropped");
            else
                report(AudioError{ErrorKind::Xrun, {}});
            return snd_pcm_prepare(pcm_.get()) >= 0;
        }
        // The system suspended the device. Resume answers -EAGAIN while the hardware is still
        // waking, so it is polled every 5 ms, and the running_ check lets the destructor end the
        // wait. If resume fails or is not supported, preparing the PCM restarts it from an empty
        // buffer.
        if (err == -ESTRPIPE) {
            int r;
            while ((r = snd_pcm_resume(pcm_.get())) == -EAGAIN && running_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (r < 0) r = snd_pcm_prepare(pcm_.get());
            return r >= 0;
        }
        // Nothing was transferred and nothing is broken, so the loop just tries again without a
        // report.
        if (err == -EAGAIN || err == -EINTR) return true;
        AudioError e = alsa_error(dir_ == SND_PCM_STREAM_CAPTURE ? "read" : "write", err);
        // kind_of would file -EBADFD, a PCM in the wrong state, under BackendSpecific; callers see
        // it as a lost device instead. The false returned below ends the loop and with it the
        // thread.
        if (err == -ENODEV || err == -EBADFD) e.kind = ErrorKind::DeviceNotAvailable;
        report(e);
        return false;
    }

    // Some devices (a sound server's plug-in among them) do not stop when their buffer
    // fills: they drop what keeps arriving and report nothing. A running device found full
    // after it was last seen with room is taken for one overrun. A device that is always
    // full (one that is not paced by a clock) never counts.
    void check_full() {
        // Before the first read the PCM is merely prepared, so there is no fill level to judge.
        if (snd_pcm_state(pcm_.get()) != SND_PCM_STATE_RUNNING) return;
        const snd_pcm_sframes_t avail = snd_pcm_avail(pcm_.get());
        if (avail < 0) return;  // the read reports it
        // For capture, avail is the number of frames waiting to be read, so reaching the buffer
        // size means no room is left.
        const bool full = static_cast<snd_pcm_uframes_t>(avail) >= buffer_;
        // Only the change from room to full counts. With a 4096-frame buffer, fill levels of 1000,
        // 4096, 4096, 2048, 4096 give two overruns: the third value continues the first one.
        if (full && had_room_) overrun("its buffer was full, so it dropped what came after");
        had_room_ = !full;
    }

    template <typename T>
    void capture_loop(const std::function<void(std::span<const T>)>& cb) {
        // Sized in samples, not frames: 1024 frames of stereo need 2048 elements.
        std::vector<T> buf(static_cast<std::size_t>(period_) * channels_);
        while (running_.load(std::memory_order_relaxed)) {
            // Must come before the read, which empties part of the buffer and would hide that it
            // had been full.
            check_full();
            std::fill(buf.begin(), buf.end(), T{});
            snd_pcm_sframes_t n = snd_pcm_readi(pcm_.get(), buf.data(), period_);
            if (n < 0) {
                if (!recover(static_cast<int>(n))) return;
                continue;
            }
            // A read may return fewer frames than a period, so the callback gets only what
            // arrived: 1000 stereo frames make a span of 2000 samples.
            if (n > 0 && cb)
                cb(std::span<const T>(buf.data(), static_cast<std::size_t>(n) * channels_));
        }
    }

    template <typename T>
    void playback_loop(const std::function<void(std::span<T>)>& cb) {
        std::vector<T> buf(static_cast<std::size_t>(period_) * channels_);
        while (running_.load(std::memory_order_relaxed)) {
            T silence{};
            // Unsigned samples are centred on 32768; zero would be the lowest level, not silence.
            if constexpr (std::is_same_v<T, std::uint16_t>) silence = 32768;
            // Refilled each round, so whatever the callback leaves unwritten plays as silence
            // rather than repeating the previous period.
            std::fill(buf.begin(), buf.end(), silence);
            if (cb) cb(std::span<T>(buf));
            std::size_t done = 0;
            // A write may accept part of the period. done counts frames while the buffer offset is
            // in samples: after 400 of 1024 stereo frames, the next write sends 624 frames from
            // element 800. After a recovered error the same remainder is sent again, without
            // asking the callback for new data.
            while (done < period_ && running_.load(std::memory_order_relaxed)) {
                snd_pcm_sframes_t n =
                    snd_pcm_writei(pcm_.get(), buf.data() + done * channels_, period_ - done);
                if (n < 0) {
                    if (!recover(static_cast<int>(n))) return;
                    continue;
                }
                done += static_cast<std::size_t>(n);
            }
        }
    }

    // The thread's body. The direction picks which half of data_ is read, and std::get throws on a
    // mismatch, so build_stream must be given a callback of the kind that fits dir; the visit then
    // fixes the sample type of the loop.
    void run() {
        pthread_setname_np(pthread_self(), "alsa-stream");
        if (dir_ == SND_PCM_STREAM_CAPTURE) {
            std::visit([this](const auto& cb) { capture_loop(cb); },
                       std::get<InputCallback>(data_));
        } else {
            std::visit([this](const auto& cb) { playback_loop(cb); },
                       std::get<OutputCallback>(data_));
            // Stops playback at once and discards queued frames, so closing the PCM does not have
            // to play them out.
            snd_pcm_drop(pcm_.get());
        }
    }

    std::string name_;
    Pcm pcm_;
    snd_pcm_stream_t dir_;
    std::uint16_t channels_;
    std::uint32_t period_;
    // Buffer size in frames as granted by the device; check_full compares the fill level with it.
    snd_pcm_uframes_t buffer_;
    std::uint64_t overruns_ = 0;
    // Starts false, so a device already full when first looked at is not counted.
    bool had_room_ = false;
    std::variant<InputCallback, OutputCallback> data_;
    ErrorCallback error_;
    // Written by play and the destructor, read by the stream thread.
    std::atomic<bool> running_{false};
    std::thread thread_;
};

// Relies on InputCallback and OutputCallback listing their alternatives in the same order: float,
// int16, uint16. Reordering either would open the device in a format that differs from the
// callback's samples.
template <typename V>
SampleFormat format_of(const V& v) {
    switch (v.index()) {
        case 0:
            return SampleFormat::F32;
        case 1:
            return SampleFormat::I16;
        default:
            return SampleFormat::U16;
    }
}

// Opens and configures a PCM, then wraps it in an idle AlsaStream; no audio moves until play.
// Every early return closes the PCM and frees the parameters through their owners.
std::expected<std::unique_ptr<Stream>, AudioError> build_stream(
    const std::string& name, snd_pcm_stream_t dir, const StreamConfig& config, SampleFormat format,
    std::variant<InputCallback, OutputCallback> data, ErrorCallback error) {
    if (config.channels == 0 || config.sample_rate == 0) {
        return std::unexpected(
            AudioError{ErrorKind::InvalidArgument, "zero channels or sample rate"});
    }
    TAVRO_TRY(auto pcm, open_pcm(name, dir, 0));
    snd_pcm_hw_params_t* raw = nullptr;
    if (snd_pcm_hw_params_malloc(&raw) < 0)
        return std::unexpected(AudioError{ErrorKind::ResourceExhausted, {}});
    HwParams hw(raw);
    snd_pcm_t* p = pcm.get();
    int err = snd_pcm_hw_params_any(p, hw.get());
    if (err < 0) return std::unexpected(alsa_error("hw params", err));
    // The chain stops at the first refusal, with err holding its code. The rate must match
    // exactly, as the callback has no way to learn of a different one.
    if ((err = snd_pcm_hw_params_set_access(p, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(p, hw.get(), alsa_format(format))) < 0 ||
        (err = snd_pcm_hw_params_set_channels(p, hw.get(), config.channels)) < 0 ||
        (err = snd_pcm_hw_params_set_rate(p, hw.get(), config.sample_rate, 0)) < 0) {
        AudioError e = alsa_error("configure", err);
        // Overrides the mapping, since a refused setting typically comes back as -EINVAL, which
        // kind_of would call InvalidArgument.
        e.kind = ErrorKind::UnsupportedConfig;
        return std::unexpected(e);
    }
    snd_pcm_uframes_t period = config.buffer_frames.value_or(kDefaultPeriod);
    if (period == 0) period = kDefaultPeriod;
    int sub = 0;
    // The device may not offer the exact size; the call replaces period with the nearest one it
    // does, and the buffer request below builds on that.
    if ((err = snd_pcm_hw_params_set_period_size_near(p, hw.get(), &period, &sub)) < 0) {
        return std::unexpected(alsa_error("period size", err));
    }
    // Four periods give a late thread some slack: 1024 frames ask for 4096. On capture,
    // hold_frames can only raise this: 48000 asks for 48000, while 2000 leaves 4096.
    snd_pcm_uframes_t buffer = period * 4;
    if (dir == SND_PCM_STREAM_CAPTURE && config.hold_frames)
        buffer = std::max<snd_pcm_uframes_t>(buffer, *config.hold_frames);
    if ((err = snd_pcm_hw_params_set_buffer_size_near(p, hw.get(), &buffer)) < 0) {
        return std::unexpected(alsa_error("buffer size", err));
    }
    if ((err = snd_pcm_hw_params(p, hw.get())) < 0) {
        AudioError e = alsa_error("hw params", err);
        e.kind = ErrorKind::UnsupportedConfig;
        return std::unexpected(e);
    }
    // Reads back what was really granted. The stream sizes its transfers by this period and judges
    // fullness by this buffer, so the requested values would not do.
    snd_pcm_hw_params_get_period_size(hw.get(), &period, &sub);
    snd_pcm_hw_params_get_buffer_size(hw.get(), &buffer);
    TAVRO_DEBUG(kAlsaLog, "{} {}: period {} frames, buffer {} frames", name,
                dir == SND_PCM_STREAM_CAPTURE ? "capture" : "playback", period, buffer);
    if ((err = snd_pcm_prepare(p)) < 0) return std::unexpected(alsa_error("prepare", err));
    auto stream = std::make_unique<AlsaStream>(name, std::move(pcm), dir, config.channels,
                                               static_cast<std::uint32_t>(period), buffer,
                                               std::move(data), std::move(error));
    return std::unique_ptr<Stream>(std::move(stream));
}

// Holds a name and its hints, not an open PCM. Each probe or build opens the device anew, so it
// can fail even for a device that was enumerated.
class AlsaDevice final : public Device {
  public:
    AlsaDevice(std::string name, HintDirection direction)
        : name_(std::move(name)), direction_(direction) {}
    void set_description(std::string description) { description_.emplace(std::move(description)); }

    const std::string& name() const override { return name_; }
    const std::optional<std::string>& description() const override { return description_; }
    HintDirection direction() const override { return direction_; }

    std::expected<SupportedConfig, AudioError> default_input_config() const override {
        return probe_default(name_, SND_PCM_STREAM_CAPTURE);
    }
    std::expected<SupportedConfig, AudioError> default_output_config() const override {
        return probe_default(name_, SND_PCM_STREAM_PLAYBACK);
    }
    std::expected<std::unique_ptr<Stream>, AudioError> build_input_stream(
        const StreamConfig& config, InputCallback data, ErrorCallback error) override {
        // Read before data is moved from; inside the call below, the order of evaluating arguments
        // would not be guaranteed.
        SampleFormat f = format_of(data);
        return build_stream(name_, SND_PCM_STREAM_CAPTURE, config, f, std::move(data),
                            std::move(error));
    }
    std::expected<std::unique_ptr<Stream>, AudioError> build_output_stream(
        const StreamConfig& config, OutputCallback data, ErrorCallback error) override {
        SampleFormat f = format_of(data);
        return build_stream(name_, SND_PCM_STREAM_PLAYBACK, config, f, std::move(data),
                            std::move(error));
    }

  private:
    std::string name_;
    std::optional<std::string> description_;
    HintDirection direction_;
};

// The hint string is allocated by alsa-lib and owned by the caller, so it is copied and freed
// here. An absent entry becomes nullopt.
std::optional<std::string> take_hint(void* hint, const char* id) {
    char* value = snd_device_name_get_hint(hint, id);
    if (!value) return std::nullopt;
    std::string out(value);
    std::free(value);
    return out;
}

class AlsaHost final : public Host {
  public:
    std::string_view name() const override { return "alsa"; }

    std::expected<std::vector<DeviceHandle>, AudioError> devices() override {
        install_error_handler();
        void** hints = nullptr;
        // Card -1 asks for the PCMs of all cards; the list that comes back ends with a null
        // pointer.
        int err = snd_device_name_hint(-1, "pcm", &hints);
        if (err < 0) return std::unexpected(alsa_error("device hints", err));
        std::vector<DeviceHandle> out;
        for (void** h = hints; *h; ++h) {
            auto name = take_hint(*h, "NAME");
            if (!name || name->empty()) continue;
            auto desc = take_hint(*h, "DESC");
            auto ioid = take_hint(*h, "IOID");
            // ALSA leaves IOID out for a PCM that works both ways, so a missing entry means
            // Duplex.
            HintDirection dir = HintDirection::Duplex;
            if (ioid && *ioid == "Input") dir = HintDirection::Input;
            if (ioid && *ioid == "Output") dir = HintDirection::Output;
            auto device = std::make_shared<AlsaDevice>(std::move(*name), dir);
            if (desc) device->set_description(std::move(*desc));
            out.push_back(std::move(device));
        }
        // Releases the whole list; the devices hold their own copies of the strings.
        snd_device_name_free_hint(hints);
        return out;
    }

    std::optional<DeviceHandle> default_input_device() override { return default_device(); }
    std::optional<DeviceHandle> default_output_device() override { return default_device(); }

    // Enumerates afresh on each call and needs an exact match. A failed enumeration looks the same
    // as an unknown name.
    std::optional<DeviceHandle> find_device(std::string_view name) override {
        auto all = devices();
        if (!all) return std::nullopt;
        for (auto& d : *all) {
            if (d->name() == name) return d;
        }
        return std::nullopt;
    }

  private:
    // Made without asking ALSA, so the default getters return a device even where none exists; the
    // failure shows when it is probed or opened.
    static DeviceHandle default_device() {
        return std::make_shared<AlsaDevice>("default", HintDirection::Unspecified);
    }
};

}  // namespace

std::shared_ptr<Host> alsa_host() {
    static std::shared_ptr<Host> host = std::make_shared<AlsaHost>();
    return host;
}

}  // namespace tavro::platform::audio

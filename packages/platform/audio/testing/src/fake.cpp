/*
 * Keeps all fake audio state in one mutex-guarded State that the host, its devices and its streams
 * share by pointer, so devices and streams keep working after the FakeHost itself is gone. A
 * lookup copies a stored spec into a FakeDevice, and building on that device registers a stream
 * record that the State holds weakly and the FakeStream owns. Nothing runs in the background:
 * after play(), advance() calls the data callbacks on the caller's thread, drawing input from the
 * device's signal and appending output to the device's recording. Signals, recordings and counters
 * are kept per device name, so they outlive single streams.
 */
#include "platform/audio/testing/fake.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <span>

#include "base/overloaded.hpp"

namespace tavro::platform::audio {

// What the host needs to drive one stream. The FakeStream handed to the caller owns it, and the
// host's list refers to it weakly.
struct FakeStreamState {
    std::string device;
    bool input = true;
    StreamConfig config;
    // Holds the alternative that matches input. advance() picks the side by that flag, and
    // std::get would throw if the two disagreed.
    std::variant<InputCallback, OutputCallback> data;
    ErrorCallback error;
    bool playing = false;
};

struct FakeHost::State {
    // Recursive because advance() and inject_error() call user callbacks while holding it, and a
    // callback may call the host again on the same thread, for example to read stream_count() or
    // destroy a stream.
    mutable std::recursive_mutex mutex;
    std::vector<FakeDeviceSpec> devices;
    std::optional<std::string> default_input;
    std::optional<std::string> default_output;
    // Makes devices() fail while set. Lookups by name and the default devices do not consult it.
    std::optional<AudioError> enumeration_error;
    struct Signal {
        std::vector<float> samples;
        // Index of the next sample to deliver. It belongs to the device rather than to a stream,
        // so a stream built later carries on where the previous one stopped.
        std::size_t pos = 0;
    };
    std::vector<std::pair<std::string, Signal>> signals;
    std::vector<std::pair<std::string, std::vector<float>>> outputs;
    std::vector<std::pair<std::string, StreamConfig>> last_configs;
    std::vector<std::pair<std::string, std::size_t>> built;
    // In build order. The weak pointers let a stream leave the counts as soon as its FakeStream is
    // destroyed, without an explicit unregister step.
    std::vector<std::weak_ptr<FakeStreamState>> streams;

    // Returns the first device of that name, so a later duplicate is hidden from lookups. The
    // pointer goes into the devices vector and is good only until a device is added, so callers
    // copy the spec under the lock.
    const FakeDeviceSpec* spec(std::string_view name) const {
        for (auto& d : devices)
            if (d.name == name) return &d;
        return nullptr;
    }
    // Finds the value for key or appends a default one. The reference is invalidated when a new
    // key makes the same list grow.
    template <typename V>
    static V& entry(std::vector<std::pair<std::string, V>>& list, const std::string& key) {
        for (auto& [k, v] : list)
            if (k == key) return v;
        list.emplace_back(key, V{});
        return list.back().second;
    }
    // Drops expired entries, then returns owning pointers in build order. The caller's copies keep
    // each record and its callbacks alive during a loop, even if a callback destroys the stream.
    // Call it with the mutex held, since it edits the list.
    std::vector<std::shared_ptr<FakeStreamState>> live() {
        std::vector<std::shared_ptr<FakeStreamState>> out;
        std::erase_if(streams, [](auto& w) { return w.expired(); });
        for (auto& w : streams)
            if (auto s = w.lock()) out.push_back(std::move(s));
        return out;
    }
};

namespace {

// The caller's handle on a stream. Destroying it releases the record, and play() marks the record
// so that advance() serves it.
class FakeStream final : public Stream {
  public:
    FakeStream(std::shared_ptr<FakeHost::State> host, std::shared_ptr<FakeStreamState> s,
               std::optional<AudioError> play_error)
        : host_(std::move(host)), s_(std::move(s)), play_error_(std::move(play_error)) {}
    ~FakeStream() override {
        // Releasing under the lock keeps the record from expiring halfway through another thread's
        // host call. The lock ends before host_ is destroyed, so the mutex still exists when it is
        // unlocked.
        std::lock_guard lock(host_->mutex);
        s_.reset();
    }
    std::expected<void, AudioError> play() override {
        // On a play error the stream stays built but not playing: it shows in stream_count() but
        // not in playing_count().
        if (play_error_) return std::unexpected(*play_error_);
        std::lock_guard lock(host_->mutex);
        s_->playing = true;
        return {};
    }

  private:
    std::shared_ptr<FakeHost::State> host_;
    std::shared_ptr<FakeStreamState> s_;
    std::optional<AudioError> play_error_;
};

// A snapshot of one spec, taken at lookup. Changes to the host's device list do not reach devices
// already handed out.
class FakeDevice final : public Device {
  public:
    FakeDevice(std::shared_ptr<FakeHost::State> host, FakeDeviceSpec spec, HintDirection direction)
        : host_(std::move(host)), spec_(std::move(spec)), direction_(direction) {}

    const std::string& name() const override { return spec_.name; }
    const std::optional<std::string>& description() const override { return spec_.description; }
    // The direction given at construction, which for default devices is Unspecified and not the
    // one in the spec.
    HintDirection direction() const override { return direction_; }
    std::expected<SupportedConfig, AudioError> default_input_config() const override {
        if (spec_.config_error) return std::unexpected(*spec_.config_error);
        return spec_.input_config;
    }
    std::expected<SupportedConfig, AudioError> default_output_config() const override {
        if (spec_.config_error) return std::unexpected(*spec_.config_error);
        return spec_.output_config;
    }
    std::expected<std::unique_ptr<Stream>, AudioError> build_input_stream(
        const StreamConfig& config, InputCallback data, ErrorCallback error) override {
        return build(config, true, std::move(data), std::move(error));
    }
    std::expected<std::unique_ptr<Stream>, AudioError> build_output_stream(
        const StreamConfig& config, OutputCallback data, ErrorCallback error) override {
        return build(config, false, std::move(data), std::move(error));
    }

  private:
    // Shared by both directions. The configured error is checked first, then the arguments, and a
    // failure at either point leaves last_configs and the build counter untouched. The config is
    // not compared with the supported one, so a test can open a stream with other channels or
    // rates.
    std::expected<std::unique_ptr<Stream>, AudioError> build(
        const StreamConfig& config, bool input, std::variant<InputCallback, OutputCallback> data,
        ErrorCallback error) {
        if (spec_.build_error) return std::unexpected(*spec_.build_error);
        if (config.channels == 0 || config.sample_rate == 0)
            return std::unexpected(
                AudioError{ErrorKind::InvalidArgument, "zero channels or sample rate"});
        auto s = std::make_shared<FakeStreamState>();
        s->device = spec_.name;
        s->input = input;
        s->config = config;
        s->data = std::move(data);
        s->error = std::move(error);
        // Held until the FakeStream owns the record, so other threads see the registration, the
        // last config and the counter change together.
        std::lock_guard lock(host_->mutex);
        host_->streams.push_back(s);
        FakeHost::State::entry(host_->last_configs, spec_.name) = config;
        ++FakeHost::State::entry(host_->built, spec_.name);
        return std::unique_ptr<Stream>(
            std::make_unique<FakeStream>(host_, std::move(s), spec_.play_error));
    }

    std::shared_ptr<FakeHost::State> host_;
    FakeDeviceSpec spec_;
    HintDirection direction_;
};

// Scales by 32768 and clamps, because full scale does not fit on the positive side: 0.5 gives
// 16384, -1.0 gives -32768, and 1.0 gives 32768, which is cut to 32767.
std::int16_t to_i16(float x) {
    float v = std::nearbyint(x * 32768.0f);
    return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

}  // namespace

FakeHost::FakeHost() : state_(std::make_shared<State>()) {}

std::shared_ptr<FakeHost> FakeHost::create() {
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<FakeHost>(new FakeHost());
}

void FakeHost::add_device(FakeDeviceSpec spec) {
    std::lock_guard lock(state_->mutex);
    state_->devices.push_back(std::move(spec));
}
void FakeHost::set_default_input(std::optional<std::string> name) {
    std::lock_guard lock(state_->mutex);
    // Only the name is stored and it is resolved at lookup, so the default may be set before the
    // device is added.
    state_->default_input = std::move(name);
}
void FakeHost::set_default_output(std::optional<std::string> name) {
    std::lock_guard lock(state_->mutex);
    state_->default_output = std::move(name);
}
void FakeHost::fail_enumeration(std::optional<AudioError> error) {
    std::lock_guard lock(state_->mutex);
    state_->enumeration_error = std::move(error);
}
void FakeHost::set_input_signal(const std::string& device, std::vector<float> interleaved) {
    std::lock_guard lock(state_->mutex);
    // Replaces what was left of the old signal and starts again at the first sample.
    State::entry(state_->signals, device) = State::Signal{std::move(interleaved), 0};
}

void FakeHost::advance(std::uint32_t frames) {
    std::lock_guard lock(state_->mutex);
    // Streams are served one after another, each getting all its frames before the next starts.
    // The list is taken up front, so a stream built inside a callback first runs in the next
    // advance().
    for (auto& s : state_->live()) {
        if (!s->playing) continue;
        const std::size_t ch = s->config.channels;
        const std::uint32_t block = s->config.buffer_frames.value_or(512);
        std::uint32_t left = frames;
        while (left > 0) {
            // The last block may be short: 1000 frames with a buffer of 480 arrive as 480, 480 and
            // 40. A buffer size of 0 counts as 1, otherwise left would not shrink and the loop
            // would not end.
            const std::uint32_t n = std::min(left, std::max<std::uint32_t>(block, 1));
            left -= n;
            const std::size_t count = static_cast<std::size_t>(n) * ch;
            if (s->input) {
                auto& sig = State::entry(state_->signals, s->device);
                // Starts as silence, so a signal that ends inside the block is padded with zeros.
                std::vector<float> f(count, 0.0f);
                for (std::size_t i = 0; i < count && sig.pos < sig.samples.size(); ++i)
                    f[i] = sig.samples[sig.pos++];
                std::visit(Overloaded{
                               [&](const std::function<void(std::span<const float>)>& c) {
                                   if (c) c(f);
                               },
                               [&](const std::function<void(std::span<const std::int16_t>)>& c) {
                                   std::vector<std::int16_t> v(count);
                                   std::transform(f.begin(), f.end(), v.begin(), to_i16);
                                   if (c) c(v);
                               },
                               [&](const std::function<void(std::span<const std::uint16_t>)>& c) {
                                   std::vector<std::uint16_t> v(count);
                                   std::transform(f.begin(), f.end(), v.begin(), [](float x) {
                                       // Shifts the signed range up to unsigned: -32768 becomes 0,
                                       // silence becomes 32768 and 32767 becomes 65535.
                                       return static_cast<std::uint16_t>(to_i16(x) + 32768);
                                   });
                                   if (c) c(v);
                               },
                           },
                           std::get<InputCallback>(s->data));
            } else {
                auto& out = State::entry(state_->outputs, s->device);
                // Each sample format starts from its own silence.
                auto play = [&]<typename T>(const std::function<void(std::span<T>)>& c, T silence) {
                    std::vector<T> v(count, silence);
                    if (c) c(v);
                    // Recorded even without a callback, in which case the block is pure silence.
                    // Silence in a uint16 stream therefore reads back as 32768.0, not 0.
                    out.insert(out.end(), v.begin(), v.end());
                };
                std::visit(
                    Overloaded{
                        [&](const std::function<void(std::span<float>)>& c) { play(c, 0.0f); },
                        [&](const std::function<void(std::span<std::int16_t>)>& c) {
                            play(c, std::int16_t{0});
                        },
                        [&](const std::function<void(std::span<std::uint16_t>)>& c) {
                            play(c, std::uint16_t{32768});
                        },
                    },
                    std::get<OutputCallback>(s->data));
            }
        }
    }
}

std::vector<float> FakeHost::take_output(const std::string& device) {
    std::lock_guard lock(state_->mutex);
    auto& out = State::entry(state_->outputs, device);
    std::vector<float> taken;
    // The swap leaves the recording empty, so the next call returns only what was written after
    // this one.
    taken.swap(out);
    return taken;
}

void FakeHost::inject_error(const std::string& device, const AudioError& error) {
    std::lock_guard lock(state_->mutex);
    // Reaches streams that are not playing too. The callbacks run on this thread before the call
    // returns.
    for (auto& s : state_->live())
        if (s->device == device && s->error) s->error(error);
}

std::size_t FakeHost::stream_count(const std::string& device) const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (auto& s : state_->live()) n += s->device == device;
    return n;
}
std::size_t FakeHost::playing_count(const std::string& device) const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (auto& s : state_->live()) n += s->device == device && s->playing;
    return n;
}
std::size_t FakeHost::streams_built(const std::string& device) const {
    std::lock_guard lock(state_->mutex);
    for (auto& [k, v] : state_->built)
        if (k == device) return v;
    // A device without a successful build has no entry, and a query does not create one.
    return 0;
}
std::optional<StreamConfig> FakeHost::last_stream_config(const std::string& device) const {
    std::lock_guard lock(state_->mutex);
    for (auto& [k, v] : state_->last_configs)
        if (k == device) return v;
    return std::nullopt;
}

std::expected<std::vector<DeviceHandle>, AudioError> FakeHost::devices() {
    std::lock_guard lock(state_->mutex);
    if (state_->enumeration_error) return std::unexpected(*state_->enumeration_error);
    std::vector<DeviceHandle> out;
    for (auto& d : state_->devices)
        out.push_back(std::make_shared<FakeDevice>(state_, d, d.direction));
    return out;
}

std::optional<DeviceHandle> FakeHost::default_input_device() {
    std::lock_guard lock(state_->mutex);
    if (!state_->default_input) return std::nullopt;
    const FakeDeviceSpec* d = state_->spec(*state_->default_input);
    // A default that names a device not yet added counts as no default.
    if (!d) return std::nullopt;
    return std::make_shared<FakeDevice>(state_, *d, HintDirection::Unspecified);
}
std::optional<DeviceHandle> FakeHost::default_output_device() {
    std::lock_guard lock(state_->mutex);
    if (!state_->default_output) return std::nullopt;
    const FakeDeviceSpec* d = state_->spec(*state_->default_output);
    if (!d) return std::nullopt;
    return std::make_shared<FakeDevice>(state_, *d, HintDirection::Unspecified);
}
std::optional<DeviceHandle> FakeHost::find_device(std::string_view name) {
    std::lock_guard lock(state_->mutex);
    const FakeDeviceSpec* d = state_->spec(name);
    if (!d) return std::nullopt;
    return std::make_shared<FakeDevice>(state_, *d, d->direction);
}

}  // namespace tavro::platform::audio

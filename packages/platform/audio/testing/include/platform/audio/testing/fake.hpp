#pragma once
// A fake host for tests: the test declares devices, feeds the input signal,
// advances the clock (streams run only when it does) and injects errors.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio.hpp"
#include "platform/audio/testing/host_test_access.hpp"

namespace tavro::platform::audio {

struct FakeDeviceSpec {
    std::string name;
    std::optional<std::string> description;
    HintDirection direction = HintDirection::Duplex;
    SupportedConfig input_config{};
    SupportedConfig output_config{};
    // Failures the device produces on request.
    std::optional<AudioError> config_error;
    std::optional<AudioError> build_error;
    std::optional<AudioError> play_error;
};

// A device with one configuration in its direction (buffers of 64 to 4096 frames).
inline FakeDeviceSpec fake_device(std::string name, HintDirection direction, SampleFormat format,
                                  std::uint32_t rate, std::uint16_t channels,
                                  std::optional<std::string> description = std::nullopt) {
    FakeDeviceSpec s;
    s.name = std::move(name);
    s.description = std::move(description);
    s.direction = direction;
    const SupportedConfig config{format, rate, channels, BufferSizeRange{64, 4096}};
    (direction == HintDirection::Input ? s.input_config : s.output_config) = config;
    return s;
}

// A mono F32 input device.
inline FakeDeviceSpec fake_microphone(std::string name,
                                      std::optional<std::string> description = std::nullopt,
                                      std::uint32_t rate = 48000) {
    return fake_device(std::move(name), HintDirection::Input, SampleFormat::F32, rate, 1,
                       std::move(description));
}

// A stereo F32 output device.
inline FakeDeviceSpec fake_speaker(std::string name,
                                   std::optional<std::string> description = std::nullopt,
                                   std::uint32_t rate = 48000) {
    return fake_device(std::move(name), HintDirection::Output, SampleFormat::F32, rate, 2,
                       std::move(description));
}

class FakeHost final : public Host, public std::enable_shared_from_this<FakeHost> {
  public:
    static std::shared_ptr<FakeHost> create();

    // Devices are listed in the order added.
    void add_device(FakeDeviceSpec spec);
    void set_default_input(std::optional<std::string> name);
    void set_default_output(std::optional<std::string> name);
    void fail_enumeration(std::optional<AudioError> error);

    // Interleaved samples (in the device's channel layout) that input streams of the
    // device deliver from now on; silence once they are used up.
    void set_input_signal(const std::string& device, std::vector<float> interleaved);
    // Advances the clock by `frames` frames: every playing stream delivers (input)
    // or requests (output) that many frames, in blocks of its buffer size.
    void advance(std::uint32_t frames);
    // Output written so far to the device's streams, interleaved. Integer formats are
    // recorded as their raw sample values.
    std::vector<float> take_output(const std::string& device);
    // Hands the error to the error callback of every stream of the device.
    void inject_error(const std::string& device, const AudioError& error);

    std::size_t stream_count(const std::string& device) const;
    std::size_t playing_count(const std::string& device) const;
    // Streams ever built on the device.
    std::size_t streams_built(const std::string& device) const;
    std::optional<StreamConfig> last_stream_config(const std::string& device) const;

    // Host
    std::string_view name() const override { return "alsa"; }
    std::expected<std::vector<DeviceHandle>, AudioError> devices() override;
    std::optional<DeviceHandle> default_input_device() override;
    std::optional<DeviceHandle> default_output_device() override;
    std::optional<DeviceHandle> find_device(std::string_view name) override;

    struct State;

  private:
    FakeHost();
    std::shared_ptr<State> state_;
};

}  // namespace tavro::platform::audio

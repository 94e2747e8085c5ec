#pragma once
// Audio devices: identifiers ("alsa:" + device name), the default fall-back, the
// direction filters and the view the web UI shows.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio.hpp"
#include "sylde/core/error.hpp"

namespace sylde {

namespace audio = tavro::platform::audio;

enum class DeviceDirection : std::uint8_t { Input, Output, Duplex, Unspecified };

struct AudioDevice {
    std::string id;
    std::optional<std::string> description;
    audio::DeviceHandle handle;
    DeviceDirection direction = DeviceDirection::Unspecified;
};

struct AudioDeviceView {
    std::string id;
    std::string label;
    bool is_default = false;
};

AudioDevice make_audio_device(audio::DeviceHandle handle);

// Resolves the identifier among the host's enumerated devices; an identifier that
// does not resolve selects the host's default. Fails only when there is no default.
std::expected<AudioDevice, VoiceError> open_input_device(
    std::optional<std::string_view> identifier);
std::expected<AudioDevice, VoiceError> open_output_device(
    std::optional<std::string_view> identifier);

AudioDeviceView describe_device(const AudioDevice& device,
                                std::optional<std::string_view> default_id);

bool can_capture(DeviceDirection direction);
bool can_play(DeviceDirection direction);

// One listing: the enumerated devices not yet visited, a predicate and the default id.
struct DeviceListing {
    std::vector<AudioDevice> devices;
    std::size_t next = 0;
    std::function<bool(DeviceDirection)> accept;
    std::optional<std::string> default_id;
};

std::optional<AudioDeviceView> list_devices_next(DeviceListing& listing);

struct DeviceLists {
    std::vector<AudioDeviceView> inputs;
    std::vector<AudioDeviceView> outputs;
};

// The whole listing of the device command: inputs, then outputs. Errors are the
// enumeration's text with "input enumeration: " or "output enumeration: " in front.
std::expected<DeviceLists, std::string> list_devices();

}  // namespace sylde

#pragma once
// The audio I/O layer: hosts, devices and streams with data and error callbacks.
// The ALSA host is the real one; a fake host (testing/fake.hpp in the package's test
// support) stands in for tests.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/seam.hpp"

namespace tavro::platform::audio {

enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// The format's name as the layer prints it: "I16", "U16", "F32", "I32", ...
std::string_view sample_format_name(SampleFormat format);

// What the host says a device can do.
enum class HintDirection : std::uint8_t { Input, Output, Duplex, Unspecified };

// The fourteen error kinds of the layer, in this order.
enum class ErrorKind : std::uint8_t {
    DeviceBusy = 0,
    RouteChanged = 1,
    DeviceNotAvailable = 2,
    HostUnavailable = 3,
    InvalidArgument = 4,
    PermissionDenied = 5,
    RealtimeDenied = 6,
    ResourceExhausted = 7,
    StreamInvalidated = 8,
    UnsupportedConfig = 9,
    UnsupportedOperation = 10,
    Xrun = 11,
    BackendSpecific = 12,
    Other = 13,
};

std::string_view error_kind_description(ErrorKind kind);

// An error of the layer: a kind and an optional detail. Its text is the detail
// when there is one, else the kind's description.
struct AudioError {
    ErrorKind kind = ErrorKind::Other;
    std::optional<std::string> detail;

    std::string text() const;
};

struct BufferSizeRange {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
};

// A device's default stream configuration.
struct SupportedConfig {
    SampleFormat format = SampleFormat::F32;
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 1;
    std::optional<BufferSizeRange> buffer_size;  // absent when the device reports none
};

// What a stream is built with; an absent buffer size means the layer's default.
struct StreamConfig {
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 48000;
    std::optional<std::uint32_t> buffer_frames;
    // Input only: the frames the device keeps for a reader that is late, at least four
    // periods; absent means four periods. What arrives while the device holds this much
    // is lost (an overrun).
    std::optional<std::uint32_t> hold_frames{};
};

// Data callbacks receive interleaved samples; the alternative chosen fixes the
// stream's sample format.
using InputCallback = std::variant<std::function<void(std::span<const float>)>,
                                   std::function<void(std::span<const std::int16_t>)>,
                                   std::function<void(std::span<const std::uint16_t>)>>;
using OutputCallback = std::variant<std::function<void(std::span<float>)>,
                                    std::function<void(std::span<std::int16_t>)>,
                                    std::function<void(std::span<std::uint16_t>)>>;
using ErrorCallback = std::function<void(const AudioError&)>;

// A running or paused stream; dropping it stops the device and its callback thread.
class Stream {
  public:
    virtual ~Stream() = default;
    virtual std::expected<void, AudioError> play() = 0;
};

class Device {
  public:
    virtual ~Device() = default;
    // The host's name for the device (on ALSA the PCM name).
    virtual const std::string& name() const = 0;
    virtual const std::optional<std::string>& description() const = 0;
    virtual HintDirection direction() const = 0;
    virtual std::expected<SupportedConfig, AudioError> default_input_config() const = 0;
    virtual std::expected<SupportedConfig, AudioError> default_output_config() const = 0;
    virtual std::expected<std::unique_ptr<Stream>, AudioError> build_input_stream(
        const StreamConfig& config, InputCallback data, ErrorCallback error) = 0;
    virtual std::expected<std::unique_ptr<Stream>, AudioError> build_output_stream(
        const StreamConfig& config, OutputCallback data, ErrorCallback error) = 0;
};

using DeviceHandle = std::shared_ptr<Device>;

class Host {
  public:
    virtual ~Host() = default;
    // The host's name in device identifiers ("alsa").
    virtual std::string_view name() const = 0;
    virtual std::expected<std::vector<DeviceHandle>, AudioError> devices() = 0;
    virtual std::optional<DeviceHandle> default_input_device() = 0;
    virtual std::optional<DeviceHandle> default_output_device() = 0;
    // Looks a device up among the enumerated ones only; a name that the host did
    // not enumerate is never opened.
    virtual std::optional<DeviceHandle> find_device(std::string_view name) = 0;
};

// The ALSA host.
std::shared_ptr<Host> alsa_host();

// The process's host: the ALSA host unless a test installed another.
std::shared_ptr<Host> current_host();

struct HostTestAccess;
// The host a test installed (HostTestAccess); empty: the ALSA host.
extern Seam<std::shared_ptr<Host>, HostTestAccess> installed_host;

}  // namespace tavro::platform::audio

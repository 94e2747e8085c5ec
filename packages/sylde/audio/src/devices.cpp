/*
 * Looks up audio devices on the current host, either to open one for input or output or to list
 * them for display. Opening takes an optional identifier of the form host:name and falls back to
 * the host's default when that leads to no enumerated device. Both paths turn host handles into
 * AudioDevice values through make_audio_device, and listing then filters by direction and formats
 * them with describe_device. No state is kept between calls: the open and list functions ask for
 * the current host afresh.
 */
#include "sylde/audio/devices.hpp"

#include <cctype>

#include "base/try.hpp"

namespace sylde {
namespace {

DeviceDirection direction_of(audio::HintDirection d) {
    switch (d) {
        case audio::HintDirection::Input:
            return DeviceDirection::Input;
        case audio::HintDirection::Output:
            return DeviceDirection::Output;
        case audio::HintDirection::Duplex:
            return DeviceDirection::Duplex;
        case audio::HintDirection::Unspecified:
            return DeviceDirection::Unspecified;
    }
    // Reached when d holds a value that no case names; without it the function would run off its
    // end.
    return DeviceDirection::Unspecified;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: tolower is undefined for a negative char, which bytes above 127 are
        // where char is signed.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The device part of an identifier naming this host, or nothing.
std::optional<std::string_view> device_part(const audio::Host& host, std::string_view identifier) {
    // The first colon splits host from device, so later colons stay in the name: on a host called
    // ALSA, "alsa:hw:0" yields "hw:0".
    auto colon = identifier.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!iequals(identifier.substr(0, colon), host.name())) return std::nullopt;
    return identifier.substr(colon + 1);
}

// The caller builds missing up front, but it is returned only when the fallback finds no device
// either. An identifier for another host, or without a colon, is treated like none at all.
template <typename DefaultFn>
std::expected<AudioDevice, VoiceError> open_device(std::optional<std::string_view> identifier,
                                                   DefaultFn fallback, VoiceError missing) {
    auto host = audio::current_host();
    if (identifier) {
        if (auto name = device_part(*host, *identifier)) {
            // Only names the host enumerated are opened; anything else falls back.
            if (auto found = host->find_device(*name)) return make_audio_device(std::move(*found));
        }
    }
    if (auto d = fallback(*host)) return make_audio_device(std::move(*d));
    return std::unexpected(std::move(missing));
}

}  // namespace

AudioDevice make_audio_device(audio::DeviceHandle handle) {
    AudioDevice d;
    d.id = handle->name();
    d.description = handle->description();
    d.direction = direction_of(handle->direction());
    // Moved last, because the lines above still read through the handle.
    d.handle = std::move(handle);
    return d;
}

std::expected<AudioDevice, VoiceError> open_input_device(
    std::optional<std::string_view> identifier) {
    return open_device(
        identifier, [](audio::Host& h) { return h.default_input_device(); },
        VoiceError::mic_unavailable());
}

std::expected<AudioDevice, VoiceError> open_output_device(
    std::optional<std::string_view> identifier) {
    return open_device(
        identifier, [](audio::Host& h) { return h.default_output_device(); },
        VoiceError::output_unavailable());
}

AudioDeviceView describe_device(const AudioDevice& device,
                                std::optional<std::string_view> default_id) {
    AudioDeviceView view;
    view.id = "alsa:" + device.id;
    if (device.description && !device.description->empty()) {
        std::string_view d = *device.description;
        // Keeps the first line of a multi-line description: "Card\r\nFront" becomes "Card".
        // Without a newline, find gives npos and the whole text stays.
        std::string_view first = d.substr(0, d.find('\n'));
        if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
        view.label = std::string(first);
    } else {
        view.label = device.id;
    }
    // Compared with the bare device name, not with view.id, which carries the prefix.
    view.is_default = default_id && *default_id == device.id;
    return view;
}

bool can_capture(DeviceDirection d) {
    return d == DeviceDirection::Input || d == DeviceDirection::Duplex;
}
bool can_play(DeviceDirection d) {
    return d == DeviceDirection::Output || d == DeviceDirection::Duplex;
}

std::optional<AudioDeviceView> list_devices_next(DeviceListing& listing) {
    while (listing.next < listing.devices.size()) {
        // The entry is moved out and the index advanced before the filter runs, so a listing can
        // be walked once and rejected devices are not seen again.
        AudioDevice device = std::move(listing.devices[listing.next++]);
        if (listing.accept && listing.accept(device.direction)) {
            std::optional<std::string_view> def;
            if (listing.default_id) def = *listing.default_id;
            return describe_device(device, def);
        }
    }
    return std::nullopt;
}

std::expected<DeviceLists, std::string> list_devices() {
    auto host = audio::current_host();
    DeviceLists out;
    // Runs once per direction with its own enumeration and a fresh listing, since a walk uses its
    // listing up. A duplex device passes both filters and appears in both lists.
    auto walk = [&](std::optional<audio::DeviceHandle> def, bool (*accept)(DeviceDirection),
                    std::vector<AudioDeviceView>& into,
                    std::string_view what) -> std::expected<void, std::string> {
        DeviceListing listing;
        if (def) listing.default_id = (*def)->name();
        auto all = host->devices();
        if (!all) return std::unexpected(std::string(what) + all.error().text());
        for (auto& h : *all) listing.devices.push_back(make_audio_device(h));
        listing.accept = accept;
        while (auto v = list_devices_next(listing)) into.push_back(std::move(*v));
        return {};
    };
    TAVRO_TRY_VOID(
        walk(host->default_input_device(), can_capture, out.inputs, "input enumeration: "));
    TAVRO_TRY_VOID(
        walk(host->default_output_device(), can_play, out.outputs, "output enumeration: "));
    return out;
}

}  // namespace sylde

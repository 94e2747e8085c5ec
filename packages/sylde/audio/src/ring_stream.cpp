/*
 * Opens a device stream whose callback works on one end of a ring. The alternative held by the
 * ring variant decides the direction and which callback is made; the ring moves into that
 * callback, and the callback into the stream the device builds. A sample format without a callback
 * and a device failure both come back as a device VoiceError that names the direction.
 */
#include "sylde/audio/ring_stream.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/overloaded.hpp"

namespace sylde {

namespace {

std::expected<std::unique_ptr<audio::Stream>, VoiceError> built_stream(
    std::expected<std::unique_ptr<audio::Stream>, audio::AudioError> built,
    std::string_view direction) {
    // A device error with the text "busy" on the output side becomes "output stream: busy".
    if (!built)
        return std::unexpected(
            VoiceError::device(fmt::format("{} stream: {}", direction, built.error().text())));
    return std::move(*built);
}

VoiceError unsupported_format(std::string_view direction, audio::SampleFormat format) {
    return VoiceError::device(fmt::format("unsupported {} sample format {}", direction,
                                          audio::sample_format_name(format)));
}

}  // namespace

std::expected<std::unique_ptr<audio::Stream>, VoiceError> open_ring_stream(
    audio::Device& device, const audio::SupportedConfig& config, RingEnd ring,
    audio::ErrorCallback on_error) {
    audio::StreamConfig stream_config;
    stream_config.channels = config.channels;
    stream_config.sample_rate = config.sample_rate;
    stream_config.buffer_frames = choose_buffer_size(config.buffer_size, config.sample_rate);

    // Shared by both output alternatives. It moves on_error away through a reference, which works
    // because std::visit runs one alternative per call; a second run would pass on a moved-from
    // callback.
    auto output = [&](std::optional<audio::OutputCallback> data)
        -> std::expected<std::unique_ptr<audio::Stream>, VoiceError> {
        if (!data) return std::unexpected(unsupported_format("output", config.format));
        return built_stream(
            device.build_output_stream(stream_config, std::move(*data), std::move(on_error)),
            "output");
    };
    // The parameter is held by value and visited as an lvalue, so the handlers can move the ring
    // out of it. std::visit needs the same return type from all handlers.
    return std::visit(
        tavro::Overloaded{
            [&](InputRing& input) -> std::expected<std::unique_ptr<audio::Stream>, VoiceError> {
                auto data = make_input_callback(config.format, std::move(input.ring),
                                                config.channels, std::move(input.wake));
                // An empty result means the format has no callback; checking here returns before
                // the device is asked for a stream.
                if (!data) return std::unexpected(unsupported_format("input", config.format));
                return built_stream(
                    device.build_input_stream(stream_config, std::move(*data), std::move(on_error)),
                    "input");
            },
            [&](MixOutputRing& mix) {
                return output(make_output_callback(config.format, std::move(mix.ring),
                                                   config.channels, std::move(mix.wake)));
            },
            [&](NoteOutputRing& note) {
                return output(make_note_output_callback(config.format, std::move(note.ring),
                                                        config.channels));
            },
        },
        ring);
}

}  // namespace sylde

#pragma once
// The parts the H.264 and H.265 encoders share (internal to the encoders): the device context
// and the factory steps.

#include <expected>
#include <memory>
#include <optional>

#include "gpu_video/device.hpp"
#include "gpu_video/encoder_parameters.hpp"

namespace tavro::gpu_video {

inline constexpr VkDeviceSize kBitstreamBufferSize = 4 * 1024 * 1024;

// The encode side of a device, as an encoder needs it.
struct EncoderDeviceContext {
    std::shared_ptr<VulkanVideoDevice> device;
    const EncodeProfiles* profiles = nullptr;
    QueueSet* encode_queues = nullptr;
};

// Fails with VulkanEncoderUnsupported when the device has no encode queues or no encode
// capabilities.
std::expected<EncoderDeviceContext, EncoderError> encoder_device_context(
    std::shared_ptr<VulkanVideoDevice> device);

using ParameterCheck = std::expected<EncoderSettings, EncoderError> (*)(
    const std::optional<EncodeProfiles>&, const EncoderParameters&);

// The steps of every encoder factory: the parameter check against the device's encode
// profiles, the device context, the encoder; errors as the interfaces return them.
template <class Encoder>
std::expected<std::unique_ptr<Encoder>, VideoEncoderError> make_encoder(
    std::shared_ptr<VulkanVideoDevice> device, const EncoderParameters& parameters,
    ParameterCheck check) {
    auto settings = check(device->encode_profiles(), parameters);
    if (!settings) return std::unexpected(to_video_encoder_error(settings.error()));
    auto context = encoder_device_context(std::move(device));
    if (!context) return std::unexpected(to_video_encoder_error(context.error()));
    auto made = Encoder::new_(std::move(context->device), *settings);
    if (!made) return std::unexpected(to_video_encoder_error(made.error()));
    return std::move(*made);
}

// The texture form: the encoder with the shares of the layer's device and queue. A failed
// encoder gives both shares up before its error is returned.
template <class Object, class Encoder>
std::expected<std::unique_ptr<Object>, VideoEncoderError> make_texture_encoder(
    std::expected<std::unique_ptr<Encoder>, VideoEncoderError> made,
    std::shared_ptr<gpu::Device> gpu_device, std::shared_ptr<gpu::Queue> queue) {
    if (!made) {
        gpu_device.reset();
        queue.reset();
        return std::unexpected(std::move(made.error()));
    }
    return std::make_unique<Object>(std::move(gpu_device), std::move(queue), std::move(*made));
}

}  // namespace tavro::gpu_video

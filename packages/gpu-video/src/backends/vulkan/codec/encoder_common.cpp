#include "gpu_video/codec/encoder_common.hpp"

namespace tavro::gpu_video {

std::expected<EncoderDeviceContext, EncoderError> encoder_device_context(
    std::shared_ptr<VulkanVideoDevice> device) {
    QueueSet* queues = device->encode_queues();
    const auto& profiles = device->encode_profiles();
    if (queues == nullptr || !profiles) return std::unexpected(EncoderError::unsupported());
    return EncoderDeviceContext{std::move(device), &*profiles, queues};
}

}  // namespace tavro::gpu_video

#pragma once
// The share's GPU side on a video device: each captured frame is uploaded into a texture,
// converted to NV12 on the GPU and encoded by the device's hardware H.264 encoder.

#include <memory>

#include "gpu_video/device.hpp"
#include "sylde/screen_share/pipeline/stream.hpp"

namespace sylde {

// The device bundle of a share; the GPU objects it makes belong to one accepted format.
std::unique_ptr<ShareDevices> make_share_devices(tavro::gpu_video::VideoDevice device);

// The H.264 parameters of a share for a device, or nothing when it encodes no H.264:
// variable bit rate (the configured rate, one and a half of it at most, a buffer of 1 s),
// BT.709 colour in limited range (the converter's), the given size and fps/1.
std::optional<tavro::gpu_video::EncoderParameters> share_parameters(
    const tavro::gpu_video::EncodeCapabilities& caps, std::uint32_t width, std::uint32_t height,
    const ShareEncoderConfig& config);

}  // namespace sylde

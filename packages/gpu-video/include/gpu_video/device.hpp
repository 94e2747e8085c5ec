#pragma once
// The video-capable device: one VkDevice carrying the video queues and the GPU abstraction
// layer's queue, the layer's device built over it, and the process-wide registry that finds
// the video side from the layer's device.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gpu_video/adapter.hpp"
#include "gpu_video/encoder_parameters.hpp"
#include "gpu_video/errors.hpp"
#include "gpu_video/vulkan_records.hpp"

namespace tavro::gpu_video {

// The label the layer's device gets from the video bring-up.
inline constexpr const char* kVideoDeviceLabel =
    "Device created by the video decoder on top of the GPU abstraction layer";

struct DeviceKey {
    std::uint64_t device_handle = 0;
    std::uint64_t queue_handle = 0;
    bool operator==(const DeviceKey&) const = default;
    // "Vulkan { device_handle: .., queue_handle: .. }"
    std::string debug() const;
};

DeviceKey device_key_of(const gpu::Device& device);

class BytesDecoder;
class TextureDecoder;
enum class DecoderUsage : std::uint8_t;

// The texture factories of a video device, reachable from a `VulkanDevice` without the others.
// Every factory is called on a share of the device (`self`, a share of this very device, given
// up when the factory returns); what it creates keeps a share of its own, and a factory that
// fails keeps none: neither of the device nor of the layer's device and queue.
class TextureVideoDevice {
  public:
    virtual ~TextureVideoDevice() = default;
    // The H.264 decoder giving NV12 textures; the option byte is kept for a stream front end.
    virtual std::expected<std::unique_ptr<TextureDecoder>, VideoDecoderError>
    create_texture_decoder(std::shared_ptr<TextureVideoDevice> self,
                           std::shared_ptr<gpu::Device> gpu_device, std::uint8_t option,
                           DecoderUsage usage) = 0;
    virtual std::expected<std::unique_ptr<TextureEncoder>, VideoEncoderError>
    create_texture_encoder_h264(std::shared_ptr<TextureVideoDevice> self,
                                std::shared_ptr<gpu::Device> gpu_device,
                                std::shared_ptr<gpu::Queue> queue,
                                const EncoderParameters& parameters) = 0;
    virtual std::expected<std::unique_ptr<H265TextureEncoder>, VideoEncoderError>
    create_texture_encoder_h265(std::shared_ptr<TextureVideoDevice> self,
                                std::shared_ptr<gpu::Device> gpu_device,
                                std::shared_ptr<gpu::Queue> queue,
                                const EncoderParameters& parameters) = 0;
};

// The video device interface: the encoder factories and the capability summaries.
class VulkanDevice : public TextureVideoDevice {
  public:
    // The H.264 decoder giving NV12 frames as bytes.
    virtual std::expected<std::unique_ptr<BytesDecoder>, VideoDecoderError> create_bytes_decoder(
        std::shared_ptr<VulkanDevice> self, std::uint8_t option, DecoderUsage usage) = 0;
    virtual std::expected<std::unique_ptr<BytesEncoder>, VideoEncoderError>
    create_bytes_encoder_h264(std::shared_ptr<VulkanDevice> self,
                              const EncoderParameters& parameters) = 0;
    virtual std::expected<std::unique_ptr<H265BytesEncoder>, VideoEncoderError>
    create_bytes_encoder_h265(std::shared_ptr<VulkanDevice> self,
                              const EncoderParameters& parameters) = 0;
    // Copies; equal on every call.
    virtual DecodeCapabilities decode_capabilities() const = 0;
    virtual EncodeCapabilities encode_capabilities() const = 0;
    std::expected<std::unique_ptr<TextureDecoder>, VideoDecoderError> create_texture_decoder(
        std::shared_ptr<TextureVideoDevice> self, std::shared_ptr<gpu::Device> gpu_device,
        std::uint8_t option, DecoderUsage usage) override = 0;
    std::expected<std::unique_ptr<TextureEncoder>, VideoEncoderError> create_texture_encoder_h264(
        std::shared_ptr<TextureVideoDevice> self, std::shared_ptr<gpu::Device> gpu_device,
        std::shared_ptr<gpu::Queue> queue, const EncoderParameters& parameters) override = 0;
    std::expected<std::unique_ptr<H265TextureEncoder>, VideoEncoderError>
    create_texture_encoder_h265(std::shared_ptr<TextureVideoDevice> self,
                                std::shared_ptr<gpu::Device> gpu_device,
                                std::shared_ptr<gpu::Queue> queue,
                                const EncoderParameters& parameters) override = 0;
};

// The video side of one device, as the bring-up makes it: its capability records, allocator,
// queues and logical device. The factories are defined with their encoders.
class VulkanVideoDevice final : public VulkanDevice {
  public:
    VulkanVideoDevice(std::optional<DecodeProfiles> decode_profiles,
                      std::optional<EncodeProfiles> encode_profiles,
                      std::shared_ptr<Allocator> allocator, QueueRecord transfer,
                      QueueRecord compute, QueueRecord graphics, std::unique_ptr<QueueSet> decode,
                      std::unique_ptr<QueueSet> encode, std::shared_ptr<const AdapterInfo> info,
                      std::shared_ptr<LogicalDevice> device, VkPhysicalDevice physical_device);

    std::expected<std::unique_ptr<BytesDecoder>, VideoDecoderError> create_bytes_decoder(
        std::shared_ptr<VulkanDevice> self, std::uint8_t option, DecoderUsage usage) override;
    std::expected<std::unique_ptr<BytesEncoder>, VideoEncoderError> create_bytes_encoder_h264(
        std::shared_ptr<VulkanDevice> self, const EncoderParameters& parameters) override;
    std::expected<std::unique_ptr<H265BytesEncoder>, VideoEncoderError> create_bytes_encoder_h265(
        std::shared_ptr<VulkanDevice> self, const EncoderParameters& parameters) override;
    DecodeCapabilities decode_capabilities() const override { return info_->decode_capabilities; }
    EncodeCapabilities encode_capabilities() const override { return info_->encode_capabilities; }
    std::expected<std::unique_ptr<TextureDecoder>, VideoDecoderError> create_texture_decoder(
        std::shared_ptr<TextureVideoDevice> self, std::shared_ptr<gpu::Device> gpu_device,
        std::uint8_t option, DecoderUsage usage) override;
    std::expected<std::unique_ptr<TextureEncoder>, VideoEncoderError> create_texture_encoder_h264(
        std::shared_ptr<TextureVideoDevice> self, std::shared_ptr<gpu::Device> gpu_device,
        std::shared_ptr<gpu::Queue> queue, const EncoderParameters& parameters) override;
    std::expected<std::unique_ptr<H265TextureEncoder>, VideoEncoderError>
    create_texture_encoder_h265(std::shared_ptr<TextureVideoDevice> self,
                                std::shared_ptr<gpu::Device> gpu_device,
                                std::shared_ptr<gpu::Queue> queue,
                                const EncoderParameters& parameters) override;

    const std::optional<DecodeProfiles>& decode_profiles() const { return decode_profiles_; }
    const std::optional<EncodeProfiles>& encode_profiles() const { return encode_profiles_; }
    const std::shared_ptr<Allocator>& allocator() const { return allocator_; }
    const QueueRecord& transfer_queue() const { return transfer_; }
    const QueueRecord& compute_queue() const { return compute_; }
    const QueueRecord& graphics_queue() const { return graphics_; }
    QueueSet* decode_queues() const { return decode_.get(); }
    QueueSet* encode_queues() const { return encode_.get(); }
    const AdapterInfo& info() const { return *info_; }
    const std::shared_ptr<LogicalDevice>& device() const { return device_; }
    VkPhysicalDevice physical_device() const { return physical_device_; }

  private:
    // The share a factory was called on, as this object; a share of another device stops the
    // program.
    std::shared_ptr<VulkanVideoDevice> share_of(std::shared_ptr<TextureVideoDevice> self);

    std::optional<DecodeProfiles> decode_profiles_;
    std::optional<EncodeProfiles> encode_profiles_;
    std::shared_ptr<Allocator> allocator_;
    QueueRecord transfer_;
    QueueRecord compute_;
    QueueRecord graphics_;
    std::unique_ptr<QueueSet> decode_;
    std::unique_ptr<QueueSet> encode_;
    std::shared_ptr<const AdapterInfo> info_;
    std::shared_ptr<LogicalDevice> device_;
    VkPhysicalDevice physical_device_;
};

// The handle a user of the codec holds.
struct VideoDevice {
    std::shared_ptr<gpu::Device> gpu_device;
    std::shared_ptr<gpu::Queue> gpu_queue;
    std::shared_ptr<VulkanDevice> vulkan_device;
    std::shared_ptr<gpu::Device> gpu_support;  // filled by from_gpu_device

    static std::expected<VideoDevice, DeviceNotRegistered> from_gpu_device(
        std::shared_ptr<gpu::Device> device, std::shared_ptr<gpu::Queue> queue);
    // Fails with MissingGpuSupport when the handle has no GPU abstraction device.
    std::expected<std::unique_ptr<TextureEncoder>, VideoEncoderError> create_texture_encoder_h264(
        const EncoderParameters& parameters) const;
};

// The request, as an extension operation of the layer's adapter.
struct VideoAdapterExt {
    static std::expected<std::pair<std::shared_ptr<gpu::Device>, std::shared_ptr<gpu::Queue>>,
                         VideoDeviceRequestError>
    request_device_with_video_support(const gpu::Adapter& adapter,
                                      const gpu::DeviceDescriptor& descriptor);
};

// The registry.
std::size_t registry_size();
// Registers a device under a key; an existing entry stays. For tests and the bring-up.
void register_device(const DeviceKey& key, std::shared_ptr<VulkanDevice> device);
std::shared_ptr<VulkanDevice> registry_lookup(const DeviceKey& key);

// Runs once, when the layer tears its device down.
class DeviceDropCallback {
  public:
    explicit DeviceDropCallback(std::shared_ptr<LogicalDevice> device);
    void set_key(const DeviceKey& key);
    // The body: removes the registry entry when the key is known, releases the device.
    void unregister_device();

  private:
    std::optional<DeviceKey> key_;
    std::shared_ptr<LogicalDevice> device_;
};

}  // namespace tavro::gpu_video

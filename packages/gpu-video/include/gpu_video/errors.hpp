#pragma once
// The error kinds of the GPU video codec, their display texts and the conversions of the
// internal kinds into the ones the interfaces return.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "gpu/gpu.hpp"

namespace tavro::gpu_video {

namespace gpu = tavro::gpu;

// The standard description text for results -13..5, the name without VK_ for the others,
// the number when there is no name.
std::string vk_result_text(VkResult r);
// The name of a VkResult without the VK_ prefix, or empty when it has none.
std::string vk_result_name(VkResult r);
// ERROR, NOT_READY, COMPLETE, INSUFFICIENTSTREAM_BUFFER_RANGE, or the number.
std::string query_status_text(VkQueryResultStatusKHR s);

// The key under which an image's layouts are registered: its VkImage handle.
using ImageKey = std::uint64_t;

struct VulkanCommonError {
    enum class Kind {
        VkError,
        NoQueue,
        UploadToImproperBuffer,
        NoFreeSlotsInDpb,
        DpbTooLong,
        SemaphoreWaitOnUnsignaledValue,
        RegisteredNewImageTwice,
        TriedToAccessNonexistentImageState,
        UnregisteredNonexistentImage,
        UnsupportedImageAspect,
        ReferenceImageTooSmall,
    };
    Kind kind = Kind::VkError;
    VkResult result = VK_SUCCESS;  // VkError
    std::uint64_t value = 0;       // queue index, slot count, image key or aspect flags
    VkExtent2D requested{};        // ReferenceImageTooSmall
    VkExtent2D max_extent{};

    static VulkanCommonError vk(VkResult r) { return {Kind::VkError, r}; }
    static VulkanCommonError of(Kind k, std::uint64_t v = 0) { return {k, VK_SUCCESS, v}; }

    std::string text() const;
    std::string debug() const;
    // The error's source: the result code of VkError.
    std::optional<VkResult> source() const;
    bool operator==(const VulkanCommonError& o) const {
        auto same = [](VkExtent2D a, VkExtent2D b) {
            return a.width == b.width && a.height == b.height;
        };
        return kind == o.kind && result == o.result && value == o.value &&
               same(requested, o.requested) && same(max_extent, o.max_extent);
    }
};

struct TextureEncoderError {
    enum class Kind {
        NotNV12Texture,
        NoCopySrcTextureUsage,
        InconsistentPictureDimensions,
        GpuDeviceError
    };
    Kind kind = Kind::NotNV12Texture;
    gpu::TextureFormat format = gpu::TextureFormat::Rgba8Unorm;
    gpu::TextureUsages usages = 0;
    std::uint32_t provided[3] = {0, 0, 0};
    std::uint32_t expected[3] = {0, 0, 0};
    gpu::DeviceError device_error = gpu::DeviceError::Unexpected;

    std::string text() const;
    std::string debug() const;
};

struct EncoderError {
    enum class Kind {
        VulkanEncoderUnsupported,
        ProfileUnsupported,
        ParametersError,
        InconsistentPictureByteSize,
        VkError,
        NoMemoryBufError,
        VulkanCommonError,
        UnsupportedDeviceCapabilities,
        EncodeOperationFailed,
        TextureEncoderError,
    };
    Kind kind = Kind::VulkanEncoderUnsupported;
    std::string text_a{};  // profile name, field, or missing capability
    std::string text_b{};  // problem
    std::uint64_t bytes = 0;
    std::uint64_t size_from_resolution = 0;
    VkResult result = VK_SUCCESS;
    VkQueryResultStatusKHR status = VK_QUERY_RESULT_STATUS_COMPLETE_KHR;
    gpu_video::VulkanCommonError common{};
    gpu_video::TextureEncoderError texture{};

    static EncoderError unsupported() { return {}; }
    static EncoderError profile(std::string name);
    static EncoderError parameters(std::string field, std::string problem);
    static EncoderError byte_size(std::uint64_t bytes, std::uint64_t from_resolution);
    static EncoderError vk(VkResult r);
    static EncoderError from(gpu_video::VulkanCommonError e);
    static EncoderError from(gpu_video::TextureEncoderError e);
    static EncoderError capabilities(std::string what);
    static EncoderError failed(VkQueryResultStatusKHR s);

    std::string text() const;
    std::string debug() const;
};

struct DecoderError {
    enum class Kind {
        VkError,
        VulkanDecoderUnsupported,
        NoSession,
        NonExistentReferenceRequested,
        DecodeOperationFailed,
        InvalidInputData,
        MonochromeChromaFormatUnsupported,
        VulkanCommonError,
    };
    Kind kind = Kind::VkError;
    VkResult result = VK_SUCCESS;
    VkQueryResultStatusKHR status = VK_QUERY_RESULT_STATUS_COMPLETE_KHR;
    std::string input{};
    gpu_video::VulkanCommonError common{};

    static DecoderError of(Kind k) { return {k}; }
    static DecoderError vk(VkResult r) { return {Kind::VkError, r}; }
    static DecoderError invalid(std::string why);
    static DecoderError from(gpu_video::VulkanCommonError e);
    static DecoderError failed(VkQueryResultStatusKHR s);

    std::string text() const;
    std::string debug() const;
};

struct VideoEncoderError {
    enum class Kind {
        EncodingUnsupported,
        ProfileUnsupported,
        MissingGpuSupport,
        ParametersError,
        InconsistentPictureByteSize,
        TextureEncoderError,
        Other,
    };
    Kind kind = Kind::EncodingUnsupported;
    std::string text_a{};
    std::string text_b{};
    std::uint64_t bytes = 0;
    std::uint64_t size_from_resolution = 0;
    gpu_video::TextureEncoderError texture{};
    std::string message{};                   // Other
    std::shared_ptr<EncoderError> source{};  // Other

    std::string text() const;
};

VideoEncoderError to_video_encoder_error(EncoderError e);

struct VideoDecoderError {
    enum class Kind { DecodingUnsupported = 5, InvalidInputData = 6, Other = 10 };
    Kind kind = Kind::Other;
    std::string input{};
    std::string message{};
    std::shared_ptr<DecoderError> source{};

    std::string text() const;
};

VideoDecoderError to_video_decoder_error(DecoderError e);

// Errors of the device bring-up.
struct GpuInitError {
    enum class Kind {
        GpuInstanceError,
        GpuDeviceError,
        GpuRequestDeviceError,
        GpuAdapterNotCreated
    };
    Kind kind = Kind::GpuDeviceError;
    gpu::DeviceError device_error = gpu::DeviceError::Unexpected;
    std::string message{};  // the layer's text for the instance and request-device errors
    std::string text() const;
};

struct VulkanInitError {
    std::variant<GpuInitError, VkResult> error{};
    std::string text() const;
};

struct VideoDeviceRequestError {
    enum class Kind { AdapterNotSuitable, DeviceError };
    Kind kind = Kind::AdapterNotSuitable;
    std::string message{};
    std::optional<VulkanInitError> source{};

    static VideoDeviceRequestError not_suitable() { return {}; }
    static VideoDeviceRequestError device(VulkanInitError e);
    std::string text() const;
};

struct DeviceNotRegistered {
    std::string text() const;
};

}  // namespace tavro::gpu_video

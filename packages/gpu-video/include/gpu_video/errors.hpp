#pragma once
// The error kinds of the GPU video codec, their texts and the conversions of the internal kinds
// into the ones the interfaces return. Each error is a kind and its finished text; an error that
// wraps another keeps the wrapped one beside them.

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

    // A failed Vulkan call.
    VulkanCommonError(VkResult r);  // NOLINT(google-explicit-constructor)
    static VulkanCommonError vk(VkResult r) { return r; }
    // `value` is the queue index, slot count, image key or aspect flags the kind names.
    static VulkanCommonError of(Kind k, std::uint64_t value = 0);
    static VulkanCommonError reference_too_small(VkExtent2D requested, VkExtent2D max_extent);

    std::string text() const { return text_; }
    // The error's source: the result code of VkError.
    std::optional<VkResult> source() const;
    bool operator==(const VulkanCommonError& o) const {
        return kind == o.kind && result == o.result && text_ == o.text_;
    }

  private:
    VulkanCommonError(Kind k, std::string text) : kind(k), text_(std::move(text)) {}
    std::string text_;
};

struct TextureEncoderError {
    enum class Kind {
        NotNV12Texture,
        NoCopySrcTextureUsage,
        InconsistentPictureDimensions,
        GpuDeviceError
    };
    Kind kind = Kind::NotNV12Texture;

    static TextureEncoderError not_nv12(gpu::TextureFormat format);
    static TextureEncoderError no_copy_src(gpu::TextureUsages usages);
    // Width, height and depth of the frame and of the encoder's pictures.
    static TextureEncoderError dimensions(const std::uint32_t (&provided)[3],
                                          const std::uint32_t (&expected)[3]);
    static TextureEncoderError device(gpu::DeviceError e);

    std::string text() const { return text_; }

  private:
    TextureEncoderError(Kind k, std::string text) : kind(k), text_(std::move(text)) {}
    std::string text_;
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
    std::optional<gpu_video::VulkanCommonError> common{};     // VulkanCommonError
    std::optional<gpu_video::TextureEncoderError> texture{};  // TextureEncoderError

    // The wrapped errors; a failed Vulkan call is wrapped as a VulkanCommonError.
    EncoderError(gpu_video::VulkanCommonError e);    // NOLINT(google-explicit-constructor)
    EncoderError(gpu_video::TextureEncoderError e);  // NOLINT(google-explicit-constructor)
    EncoderError(VkResult r) : EncoderError(gpu_video::VulkanCommonError(r)) {}  // NOLINT

    static EncoderError unsupported();
    static EncoderError profile(const std::string& name);
    static EncoderError parameters(const std::string& field, const std::string& problem);
    static EncoderError byte_size(std::uint64_t bytes, std::uint64_t from_resolution);
    static EncoderError vk(VkResult r);
    static EncoderError no_memory();
    static EncoderError from(gpu_video::VulkanCommonError e) { return e; }
    static EncoderError from(gpu_video::TextureEncoderError e) { return e; }
    static EncoderError capabilities(const std::string& what);
    static EncoderError failed(VkQueryResultStatusKHR s);

    std::string text() const { return text_; }

  private:
    EncoderError(Kind k, std::string text) : kind(k), text_(std::move(text)) {}
    std::string text_;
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
    std::string input{};                                   // InvalidInputData: what was wrong
    std::optional<gpu_video::VulkanCommonError> common{};  // VulkanCommonError

    // The wrapped error; a failed Vulkan call is wrapped as a VulkanCommonError.
    DecoderError(gpu_video::VulkanCommonError e);  // NOLINT(google-explicit-constructor)
    DecoderError(VkResult r) : DecoderError(gpu_video::VulkanCommonError(r)) {}  // NOLINT

    // The kinds without data: VulkanDecoderUnsupported, NoSession,
    // NonExistentReferenceRequested, MonochromeChromaFormatUnsupported.
    static DecoderError of(Kind k);
    // A failed Vulkan call reported as the decoder's own VkError.
    static DecoderError vk(VkResult r);
    static DecoderError invalid(std::string why);
    static DecoderError from(gpu_video::VulkanCommonError e) { return e; }
    static DecoderError failed(VkQueryResultStatusKHR s);

    std::string text() const { return text_; }

  private:
    DecoderError(Kind k, std::string text) : kind(k), text_(std::move(text)) {}
    std::string text_;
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
    std::optional<gpu_video::TextureEncoderError> texture{};  // TextureEncoderError
    std::shared_ptr<EncoderError> source{};                   // Other

    static VideoEncoderError missing_gpu_support();
    std::string text() const { return text_; }

  private:
    friend VideoEncoderError to_video_encoder_error(EncoderError e);
    VideoEncoderError(Kind k, std::string text) : kind(k), text_(std::move(text)) {}
    std::string text_;
};

VideoEncoderError to_video_encoder_error(EncoderError e);

struct VideoDecoderError {
    enum class Kind { DecodingUnsupported = 5, InvalidInputData = 6, Other = 10 };
    Kind kind = Kind::Other;
    std::shared_ptr<DecoderError> source{};  // Other

    std::string text() const { return text_; }

  private:
    friend VideoDecoderError to_video_decoder_error(DecoderError e);
    VideoDecoderError(Kind k, std::string text) : kind(k), text_(std::move(text)) {}
    std::string text_;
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

    // The layer's errors, with the layer's text for the instance and request-device ones.
    static GpuInitError instance(const std::string& layer_text);
    static GpuInitError device(gpu::DeviceError e);
    static GpuInitError request_device(const std::string& layer_text);
    static GpuInitError adapter_not_created();
    std::string text() const { return text_; }

  private:
    GpuInitError(Kind k, std::string text) : kind(k), text_(std::move(text)) {}
    std::string text_;
};

struct VulkanInitError {
    std::variant<GpuInitError, VkResult> error{VK_SUCCESS};
    std::string text() const;
};

struct VideoDeviceRequestError {
    enum class Kind { AdapterNotSuitable, DeviceError };
    Kind kind = Kind::AdapterNotSuitable;
    std::optional<VulkanInitError> source{};  // DeviceError

    static VideoDeviceRequestError not_suitable();
    static VideoDeviceRequestError device(VulkanInitError e);
    std::string text() const { return text_; }

  private:
    VideoDeviceRequestError(Kind k, std::string text) : kind(k), text_(std::move(text)) {}
    std::string text_;
};

struct DeviceNotRegistered {
    std::string text() const;
};

}  // namespace tavro::gpu_video

#include "gpu_video/errors.hpp"

#include <fmt/format.h>

namespace tavro::gpu_video {

std::string vk_result_name(VkResult r) {
    switch (static_cast<long long>(r)) {
#define N(name) \
    case name:  \
        return std::string(#name).substr(3);
        N(VK_SUCCESS)
        N(VK_NOT_READY)
        N(VK_TIMEOUT)
        N(VK_EVENT_SET)
        N(VK_EVENT_RESET)
        N(VK_INCOMPLETE)
        N(VK_ERROR_OUT_OF_HOST_MEMORY)
        N(VK_ERROR_OUT_OF_DEVICE_MEMORY)
        N(VK_ERROR_INITIALIZATION_FAILED)
        N(VK_ERROR_DEVICE_LOST)
        N(VK_ERROR_MEMORY_MAP_FAILED)
        N(VK_ERROR_LAYER_NOT_PRESENT)
        N(VK_ERROR_EXTENSION_NOT_PRESENT)
        N(VK_ERROR_FEATURE_NOT_PRESENT)
        N(VK_ERROR_INCOMPATIBLE_DRIVER)
        N(VK_ERROR_TOO_MANY_OBJECTS)
        N(VK_ERROR_FORMAT_NOT_SUPPORTED)
        N(VK_ERROR_FRAGMENTED_POOL)
        N(VK_ERROR_UNKNOWN)
        N(VK_ERROR_OUT_OF_POOL_MEMORY)
        N(VK_ERROR_INVALID_EXTERNAL_HANDLE)
        N(VK_ERROR_FRAGMENTATION)
        N(VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS)
        N(VK_PIPELINE_COMPILE_REQUIRED)
        N(VK_ERROR_SURFACE_LOST_KHR)
        N(VK_ERROR_NATIVE_WINDOW_IN_USE_KHR)
        N(VK_SUBOPTIMAL_KHR)
        N(VK_ERROR_OUT_OF_DATE_KHR)
        N(VK_ERROR_INCOMPATIBLE_DISPLAY_KHR)
        N(VK_ERROR_VALIDATION_FAILED_EXT)
        N(VK_ERROR_INVALID_SHADER_NV)
        N(VK_ERROR_IMAGE_USAGE_NOT_SUPPORTED_KHR)
        N(VK_ERROR_VIDEO_PICTURE_LAYOUT_NOT_SUPPORTED_KHR)
        N(VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR)
        N(VK_ERROR_VIDEO_PROFILE_FORMAT_NOT_SUPPORTED_KHR)
        N(VK_ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR)
        N(VK_ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR)
        N(VK_ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT)
        N(VK_ERROR_NOT_PERMITTED_KHR)
        N(VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT)
        N(VK_THREAD_IDLE_KHR)
        N(VK_THREAD_DONE_KHR)
        N(VK_OPERATION_DEFERRED_KHR)
        N(VK_OPERATION_NOT_DEFERRED_KHR)
        N(VK_ERROR_COMPRESSION_EXHAUSTED_EXT)
        N(VK_ERROR_INVALID_VIDEO_STD_PARAMETERS_KHR)
#undef N
        default:
            return {};
    }
}

std::string vk_result_text(VkResult r) {
    // The registry's comments on the core result codes.
    switch (r) {
        case VK_SUCCESS:
            return "Command completed successfully";
        case VK_NOT_READY:
            return "A fence or query has not yet completed";
        case VK_TIMEOUT:
            return "A wait operation has not completed in the specified time";
        case VK_EVENT_SET:
            return "An event is signaled";
        case VK_EVENT_RESET:
            return "An event is unsignaled";
        case VK_INCOMPLETE:
            return "A return array was too small for the result";
        case VK_ERROR_OUT_OF_HOST_MEMORY:
            return "A host memory allocation has failed";
        case VK_ERROR_OUT_OF_DEVICE_MEMORY:
            return "A device memory allocation has failed";
        case VK_ERROR_INITIALIZATION_FAILED:
            return "Initialization of an object has failed";
        case VK_ERROR_DEVICE_LOST:
            return "The logical device has been lost. See <<devsandqueues-lost-device>>";
        case VK_ERROR_MEMORY_MAP_FAILED:
            return "Mapping of a memory object has failed";
        case VK_ERROR_LAYER_NOT_PRESENT:
            return "Layer specified does not exist";
        case VK_ERROR_EXTENSION_NOT_PRESENT:
            return "Extension specified does not exist";
        case VK_ERROR_FEATURE_NOT_PRESENT:
            return "Requested feature is not available on this device";
        case VK_ERROR_INCOMPATIBLE_DRIVER:
            return "Unable to find a Vulkan driver";
        case VK_ERROR_TOO_MANY_OBJECTS:
            return "Too many objects of the type have already been created";
        case VK_ERROR_FORMAT_NOT_SUPPORTED:
            return "Requested format is not supported on this device";
        case VK_ERROR_FRAGMENTED_POOL:
            return "A requested pool allocation has failed due to fragmentation of the pool's "
                   "memory";
        case VK_ERROR_UNKNOWN:
            return "An unknown error has occurred, due to an implementation or application bug";
        default:
            break;
    }
    std::string name = vk_result_name(r);
    return name.empty() ? std::to_string(static_cast<int>(r)) : name;
}

std::string query_status_text(VkQueryResultStatusKHR s) {
    switch (static_cast<long long>(s)) {
        case -1:
            return "ERROR";
        case 0:
            return "NOT_READY";
        case 1:
            return "COMPLETE";
        case -1000299000:
            return "INSUFFICIENTSTREAM_BUFFER_RANGE";
        default:
            return std::to_string(static_cast<int>(s));
    }
}

namespace {

std::string image_key(std::uint64_t k) {
    return fmt::format("ImageKey({:x})", k);
}

std::string aspect_debug(std::uint64_t flags) {
    static constexpr std::pair<std::uint64_t, const char*> names[] = {
        {VK_IMAGE_ASPECT_COLOR_BIT, "COLOR"},     {VK_IMAGE_ASPECT_DEPTH_BIT, "DEPTH"},
        {VK_IMAGE_ASPECT_STENCIL_BIT, "STENCIL"}, {VK_IMAGE_ASPECT_METADATA_BIT, "METADATA"},
        {VK_IMAGE_ASPECT_PLANE_0_BIT, "PLANE_0"}, {VK_IMAGE_ASPECT_PLANE_1_BIT, "PLANE_1"},
        {VK_IMAGE_ASPECT_PLANE_2_BIT, "PLANE_2"},
    };
    std::string out;
    std::uint64_t rest = flags;
    for (const auto& [bit, name] : names) {
        if ((flags & bit) == 0) continue;
        if (!out.empty()) out += " | ";
        out += name;
        rest &= ~bit;
    }
    if (rest != 0) {
        if (!out.empty()) out += " | ";
        out += fmt::format("{:#x}", rest);
    }
    return out.empty() ? "empty" : out;
}

std::string extent_debug(VkExtent2D e) {
    return fmt::format("Extent2D {{ width: {}, height: {} }}", e.width, e.height);
}

std::string triple(const std::uint32_t (&v)[3]) {
    return fmt::format("({}, {}, {})", v[0], v[1], v[2]);
}

}  // namespace

std::string VulkanCommonError::text() const {
    switch (kind) {
        case Kind::VkError:
            return "Vulkan error: " + vk_result_text(result);
        case Kind::NoQueue:
            return fmt::format("Cannot find a queue with index {}", value);
        case Kind::UploadToImproperBuffer:
            return "Memory copy requested to a buffer that is not set up for receiving input";
        case Kind::NoFreeSlotsInDpb:
            return "A slot in the Decoded Pictures Buffer was requested, but all slots are taken";
        case Kind::DpbTooLong:
            return fmt::format("DPB can have at most 32 slots, {} was requested", value);
        case Kind::SemaphoreWaitOnUnsignaledValue:
            return "Tried to wait for an unsignaled semaphore value";
        case Kind::RegisteredNewImageTwice:
            return fmt::format("Tried to register {} as a new image, while it already exists",
                               image_key(value));
        case Kind::TriedToAccessNonexistentImageState:
            return fmt::format("Tried to access state of image {}, which does not exist",
                               image_key(value));
        case Kind::UnregisteredNonexistentImage:
            return fmt::format("Tried to unregister image {} that was not registered",
                               image_key(value));
        case Kind::UnsupportedImageAspect:
            return "Unsupported image aspect: " + aspect_debug(value);
        case Kind::ReferenceImageTooSmall:
            return fmt::format(
                "The reference image is smaller than the requested extent. Requested: {}, max "
                "allowed: {}",
                extent_debug(requested), extent_debug(max_extent));
    }
    return {};
}

std::string VulkanCommonError::debug() const {
    switch (kind) {
        case Kind::VkError:
            return fmt::format("VkError({})", vk_result_name(result));
        case Kind::NoQueue:
            return fmt::format("NoQueue({})", value);
        case Kind::UploadToImproperBuffer:
            return "UploadToImproperBuffer";
        case Kind::NoFreeSlotsInDpb:
            return "NoFreeSlotsInDpb";
        case Kind::DpbTooLong:
            return fmt::format("DpbTooLong({})", value);
        case Kind::SemaphoreWaitOnUnsignaledValue:
            return "SemaphoreWaitOnUnsignaledValue";
        case Kind::RegisteredNewImageTwice:
            return fmt::format("RegisteredNewImageTwice({})", image_key(value));
        case Kind::TriedToAccessNonexistentImageState:
            return fmt::format("TriedToAccessNonexistentImageState({})", image_key(value));
        case Kind::UnregisteredNonexistentImage:
            return fmt::format("UnregisteredNonexistentImage({})", image_key(value));
        case Kind::UnsupportedImageAspect:
            return fmt::format("UnsupportedImageAspect({})", aspect_debug(value));
        case Kind::ReferenceImageTooSmall:
            return fmt::format("ReferenceImageTooSmall {{ requested: {}, max_extent: {} }}",
                               extent_debug(requested), extent_debug(max_extent));
    }
    return {};
}

std::optional<VkResult> VulkanCommonError::source() const {
    if (kind == Kind::VkError) return result;
    return std::nullopt;
}

std::string TextureEncoderError::text() const {
    switch (kind) {
        case Kind::NotNV12Texture:
            return fmt::format("The supplied texture's format is {}, when it should be NV12",
                               gpu::texture_format_name(format));
        case Kind::NoCopySrcTextureUsage:
            return "The supplied texture does not have COPY_SRC usage. Texture's usages: " +
                   gpu::texture_usages_debug(usages);
        case Kind::InconsistentPictureDimensions:
            return fmt::format(
                "The dimensions of the provided frame ({}) are not the same as the expected "
                "dimensions ({})",
                triple(provided), triple(expected));
        case Kind::GpuDeviceError:
            return "GPU abstraction layer device error: " +
                   std::string(gpu::device_error_text(device_error));
    }
    return {};
}

std::string TextureEncoderError::debug() const {
    switch (kind) {
        case Kind::NotNV12Texture:
            return fmt::format("NotNV12Texture({})", gpu::texture_format_name(format));
        case Kind::NoCopySrcTextureUsage:
            return fmt::format("NoCopySrcTextureUsage({})", gpu::texture_usages_debug(usages));
        case Kind::InconsistentPictureDimensions:
            return fmt::format(
                "InconsistentPictureDimensions {{ provided_dimensions: {}, expected_dimensions: {} "
                "}}",
                triple(provided), triple(expected));
        case Kind::GpuDeviceError:
            return fmt::format("GpuDeviceError({})", gpu::device_error_text(device_error));
    }
    return {};
}

EncoderError EncoderError::profile(std::string name) {
    EncoderError e;
    e.kind = Kind::ProfileUnsupported;
    e.text_a = std::move(name);
    return e;
}

EncoderError EncoderError::parameters(std::string field, std::string problem) {
    EncoderError e;
    e.kind = Kind::ParametersError;
    e.text_a = std::move(field);
    e.text_b = std::move(problem);
    return e;
}

EncoderError EncoderError::byte_size(std::uint64_t bytes, std::uint64_t from_resolution) {
    EncoderError e;
    e.kind = Kind::InconsistentPictureByteSize;
    e.bytes = bytes;
    e.size_from_resolution = from_resolution;
    return e;
}

EncoderError EncoderError::vk(VkResult r) {
    EncoderError e;
    e.kind = Kind::VkError;
    e.result = r;
    return e;
}

EncoderError EncoderError::from(gpu_video::VulkanCommonError c) {
    EncoderError e;
    e.kind = Kind::VulkanCommonError;
    e.common = c;
    return e;
}

EncoderError EncoderError::from(gpu_video::TextureEncoderError t) {
    EncoderError e;
    e.kind = Kind::TextureEncoderError;
    e.texture = t;
    return e;
}

EncoderError EncoderError::capabilities(std::string what) {
    EncoderError e;
    e.kind = Kind::UnsupportedDeviceCapabilities;
    e.text_a = std::move(what);
    return e;
}

EncoderError EncoderError::failed(VkQueryResultStatusKHR s) {
    EncoderError e;
    e.kind = Kind::EncodeOperationFailed;
    e.status = s;
    return e;
}

std::string EncoderError::text() const {
    switch (kind) {
        case Kind::VulkanEncoderUnsupported:
            return "The device does not support Vulkan Video encoding";
        case Kind::ProfileUnsupported:
            return fmt::format("The profile '{}' is not supported by this device", text_a);
        case Kind::ParametersError:
            return fmt::format("Invalid encoder parameters, field: {} - problem: {}", text_a,
                               text_b);
        case Kind::InconsistentPictureByteSize:
            return fmt::format(
                "The byte length of the provided frame ({}) is not the same as the picture size "
                "calculated from the dimensions ({})",
                bytes, size_from_resolution);
        case Kind::VkError:
            return "Vulkan error: " + vk_result_text(result);
        case Kind::NoMemoryBufError:
            return "Cannot find enough memory of the right type on the device";
        case Kind::VulkanCommonError:
            return common.text();
        case Kind::UnsupportedDeviceCapabilities:
            return "This device does not support the required capabilities: " + text_a;
        case Kind::EncodeOperationFailed:
            return "Encode operation failed with status " + query_status_text(status);
        case Kind::TextureEncoderError:
            return texture.text();
    }
    return {};
}

std::string EncoderError::debug() const {
    switch (kind) {
        case Kind::VulkanEncoderUnsupported:
            return "VulkanEncoderUnsupported";
        case Kind::ProfileUnsupported:
            return fmt::format("ProfileUnsupported(\"{}\")", text_a);
        case Kind::ParametersError:
            return fmt::format("ParametersError {{ field: \"{}\", problem: \"{}\" }}", text_a,
                               text_b);
        case Kind::InconsistentPictureByteSize:
            return fmt::format(
                "InconsistentPictureByteSize {{ bytes: {}, size_from_resolution: {} }}", bytes,
                size_from_resolution);
        case Kind::VkError:
            return fmt::format("VkError({})", vk_result_name(result));
        case Kind::NoMemoryBufError:
            return "NoMemoryBufError";
        case Kind::VulkanCommonError:
            return fmt::format("VulkanCommonError({})", common.debug());
        case Kind::UnsupportedDeviceCapabilities:
            return fmt::format("UnsupportedDeviceCapabilities(\"{}\")", text_a);
        case Kind::EncodeOperationFailed:
            return fmt::format("EncodeOperationFailed({})", query_status_text(status));
        case Kind::TextureEncoderError:
            return fmt::format("TextureEncoderError({})", texture.debug());
    }
    return {};
}

DecoderError DecoderError::invalid(std::string why) {
    DecoderError e;
    e.kind = Kind::InvalidInputData;
    e.input = std::move(why);
    return e;
}

DecoderError DecoderError::from(gpu_video::VulkanCommonError c) {
    DecoderError e;
    e.kind = Kind::VulkanCommonError;
    e.common = c;
    return e;
}

DecoderError DecoderError::failed(VkQueryResultStatusKHR s) {
    DecoderError e;
    e.kind = Kind::DecodeOperationFailed;
    e.status = s;
    return e;
}

std::string DecoderError::text() const {
    switch (kind) {
        case Kind::VkError:
            return "Vulkan error: " + vk_result_text(result);
        case Kind::VulkanDecoderUnsupported:
            return "The device does not support vulkan decoding";
        case Kind::NoSession:
            return "A NALU requiring a session received before a session was created (probably "
                   "before receiving first SPS)";
        case Kind::NonExistentReferenceRequested:
            return "A picture which is not in the decoded pictures buffer was requested as a "
                   "reference picture";
        case Kind::DecodeOperationFailed:
            return "A vulkan decode operation failed with code " + query_status_text(status);
        case Kind::InvalidInputData:
            return fmt::format("Invalid input data for the decoder: {}.", input);
        case Kind::MonochromeChromaFormatUnsupported:
            return "Monochrome video is not supported";
        case Kind::VulkanCommonError:
            return common.text();
    }
    return {};
}

std::string DecoderError::debug() const {
    switch (kind) {
        case Kind::VkError:
            return fmt::format("VkError({})", vk_result_name(result));
        case Kind::VulkanDecoderUnsupported:
            return "VulkanDecoderUnsupported";
        case Kind::NoSession:
            return "NoSession";
        case Kind::NonExistentReferenceRequested:
            return "NonExistentReferenceRequested";
        case Kind::DecodeOperationFailed:
            return fmt::format("DecodeOperationFailed({})", query_status_text(status));
        case Kind::InvalidInputData:
            return fmt::format("InvalidInputData(\"{}\")", input);
        case Kind::MonochromeChromaFormatUnsupported:
            return "MonochromeChromaFormatUnsupported";
        case Kind::VulkanCommonError:
            return fmt::format("VulkanCommonError({})", common.debug());
    }
    return {};
}

std::string VideoEncoderError::text() const {
    switch (kind) {
        case Kind::EncodingUnsupported:
            return "The device does not support encoding";
        case Kind::ProfileUnsupported:
            return fmt::format("The profile '{}' is not supported by this device", text_a);
        case Kind::MissingGpuSupport:
            return "The video device was created without GPU abstraction layer support: initialise "
                   "the layer's device with VideoAdapterExt::request_device_with_video_support";
        case Kind::ParametersError:
            return fmt::format("Invalid encoder parameters, field: {} - problem: {}", text_a,
                               text_b);
        case Kind::InconsistentPictureByteSize:
            return fmt::format(
                "The byte length of the provided frame ({}) is not the same as the picture size "
                "calculated from the dimensions ({})",
                bytes, size_from_resolution);
        case Kind::TextureEncoderError:
            return texture.text();
        case Kind::Other:
            return "Encoder error: " + message;
    }
    return {};
}

VideoEncoderError to_video_encoder_error(EncoderError e) {
    VideoEncoderError out;
    switch (e.kind) {
        case EncoderError::Kind::VulkanEncoderUnsupported:
            out.kind = VideoEncoderError::Kind::EncodingUnsupported;
            return out;
        case EncoderError::Kind::ProfileUnsupported:
            out.kind = VideoEncoderError::Kind::ProfileUnsupported;
            out.text_a = e.text_a;
            return out;
        case EncoderError::Kind::ParametersError:
            out.kind = VideoEncoderError::Kind::ParametersError;
            out.text_a = e.text_a;
            out.text_b = e.text_b;
            return out;
        case EncoderError::Kind::InconsistentPictureByteSize:
            out.kind = VideoEncoderError::Kind::InconsistentPictureByteSize;
            out.bytes = e.bytes;
            out.size_from_resolution = e.size_from_resolution;
            return out;
        case EncoderError::Kind::TextureEncoderError:
            out.kind = VideoEncoderError::Kind::TextureEncoderError;
            out.texture = e.texture;
            return out;
        default:
            break;
    }
    out.kind = VideoEncoderError::Kind::Other;
    out.message = e.text();
    out.source = std::make_shared<EncoderError>(std::move(e));
    return out;
}

std::string VideoDecoderError::text() const {
    switch (kind) {
        case Kind::DecodingUnsupported:
            return "The device does not support decoding";
        case Kind::InvalidInputData:
            return "Invalid input data: " + input;
        case Kind::Other:
            break;
    }
    return "Decoder error: " + message;
}

VideoDecoderError to_video_decoder_error(DecoderError e) {
    VideoDecoderError out;
    if (e.kind == DecoderError::Kind::VulkanDecoderUnsupported) {
        out.kind = VideoDecoderError::Kind::DecodingUnsupported;
    } else if (e.kind == DecoderError::Kind::InvalidInputData) {
        out.kind = VideoDecoderError::Kind::InvalidInputData;
        out.input = e.input;
    } else {
        out.kind = VideoDecoderError::Kind::Other;
        out.message = e.text();
        out.source = std::make_shared<DecoderError>(std::move(e));
    }
    return out;
}

std::string GpuInitError::text() const {
    switch (kind) {
        case Kind::GpuInstanceError:
            return "GPU abstraction layer instance error: " + message;
        case Kind::GpuDeviceError:
            return "GPU abstraction layer device error: " +
                   std::string(gpu::device_error_text(device_error));
        case Kind::GpuRequestDeviceError:
            return "GPU abstraction layer request-device error: " + message;
        case Kind::GpuAdapterNotCreated:
            break;
    }
    return "The GPU abstraction layer's adapter could not be created";
}

std::string VulkanInitError::text() const {
    if (const auto* g = std::get_if<GpuInitError>(&error)) return g->text();
    return "Vulkan error: " + vk_result_text(std::get<VkResult>(error));
}

VideoDeviceRequestError VideoDeviceRequestError::device(VulkanInitError e) {
    VideoDeviceRequestError out;
    out.kind = Kind::DeviceError;
    out.message = e.text();
    out.source = std::move(e);
    return out;
}

std::string VideoDeviceRequestError::text() const {
    if (kind == Kind::AdapterNotSuitable)
        return "The chosen adapter is not suitable for a video device";
    return "Device error: " + message;
}

std::string DeviceNotRegistered::text() const {
    return "Could not find the device in the registry. Make sure the device was created with video "
           "capabilities";
}

}  // namespace tavro::gpu_video

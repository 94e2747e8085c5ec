/*
 * Builds the error values for encoding, decoding and device setup, together with their message
 * texts. Low-level Vulkan and texture errors are wrapped into encoder or decoder errors, and two
 * conversion functions turn those into the errors of the video encoder and decoder. The
 * conversions keep the kinds that have a counterpart and fold the rest into Other with the
 * original attached as its source. Vulkan result codes go through one lookup chain, so the same
 * code reads the same in each of these errors. Where an error is moved into another, its text is
 * read first.
 */
#include "gpu_video/errors.hpp"

#include <fmt/format.h>

#include "base/overloaded.hpp"

namespace tavro::gpu_video {

// Gives the constant's name without its VK_ prefix, or an empty string for a code not in the list.
// vk_result_text depends on that empty string to fall back to the number.
std::string vk_result_name(VkResult r) {
    switch (static_cast<long long>(r)) {
// Stringizes the constant and drops its first three characters, so VK_TIMEOUT becomes "TIMEOUT".
// Each entry is a case label: two names that share one value, such as an alias, would not compile
// together.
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

// Looks for a text in three steps: a sentence for the codes listed here, then the bare name, then
// the signed decimal number. VK_ERROR_OUT_OF_DATE_KHR has no sentence and so reads
// "ERROR_OUT_OF_DATE_KHR".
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
    // Reached only by codes without a sentence above. An empty name marks a code that the name
    // table does not know either.
    std::string name = vk_result_name(r);
    return name.empty() ? std::to_string(static_cast<int>(r)) : name;
}

// Matches on the numeric status values. Negative values are failures and positive ones success,
// with 0 meaning that the result is not ready yet; an unlisted status is printed as its decimal
// number.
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

// Lower-case hex without a 0x prefix or padding: key 255 reads "ImageKey(ff)".
std::string image_key(std::uint64_t k) {
    return fmt::format("ImageKey({:x})", k);
}

// Lists the names in table order, whatever else is set, and adds unnamed bits as one hex number.
// 0x3 reads "COLOR | DEPTH" and 0x81 reads "COLOR | 0x80"; a mask of zero reads "empty", so the
// message never ends in a blank.
std::string aspect_debug(std::uint64_t flags) {
    static constexpr std::pair<std::uint64_t, const char*> kNames[] = {
        {VK_IMAGE_ASPECT_COLOR_BIT, "COLOR"},     {VK_IMAGE_ASPECT_DEPTH_BIT, "DEPTH"},
        {VK_IMAGE_ASPECT_STENCIL_BIT, "STENCIL"}, {VK_IMAGE_ASPECT_METADATA_BIT, "METADATA"},
        {VK_IMAGE_ASPECT_PLANE_0_BIT, "PLANE_0"}, {VK_IMAGE_ASPECT_PLANE_1_BIT, "PLANE_1"},
        {VK_IMAGE_ASPECT_PLANE_2_BIT, "PLANE_2"},
    };
    std::string out;
    // Starts as the full mask and loses each bit that gets a name, so what is left after the loop
    // is exactly the part with no name.
    std::uint64_t rest = flags;
    for (const auto& [bit, name] : kNames) {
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
    // Doubled braces are fmt's escape for a literal brace, so the output is "Extent2D { width: 64,
    // height: 32 }".
    return fmt::format("Extent2D {{ width: {}, height: {} }}", e.width, e.height);
}

// The parameter is a reference to an array of exactly three elements, so an array of another
// length is refused at compile time.
std::string triple(const std::uint32_t (&v)[3]) {
    return fmt::format("({}, {}, {})", v[0], v[1], v[2]);
}

// Supplies the shared prefix for the common, encoder, decoder and init errors; a change here shows
// up in all of them.
std::string vk_error_text(VkResult r) {
    return "Vulkan error: " + vk_result_text(r);
}

// The meaning of value depends on the kind: a queue index, a slot count, an image key or a mask of
// aspect flags. Kinds whose sentence needs no number ignore it.
std::string common_text(VulkanCommonError::Kind kind, std::uint64_t value) {
    using Kind = VulkanCommonError::Kind;
    switch (kind) {
        case Kind::VkError:
            return vk_error_text(static_cast<VkResult>(value));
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
        // Two extents do not fit into a single value, so this kind gets no text here;
        // reference_too_small builds it instead.
        case Kind::ReferenceImageTooSmall:
            break;
    }
    return {};
}

}  // namespace

VulkanCommonError::VulkanCommonError(VkResult r)
    : kind(Kind::VkError), result(r), text_(vk_error_text(r)) {}

VulkanCommonError VulkanCommonError::of(Kind k, std::uint64_t value) {
    // Goes through the VkResult constructor so that the code is stored in result as well as in the
    // text. The line below passes on only a kind and a text, which would leave source() without
    // the real code.
    if (k == Kind::VkError) return static_cast<VkResult>(value);
    return {k, common_text(k, value)};
}

VulkanCommonError VulkanCommonError::reference_too_small(VkExtent2D requested,
                                                         VkExtent2D max_extent) {
    return {Kind::ReferenceImageTooSmall,
            fmt::format("The reference image is smaller than the requested extent. Requested: {}, "
                        "max allowed: {}",
                        extent_debug(requested), extent_debug(max_extent))};
}

// Only a VkError carries a Vulkan code. For other kinds result has no meaning, and nullopt keeps
// callers from reading it.
std::optional<VkResult> VulkanCommonError::source() const {
    if (kind == Kind::VkError) return result;
    return std::nullopt;
}

TextureEncoderError TextureEncoderError::not_nv12(gpu::TextureFormat format) {
    return {Kind::NotNV12Texture,
            fmt::format("The supplied texture's format is {}, when it should be NV12",
                        gpu::texture_format_name(format))};
}

TextureEncoderError TextureEncoderError::no_copy_src(gpu::TextureUsages usages) {
    return {Kind::NoCopySrcTextureUsage,
            "The supplied texture does not have COPY_SRC usage. Texture's usages: " +
                gpu::texture_usages_debug(usages)};
}

// The order is provided first, expected second, and both have the same type, so the compiler will
// not notice swapped arguments. triple adds its own parentheses, so a 1920 x 1080 frame reads
// "((1920, 1080, 1))".
TextureEncoderError TextureEncoderError::dimensions(const std::uint32_t (&provided)[3],
                                                    const std::uint32_t (&expected)[3]) {
    return {Kind::InconsistentPictureDimensions,
            fmt::format("The dimensions of the provided frame ({}) are not the same as the "
                        "expected dimensions ({})",
                        triple(provided), triple(expected))};
}

TextureEncoderError TextureEncoderError::device(gpu::DeviceError e) {
    return {Kind::GpuDeviceError, "GPU abstraction layer device error: " + e.text()};
}

// Keeps the whole original in common and repeats its text without a prefix. The argument is
// copied, not moved, so e.text() is still valid whichever member is initialised first.
EncoderError::EncoderError(gpu_video::VulkanCommonError e)
    : kind(Kind::VulkanCommonError), common(e), text_(e.text()) {}

// Works like the constructor above, with the original kept in texture, from where
// to_video_encoder_error later hands it on.
EncoderError::EncoderError(gpu_video::TextureEncoderError e)
    : kind(Kind::TextureEncoderError), texture(e), text_(e.text()) {}

EncoderError EncoderError::unsupported() {
    return {Kind::VulkanEncoderUnsupported, "The device does not support Vulkan Video encoding"};
}

EncoderError EncoderError::profile(const std::string& name) {
    return {Kind::ProfileUnsupported,
            fmt::format("The profile '{}' is not supported by this device", name)};
}

// The check of encoder parameters reports its range and support failures through here. field is
// the name of the request field, and problem is a full sentence that already ends in a period.
EncoderError EncoderError::parameters(const std::string& field, const std::string& problem) {
    return {Kind::ParametersError,
            fmt::format("Invalid encoder parameters, field: {} - problem: {}", field, problem)};
}

// The first number is the length of the data received, the second the length worked out from the
// picture's dimensions.
EncoderError EncoderError::byte_size(std::uint64_t bytes, std::uint64_t from_resolution) {
    return {Kind::InconsistentPictureByteSize,
            fmt::format("The byte length of the provided frame ({}) is not the same as the "
                        "picture size calculated from the dimensions ({})",
                        bytes, from_resolution)};
}

// Reads the same as a VulkanCommonError for the same code but has its own kind, and only the text
// of the code is passed on.
EncoderError EncoderError::vk(VkResult r) {
    return {Kind::VkError, vk_error_text(r)};
}

EncoderError EncoderError::no_memory() {
    return {Kind::NoMemoryBufError, "Cannot find enough memory of the right type on the device"};
}

EncoderError EncoderError::capabilities(const std::string& what) {
    return {Kind::UnsupportedDeviceCapabilities,
            "This device does not support the required capabilities: " + what};
}

// Reports the status that a query returned for the encode operation, which is separate from a
// VkResult returned by a call; hence the different lookup.
EncoderError EncoderError::failed(VkQueryResultStatusKHR s) {
    return {Kind::EncodeOperationFailed,
            "Encode operation failed with status " + query_status_text(s)};
}

DecoderError::DecoderError(gpu_video::VulkanCommonError e)
    : kind(Kind::VulkanCommonError), common(e), text_(e.text()) {}

// Meant for the kinds whose text is fixed. The kinds grouped at the end need a code, a status, a
// reason or a wrapped error; they have their own factory or constructor, and passing them here
// gives an empty text.
DecoderError DecoderError::of(Kind k) {
    switch (k) {
        case Kind::VulkanDecoderUnsupported:
            return {k, "The device does not support vulkan decoding"};
        case Kind::NoSession:
            return {k,
                    "A NALU requiring a session received before a session was created (probably "
                    "before receiving first SPS)"};
        case Kind::NonExistentReferenceRequested:
            return {k,
                    "A picture which is not in the decoded pictures buffer was requested as a "
                    "reference picture"};
        case Kind::MonochromeChromaFormatUnsupported:
            return {k, "Monochrome video is not supported"};
        case Kind::VkError:
        case Kind::DecodeOperationFailed:
        case Kind::InvalidInputData:
        case Kind::VulkanCommonError:
            break;
    }
    return {k, {}};
}

DecoderError DecoderError::vk(VkResult r) {
    return {Kind::VkError, vk_error_text(r)};
}

// Stores the bare reason next to the finished sentence, because to_video_decoder_error builds a
// different sentence from it.
DecoderError DecoderError::invalid(std::string why) {
    DecoderError e{Kind::InvalidInputData,
                   fmt::format("Invalid input data for the decoder: {}.", why)};
    // The move has to come after the format call above, which still reads why.
    e.input = std::move(why);
    return e;
}

DecoderError DecoderError::failed(VkQueryResultStatusKHR s) {
    return {Kind::DecodeOperationFailed,
            "A vulkan decode operation failed with code " + query_status_text(s)};
}

VideoEncoderError VideoEncoderError::missing_gpu_support() {
    return {Kind::MissingGpuSupport,
            "The video device was created without GPU abstraction layer support: initialise the "
            "layer's device with VideoAdapterExt::request_device_with_video_support"};
}

// Takes the error by value so that the last branch can move it into the result. Kinds with a
// counterpart keep their text, except the unsupported case, which gets a new one.
VideoEncoderError to_video_encoder_error(EncoderError e) {
    using Kind = VideoEncoderError::Kind;
    switch (e.kind) {
        case EncoderError::Kind::VulkanEncoderUnsupported:
            return {Kind::EncodingUnsupported, "The device does not support encoding"};
        case EncoderError::Kind::ProfileUnsupported:
            return {Kind::ProfileUnsupported, e.text()};
        case EncoderError::Kind::ParametersError:
            return {Kind::ParametersError, e.text()};
        case EncoderError::Kind::InconsistentPictureByteSize:
            return {Kind::InconsistentPictureByteSize, e.text()};
        case EncoderError::Kind::TextureEncoderError: {
            VideoEncoderError out{Kind::TextureEncoderError, e.text()};
            // Hands on the structured texture error too, so a caller can inspect its kind without
            // parsing the text.
            out.texture = e.texture;
            return out;
        }
        default:
            break;
    }
    // What remains, such as Vulkan failures, missing memory and failed encode operations, becomes
    // Other. The text is taken before the next line moves e away; swapping the two would read a
    // moved-from error.
    VideoEncoderError out{Kind::Other, "Encoder error: " + e.text()};
    out.source = std::make_shared<EncoderError>(std::move(e));
    return out;
}

// Only two kinds keep a counterpart. The others, a missing session among them, become Other, with
// the original reachable through source.
VideoDecoderError to_video_decoder_error(DecoderError e) {
    using Kind = VideoDecoderError::Kind;
    if (e.kind == DecoderError::Kind::VulkanDecoderUnsupported)
        return {Kind::DecodingUnsupported, "The device does not support decoding"};
    if (e.kind == DecoderError::Kind::InvalidInputData)
        return {Kind::InvalidInputData, "Invalid input data: " + e.input};
    VideoDecoderError out{Kind::Other, "Decoder error: " + e.text()};
    out.source = std::make_shared<DecoderError>(std::move(e));
    return out;
}

GpuInitError GpuInitError::instance(const std::string& layer_text) {
    return {Kind::GpuInstanceError, "GPU abstraction layer instance error: " + layer_text};
}

// The layer's error is reduced to its text here, and the error object itself is not passed on.
GpuInitError GpuInitError::device(gpu::DeviceError e) {
    return {Kind::GpuDeviceError, "GPU abstraction layer device error: " + e.text()};
}

GpuInitError GpuInitError::request_device(const std::string& layer_text) {
    return {Kind::GpuRequestDeviceError,
            "GPU abstraction layer request-device error: " + layer_text};
}

GpuInitError GpuInitError::adapter_not_created() {
    return {Kind::GpuAdapterNotCreated, "The GPU abstraction layer's adapter could not be created"};
}

// Builds the text on each call from whichever alternative is held. The overload set must accept
// each alternative of the variant, so adding a type to it requires a lambda here.
std::string VulkanInitError::text() const {
    return std::visit(Overloaded{[](const GpuInitError& g) { return g.text(); },
                                 [](VkResult r) { return vk_error_text(r); }},
                      error);
}

VideoDeviceRequestError VideoDeviceRequestError::not_suitable() {
    return {Kind::AdapterNotSuitable, "The chosen adapter is not suitable for a video device"};
}

// Reads the text first and then moves the error into source, in that order because the move may
// empty it.
VideoDeviceRequestError VideoDeviceRequestError::device(VulkanInitError e) {
    VideoDeviceRequestError out{Kind::DeviceError, "Device error: " + e.text()};
    out.source = std::move(e);
    return out;
}

std::string DeviceNotRegistered::text() const {
    return "Could not find the device in the registry. Make sure the device was created with video "
           "capabilities";
}

}  // namespace tavro::gpu_video

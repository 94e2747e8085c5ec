/*
 * Declares the data gathered about one Vulkan physical device and the helpers that search and
 * condense it. VulkanAdapter sits at the top: it keeps the queue families, the detailed
 * per-profile records and an AdapterInfo with shorter, comparable summaries. The detailed side
 * holds values in Vulkan's own terms, such as formats, extents and rate control modes, and the two
 * summarize functions turn it into the summaries. Optionals mark what a device may lack, so
 * readers test each level before using a value.
 */
#pragma once
// The inspection of one physical device for video: suitability, the queue families, what each
// H.264 / H.265 profile can do, and how the device presents itself.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gpu_video/vulkan_records.hpp"

namespace tavro::gpu_video {

// Eight-bit 4:2:0 in two planes: full-size luma, then chroma pairs at half width and half height.
// A 1920x1080 picture takes 1920 * 1080 * 1.5 = 3110400 bytes before any row padding.
inline constexpr VkFormat kNv12 = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;

struct QueueFamily {
    std::uint64_t index = 0;
    std::uint64_t queue_count = 0;
    // Braces zero these Vulkan structs, sType included, so sType has to be set before one is
    // handed to a query.
    VkQueueFamilyVideoPropertiesKHR video_properties{};
    VkQueueFamilyQueryResultStatusPropertiesKHR query_result_status{};
};

// The VkVideoCapabilitiesKHR values (pNext dropped).
struct VideoCapabilities {
    VkVideoCapabilityFlagsKHR flags = 0;
    // Offsets and sizes of bitstream ranges must be multiples of these two: with a size alignment
    // of 256, 1000 bytes take up 1024.
    VkDeviceSize min_bitstream_buffer_offset_alignment = 0;
    VkDeviceSize min_bitstream_buffer_size_alignment = 0;
    VkExtent2D picture_access_granularity{};
    VkExtent2D min_coded_extent{};
    VkExtent2D max_coded_extent{};
    std::uint32_t max_dpb_slots = 0;
    std::uint32_t max_active_reference_pictures = 0;
    VkExtensionProperties std_header_version{};
};

// Tells whether a decoded picture and its reference picture share one image (Coincide) or use
// separate images (Distinct), which affects how many images have to be allocated.
enum class DpbAndOutput { Coincide, Distinct };

struct DecodeCodecCapabilities {
    std::uint32_t max_level_idc = 0;  // StdVideoH264LevelIdc or StdVideoH265LevelIdc
    VkOffset2D field_offset_granularity{};
};

struct DecodeProfileCapabilities {
    DpbAndOutput dpb_and_output = DpbAndOutput::Coincide;
    std::optional<VkVideoFormatPropertiesKHR> output_format;
    VideoCapabilities video_capabilities;
    VkVideoDecodeCapabilityFlagsKHR decode_flags = 0;
    DecodeCodecCapabilities codec;
    VkVideoFormatPropertiesKHR dpb_format{};
};

struct DecodeProfiles {
    // The outer optional is about the codec, the inner ones about single profiles. Array entries
    // are told apart by index alone, so the order has to match wherever the array is filled or
    // read.
    std::optional<std::array<std::optional<DecodeProfileCapabilities>, 3>> h264;
    // Testing this directly looks at the outer level alone. Assigning std::nullopt empties that
    // outer level, while emplace() leaves it set with an empty optional inside.
    std::optional<std::optional<DecodeProfileCapabilities>> h265_main;
};

struct EncodeProperties {
    VkVideoEncodeCapabilityFlagsKHR flags = 0;
    VkVideoEncodeRateControlModeFlagsKHR rate_control_modes = 0;
    std::uint32_t max_rate_control_layers = 0;
    std::uint64_t max_bitrate = 0;
    std::uint32_t max_quality_levels = 0;
    VkExtent2D encode_input_picture_granularity{};
    VkVideoEncodeFeedbackFlagsKHR supported_encode_feedback_flags = 0;
};

// The codec's quality-level values followed by the generic ones.
struct EncodeQualityLevel {
    std::uint32_t preferred_rate_control_flags = 0;
    std::uint32_t preferred_gop_frame_count = 0;
    std::uint32_t preferred_idr_period = 0;
    std::uint32_t preferred_consecutive_b_frame_count = 0;
    std::uint32_t preferred_sub_layer_count = 0;  // temporal layers for H.264
    std::int32_t preferred_constant_qp_i = 0;
    std::int32_t preferred_constant_qp_p = 0;
    std::int32_t preferred_constant_qp_b = 0;
    std::uint32_t preferred_max_l0_reference_count = 0;
    std::uint32_t preferred_max_l1_reference_count = 0;
    // DEFAULT is zero, not a bit, so masking it against rate_control_modes gives 0 whatever the
    // device supports.
    VkVideoEncodeRateControlModeFlagBitsKHR preferred_rate_control_mode =
        VK_VIDEO_ENCODE_RATE_CONTROL_MODE_DEFAULT_KHR;
    std::uint32_t preferred_rate_control_layer_count = 0;
};

struct EncodeProfileCapabilities {
    std::vector<VkVideoFormatPropertiesKHR> dpb_formats;
    std::vector<VkVideoFormatPropertiesKHR> input_formats;
    std::vector<EncodeQualityLevel> quality_levels;
    VideoCapabilities video_capabilities;
    EncodeProperties encode_properties;
    // One of the two, by codec (pNext cleared).
    VkVideoEncodeH264CapabilitiesKHR h264{};
    VkVideoEncodeH265CapabilitiesKHR h265{};
};

struct EncodeProfiles {
    std::optional<std::array<std::optional<EncodeProfileCapabilities>, 3>> h264;
    std::optional<std::optional<EncodeProfileCapabilities>> h265_main;
};

struct DecodeProfileSummary {
    std::pair<std::uint32_t, std::uint32_t> width;
    std::pair<std::uint32_t, std::uint32_t> height;
    std::uint32_t max_level = 0;
    // Memberwise equality lets whole summaries be compared; the Vulkan structs in the detailed
    // records have no operator== of their own.
    bool operator==(const DecodeProfileSummary&) const = default;
};

struct EncodeProfileSummary {
    std::pair<std::uint32_t, std::uint32_t> width;
    std::pair<std::uint32_t, std::uint32_t> height;
    std::uint32_t max_references = 0;
    bool variable_bitrate = false;
    bool constant_bitrate = false;
    bool operator==(const EncodeProfileSummary&) const = default;
};

struct DecodeCapabilities {
    std::optional<std::array<std::optional<DecodeProfileSummary>, 3>> h264;
    std::optional<std::optional<DecodeProfileSummary>> h265_main;
    bool operator==(const DecodeCapabilities&) const = default;
};

struct EncodeCapabilities {
    std::optional<std::array<std::optional<EncodeProfileSummary>, 3>> h264;
    std::optional<std::optional<EncodeProfileSummary>> h265_main;
    bool operator==(const EncodeCapabilities&) const = default;
};

struct AdapterInfo {
    std::string name;
    std::string driver_name;
    std::string driver_info;
    DecodeCapabilities decode_capabilities;
    EncodeCapabilities encode_capabilities;
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceType device_type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    bool supports_decoding = false;
    bool supports_encoding = false;
};

// H.264 level_idc numbers by StdVideoH264LevelIdc, H.265 ones by StdVideoH265LevelIdc.
std::optional<std::uint32_t> h264_level_number(std::uint32_t level_idc);
// The same input means different levels per codec: 5 is level 2.1 in H.264 but 4.0 in H.265, so
// the two functions are not interchangeable.
std::optional<std::uint32_t> h265_level_number(std::uint32_t level_idc);

struct VulkanAdapter {
    std::optional<QueueFamily> decode_queue;
    std::optional<QueueFamily> encode_queue;
    QueueFamily transfer_queue;
    QueueFamily compute_queue;
    QueueFamily graphics_queue;
    std::optional<DecodeProfiles> decode_profiles;
    AdapterInfo info;
    std::optional<EncodeProfiles> encode_profiles;
    // Copies of the adapter share this pointer, so the record has to outlive them all. The
    // physical device handle below belongs to the Vulkan instance and is not destroyed on its own.
    const InstanceRecord* instance = nullptr;  // not owned
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    // The codec extensions the device offers, in the order asked.
    std::vector<std::string> decode_extensions;
    std::vector<std::string> encode_extensions;

    // Absent when the device is not suitable for video.
    static std::optional<VulkanAdapter> new_(const InstanceRecord& instance,
                                             VkPhysicalDevice device);
};

std::optional<std::vector<std::string>> find_missing_extensions(
    const std::vector<std::string>& required, const std::vector<VkExtensionProperties>& offered);
std::vector<std::string> find_present_extensions(const std::array<std::string, 2>& names,
                                                 const std::vector<VkExtensionProperties>& offered);
// Family 0 is a valid answer, so success is told by the optional, not by a nonzero index.
std::optional<std::uint32_t> find_video_queue_family(
    const std::vector<VkQueueFamilyProperties2>& families,
    const std::vector<VkQueueFamilyVideoPropertiesKHR>& video, VkQueueFlags flags,
    VkVideoCodecOperationFlagsKHR operations);
DecodeCapabilities summarize_decode_capabilities(const DecodeProfiles& p);
EncodeCapabilities summarize_encode_capabilities(const EncodeProfiles& p);

}  // namespace tavro::gpu_video

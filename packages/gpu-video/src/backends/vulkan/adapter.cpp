/*
 * Decides whether a physical device can serve the codec and gathers what the rest of the program
 * needs to know about it. VulkanAdapter::new_ drives everything: it checks features and
 * extensions, reads the queue families, queries every codec profile, picks the families and
 * finally fills the record. A missing hard requirement ends it with nothing, whereas an
 * unsupported profile only leaves its slot empty. The query helpers build chains of local
 * structures for the driver, so pointers into those chains are cleared in the records that are
 * kept.
 */
#include "gpu_video/adapter.hpp"

#include <cstring>

#include "base/text.hpp"

namespace tavro::gpu_video {

namespace {

using gpu::vk_init;

// The position is the level enumerator of the Vulkan video headers and the value is ten times the
// level: index 11 holds 41, level 4.1.
constexpr std::uint32_t kH264Levels[] = {10, 11, 12, 13, 20, 21, 22, 30, 31, 32,
                                         40, 41, 42, 50, 51, 52, 60, 61, 62};
// Same scheme, but H.265 counts thirty per level: index 4 holds 93, level 3.1.
constexpr std::uint32_t kH265Levels[] = {30,  60,  63,  90,  93,  120, 123,
                                         150, 153, 156, 180, 183, 186};

// A fixed-size NUL-terminated field as UTF-8 (invalid sequences replaced); nothing without a NUL.
std::optional<std::string> c_field(const char* data, std::size_t size) {
    // The search is bounded by the field size, so a field without a terminator is not read past
    // its end.
    const void* nul = std::memchr(data, 0, size);
    if (nul == nullptr) return std::nullopt;
    // The view stops before the NUL: a 256-byte field containing "abc" gives 3 bytes.
    std::string_view raw(data, static_cast<const char*>(nul) - data);
    return tavro::utf8_lossy(raw);
}

// Compares whole names, so "VK_KHR_video_decode_h264" does not count as "VK_KHR_video_decode". An
// entry without a terminator is skipped.
bool offered(const std::vector<VkExtensionProperties>& list, std::string_view name) {
    for (const auto& e : list) {
        const void* nul = std::memchr(e.extensionName, 0, sizeof e.extensionName);
        if (nul == nullptr) continue;
        std::size_t len = static_cast<const char*>(nul) - e.extensionName;
        if (std::string_view(e.extensionName, len) == name) return true;
    }
    return false;
}

// Copies field by field and leaves out sType and pNext, because the chain behind c lives on the
// stack of the calling query.
VideoCapabilities copy_caps(const VkVideoCapabilitiesKHR& c) {
    VideoCapabilities v;
    v.flags = c.flags;
    v.min_bitstream_buffer_offset_alignment = c.minBitstreamBufferOffsetAlignment;
    v.min_bitstream_buffer_size_alignment = c.minBitstreamBufferSizeAlignment;
    v.picture_access_granularity = c.pictureAccessGranularity;
    v.min_coded_extent = c.minCodedExtent;
    v.max_coded_extent = c.maxCodedExtent;
    v.max_dpb_slots = c.maxDpbSlots;
    v.max_active_reference_pictures = c.maxActiveReferencePictures;
    v.std_header_version = c.stdHeaderVersion;
    return v;
}

// Lists the image formats the driver offers for one profile and usage, with the usual pair of
// calls: first the count, then the data. Any result other than VK_SUCCESS, VK_INCOMPLETE included,
// is returned as the error.
std::expected<std::vector<VkVideoFormatPropertiesKHR>, VkResult> query_video_formats(
    const InstanceRecord& inst, VkPhysicalDevice pd, const VkVideoProfileInfoKHR& profile,
    VkImageUsageFlags usage) {
    // The profile is passed by address through this list, so the caller's chain has to stay alive
    // for both calls.
    auto list = vk_init<VkVideoProfileListInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_PROFILE_LIST_INFO_KHR);
    list.profileCount = 1;
    list.pProfiles = &profile;
    auto info = vk_init<VkPhysicalDeviceVideoFormatInfoKHR>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VIDEO_FORMAT_INFO_KHR);
    info.pNext = &list;
    info.imageUsage = usage;
    if (inst.vkGetPhysicalDeviceVideoFormatPropertiesKHR == nullptr)
        return std::unexpected(VK_ERROR_EXTENSION_NOT_PRESENT);
    std::uint32_t count = 0;
    VkResult r = inst.vkGetPhysicalDeviceVideoFormatPropertiesKHR(pd, &info, &count, nullptr);
    if (r != VK_SUCCESS) return std::unexpected(r);
    std::vector<VkVideoFormatPropertiesKHR> out(
        count, vk_init<VkVideoFormatPropertiesKHR>(VK_STRUCTURE_TYPE_VIDEO_FORMAT_PROPERTIES_KHR));
    r = inst.vkGetPhysicalDeviceVideoFormatPropertiesKHR(pd, &info, &count, out.data());
    if (r != VK_SUCCESS) return std::unexpected(r);
    // The second call may write fewer entries than were counted; the rest would be blank records.
    out.resize(count);
    for (auto& f : out) f.pNext = nullptr;
    return out;
}

// The driver's order decides when several entries have the NV12 format; the whole entry is
// returned, as its other properties belong to that choice.
std::optional<VkVideoFormatPropertiesKHR> first_nv12(
    const std::vector<VkVideoFormatPropertiesKHR>& list) {
    for (const auto& f : list)
        if (f.format == kNv12) return f;
    return std::nullopt;
}

// Describes 8-bit 4:2:0 video, the sampling and depth of NV12. The next pointer is stored, not
// copied, so the codec structure it names must outlive the returned profile.
VkVideoProfileInfoKHR base_profile(VkVideoCodecOperationFlagBitsKHR op, const void* next) {
    auto p = vk_init<VkVideoProfileInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_PROFILE_INFO_KHR);
    p.pNext = next;
    p.videoCodecOperation = op;
    p.chromaSubsampling = VK_VIDEO_CHROMA_SUBSAMPLING_420_BIT_KHR;
    p.lumaBitDepth = VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR;
    p.chromaBitDepth = VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR;
    return p;
}

// Asks the driver about one decode profile. Every failure, from a missing entry point to the
// absence of an NV12 format, gives nothing, and the caller takes that as an unsupported profile.
std::optional<DecodeProfileCapabilities> query_decode_profile(const InstanceRecord& inst,
                                                              VkPhysicalDevice pd, bool h265,
                                                              std::uint32_t profile_idc) {
    // Structures for both codecs are prepared, but only the one matching h265 is chained; the
    // other never reaches the driver.
    auto h264_profile = vk_init<VkVideoDecodeH264ProfileInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_PROFILE_INFO_KHR);
    h264_profile.stdProfileIdc = static_cast<StdVideoH264ProfileIdc>(profile_idc);
    h264_profile.pictureLayout = VK_VIDEO_DECODE_H264_PICTURE_LAYOUT_PROGRESSIVE_KHR;
    auto h265_profile = vk_init<VkVideoDecodeH265ProfileInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_DECODE_H265_PROFILE_INFO_KHR);
    h265_profile.stdProfileIdc = static_cast<StdVideoH265ProfileIdc>(profile_idc);
    VkVideoProfileInfoKHR profile =
        h265 ? base_profile(VK_VIDEO_CODEC_OPERATION_DECODE_H265_BIT_KHR, &h265_profile)
             : base_profile(VK_VIDEO_CODEC_OPERATION_DECODE_H264_BIT_KHR, &h264_profile);

    auto h264_caps = vk_init<VkVideoDecodeH264CapabilitiesKHR>(
        VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_CAPABILITIES_KHR);
    auto h265_caps = vk_init<VkVideoDecodeH265CapabilitiesKHR>(
        VK_STRUCTURE_TYPE_VIDEO_DECODE_H265_CAPABILITIES_KHR);
    auto decode_caps =
        vk_init<VkVideoDecodeCapabilitiesKHR>(VK_STRUCTURE_TYPE_VIDEO_DECODE_CAPABILITIES_KHR);
    // The chain runs from the general capabilities through the decode ones to those of the codec,
    // and one call fills all three.
    decode_caps.pNext = h265 ? static_cast<void*>(&h265_caps) : static_cast<void*>(&h264_caps);
    auto caps = vk_init<VkVideoCapabilitiesKHR>(VK_STRUCTURE_TYPE_VIDEO_CAPABILITIES_KHR);
    caps.pNext = &decode_caps;
    if (inst.vkGetPhysicalDeviceVideoCapabilitiesKHR == nullptr ||
        inst.vkGetPhysicalDeviceVideoCapabilitiesKHR(pd, &profile, &caps) != VK_SUCCESS)
        return std::nullopt;

    DecodeProfileCapabilities out;
    out.video_capabilities = copy_caps(caps);
    out.decode_flags = decode_caps.flags;
    if (h265) {
        out.codec.max_level_idc = static_cast<std::uint32_t>(h265_caps.maxLevelIdc);
    } else {
        out.codec.max_level_idc = static_cast<std::uint32_t>(h264_caps.maxLevelIdc);
        // H.265 has no such value, so the field keeps its default there.
        out.codec.field_offset_granularity = h264_caps.fieldOffsetGranularity;
    }
    // Says whether a decoded picture and its reference can be the same image. When this flag is
    // set it decides the case, even if the driver also reports the distinct mode.
    bool coincide =
        (decode_caps.flags & VK_VIDEO_DECODE_CAPABILITY_DPB_AND_OUTPUT_COINCIDE_BIT_KHR) != 0;
    if (coincide) {
        // One image plays both roles, so a format must support reference, output and copying out
        // at the same time. The output format is left unset in this case.
        auto list = query_video_formats(inst, pd, profile,
                                        VK_IMAGE_USAGE_VIDEO_DECODE_DPB_BIT_KHR |
                                            VK_IMAGE_USAGE_VIDEO_DECODE_DST_BIT_KHR |
                                            VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        if (!list) return std::nullopt;
        auto nv12 = first_nv12(*list);
        if (!nv12) return std::nullopt;
        out.dpb_and_output = DpbAndOutput::Coincide;
        out.dpb_format = *nv12;
        return out;
    }
    // References and output are separate images here, so each usage is queried on its own, and
    // only the output asks to be a copy source. Both need an NV12 format.
    auto dpb = query_video_formats(inst, pd, profile, VK_IMAGE_USAGE_VIDEO_DECODE_DPB_BIT_KHR);
    if (!dpb) return std::nullopt;
    auto output = query_video_formats(
        inst, pd, profile,
        VK_IMAGE_USAGE_VIDEO_DECODE_DST_BIT_KHR | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    if (!output) return std::nullopt;
    auto dpb_nv12 = first_nv12(*dpb);
    if (!dpb_nv12) return std::nullopt;
    auto out_nv12 = first_nv12(*output);
    if (!out_nv12) return std::nullopt;
    out.dpb_and_output = DpbAndOutput::Distinct;
    out.dpb_format = *dpb_nv12;
    out.output_format = *out_nv12;
    return out;
}

// The encode counterpart of query_decode_profile. It keeps the complete format lists instead of
// picking NV12, and it adds the driver's hints for each quality level.
std::optional<EncodeProfileCapabilities> query_encode_profile(const InstanceRecord& inst,
                                                              VkPhysicalDevice pd, bool h265,
                                                              std::uint32_t profile_idc) {
    auto h264_profile = vk_init<VkVideoEncodeH264ProfileInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PROFILE_INFO_KHR);
    h264_profile.stdProfileIdc = static_cast<StdVideoH264ProfileIdc>(profile_idc);
    auto h265_profile = vk_init<VkVideoEncodeH265ProfileInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_PROFILE_INFO_KHR);
    h265_profile.stdProfileIdc = static_cast<StdVideoH265ProfileIdc>(profile_idc);
    VkVideoProfileInfoKHR profile =
        h265 ? base_profile(VK_VIDEO_CODEC_OPERATION_ENCODE_H265_BIT_KHR, &h265_profile)
             : base_profile(VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR, &h264_profile);

    EncodeProfileCapabilities out;
    // A failure of either format query rejects the profile before its capabilities are asked for.
    auto dpb = query_video_formats(inst, pd, profile, VK_IMAGE_USAGE_VIDEO_ENCODE_DPB_BIT_KHR);
    if (!dpb) return std::nullopt;
    auto input = query_video_formats(inst, pd, profile, VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR);
    if (!input) return std::nullopt;
    out.dpb_formats = std::move(*dpb);
    out.input_formats = std::move(*input);

    auto encode_caps =
        vk_init<VkVideoEncodeCapabilitiesKHR>(VK_STRUCTURE_TYPE_VIDEO_ENCODE_CAPABILITIES_KHR);
    auto h264_caps = vk_init<VkVideoEncodeH264CapabilitiesKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_CAPABILITIES_KHR);
    auto h265_caps = vk_init<VkVideoEncodeH265CapabilitiesKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_CAPABILITIES_KHR);
    // The codec structure comes first here and the shared encode structure hangs behind it. Vulkan
    // gives the order of a pNext chain no meaning, and both codec variants can point at the same
    // tail because only one is chained below.
    h264_caps.pNext = &encode_caps;
    h265_caps.pNext = &encode_caps;
    auto caps = vk_init<VkVideoCapabilitiesKHR>(VK_STRUCTURE_TYPE_VIDEO_CAPABILITIES_KHR);
    caps.pNext = h265 ? static_cast<void*>(&h265_caps) : static_cast<void*>(&h264_caps);
    if (inst.vkGetPhysicalDeviceVideoCapabilitiesKHR == nullptr ||
        inst.vkGetPhysicalDeviceVideoCapabilitiesKHR(pd, &profile, &caps) != VK_SUCCESS)
        return std::nullopt;
    out.video_capabilities = copy_caps(caps);
    // Filled by position, so this list has to follow the field order of encode_properties.
    out.encode_properties = {encode_caps.flags,
                             encode_caps.rateControlModes,
                             encode_caps.maxRateControlLayers,
                             encode_caps.maxBitrate,
                             encode_caps.maxQualityLevels,
                             encode_caps.encodeInputPictureGranularity,
                             encode_caps.supportedEncodeFeedbackFlags};
    // Both still point at the local encode_caps. The copy stored below would otherwise carry a
    // pointer to a dead stack variable.
    h264_caps.pNext = nullptr;
    h265_caps.pNext = nullptr;
    if (h265)
        out.h265 = h265_caps;
    else
        out.h264 = h264_caps;

    // Valid quality levels run from 0 to maxQualityLevels - 1, so a maximum of 3 asks for levels
    // 0, 1 and 2.
    for (std::uint32_t level = 0; level < encode_caps.maxQualityLevels; ++level) {
        // Without the entry point the profile is still returned, with an empty list of levels.
        if (inst.vkGetPhysicalDeviceVideoEncodeQualityLevelPropertiesKHR == nullptr) break;
        auto info = vk_init<VkPhysicalDeviceVideoEncodeQualityLevelInfoKHR>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VIDEO_ENCODE_QUALITY_LEVEL_INFO_KHR);
        info.pVideoProfile = &profile;
        info.qualityLevel = level;
        auto q264 = vk_init<VkVideoEncodeH264QualityLevelPropertiesKHR>(
            VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_QUALITY_LEVEL_PROPERTIES_KHR);
        auto q265 = vk_init<VkVideoEncodeH265QualityLevelPropertiesKHR>(
            VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_QUALITY_LEVEL_PROPERTIES_KHR);
        auto props = vk_init<VkVideoEncodeQualityLevelPropertiesKHR>(
            VK_STRUCTURE_TYPE_VIDEO_ENCODE_QUALITY_LEVEL_PROPERTIES_KHR);
        // As with the capabilities, only the structure of the codec in question is chained and
        // read.
        props.pNext = h265 ? static_cast<void*>(&q265) : static_cast<void*>(&q264);
        if (inst.vkGetPhysicalDeviceVideoEncodeQualityLevelPropertiesKHR(pd, &info, &props) !=
            VK_SUCCESS)
            continue;
        EncodeQualityLevel q;
        if (h265) {
            // Filled by position in both branches. The sub-layer count of H.265 and the temporal
            // layer count of H.264 land in the same field.
            q = {q265.preferredRateControlFlags,    q265.preferredGopFrameCount,
                 q265.preferredIdrPeriod,           q265.preferredConsecutiveBFrameCount,
                 q265.preferredSubLayerCount,       q265.preferredConstantQp.qpI,
                 q265.preferredConstantQp.qpP,      q265.preferredConstantQp.qpB,
                 q265.preferredMaxL0ReferenceCount, q265.preferredMaxL1ReferenceCount};
        } else {
            q = {q264.preferredRateControlFlags,    q264.preferredGopFrameCount,
                 q264.preferredIdrPeriod,           q264.preferredConsecutiveBFrameCount,
                 q264.preferredTemporalLayerCount,  q264.preferredConstantQp.qpI,
                 q264.preferredConstantQp.qpP,      q264.preferredConstantQp.qpB,
                 q264.preferredMaxL0ReferenceCount, q264.preferredMaxL1ReferenceCount};
        }
        // These two come from the codec-independent structure, so they are set once after the
        // branches.
        q.preferred_rate_control_mode = props.preferredRateControlMode;
        q.preferred_rate_control_layer_count = props.preferredRateControlLayerCount;
        out.quality_levels.push_back(q);
    }
    return out;
}

// Joins the three parallel arrays into one record. The index must be within all of them, as
// nothing is checked here.
QueueFamily make_queue_family(
    std::uint32_t index, const std::vector<VkQueueFamilyProperties2>& families,
    const std::vector<VkQueueFamilyVideoPropertiesKHR>& video,
    const std::vector<VkQueueFamilyQueryResultStatusPropertiesKHR>& status) {
    QueueFamily f;
    f.index = index;
    f.queue_count = families[index].queueFamilyProperties.queueCount;
    f.video_properties = video[index];
    // This pointed into the caller's status array, which is gone when the adapter is used.
    f.video_properties.pNext = nullptr;
    f.query_result_status = status[index];
    f.query_result_status.pNext = nullptr;
    return f;
}

}  // namespace

// Takes the enumerator, not the level itself: 10 gives 40, while 19 lies past the table and gives
// nothing. The check also catches the large value the headers use for an invalid level.
std::optional<std::uint32_t> h264_level_number(std::uint32_t level_idc) {
    if (level_idc >= std::size(kH264Levels)) return std::nullopt;
    return kH264Levels[level_idc];
}

// The table has 13 entries, so 12 gives 186 and 13 gives nothing.
std::optional<std::uint32_t> h265_level_number(std::uint32_t level_idc) {
    if (level_idc >= std::size(kH265Levels)) return std::nullopt;
    return kH265Levels[level_idc];
}

// Nothing means that all the required names are there, so a result that tests true is the failure
// case and is never an empty list.
std::optional<std::vector<std::string>> find_missing_extensions(
    const std::vector<std::string>& required, const std::vector<VkExtensionProperties>& list) {
    std::vector<std::string> missing;
    for (const auto& r : required)
        if (!offered(list, r)) missing.push_back(r);
    if (missing.empty()) return std::nullopt;
    return missing;
}

// Keeps the order of names, not that of the driver's list, and returns an empty vector when
// neither is offered.
std::vector<std::string> find_present_extensions(const std::array<std::string, 2>& names,
                                                 const std::vector<VkExtensionProperties>& list) {
    std::vector<std::string> out;
    for (const auto& n : names)
        if (offered(list, n)) out.push_back(n);
    return out;
}

// Picks the first family that has all the given flags and all the given operations. With H.264 and
// H.265 both in the mask, a family that handles just H.264 is passed over. The video array needs
// an entry for every family.
std::optional<std::uint32_t> find_video_queue_family(
    const std::vector<VkQueueFamilyProperties2>& families,
    const std::vector<VkQueueFamilyVideoPropertiesKHR>& video, VkQueueFlags flags,
    VkVideoCodecOperationFlagsKHR operations) {
    for (std::uint32_t i = 0; i < families.size(); ++i) {
        if ((families[i].queueFamilyProperties.queueFlags & flags) != flags) continue;
        if ((video[i].videoCodecOperations & operations) != operations) continue;
        return i;
    }
    return std::nullopt;
}

// Reduces the full decode profiles to size ranges and a level. The nested optionals keep two
// answers apart: the outer one says whether the codec was queried at all, the inner one whether
// that profile is supported.
DecodeCapabilities summarize_decode_capabilities(const DecodeProfiles& p) {
    auto one = [](const DecodeProfileCapabilities& c,
                  bool h265) -> std::optional<DecodeProfileSummary> {
        auto level = h265 ? h265_level_number(c.codec.max_level_idc)
                          : h264_level_number(c.codec.max_level_idc);
        // A level beyond the tables drops the profile from the summary, while the full
        // capabilities passed in are left alone.
        if (!level) return std::nullopt;
        const auto& v = c.video_capabilities;
        return DecodeProfileSummary{{v.min_coded_extent.width, v.max_coded_extent.width},
                                    {v.min_coded_extent.height, v.max_coded_extent.height},
                                    *level};
    };
    DecodeCapabilities out;
    // The array is built only for a queried codec; an unsupported profile stays an empty element,
    // so positions keep their meaning.
    if (p.h264) {
        std::array<std::optional<DecodeProfileSummary>, 3> a;
        for (std::size_t i = 0; i < 3; ++i)
            if ((*p.h264)[i]) a[i] = one(*(*p.h264)[i], false);
        out.h264 = a;
    }
    if (p.h265_main) {
        std::optional<DecodeProfileSummary> s;
        if (*p.h265_main) s = one(**p.h265_main, true);
        // Set even when s is empty, which records that the codec was queried but the profile is
        // unsupported.
        out.h265_main = s;
    }
    return out;
}

// Same nesting as for decoding, but no level is looked up, so every supported profile gets a
// summary.
EncodeCapabilities summarize_encode_capabilities(const EncodeProfiles& p) {
    auto one = [](const EncodeProfileCapabilities& c, bool h265) {
        const auto& v = c.video_capabilities;
        // A bit mask; variable and constant bitrate are each tested as one bit below.
        auto modes = c.encode_properties.rate_control_modes;
        return EncodeProfileSummary{
            {v.min_coded_extent.width, v.max_coded_extent.width},
            {v.min_coded_extent.height, v.max_coded_extent.height},
            h265 ? c.h265.maxPPictureL0ReferenceCount : c.h264.maxPPictureL0ReferenceCount,
            (modes & VK_VIDEO_ENCODE_RATE_CONTROL_MODE_VBR_BIT_KHR) != 0,
            (modes & VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR) != 0};
    };
    EncodeCapabilities out;
    if (p.h264) {
        std::array<std::optional<EncodeProfileSummary>, 3> a;
        for (std::size_t i = 0; i < 3; ++i)
            if ((*p.h264)[i]) a[i] = one(*(*p.h264)[i], false);
        out.h264 = a;
    }
    if (p.h265_main) {
        std::optional<EncodeProfileSummary> s;
        if (*p.h265_main) s = one(**p.h265_main, true);
        out.h265_main = s;
    }
    return out;
}

// Builds the adapter or returns nothing when the device lacks something required. The cheap checks
// come first, so the profile queries run only on devices that have passed them.
std::optional<VulkanAdapter> VulkanAdapter::new_(const InstanceRecord& inst, VkPhysicalDevice pd) {
    const auto& fn = inst.core;
    VulkanAdapter a;
    // A plain pointer, so the instance record must outlive the adapter.
    a.instance = &inst;
    a.physical_device = pd;

    // Properties and the Vulkan 1.3 features.
    fn.vkGetPhysicalDeviceProperties(pd, &a.info.properties);
    a.info.name = c_field(a.info.properties.deviceName, sizeof a.info.properties.deviceName)
                      .value_or("unknown");
    auto f13 = vk_init<VkPhysicalDeviceVulkan13Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    auto f2 = vk_init<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    // The driver fills the chained 1.3 structure in the same call; synchronization2 is read from
    // it below.
    f2.pNext = &f13;
    fn.vkGetPhysicalDeviceFeatures2(pd, &f2);

    // Extensions, asked again while the list grows between the count and the fill.
    std::vector<VkExtensionProperties> exts;
    for (;;) {
        std::uint32_t count = 0;
        if (fn.vkEnumerateDeviceExtensionProperties(pd, nullptr, &count, nullptr) != VK_SUCCESS)
            return std::nullopt;
        // Rebuilt on each round, so nothing from an incomplete attempt remains.
        exts.assign(count, VkExtensionProperties{});
        VkResult r = fn.vkEnumerateDeviceExtensionProperties(pd, nullptr, &count, exts.data());
        if (r == VK_INCOMPLETE) continue;
        if (r != VK_SUCCESS) return std::nullopt;
        // The list can also have shrunk between the calls, so blank entries at the end are cut
        // off.
        exts.resize(count);
        break;
    }

    // Every video path needs synchronization2, video queues and video maintenance 1.
    if (f13.synchronization2 != VK_TRUE) return std::nullopt;
    if (find_missing_extensions({"VK_KHR_video_queue", "VK_KHR_video_maintenance1"}, exts))
        return std::nullopt;

    // An adapter that can neither decode nor encode any codec we know is of no use.
    bool decode_queue_ext = offered(exts, "VK_KHR_video_decode_queue");
    auto decode_codecs =
        find_present_extensions({"VK_KHR_video_decode_h264", "VK_KHR_video_decode_h265"}, exts);
    bool encode_queue_ext = offered(exts, "VK_KHR_video_encode_queue");
    auto encode_codecs =
        find_present_extensions({"VK_KHR_video_encode_h264", "VK_KHR_video_encode_h265"}, exts);
    VkVideoCodecOperationFlagsKHR decode_mask = 0, encode_mask = 0;
    // Anything that is not the H.264 name is taken as H.265. That holds because the list can
    // contain only the two names asked for; a third codec would need its own case here and in the
    // encode loop.
    for (const auto& n : decode_codecs)
        decode_mask |= n == "VK_KHR_video_decode_h264"
                           ? VK_VIDEO_CODEC_OPERATION_DECODE_H264_BIT_KHR
                           : VK_VIDEO_CODEC_OPERATION_DECODE_H265_BIT_KHR;
    for (const auto& n : encode_codecs)
        encode_mask |= n == "VK_KHR_video_encode_h264"
                           ? VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR
                           : VK_VIDEO_CODEC_OPERATION_ENCODE_H265_BIT_KHR;
    // A codec extension is of no use without the queue extension of its direction, so both are
    // needed. These flags are computed now because the name lists are moved away at the end.
    bool decoding_possible = decode_queue_ext && !decode_codecs.empty();
    bool encoding_possible = encode_queue_ext && !encode_codecs.empty();
    if (!decoding_possible && !encoding_possible) return std::nullopt;

    // Queue families with their video and query-status structures.
    std::uint32_t nfam = 0;
    fn.vkGetPhysicalDeviceQueueFamilyProperties2(pd, &nfam, nullptr);
    // The three arrays have the same length, and an index means the same family in each. They must
    // not grow once chained, since a reallocation would leave the pNext pointers dangling.
    std::vector<VkQueueFamilyProperties2> families(
        nfam, vk_init<VkQueueFamilyProperties2>(VK_STRUCTURE_TYPE_QUEUE_FAMILY_PROPERTIES_2));
    std::vector<VkQueueFamilyVideoPropertiesKHR> video(
        nfam, vk_init<VkQueueFamilyVideoPropertiesKHR>(
                  VK_STRUCTURE_TYPE_QUEUE_FAMILY_VIDEO_PROPERTIES_KHR));
    std::vector<VkQueueFamilyQueryResultStatusPropertiesKHR> status(
        nfam, vk_init<VkQueueFamilyQueryResultStatusPropertiesKHR>(
                  VK_STRUCTURE_TYPE_QUEUE_FAMILY_QUERY_RESULT_STATUS_PROPERTIES_KHR));
    for (std::uint32_t i = 0; i < nfam; ++i) {
        // One call then fills families[i], video[i] and status[i] together.
        families[i].pNext = &video[i];
        video[i].pNext = &status[i];
    }
    fn.vkGetPhysicalDeviceQueueFamilyProperties2(pd, &nfam, families.data());
    // Shrinks to what the driver wrote. The other two arrays keep their length, so every family
    // index stays valid in them.
    families.resize(nfam);

    // H.264 Baseline, Main and High (66, 77, 100); H.265 Main.
    DecodeProfiles decode;
    if (decode_mask & VK_VIDEO_CODEC_OPERATION_DECODE_H264_BIT_KHR) {
        // The position in the array stands for the profile, in the order Baseline, Main, High, and
        // the summaries keep that order.
        decode.h264 = std::array<std::optional<DecodeProfileCapabilities>, 3>{
            query_decode_profile(inst, pd, false, 66), query_decode_profile(inst, pd, false, 77),
            query_decode_profile(inst, pd, false, 100)};
    }
    // The assignment sets the outer optional even if the query returns nothing, so an unsupported
    // profile remains distinct from a codec that was not queried.
    if (decode_mask & VK_VIDEO_CODEC_OPERATION_DECODE_H265_BIT_KHR)
        decode.h265_main = query_decode_profile(inst, pd, true, 1);
    EncodeProfiles encode;
    if (encode_mask & VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR) {
        encode.h264 = std::array<std::optional<EncodeProfileCapabilities>, 3>{
            query_encode_profile(inst, pd, false, 66), query_encode_profile(inst, pd, false, 77),
            query_encode_profile(inst, pd, false, 100)};
    }
    if (encode_mask & VK_VIDEO_CODEC_OPERATION_ENCODE_H265_BIT_KHR)
        encode.h265_main = query_encode_profile(inst, pd, true, 1);

    // Dedicated transfer and compute families (without graphics), and one that does all three.
    std::optional<std::uint32_t> transfer, compute, graphics;
    for (std::uint32_t i = 0; i < nfam; ++i) {
        VkQueueFlags fl = families[i].queueFamilyProperties.queueFlags;
        // Masks out the two bits of interest and wants only transfer among them; other bits are
        // ignored. A family with compute and transfer but no graphics therefore matches here and
        // in the compute test, and both roles can share one index. The first match wins.
        if (!transfer &&
            (fl & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_TRANSFER_BIT)) == VK_QUEUE_TRANSFER_BIT)
            transfer = i;
        if (!compute &&
            (fl & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) == VK_QUEUE_COMPUTE_BIT)
            compute = i;
        constexpr VkQueueFlags all =
            VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
        if (!graphics && (fl & all) == all) graphics = i;
    }
    // There is no fallback to a shared graphics family: a device without any one of these roles is
    // rejected.
    if (!transfer || !compute || !graphics) return std::nullopt;

    std::optional<std::uint32_t> decode_family, encode_family;
    // Searching only when decoding is possible also ensures that the mask is not zero, which would
    // match any family with the decode flag.
    if (decoding_possible)
        decode_family =
            find_video_queue_family(families, video, VK_QUEUE_VIDEO_DECODE_BIT_KHR, decode_mask);
    if (encoding_possible)
        encode_family =
            find_video_queue_family(families, video, VK_QUEUE_VIDEO_ENCODE_BIT_KHR, encode_mask);
    // One direction is enough; the adapter then reports only that one as supported.
    if (!decode_family && !encode_family) return std::nullopt;

    // Driver strings exist from Vulkan 1.2 on.
    if (a.info.properties.apiVersion >= VK_API_VERSION_1_2) {
        // Below 1.2 this structure is not part of core Vulkan, so the other branch supplies fixed
        // texts instead of querying it.
        auto driver = vk_init<VkPhysicalDeviceDriverProperties>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES);
        auto p2 =
            vk_init<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
        p2.pNext = &driver;
        fn.vkGetPhysicalDeviceProperties2(pd, &p2);
        a.info.driver_name =
            c_field(driver.driverName, sizeof driver.driverName).value_or("unknown");
        a.info.driver_info = c_field(driver.driverInfo, sizeof driver.driverInfo).value_or("");
    } else {
        a.info.driver_name = "unknown";
        a.info.driver_info = "";
    }

    // Both summaries must be taken before the profiles are moved into the adapter further down.
    a.info.decode_capabilities = summarize_decode_capabilities(decode);
    a.info.encode_capabilities = summarize_encode_capabilities(encode);
    a.info.device_type = a.info.properties.deviceType;
    a.transfer_queue = make_queue_family(*transfer, families, video, status);
    a.compute_queue = make_queue_family(*compute, families, video, status);
    a.graphics_queue = make_queue_family(*graphics, families, video, status);
    // Replaces the family's real count, so the adapter offers a single graphics queue even when
    // the family has more.
    a.graphics_queue.queue_count = 1;
    // Without a matching family the queue stays empty, and the supports flag derived from it below
    // is false.
    if (decode_family) a.decode_queue = make_queue_family(*decode_family, families, video, status);
    if (encode_family) a.encode_queue = make_queue_family(*encode_family, families, video, status);
    a.info.supports_decoding = a.decode_queue.has_value();
    a.info.supports_encoding = a.encode_queue.has_value();
    // Depends on the extensions alone, so profiles can be present although no queue family was
    // found; supports_decoding and supports_encoding give the final answer.
    if (decoding_possible) a.decode_profiles = std::move(decode);
    if (encoding_possible) a.encode_profiles = std::move(encode);
    a.decode_extensions = std::move(decode_codecs);
    a.encode_extensions = std::move(encode_codecs);
    return a;
}

}  // namespace tavro::gpu_video

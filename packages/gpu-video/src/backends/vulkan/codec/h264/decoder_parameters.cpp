// The decoder's parameter sets: their conversion into the Vulkan standard structures, the
// profile and reorder-depth rules, and the session-parameters object with its tables.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "gpu_video/codec/h264/decoder.hpp"

#include "base/try.hpp"

namespace tavro::gpu_video {

namespace {

using gpu::vk_init;

// Ordered like StdVideoH264LevelIdc, whose values count up from 0, so an entry's index is its enum
// value: level_idc 31 sits at index 8, which is level 3.1. Inserting, dropping or reordering
// entries breaks both std_level_of and level_idc_of_std.
constexpr std::uint8_t kLevels[] = {10, 11, 12, 13, 20, 21, 22, 30, 31, 32,
                                    40, 41, 42, 50, 51, 52, 60, 61, 62};

// Finds the level by linear search and returns its index as the enum value. A level_idc that is
// not in the table gives the INVALID enumerator rather than an error, so the caller has to cope
// with that value.
StdVideoH264LevelIdc std_level_of(std::uint8_t level_idc) {
    for (std::size_t i = 0; i < std::size(kLevels); ++i)
        if (kLevels[i] == level_idc) return static_cast<StdVideoH264LevelIdc>(i);
    return STD_VIDEO_H264_LEVEL_IDC_INVALID;
}

// Turns parsed scaling lists into the Vulkan form, where two bit masks state how each list is
// obtained and the arrays hold explicit values. Bits 0 to 5 stand for the 4x4 lists and bits from
// 6 up for the 8x8 lists. The result is heap allocated because the SPS and PPS structures refer to
// it by pointer.
std::unique_ptr<StdVideoH264ScalingLists> convert_lists(const ScalingMatrix& m, bool use_8x8) {
    auto out = std::make_unique<StdVideoH264ScalingLists>();
    std::memset(out.get(), 0, sizeof *out);
    // Starts with every bit set; apply then clears the bit of a list that was parsed as not
    // present.
    out->scaling_list_present_mask = 0xFFFF;
    out->use_default_scaling_matrix_mask = 0;
    // Handles one list: bit is its position in both masks, dst its array in the output and n the
    // number of coefficients that array holds.
    auto apply = [&](const ScalingList& l, std::uint32_t bit, std::uint8_t* dst, std::size_t n) {
        switch (l.kind) {
            case ScalingList::Kind::NotPresent:
                // A cleared bit tells the decoder to use H.264's fall-back rule for this list. For
                // list 2 the mask goes from 0xFFFF to 0xFFFB.
                out->scaling_list_present_mask &= static_cast<std::uint16_t>(~(1u << bit));
                break;
            case ScalingList::Kind::UseDefault:
                // The present bit stays set here, since a default list is one that was signalled;
                // this second mask says that its values come from the standard's default table.
                out->use_default_scaling_matrix_mask |= static_cast<std::uint16_t>(1u << bit);
                break;
            case ScalingList::Kind::Explicit:
                // Copies no more than the smaller of the two sizes, so neither the source list nor
                // the destination array is overrun. Places left over keep the zeros from the
                // memset.
                std::memcpy(dst, l.values.data(), std::min(n, l.values.size()));
                break;
        }
    };
    for (std::size_t i = 0; i < m.lists_4x4.size() && i < STD_VIDEO_H264_SCALING_LIST_4X4_NUM_LISTS;
         ++i)
        apply(m.lists_4x4[i], static_cast<std::uint32_t>(i), out->ScalingList4x4[i], 16);
    // The 8x8 lists follow the six 4x4 ones in the masks, hence 6 + j: the first 8x8 list uses bit
    // 6.
    if (use_8x8)
        for (std::size_t j = 0;
             j < m.lists_8x8.size() && j < STD_VIDEO_H264_SCALING_LIST_8X8_NUM_LISTS; ++j)
            apply(m.lists_8x8[j], static_cast<std::uint32_t>(6 + j), out->ScalingList8x8[j], 64);
    return out;
}

// Wraps a raw VkResult in the common Vulkan error first, then in the decoder's error type, so
// create and update report failures alike.
DecoderError vk_parameters_error(VkResult r) {
    return DecoderError::from(VulkanCommonError::vk(r));
}

}  // namespace

// Gives the name used in error messages. An Invalid format leaves the switch and is printed with
// the raw number from the stream, for example "Invalid(7)".
std::string ChromaFormatIdc::text() const {
    switch (format) {
        case ChromaFormat::Monochrome:
            return "Monochrome";
        case ChromaFormat::YUV420:
            return "YUV420";
        case ChromaFormat::YUV422:
            return "YUV422";
        case ChromaFormat::YUV444:
            return "YUV444";
        case ChromaFormat::Invalid:
            break;
    }
    return fmt::format("Invalid({})", raw);
}

VkVideoDecodeUsageFlagsKHR decode_usage_hints(DecoderUsage usage) {
    switch (usage) {
        case DecoderUsage::Default:
            return VK_VIDEO_DECODE_USAGE_DEFAULT_KHR;
        case DecoderUsage::Transcoding:
            return VK_VIDEO_DECODE_USAGE_TRANSCODING_BIT_KHR;
        case DecoderUsage::Offline:
            return VK_VIDEO_DECODE_USAGE_OFFLINE_BIT_KHR;
        case DecoderUsage::Streaming:
            return VK_VIDEO_DECODE_USAGE_STREAMING_BIT_KHR;
    }
    // Reached only by a value outside the enumerators above; it falls back to the default hint.
    return VK_VIDEO_DECODE_USAGE_DEFAULT_KHR;
}

// Returns a copy of the stored structure with its pointers filled in from this object's own
// members. The copy borrows that memory, so it must not be used after this ConvertedSps is
// destroyed or its offsets or lists are changed.
StdVideoH264SequenceParameterSet ConvertedSps::get() const {
    StdVideoH264SequenceParameterSet s = sps;
    // An empty vector may return any pointer from data(), so the no-offsets case is passed as an
    // explicit null.
    s.pOffsetForRefFrame = offset_for_ref_frame.empty() ? nullptr : offset_for_ref_frame.data();
    s.pScalingLists = scaling_lists.get();
    s.pSequenceParameterSetVui = nullptr;
    return s;
}

// Works like ConvertedSps::get: the scaling-list pointer in the returned copy is borrowed from
// this object, and is null when the PPS brought no lists.
StdVideoH264PictureParameterSet ConvertedPps::get() const {
    StdVideoH264PictureParameterSet p = pps;
    p.pScalingLists = scaling_lists.get();
    return p;
}

// Copies the parsed SPS field by field. Data that Vulkan takes by pointer goes into members of the
// result, and get() links it in later, so moving the result leaves no stale pointer behind.
ConvertedSps convert_sps(const ParsedSps& in) {
    ConvertedSps out;
    auto& s = out.sps;
    std::uint8_t c = in.constraint_flags;
    // The constraint flags are packed from the top bit down, set0 in bit 7 to set5 in bit 2. A
    // byte of 0x10 therefore sets constraint_set3_flag alone.
    s.flags.constraint_set0_flag = (c >> 7) & 1;
    s.flags.constraint_set1_flag = (c >> 6) & 1;
    s.flags.constraint_set2_flag = (c >> 5) & 1;
    s.flags.constraint_set3_flag = (c >> 4) & 1;
    s.flags.constraint_set4_flag = (c >> 3) & 1;
    s.flags.constraint_set5_flag = (c >> 2) & 1;
    s.flags.direct_8x8_inference_flag = in.direct_8x8_inference_flag;
    // Macroblock-adaptive coding exists only in streams that allow field macroblocks, so the flag
    // is forced to 0 when frame_mbs_only_flag is set.
    s.flags.mb_adaptive_frame_field_flag =
        !in.frame_mbs_only_flag && in.mb_adaptive_frame_field_flag;
    s.flags.frame_mbs_only_flag = in.frame_mbs_only_flag;
    // This flag belongs to picture order count type 1; for the other types it is held at 0,
    // whatever the parsed structure contains.
    s.flags.delta_pic_order_always_zero_flag =
        in.pic_order_cnt.type == 1 && in.pic_order_cnt.delta_pic_order_always_zero_flag;
    s.flags.separate_colour_plane_flag = in.separate_colour_plane_flag;
    s.flags.gaps_in_frame_num_value_allowed_flag = in.gaps_in_frame_num_value_allowed_flag;
    s.flags.qpprime_y_zero_transform_bypass_flag = in.qpprime_y_zero_transform_bypass_flag;
    s.flags.frame_cropping_flag = in.frame_cropping.has_value();
    s.flags.seq_scaling_matrix_present_flag = in.scaling_matrix.has_value();
    // The VUI is not handed to the driver. This 0 has to agree with the null VUI pointer that
    // get() sets; max_dec_frame_buffering reads the VUI from the parsed SPS instead.
    s.flags.vui_parameters_present_flag = 0;
    s.profile_idc = static_cast<StdVideoH264ProfileIdc>(in.profile_idc);
    s.level_idc = std_level_of(in.level_idc);
    // An unrecognised format keeps its raw number from the stream, so the bad value stays visible
    // instead of turning into the Invalid enumerator's number.
    s.chroma_format_idc = static_cast<StdVideoH264ChromaFormatIdc>(
        in.chroma_format.format == ChromaFormat::Invalid
            ? in.chroma_format.raw
            : static_cast<std::uint32_t>(in.chroma_format.format));
    s.seq_parameter_set_id = in.seq_parameter_set_id;
    s.bit_depth_luma_minus8 = in.bit_depth_luma_minus8;
    s.bit_depth_chroma_minus8 = in.bit_depth_chroma_minus8;
    s.log2_max_frame_num_minus4 = in.log2_max_frame_num_minus4;
    s.pic_order_cnt_type = static_cast<StdVideoH264PocType>(in.pic_order_cnt.type);
    if (in.pic_order_cnt.type == 1) {
        s.offset_for_non_ref_pic = in.pic_order_cnt.offset_for_non_ref_pic;
        s.offset_for_top_to_bottom_field = in.pic_order_cnt.offset_for_top_to_bottom_field;
        // The offsets are copied into the result because the Vulkan structure holds just a pointer
        // and a count. The count is taken from this copy, so the two cannot disagree.
        out.offset_for_ref_frame = in.pic_order_cnt.offset_for_ref_frame;
        s.num_ref_frames_in_pic_order_cnt_cycle =
            static_cast<std::uint8_t>(out.offset_for_ref_frame.size());
    }
    if (in.pic_order_cnt.type == 0)
        s.log2_max_pic_order_cnt_lsb_minus4 = in.pic_order_cnt.log2_max_pic_order_cnt_lsb_minus4;
    s.max_num_ref_frames = static_cast<std::uint8_t>(in.max_num_ref_frames);
    s.pic_width_in_mbs_minus1 = in.pic_width_in_mbs_minus1;
    s.pic_height_in_map_units_minus1 = in.pic_height_in_map_units_minus1;
    if (in.frame_cropping) {
        s.frame_crop_left_offset = in.frame_cropping->left;
        s.frame_crop_right_offset = in.frame_cropping->right;
        s.frame_crop_top_offset = in.frame_cropping->top;
        s.frame_crop_bottom_offset = in.frame_cropping->bottom;
    }
    if (in.scaling_matrix) out.scaling_lists = convert_lists(*in.scaling_matrix, true);
    return out;
}

// Converts the parsed PPS. The optional extension at the end of a PPS may be missing, so each
// field that comes from it is guarded and gets the value H.264 infers in its absence.
ConvertedPps convert_pps(const ParsedPps& in) {
    ConvertedPps out;
    auto& p = out.pps;
    p.flags.transform_8x8_mode_flag = in.extension && in.extension->transform_8x8_mode_flag;
    p.flags.redundant_pic_cnt_present_flag = in.redundant_pic_cnt_present_flag;
    p.flags.constrained_intra_pred_flag = in.constrained_intra_pred_flag;
    p.flags.deblocking_filter_control_present_flag = in.deblocking_filter_control_present_flag;
    p.flags.weighted_pred_flag = in.weighted_pred_flag;
    p.flags.bottom_field_pic_order_in_frame_present_flag =
        in.bottom_field_pic_order_in_frame_present_flag;
    p.flags.entropy_coding_mode_flag = in.entropy_coding_mode_flag;
    // One condition drives both the present flag and the conversion below, so the flag is never
    // set without lists for get() to point at.
    bool matrix = in.extension && in.extension->scaling_matrix;
    p.flags.pic_scaling_matrix_present_flag = matrix;
    p.seq_parameter_set_id = in.seq_parameter_set_id;
    p.pic_parameter_set_id = in.pic_parameter_set_id;
    p.num_ref_idx_l0_default_active_minus1 =
        static_cast<std::uint8_t>(in.num_ref_idx_l0_default_active_minus1);
    p.num_ref_idx_l1_default_active_minus1 =
        static_cast<std::uint8_t>(in.num_ref_idx_l1_default_active_minus1);
    p.weighted_bipred_idc = static_cast<StdVideoH264WeightedBipredIdc>(in.weighted_bipred_idc);
    p.pic_init_qp_minus26 = static_cast<std::int8_t>(in.pic_init_qp_minus26);
    p.pic_init_qs_minus26 = static_cast<std::int8_t>(in.pic_init_qs_minus26);
    p.chroma_qp_index_offset = static_cast<std::int8_t>(in.chroma_qp_index_offset);
    // Without the extension H.264 infers the second chroma offset to equal the first, so Cb and Cr
    // share one value; a plain 0 would decode Cr with the wrong quantiser.
    p.second_chroma_qp_index_offset = static_cast<std::int8_t>(
        in.extension ? in.extension->second_chroma_qp_index_offset : in.chroma_qp_index_offset);
    if (matrix) {
        const auto& m = *in.extension->scaling_matrix;
        // The 8x8 lists are converted only if the parser produced some.
        out.scaling_lists = convert_lists(m, !m.lists_8x8.empty());
    }
    return out;
}

// Builds the Vulkan video profile for a stream, or refuses it. Accepted are profile_idc 66, 77,
// 100 and 244, with 4:2:0 chroma and 8 bits per sample; the fixed subsampling and bit depths set
// below rely on those checks having passed.
std::expected<DecodeProfile, DecoderError> h264_profile_from_sps(
    const ParsedSps& sps, const VkVideoDecodeUsageInfoKHR& usage) {
    if (sps.profile_idc != 66 && sps.profile_idc != 77 && sps.profile_idc != 100 &&
        sps.profile_idc != 244)
        return std::unexpected(DecoderError::invalid("unsupported h264 profile"));
    if (sps.chroma_format.format != ChromaFormat::YUV420)
        return std::unexpected(
            DecoderError::invalid("unsupported chroma format: " + sps.chroma_format.text()));
    // The field stores the depth less 8, so 0 means 8 bits; a stored 2 is reported as 10.
    if (sps.bit_depth_luma_minus8 != 0)
        return std::unexpected(DecoderError::invalid(
            fmt::format("unsupported luma bit length: {}", sps.bit_depth_luma_minus8 + 8)));
    if (sps.bit_depth_chroma_minus8 != 0)
        return std::unexpected(DecoderError::invalid(
            fmt::format("unsupported chroma bit length: {}", sps.bit_depth_chroma_minus8 + 8)));
    auto info = vk_init<VkVideoProfileInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_PROFILE_INFO_KHR);
    info.videoCodecOperation = VK_VIDEO_CODEC_OPERATION_DECODE_H264_BIT_KHR;
    info.chromaSubsampling = VK_VIDEO_CHROMA_SUBSAMPLING_420_BIT_KHR;
    info.lumaBitDepth = VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR;
    info.chromaBitDepth = VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR;
    auto h264 = vk_init<VkVideoDecodeH264ProfileInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_PROFILE_INFO_KHR);
    h264.stdProfileIdc = static_cast<StdVideoH264ProfileIdc>(sps.profile_idc);
    h264.pictureLayout = VK_VIDEO_DECODE_H264_PICTURE_LAYOUT_PROGRESSIVE_KHR;
    VkVideoDecodeUsageInfoKHR u = usage;
    // The usage structure is copied and its pNext cleared so that whatever the caller had chained
    // to it does not leak into this profile's own chain.
    u.pNext = nullptr;
    // The chain is built back to front: the usage first, then the codec structure.
    std::vector<std::unique_ptr<VideoProfile::Box>> ext;
    ext.push_back(VideoProfile::box(u));
    ext.push_back(VideoProfile::box(h264));
    return DecodeProfile{std::make_shared<VideoProfile>(std::move(ext), info), sps.profile_idc};
}

// Works out how many frames the decoded picture buffer may hold: the level's buffer size in
// macroblocks divided by the picture size, replaced by the VUI's figure when there is one, and at
// most 16.
std::expected<std::uint64_t, DecoderError> max_dec_frame_buffering(const ParsedSps& sps) {
    std::uint64_t computed = 0;
    bool intra_only =
        sps.profile_idc == 66 ||
        ((sps.profile_idc == 44 || sps.profile_idc == 86 || sps.profile_idc == 100 ||
          sps.profile_idc == 110 || sps.profile_idc == 122 || sps.profile_idc == 244) &&
         sps.constraint_set3_flag());
    if (!intra_only) {
        std::uint64_t max_dpb_mbs = 0;
        switch (sps.level_idc) {
            case 10:
                max_dpb_mbs = 396;
                break;
            case 11:
                max_dpb_mbs = 900;
                break;
            case 12:
            case 13:
            case 20:
                max_dpb_mbs = 2376;
                break;
            case 21:
                max_dpb_mbs = 4752;
                break;
            case 22:
            case 30:
                max_dpb_mbs = 8100;
                break;
            case 31:
                max_dpb_mbs = 18000;
                break;
            case 32:
                max_dpb_mbs = 20480;
                break;
            case 40:
            case 41:
                max_dpb_mbs = 32768;
                break;
            case 42:
                max_dpb_mbs = 34816;
                break;
            case 50:
                max_dpb_mbs = 110400;
                break;
            case 51:
            case 52:
                max_dpb_mbs = 184320;
                break;
            case 60:
            case 61:
            case 62:
                max_dpb_mbs = 696320;
                break;
            default:
                // An unknown level fails here even if the VUI carries a figure, because the VUI is
                // consulted later.
                return std::unexpected(DecoderError::invalid(
                    fmt::format("unknown h264 level_idc: {}", sps.level_idc)));
        }
        std::uint64_t picture =
            std::uint64_t{sps.pic_width_in_mbs()} * (sps.pic_height_in_map_units_minus1 + 1);
        // The division rounds down. A progressive 1920x1088 picture has 120 * 68 = 8160
        // macroblocks, so level 4.0 gives 32768 / 8160 = 4 frames.
        computed = max_dpb_mbs / picture;
    }
    std::uint64_t result = computed;
    if (sps.vui && sps.vui->max_dec_frame_buffering) result = *sps.vui->max_dec_frame_buffering;
    // H.264 allows no more than 16 frames, which small pictures would exceed: level 5.1 with 8160
    // macroblocks gives 184320 / 8160 = 22, cut to 16. The cap covers the VUI's figure too.
    return std::min<std::uint64_t>(result, 16);
}

// The inverse of std_level_of: index 8 gives 31. The bound check also catches the INVALID
// enumerator, which lies far beyond the table.
std::expected<std::uint8_t, DecoderError> level_idc_of_std(std::uint32_t std_level) {
    if (std_level >= std::size(kLevels))
        return std::unexpected(
            DecoderError::invalid(fmt::format("unknown StdVideoH264LevelIdc: {}", std_level)));
    return kLevels[std_level];
}

// ---- SessionParameters

std::expected<SessionParameters, DecoderError> SessionParameters::new_(
    std::shared_ptr<VulkanVideoDevice> device, VkVideoSessionKHR session) {
    SessionParameters p;
    p.device_ = std::move(device);
    p.session_ = session;
    // create reads device_, so that member has to be set before this call. The first object starts
    // without any parameter sets; put_sps and put_pps add them as they arrive.
    TAVRO_TRY(auto made, p.create(session, VK_NULL_HANDLE, {}, {}));
    p.parameters_ = std::move(made);
    return p;
}

// Makes a parameters object holding the given sets plus those of template_, if that is not null.
// It leaves this object's members alone, so a caller can drop the result or handle a failure
// without losing the current parameters.
std::expected<std::shared_ptr<VideoSessionParameters>, DecoderError> SessionParameters::create(
    VkVideoSessionKHR session, VkVideoSessionParametersKHR template_,
    const std::vector<StdVideoH264SequenceParameterSet>& sps,
    const std::vector<StdVideoH264PictureParameterSet>& pps) {
    const auto& logical = device_->device();
    auto add = vk_init<VkVideoDecodeH264SessionParametersAddInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_SESSION_PARAMETERS_ADD_INFO_KHR);
    add.stdSPSCount = static_cast<std::uint32_t>(sps.size());
    add.pStdSPSs = sps.data();
    add.stdPPSCount = static_cast<std::uint32_t>(pps.size());
    add.pStdPPSs = pps.data();
    auto h264 = vk_init<VkVideoDecodeH264SessionParametersCreateInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_SESSION_PARAMETERS_CREATE_INFO_KHR);
    // The capacity is fixed at creation and covers sets added by later updates, so it is the full
    // kCapacity even when few or none are passed now.
    h264.maxStdSPSCount = kCapacity;
    h264.maxStdPPSCount = kCapacity;
    // With nothing to add the pointer is null; otherwise add and both vectors must stay alive
    // until the create call below returns.
    h264.pParametersAddInfo = (sps.empty() && pps.empty()) ? nullptr : &add;
    auto info = vk_init<VkVideoSessionParametersCreateInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_SESSION_PARAMETERS_CREATE_INFO_KHR);
    info.pNext = &h264;
    info.videoSessionParametersTemplate = template_;
    info.videoSession = session;
    VkVideoSessionParametersKHR handle = VK_NULL_HANDLE;
    VkResult r =
        logical->fn().vkCreateVideoSessionParametersKHR(logical->device(), &info, nullptr, &handle);
    if (r != VK_SUCCESS) return std::unexpected(vk_parameters_error(r));
    return std::make_shared<VideoSessionParameters>(logical, handle);
}

// Adds one SPS, one PPS or both to the current object in place; a null argument adds nothing of
// that kind. Vulkan does not let an update replace a set already stored under the same id, so
// replacements go through rebuild.
std::expected<void, DecoderError> SessionParameters::update(
    const StdVideoH264SequenceParameterSet* sps, const StdVideoH264PictureParameterSet* pps) {
    const auto& logical = device_->device();
    auto add = vk_init<VkVideoDecodeH264SessionParametersAddInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_SESSION_PARAMETERS_ADD_INFO_KHR);
    add.stdSPSCount = sps ? 1 : 0;
    add.pStdSPSs = sps;
    add.stdPPSCount = pps ? 1 : 0;
    add.pStdPPSs = pps;
    auto info = vk_init<VkVideoSessionParametersUpdateInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_SESSION_PARAMETERS_UPDATE_INFO_KHR);
    info.pNext = &add;
    // Vulkan requires this to be exactly one more than the number of updates the object has had: 1
    // for the first, 2 for the second.
    info.updateSequenceCount = update_counter_ + 1;
    VkResult r = logical->fn().vkUpdateVideoSessionParametersKHR(logical->device(),
                                                                 parameters_->handle(), &info);
    if (r != VK_SUCCESS) return std::unexpected(vk_parameters_error(r));
    // Counted after success only, so a failed update does not put the sequence out of step.
    update_counter_ += 1;
    return {};
}

// Stores an SPS under its id. A new id is added with update, while a known id needs a rebuilt
// object. In both cases the driver is called first and sps_ changes after success, so the table
// keeps matching what the object holds.
std::expected<void, DecoderError> SessionParameters::put_sps(const ParsedSps& in) {
    // H.264 numbers its SPSs 0..31: more would overflow the object's 32 places.
    if (in.seq_parameter_set_id >= kCapacity)
        return std::unexpected(DecoderError::invalid(
            fmt::format("seq_parameter_set_id out of range: {}", in.seq_parameter_set_id)));
    auto converted = std::make_unique<ConvertedSps>(convert_sps(in));
    auto it = sps_.find(in.seq_parameter_set_id);
    if (it != sps_.end()) {
        auto std_sps = converted->get();
        // The new SPS takes precedence over the template's entry with the same id, and the sets
        // with other ids are carried over from the old object.
        auto r = rebuild({std_sps}, {});
        if (!r) return r;
        it->second = std::move(converted);
        return {};
    }
    auto std_sps = converted->get();
    // std_sps points into converted, which therefore has to live through this call. It moves into
    // the table afterwards.
    auto r = update(&std_sps, nullptr);
    if (!r) return r;
    sps_.emplace(in.seq_parameter_set_id, std::move(converted));
    return {};
}

// Follows the same two paths as put_sps, with the size of the table checked before a new entry is
// added.
std::expected<void, DecoderError> SessionParameters::put_pps(const ParsedPps& in) {
    // Vulkan identifies a PPS by both ids together, so PPS 0 of SPS 0 and PPS 0 of SPS 1 are
    // separate entries and take two places.
    std::pair<std::uint8_t, std::uint8_t> key{in.seq_parameter_set_id, in.pic_parameter_set_id};
    auto converted = std::make_unique<ConvertedPps>(convert_pps(in));
    auto it = pps_.find(key);
    if (it != pps_.end()) {
        auto std_pps = converted->get();
        // A replacement takes no extra place, which is why this path comes before the capacity
        // check: a full table can still have its entries replaced.
        auto r = rebuild({}, {std_pps});
        if (!r) return r;
        it->second = std::move(converted);
        return {};
    }
    // The object holds 32 PPSs; a 33rd would be refused by the driver or overflow it.
    if (pps_.size() >= kCapacity)
        return std::unexpected(DecoderError::invalid(
            fmt::format("more than {} picture parameter sets in one stream", kCapacity)));
    auto std_pps = converted->get();
    auto r = update(nullptr, &std_pps);
    if (!r) return r;
    pps_.emplace(key, std::move(converted));
    return {};
}

// Replaces the parameters object by one built from it as a template, with the given sets added or
// substituted.
std::expected<void, DecoderError> SessionParameters::rebuild(
    const std::vector<StdVideoH264SequenceParameterSet>& sps,
    const std::vector<StdVideoH264PictureParameterSet>& pps) {
    // The old object is the template and must exist until this call returns; parameters_ still
    // holds it. On failure it stays in use with its counter unchanged.
    TAVRO_TRY(auto made, create(session_, parameters_->handle(), sps, pps));
    parameters_ = std::move(made);
    // A fresh object has had no updates, so its sequence starts over and the next update sends 1.
    update_counter_ = 0;
    return {};
}

// Builds an object for another session from the sets kept in the tables, without switching to it.
// The caller passes the result to adopt once the new session is to be used.
std::expected<std::shared_ptr<VideoSessionParameters>, DecoderError> SessionParameters::make_for(
    VkVideoSessionKHR session) {
    std::vector<StdVideoH264SequenceParameterSet> sps;
    std::vector<StdVideoH264PictureParameterSet> pps;
    for (const auto& [id, s] : sps_) sps.push_back(s->get());
    for (const auto& [key, p] : pps_) pps.push_back(p->get());
    // No template is given, because Vulkan demands that a template belong to the same session as
    // the new object. That is why the converted sets are kept on this side.
    return create(session, VK_NULL_HANDLE, sps, pps);
}

// Switches to the object made by make_for. Session, parameters and counter change together:
// rebuild uses the session with the current object as template, and the two must match.
void SessionParameters::adopt(VkVideoSessionKHR session,
                              std::shared_ptr<VideoSessionParameters> parameters) {
    parameters_ = std::move(parameters);
    session_ = session;
    update_counter_ = 0;
}

}  // namespace tavro::gpu_video

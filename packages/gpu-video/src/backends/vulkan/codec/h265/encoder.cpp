/*
 * Sets up an H.265 Main encode session on Vulkan Video and turns input images into IDR and P
 * pictures. Construction fills the VPS, SPS and PPS from the settings and the driver's
 * capabilities, then works through core_ in a fixed order: tracker, session, session parameters,
 * setup submission. The byte and texture entry points both pass this encoder to core_, and
 * encode_frame describes a single picture to it while finish reads the resulting bitstream. The
 * picture order count in poc_ and the reference window in window_ carry over from one picture to
 * the next, so frames have to be encoded in order.
 */
#include "gpu_video/codec/h265/encoder.hpp"

#include <algorithm>

#include "base/panic.hpp"
#include "base/try.hpp"

namespace tavro::gpu_video {

namespace {

using gpu::vk_init;

// The DPB slot structures of H.265 pictures.
struct H265Slots {
    using ReferenceInfo = StdVideoEncodeH265ReferenceInfo;
    using DpbSlotInfo = VkVideoEncodeH265DpbSlotInfoKHR;
    // Vulkan identifies a chained structure by its sType alone, so this value has to stay paired
    // with DpbSlotInfo above. The struct is handed to encode_picture as a template argument.
    static constexpr VkStructureType kDpbSlotInfo =
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_DPB_SLOT_INFO_KHR;
};

}  // namespace

// Any failing step returns its error at once, and the unique_ptr then destroys the partly built
// encoder. The parameter structures are members of the heap object because they point at one
// another; their addresses stay the same when e is returned.
std::expected<std::unique_ptr<EncoderH265>, EncoderError> EncoderH265::new_(
    std::shared_ptr<VulkanVideoDevice> device, EncoderSettings settings) {
    std::unique_ptr<EncoderH265> e(new EncoderH265());
    auto& core = e->core_;

    // The profile, the pools and the tracker.
    auto h265 = vk_init<VkVideoEncodeH265ProfileInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_PROFILE_INFO_KHR);
    h265.stdProfileIdc = STD_VIDEO_H265_PROFILE_IDC_MAIN;
    if (auto made =
            core.create_tracker(device, settings, VK_VIDEO_CODEC_OPERATION_ENCODE_H265_BIT_KHR,
                                VideoProfile::box(h265));
        !made)
        return std::unexpected(made.error());

    // The capability record of Main.
    const auto& profiles = *device->encode_profiles();
    // Two levels are checked: an absent outer value means H.265 Main is unsupported here, while an
    // absent inner value means the profile was looked at but has no capability record.
    if (!profiles.h265_main) return std::unexpected(EncoderError::unsupported());
    const auto& record = *profiles.h265_main;
    if (!record) return std::unexpected(EncoderError::profile("Main"));
    const EncodeProfileCapabilities& caps = *record;
    TAVRO_TRY_VOID(core.create_session(caps));
    std::uint32_t r_refs = settings.references;

    // Coding tree and parameter sets.
    const auto& c265 = caps.h265;
    // Takes the largest coding tree block the driver offers, as a base-2 logarithm: 64 gives 6, 32
    // gives 5, and 4 (16x16) is what remains. The block size fields of the SPS below are derived
    // from it.
    std::uint32_t log2_ctb = (c265.ctbSizes & VK_VIDEO_ENCODE_H265_CTB_SIZE_64_BIT_KHR)   ? 6
                             : (c265.ctbSizes & VK_VIDEO_ENCODE_H265_CTB_SIZE_32_BIT_KHR) ? 5
                                                                                          : 4;
    // Kept as a member because encode_frame has to set the slice flags to agree with what the SPS
    // declares. The same goes for tmvp_.
    e->sao_ = (c265.stdSyntaxFlags &
               VK_VIDEO_ENCODE_H265_STD_SAMPLE_ADAPTIVE_OFFSET_ENABLED_FLAG_SET_BIT_KHR) != 0;
    e->tmvp_ = (c265.stdSyntaxFlags &
                VK_VIDEO_ENCODE_H265_STD_SPS_TEMPORAL_MVP_ENABLED_FLAG_SET_BIT_KHR) != 0;
    auto& ptl = e->ptl_;
    ptl.flags.general_tier_flag = 1;
    ptl.flags.general_progressive_source_flag = 1;
    ptl.flags.general_non_packed_constraint_flag = 1;
    ptl.flags.general_frame_only_constraint_flag = 1;
    ptl.general_profile_idc = STD_VIDEO_H265_PROFILE_IDC_MAIN;
    // The level is fixed, whatever the picture size or frame rate in the settings.
    ptl.general_level_idc = STD_VIDEO_H265_LEVEL_IDC_6_1;
    // The field holds the buffer size minus one. With 3 references the decoder needs 4 pictures,
    // the references plus the current one, so the value stored is 3.
    e->dpbm_.max_dec_pic_buffering_minus1[0] = static_cast<std::uint8_t>(r_refs);
    // Pictures are coded in output order, as encode_frame makes no B pictures. Zero reordering
    // together with a latency value of 1, which stands for an increase of 0, lets a decoder output
    // each picture without delay.
    e->dpbm_.max_num_reorder_pics[0] = 0;
    e->dpbm_.max_latency_increase_plus1[0] = 1;
    auto& vps = e->vps_;
    vps.flags.vps_temporal_id_nesting_flag = 1;
    vps.flags.vps_sub_layer_ordering_info_present_flag = 1;
    vps.flags.vps_timing_info_present_flag = 1;
    vps.flags.vps_poc_proportional_to_timing_flag = 1;
    // One tick lasts denominator/numerator seconds: 30000/1001 frames per second gives 1001 units
    // on a scale of 30000. Since poc_ rises by one per encoded picture, POC distances can be
    // declared proportional to time. The VUI repeats the same timing.
    vps.vps_num_units_in_tick = settings.framerate_denominator;
    vps.vps_time_scale = settings.framerate_numerator;
    vps.pDecPicBufMgr = &e->dpbm_;
    vps.pProfileTierLevel = &e->ptl_;
    auto& vui = e->vui_;
    vui.flags.video_signal_type_present_flag = 1;
    vui.flags.colour_description_present_flag = 1;
    vui.flags.vui_timing_info_present_flag = 1;
    vui.flags.vui_poc_proportional_to_timing_flag = 1;
    vui.flags.video_full_range_flag = settings.limited_range ? 0 : 1;
    vui.video_format = 5;
    auto cp = colour_code_points(settings.color_space);
    vui.colour_primaries = cp[0];
    vui.transfer_characteristics = cp[1];
    vui.matrix_coeffs = cp[2];
    vui.vui_num_units_in_tick = settings.framerate_denominator;
    vui.vui_time_scale = settings.framerate_numerator;
    auto& sps = e->sps_;
    sps.flags.sps_temporal_id_nesting_flag = 1;
    sps.flags.amp_enabled_flag = 1;
    sps.flags.strong_intra_smoothing_enabled_flag = 1;
    sps.flags.vui_parameters_present_flag = 1;
    sps.flags.sample_adaptive_offset_enabled_flag = e->sao_ ? 1 : 0;
    sps.flags.sps_temporal_mvp_enabled_flag = e->tmvp_ ? 1 : 0;
    sps.chroma_format_idc = STD_VIDEO_H265_CHROMA_FORMAT_IDC_420;
    // Sizes are whole minimum coding blocks (8x8), the rest cropped by the conformance window
    // (in chroma units of two samples).
    std::uint32_t aw = (settings.width + 7) / 8 * 8, ah = (settings.height + 7) / 8 * 8;
    sps.pic_width_in_luma_samples = aw;
    sps.pic_height_in_luma_samples = ah;
    // When both sizes are already multiples of 8 the window flag and offsets are left as they are,
    // as there is nothing to crop.
    if (aw != settings.width || ah != settings.height) {
        sps.flags.conformance_window_flag = 1;
        sps.conf_win_right_offset = (aw - settings.width) / 2;
        sps.conf_win_bottom_offset = (ah - settings.height) / 2;
    }
    // Stored minus 4, so the low part of the POC has 8 bits and wraps after 256 pictures.
    sps.log2_max_pic_order_cnt_lsb_minus4 = 4;
    sps.log2_min_luma_coding_block_size_minus3 = 0;
    // Stored as the distance from the 8x8 minimum, whose logarithm is 3: a 64x64 tree block gives
    // 6 - 3 = 3.
    sps.log2_diff_max_min_luma_coding_block_size = static_cast<std::uint8_t>(log2_ctb - 3);
    sps.log2_min_luma_transform_block_size_minus2 = 0;
    // H.265 transforms stop at 32x32, hence the cap at 5. Counted from the 4x4 minimum, a 64x64
    // tree gives min(6, 5) - 2 = 3 and a 16x16 tree gives 4 - 2 = 2.
    sps.log2_diff_max_min_luma_transform_block_size =
        static_cast<std::uint8_t>(std::min(log2_ctb, 5u) - 2);
    // This is the deepest split the standard permits, the tree block logarithm minus that of the
    // 4x4 transform: 6 - 2 = 4 for 64x64 trees. A larger value would make the SPS invalid.
    sps.max_transform_hierarchy_depth_inter = static_cast<std::uint8_t>(log2_ctb - 2);
    sps.max_transform_hierarchy_depth_intra = static_cast<std::uint8_t>(log2_ctb - 2);
    sps.pProfileTierLevel = &e->ptl_;
    sps.pDecPicBufMgr = &e->dpbm_;
    sps.pSequenceParameterSetVui = &e->vui_;
    auto& pps = e->pps_;
    // Lets the QP change inside a picture; diff_cu_qp_delta_depth below sets how finely.
    pps.flags.cu_qp_delta_enabled_flag = 1;
    pps.flags.pps_loop_filter_across_slices_enabled_flag = 1;
    // Optional tools are switched on just where the driver reports that it accepts the flag being
    // set. Transform skip is handled the same way.
    pps.flags.sign_data_hiding_enabled_flag =
        (c265.stdSyntaxFlags & VK_VIDEO_ENCODE_H265_STD_SIGN_DATA_HIDING_ENABLED_FLAG_SET_BIT_KHR)
            ? 1
            : 0;
    pps.flags.transform_skip_enabled_flag =
        (c265.stdSyntaxFlags & VK_VIDEO_ENCODE_H265_STD_TRANSFORM_SKIP_ENABLED_FLAG_SET_BIT_KHR)
            ? 1
            : 0;
    // A QP change can apply to blocks one split below the tree block, so 32x32 blocks for 64x64
    // trees.
    pps.diff_cu_qp_delta_depth = 1;

    // This structure and h265_params are locals that refer to the parameter sets by pointer, so
    // all the fields above have to be final before create_session_parameters is called.
    auto add = vk_init<VkVideoEncodeH265SessionParametersAddInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_SESSION_PARAMETERS_ADD_INFO_KHR);
    add.stdVPSCount = 1;
    add.pStdVPSs = &e->vps_;
    add.stdSPSCount = 1;
    add.pStdSPSs = &e->sps_;
    add.stdPPSCount = 1;
    add.pStdPPSs = &e->pps_;
    auto h265_params = vk_init<VkVideoEncodeH265SessionParametersCreateInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_SESSION_PARAMETERS_CREATE_INFO_KHR);
    // These are capacities of the parameters object, not counts; one set of each kind is added.
    h265_params.maxStdVPSCount = 32;
    h265_params.maxStdSPSCount = 32;
    h265_params.maxStdPPSCount = 32;
    h265_params.pParametersAddInfo = &add;
    TAVRO_TRY_VOID(core.create_session_parameters(&h265_params));

    // Comes last because it needs the tracker, session and parameters to have been created. An
    // error here still discards the encoder.
    TAVRO_TRY_VOID(core.submit_setup());
    return e;
}

EncoderH265::~EncoderH265() = default;

// The sets are read back from the session parameters object instead of being serialized from the
// members, so the bytes reflect what the driver actually wrote. The three accessors below each ask
// for a single kind.
std::expected<std::vector<std::uint8_t>, EncoderError> EncoderH265::fetch_parameter_sets_h265(
    bool want_vps, bool want_sps, bool want_pps) {
    auto h265 = vk_init<VkVideoEncodeH265SessionParametersGetInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_SESSION_PARAMETERS_GET_INFO_KHR);
    h265.writeStdVPS = want_vps ? VK_TRUE : VK_FALSE;
    h265.writeStdSPS = want_sps ? VK_TRUE : VK_FALSE;
    h265.writeStdPPS = want_pps ? VK_TRUE : VK_FALSE;
    return core_.fetch_parameter_sets(&h265);
}

std::expected<std::vector<std::uint8_t>, VideoEncoderError> EncoderH265::vps() {
    return interface_result(fetch_parameter_sets_h265(true, false, false));
}

std::expected<std::vector<std::uint8_t>, VideoEncoderError> EncoderH265::sps() {
    return interface_result(fetch_parameter_sets_h265(false, true, false));
}

std::expected<std::vector<std::uint8_t>, VideoEncoderError> EncoderH265::pps() {
    return interface_result(fetch_parameter_sets_h265(false, false, true));
}

std::expected<EncodedChunk, VideoEncoderError> EncoderH265::encode(const RawFrame& frame,
                                                                   bool force_keyframe) {
    return interface_result(encode_bytes_h265(frame, force_keyframe));
}

std::expected<EncodedChunk, EncoderError> EncoderH265::encode_bytes_h265(const RawFrame& frame,
                                                                         bool force_keyframe) {
    return core_.encode_bytes(*this, frame, force_keyframe);
}

std::expected<EncodedChunk, EncoderError> EncoderH265::encode_texture_h265(
    const std::shared_ptr<gpu::Device>& gpu_device, gpu::Queue& queue, const TextureFrame& frame,
    bool force_keyframe) {
    return core_.encode_texture(*this, gpu_device, queue, frame, force_keyframe);
}

// Uses the texture path of the wrapped encoder with the device and queue stored here, then
// converts the internal error to the interface's type as the byte path does.
std::expected<EncodedChunk, VideoEncoderError> TextureEncoderH265::encode(const TextureFrame& frame,
                                                                          bool force_keyframe) {
    return interface_result(encoder_->encode_texture_h265(device_, *queue_, frame, force_keyframe));
}

// Picks the picture type, prepares rate control and picture structures, and lets core_ record and
// submit the work. The result is still pending; the bitstream is read by finish.
std::expected<PendingFrame, EncoderError> EncoderH265::encode_frame(
    const std::shared_ptr<Image>& input, bool force_keyframe) {
    // A picture becomes an IDR on request or when the count since the last IDR is zero, which
    // core_ maintains.
    bool idr = force_keyframe || core_.frames_since_idr == 0;
    // An IDR has POC 0 by definition. The reset has to come before fill runs, as fill reads poc_.
    if (idr) poc_ = 0;
    auto codec_layer = vk_init<VkVideoEncodeH265RateControlLayerInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_RATE_CONTROL_LAYER_INFO_KHR);
    auto codec_rc = vk_init<VkVideoEncodeH265RateControlInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_RATE_CONTROL_INFO_KHR);
    // Describes the pattern produced below to the rate control: evenly spaced IDRs, P pictures
    // between them and no B pictures. GOP length and IDR period are equal because a GOP starts at
    // an IDR.
    codec_rc.flags = VK_VIDEO_ENCODE_H265_RATE_CONTROL_REGULAR_GOP_BIT_KHR |
                     VK_VIDEO_ENCODE_H265_RATE_CONTROL_REFERENCE_PATTERN_FLAT_BIT_KHR;
    codec_rc.gopFrameCount = core_.settings.idr_period;
    codec_rc.idrPeriod = core_.settings.idr_period;
    codec_rc.consecutiveBFrameCount = 0;
    codec_rc.subLayerCount = 1;
    // Receives pointers to the two codec structures above, so they have to live as long as this
    // chain.
    RateControlChain rate_control(core_.settings, &codec_rc, &codec_layer);

    // The picture structures, alive until the picture is submitted.
    StdVideoH265ShortTermRefPicSet st{};
    StdVideoEncodeH265ReferenceListsInfo lists{};
    StdVideoEncodeH265PictureInfo pic{};
    StdVideoEncodeH265SliceSegmentHeader slice{};
    auto nalu = vk_init<VkVideoEncodeH265NaluSliceSegmentInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_NALU_SLICE_SEGMENT_INFO_KHR);
    auto codec_pic = vk_init<VkVideoEncodeH265PictureInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_PICTURE_INFO_KHR);
    // Called back by encode_picture, so it reads window_ as it is at that moment, not as it was
    // when the lambda was made. It fills structures declared outside itself because codec_pic
    // keeps pointers to them after it returns.
    auto fill = [&](std::uint32_t) {
        const auto& window = window_.entries();
        st.num_negative_pics = static_cast<std::uint8_t>(window.size());
        st.num_positive_pics = 0;
        std::int32_t previous = static_cast<std::int32_t>(poc_);
        std::size_t k = 0;
        // Walks from the newest reference to the oldest, each delta being taken from the entry
        // before it. For poc_ 5 and references 2 and 4, the first is 5 - 4 - 1 = 0 and the second
        // 4 - 2 - 1 = 1.
        for (auto it = window.rbegin(); it != window.rend(); ++it, ++k) {
            // POCs have to fall strictly. An equal one would give -1, which wraps to 65535 in the
            // unsigned field and describes a wrong reference.
            if (!(it->info.PicOrderCntVal < previous))
                tavro::panic("assertion failed: reference.1.PicOrderCntVal < previous_poc");
            st.delta_poc_s0_minus1[k] =
                static_cast<std::uint16_t>(previous - it->info.PicOrderCntVal - 1);
            previous = it->info.PicOrderCntVal;
        }
        // Sets one bit per reference, so the current picture may use the whole window: 3 entries
        // give 0b111, and an empty window gives 0.
        st.used_by_curr_pic_s0_flag = static_cast<std::uint16_t>((1u << window.size()) - 1);
        window_.fill_lists(lists);
        pic.flags.is_reference = 1;
        pic.flags.pic_output_flag = 1;
        pic.flags.IrapPicFlag = idr ? 1 : 0;
        // An IDR has no earlier picture to take motion vectors from. For P pictures the flag may
        // be set just when the SPS enables the tool.
        pic.flags.slice_temporal_mvp_enabled_flag = (!idr && tmvp_) ? 1 : 0;
        pic.pic_type = idr ? STD_VIDEO_H265_PICTURE_TYPE_IDR : STD_VIDEO_H265_PICTURE_TYPE_P;
        pic.PicOrderCntVal = static_cast<std::int32_t>(poc_);
        pic.pRefLists = &lists;
        pic.pShortTermRefPicSet = &st;
        slice.flags.first_slice_segment_in_pic_flag = 1;
        slice.flags.collocated_from_l0_flag = 1;
        slice.flags.slice_sao_luma_flag = sao_ ? 1 : 0;
        slice.flags.slice_sao_chroma_flag = sao_ ? 1 : 0;
        slice.flags.num_ref_idx_active_override_flag = idr ? 0 : 1;
        slice.slice_type = idr ? STD_VIDEO_H265_SLICE_TYPE_I : STD_VIDEO_H265_SLICE_TYPE_P;
        slice.MaxNumMergeCand = 5;
        nalu.pStdSliceSegmentHeader = &slice;
        nalu.constantQp = constant_qp(core_.settings, idr);
        codec_pic.naluSliceSegmentEntryCount = 1;
        codec_pic.pNaluSliceSegmentEntries = &nalu;
        codec_pic.pStdPictureInfo = &pic;

        // Describes this picture as a reference for later ones. It is returned by value, while the
        // picture info goes back as a pointer to the outer structure.
        StdVideoEncodeH265ReferenceInfo setup_ref{};
        setup_ref.pic_type = pic.pic_type;
        setup_ref.PicOrderCntVal = pic.PicOrderCntVal;
        return CodecPicture<StdVideoEncodeH265ReferenceInfo>{&codec_pic, setup_ref};
    };
    auto pending = core_.encode_picture<H265Slots>(window_, input, idr, rate_control, fill);
    if (!pending) return pending;
    // Advances after success only, so a picture that failed to encode does not use up a POC.
    poc_ += 1;
    return pending;
}

// All three parameter sets are requested for keyframes and other pictures alike; the keyframe
// argument goes to core_ along with them.
std::expected<EncodedChunk, EncoderError> EncoderH265::finish(bool keyframe,
                                                              std::optional<std::uint64_t> pts) {
    auto h265 = vk_init<VkVideoEncodeH265SessionParametersGetInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_SESSION_PARAMETERS_GET_INFO_KHR);
    h265.writeStdVPS = VK_TRUE;
    h265.writeStdSPS = VK_TRUE;
    h265.writeStdPPS = VK_TRUE;
    return core_.read_encoded_bitstream(keyframe, pts, &h265);
}

// The self argument gives the encoder shared ownership of this device; share_of panics if it
// belongs to another one. The H.265 parameter check is passed in for make_encoder to use.
std::expected<std::unique_ptr<H265BytesEncoder>, VideoEncoderError>
VulkanVideoDevice::create_bytes_encoder_h265(std::shared_ptr<VulkanDevice> self,
                                             const EncoderParameters& parameters) {
    return make_encoder<EncoderH265>(share_of(std::move(self)), parameters,
                                     check_encoder_parameters_h265);
}

// Builds the same encoder as the byte factory and wraps it with the layer's device and queue. The
// result of make_encoder is passed on unopened, so make_texture_encoder also receives its errors.
std::expected<std::unique_ptr<H265TextureEncoder>, VideoEncoderError>
VulkanVideoDevice::create_texture_encoder_h265(std::shared_ptr<TextureVideoDevice> self,
                                               std::shared_ptr<gpu::Device> gpu_device,
                                               std::shared_ptr<gpu::Queue> queue,
                                               const EncoderParameters& parameters) {
    return make_texture_encoder<TextureEncoderH265>(
        make_encoder<EncoderH265>(share_of(std::move(self)), parameters,
                                  check_encoder_parameters_h265),
        std::move(gpu_device), std::move(queue));
}

}  // namespace tavro::gpu_video

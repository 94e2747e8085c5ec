/*
 * Sets up a Vulkan H.264 encoder and describes each picture to the driver, while a shared core
 * object does the work that does not depend on the codec. Creation runs in a fixed order: tracker,
 * capability check, session, parameter sets, session parameters, setup submission. Byte and
 * texture frames enter by separate methods that pass the encoder itself to the core. encode_frame
 * then fills the H.264 picture structures from the frame counters, and finish reads the bitstream
 * back. The counters must wrap where the SPS written at creation says they do.
 */
#include "gpu_video/codec/h264/encoder.hpp"

#include <algorithm>

#include "base/try.hpp"

namespace tavro::gpu_video {

namespace {

using gpu::vk_init;

// One row of level limits: max_mbps is in macroblocks per second, max_fs in macroblocks per frame.
// Rows must run from the lowest level to the highest, since choose_h264_level takes the first that
// fits.
struct LevelLimit {
    StdVideoH264LevelIdc idc;
    std::uint64_t max_mbps;
    std::uint64_t max_fs;
    std::uint64_t max_br_kbps;  // Baseline and Main; High takes 1.25 times
};

// H.264 Table A-1 from level 4.1 up.
constexpr LevelLimit kLevelLimits[] = {
    {STD_VIDEO_H264_LEVEL_IDC_4_1, 245760, 8192, 50000},
    {STD_VIDEO_H264_LEVEL_IDC_4_2, 522240, 8704, 50000},
    {STD_VIDEO_H264_LEVEL_IDC_5_0, 589824, 22080, 135000},
    {STD_VIDEO_H264_LEVEL_IDC_5_1, 983040, 36864, 240000},
    {STD_VIDEO_H264_LEVEL_IDC_5_2, 2073600, 36864, 240000},
    {STD_VIDEO_H264_LEVEL_IDC_6_0, 4177920, 139264, 240000},
    {STD_VIDEO_H264_LEVEL_IDC_6_1, 8355840, 139264, 480000},
    {STD_VIDEO_H264_LEVEL_IDC_6_2, 16711680, 139264, 800000},
};

// The DPB slot structures of H.264 pictures.
struct H264Slots {
    using ReferenceInfo = StdVideoEncodeH264ReferenceInfo;
    using DpbSlotInfo = VkVideoEncodeH264DpbSlotInfoKHR;
    // Kept next to the type it tags, so that generic code given H264Slots as a template argument
    // can fill in sType.
    static constexpr VkStructureType kDpbSlotInfo =
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_DPB_SLOT_INFO_KHR;
};

}  // namespace

// Picks the lowest listed level whose frame size, macroblock rate and bitrate limits all hold,
// then caps it at device_max. For 1920x1080 at 60 fps there are 120 * 68 = 8160 macroblocks, or
// 489600 per second: too many for 4.1 (245760) but within 4.2 (522240). Small streams get 4.1, the
// first row.
StdVideoH264LevelIdc choose_h264_level(std::uint32_t width, std::uint32_t height,
                                       std::uint32_t fps_num, std::uint32_t fps_den,
                                       const RateControl& rc, H264Profile profile,
                                       StdVideoH264LevelIdc device_max) {
    std::uint64_t mbs = std::uint64_t{(width + 15) / 16} * ((height + 15) / 16);
    // Stays 0 for rate control kinds other than the two below, so the bitrate then rules out no
    // level.
    std::uint64_t bitrate = 0;
    if (rc.kind == RateControl::Kind::VariableBitrate)
        bitrate = std::max(rc.average_bitrate, rc.max_bitrate);
    if (rc.kind == RateControl::Kind::ConstantBitrate) bitrate = rc.bitrate;
    // Turns the table's kbit/s into bit/s, with High's extra quarter included: 50000 becomes
    // 62500000 for High and 50000000 otherwise.
    std::uint64_t factor = profile == H264Profile::High ? 1250 : 1000;
    // The highest level is the answer when no row fits.
    StdVideoH264LevelIdc chosen = kLevelLimits[std::size(kLevelLimits) - 1].idc;
    for (const auto& l : kLevelLimits) {
        // The frame rate is a fraction, so both sides are multiplied by its denominator instead of
        // dividing, which keeps rates like 60000/1001 exact. A denominator of 0 counts as 1.
        bool fits = mbs <= l.max_fs && mbs * fps_num <= l.max_mbps * std::max(1u, fps_den) &&
                    bitrate <= l.max_br_kbps * factor;
        if (fits) {
            chosen = l.idc;
            break;
        }
    }
    // The enum values rise with the level, so min picks the lower level.
    return std::min(chosen, device_max);
}

// Builds the encoder on the heap and returns it only if each step succeeds; an early return
// destroys the partly built object.
std::expected<std::unique_ptr<EncoderH264>, EncoderError> EncoderH264::new_(
    std::shared_ptr<VulkanVideoDevice> device, EncoderSettings settings) {
    std::unique_ptr<EncoderH264> e(new EncoderH264());
    auto& core = e->core_;

    // The profile, the pools and the tracker.
    auto h264 = vk_init<VkVideoEncodeH264ProfileInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PROFILE_INFO_KHR);
    h264.stdProfileIdc = static_cast<StdVideoH264ProfileIdc>(profile_idc(settings.profile));
    if (auto made =
            core.create_tracker(device, settings, VK_VIDEO_CODEC_OPERATION_ENCODE_H264_BIT_KHR,
                                VideoProfile::box(h264));
        !made)
        return std::unexpected(made.error());

    // The capability record of the profile.
    const auto& profiles = *device->encode_profiles();
    // Two different refusals: no H.264 encoding at all on this device, or H.264 without the
    // requested profile.
    if (!profiles.h264) return std::unexpected(EncoderError::unsupported());
    const auto& record = (*profiles.h264)[static_cast<int>(settings.profile)];
    if (!record)
        return std::unexpected(EncoderError::profile(std::string(profile_name(settings.profile))));
    const EncodeProfileCapabilities& caps = *record;
    TAVRO_TRY_VOID(core.create_session(caps));

    // VUI, SPS and PPS.
    std::uint32_t r_refs = settings.references;
    auto& vui = e->vui_;
    vui.flags.video_signal_type_present_flag = 1;
    vui.flags.color_description_present_flag = 1;
    vui.flags.timing_info_present_flag = 1;
    vui.flags.bitstream_restriction_flag = 1;
    vui.flags.video_full_range_flag = settings.limited_range ? 0 : 1;
    vui.aspect_ratio_idc = STD_VIDEO_H264_ASPECT_RATIO_IDC_UNSPECIFIED;
    vui.video_format = 5;
    auto cp = colour_code_points(settings.color_space);
    vui.colour_primaries = cp[0];
    vui.transfer_characteristics = cp[1];
    vui.matrix_coefficients = cp[2];
    vui.num_units_in_tick = settings.framerate_denominator;
    // H.264 counts two ticks per frame, one for each field, so the time scale is doubled: 30/1 fps
    // is stored as 60 over 1.
    vui.time_scale = 2 * settings.framerate_numerator;
    // Pictures are coded in display order, so a decoder need not hold any back for reordering.
    vui.max_num_reorder_frames = 0;
    vui.max_dec_frame_buffering = static_cast<std::uint8_t>(r_refs);

    auto& sps = e->sps_;
    sps.flags.constraint_set5_flag = 1;
    sps.flags.direct_8x8_inference_flag = 1;
    sps.flags.frame_mbs_only_flag = 1;
    sps.flags.frame_cropping_flag = 1;
    sps.flags.vui_parameters_present_flag = 1;
    sps.profile_idc = static_cast<StdVideoH264ProfileIdc>(profile_idc(settings.profile));
    sps.level_idc = choose_h264_level(settings.width, settings.height, settings.framerate_numerator,
                                      settings.framerate_denominator, settings.rate_control,
                                      settings.profile, caps.h264.maxLevelIdc);
    sps.chroma_format_idc = STD_VIDEO_H264_CHROMA_FORMAT_IDC_420;
    sps.seq_parameter_set_id = 0;
    // Gives frame_num 3 + 4 = 7 bits, so it wraps at 128. encode_frame uses the same modulus, and
    // the two must change together.
    sps.log2_max_frame_num_minus4 = 3;
    sps.pic_order_cnt_type = STD_VIDEO_H264_POC_TYPE_0;
    // Gives the picture order count 4 + 4 = 8 low bits, a range of 256, which matches the 8-bit
    // wrap of poc_ in encode_frame.
    sps.log2_max_pic_order_cnt_lsb_minus4 = 4;
    sps.max_num_ref_frames = static_cast<std::uint8_t>(r_refs);
    std::uint32_t mbw = (settings.width + 15) / 16, mbh = (settings.height + 15) / 16;
    sps.pic_width_in_mbs_minus1 = mbw - 1;
    sps.pic_height_in_map_units_minus1 = mbh - 1;
    // The coded size is a whole number of macroblocks and cropping hides the surplus. Offsets
    // count units of two luma samples in 4:2:0, so a height of 1080 is coded as 1088 with a bottom
    // offset of 8 / 2 = 4.
    sps.frame_crop_right_offset = (16 * mbw - settings.width) / 2;
    sps.frame_crop_bottom_offset = (16 * mbh - settings.height) / 2;
    // Points into the encoder itself. This holds because the object stays at its heap address when
    // the unique_ptr is moved; copying or moving the encoder by value would break it.
    sps.pSequenceParameterSetVui = &e->vui_;

    auto& pps = e->pps_;
    pps.flags.deblocking_filter_control_present_flag = 1;
    // Baseline does not have CABAC, so it uses CAVLC and the other profiles use CABAC.
    pps.flags.entropy_coding_mode_flag = settings.profile == H264Profile::Baseline ? 0 : 1;
    // The 8x8 transform needs the High profile and a driver that reports it can set this flag; if
    // either is missing the flag stays 0.
    pps.flags.transform_8x8_mode_flag =
        settings.profile == H264Profile::High &&
                (caps.h264.stdSyntaxFlags &
                 VK_VIDEO_ENCODE_H264_STD_TRANSFORM_8X8_MODE_FLAG_SET_BIT_KHR)
            ? 1
            : 0;

    auto add = vk_init<VkVideoEncodeH264SessionParametersAddInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_ADD_INFO_KHR);
    add.stdSPSCount = 1;
    add.pStdSPSs = &e->sps_;
    add.stdPPSCount = 1;
    add.pStdPPSs = &e->pps_;
    auto h264_params = vk_init<VkVideoEncodeH264SessionParametersCreateInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_CREATE_INFO_KHR);
    h264_params.maxStdSPSCount = 32;
    h264_params.maxStdPPSCount = 32;
    h264_params.pParametersAddInfo = &add;
    TAVRO_TRY_VOID(core.create_session_parameters(&h264_params));

    TAVRO_TRY_VOID(core.submit_setup());
    return e;
}

EncoderH264::~EncoderH264() = default;

// Asks the driver for the encoded form of the chosen sets, which is how sps() and pps() each get
// one of them from the same session parameters.
std::expected<std::vector<std::uint8_t>, EncoderError> EncoderH264::fetch_parameter_sets_h264(
    bool want_sps, bool want_pps) {
    auto h264 = vk_init<VkVideoEncodeH264SessionParametersGetInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_GET_INFO_KHR);
    h264.writeStdSPS = want_sps ? VK_TRUE : VK_FALSE;
    h264.writeStdPPS = want_pps ? VK_TRUE : VK_FALSE;
    return core_.fetch_parameter_sets(&h264);
}

std::expected<std::vector<std::uint8_t>, VideoEncoderError> EncoderH264::sps() {
    return interface_result(fetch_parameter_sets_h264(true, false));
}

std::expected<std::vector<std::uint8_t>, VideoEncoderError> EncoderH264::pps() {
    return interface_result(fetch_parameter_sets_h264(false, true));
}

// Runs the byte path and converts the internal EncoderError into the interface's
// VideoEncoderError.
std::expected<EncodedChunk, VideoEncoderError> EncoderH264::encode(const RawFrame& frame,
                                                                   bool force_keyframe) {
    return interface_result(encode_bytes_h264(frame, force_keyframe));
}

std::expected<EncodedChunk, EncoderError> EncoderH264::encode_bytes_h264(const RawFrame& frame,
                                                                         bool force_keyframe) {
    return core_.encode_bytes(*this, frame, force_keyframe);
}

std::expected<EncodedChunk, EncoderError> EncoderH264::encode_texture_h264(
    const std::shared_ptr<gpu::Device>& gpu_device, gpu::Queue& queue, const TextureFrame& frame,
    bool force_keyframe) {
    return core_.encode_texture(*this, gpu_device, queue, frame, force_keyframe);
}

// Supplies the stored device and queue to the wrapped encoder, so texture frames share its
// counters and reference window.
std::expected<EncodedChunk, VideoEncoderError> TextureEncoderH264::encode(const TextureFrame& frame,
                                                                          bool force_keyframe) {
    return interface_result(encoder_->encode_texture_h264(device_, *queue_, frame, force_keyframe));
}

// Records one picture as an IDR or P picture. The counters advance only after encode_picture
// succeeds, so a failed frame leaves no gap in frame_num.
std::expected<PendingFrame, EncoderError> EncoderH264::encode_frame(
    const std::shared_ptr<Image>& input, bool force_keyframe) {
    bool idr = force_keyframe || core_.frames_since_idr == 0;
    // An IDR restarts the sequence: H.264 requires its frame_num to be 0, and later pictures count
    // on from there.
    if (idr) {
        frame_num_ = 0;
        poc_ = 0;
    }
    auto codec_layer = vk_init<VkVideoEncodeH264RateControlLayerInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_RATE_CONTROL_LAYER_INFO_KHR);
    auto codec_rc = vk_init<VkVideoEncodeH264RateControlInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_RATE_CONTROL_INFO_KHR);
    codec_rc.flags = VK_VIDEO_ENCODE_H264_RATE_CONTROL_REGULAR_GOP_BIT_KHR |
                     VK_VIDEO_ENCODE_H264_RATE_CONTROL_REFERENCE_PATTERN_FLAT_BIT_KHR;
    // Describes the pattern to the rate controller: one group of pictures per IDR period, no B
    // frames and a single temporal layer. It has to agree with the pictures produced below, which
    // are IDR or P.
    codec_rc.gopFrameCount = core_.settings.idr_period;
    codec_rc.idrPeriod = core_.settings.idr_period;
    codec_rc.consecutiveBFrameCount = 0;
    codec_rc.temporalLayerCount = 1;
    RateControlChain rate_control(core_.settings, &codec_rc, &codec_layer);

    // The picture structures, alive until the picture is submitted.
    StdVideoEncodeH264PictureInfo pic{};
    StdVideoEncodeH264ReferenceListsInfo lists{};
    StdVideoEncodeH264SliceHeader slice{};
    auto nalu = vk_init<VkVideoEncodeH264NaluSliceInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_NALU_SLICE_INFO_KHR);
    auto h264_pic = vk_init<VkVideoEncodeH264PictureInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PICTURE_INFO_KHR);
    // Passed to encode_picture as a callback. It captures the structures above by reference and
    // links them by pointer, so they are declared outside it and outlive its return.
    auto fill = [&](std::uint32_t) {
        pic.flags.IdrPicFlag = idr ? 1 : 0;
        pic.flags.is_reference = 1;
        pic.idr_pic_id = idr_pic_id_;
        pic.primary_pic_type =
            idr ? STD_VIDEO_H264_PICTURE_TYPE_IDR : STD_VIDEO_H264_PICTURE_TYPE_P;
        pic.frame_num = frame_num_;
        pic.PicOrderCnt = poc_;
        window_.fill_lists(lists);
        pic.pRefLists = &lists;
        slice.flags.direct_spatial_mv_pred_flag = 1;
        // Lets the slice header state its own number of active references instead of taking the
        // default from the PPS.
        slice.flags.num_ref_idx_active_override_flag = 1;
        slice.slice_type = idr ? STD_VIDEO_H264_SLICE_TYPE_I : STD_VIDEO_H264_SLICE_TYPE_P;
        nalu.pStdSliceHeader = &slice;
        nalu.constantQp = constant_qp(core_.settings, idr);
        h264_pic.naluSliceEntryCount = 1;
        h264_pic.pNaluSliceEntries = &nalu;
        h264_pic.pStdPictureInfo = &pic;
        h264_pic.generatePrefixNalu = VK_FALSE;

        // Describes the picture being coded as a future reference, with the same type, frame_num
        // and order count as in pic, so that later P pictures identify it correctly.
        StdVideoEncodeH264ReferenceInfo setup_ref{};
        setup_ref.primary_pic_type = pic.primary_pic_type;
        setup_ref.FrameNum = frame_num_;
        setup_ref.PicOrderCnt = poc_;
        return CodecPicture<StdVideoEncodeH264ReferenceInfo>{&h264_pic, setup_ref};
    };
    auto pending = core_.encode_picture<H264Slots>(window_, input, idr, rate_control, fill);
    if (!pending) return pending;
    // Each picture is a reference, so frame_num goes up by one every time: 126, 127, then 0.
    frame_num_ = (frame_num_ + 1) % 128;
    // Steps by two per frame, as order counts are assigned per field; the 8-bit cast takes 254
    // back to 0.
    poc_ = static_cast<std::uint8_t>(poc_ + 2);
    // Two IDR pictures in a row must carry different idr_pic_id values, so it moves on after each
    // IDR. The 16-bit wrap stays within H.264's range of 0 to 65535.
    if (idr) idr_pic_id_ = static_cast<std::uint16_t>(idr_pic_id_ + 1);
    return pending;
}

// Prepares a request for both SPS and PPS and hands it to the core with the keyframe flag and
// timestamp. The request is the same for key and other frames.
std::expected<EncodedChunk, EncoderError> EncoderH264::finish(bool keyframe,
                                                              std::optional<std::uint64_t> pts) {
    auto h264 = vk_init<VkVideoEncodeH264SessionParametersGetInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_GET_INFO_KHR);
    h264.writeStdSPS = VK_TRUE;
    h264.writeStdPPS = VK_TRUE;
    return core_.read_encoded_bitstream(keyframe, pts, &h264);
}

std::expected<std::unique_ptr<BytesEncoder>, VideoEncoderError>
VulkanVideoDevice::create_bytes_encoder_h264(std::shared_ptr<VulkanDevice> self,
                                             const EncoderParameters& parameters) {
    // Passes the H.264 parameter check along with the caller's parameters.
    return make_encoder<EncoderH264>(share_of(std::move(self)), parameters,
                                     check_encoder_parameters_h264);
}

std::expected<std::unique_ptr<TextureEncoder>, VideoEncoderError>
VulkanVideoDevice::create_texture_encoder_h264(std::shared_ptr<TextureVideoDevice> self,
                                               std::shared_ptr<gpu::Device> gpu_device,
                                               std::shared_ptr<gpu::Queue> queue,
                                               const EncoderParameters& parameters) {
    // Builds the same encoder as the bytes version and wraps it together with the graphics device
    // and queue that TextureEncoderH264::encode needs.
    return make_texture_encoder<TextureEncoderH264>(
        make_encoder<EncoderH264>(share_of(std::move(self)), parameters,
                                  check_encoder_parameters_h264),
        std::move(gpu_device), std::move(queue));
}

}  // namespace tavro::gpu_video

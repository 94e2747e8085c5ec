#include "gpu_video/codec/h265/encoder.hpp"

#include <algorithm>

#include "base/panic.hpp"

namespace tavro::gpu_video {

namespace {

using gpu::vk_init;

EncoderError common(VkResult r) {
    return EncoderError::from(VulkanCommonError::vk(r));
}

}  // namespace

std::expected<std::unique_ptr<EncoderH265>, EncoderError> EncoderH265::new_(
    std::shared_ptr<VulkanVideoDevice> device, EncoderSettings settings) {
    std::unique_ptr<EncoderH265> e(new EncoderH265());
    e->device_ = device;
    e->settings_ = settings;
    const auto& logical = device->device();
    const auto& fn = logical->fn();

    // 1: the profile.
    auto h265 = vk_init<VkVideoEncodeH265ProfileInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_PROFILE_INFO_KHR);
    h265.stdProfileIdc = STD_VIDEO_H265_PROFILE_IDC_MAIN;
    auto usage = vk_init<VkVideoEncodeUsageInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_ENCODE_USAGE_INFO_KHR);
    usage.videoUsageHints = settings.usage_hints;
    usage.videoContentHints = settings.content_hints;
    usage.tuningMode = settings.tuning_mode;
    auto info = vk_init<VkVideoProfileInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_PROFILE_INFO_KHR);
    info.videoCodecOperation = VK_VIDEO_CODEC_OPERATION_ENCODE_H265_BIT_KHR;
    info.chromaSubsampling = VK_VIDEO_CHROMA_SUBSAMPLING_420_BIT_KHR;
    info.lumaBitDepth = VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR;
    info.chromaBitDepth = VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR;
    std::vector<std::unique_ptr<VideoProfile::Box>> ext;
    ext.push_back(VideoProfile::box(h265));
    ext.push_back(VideoProfile::box(usage));
    e->profile_ = std::make_unique<VideoProfile>(std::move(ext), info);

    // 2: pools and tracker.
    if (!device->encode_queues() || !device->encode_profiles())
        return std::unexpected(EncoderError::unsupported());
    e->encode_family_ = static_cast<std::uint32_t>(device->encode_queues()->family_index);
    e->transfer_family_ = static_cast<std::uint32_t>(device->transfer_queue().family_index);
    auto transfer = CommandPool::new_(device, e->transfer_family_);
    if (!transfer) return std::unexpected(common(transfer.error()));
    auto encode = CommandPool::new_(device, e->encode_family_);
    if (!encode) return std::unexpected(common(encode.error()));
    e->transfer_pool_ = *transfer;
    e->encode_pool_ = *encode;
    auto sem = TimelineSemaphore::new_(logical, "encoder semaphore");
    if (!sem) return std::unexpected(common(sem.error()));
    e->tracker_ = std::make_unique<SubmissionTracker>(SubmissionTracker{
        std::nullopt, 0, kNothingOutstanding, std::move(*sem), 1, e->transfer_pool_,
        e->encode_pool_, std::make_shared<ImageLayoutRegistry>(), logical});

    // 3: capabilities.
    const auto& profiles = *device->encode_profiles();
    if (!profiles.h265_main) return std::unexpected(EncoderError::unsupported());
    const auto& record = *profiles.h265_main;
    if (!record) return std::unexpected(EncoderError::profile("Main"));
    const EncodeProfileCapabilities& caps = *record;
    if (!(caps.encode_properties.supported_encode_feedback_flags &
          VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BYTES_WRITTEN_BIT_KHR))
        return std::unexpected(
            EncoderError::capabilities("VkVideoEncodeFeedbackFlagsKHR::BITSTREAM_BYTES_WRITTEN"));
    if (caps.dpb_formats.empty())
        return std::unexpected(EncoderError::capabilities("a DPB format for the profile"));

    // 4: feedback query pool and bitstream buffer.
    VkVideoProfileInfoKHR profile_copy = e->profile_->info();
    auto feedback = vk_init<VkQueryPoolVideoEncodeFeedbackCreateInfoKHR>(
        VK_STRUCTURE_TYPE_QUERY_POOL_VIDEO_ENCODE_FEEDBACK_CREATE_INFO_KHR);
    feedback.encodeFeedbackFlags = VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BUFFER_OFFSET_BIT_KHR |
                                   VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BYTES_WRITTEN_BIT_KHR;
    feedback.pNext = &profile_copy;
    auto qinfo = vk_init<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
    qinfo.pNext = &feedback;
    qinfo.queryType = VK_QUERY_TYPE_VIDEO_ENCODE_FEEDBACK_KHR;
    qinfo.queryCount = 1;
    VkQueryPool qp = VK_NULL_HANDLE;
    VkResult r = fn.vkCreateQueryPool(logical->device(), &qinfo, nullptr, &qp);
    if (r != VK_SUCCESS) return std::unexpected(common(r));
    e->query_pool_ = std::make_unique<QueryPool>(logical, qp);
    auto bitstream = Buffer::new_(device->allocator(), BufferKind::EncodedOutput,
                                  kBitstreamBufferSize, &e->profile_->list());
    if (!bitstream) return std::unexpected(common(bitstream.error()));
    e->bitstream_.emplace(std::move(*bitstream));

    // 5: setup command buffer.
    auto setup = e->encode_pool_->begin_buffer();
    if (!setup) return std::unexpected(common(setup.error()));

    // 6: the session.
    std::uint32_t r_refs = settings.references;
    std::uint32_t slots = r_refs + 1;
    if (slots > 32)
        return std::unexpected(
            EncoderError::from(VulkanCommonError::of(VulkanCommonError::Kind::DpbTooLong, slots)));
    e->dpb_slots_ = slots;
    auto session =
        VideoSession::new_(device->allocator(), logical, e->encode_family_, *e->profile_,
                           {settings.width, settings.height}, slots, r_refs,
                           VK_VIDEO_SESSION_CREATE_ALLOW_ENCODE_PARAMETER_OPTIMIZATIONS_BIT_KHR,
                           &caps.video_capabilities.std_header_version);
    if (!session) return std::unexpected(common(session.error()));
    e->session_ = std::move(*session);
    PictureImagesRequest req;
    req.format = caps.dpb_formats[0];
    req.width = settings.width;
    req.height = settings.height;
    req.usage = VK_IMAGE_USAGE_VIDEO_ENCODE_DPB_BIT_KHR;
    req.separate = (caps.video_capabilities.flags &
                    VK_VIDEO_CAPABILITY_SEPARATE_REFERENCE_IMAGES_BIT_KHR) != 0;
    req.profile = &e->profile_->info();
    req.slots = slots;
    req.target_layout = VK_IMAGE_LAYOUT_VIDEO_ENCODE_DPB_KHR;
    auto pictures = create_picture_images(*device, *setup, e->tracker_->registry, req);
    if (!pictures) return std::unexpected(EncoderError::from(pictures.error()));
    e->dpb_resources_ = std::move(pictures->first);
    e->dpb_ = std::move(pictures->second);

    // Coding tree and parameter sets.
    const auto& c265 = caps.h265;
    std::uint32_t log2_ctb = (c265.ctbSizes & VK_VIDEO_ENCODE_H265_CTB_SIZE_64_BIT_KHR)   ? 6
                             : (c265.ctbSizes & VK_VIDEO_ENCODE_H265_CTB_SIZE_32_BIT_KHR) ? 5
                                                                                          : 4;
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
    ptl.general_level_idc = STD_VIDEO_H265_LEVEL_IDC_6_1;
    e->dpbm_.max_dec_pic_buffering_minus1[0] = static_cast<std::uint8_t>(r_refs);
    e->dpbm_.max_num_reorder_pics[0] = 0;
    e->dpbm_.max_latency_increase_plus1[0] = 1;
    auto& vps = e->vps_;
    vps.flags.vps_temporal_id_nesting_flag = 1;
    vps.flags.vps_sub_layer_ordering_info_present_flag = 1;
    vps.flags.vps_timing_info_present_flag = 1;
    vps.flags.vps_poc_proportional_to_timing_flag = 1;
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
    std::uint8_t cp[3] = {2, 2, 2};
    switch (settings.color_space) {
        case ColorSpace::Unspecified:
            break;
        case ColorSpace::BT709:
            cp[0] = cp[1] = cp[2] = 1;
            break;
        case ColorSpace::BT601Ntsc:
            cp[0] = cp[1] = cp[2] = 6;
            break;
        case ColorSpace::BT601Pal:
            cp[0] = 5, cp[1] = 6, cp[2] = 5;
            break;
    }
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
    if (aw != settings.width || ah != settings.height) {
        sps.flags.conformance_window_flag = 1;
        sps.conf_win_right_offset = (aw - settings.width) / 2;
        sps.conf_win_bottom_offset = (ah - settings.height) / 2;
    }
    sps.log2_max_pic_order_cnt_lsb_minus4 = 4;
    sps.log2_min_luma_coding_block_size_minus3 = 0;
    sps.log2_diff_max_min_luma_coding_block_size = static_cast<std::uint8_t>(log2_ctb - 3);
    sps.log2_min_luma_transform_block_size_minus2 = 0;
    sps.log2_diff_max_min_luma_transform_block_size =
        static_cast<std::uint8_t>(std::min(log2_ctb, 5u) - 2);
    sps.max_transform_hierarchy_depth_inter = static_cast<std::uint8_t>(log2_ctb - 2);
    sps.max_transform_hierarchy_depth_intra = static_cast<std::uint8_t>(log2_ctb - 2);
    sps.pProfileTierLevel = &e->ptl_;
    sps.pDecPicBufMgr = &e->dpbm_;
    sps.pSequenceParameterSetVui = &e->vui_;
    auto& pps = e->pps_;
    pps.flags.cu_qp_delta_enabled_flag = 1;
    pps.flags.pps_loop_filter_across_slices_enabled_flag = 1;
    pps.flags.sign_data_hiding_enabled_flag =
        (c265.stdSyntaxFlags & VK_VIDEO_ENCODE_H265_STD_SIGN_DATA_HIDING_ENABLED_FLAG_SET_BIT_KHR)
            ? 1
            : 0;
    pps.flags.transform_skip_enabled_flag =
        (c265.stdSyntaxFlags & VK_VIDEO_ENCODE_H265_STD_TRANSFORM_SKIP_ENABLED_FLAG_SET_BIT_KHR)
            ? 1
            : 0;
    pps.diff_cu_qp_delta_depth = 1;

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
    h265_params.maxStdVPSCount = 32;
    h265_params.maxStdSPSCount = 32;
    h265_params.maxStdPPSCount = 32;
    h265_params.pParametersAddInfo = &add;
    auto quality = vk_init<VkVideoEncodeQualityLevelInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_QUALITY_LEVEL_INFO_KHR);
    quality.qualityLevel = settings.quality_level;
    quality.pNext = &h265_params;
    auto pinfo = vk_init<VkVideoSessionParametersCreateInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_SESSION_PARAMETERS_CREATE_INFO_KHR);
    pinfo.pNext = &quality;
    pinfo.videoSession = e->session_->handle();
    VkVideoSessionParametersKHR params = VK_NULL_HANDLE;
    r = fn.vkCreateVideoSessionParametersKHR(logical->device(), &pinfo, nullptr, &params);
    if (r != VK_SUCCESS) return std::unexpected(common(r));
    e->parameters_ = std::make_unique<VideoSessionParameters>(logical, params);

    // 8 (made before the setup is submitted): the input image of the texture path, shared
    // between the layer's queue family and the encode family.
    {
        std::uint32_t fams[2] = {static_cast<std::uint32_t>(device->graphics_queue().family_index),
                                 e->encode_family_};
        auto ii = vk_init<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
        ii.pNext = &e->profile_->list();
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
        ii.extent = {settings.width, settings.height, 1};
        ii.mipLevels = 1;
        ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        ii.usage = VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        if (fams[0] != fams[1]) {
            ii.sharingMode = VK_SHARING_MODE_CONCURRENT;
            ii.queueFamilyIndexCount = 2;
            ii.pQueueFamilyIndices = fams;
        }
        ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        auto img = Image::new_(device->allocator(), ii, e->tracker_->registry);
        if (!img) return std::unexpected(EncoderError::from(img.error()));
        e->input_image_ = std::move(*img);
    }

    // 7: the setup submission.
    auto ended = std::move(*setup).end();
    if (!ended) return std::unexpected(common(ended.error()));
    auto v = submit(*device->encode_queues(), std::move(*ended), *e->tracker_, 0);
    if (!v) return std::unexpected(common(v.error()));
    return e;
}

EncoderH265::~EncoderH265() {
    // Nothing the GPU may still use is destroyed before the last submitted value is reached.
    if (tracker_ && tracker_->last_submitted_kind != kNothingOutstanding)
        (void)tracker_->wait_for(tracker_->last_submitted_value);
    query_pool_.reset();
    bitstream_.reset();
    input_image_.reset();
    parameters_.reset();
    session_.reset();
    dpb_.reset();
    profile_.reset();
    tracker_.reset();
    transfer_pool_.reset();
    encode_pool_.reset();
}

std::expected<std::vector<std::uint8_t>, EncoderError> EncoderH265::fetch_parameter_sets_h265(
    bool want_vps, bool want_sps, bool want_pps) {
    const auto& logical = *device_->device();
    auto h265 = vk_init<VkVideoEncodeH265SessionParametersGetInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_SESSION_PARAMETERS_GET_INFO_KHR);
    h265.writeStdVPS = want_vps ? VK_TRUE : VK_FALSE;
    h265.writeStdSPS = want_sps ? VK_TRUE : VK_FALSE;
    h265.writeStdPPS = want_pps ? VK_TRUE : VK_FALSE;
    auto get = vk_init<VkVideoEncodeSessionParametersGetInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_SESSION_PARAMETERS_GET_INFO_KHR);
    get.pNext = &h265;
    get.videoSessionParameters = parameters_->handle();
    std::size_t size = 0;
    VkResult r = logical.fn().vkGetEncodedVideoSessionParametersKHR(logical.device(), &get, nullptr,
                                                                    &size, nullptr);
    if (r != VK_SUCCESS) return std::unexpected(EncoderError::vk(r));
    std::vector<std::uint8_t> out(size, 0);
    r = logical.fn().vkGetEncodedVideoSessionParametersKHR(logical.device(), &get, nullptr, &size,
                                                           out.data());
    if (r != VK_SUCCESS) return std::unexpected(EncoderError::vk(r));
    out.resize(size);
    return out;
}

std::expected<std::vector<std::uint8_t>, VideoEncoderError> EncoderH265::vps() {
    auto r = fetch_parameter_sets_h265(true, false, false);
    if (!r) return std::unexpected(to_video_encoder_error(r.error()));
    return *r;
}

std::expected<std::vector<std::uint8_t>, VideoEncoderError> EncoderH265::sps() {
    auto r = fetch_parameter_sets_h265(false, true, false);
    if (!r) return std::unexpected(to_video_encoder_error(r.error()));
    return *r;
}

std::expected<std::vector<std::uint8_t>, VideoEncoderError> EncoderH265::pps() {
    auto r = fetch_parameter_sets_h265(false, false, true);
    if (!r) return std::unexpected(to_video_encoder_error(r.error()));
    return *r;
}

std::expected<EncodedChunk, VideoEncoderError> EncoderH265::encode(const RawFrame& frame,
                                                                   bool force_keyframe) {
    auto r = encode_bytes_h265(frame, force_keyframe);
    if (!r) return std::unexpected(to_video_encoder_error(r.error()));
    return std::move(*r);
}

std::expected<EncodedChunk, EncoderError> EncoderH265::encode_bytes_h265(const RawFrame& frame,
                                                                         bool force_keyframe) {
    std::uint64_t size = std::uint64_t{frame.width} * frame.height * 3 / 2;
    if (frame.data.size() != size)
        return std::unexpected(EncoderError::byte_size(frame.data.size(), size));
    // A frame of another size than the session's would be encoded against parameter sets made
    // for another picture: refused as the texture path refuses it.
    if (frame.width != settings_.width || frame.height != settings_.height) {
        TextureEncoderError t{TextureEncoderError::Kind::InconsistentPictureDimensions};
        t.provided[0] = frame.width, t.provided[1] = frame.height, t.provided[2] = 1;
        t.expected[0] = settings_.width, t.expected[1] = settings_.height, t.expected[2] = 1;
        return std::unexpected(EncoderError::from(t));
    }
    const auto& logical = *device_->device();
    std::uint32_t families[2] = {transfer_family_, encode_family_};
    auto info = vk_init<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    info.pNext = &profile_->list();
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    info.extent = {frame.width, frame.height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (families[0] != families[1]) {
        info.sharingMode = VK_SHARING_MODE_CONCURRENT;
        info.queueFamilyIndexCount = 2;
        info.pQueueFamilyIndices = families;
    }
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    auto image = Image::new_(device_->allocator(), info, tracker_->registry);
    if (!image) return std::unexpected(EncoderError::from(image.error()));
    auto buffer = transfer_pool_->begin_buffer();
    if (!buffer) return std::unexpected(common(buffer.error()));
    auto t = buffer->transition_image_layout(
        **image, VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COPY_BIT,
        VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
        {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1});
    if (!t) return std::unexpected(EncoderError::from(t.error()));
    auto staging = Buffer::new_upload(device_->allocator(), frame.data);
    if (!staging) return std::unexpected(common(staging.error()));
    VkBufferImageCopy regions[2] = {};
    regions[0].imageSubresource = {VK_IMAGE_ASPECT_PLANE_0_BIT, 0, 0, 1};
    regions[0].imageExtent = {frame.width, frame.height, 1};
    regions[1].bufferOffset = VkDeviceSize{frame.width} * frame.height;
    regions[1].imageSubresource = {VK_IMAGE_ASPECT_PLANE_1_BIT, 0, 0, 1};
    regions[1].imageExtent = {frame.width / 2, frame.height / 2, 1};
    logical.fn().vkCmdCopyBufferToImage(buffer->handle(), staging->handle(), (*image)->handle(),
                                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 2, regions);
    auto ended = std::move(*buffer).end();
    if (!ended) return std::unexpected(common(ended.error()));
    auto up = submit(device_->transfer_queue(), logical, std::move(*ended), *tracker_,
                     VK_PIPELINE_STAGE_2_COPY_BIT, VK_PIPELINE_STAGE_2_COPY_BIT, 2);
    if (!up) return std::unexpected(common(up.error()));
    auto pending = encode_frame_h265(*image, force_keyframe);
    if (!pending) {
        // The upload may still run: wait for it before the staging buffer and image go.
        (void)tracker_->wait_for(tracker_->last_submitted_value);
        return std::unexpected(pending.error());
    }
    auto w = tracker_->wait_for(pending->value);
    if (!w) return std::unexpected(EncoderError::from(w.error()));
    return read_encoded_bitstream_h265(pending->is_keyframe, frame.pts);
}

std::expected<EncodedChunk, EncoderError> EncoderH265::encode_texture_h265(
    const std::shared_ptr<gpu::Device>& gpu_device, gpu::Queue& queue, const TextureFrame& frame,
    bool force_keyframe) {
    // 1: usage first, then format, then size.
    const auto& d = frame.texture->descriptor();
    if (!(d.usage & static_cast<gpu::TextureUsages>(gpu::TextureUsage::CopySrc))) {
        TextureEncoderError t{TextureEncoderError::Kind::NoCopySrcTextureUsage};
        t.usages = d.usage;
        return std::unexpected(EncoderError::from(t));
    }
    if (d.format != gpu::TextureFormat::Nv12) {
        TextureEncoderError t{TextureEncoderError::Kind::NotNV12Texture, d.format};
        return std::unexpected(EncoderError::from(t));
    }
    if (d.width != settings_.width || d.height != settings_.height) {
        TextureEncoderError t{TextureEncoderError::Kind::InconsistentPictureDimensions};
        t.provided[0] = d.width, t.provided[1] = d.height, t.provided[2] = 1;
        t.expected[0] = settings_.width, t.expected[1] = settings_.height, t.expected[2] = 1;
        return std::unexpected(EncoderError::from(t));
    }
    // 3: the input image as a layer texture, and the copy into it.
    auto target =
        gpu::Texture::from_raw(gpu_device, input_image_->handle(),
                               {settings_.width, settings_.height, gpu::TextureFormat::Nv12,
                                static_cast<gpu::TextureUsages>(gpu::TextureUsage::CopyDst)},
                               input_image_);
    auto encoder = gpu::CommandEncoder::create(gpu_device);
    if (!encoder) {
        TextureEncoderError t{TextureEncoderError::Kind::GpuDeviceError};
        return std::unexpected(EncoderError::from(t));
    }
    (*encoder)->copy_texture_to_texture(frame.texture, target);
    // 4: the previous picture may still read the input image.
    if (tracker_->last_submitted_kind != kNothingOutstanding) {
        auto w = tracker_->wait_for(tracker_->last_submitted_value);
        if (!w) return std::unexpected(EncoderError::from(w.error()));
    }
    // 5: submit on the layer's queue, signalling the encoder's timeline.
    std::uint64_t value = tracker_->next_value++;
    auto sub =
        gpu::submit_signalling(queue, *gpu_device, **encoder, tracker_->semaphore.handle(), value);
    if (!sub) {
        TextureEncoderError t{TextureEncoderError::Kind::GpuDeviceError};
        t.device_error = gpu::DeviceError::Unexpected;
        return std::unexpected(EncoderError::from(t));
    }
    tracker_->last_submitted_value = value;
    tracker_->last_submitted_kind = 3;
    {
        auto map = tracker_->registry->lock();
        map->layouts[input_image_->key()] = {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL};
    }
    // 6-7
    auto pending = encode_frame_h265(input_image_, force_keyframe);
    if (!pending) {
        (void)tracker_->wait_for(tracker_->last_submitted_value);
        return std::unexpected(pending.error());
    }
    auto w = tracker_->wait_for(pending->value);
    if (!w) return std::unexpected(EncoderError::from(w.error()));
    return read_encoded_bitstream_h265(pending->is_keyframe, frame.pts);
}

TextureEncoderH265::~TextureEncoderH265() {
    encoder_.reset();
}

std::expected<EncodedChunk, VideoEncoderError> TextureEncoderH265::encode(const TextureFrame& frame,
                                                                          bool force_keyframe) {
    auto r = encoder_->encode_texture_h265(device_, *queue_, frame, force_keyframe);
    if (!r) return std::unexpected(to_video_encoder_error(r.error()));
    return std::move(*r);
}

std::expected<EncoderH265::Pending, EncoderError> EncoderH265::encode_frame_h265(
    const std::shared_ptr<Image>& input, bool force_keyframe) {
    const auto& logical = *device_->device();
    const auto& fn = logical.fn();
    // 1
    bool idr = force_keyframe || frames_since_idr_ == 0;
    if (idr) {
        frames_since_idr_ = 0;
        poc_ = 0;
        window_.clear();
        occupancy_ = 0;
    } else if (window_.size() == dpb_slots_) {
        occupancy_ &= ~(1u << window_.front().slot);
        window_.pop_front();
    }
    // 2
    auto buffer = encode_pool_->begin_buffer();
    if (!buffer) return std::unexpected(common(buffer.error()));
    auto t = buffer->transition_image_layout(
        *input, VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_VIDEO_ENCODE_BIT_KHR,
        VK_ACCESS_2_VIDEO_ENCODE_READ_BIT_KHR, VK_IMAGE_LAYOUT_VIDEO_ENCODE_SRC_KHR,
        {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1});
    if (!t) return std::unexpected(EncoderError::from(t.error()));
    auto view_usage =
        vk_init<VkImageViewUsageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO);
    view_usage.usage = VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR;
    auto vinfo = vk_init<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    vinfo.pNext = &view_usage;
    vinfo.image = input->handle();
    vinfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vinfo.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    vinfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    auto view = ImageView::new_(device_->device(), input, vinfo);
    if (!view) return std::unexpected(common(view.error()));
    // 3
    fn.vkCmdResetQueryPool(buffer->handle(), query_pool_->handle(), 0, 1);

    // The rate-control chain (kept alive for steps 4 and 5).
    const RateControl& rc = settings_.rate_control;
    bool send_rc = rc.kind != RateControl::Kind::EncoderDefault;
    auto codec_layer = vk_init<VkVideoEncodeH265RateControlLayerInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_RATE_CONTROL_LAYER_INFO_KHR);
    auto layer = vk_init<VkVideoEncodeRateControlLayerInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_LAYER_INFO_KHR);
    layer.pNext = &codec_layer;
    layer.frameRateNumerator = settings_.framerate_numerator;
    layer.frameRateDenominator = settings_.framerate_denominator;
    auto codec_rc = vk_init<VkVideoEncodeH265RateControlInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_RATE_CONTROL_INFO_KHR);
    codec_rc.flags = VK_VIDEO_ENCODE_H265_RATE_CONTROL_REGULAR_GOP_BIT_KHR |
                     VK_VIDEO_ENCODE_H265_RATE_CONTROL_REFERENCE_PATTERN_FLAT_BIT_KHR;
    codec_rc.gopFrameCount = settings_.idr_period;
    codec_rc.idrPeriod = settings_.idr_period;
    codec_rc.consecutiveBFrameCount = 0;
    codec_rc.subLayerCount = 1;
    auto rc_info = vk_init<VkVideoEncodeRateControlInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_INFO_KHR);
    rc_info.pNext = &codec_rc;
    switch (rc.kind) {
        case RateControl::Kind::VariableBitrate:
            layer.averageBitrate = rc.average_bitrate;
            layer.maxBitrate = rc.max_bitrate;
            rc_info.rateControlMode = VK_VIDEO_ENCODE_RATE_CONTROL_MODE_VBR_BIT_KHR;
            rc_info.layerCount = 1;
            rc_info.virtualBufferSizeInMs = rc.virtual_buffer_size.millis();
            break;
        case RateControl::Kind::ConstantBitrate:
            layer.averageBitrate = layer.maxBitrate = rc.bitrate;
            rc_info.rateControlMode = VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR;
            rc_info.layerCount = 1;
            rc_info.virtualBufferSizeInMs = rc.virtual_buffer_size.millis();
            break;
        case RateControl::Kind::Disabled:
            rc_info.rateControlMode = VK_VIDEO_ENCODE_RATE_CONTROL_MODE_DISABLED_BIT_KHR;
            rc_info.layerCount = 0;
            break;
        case RateControl::Kind::EncoderDefault:
            break;
    }
    if (rc_info.layerCount == 1) rc_info.pLayers = &layer;

    // 4: begin coding with every slot, free ones first, then held references newest first.
    std::vector<VkVideoReferenceSlotInfoKHR> begin_slots;
    std::vector<std::uint32_t> order;
    for (std::uint32_t i = 0; i < dpb_slots_; ++i)
        if (!(occupancy_ & (1u << i))) order.push_back(i);
    for (auto it = window_.rbegin(); it != window_.rend(); ++it) order.push_back(it->slot);
    for (std::uint32_t i : order) {
        auto s =
            vk_init<VkVideoReferenceSlotInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR);
        s.slotIndex = (occupancy_ & (1u << i)) ? static_cast<std::int32_t>(i) : -1;
        s.pPictureResource = &dpb_resources_[i];
        begin_slots.push_back(s);
    }
    auto begin = vk_init<VkVideoBeginCodingInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_BEGIN_CODING_INFO_KHR);
    if (rate_control_current_ && send_rc) begin.pNext = &rc_info;
    begin.videoSession = session_->handle();
    begin.videoSessionParameters = parameters_->handle();
    begin.referenceSlotCount = static_cast<std::uint32_t>(begin_slots.size());
    begin.pReferenceSlots = begin_slots.data();
    fn.vkCmdBeginVideoCodingKHR(buffer->handle(), &begin);

    // 5
    if (idr) {
        auto quality = vk_init<VkVideoEncodeQualityLevelInfoKHR>(
            VK_STRUCTURE_TYPE_VIDEO_ENCODE_QUALITY_LEVEL_INFO_KHR);
        quality.qualityLevel = settings_.quality_level;
        auto control =
            vk_init<VkVideoCodingControlInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_CODING_CONTROL_INFO_KHR);
        control.flags = VK_VIDEO_CODING_CONTROL_RESET_BIT_KHR |
                        VK_VIDEO_CODING_CONTROL_ENCODE_QUALITY_LEVEL_BIT_KHR;
        control.pNext = &quality;
        if (send_rc) {
            control.flags |= VK_VIDEO_CODING_CONTROL_ENCODE_RATE_CONTROL_BIT_KHR;
            codec_rc.pNext = nullptr;
            rc_info.pNext = &codec_rc;
            quality.pNext = &rc_info;
        }
        fn.vkCmdControlVideoCodingKHR(buffer->handle(), &control);
        rate_control_current_ = true;
    }

    // 6: the setup slot.
    std::optional<std::uint32_t> setup;
    for (std::uint32_t i = 0; i < dpb_slots_; ++i) {
        if (!(occupancy_ & (1u << i))) {
            setup = i;
            break;
        }
    }
    if (!setup)
        return std::unexpected(
            EncoderError::from(VulkanCommonError::of(VulkanCommonError::Kind::NoFreeSlotsInDpb)));
    occupancy_ |= 1u << *setup;
    auto release = [&] { occupancy_ &= ~(1u << *setup); };

    // 7: picture structures.
    StdVideoH265ShortTermRefPicSet st{};
    st.num_negative_pics = static_cast<std::uint8_t>(window_.size());
    st.num_positive_pics = 0;
    std::int32_t previous = static_cast<std::int32_t>(poc_);
    {
        std::size_t k = 0;
        for (auto it = window_.rbegin(); it != window_.rend(); ++it, ++k) {
            if (!(it->info.PicOrderCntVal < previous))
                tavro::panic("assertion failed: reference.1.PicOrderCntVal < previous_poc");
            st.delta_poc_s0_minus1[k] =
                static_cast<std::uint16_t>(previous - it->info.PicOrderCntVal - 1);
            previous = it->info.PicOrderCntVal;
        }
    }
    st.used_by_curr_pic_s0_flag = static_cast<std::uint16_t>((1u << window_.size()) - 1);
    StdVideoEncodeH265ReferenceListsInfo lists{};
    lists.num_ref_idx_l0_active_minus1 =
        window_.empty() ? 0 : static_cast<std::uint8_t>(window_.size() - 1);
    std::fill(std::begin(lists.RefPicList0), std::end(lists.RefPicList0), 0xFF);
    std::fill(std::begin(lists.RefPicList1), std::end(lists.RefPicList1), 0xFF);
    {
        std::size_t k = 0;
        for (auto it = window_.rbegin(); it != window_.rend(); ++it)
            lists.RefPicList0[k++] = static_cast<std::uint8_t>(it->slot);
    }
    StdVideoEncodeH265PictureInfo pic{};
    pic.flags.is_reference = 1;
    pic.flags.pic_output_flag = 1;
    pic.flags.IrapPicFlag = idr ? 1 : 0;
    pic.flags.slice_temporal_mvp_enabled_flag = (!idr && tmvp_) ? 1 : 0;
    pic.pic_type = idr ? STD_VIDEO_H265_PICTURE_TYPE_IDR : STD_VIDEO_H265_PICTURE_TYPE_P;
    pic.PicOrderCntVal = static_cast<std::int32_t>(poc_);
    pic.pRefLists = &lists;
    pic.pShortTermRefPicSet = &st;
    StdVideoEncodeH265SliceSegmentHeader slice{};
    slice.flags.first_slice_segment_in_pic_flag = 1;
    slice.flags.collocated_from_l0_flag = 1;
    slice.flags.slice_sao_luma_flag = sao_ ? 1 : 0;
    slice.flags.slice_sao_chroma_flag = sao_ ? 1 : 0;
    slice.flags.num_ref_idx_active_override_flag = idr ? 0 : 1;
    slice.slice_type = idr ? STD_VIDEO_H265_SLICE_TYPE_I : STD_VIDEO_H265_SLICE_TYPE_P;
    slice.MaxNumMergeCand = 5;
    auto nalu = vk_init<VkVideoEncodeH265NaluSliceSegmentInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_NALU_SLICE_SEGMENT_INFO_KHR);
    nalu.pStdSliceSegmentHeader = &slice;
    if (rc.kind == RateControl::Kind::Disabled) {
        const auto& q = settings_.quality;
        bool any = q.preferred_rate_control_flags || q.preferred_gop_frame_count ||
                   q.preferred_idr_period || q.preferred_consecutive_b_frame_count ||
                   q.preferred_sub_layer_count || q.preferred_constant_qp_i ||
                   q.preferred_constant_qp_p || q.preferred_constant_qp_b ||
                   q.preferred_max_l0_reference_count || q.preferred_max_l1_reference_count;
        if (any) nalu.constantQp = idr ? q.preferred_constant_qp_i : q.preferred_constant_qp_p;
    }
    auto codec_pic = vk_init<VkVideoEncodeH265PictureInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_PICTURE_INFO_KHR);
    codec_pic.naluSliceSegmentEntryCount = 1;
    codec_pic.pNaluSliceSegmentEntries = &nalu;
    codec_pic.pStdPictureInfo = &pic;

    StdVideoEncodeH265ReferenceInfo setup_ref{};
    setup_ref.pic_type = pic.pic_type;
    setup_ref.PicOrderCntVal = pic.PicOrderCntVal;
    auto setup_dpb = vk_init<VkVideoEncodeH265DpbSlotInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_DPB_SLOT_INFO_KHR);
    setup_dpb.pStdReferenceInfo = &setup_ref;
    auto setup_slot =
        vk_init<VkVideoReferenceSlotInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR);
    setup_slot.pNext = &setup_dpb;
    setup_slot.slotIndex = static_cast<std::int32_t>(*setup);
    setup_slot.pPictureResource = &dpb_resources_[*setup];

    std::vector<VkVideoEncodeH265DpbSlotInfoKHR> ref_dpb;
    std::vector<VkVideoReferenceSlotInfoKHR> refs;
    ref_dpb.reserve(window_.size());
    for (const auto& w : window_) {
        auto d = vk_init<VkVideoEncodeH265DpbSlotInfoKHR>(
            VK_STRUCTURE_TYPE_VIDEO_ENCODE_H265_DPB_SLOT_INFO_KHR);
        d.pStdReferenceInfo = &w.info;
        ref_dpb.push_back(d);
    }
    for (std::size_t i = 0; i < window_.size(); ++i) {
        auto s =
            vk_init<VkVideoReferenceSlotInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR);
        s.pNext = &ref_dpb[i];
        s.slotIndex = static_cast<std::int32_t>(window_[i].slot);
        s.pPictureResource = &dpb_resources_[window_[i].slot];
        refs.push_back(s);
    }

    // 8
    fn.vkCmdBeginQuery(buffer->handle(), query_pool_->handle(), 0, 0);
    auto enc = vk_init<VkVideoEncodeInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_ENCODE_INFO_KHR);
    enc.pNext = &codec_pic;
    enc.dstBuffer = bitstream_->handle();
    enc.dstBufferOffset = 0;
    enc.dstBufferRange = kBitstreamBufferSize;
    enc.srcPictureResource =
        vk_init<VkVideoPictureResourceInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_PICTURE_RESOURCE_INFO_KHR);
    enc.srcPictureResource.codedExtent = {input->extent().width, input->extent().height};
    enc.srcPictureResource.imageViewBinding = (*view)->handle();
    enc.pSetupReferenceSlot = &setup_slot;
    enc.referenceSlotCount = static_cast<std::uint32_t>(refs.size());
    enc.pReferenceSlots = refs.data();
    fn.vkCmdEncodeVideoKHR(buffer->handle(), &enc);
    fn.vkCmdEndQuery(buffer->handle(), query_pool_->handle(), 0);
    auto end = vk_init<VkVideoEndCodingInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_END_CODING_INFO_KHR);
    fn.vkCmdEndVideoCodingKHR(buffer->handle(), &end);

    // 9
    auto ended = std::move(*buffer).end();
    if (!ended) {
        release();
        return std::unexpected(common(ended.error()));
    }
    auto v = submit(*device_->encode_queues(), std::move(*ended), *tracker_, 4);
    if (!v) {
        release();
        return std::unexpected(common(v.error()));
    }
    // 10
    poc_ += 1;
    window_.push_back({*setup, setup_ref});
    frames_since_idr_ = (frames_since_idr_ + 1) % settings_.idr_period;
    return Pending{*v, idr, *view};
}

std::expected<EncodedChunk, EncoderError> EncoderH265::read_encoded_bitstream_h265(
    bool keyframe, std::optional<std::uint64_t> pts) {
    const auto& logical = *device_->device();
    std::uint32_t result[3] = {0, 0, 0};
    VkResult r = logical.fn().vkGetQueryPoolResults(
        logical.device(), query_pool_->handle(), 0, 1, sizeof result, result, sizeof result,
        VK_QUERY_RESULT_WAIT_BIT | VK_QUERY_RESULT_WITH_STATUS_BIT_KHR);
    if (r != VK_SUCCESS) return std::unexpected(EncoderError::vk(r));
    auto status = static_cast<VkQueryResultStatusKHR>(static_cast<std::int32_t>(result[2]));
    if (status != VK_QUERY_RESULT_STATUS_COMPLETE_KHR)
        return std::unexpected(EncoderError::failed(status));
    // A range outside the bitstream buffer would read past it.
    if (std::uint64_t{result[0]} + result[1] > kBitstreamBufferSize)
        return std::unexpected(
            EncoderError::failed(VK_QUERY_RESULT_STATUS_INSUFFICIENT_BITSTREAM_BUFFER_RANGE_KHR));
    EncodedChunk chunk;
    chunk.pts = pts;
    chunk.is_keyframe = keyframe;
    if (keyframe && settings_.inline_parameter_sets) {
        auto ps = fetch_parameter_sets_h265(true, true, true);
        if (!ps) return std::unexpected(ps.error());
        chunk.data = std::move(*ps);
    }
    auto bytes = bitstream_->read_bytes(result[0], result[1]);
    if (!bytes) return std::unexpected(common(bytes.error()));
    chunk.data.insert(chunk.data.end(), bytes->begin(), bytes->end());
    return chunk;
}

std::expected<std::unique_ptr<H265BytesEncoder>, VideoEncoderError>
VulkanVideoDevice::create_bytes_encoder_h265(std::shared_ptr<VulkanDevice> self,
                                             const EncoderParameters& parameters) {
    auto made = make_encoder<EncoderH265>(share_of(std::move(self)), parameters,
                                          check_encoder_parameters_h265);
    if (!made) return std::unexpected(std::move(made.error()));
    return std::unique_ptr<H265BytesEncoder>(std::move(*made));
}

std::expected<std::unique_ptr<H265TextureEncoder>, VideoEncoderError>
VulkanVideoDevice::create_texture_encoder_h265(std::shared_ptr<TextureVideoDevice> self,
                                               std::shared_ptr<gpu::Device> gpu_device,
                                               std::shared_ptr<gpu::Queue> queue,
                                               const EncoderParameters& parameters) {
    auto made = make_texture_encoder<TextureEncoderH265>(
        make_encoder<EncoderH265>(share_of(std::move(self)), parameters,
                                  check_encoder_parameters_h265),
        std::move(gpu_device), std::move(queue));
    if (!made) return std::unexpected(std::move(made.error()));
    return std::unique_ptr<H265TextureEncoder>(std::move(*made));
}

}  // namespace tavro::gpu_video

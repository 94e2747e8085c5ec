/*
 * Runs the codec-independent half of a Vulkan video encoder for 8-bit 4:2:0 pictures. Setup goes
 * in stages that build on each other: create_tracker, create_session, create_session_parameters,
 * then submit_setup. A frame enters through encode_bytes or encode_texture, lands in an NV12 image
 * on the GPU and passes to encode_and_read_back, which calls the codec object and blocks until the
 * picture is done. A picture is recorded by start_picture, begin_coding and record_and_submit, in
 * that order, and its bytes come back through read_encoded_bitstream. The stages share one
 * timeline tracker, one query slot and one bitstream buffer, so a picture has to be read back
 * before the next one is recorded.
 */
#include "gpu_video/codec/encoder_common.hpp"

#include "base/try.hpp"

namespace tavro::gpu_video {

namespace {

using gpu::vk_init;

EncoderError vk_encoder_error(VkResult r) {
    return EncoderError::from(VulkanCommonError::vk(r));
}

// Both sizes carry a third component of 1, the depth, so that a mismatch is reported as two full
// image extents.
TextureEncoderError dimensions(std::uint32_t width, std::uint32_t height,
                               const EncoderSettings& settings) {
    const std::uint32_t provided[3] = {width, height, 1};
    const std::uint32_t expected[3] = {settings.width, settings.height, 1};
    return TextureEncoderError::dimensions(provided, expected);
}

// An NV12 image of the session's profile that encoding reads and a copy writes, shared between
// two queue families when they differ.
VkImageCreateInfo input_image_info(const VideoProfile& profile, std::uint32_t width,
                                   std::uint32_t height, const std::uint32_t (&families)[2]) {
    // The result points into the caller's profile and families array, so both have to stay alive
    // until the image has been created. That is why families is taken by reference to an array and
    // not by value.
    auto info = vk_init<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    info.pNext = &profile.list();
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // Vulkan wants distinct family indices for concurrent sharing, so with equal families the mode
    // keeps its zero value, which is exclusive. Concurrent sharing spares the copy and the encode
    // a queue family ownership transfer between them.
    if (families[0] != families[1]) {
        info.sharingMode = VK_SHARING_MODE_CONCURRENT;
        info.queueFamilyIndexCount = 2;
        info.pQueueFamilyIndices = families;
    }
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    return info;
}

}  // namespace

// The profile and queue pointers in the result refer to data reached through the device, so the
// context also takes the shared pointer. Both are fetched before the move empties the parameter. A
// device without encode queues or without encode profiles gives an unsupported error.
std::expected<EncoderDeviceContext, EncoderError> encoder_device_context(
    std::shared_ptr<VulkanVideoDevice> device) {
    QueueSet* queues = device->encode_queues();
    const auto& profiles = device->encode_profiles();
    if (queues == nullptr || !profiles) return std::unexpected(EncoderError::unsupported());
    return EncoderDeviceContext{std::move(device), &*profiles, queues};
}

// Unspecified leaves the switch and shares the {2, 2, 2} result with any value outside the enum.
// There is no default label, so a compiler can warn when a new colour space is added without a
// case.
std::array<std::uint8_t, 3> colour_code_points(ColorSpace space) {
    switch (space) {
        case ColorSpace::Unspecified:
            break;
        case ColorSpace::BT709:
            return {1, 1, 1};
        case ColorSpace::BT601Ntsc:
            return {6, 6, 6};
        case ColorSpace::BT601Pal:
            return {5, 6, 5};
    }
    return {2, 2, 2};
}

std::int32_t constant_qp(const EncoderSettings& settings, bool idr) {
    if (settings.rate_control.kind != RateControl::Kind::Disabled) return 0;
    const auto& q = settings.quality;
    bool any = q.preferred_rate_control_flags || q.preferred_gop_frame_count ||
               q.preferred_idr_period || q.preferred_consecutive_b_frame_count ||
               q.preferred_sub_layer_count || q.preferred_constant_qp_i ||
               q.preferred_constant_qp_p || q.preferred_constant_qp_b ||
               q.preferred_max_l0_reference_count || q.preferred_max_l1_reference_count;
    if (!any) return 0;
    return idr ? q.preferred_constant_qp_i : q.preferred_constant_qp_p;
}

// Translates the settings into the Vulkan rate control structures and hangs the codec's own
// structures behind them. The two codec pointers are stored, not copied from, so what they point
// to must outlive the use of the chain.
RateControlChain::RateControlChain(const EncoderSettings& settings, void* codec_info,
                                   void* codec_layer)
    : layer(vk_init<VkVideoEncodeRateControlLayerInfoKHR>(
          VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_LAYER_INFO_KHR)),
      info(vk_init<VkVideoEncodeRateControlInfoKHR>(
          VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_INFO_KHR)) {
    const RateControl& rc = settings.rate_control;
    // With EncoderDefault nothing is to be sent: begin_coding tests this flag and then leaves the
    // driver's own rate control in force.
    send = rc.kind != RateControl::Kind::EncoderDefault;
    layer.pNext = codec_layer;
    layer.frameRateNumerator = settings.framerate_numerator;
    layer.frameRateDenominator = settings.framerate_denominator;
    info.pNext = codec_info;
    switch (rc.kind) {
        case RateControl::Kind::VariableBitrate:
            layer.averageBitrate = rc.average_bitrate;
            layer.maxBitrate = rc.max_bitrate;
            info.rateControlMode = VK_VIDEO_ENCODE_RATE_CONTROL_MODE_VBR_BIT_KHR;
            info.layerCount = 1;
            info.virtualBufferSizeInMs = rc.virtual_buffer_size.millis();
            break;
        case RateControl::Kind::ConstantBitrate:
            // Constant bitrate means average and maximum are equal: a bitrate of 5000000 goes into
            // both fields.
            layer.averageBitrate = layer.maxBitrate = rc.bitrate;
            info.rateControlMode = VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR;
            info.layerCount = 1;
            info.virtualBufferSizeInMs = rc.virtual_buffer_size.millis();
            break;
        case RateControl::Kind::Disabled:
            info.rateControlMode = VK_VIDEO_ENCODE_RATE_CONTROL_MODE_DISABLED_BIT_KHR;
            info.layerCount = 0;
            break;
        case RateControl::Kind::EncoderDefault:
            break;
    }
    // The pointer leads into this same object, so a chain that is copied or moved after
    // construction would still refer to the old layer. Disabled and EncoderDefault have no layer
    // and leave the pointer unset.
    if (info.layerCount == 1) info.pLayers = &layer;
}

// Waits for the last submission before anything it may use is destroyed. The tracker is null when
// create_tracker did not get far enough, and then there is nothing to wait for. The wait result is
// dropped because a destructor has no way to report it.
EncoderCore::~EncoderCore() {
    if (tracker && tracker->last_submitted_kind != kNothingOutstanding)
        (void)tracker->wait_for(tracker->last_submitted_value);
    // The release order is deliberate: the setup command buffer goes before the pool it came from,
    // the parameters before the session they were created for, and the tracker, which also holds
    // both pools, before the pools themselves.
    setup_.reset();
    query_pool.reset();
    bitstream.reset();
    input_image.reset();
    parameters.reset();
    session.reset();
    dpb.reset();
    profile.reset();
    tracker.reset();
    transfer_pool.reset();
    encode_pool.reset();
}

// First stage of the setup: stores the device and settings, builds the video profile, and makes
// the command pools and the timeline. On failure the members set so far stay in place, and the
// destructor copes with that because the tracker is assigned last.
std::expected<void, EncoderError> EncoderCore::create_tracker(
    std::shared_ptr<VulkanVideoDevice> d, const EncoderSettings& s,
    VkVideoCodecOperationFlagBitsKHR operation, std::unique_ptr<VideoProfile::Box> codec_profile) {
    device = std::move(d);
    settings = s;
    const auto& logical = device->device();

    auto usage = vk_init<VkVideoEncodeUsageInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_ENCODE_USAGE_INFO_KHR);
    usage.videoUsageHints = settings.usage_hints;
    usage.videoContentHints = settings.content_hints;
    usage.tuningMode = settings.tuning_mode;
    auto info = vk_init<VkVideoProfileInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_PROFILE_INFO_KHR);
    info.videoCodecOperation = operation;
    info.chromaSubsampling = VK_VIDEO_CHROMA_SUBSAMPLING_420_BIT_KHR;
    info.lumaBitDepth = VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR;
    info.chromaBitDepth = VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR;
    // The codec's profile structure and the usage hints are boxed and handed over to the
    // VideoProfile, because the profile chain is read again long after this function returns,
    // whenever an image, a buffer or the session is created.
    std::vector<std::unique_ptr<VideoProfile::Box>> ext;
    ext.push_back(std::move(codec_profile));
    ext.push_back(VideoProfile::box(usage));
    profile = std::make_unique<VideoProfile>(std::move(ext), info);

    if (!device->encode_queues() || !device->encode_profiles())
        return std::unexpected(EncoderError::unsupported());
    encode_family = static_cast<std::uint32_t>(device->encode_queues()->family_index);
    transfer_family = static_cast<std::uint32_t>(device->transfer_queue().family_index);
    auto transfer = CommandPool::new_(device, transfer_family);
    if (!transfer) return std::unexpected(vk_encoder_error(transfer.error()));
    auto encode = CommandPool::new_(device, encode_family);
    if (!encode) return std::unexpected(vk_encoder_error(encode.error()));
    transfer_pool = *transfer;
    encode_pool = *encode;
    auto sem = TimelineSemaphore::new_(logical, "encoder semaphore");
    if (!sem) return std::unexpected(vk_encoder_error(sem.error()));
    // Starts with kNothingOutstanding, so that the destructor and encode_texture skip their waits
    // until something has been submitted. The layout registry created here is shared by the images
    // made later.
    tracker = std::make_unique<SubmissionTracker>(
        SubmissionTracker{std::nullopt, 0, kNothingOutstanding, std::move(*sem), 1, transfer_pool,
                          encode_pool, std::make_shared<ImageLayoutRegistry>(), logical});
    return {};
}

// Second stage, to be called after create_tracker because it uses the profile, the encode pool and
// the registry. It leaves an open command buffer in setup_ that submit_setup must end and submit.
std::expected<void, EncoderError> EncoderCore::create_session(
    const EncodeProfileCapabilities& caps) {
    // The byte count in the feedback is how read_encoded_bitstream learns the length of a picture,
    // so a profile that cannot report it is refused before anything is created.
    if (!(caps.encode_properties.supported_encode_feedback_flags &
          VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BYTES_WRITTEN_BIT_KHR))
        return std::unexpected(
            EncoderError::capabilities("VkVideoEncodeFeedbackFlagsKHR::BITSTREAM_BYTES_WRITTEN"));
    // Guards the dpb_formats[0] access further down.
    if (caps.dpb_formats.empty())
        return std::unexpected(EncoderError::capabilities("a DPB format for the profile"));
    const auto& logical = device->device();

    // The feedback query pool and the bitstream buffer.
    VkVideoProfileInfoKHR profile_copy = profile->info();
    auto feedback = vk_init<VkQueryPoolVideoEncodeFeedbackCreateInfoKHR>(
        VK_STRUCTURE_TYPE_QUERY_POOL_VIDEO_ENCODE_FEEDBACK_CREATE_INFO_KHR);
    feedback.encodeFeedbackFlags = VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BUFFER_OFFSET_BIT_KHR |
                                   VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BYTES_WRITTEN_BIT_KHR;
    feedback.pNext = &profile_copy;
    auto qinfo = vk_init<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
    qinfo.pNext = &feedback;
    qinfo.queryType = VK_QUERY_TYPE_VIDEO_ENCODE_FEEDBACK_KHR;
    // One query is enough because encode_and_read_back waits for each picture. start_picture
    // resets this slot and the next picture overwrites its result.
    qinfo.queryCount = 1;
    VkQueryPool qp = VK_NULL_HANDLE;
    VkResult r = logical->fn().vkCreateQueryPool(logical->device(), &qinfo, nullptr, &qp);
    if (r != VK_SUCCESS) return std::unexpected(vk_encoder_error(r));
    query_pool = std::make_unique<QueryPool>(logical, qp);
    auto buffer = Buffer::new_(device->allocator(), BufferKind::EncodedOutput, kBitstreamBufferSize,
                               &profile->list());
    if (!buffer) return std::unexpected(vk_encoder_error(buffer.error()));
    bitstream.emplace(std::move(*buffer));

    // The setup command buffer, submitted once everything is made.
    auto setup = encode_pool->begin_buffer();
    if (!setup) return std::unexpected(vk_encoder_error(setup.error()));
    setup_.emplace(std::move(*setup));

    // The session with one slot more than the references, and its DPB pictures.
    std::uint32_t references = settings.references;
    std::uint32_t slots = references + 1;
    // begin_coding keeps slot occupancy in a 32-bit mask and shifts 1u by the slot number, which
    // is undefined from 32 upwards. The extra slot receives the picture being encoded while the
    // references stay intact: 31 references need 32 slots and pass, 32 references need 33 and are
    // refused.
    if (slots > 32)
        return std::unexpected(
            EncoderError::from(VulkanCommonError::of(VulkanCommonError::Kind::DpbTooLong, slots)));
    dpb_slots = slots;
    // The parameter optimization flag lets the driver alter the codec parameters it was given. The
    // stream therefore has to carry the sets that fetch_parameter_sets reads back from the driver,
    // not the ones supplied at creation.
    auto made = VideoSession::new_(
        device->allocator(), logical, encode_family, *profile, {settings.width, settings.height},
        slots, references, VK_VIDEO_SESSION_CREATE_ALLOW_ENCODE_PARAMETER_OPTIMIZATIONS_BIT_KHR,
        &caps.video_capabilities.std_header_version);
    if (!made) return std::unexpected(vk_encoder_error(made.error()));
    session = std::move(*made);
    PictureImagesRequest req;
    req.format = caps.dpb_formats[0];
    req.width = settings.width;
    req.height = settings.height;
    req.usage = VK_IMAGE_USAGE_VIDEO_ENCODE_DPB_BIT_KHR;
    // Without this capability Vulkan requires the reference pictures to be layers of a single
    // image, so separate images are requested only when the device reports it.
    req.separate = (caps.video_capabilities.flags &
                    VK_VIDEO_CAPABILITY_SEPARATE_REFERENCE_IMAGES_BIT_KHR) != 0;
    req.profile = &profile->info();
    req.slots = slots;
    req.target_layout = VK_IMAGE_LAYOUT_VIDEO_ENCODE_DPB_KHR;
    auto pictures = create_picture_images(*device, *setup_, tracker->registry, req);
    if (!pictures) return std::unexpected(EncoderError::from(pictures.error()));
    // Indexed by slot number from here on: begin_coding and record_and_submit both take the
    // address of the entry for a slot.
    dpb_resources = std::move(pictures->first);
    dpb = std::move(pictures->second);
    return {};
}

// Third stage, which needs the session from create_session. The codec's parameter sets arrive as a
// chain through codec_info and are placed behind the quality level.
std::expected<void, EncoderError> EncoderCore::create_session_parameters(const void* codec_info) {
    const auto& logical = device->device();
    auto quality = vk_init<VkVideoEncodeQualityLevelInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_QUALITY_LEVEL_INFO_KHR);
    // Vulkan ties a parameters object to a quality level, so this must be the same level that
    // begin_coding sets on the session.
    quality.qualityLevel = settings.quality_level;
    quality.pNext = codec_info;
    auto pinfo = vk_init<VkVideoSessionParametersCreateInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_SESSION_PARAMETERS_CREATE_INFO_KHR);
    pinfo.pNext = &quality;
    pinfo.videoSession = session->handle();
    VkVideoSessionParametersKHR params = VK_NULL_HANDLE;
    VkResult r = logical->fn().vkCreateVideoSessionParametersKHR(logical->device(), &pinfo, nullptr,
                                                                 &params);
    if (r != VK_SUCCESS) return std::unexpected(vk_encoder_error(r));
    parameters = std::make_unique<VideoSessionParameters>(logical, params);
    return {};
}

// Last stage: makes the reusable input image for encode_texture, then ends and submits the command
// buffer opened in create_session. It does not wait for the GPU; the submission goes through the
// tracker.
std::expected<void, EncoderError> EncoderCore::submit_setup() {
    // The input image (made before the setup is submitted), shared between the layer's queue
    // family and the encode family.
    std::uint32_t families[2] = {static_cast<std::uint32_t>(device->graphics_queue().family_index),
                                 encode_family};
    auto image = Image::new_(device->allocator(),
                             input_image_info(*profile, settings.width, settings.height, families),
                             tracker->registry);
    if (!image) return std::unexpected(EncoderError::from(image.error()));
    input_image = std::move(*image);

    auto ended = std::move(*setup_).end();
    // The moved-from command buffer is dropped before the result is checked, so setup_ is empty
    // whether or not ending it succeeded.
    setup_.reset();
    if (!ended) return std::unexpected(vk_encoder_error(ended.error()));
    auto v = submit(*device->encode_queues(), std::move(*ended), *tracker, 0);
    if (!v) return std::unexpected(vk_encoder_error(v.error()));
    return {};
}

// Asks the driver twice, first for the size and then for the bytes, and returns the encoded
// parameter sets. Any result other than success is an error, including an incomplete one.
std::expected<std::vector<std::uint8_t>, EncoderError> EncoderCore::fetch_parameter_sets(
    const void* codec_get_info) const {
    const auto& logical = *device->device();
    auto get = vk_init<VkVideoEncodeSessionParametersGetInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_SESSION_PARAMETERS_GET_INFO_KHR);
    get.pNext = codec_get_info;
    get.videoSessionParameters = parameters->handle();
    std::size_t size = 0;
    VkResult r = logical.fn().vkGetEncodedVideoSessionParametersKHR(logical.device(), &get, nullptr,
                                                                    &size, nullptr);
    if (r != VK_SUCCESS) return std::unexpected(EncoderError::vk(r));
    std::vector<std::uint8_t> out(size, 0);
    r = logical.fn().vkGetEncodedVideoSessionParametersKHR(logical.device(), &get, nullptr, &size,
                                                           out.data());
    if (r != VK_SUCCESS) return std::unexpected(EncoderError::vk(r));
    // The second call writes back the number of bytes it really produced, which may be lower than
    // the first answer, so the tail is cut off.
    out.resize(size);
    return out;
}

std::expected<EncodedChunk, EncoderError> EncoderCore::encode_bytes(EncoderCodec& codec,
                                                                    const RawFrame& frame,
                                                                    bool force_keyframe) {
    // NV12 has a full-size luma plane and half as many bytes again for chroma: 1920 by 1080 gives
    // 3110400. The width is widened to 64 bits first so that the product cannot wrap at 32 bits.
    std::uint64_t size = std::uint64_t{frame.width} * frame.height * 3 / 2;
    if (frame.data.size() != size)
        return std::unexpected(EncoderError::byte_size(frame.data.size(), size));
    // A frame of another size than the session's would be encoded against parameter sets made
    // for another picture: refused as the texture path refuses it.
    if (frame.width != settings.width || frame.height != settings.height)
        return std::unexpected(EncoderError::from(dimensions(frame.width, frame.height, settings)));
    const auto& logical = *device->device();
    std::uint32_t families[2] = {transfer_family, encode_family};
    // Each call makes its own image instead of reusing input_image, so the upload has no earlier
    // picture to wait for. The image and the staging buffer are locals that live until
    // encode_and_read_back has returned.
    auto image = Image::new_(device->allocator(),
                             input_image_info(*profile, frame.width, frame.height, families),
                             tracker->registry);
    if (!image) return std::unexpected(EncoderError::from(image.error()));
    auto buffer = transfer_pool->begin_buffer();
    if (!buffer) return std::unexpected(vk_encoder_error(buffer.error()));
    // A new image has no earlier work to wait for, hence no source stage or access. The transition
    // must come before the copy, which expects the transfer destination layout.
    auto t = buffer->transition_image_layout(
        **image, VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COPY_BIT,
        VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
        {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1});
    if (!t) return std::unexpected(EncoderError::from(t.error()));
    auto staging = Buffer::new_upload(device->allocator(), frame.data);
    if (!staging) return std::unexpected(vk_encoder_error(staging.error()));
    VkBufferImageCopy regions[2] = {};
    regions[0].imageSubresource = {VK_IMAGE_ASPECT_PLANE_0_BIT, 0, 0, 1};
    regions[0].imageExtent = {frame.width, frame.height, 1};
    // The interleaved chroma follows the luma without padding. For 1920 by 1080 it starts at byte
    // 2073600, and its extent is 960 by 540 because plane 1 is measured in its own two-byte
    // texels.
    regions[1].bufferOffset = VkDeviceSize{frame.width} * frame.height;
    regions[1].imageSubresource = {VK_IMAGE_ASPECT_PLANE_1_BIT, 0, 0, 1};
    regions[1].imageExtent = {frame.width / 2, frame.height / 2, 1};
    logical.fn().vkCmdCopyBufferToImage(buffer->handle(), staging->handle(), (*image)->handle(),
                                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 2, regions);
    auto ended = std::move(*buffer).end();
    if (!ended) return std::unexpected(vk_encoder_error(ended.error()));
    auto up = submit(device->transfer_queue(), logical, std::move(*ended), *tracker,
                     VK_PIPELINE_STAGE_2_COPY_BIT, VK_PIPELINE_STAGE_2_COPY_BIT, 2);
    if (!up) return std::unexpected(vk_encoder_error(up.error()));
    return encode_and_read_back(codec, *image, force_keyframe, frame.pts);
}

// Copies a texture of the graphics layer into input_image on the layer's queue, then encodes from
// there. The frame has to match the session size exactly, since nothing here scales it.
std::expected<EncodedChunk, EncoderError> EncoderCore::encode_texture(
    EncoderCodec& codec, const std::shared_ptr<gpu::Device>& gpu_device, gpu::Queue& queue,
    const TextureFrame& frame, bool force_keyframe) {
    // Usage first, then format, then size.
    const auto& d = frame.texture->descriptor();
    if (!(d.usage & static_cast<gpu::TextureUsages>(gpu::TextureUsage::CopySrc))) {
        return std::unexpected(TextureEncoderError::no_copy_src(d.usage));
    }
    if (d.format != gpu::TextureFormat::Nv12) {
        return std::unexpected(TextureEncoderError::not_nv12(d.format));
    }
    if (d.width != settings.width || d.height != settings.height)
        return std::unexpected(EncoderError::from(dimensions(d.width, d.height, settings)));
    // The input image as a layer texture, and the copy into it.
    auto target =
        gpu::Texture::from_raw(gpu_device, input_image->handle(),
                               {settings.width, settings.height, gpu::TextureFormat::Nv12,
                                static_cast<gpu::TextureUsages>(gpu::TextureUsage::CopyDst)},
                               input_image);
    auto encoder = gpu::CommandEncoder::create(gpu_device);
    if (!encoder)
        return std::unexpected(
            TextureEncoderError::device(gpu::DeviceError{gpu::DeviceError::Kind::Unexpected}));
    (*encoder)->copy_texture_to_texture(frame.texture, target);
    // The previous picture may still read the input image.
    if (tracker->last_submitted_kind != kNothingOutstanding) {
        auto w = tracker->wait_for(tracker->last_submitted_value);
        if (!w) return std::unexpected(EncoderError::from(w.error()));
    }
    // Submitted on the layer's queue, signalling the encoder's timeline.
    std::uint64_t value = tracker->next_value++;
    // The timeline value is taken before submitting. If the submission fails, the value is
    // skipped, which a timeline allows because its values need only increase.
    auto sub =
        gpu::submit_signalling(queue, *gpu_device, **encoder, tracker->semaphore.handle(), value);
    if (!sub)
        return std::unexpected(
            TextureEncoderError::device(gpu::DeviceError{gpu::DeviceError::Kind::Unexpected}));
    // Updated only after a successful submission, so that a later wait does not block on a value
    // nobody will signal.
    tracker->last_submitted_value = value;
    tracker->last_submitted_kind = 3;
    {
        // The copy was recorded by the layer's encoder and not through transition_image_layout, so
        // the layout it leaves is entered in the registry by hand. The enclosing block releases
        // the lock before encoding continues.
        auto map = tracker->registry->lock();
        map->layouts[input_image->key()] = {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL};
    }
    return encode_and_read_back(codec, input_image, force_keyframe, frame.pts);
}

// Makes encoding synchronous: the codec submits the picture, the timeline is waited on until the
// picture's value is reached, and the codec then collects the result. This wait is what lets the
// query slot and bitstream buffer be reused.
std::expected<EncodedChunk, EncoderError> EncoderCore::encode_and_read_back(
    EncoderCodec& codec, const std::shared_ptr<Image>& input, bool force_keyframe,
    std::optional<std::uint64_t> pts) {
    auto pending = codec.encode_frame(input, force_keyframe);
    if (!pending) {
        // The copy or upload may still run: wait for it before its resources go.
        auto& t = codec.tracker();
        (void)t.wait_for(t.last_submitted_value);
        return std::unexpected(pending.error());
    }
    auto w = codec.tracker().wait_for(pending->value);
    if (!w) return std::unexpected(EncoderError::from(w.error()));
    return codec.finish(pending->is_keyframe, pts);
}

// Turns the feedback of the finished picture into a chunk. For keyframes with
// inline_parameter_sets the parameter sets go in front of the picture, so that a decoder can start
// at that chunk.
std::expected<EncodedChunk, EncoderError> EncoderCore::read_encoded_bitstream(
    bool keyframe, std::optional<std::uint64_t> pts, const void* codec_get_info) {
    const auto& logical = *device->device();
    // The requested feedback values come first, in the order of their flag bits: offset, then
    // bytes written. The status is appended last. An offset of 0 and 5000 written bytes mean that
    // the picture occupies the first 5000 bytes of the buffer.
    std::uint32_t result[3] = {0, 0, 0};
    VkResult r = logical.fn().vkGetQueryPoolResults(
        logical.device(), query_pool->handle(), 0, 1, sizeof result, result, sizeof result,
        VK_QUERY_RESULT_WAIT_BIT | VK_QUERY_RESULT_WITH_STATUS_BIT_KHR);
    if (r != VK_SUCCESS) return std::unexpected(EncoderError::vk(r));
    // The status is signed and its error codes are negative, so the raw word is converted back to
    // a signed value before the comparison.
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
    if (keyframe && settings.inline_parameter_sets) {
        TAVRO_TRY(auto sets, fetch_parameter_sets(codec_get_info));
        chunk.data = std::move(sets);
    }
    auto bytes = bitstream->read_bytes(result[0], result[1]);
    if (!bytes) return std::unexpected(vk_encoder_error(bytes.error()));
    chunk.data.insert(chunk.data.end(), bytes->begin(), bytes->end());
    return chunk;
}

// Opens the command buffer for one picture, moves the input to the encode source layout and resets
// the query. The view is returned with the buffer because the recorded commands refer to it, so
// the caller must keep it until the picture is done.
std::expected<EncoderCore::Started, EncoderError> EncoderCore::start_picture(
    const std::shared_ptr<Image>& input) {
    auto buffer = encode_pool->begin_buffer();
    if (!buffer) return std::unexpected(vk_encoder_error(buffer.error()));
    auto t = buffer->transition_image_layout(
        *input, VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_VIDEO_ENCODE_BIT_KHR,
        VK_ACCESS_2_VIDEO_ENCODE_READ_BIT_KHR, VK_IMAGE_LAYOUT_VIDEO_ENCODE_SRC_KHR,
        {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1});
    if (!t) return std::unexpected(EncoderError::from(t.error()));
    auto view_usage =
        vk_init<VkImageViewUsageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO);
    // Narrows the view to encode input. Without this structure it would inherit the image's whole
    // usage, which includes the transfer destination.
    view_usage.usage = VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR;
    auto vinfo = vk_init<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    vinfo.pNext = &view_usage;
    vinfo.image = input->handle();
    vinfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vinfo.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    vinfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    auto view = ImageView::new_(device->device(), input, vinfo);
    if (!view) return std::unexpected(vk_encoder_error(view.error()));
    // Vulkan allows a query reset only outside a video coding scope, so it has to happen here,
    // before begin_coding opens one.
    device->device()->fn().vkCmdResetQueryPool(buffer->handle(), query_pool->handle(), 0, 1);
    return Started{std::move(*buffer), std::move(*view)};
}

// Opens the coding scope and binds the DPB pictures; for an IDR it also resets the session and
// sets quality and rate control. Bit i of occupancy means that slot i holds a picture. The first
// picture of a session must be an IDR, because Vulkan requires a new session to be reset before it
// encodes.
void EncoderCore::begin_coding(CommandBuffer& buffer,
                               const std::vector<std::uint32_t>& window_slots,
                               std::uint32_t occupancy, RateControlChain& rate_control, bool idr) {
    const auto& fn = device->device()->fn();
    std::vector<std::uint32_t> order;
    // Free slots come first, then the window from back to front. With 4 slots, occupancy 0b0110
    // and window {2, 1} the order is 0, 3, 1, 2. A window slot must have its occupancy bit set, or
    // it would be listed twice.
    for (std::uint32_t i = 0; i < dpb_slots; ++i)
        if (!(occupancy & (1u << i))) order.push_back(i);
    for (auto it = window_slots.rbegin(); it != window_slots.rend(); ++it) order.push_back(*it);
    std::vector<VkVideoReferenceSlotInfoKHR> begin_slots;
    for (std::uint32_t i : order) {
        auto s =
            vk_init<VkVideoReferenceSlotInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR);
        // An index of -1 binds the picture resource without claiming that the slot is active. That
        // makes a free slot available as the target of the new picture. In the example the indices
        // are -1, -1, 1, 2.
        s.slotIndex = (occupancy & (1u << i)) ? static_cast<std::int32_t>(i) : -1;
        s.pPictureResource = &dpb_resources[i];
        begin_slots.push_back(s);
    }
    auto begin = vk_init<VkVideoBeginCodingInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_BEGIN_CODING_INFO_KHR);
    // Vulkan expects the begin command to state the rate control already in force. Before the
    // first IDR has set it the session is still at its default, so the chain is left out then.
    if (rate_control_current && rate_control.send) begin.pNext = &rate_control.info;
    begin.videoSession = session->handle();
    begin.videoSessionParameters = parameters->handle();
    begin.referenceSlotCount = static_cast<std::uint32_t>(begin_slots.size());
    begin.pReferenceSlots = begin_slots.data();
    fn.vkCmdBeginVideoCodingKHR(buffer.handle(), &begin);

    if (!idr) return;
    auto quality = vk_init<VkVideoEncodeQualityLevelInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_ENCODE_QUALITY_LEVEL_INFO_KHR);
    quality.qualityLevel = settings.quality_level;
    auto control =
        vk_init<VkVideoCodingControlInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_CODING_CONTROL_INFO_KHR);
    control.flags = VK_VIDEO_CODING_CONTROL_RESET_BIT_KHR |
                    VK_VIDEO_CODING_CONTROL_ENCODE_QUALITY_LEVEL_BIT_KHR;
    control.pNext = &quality;
    if (rate_control.send) {
        control.flags |= VK_VIDEO_CODING_CONTROL_ENCODE_RATE_CONTROL_BIT_KHR;
        // Extends the chain to control, quality, rate control, and then whatever the codec
        // attached. The reset returns rate control to the default, so it is set again in the same
        // command on each IDR.
        quality.pNext = &rate_control.info;
    }
    fn.vkCmdControlVideoCodingKHR(buffer.handle(), &control);
    rate_control_current = true;
}

// Records the encode into the scope opened by begin_coding, closes the scope and submits. It
// returns the timeline value that marks the picture as done. reference_infos must have an entry
// for each window slot, in the same order, and setup_slot must be one of the free slots bound by
// begin_coding.
std::expected<std::uint64_t, EncoderError> EncoderCore::record_and_submit(
    CommandBuffer buffer, const ImageView& view, const Image& input, const void* picture_info,
    std::uint32_t setup_slot, const void* setup_info,
    const std::vector<std::uint32_t>& window_slots,
    const std::vector<const void*>& reference_infos) {
    const auto& fn = device->device()->fn();
    auto setup =
        vk_init<VkVideoReferenceSlotInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR);
    setup.pNext = setup_info;
    setup.slotIndex = static_cast<std::int32_t>(setup_slot);
    // The encoder writes its reconstruction of the current picture here, which later pictures can
    // then use as a reference.
    setup.pPictureResource = &dpb_resources[setup_slot];
    std::vector<VkVideoReferenceSlotInfoKHR> refs;
    for (std::size_t i = 0; i < window_slots.size(); ++i) {
        auto s =
            vk_init<VkVideoReferenceSlotInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR);
        s.pNext = reference_infos[i];
        s.slotIndex = static_cast<std::int32_t>(window_slots[i]);
        s.pPictureResource = &dpb_resources[window_slots[i]];
        refs.push_back(s);
    }

    // The query encloses exactly one encode command, so its single result describes this picture
    // alone.
    fn.vkCmdBeginQuery(buffer.handle(), query_pool->handle(), 0, 0);
    auto enc = vk_init<VkVideoEncodeInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_ENCODE_INFO_KHR);
    enc.pNext = picture_info;
    enc.dstBuffer = bitstream->handle();
    // Each picture is written from the start of the buffer, over the previous one, so the offset
    // in the feedback can be used directly as a position in the buffer.
    enc.dstBufferOffset = 0;
    enc.dstBufferRange = kBitstreamBufferSize;
    enc.srcPictureResource =
        vk_init<VkVideoPictureResourceInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_PICTURE_RESOURCE_INFO_KHR);
    enc.srcPictureResource.codedExtent = {input.extent().width, input.extent().height};
    enc.srcPictureResource.imageViewBinding = view.handle();
    enc.pSetupReferenceSlot = &setup;
    enc.referenceSlotCount = static_cast<std::uint32_t>(refs.size());
    enc.pReferenceSlots = refs.data();
    fn.vkCmdEncodeVideoKHR(buffer.handle(), &enc);
    fn.vkCmdEndQuery(buffer.handle(), query_pool->handle(), 0);
    auto end = vk_init<VkVideoEndCodingInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_END_CODING_INFO_KHR);
    fn.vkCmdEndVideoCodingKHR(buffer.handle(), &end);

    auto ended = std::move(buffer).end();
    if (!ended) return std::unexpected(vk_encoder_error(ended.error()));
    auto v = submit(*device->encode_queues(), std::move(*ended), *tracker, 4);
    if (!v) return std::unexpected(vk_encoder_error(v.error()));
    return *v;
}

}  // namespace tavro::gpu_video

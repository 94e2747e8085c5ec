// The H.264 decoder: the session and its re-creation, the decoded picture buffer, the decode
// of one picture, the copy of the result out, and the two decoder factories.
#include "gpu_video/codec/h264/decoder.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "base/overloaded.hpp"
#include "base/try.hpp"

namespace tavro::gpu_video {

namespace {

using gpu::vk_init;

// The value goes along with the kind, such as the slot count that was too long; it stays 0 for
// kinds that need no number.
DecoderError dpb_error(VulkanCommonError::Kind k, std::uint64_t value = 0) {
    return DecoderError::from(VulkanCommonError::of(k, value));
}

// One mip level and every array layer. The DPB is a single image with one layer per slot, so a
// barrier over this range covers all the slots at once.
constexpr VkImageSubresourceRange kAllLayers{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0,
                                             VK_REMAINING_ARRAY_LAYERS};

// An alignment of 0 or 1 gives the value back as it is, which also keeps the division away from
// zero. Otherwise the result is the next multiple: 1000 with alignment 256 becomes 1255 / 256 *
// 256 = 1024, while 1024 stays 1024.
std::uint64_t round_up(std::uint64_t v, std::uint64_t a) {
    if (a <= 1) return v;
    return (v + a - 1) / a * a;
}

// The visible picture in luma samples: its size, and where its top left corner lies inside the
// coded picture. The copies out use origin as their source offset.
struct Display {
    std::uint32_t width = 0, height = 0;
    VkOffset2D origin{};
};

// The picture left by the SPS's frame cropping; crops that leave nothing are refused.
std::expected<Display, DecoderError> display_of(const ParsedSps& sps) {
    // Crop values count in units, not in samples. The unit follows the chroma subsampling, so that
    // a crop edge also falls on a whole chroma sample; separately coded colour planes and 4:4:4
    // use single samples.
    std::uint32_t unit_x = 1, unit_y = 1;
    if (!sps.separate_colour_plane_flag) {
        switch (sps.chroma_format.format) {
            case ChromaFormat::YUV420:
                unit_x = 2, unit_y = 2;
                break;
            case ChromaFormat::YUV422:
                unit_x = 2, unit_y = 1;
                break;
            default:
                break;
        }
    }
    // With field coding allowed, a vertical crop unit spans a row in both fields, hence twice the
    // frame rows. For 4:2:0 the vertical unit is then 4 instead of 2.
    if (!sps.frame_mbs_only_flag) unit_y *= 2;
    Display d{sps.coded_width(), sps.coded_height(), {0, 0}};
    if (!sps.frame_cropping) return d;
    const auto& c = *sps.frame_cropping;
    // The sums are made in 64 bits because the crop values come from the stream and could wrap in
    // 32. For coded 1920x1088 in 4:2:0 frames with bottom = 4, cut_y is 2 * (0 + 4) = 8, which
    // leaves 1080 rows.
    std::uint64_t cut_x = std::uint64_t{unit_x} * (std::uint64_t{c.left} + c.right);
    std::uint64_t cut_y = std::uint64_t{unit_y} * (std::uint64_t{c.top} + c.bottom);
    // Equality is refused too, as it would leave a side of zero. Past this check both cuts are
    // smaller than the sides, so the narrowing casts and the subtractions below lose nothing.
    if (cut_x >= d.width || cut_y >= d.height)
        return std::unexpected(DecoderError::invalid(
            fmt::format("frame cropping leaves no picture of the coded {}x{}", d.width, d.height)));
    d.width -= static_cast<std::uint32_t>(cut_x);
    d.height -= static_cast<std::uint32_t>(cut_y);
    // Only the left and top crops move the origin; right and bottom merely shrink the size.
    d.origin = {static_cast<std::int32_t>(unit_x * c.left),
                static_cast<std::int32_t>(unit_y * c.top)};
    return d;
}

// A stream that leaves out the VUI or its video signal type counts as limited range, the same as
// one that carries the flag as 0.
ColorRange range_of(const ParsedSps& sps) {
    if (sps.vui && sps.vui->video_signal_type && sps.vui->video_signal_type->video_full_range_flag)
        return ColorRange::Full;
    return ColorRange::Limited;
}

// All three codes (primaries, transfer, matrix) have to match a known triple. A mixture such as 1,
// 1, 6 gives Unspecified, as does an absent colour description.
ColorSpace space_of(const ParsedSps& sps) {
    if (!sps.vui || !sps.vui->video_signal_type || !sps.vui->video_signal_type->colour_description)
        return ColorSpace::Unspecified;
    const auto& c = *sps.vui->video_signal_type->colour_description;
    auto is = [&](int p, int t, int m) {
        return c.colour_primaries == p && c.transfer_characteristics == t &&
               c.matrix_coefficients == m;
    };
    if (is(1, 1, 1)) return ColorSpace::BT709;
    if (is(6, 6, 6)) return ColorSpace::BT601Ntsc;
    if (is(5, 6, 5)) return ColorSpace::BT601Pal;
    return ColorSpace::Unspecified;
}

// Serves both the references a picture reads and the slot it is written to, so the two are
// described in the same way. Index 0 of PicOrderCnt is the top field, index 1 the bottom.
StdVideoDecodeH264ReferenceInfo reference_info(bool long_term, bool non_existing,
                                               std::uint16_t frame_num, std::int32_t top,
                                               std::int32_t bottom) {
    StdVideoDecodeH264ReferenceInfo r{};
    r.flags.used_for_long_term_reference = long_term;
    r.flags.is_non_existing = non_existing;
    r.FrameNum = frame_num;
    r.PicOrderCnt[0] = top;
    r.PicOrderCnt[1] = bottom;
    return r;
}

// What a session for this SPS needs must lie within the device's decode capabilities: beyond
// them the session (or a 32-bit size) would be invalid.
std::expected<void, DecoderError> check_limits(const ParsedSps& sps,
                                               const VideoCapabilities& caps) {
    // A session gets max_num_ref_frames + 1 slots, and their occupancy is kept in the bits of one
    // 32-bit word, so 31 references are the most that fit. Testing this first also keeps the + 1
    // further down from wrapping.
    if (sps.max_num_ref_frames >= 32)
        return std::unexpected(dpb_error(VulkanCommonError::Kind::DpbTooLong,
                                         std::uint64_t{sps.max_num_ref_frames} + 1));
    // The size is worked out here in 64 bits from the raw SPS fields, before coded_width() and
    // coded_height() are relied on for a session. A pic_width_in_mbs_minus1 of 119 gives 16 * 120
    // = 1920. For the height, 67 gives 1088 with frame macroblocks only; otherwise a map unit
    // covers two rows of macroblocks, and 33 gives 16 * 34 * 2 = 1088.
    std::uint64_t w = 16 * (std::uint64_t{sps.pic_width_in_mbs_minus1} + 1);
    std::uint64_t h = 16 * (std::uint64_t{sps.pic_height_in_map_units_minus1} + 1) *
                      (sps.frame_mbs_only_flag ? 1 : 2);
    if (w > caps.max_coded_extent.width || h > caps.max_coded_extent.height ||
        w < caps.min_coded_extent.width || h < caps.min_coded_extent.height)
        return std::unexpected(DecoderError::invalid(
            fmt::format("coded size {}x{} outside the GPU's {}x{} to {}x{}", w, h,
                        caps.min_coded_extent.width, caps.min_coded_extent.height,
                        caps.max_coded_extent.width, caps.max_coded_extent.height)));
    // The extra slot is for the picture being decoded, which needs a place beside all its
    // references: 4 reference frames need 5 slots but only 4 active references.
    if (sps.max_num_ref_frames + 1 > caps.max_dpb_slots ||
        sps.max_num_ref_frames > caps.max_active_reference_pictures)
        return std::unexpected(DecoderError::invalid(fmt::format(
            "{} reference frames, while the GPU holds at most {} DPB slots and {} "
            "active references",
            sps.max_num_ref_frames, caps.max_dpb_slots, caps.max_active_reference_pictures)));
    return {};
}

// The picture's format and window, and slices that lie in the slice data (the decode reads
// them there).
std::expected<Display, DecoderError> picture_display(const ParsedSps& sps,
                                                     const DecodeInformation& info) {
    // These checks look only at the SPS and the picture's own data, and decode_picture runs them
    // before it touches the session, so a picture refused here changes no decoder state.
    if (sps.chroma_format.format == ChromaFormat::Monochrome)
        return std::unexpected(
            DecoderError::of(DecoderError::Kind::MonochromeChromaFormatUnsupported));
    if (sps.chroma_format.format == ChromaFormat::Invalid)
        return std::unexpected(DecoderError::invalid(
            fmt::format("Invalid chroma_format_idc: {}", sps.chroma_format.raw)));
    TAVRO_TRY(auto display, display_of(sps));
    if (info.slice_data.empty() || info.slice_offsets.empty())
        return std::unexpected(DecoderError::invalid("a picture without slices"));
    // The offsets are handed to the GPU as they are, so each must point at a byte that exists. An
    // offset equal to the size is already outside.
    for (std::uint32_t offset : info.slice_offsets)
        if (offset >= info.slice_data.size())
            return std::unexpected(DecoderError::invalid(
                fmt::format("slice offset {} beyond the {} bytes of slice data", offset,
                            info.slice_data.size())));
    return display;
}

// A picture must lie inside the coded extent in use, or its copy would leave the image.
std::expected<void, DecoderError> check_inside(const Display& display, VkExtent2D in_use) {
    // Cropping alone cannot fail this, since origin plus size stays within the coded size of the
    // same SPS. It fails when a picture that is not an IDR picture names a larger SPS than the one
    // whose extent the last IDR picture put in use.
    if (display.origin.x + display.width > in_use.width ||
        display.origin.y + display.height > in_use.height)
        return std::unexpected(DecoderError::invalid(
            fmt::format("the picture ({}x{}) is larger than the coded extent in use ({}x{})",
                        display.width, display.height, in_use.width, in_use.height)));
    return {};
}

// Holds a picture's bitstream between the upload and the submission; picture_result then moves the
// buffer into the DecodeResult, which keeps it until the copy out has finished.
struct SliceBuffer {
    BitstreamBufferPool::PooledBuffer bitstream;
    std::uint64_t range = 0;  // the slice data rounded up to the device's alignment
};

std::expected<SliceBuffer, DecoderError> upload_slices(BitstreamBufferPool& pool,
                                                       std::uint64_t alignment,
                                                       const std::vector<std::uint8_t>& data) {
    // The decode is told this range, not the size of the buffer, which may be much larger when it
    // comes from the pool. picture_display has already refused empty slice data, so the range is
    // above zero.
    std::uint64_t range = round_up(data.size(), alignment);
    TAVRO_TRY(auto bitstream, pool.take(range));
    TAVRO_TRY_VOID(bitstream.buffer().write_bytes(0, data));
    return SliceBuffer{std::move(bitstream), range};
}

// The DPB (and a separate output) in their decode layouts, and this decode ordered after the
// writes of the one before.
std::expected<void, DecoderError> record_image_barriers(CommandBuffer& buffer,
                                                        const DecodingImages& images,
                                                        const DeviceFunctions& fn) {
    // Without a separate output, the copy out leaves the layer it read in the transfer source
    // layout. This brings the whole DPB image back to the layout that the decode needs before any
    // slot is read or written.
    TAVRO_TRY_VOID(buffer.transition_image_layout(
        *images.dpb->images[0], VK_PIPELINE_STAGE_2_VIDEO_DECODE_BIT_KHR,
        VK_ACCESS_2_VIDEO_DECODE_WRITE_BIT_KHR, VK_PIPELINE_STAGE_2_VIDEO_DECODE_BIT_KHR,
        VK_ACCESS_2_VIDEO_DECODE_READ_BIT_KHR | VK_ACCESS_2_VIDEO_DECODE_WRITE_BIT_KHR,
        VK_IMAGE_LAYOUT_VIDEO_DECODE_DPB_KHR, kAllLayers));
    // The one output image was likewise left as a transfer source by the previous copy, and here
    // becomes a decode destination again.
    if (images.output) {
        TAVRO_TRY_VOID(buffer.transition_image_layout(
            *images.output->images[0], VK_PIPELINE_STAGE_2_VIDEO_DECODE_BIT_KHR,
            VK_ACCESS_2_VIDEO_DECODE_WRITE_BIT_KHR, VK_PIPELINE_STAGE_2_VIDEO_DECODE_BIT_KHR,
            VK_ACCESS_2_VIDEO_DECODE_READ_BIT_KHR | VK_ACCESS_2_VIDEO_DECODE_WRITE_BIT_KHR,
            VK_IMAGE_LAYOUT_VIDEO_DECODE_DST_KHR, kAllLayers));
    }
    // A global memory barrier, tied to no image: the pictures written by earlier decodes have to
    // be visible to this one, which reads them as references, whether or not a layout changed
    // above.
    auto barrier = vk_init<VkMemoryBarrier2>(VK_STRUCTURE_TYPE_MEMORY_BARRIER_2);
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_VIDEO_DECODE_BIT_KHR;
    barrier.srcAccessMask = VK_ACCESS_2_VIDEO_DECODE_WRITE_BIT_KHR;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_VIDEO_DECODE_BIT_KHR;
    barrier.dstAccessMask =
        VK_ACCESS_2_VIDEO_DECODE_READ_BIT_KHR | VK_ACCESS_2_VIDEO_DECODE_WRITE_BIT_KHR;
    auto dep = vk_init<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &barrier;
    fn.vkCmdPipelineBarrier2(buffer.handle(), &dep);
    return {};
}

// Every DPB slot as the coding scope begins: active where occupied.
std::vector<VkVideoReferenceSlotInfoKHR> begin_slots_of(const DecodingImages& images) {
    // Must run before the new picture's setup slot is marked occupied: that slot then appears here
    // with index -1, which binds its image resource to the scope without claiming that it already
    // holds a picture. With 4 slots and occupied = 0b0101 the indices are 0, -1, 2, -1.
    std::vector<VkVideoReferenceSlotInfoKHR> begin_slots;
    for (std::uint32_t i = 0; i < images.slots; ++i) {
        auto slot =
            vk_init<VkVideoReferenceSlotInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR);
        slot.slotIndex = (images.occupied & (1u << i)) ? static_cast<std::int32_t>(i) : -1;
        // Points into images.dpb_resources, so the result is usable only as long as that vector is
        // neither resized nor replaced.
        slot.pPictureResource = &images.dpb_resources[i];
        begin_slots.push_back(slot);
    }
    return begin_slots;
}

// The reference slots of one decode; `slots` point into `dpb`, which points into `infos`
// (a move keeps the vectors' elements where they are).
struct ReferenceSlots {
    std::vector<StdVideoDecodeH264ReferenceInfo> infos;
    std::vector<VkVideoDecodeH264DpbSlotInfoKHR> dpb;
    std::vector<VkVideoReferenceSlotInfoKHR> slots;
};

// First list then second, each slot once; nothing when a reference is not in an occupied slot.
std::optional<ReferenceSlots> reference_slots(
    const DecodeInformation& info, const DecodingImages& images,
    const std::unordered_map<std::uint64_t, std::uint64_t>& references) {
    ReferenceSlots out;
    std::vector<std::uint32_t> ref_slots;
    // Adds one list and returns false at the first reference that cannot be resolved. An absent
    // list counts as one without references.
    auto add_refs = [&](const std::optional<std::vector<ReferencePictureInfo>>& list) -> bool {
        if (!list) return true;
        for (const auto& r : *list) {
            auto it = references.find(r.id);
            // The bound on the slot is tested before the shift: slots is at most 32, so the shift
            // stays below the width of the word.
            if (it == references.end() || it->second >= images.slots ||
                !(images.occupied & (1u << it->second)))
                return false;
            auto slot = static_cast<std::uint32_t>(it->second);
            // A picture may stand in both lists, but a slot may be given to the decode only once.
            // The first mention wins, and its info is the one that is used.
            if (std::find(ref_slots.begin(), ref_slots.end(), slot) != ref_slots.end()) continue;
            ref_slots.push_back(slot);
            out.infos.push_back(reference_info(r.long_term, r.non_existing, r.frame_num,
                                               r.pic_order_cnt_top, r.pic_order_cnt_bottom));
        }
        return true;
    };
    if (!add_refs(info.reference_list0) || !add_refs(info.reference_list1)) return std::nullopt;
    // The pointers are set only now, when infos has reached its final size: a push_back could move
    // its elements and leave pStdReferenceInfo dangling. For the same reason dpb and slots get
    // their full size before the loop.
    out.dpb.resize(ref_slots.size());
    out.slots.resize(ref_slots.size());
    for (std::size_t i = 0; i < ref_slots.size(); ++i) {
        out.dpb[i] = vk_init<VkVideoDecodeH264DpbSlotInfoKHR>(
            VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_DPB_SLOT_INFO_KHR);
        out.dpb[i].pStdReferenceInfo = &out.infos[i];
        out.slots[i] =
            vk_init<VkVideoReferenceSlotInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR);
        out.slots[i].pNext = &out.dpb[i];
        out.slots[i].slotIndex = static_cast<std::int32_t>(ref_slots[i]);
        out.slots[i].pPictureResource = &images.dpb_resources[ref_slots[i]];
    }
    return out;
}

// The coding scope of one picture: begin (reset at an IDR picture), the decode into the setup
// slot inside the status query, end.
void record_decode(CommandBuffer& buffer, const DeviceFunctions& fn, SessionResources& s,
                   const DecodeInformation& info, bool idr, SliceBuffer& slices,
                   std::uint32_t setup, const std::vector<VkVideoReferenceSlotInfoKHR>& begin_slots,
                   const ReferenceSlots& refs) {
    // The structures below are locals linked through pointers. That suffices because Vulkan reads
    // them while each command is being recorded, so they need to live only until this function
    // ends.
    const auto& images = s.images;
    const auto& own = info.picture;
    StdVideoDecodeH264ReferenceInfo setup_info =
        reference_info(own.long_term, own.non_existing, own.frame_num, own.pic_order_cnt_top,
                       own.pic_order_cnt_bottom);
    auto setup_dpb = vk_init<VkVideoDecodeH264DpbSlotInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_DPB_SLOT_INFO_KHR);
    setup_dpb.pStdReferenceInfo = &setup_info;
    auto setup_slot =
        vk_init<VkVideoReferenceSlotInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR);
    setup_slot.pNext = &setup_dpb;
    // Naming the setup slot makes the decode activate it: once this picture is decoded, the slot
    // holds it and later pictures may refer to it.
    setup_slot.slotIndex = static_cast<std::int32_t>(setup);
    setup_slot.pPictureResource = &images.dpb_resources[setup];

    auto begin = vk_init<VkVideoBeginCodingInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_BEGIN_CODING_INFO_KHR);
    begin.videoSession = s.session->handle();
    begin.videoSessionParameters = s.parameters.parameters()->handle();
    begin.referenceSlotCount = static_cast<std::uint32_t>(begin_slots.size());
    begin.pReferenceSlots = begin_slots.data();
    fn.vkCmdBeginVideoCodingKHR(buffer.handle(), &begin);
    // The reset puts the session in its initial state with no active slots, which agrees with
    // decode_picture having cleared the occupancy for an IDR picture. A new session needs a reset
    // before its first decode, and one made by recreate_session gets it here, as that happens only
    // at an IDR picture.
    if (idr) {
        auto control =
            vk_init<VkVideoCodingControlInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_CODING_CONTROL_INFO_KHR);
        control.flags = VK_VIDEO_CODING_CONTROL_RESET_BIT_KHR;
        fn.vkCmdControlVideoCodingKHR(buffer.handle(), &control);
    }

    StdVideoDecodeH264PictureInfo pic{};
    // Each picture is decoded into a DPB slot and entered in the reference map, so it is marked as
    // a reference whatever the stream goes on to do with it.
    pic.flags.is_reference = 1;
    pic.flags.IdrPicFlag = idr ? 1 : 0;
    pic.flags.is_intra = idr ? 1 : 0;
    pic.flags.field_pic_flag = info.header.field_pic ? 1 : 0;
    pic.seq_parameter_set_id = info.seq_parameter_set_id;
    pic.pic_parameter_set_id = info.pic_parameter_set_id;
    pic.frame_num = info.header.frame_num;
    // Only IDR pictures carry this id, so the others pass 0.
    pic.idr_pic_id = info.header.idr_pic_id.value_or(0);
    pic.PicOrderCnt[0] = info.pic_order_cnt_top;
    pic.PicOrderCnt[1] = info.pic_order_cnt_bottom;
    auto h264 = vk_init<VkVideoDecodeH264PictureInfoKHR>(
        VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_PICTURE_INFO_KHR);
    h264.pStdPictureInfo = &pic;
    // One offset per slice, counted from the start of the bitstream range, which begins at 0 in
    // the source buffer.
    h264.sliceCount = static_cast<std::uint32_t>(info.slice_offsets.size());
    h264.pSliceOffsets = info.slice_offsets.data();

    auto decode = vk_init<VkVideoDecodeInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_DECODE_INFO_KHR);
    decode.pNext = &h264;
    decode.srcBuffer = slices.bitstream.buffer().handle();
    decode.srcBufferOffset = 0;
    decode.srcBufferRange = slices.range;
    // The pointer is null only for a slot past the resources, and the caller has already checked
    // setup against images.slots. The target is the separate output where there is one, otherwise
    // the setup slot itself.
    decode.dstPictureResource = *images.target_picture_resource(setup);
    decode.pSetupReferenceSlot = &setup_slot;
    decode.referenceSlotCount = static_cast<std::uint32_t>(refs.slots.size());
    decode.pReferenceSlots = refs.slots.data();
    // The pool holds a single query, index 0, and is null when the queue family has no result
    // status queries. The query wraps only the decode command, so its status speaks for this
    // picture alone.
    if (s.query_pool) fn.vkCmdBeginQuery(buffer.handle(), s.query_pool->handle(), 0, 0);
    fn.vkCmdDecodeVideoKHR(buffer.handle(), &decode);
    if (s.query_pool) fn.vkCmdEndQuery(buffer.handle(), s.query_pool->handle(), 0);
    auto end = vk_init<VkVideoEndCodingInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_END_CODING_INFO_KHR);
    fn.vkCmdEndVideoCodingKHR(buffer.handle(), &end);
}

// What the copy out needs of a decoded picture, and what keeps its resources alive until then.
DecodeResult picture_result(const SessionResources& s, const DecodeInformation& info, bool idr,
                            const ParsedSps& sps, const Display& display, std::uint32_t setup,
                            SliceBuffer& slices, std::uint64_t value) {
    const auto& images = s.images;
    auto [image, layer] = images.target_image(setup);
    DecodeResult r;
    r.pts = info.pts;
    r.reorder_depth = s.current.reorder_depth;
    r.pic_order_cnt = info.pic_order_cnt_top;
    r.is_idr = idr;
    r.range = range_of(sps);
    r.color_space = space_of(sps);
    r.image = std::move(image);
    r.layer = layer;
    r.width = display.width;
    r.height = display.height;
    r.crop_origin = display.origin;
    // The buffer leaves slices here and is not given back yet, because the GPU may still be
    // reading it. The output step gives it back after it has waited for its copy.
    r.bitstream.emplace(std::move(slices.bitstream));
    r.session = s.session;
    r.parameters = s.parameters.parameters();
    r.dpb = images.dpb;
    r.output = images.output;
    r.query_pool = s.query_pool;
    r.value = value;
    return r;
}

}  // namespace

// ---- bitstream buffers

std::expected<BitstreamBufferPool::PooledBuffer, VkResult> BitstreamBufferPool::take(
    VkDeviceSize size) {
    // The lock covers only the removal from the idle list; a new buffer is allocated without it,
    // so a slow allocation does not hold up others who use the pool.
    std::optional<Buffer> buffer;
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            buffer.emplace(std::move(idle_.back()));
            idle_.pop_back();
        }
    }
    VkDeviceSize capacity = kFirstSize;
    if (buffer) {
        // The handle refers to the pool weakly, so a buffer still in use does not keep alive a
        // pool that was replaced after a change of profile.
        if (buffer->size() >= size) return PooledBuffer(std::move(*buffer), weak_from_this());
        // An idle buffer that is too small is given up and replaced by one of at least twice its
        // size, so growing streams reallocate rarely. From 1000 bytes, a request for 1500 makes
        // 2000 and a request for 5000 makes 5000.
        capacity = std::max<VkDeviceSize>(2 * buffer->size(), size);
        buffer.reset();
    } else {
        // With nothing idle, requests up to kFirstSize get exactly that size, and larger ones at
        // least twice as much.
        capacity = std::max(capacity, size);
        if (size > kFirstSize) capacity = std::max<VkDeviceSize>(2 * kFirstSize, size);
    }
    // Video buffers are created for a given profile list, so the buffers of one pool fit only that
    // profile. This is why recreate_session makes a new pool when the profile changes.
    TAVRO_TRY(auto made,
              Buffer::new_(allocator_, BufferKind::BitstreamInput, capacity, &profile_->list()));
    return PooledBuffer(std::move(made), weak_from_this());
}

std::size_t BitstreamBufferPool::idle_count() {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

// May be called again without effect, since the first call leaves the handle empty. If the pool is
// gone, the buffer is simply destroyed. The lock is declared after the shared pointer and so is
// released first, even if this was the last reference to the pool.
void BitstreamBufferPool::PooledBuffer::give_back() && {
    if (!buffer_) return;
    if (auto pool = pool_.lock()) {
        std::lock_guard lock(pool->mutex_);
        pool->idle_.push_back(std::move(*buffer_));
    }
    buffer_.reset();
}

// ---- decoding images

const VkVideoPictureResourceInfoKHR* DecodingImages::target_picture_resource(
    std::uint32_t slot) const {
    if (slot >= dpb_resources.size()) return nullptr;
    // One output image serves every slot. Each decode overwrites it, so a picture has to be copied
    // out before the next one is decoded; decode_each keeps that order.
    if (output) return &output_resource;
    return &dpb_resources[slot];
}

std::pair<std::shared_ptr<Image>, std::uint32_t> DecodingImages::target_image(
    std::uint32_t slot) const {
    // The separate output has just layer 0; otherwise the picture lies in the DPB image, in the
    // layer numbered like its slot.
    if (output) return {output->images[0], 0};
    return {dpb->images[0], slot};
}

VkExtent3D DecodingImages::target_extent() const {
    return dpb->images[0]->extent();
}

// ---- the decoder context and the decoder object

std::expected<DecoderContext, DecoderError> decoder_context(
    std::shared_ptr<VulkanVideoDevice> device) {
    const auto& profiles = device->decode_profiles();
    // Needs decode profiles, H.264 among them, and a decode queue; if one of these is absent the
    // device cannot decode H.264 at all.
    if (!profiles || !profiles->h264 || device->decode_queues() == nullptr)
        return std::unexpected(DecoderError::of(DecoderError::Kind::VulkanDecoderUnsupported));
    const auto& h264 = *profiles->h264;
    // Takes the highest index that the device offers and falls back to the lower ones. The
    // capabilities found here set the limits for all later sessions of this decoder.
    for (int i : {2, 1, 0}) {
        if (h264[i]) {
            DecoderContext c;
            c.capabilities = *h264[i];
            c.decode_queues = device->decode_queues();
            // Moved last, because the queues are still read through device on the line before.
            c.device = std::move(device);
            return c;
        }
    }
    return std::unexpected(DecoderError::of(DecoderError::Kind::VulkanDecoderUnsupported));
}

std::expected<std::unique_ptr<VulkanDecoder>, DecoderError> VulkanDecoder::new_(
    DecoderContext context, DecoderUsage usage, SharingRecord sharing) {
    std::unique_ptr<VulkanDecoder> d(new VulkanDecoder());
    // A reference into context, which is why context is moved into the decoder only at the end,
    // after the last use of device.
    const auto& device = context.device;
    TAVRO_TRY(
        auto decode_pool,
        CommandPool::new_(device, static_cast<std::uint32_t>(context.decode_queues->family_index)));
    TAVRO_TRY(auto transfer_pool, CommandPool::new_(device, sharing.transfer_family));
    TAVRO_TRY(auto sem, TimelineSemaphore::new_(device->device(), "decoder semaphore"));
    d->decode_pool_ = decode_pool;
    d->transfer_pool_ = transfer_pool;
    // One tracker is shared by the decode and the transfer submissions, so both follow a single
    // timeline and waiting for its last value covers the two. Its layout registry is the one that
    // every image of the decoder is made with.
    d->tracker_ = std::make_unique<SubmissionTracker>(SubmissionTracker{
        std::nullopt, 0, kNothingOutstanding, std::move(sem), 1, d->decode_pool_, d->transfer_pool_,
        std::make_shared<ImageLayoutRegistry>(), device->device()});
    d->usage_ = vk_init<VkVideoDecodeUsageInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_DECODE_USAGE_INFO_KHR);
    d->usage_.videoUsageHints = decode_usage_hints(usage);
    d->sharing_ = sharing;
    d->context_ = std::move(context);
    return d;
}

// tracker_ is null when new_ failed before making it, so it is tested first. The session then goes
// before the tracker, whose registry its images were made with, and the tracker goes before the
// command pools that it also holds.
VulkanDecoder::~VulkanDecoder() {
    // Nothing the GPU may still use goes before the last submitted value is reached.
    if (tracker_ && tracker_->last_submitted_kind != kNothingOutstanding)
        (void)tracker_->wait_for(tracker_->last_submitted_value);
    session_.reset();
    tracker_.reset();
    decode_pool_.reset();
    transfer_pool_.reset();
}

// A null pointer is a success here: it means that the queue family has no result status queries,
// and the callers then skip the query commands and the status check. Only a failed creation is an
// error.
std::expected<std::shared_ptr<QueryPool>, DecoderError> VulkanDecoder::new_query_pool(
    const DecodeProfile& profile) {
    const auto& family = context_.decode_queues->queues.front();
    if (!family.query_result_status.queryResultStatusSupport) return nullptr;
    const auto& logical = context_.device->device();
    // A status query used inside a coding scope must be created with the profile of that session,
    // chained through pNext. A pool therefore belongs to one profile and is made anew when the
    // profile changes.
    VkVideoProfileInfoKHR chained = profile.profile->info();
    auto info = vk_init<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
    info.pNext = &chained;
    info.queryType = VK_QUERY_TYPE_RESULT_STATUS_ONLY_KHR;
    info.queryCount = 1;
    VkQueryPool pool = VK_NULL_HANDLE;
    VkResult r = logical->fn().vkCreateQueryPool(logical->device(), &info, nullptr, &pool);
    if (r != VK_SUCCESS) return std::unexpected(DecoderError(r));
    return std::make_shared<QueryPool>(logical, pool);
}

std::expected<std::shared_ptr<VideoSession>, DecoderError> VulkanDecoder::new_session(
    const SessionRequirements& r) {
    TAVRO_TRY(auto s,
              VideoSession::new_(context_.device->allocator(), context_.device->device(),
                                 static_cast<std::uint32_t>(context_.decode_queues->family_index),
                                 *r.profile.profile, {r.width, r.height}, r.max_dpb_slots,
                                 r.max_active_references, 0,
                                 &context_.capabilities.video_capabilities.std_header_version));
    // Shared, because each DecodeResult also holds the session that its picture was decoded with.
    return std::shared_ptr<VideoSession>(std::move(s));
}

std::expected<DecodingImages, DecoderError> VulkanDecoder::new_decoding_images(
    const DecodeProfile& profile, std::uint32_t width, std::uint32_t height, std::uint32_t slots,
    CommandBuffer buffer) {
    // 1: checked before any image is made.
    if (slots > 32) return std::unexpected(dpb_error(VulkanCommonError::Kind::DpbTooLong, slots));
    const auto& caps = context_.capabilities;
    // A separate output is made only when the device demands distinct images and also names a
    // format for them. Otherwise the DPB image serves as reference store and decode target in one.
    bool separate = caps.dpb_and_output == DpbAndOutput::Distinct && caps.output_format;
    std::uint32_t transfer = sharing_.transfer_family;
    auto decode = static_cast<std::uint32_t>(context_.decode_queues->family_index);

    // 2-3: the DPB.
    PictureImagesRequest dpb;
    dpb.format = caps.dpb_format;
    // The extra flags and usages are meant for the image that gets copied out, so they go to the
    // DPB only when it plays that part; otherwise they go to the output image below.
    if (!separate) {
        dpb.format.imageCreateFlags |= sharing_.extra_create_flags;
        dpb.format.imageUsageFlags |= sharing_.extra_usage;
    }
    VkImageUsageFlags wanted =
        separate
            ? VK_IMAGE_USAGE_VIDEO_DECODE_DPB_BIT_KHR
            : (VK_IMAGE_USAGE_VIDEO_DECODE_DPB_BIT_KHR | VK_IMAGE_USAGE_VIDEO_DECODE_DST_BIT_KHR |
               VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    // Storage and transfer use are wishes: what the format does not allow is masked away, since
    // asking for it would make the image creation invalid.
    dpb.usage = wanted & dpb.format.imageUsageFlags;
    dpb.width = width;
    dpb.height = height;
    dpb.separate = false;
    dpb.profile = &profile.profile->info();
    dpb.slots = slots;
    // The transfer queue reads whichever image holds the result. When it belongs to another
    // family, that image is shared between the two; a DPB beside a separate output is used by the
    // decode queue alone and needs no sharing.
    if (!separate && transfer != decode) dpb.queue_families = std::pair{transfer, decode};
    dpb.target_layout = VK_IMAGE_LAYOUT_VIDEO_DECODE_DPB_KHR;
    TAVRO_TRY(auto made, create_picture_images(*context_.device, buffer, tracker_->registry, dpb));
    DecodingImages images;
    images.dpb_resources = std::move(made.first);
    images.dpb = std::move(made.second);
    images.slots = slots;

    // 4: the separate output image.
    if (separate) {
        PictureImagesRequest out;
        out.format = *caps.output_format;
        out.format.imageCreateFlags |= sharing_.extra_create_flags;
        out.format.imageUsageFlags |= sharing_.extra_usage;
        out.usage = (VK_IMAGE_USAGE_VIDEO_DECODE_DST_BIT_KHR | VK_IMAGE_USAGE_STORAGE_BIT |
                     VK_IMAGE_USAGE_TRANSFER_SRC_BIT) &
                    out.format.imageUsageFlags;
        out.width = width;
        out.height = height;
        out.profile = &profile.profile->info();
        // A single layer is enough, as only the current picture passes through the output while
        // the references stay in the DPB.
        out.slots = 1;
        if (transfer != decode) out.queue_families = std::pair{transfer, decode};
        out.target_layout = VK_IMAGE_LAYOUT_VIDEO_DECODE_DST_KHR;
        TAVRO_TRY(auto o, create_picture_images(*context_.device, buffer, tracker_->registry, out));
        images.output_resource = o.first[0];
        images.output = std::move(o.second);
    }

    // 5
    TAVRO_TRY(auto ended, std::move(buffer).end());
    // Submits the layout transitions recorded while the images were made, and does not wait for
    // them. A caller that drops these images on a later error has to wait first, as first_sps
    // does.
    TAVRO_TRY_VOID(submit(*context_.decode_queues, std::move(ended), *tracker_, 0));
    images.occupied = 0;
    return images;
}

// ---- parameter sets

std::expected<void, DecoderError> VulkanDecoder::first_sps(const ParsedSps& sps) {
    // Makes the whole session from the first SPS. Everything is built in locals, and session_ is
    // filled only at the end, so a failure leaves the decoder without a session and the next SPS
    // starts over.
    TAVRO_TRY(auto buffer, decode_pool_->begin_buffer());
    TAVRO_TRY(auto profile, h264_profile_from_sps(sps, usage_));
    TAVRO_TRY(auto device_level, level_idc_of_std(context_.capabilities.codec.max_level_idc));
    // Compared as level_idc numbers, after the device's own level has been converted to the same
    // scale.
    if (sps.level_idc > device_level)
        return std::unexpected(DecoderError::invalid(
            fmt::format("stream has level_idc = {}, while the GPU can decode at most {}",
                        sps.level_idc, device_level)));
    TAVRO_TRY(auto reorder, max_dec_frame_buffering(sps));
    TAVRO_TRY_VOID(check_limits(sps, context_.capabilities.video_capabilities));
    // In order: profile, coded width and height, reorder depth, DPB slots (references plus one),
    // active references, level.
    SessionRequirements req{profile,      sps.coded_width(),          sps.coded_height(),
                            reorder,      sps.max_num_ref_frames + 1, sps.max_num_ref_frames,
                            sps.level_idc};
    TAVRO_TRY(auto session, new_session(req));
    TAVRO_TRY(auto parameters, SessionParameters::new_(context_.device, session->handle()));
    TAVRO_TRY_VOID(parameters.put_sps(sps));
    TAVRO_TRY(auto images, new_decoding_images(req.profile, req.width, req.height,
                                               req.max_dpb_slots, std::move(buffer)));
    auto query = new_query_pool(req.profile);
    if (!query) {
        // The DPB's set-up may still run: it ends before its images go.
        (void)tracker_->wait_for(tracker_->last_submitted_value);
        return std::unexpected(query.error());
    }
    // Reads req.profile, so it has to come before req is moved into the session resources below.
    auto pool =
        std::make_shared<BitstreamBufferPool>(context_.device->allocator(), req.profile.profile);
    std::unordered_map<std::uint8_t, ParsedSps> raw{{sps.seq_parameter_set_id, sps}};
    // The last field is the pending requirements, empty because the session was made exactly for
    // this SPS.
    session_.emplace(SessionResources{std::move(images), std::move(session), std::move(req),
                                      std::move(parameters), std::move(raw), std::move(pool),
                                      std::move(*query), std::nullopt});
    return {};
}

// After the first SPS nothing is rebuilt here: the needs are merged into pending, and the next IDR
// picture applies them. Pictures that come before it go on using the present session.
std::expected<void, DecoderError> VulkanDecoder::handle_sps(const ParsedSps& sps) {
    if (!session_) return first_sps(sps);
    auto& s = *session_;
    TAVRO_TRY(auto reorder, max_dec_frame_buffering(sps));
    TAVRO_TRY(auto profile, h264_profile_from_sps(sps, usage_));
    TAVRO_TRY_VOID(check_limits(sps, context_.capabilities.video_capabilities));
    // Starts from what is already pending, so several SPSs ahead of one IDR picture add up. With a
    // session of 1280x720, an SPS of 1920x1088 followed by one of 640x480 leaves 1920x1088
    // pending.
    SessionRequirements p = s.pending ? *s.pending : s.current;
    if (profile.std_profile_idc >= p.profile.std_profile_idc) p.profile = profile;
    p.width = std::max(p.width, sps.coded_width());
    p.height = std::max(p.height, sps.coded_height());
    // Slots and active references grow together, so the slots stay one more than the references;
    // recreate_session relies on this when it compares only the slots.
    p.max_dpb_slots = std::max(p.max_dpb_slots, sps.max_num_ref_frames + 1);
    p.max_active_references = std::max(p.max_active_references, sps.max_num_ref_frames);
    p.level_idc = std::max(p.level_idc, sps.level_idc);
    // Unlike the sizes, this is not a maximum: the reorder depth follows the latest SPS and may
    // become smaller again.
    p.reorder_depth = reorder;
    s.pending = p;
    TAVRO_TRY_VOID(s.parameters.put_sps(sps));
    // Replaces an SPS with the same id. Pictures of the running sequence keep decoding with the
    // copy in active_sps_; see picture_sps.
    s.raw_sps.insert_or_assign(sps.seq_parameter_set_id, sps);
    return {};
}

std::expected<void, DecoderError> VulkanDecoder::handle_pps(const ParsedPps& pps) {
    // The parameter sets live in an object tied to the session, so a PPS that comes before the
    // first SPS has nowhere to go.
    if (!session_) return std::unexpected(DecoderError::of(DecoderError::Kind::NoSession));
    return session_->parameters.put_pps(pps);
}

// Applies pending requirements at an IDR picture; either everything new is adopted or the
// session stays as it was with its requirements still pending.
std::expected<void, DecoderError> VulkanDecoder::recreate_session(CommandBuffer& buffer) {
    auto& s = *session_;
    if (!s.pending) return {};
    SessionRequirements p = *s.pending;
    const auto& c = s.current;
    // A session that is large enough is kept, even when the stream becomes smaller; only the
    // reorder depth is taken over. The command buffer is then left unused with the caller.
    if (c.width >= p.width && c.height >= p.height && c.max_dpb_slots >= p.max_dpb_slots &&
        c.profile.std_profile_idc >= p.profile.std_profile_idc) {
        s.current.reorder_depth = p.reorder_depth;
        s.pending.reset();
        return {};
    }
    TAVRO_TRY(auto device_level, level_idc_of_std(context_.capabilities.codec.max_level_idc));
    if (p.level_idc > device_level)
        return std::unexpected(DecoderError::invalid(
            fmt::format("stream has level_idc = {}, while the GPU can decode at most {}",
                        p.level_idc, device_level)));
    if (p.max_dpb_slots > 32)
        return std::unexpected(dpb_error(VulkanCommonError::Kind::DpbTooLong, p.max_dpb_slots));
    bool new_profile = p.profile.std_profile_idc != c.profile.std_profile_idc;
    // The new objects gather in locals so that an early error return leaves s untouched. Both
    // pools are carried over unless the profile changes, since they were created for one profile.
    std::shared_ptr<QueryPool> query = s.query_pool;
    std::shared_ptr<BitstreamBufferPool> pool = s.bitstream_pool;
    if (new_profile) {
        TAVRO_TRY(auto q, new_query_pool(p.profile));
        query = std::move(q);
        pool =
            std::make_shared<BitstreamBufferPool>(context_.device->allocator(), p.profile.profile);
    }
    TAVRO_TRY(auto session, new_session(p));
    TAVRO_TRY(auto parameters, s.parameters.make_for(session->handle()));
    // The last step that can fail. It consumes the command buffer and submits the new images'
    // transitions; from the next line on the new parts are merely moved into place.
    TAVRO_TRY(auto images, new_decoding_images(p.profile, p.width, p.height, p.max_dpb_slots,
                                               std::move(buffer)));
    s.query_pool = std::move(query);
    s.bitstream_pool = std::move(pool);
    // The old parameters go before the old session they belong to.
    s.parameters.adopt(session->handle(), std::move(parameters));
    s.session = std::move(session);
    s.images = std::move(images);
    s.current = std::move(p);
    s.pending.reset();
    return {};
}

std::expected<void, DecoderError> VulkanDecoder::handle_drop(
    const std::vector<std::uint64_t>& ids) {
    // Stops at the first unknown id; the ids before it in the list have been dropped by then and
    // stay dropped.
    for (std::uint64_t id : ids) {
        auto it = references_.find(id);
        if (it == references_.end())
            return std::unexpected(
                DecoderError::of(DecoderError::Kind::NonExistentReferenceRequested));
        std::uint64_t slot = it->second;
        references_.erase(it);
        // Dropping only clears the bit, so the slot becomes free for a later picture. For slot 3,
        // occupied = 0b1011 becomes 0b0011.
        if (session_) session_->images.occupied &= ~(1u << (slot % 32));
    }
    return {};
}

std::expected<std::optional<DecodeResult>, DecoderError> VulkanDecoder::process_instruction(
    const DecoderInstruction& instruction) {
    using Out = std::expected<std::optional<DecodeResult>, DecoderError>;
    // These two wrappers give all the branches of the visit one return type: parameter sets and
    // drops end in an empty optional, pictures in a filled one.
    auto nothing = [](std::expected<void, DecoderError> r) -> Out {
        TAVRO_TRY_VOID(r);
        return std::optional<DecodeResult>{};
    };
    auto picture = [](std::expected<DecodeResult, DecoderError> r) -> Out {
        TAVRO_TRY(auto result, std::move(r));
        return std::optional<DecodeResult>(std::move(result));
    };
    return std::visit(
        Overloaded{
            [&](const DecoderInstruction::Decode& i) {
                return picture(decode_picture(i.info, i.reference_id, false));
            },
            [&](const DecoderInstruction::Idr& i) {
                return picture(decode_picture(i.info, i.reference_id, true));
            },
            [&](const DecoderInstruction::Drop& i) { return nothing(handle_drop(i.ids)); },
            [&](const DecoderInstruction::Sps& i) { return nothing(handle_sps(i.sps)); },
            [&](const DecoderInstruction::Pps& i) { return nothing(handle_pps(i.pps)); },
        },
        instruction.value);
}

// ---- one picture

// The SPS a picture decodes with. A new SPS under the id in use takes effect at the next IDR
// picture only.
std::expected<ParsedSps, DecoderError> VulkanDecoder::picture_sps(const DecodeInformation& info,
                                                                  bool idr) const {
    if (!session_) return std::unexpected(DecoderError::of(DecoderError::Kind::NoSession));
    auto found = session_->raw_sps.find(info.seq_parameter_set_id);
    if (found == session_->raw_sps.end())
        return std::unexpected(
            DecoderError::invalid(fmt::format("Unknown SPS id {}", info.seq_parameter_set_id)));
    // handle_sps may already have replaced the stored SPS under this id, while the images still
    // have the extent set by the last IDR picture. Reading the new one in mid-sequence would give
    // a crop and size that do not belong to the pictures being decoded.
    if (!idr && active_sps_ && active_sps_->seq_parameter_set_id == info.seq_parameter_set_id)
        return *active_sps_;
    return found->second;
}

// An IDR picture adopts pending session requirements and sets the coded extent from its SPS,
// which becomes the active one.
std::expected<void, DecoderError> VulkanDecoder::start_coded_sequence(const ParsedSps& sps) {
    TAVRO_TRY(auto setup, decode_pool_->begin_buffer());
    // Has to come before the extents are read, because it may replace the images. If the present
    // session is large enough, the buffer begun above is never submitted.
    TAVRO_TRY_VOID(recreate_session(setup));
    auto& images = session_->images;
    VkExtent2D coded{sps.coded_width(), sps.coded_height()};
    VkExtent3D have = images.target_extent();
    VkExtent3D have_out = images.output ? images.output->images[0]->extent() : have;
    // Both images have to hold the coded picture, so the smaller side counts in each direction.
    VkExtent2D max{std::min(have.width, have_out.width), std::min(have.height, have_out.height)};
    if (coded.width > max.width || coded.height > max.height) {
        return std::unexpected(VulkanCommonError::reference_too_small(coded, max));
    }
    // The images may be larger than this sequence needs, so every resource is told the extent
    // really in use: with images of 1920x1088 and an SPS of 1280x720, it becomes 1280x720. It
    // stays so until the next IDR picture.
    for (auto& r : images.dpb_resources) r.codedExtent = coded;
    images.output_resource.codedExtent = coded;
    active_sps_ = sps;
    return {};
}

std::expected<DecodeResult, DecoderError> VulkanDecoder::decode_picture(
    const DecodeInformation& info, std::uint64_t reference_id, bool idr) {
    // Works in a fixed order: check the picture, adopt a new sequence if this is an IDR picture,
    // upload, record, submit. The slot and the reference entry are booked so that a failure while
    // recording or submitting leaves no half-registered picture.
    TAVRO_TRY(auto sps, picture_sps(info, idr));
    TAVRO_TRY(auto display, picture_display(sps, info));
    const auto& fn = context_.device->device()->fn();
    if (idr) {
        TAVRO_TRY_VOID(start_coded_sequence(sps));
    }
    auto& s = *session_;
    auto& images = s.images;
    TAVRO_TRY_VOID(check_inside(display, images.dpb_resources[0].codedExtent));

    TAVRO_TRY(
        auto slices,
        upload_slices(*s.bitstream_pool,
                      context_.capabilities.video_capabilities.min_bitstream_buffer_size_alignment,
                      info.slice_data));
    if (idr) {
        // An IDR picture refers to nothing earlier, so all slots become free at once. The ids from
        // before are forgotten as well, and a later Drop that names one of them fails as unknown.
        images.occupied = 0;
        references_.clear();
    }

    TAVRO_TRY(auto buffer, decode_pool_->begin_buffer());
    TAVRO_TRY_VOID(record_image_barriers(buffer, images, fn));
    // A query has to be reset before it is used again, and Vulkan allows the reset only outside a
    // video coding scope, so it is recorded before record_decode begins one.
    if (s.query_pool) fn.vkCmdResetQueryPool(buffer.handle(), s.query_pool->handle(), 0, 1);
    auto begin_slots = begin_slots_of(images);

    // The setup slot (taken here; given back if this picture fails).
    std::uint32_t setup = static_cast<std::uint32_t>(std::countr_zero(~images.occupied));
    if (setup >= images.slots)
        return std::unexpected(dpb_error(VulkanCommonError::Kind::NoFreeSlotsInDpb));
    images.occupied |= 1u << setup;
    auto give_back_slot = [&images, setup] { images.occupied &= ~(1u << setup); };

    // Resolved against the map before this picture is entered in it, so a picture cannot name
    // itself as a reference.
    auto refs = reference_slots(info, images, references_);
    if (!refs) {
        give_back_slot();
        return std::unexpected(DecoderError::of(DecoderError::Kind::NonExistentReferenceRequested));
    }
    record_decode(buffer, fn, s, info, idr, slices, setup, begin_slots, *refs);

    auto ended = std::move(buffer).end();
    if (!ended) {
        give_back_slot();
        return std::unexpected(DecoderError(ended.error()));
    }
    auto value = submit(*context_.decode_queues, std::move(*ended), *tracker_, 1);
    if (!value) {
        give_back_slot();
        return std::unexpected(DecoderError(value.error()));
    }
    // Entered only after a successful submission, so later pictures can refer only to ones that
    // were really handed to the GPU.
    references_.insert_or_assign(reference_id, setup);
    return picture_result(s, info, idr, sps, display, setup, slices, *value);
}

// ---- output

std::expected<void, DecoderError> VulkanDecoder::check_status(const DecodeResult& result) {
    // No pool means that the device reports no decode status, and the picture is then accepted
    // without one.
    if (!result.query_pool) return {};
    const auto& logical = *context_.device->device();
    std::int32_t status = 0;
    // Reads one signed status word. The wait flag blocks until it is available; a negative status
    // is a decode error, while a completed decode gives a positive one.
    VkResult r = logical.fn().vkGetQueryPoolResults(
        logical.device(), result.query_pool->handle(), 0, 1, sizeof status, &status, sizeof status,
        VK_QUERY_RESULT_WAIT_BIT | VK_QUERY_RESULT_WITH_STATUS_BIT_KHR);
    if (r != VK_SUCCESS) return std::unexpected(DecoderError::vk(r));
    if (status < 0)
        return std::unexpected(DecoderError::failed(static_cast<VkQueryResultStatusKHR>(status)));
    return {};
}

// Submits to the transfer queue and blocks until the copy is done. After it returns, the callers
// may read the downloaded bytes and hand the bitstream buffer back.
std::expected<void, DecoderError> VulkanDecoder::run_copy(CommandBuffer buffer) {
    TAVRO_TRY(auto ended, std::move(buffer).end());
    TAVRO_TRY(auto value, submit(context_.device->transfer_queue(), *context_.device->device(),
                                 std::move(ended), *tracker_, VK_PIPELINE_STAGE_2_COPY_BIT,
                                 VK_PIPELINE_STAGE_2_COPY_BIT, 2));
    TAVRO_TRY_VOID(tracker_->wait_for(value));
    return {};
}

// Runs the instructions strictly in order and has output copy each picture before the next
// instruction starts, as the next decode may overwrite the output image and resets the only query.
// At the first error the frames gathered so far are discarded, but the changes to the session and
// the references remain.
std::expected<std::vector<DecodedFrame>, DecoderError> VulkanDecoder::decode_each(
    const std::vector<DecoderInstruction>& instructions,
    const std::function<std::expected<DecodedFrame, DecoderError>(DecodeResult&)>& output) {
    std::vector<DecodedFrame> frames;
    // Whatever failed, no submitted work outlives the objects it uses.
    auto settle = [this] {
        if (tracker_->last_submitted_kind != kNothingOutstanding)
            (void)tracker_->wait_for(tracker_->last_submitted_value);
    };
    for (const auto& instruction : instructions) {
        auto got = process_instruction(instruction);
        if (!got) {
            settle();
            return std::unexpected(got.error());
        }
        // Parameter sets and drops succeed without producing a frame.
        if (!*got) continue;
        auto frame = output(**got);
        if (!frame) {
            settle();
            return std::unexpected(frame.error());
        }
        frames.push_back(std::move(*frame));
    }
    return frames;
}

std::expected<std::vector<DecodedFrame>, DecoderError> VulkanDecoder::decode_to_bytes(
    const std::vector<DecoderInstruction>& instructions) {
    return decode_each(
        instructions, [&](DecodeResult& r) -> std::expected<DecodedFrame, DecoderError> {
            const auto& logical = *context_.device->device();
            // 1-2
            TAVRO_TRY(auto buffer, transfer_pool_->begin_buffer());
            // The barrier names no source stage, so it does not itself wait for the decode; that
            // order has to come from the submission in run_copy. Only the picture's own layer
            // changes layout, and the other DPB slots keep theirs.
            TAVRO_TRY_VOID(buffer.transition_image_layout(
                *r.image, VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COPY_BIT,
                VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, r.layer, 1}));
            // 3
            VkDeviceSize size = VkDeviceSize{r.width} * r.height * 3 / 2;
            // Room for NV12: a full luma plane and half as much chroma, so 1920x1080 takes 1920 *
            // 1080 * 3 / 2 = 3110400 bytes. It is not a video buffer and therefore takes no
            // profile.
            TAVRO_TRY(auto download, Buffer::new_(context_.device->allocator(),
                                                  BufferKind::Download, size, nullptr));
            // 4: from the crop origin, luma then interleaved chroma.
            VkBufferImageCopy regions[2] = {};
            regions[0].imageSubresource = {VK_IMAGE_ASPECT_PLANE_0_BIT, 0, r.layer, 1};
            regions[0].imageOffset = {r.crop_origin.x, r.crop_origin.y, 0};
            regions[0].imageExtent = {r.width, r.height, 1};
            // Chroma follows directly after luma, as both planes are written without row padding.
            // For 1920x1080 it starts at byte 2073600 and holds 960 * 540 pairs of two bytes,
            // 1036800 in all, which fills the buffer exactly.
            regions[1].bufferOffset = VkDeviceSize{r.width} * r.height;
            regions[1].imageSubresource = {VK_IMAGE_ASPECT_PLANE_1_BIT, 0, r.layer, 1};
            // Plane 1 has half the resolution, so the origin is halved too. In 4:2:0 the crop
            // units are even, which makes this exact: a left crop of 2 units gives x = 4 in luma
            // and 2 in chroma.
            regions[1].imageOffset = {r.crop_origin.x / 2, r.crop_origin.y / 2, 0};
            regions[1].imageExtent = {r.width / 2, r.height / 2, 1};
            logical.fn().vkCmdCopyImageToBuffer(buffer.handle(), r.image->handle(),
                                                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                                download.handle(), 2, regions);
            // 5-6
            TAVRO_TRY_VOID(run_copy(std::move(buffer)));
            // 7-9
            TAVRO_TRY(auto bytes, download.read_bytes(0, size));
            // run_copy has waited, so the GPU no longer reads the slices. Giving the buffer back
            // before the status check means it is reused even when the decode turns out to have
            // failed.
            std::move(*r.bitstream).give_back();
            TAVRO_TRY_VOID(check_status(r));
            DecodedFrame f{r.pts,
                           r.reorder_depth,
                           r.pic_order_cnt,
                           r.is_idr,
                           r.range,
                           r.color_space,
                           NV12Bytes{std::move(bytes), r.width, r.height}};
            return f;
        });
}

std::expected<std::vector<DecodedFrame>, DecoderError> VulkanDecoder::decode_to_texture(
    const std::shared_ptr<gpu::Device>& gpu_device,
    const std::vector<DecoderInstruction>& instructions) {
    // The textures are made of images of this device: a layer device over another VkDevice
    // could not use them.
    if (!gpu_device || gpu_device->as_raw().raw_device() != context_.device->device()->device())
        return std::unexpected(
            DecoderError::invalid("the GPU device is not the one the video device was made on"));
    // The same path as decode_to_bytes, except that the copy goes into a new image for each frame,
    // so a texture stays unchanged when the decoder reuses its own images.
    return decode_each(
        instructions, [&](DecodeResult& r) -> std::expected<DecodedFrame, DecoderError> {
            const auto& logical = *context_.device->device();
            // 1: the image the texture is made of.
            std::uint32_t families[2] = {sharing_.transfer_family,
                                         gpu_device->as_raw().queue_family_index()};
            auto info = vk_init<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
            // Views of a single plane use a format other than that of the image, which Vulkan
            // permits only on images created as mutable.
            info.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
            info.imageType = VK_IMAGE_TYPE_2D;
            info.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
            // The image has the cropped size, so the texture needs no crop offset of its own.
            info.extent = {r.width, r.height, 1};
            info.mipLevels = 1;
            info.arrayLayers = 1;
            info.samples = VK_SAMPLE_COUNT_1_BIT;
            info.tiling = VK_IMAGE_TILING_OPTIMAL;
            info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                         VK_IMAGE_USAGE_SAMPLED_BIT;
            // Concurrent sharing requires at least two different families. If both queues are of
            // the same family, the default exclusive mode already serves them.
            if (families[0] != families[1]) {
                info.sharingMode = VK_SHARING_MODE_CONCURRENT;
                info.queueFamilyIndexCount = 2;
                info.pQueueFamilyIndices = families;
            }
            info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            TAVRO_TRY(auto image,
                      Image::new_(context_.device->allocator(), info, tracker_->registry));
            // 2
            TAVRO_TRY(auto buffer, transfer_pool_->begin_buffer());
            TAVRO_TRY_VOID(buffer.transition_image_layout(
                *r.image, VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COPY_BIT,
                VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, r.layer, 1}));
            // The new image starts out undefined, so there is nothing to preserve or wait for
            // before the copy writes to it.
            TAVRO_TRY_VOID(buffer.transition_image_layout(
                *image, VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COPY_BIT,
                VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}));
            // 3: from the crop origin.
            VkImageCopy regions[2] = {};
            regions[0].srcSubresource = {VK_IMAGE_ASPECT_PLANE_0_BIT, 0, r.layer, 1};
            // The crop applies to the source only; the destination offsets stay 0, so the visible
            // picture lands in the corner of the texture.
            regions[0].srcOffset = {r.crop_origin.x, r.crop_origin.y, 0};
            regions[0].dstSubresource = {VK_IMAGE_ASPECT_PLANE_0_BIT, 0, 0, 1};
            regions[0].extent = {r.width, r.height, 1};
            regions[1].srcSubresource = {VK_IMAGE_ASPECT_PLANE_1_BIT, 0, r.layer, 1};
            regions[1].srcOffset = {r.crop_origin.x / 2, r.crop_origin.y / 2, 0};
            regions[1].dstSubresource = {VK_IMAGE_ASPECT_PLANE_1_BIT, 0, 0, 1};
            regions[1].extent = {r.width / 2, r.height / 2, 1};
            logical.fn().vkCmdCopyImage(buffer.handle(), r.image->handle(),
                                        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image->handle(),
                                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 2, regions);
            // 4
            TAVRO_TRY_VOID(run_copy(std::move(buffer)));
            // 5: the layer owns the image from here; the texture keeps the last reference.
            std::shared_ptr<Image> keep = image;
            auto texture =
                gpu::Texture::from_raw(gpu_device, keep->handle(),
                                       {r.width, r.height, gpu::TextureFormat::Nv12,
                                        gpu::TextureUsage::CopySrc | gpu::TextureUsage::CopyDst |
                                            gpu::TextureUsage::TextureBinding},
                                       keep);
            // Has to name the layout in which the copy left the image, as the texture's next
            // transition would otherwise start from a wrong one.
            texture->layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
            // 6-7
            std::move(*r.bitstream).give_back();
            // Checked only after the wait, so returning early here releases a texture that the GPU
            // is no longer writing.
            TAVRO_TRY_VOID(check_status(r));
            DecodedFrame f{r.pts,   r.reorder_depth, r.pic_order_cnt,   r.is_idr,
                           r.range, r.color_space,   std::move(texture)};
            return f;
        });
}

// ---- the decoder objects and factories

std::expected<std::vector<DecodedFrame>, VideoDecoderError> BytesDecoderH264::decode(
    const std::vector<DecoderInstruction>& instructions) {
    auto r = decoder_->decode_to_bytes(instructions);
    if (!r) return std::unexpected(to_video_decoder_error(r.error()));
    return std::move(*r);
}

TextureDecoderH264::~TextureDecoderH264() {
    // The decoder goes first, while this object still holds its reference to the GPU device.
    decoder_.reset();
    gpu_device_.reset();
}

std::expected<std::vector<DecodedFrame>, VideoDecoderError> TextureDecoderH264::decode(
    const std::shared_ptr<gpu::Device>& gpu_device,
    const std::vector<DecoderInstruction>& instructions) {
    auto r = decoder_->decode_to_texture(gpu_device, instructions);
    if (!r) return std::unexpected(to_video_decoder_error(r.error()));
    return std::move(*r);
}

namespace {

std::expected<std::unique_ptr<VulkanDecoder>, DecoderError> make_decoder(
    std::shared_ptr<VulkanVideoDevice> device, DecoderUsage usage) {
    // Read before device is moved into the context on the next line. The two zeros passed below
    // mean that the images get no extra create flags or usages.
    auto transfer = static_cast<std::uint32_t>(device->transfer_queue().family_index);
    TAVRO_TRY(auto context, decoder_context(std::move(device)));
    return VulkanDecoder::new_(std::move(context), usage, SharingRecord{transfer, 0, 0});
}

}  // namespace

std::expected<std::unique_ptr<BytesDecoder>, VideoDecoderError> create_bytes_decoder(
    std::shared_ptr<VulkanVideoDevice> device, std::uint8_t option, DecoderUsage usage) {
    auto d = make_decoder(std::move(device), usage);
    if (!d) return std::unexpected(to_video_decoder_error(d.error()));
    DecoderStreamState state;
    state.option = option;
    return std::unique_ptr<BytesDecoder>(
        std::make_unique<BytesDecoderH264>(std::move(state), std::move(*d)));
}

std::expected<std::unique_ptr<TextureDecoder>, VideoDecoderError> create_texture_decoder(
    std::shared_ptr<VulkanVideoDevice> device, std::shared_ptr<gpu::Device> gpu_device,
    std::uint8_t option, DecoderUsage usage) {
    auto d = make_decoder(std::move(device), usage);
    if (!d) {
        gpu_device.reset();
        return std::unexpected(to_video_decoder_error(d.error()));
    }
    DecoderStreamState state;
    state.option = option;
    return std::unique_ptr<TextureDecoder>(std::make_unique<TextureDecoderH264>(
        std::move(state), std::move(gpu_device), std::move(*d)));
}

std::expected<std::unique_ptr<BytesDecoder>, VideoDecoderError>
VulkanVideoDevice::create_bytes_decoder(std::shared_ptr<VulkanDevice> self, std::uint8_t option,
                                        DecoderUsage usage) {
    // The qualifier is needed: inside the class the plain name would find this member function
    // instead of the free factory.
    return gpu_video::create_bytes_decoder(share_of(std::move(self)), option, usage);
}

std::expected<std::unique_ptr<TextureDecoder>, VideoDecoderError>
VulkanVideoDevice::create_texture_decoder(std::shared_ptr<TextureVideoDevice> self,
                                          std::shared_ptr<gpu::Device> gpu_device,
                                          std::uint8_t option, DecoderUsage usage) {
    return gpu_video::create_texture_decoder(share_of(std::move(self)), std::move(gpu_device),
                                             option, usage);
}

}  // namespace tavro::gpu_video

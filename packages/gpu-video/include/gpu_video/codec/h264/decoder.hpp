/*
 * Declares the path from parsed H.264 instructions to finished frames. A bytes or texture front
 * object owns one VulkanDecoder, which takes parameter sets, pictures and reference drops in
 * stream order, and its state carries over from one call to the next. Parameter sets are converted
 * to the Vulkan Std structures and held in SessionParameters, while images, session and pools sit
 * together in SessionResources. A decoded picture first comes back as a DecodeResult that shares
 * ownership of the objects its GPU work uses. It has to stay alive until its tracker value is
 * reached; the copy out to bytes or texture follows.
 */
#pragma once
// The H.264 decoder on the Vulkan Video decode queue: the instructions it takes (parameter
// sets, pictures, dropped references), the session and its parameters, the decoded picture
// buffer, the decode of one picture and the copy of the result out as NV12 bytes or texture.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "gpu/resources.hpp"
#include "gpu_video/device.hpp"
#include "gpu_video/encoder_parameters.hpp"
#include "gpu_video/wrappers/command.hpp"
#include "gpu_video/wrappers/mem.hpp"
#include "gpu_video/wrappers/video.hpp"

namespace tavro::gpu_video {

// ---- parsed parameter sets

enum class ChromaFormat { Monochrome, YUV420, YUV422, YUV444, Invalid };

struct ChromaFormatIdc {
    ChromaFormat format = ChromaFormat::YUV420;
    std::uint32_t raw = 1;  // the chroma_format_idc of Invalid
    // "Monochrome", "YUV420", "YUV422", "YUV444" or "Invalid(n)"
    std::string text() const;
};

// Keeps two cases apart that both come without values: a list that is absent follows H.264's
// fall-back rule, while one marked as default takes the standard's default table.
struct ScalingList {
    enum class Kind { NotPresent, UseDefault, Explicit };
    Kind kind = Kind::NotPresent;
    std::vector<std::uint8_t> values;  // 16 or 64 for Explicit
};

struct ScalingMatrix {
    std::vector<ScalingList> lists_4x4;
    std::vector<ScalingList> lists_8x8;  // empty in a PPS without 8x8 lists
};

// The type decides which of the other fields count: 0 uses the lsb size, 1 uses the delta flag,
// the offsets and the list, and 2 uses none of them, since the order then follows frame_num.
struct PicOrderCount {
    std::uint8_t type = 0;
    // The order count's low part wraps at 2^(value + 4), so 0 gives 16 and 4 gives 256.
    std::uint8_t log2_max_pic_order_cnt_lsb_minus4 = 0;  // type 0
    bool delta_pic_order_always_zero_flag = false;       // type 1
    std::int32_t offset_for_non_ref_pic = 0;
    std::int32_t offset_for_top_to_bottom_field = 0;
    std::vector<std::int32_t> offset_for_ref_frame;
};

// In H.264 these count crop units, not luma samples. For 4:2:0 frames without field coding a unit
// is 2 samples, so bottom = 4 cuts 8 rows and turns a coded height of 1088 into 1080.
struct FrameCropping {
    std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
};

// Code 2 means "unspecified" in all three H.264 tables, so a default record claims nothing about
// the colours.
struct ColourDescription {
    std::uint8_t colour_primaries = 2;
    std::uint8_t transfer_characteristics = 2;
    std::uint8_t matrix_coefficients = 2;
};

struct VideoSignalType {
    bool video_full_range_flag = false;
    std::optional<ColourDescription> colour_description;
};

// An unset member means the stream didn't state it, which differs from a stated 0:
// max_dec_frame_buffering = 0 says that no frame buffering is needed.
struct VuiParameters {
    std::optional<VideoSignalType> video_signal_type;
    std::optional<std::uint32_t> max_dec_frame_buffering;  // from the bitstream restriction
};

// Holds the syntax elements as coded, so the "minus" fields still need their constant added. The
// methods at the end derive the sizes, and code that needs a size should go through them.
struct ParsedSps {
    std::uint8_t profile_idc = 0;
    std::uint8_t constraint_flags = 0;  // constraint_set0_flag is bit 7
    std::uint8_t level_idc = 0;
    std::uint8_t seq_parameter_set_id = 0;
    ChromaFormatIdc chroma_format{};
    bool separate_colour_plane_flag = false;
    std::uint8_t bit_depth_luma_minus8 = 0;
    std::uint8_t bit_depth_chroma_minus8 = 0;
    bool qpprime_y_zero_transform_bypass_flag = false;
    std::optional<ScalingMatrix> scaling_matrix;
    // frame_num wraps at 2^(value + 4), so the default 0 gives a cycle of 16.
    std::uint8_t log2_max_frame_num_minus4 = 0;
    PicOrderCount pic_order_cnt{};
    std::uint32_t max_num_ref_frames = 0;
    bool gaps_in_frame_num_value_allowed_flag = false;
    std::uint32_t pic_width_in_mbs_minus1 = 0;
    // A map unit is one macroblock row of a frame when frame_mbs_only_flag is set, otherwise a row
    // of a field or a pair of frame rows. It isn't a frame height by itself.
    std::uint32_t pic_height_in_map_units_minus1 = 0;
    bool frame_mbs_only_flag = true;
    bool mb_adaptive_frame_field_flag = false;  // fields only
    bool direct_8x8_inference_flag = false;
    std::optional<FrameCropping> frame_cropping;
    std::optional<VuiParameters> vui;

    std::uint32_t pic_width_in_mbs() const { return pic_width_in_mbs_minus1 + 1; }
    // Doubles the count when fields are possible. For 1080-line video both forms reach 68 rows: 67
    // + 1 = 68 with frames only, and (33 + 1) x 2 = 68 otherwise.
    std::uint32_t frame_height_in_mbs() const {
        return (pic_height_in_map_units_minus1 + 1) * (frame_mbs_only_flag ? 1 : 2);
    }
    // The size before cropping, a multiple of 16: 119 + 1 = 120 macroblocks give 1920 samples, and
    // 68 rows give 1088. Visible sizes also need frame_cropping.
    std::uint32_t coded_width() const { return 16 * pic_width_in_mbs(); }
    std::uint32_t coded_height() const { return 16 * frame_height_in_mbs(); }
    // With set0 at bit 7 the flags run downwards, so set3 is bit 4, mask 0x10.
    bool constraint_set3_flag() const { return (constraint_flags & 0x10) != 0; }
};

// The optional tail of a PPS. Its absence is not the same as these defaults: H.264 then infers the
// second chroma offset from chroma_qp_index_offset. With chroma_qp_index_offset = 3 and no tail,
// the second offset is 3, not 0.
struct PpsExtension {
    bool transform_8x8_mode_flag = false;
    std::optional<ScalingMatrix> scaling_matrix;
    std::int32_t second_chroma_qp_index_offset = 0;
};

struct ParsedPps {
    std::uint8_t pic_parameter_set_id = 0;
    std::uint8_t seq_parameter_set_id = 0;
    bool entropy_coding_mode_flag = false;
    bool bottom_field_pic_order_in_frame_present_flag = false;
    // Stored minus one, so 0 stands for one active reference. A slice header may override the
    // default.
    std::uint32_t num_ref_idx_l0_default_active_minus1 = 0;
    std::uint32_t num_ref_idx_l1_default_active_minus1 = 0;
    bool weighted_pred_flag = false;
    std::uint8_t weighted_bipred_idc = 0;
    // An offset from 26: a value of -4 starts the slice QP at 22, before the slice's own delta.
    std::int32_t pic_init_qp_minus26 = 0;
    std::int32_t pic_init_qs_minus26 = 0;
    std::int32_t chroma_qp_index_offset = 0;
    bool deblocking_filter_control_present_flag = false;
    bool constrained_intra_pred_flag = false;
    bool redundant_pic_cnt_present_flag = false;
    std::optional<PpsExtension> extension;
};

// ---- pictures and instructions

struct ReferencePictureInfo {
    bool long_term = false;
    // A 64-bit id like reference_id in Decode and Idr and the ids in Drop, so instructions name
    // references without knowing DPB slots.
    std::uint64_t id = 0;
    // Top and bottom are kept apart because the two fields of a frame can have different order
    // counts; the frame's own count is the smaller of the two.
    std::int32_t pic_order_cnt_top = 0;
    std::int32_t pic_order_cnt_bottom = 0;
    std::uint16_t frame_num = 0;
    // Marks a frame that H.264 infers to fill a gap in frame_num. It takes a place among the
    // references but has no coded picture behind it.
    bool non_existing = false;
};

struct SliceHeaderInfo {
    bool field_pic = false;
    std::uint16_t frame_num = 0;
    // H.264 codes this in the slice headers of IDR pictures and not in others, hence the optional.
    std::optional<std::uint16_t> idr_pic_id;
};

// What the picture will state about itself once later pictures refer to it: the fields of
// ReferencePictureInfo without the id, which travels beside it as the instruction's reference_id.
struct OwnReferenceInfo {
    std::int32_t pic_order_cnt_top = 0;
    std::int32_t pic_order_cnt_bottom = 0;
    std::uint16_t frame_num = 0;
    bool long_term = false;
    bool non_existing = false;
};

// One whole picture, with all its slices in one byte array, so that it can be decoded by a single
// submission.
struct DecodeInformation {
    std::optional<std::uint64_t> pts;
    std::vector<std::uint8_t> slice_data;
    // Start positions of the slices, in bytes. Vulkan takes such a list together with the buffer,
    // so the two must stay in step when slice_data changes.
    std::vector<std::uint32_t> slice_offsets;
    std::optional<std::vector<ReferencePictureInfo>> reference_list0;
    std::optional<std::vector<ReferencePictureInfo>> reference_list1;
    SliceHeaderInfo header{};
    // Kept beside the counts in picture because the two can differ in H.264: memory management
    // operation 5 changes a picture's order counts after it has been decoded.
    std::int32_t pic_order_cnt_top = 0;
    std::int32_t pic_order_cnt_bottom = 0;
    OwnReferenceInfo picture{};
    std::uint8_t seq_parameter_set_id = 0;
    std::uint8_t pic_parameter_set_id = 0;
};

// Order matters between instructions: a parameter set must come before the pictures that use it,
// and a reference has to be decoded before a later picture names it.
struct DecoderInstruction {
    struct Decode {
        DecodeInformation info;
        std::uint64_t reference_id = 0;
    };
    // Same fields as Decode; the variant's alternative itself tells an IDR picture apart. Such a
    // picture starts a new coded sequence and refers to no earlier picture.
    struct Idr {
        DecodeInformation info;
        std::uint64_t reference_id = 0;
    };
    struct Drop {
        std::vector<std::uint64_t> ids;
    };
    struct Sps {
        ParsedSps sps;
    };
    struct Pps {
        ParsedPps pps;
    };
    // Decode comes first, so a default-constructed instruction is an empty Decode and not a
    // harmless blank.
    std::variant<Decode, Idr, Drop, Sps, Pps> value;
};

enum class DecoderUsage : std::uint8_t { Default, Transcoding, Offline, Streaming };
// A mapping is needed because the enumerators aren't Vulkan's flag bits: Streaming is 3 here,
// while the Vulkan bit is 4. A plain cast would give transcoding plus offline.
VkVideoDecodeUsageFlagsKHR decode_usage_hints(DecoderUsage usage);

// The size is width x height x 3 / 2 for even sizes: 1920 x 1080 takes 2,073,600 luma bytes and
// 1,036,800 chroma bytes, 3,110,400 in all.
struct NV12Bytes {
    std::vector<std::uint8_t> data;  // width x height luma, then width/2 x height/2 CbCr pairs
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct DecodedFrame {
    std::optional<std::uint64_t> pts;
    // Frames come out in decode order, so whoever displays them needs this depth and pic_order_cnt
    // to sort them. Order counts start over at an IDR picture and are comparable only within one
    // coded sequence.
    std::uint64_t reorder_depth = 0;
    std::int32_t pic_order_cnt = 0;
    bool is_idr = false;
    ColorRange range = ColorRange::Limited;
    ColorSpace color_space = ColorSpace::Unspecified;
    std::variant<NV12Bytes, std::shared_ptr<gpu::Texture>> content;
};

// ---- conversions of the parameter sets

struct ConvertedSps {
    // Use get() instead of this member when passing the set to Vulkan, since get() supplies the
    // pointers. What it returns borrows the arrays below and is valid only while this record lives
    // and they stay unchanged.
    StdVideoH264SequenceParameterSet sps{};
    std::vector<std::int32_t> offset_for_ref_frame;
    std::unique_ptr<StdVideoH264ScalingLists> scaling_lists;
    // The structure with its pointers aimed at this record's arrays.
    StdVideoH264SequenceParameterSet get() const;
};

struct ConvertedPps {
    // As with the SPS, the pointer to the scaling lists is supplied by get() and borrows from this
    // record, which has to outlive the use.
    StdVideoH264PictureParameterSet pps{};
    std::unique_ptr<StdVideoH264ScalingLists> scaling_lists;
    StdVideoH264PictureParameterSet get() const;
};

ConvertedSps convert_sps(const ParsedSps& sps);
ConvertedPps convert_pps(const ParsedPps& pps);

// A profile with the decode stdProfileIdc it was made for.
struct DecodeProfile {
    std::shared_ptr<VideoProfile> profile;
    std::uint32_t std_profile_idc = 0;
};

// The usage hints are an argument because Vulkan chains them into the video profile itself, so
// they are part of what session, images and buffers must agree on.
std::expected<DecodeProfile, DecoderError> h264_profile_from_sps(
    const ParsedSps& sps, const VkVideoDecodeUsageInfoKHR& usage);
// The reorder depth: at most 16.
std::expected<std::uint64_t, DecoderError> max_dec_frame_buffering(const ParsedSps& sps);
// level_idc of a StdVideoH264LevelIdc, or the refusal of an unknown one.
std::expected<std::uint8_t, DecoderError> level_idc_of_std(std::uint32_t std_level);

// The SPS and PPS tables of one session-parameters object.
class SessionParameters {
  public:
    // SPS ids in H.264 run from 0 to 31, so 32 entries cover one SPS under every id.
    static inline constexpr std::uint32_t kCapacity = 32;

    static std::expected<SessionParameters, DecoderError> new_(
        std::shared_ptr<VulkanVideoDevice> device, VkVideoSessionKHR session);
    SessionParameters(SessionParameters&&) = default;
    SessionParameters& operator=(SessionParameters&&) = default;

    // Vulkan lets an update add sets to a parameters object but not replace one whose id is
    // already there. That is why rebuild() exists beside the plain update.
    std::expected<void, DecoderError> put_sps(const ParsedSps& sps);
    std::expected<void, DecoderError> put_pps(const ParsedPps& pps);
    // A new object with the current one as template and the given sets as initial ones.
    std::expected<void, DecoderError> rebuild(
        const std::vector<StdVideoH264SequenceParameterSet>& sps,
        const std::vector<StdVideoH264PictureParameterSet>& pps);
    // A new object for another session holding every set of the tables; adopt() takes it.
    std::expected<std::shared_ptr<VideoSessionParameters>, DecoderError> make_for(
        VkVideoSessionKHR session);
    // Separate from make_for() so that the step that can fail comes first: if making the new
    // object fails, the current one is still in place. This step returns no error.
    void adopt(VkVideoSessionKHR session, std::shared_ptr<VideoSessionParameters> parameters);

    // Handed out as a shared pointer so a DecodeResult can hold the object its picture was
    // recorded with, even after a rebuild has put another in its place here.
    const std::shared_ptr<VideoSessionParameters>& parameters() const { return parameters_; }

  private:
    SessionParameters() = default;
    // For a new object without a predecessor the template is VK_NULL_HANDLE. With a template,
    // Vulkan takes over its sets, except where the given ones have the same ids.
    std::expected<std::shared_ptr<VideoSessionParameters>, DecoderError> create(
        VkVideoSessionKHR session, VkVideoSessionParametersKHR template_,
        const std::vector<StdVideoH264SequenceParameterSet>& sps,
        const std::vector<StdVideoH264PictureParameterSet>& pps);
    std::expected<void, DecoderError> update(const StdVideoH264SequenceParameterSet* sps,
                                             const StdVideoH264PictureParameterSet* pps);

    std::shared_ptr<VideoSessionParameters> parameters_;
    // The tables stay on the CPU side because a decode parameters object can't be read back, and a
    // replacement for another session needs all sets again.
    std::unordered_map<std::uint8_t, std::unique_ptr<ConvertedSps>> sps_;
    // Keyed by both ids, as Vulkan identifies a PPS by the pair. It is an ordered map because
    // std::pair has no standard hash.
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::unique_ptr<ConvertedPps>> pps_;
    std::shared_ptr<VulkanVideoDevice> device_;
    VkVideoSessionKHR session_ = VK_NULL_HANDLE;
    // Vulkan wants each update to carry the object's last count plus one: 1 for the first update,
    // 2 for the next. A new object starts again at 0, so the counter belongs to the current
    // object.
    std::uint32_t update_counter_ = 0;
};

// ---- session resources

// Idle bitstream buffers of one profile; a buffer goes back only while its pool lives.
class BitstreamBufferPool : public std::enable_shared_from_this<BitstreamBufferPool> {
  public:
    // Growth starts here. With a buffer of 1,048,576 bytes, a request for 1,500,000 leads to one
    // of 2,097,152 (the double is larger), and a request for 5,000,000 to one of exactly that
    // size.
    static inline constexpr VkDeviceSize kFirstSize = 1048576;
    BitstreamBufferPool(std::shared_ptr<Allocator> allocator, std::shared_ptr<VideoProfile> profile)
        : allocator_(std::move(allocator)), profile_(std::move(profile)) {}

    class PooledBuffer;
    // The last idle buffer or a new one of 1 MiB, replaced by one of max(2 x capacity, size)
    // when it is smaller than size.
    std::expected<PooledBuffer, VkResult> take(VkDeviceSize size);
    std::size_t idle_count();

  private:
    // Guards idle_, as buffers can be taken and given back from different threads. It isn't
    // mutable, which is why idle_count() isn't const.
    std::mutex mutex_;
    std::vector<Buffer> idle_;
    std::shared_ptr<Allocator> allocator_;
    // Vulkan ties a bitstream buffer to the video profiles named at its creation, so buffers of
    // different profiles must not share a pool.
    std::shared_ptr<VideoProfile> profile_;
};

class BitstreamBufferPool::PooledBuffer {
  public:
    PooledBuffer(Buffer b, std::weak_ptr<BitstreamBufferPool> pool)
        : buffer_(std::move(b)), pool_(std::move(pool)) {}
    // Moving leaves the source's optional engaged around a moved-from Buffer, so a value in
    // buffer_ doesn't prove ownership. Don't use the source afterwards.
    PooledBuffer(PooledBuffer&&) = default;
    PooledBuffer& operator=(PooledBuffer&&) = delete;
    // Destroys the buffer (the failure paths).
    ~PooledBuffer() = default;
    // Gives the buffer back to its pool when the pool still exists.
    void give_back() &&;
    // Dereferences without a check, so it mustn't be called once give_back() has consumed the
    // object.
    Buffer& buffer() { return *buffer_; }
    VkDeviceSize capacity() const { return buffer_->size(); }

  private:
    std::optional<Buffer> buffer_;
    // Weak, so a buffer still in flight doesn't keep the pool of a replaced session alive.
    std::weak_ptr<BitstreamBufferPool> pool_;
};

// Covers both Vulkan arrangements: decoding straight into the DPB picture, or into a distinct
// output image next to the DPB. Callers go through the target_ methods and needn't know which
// applies.
struct DecodingImages {
    std::shared_ptr<PictureImages> dpb;
    std::vector<VkVideoPictureResourceInfoKHR> dpb_resources;
    std::uint32_t occupied = 0;
    std::uint32_t slots = 0;
    std::shared_ptr<PictureImages> output;  // when output is separate from the DPB
    VkVideoPictureResourceInfoKHR output_resource{};

    const VkVideoPictureResourceInfoKHR* target_picture_resource(std::uint32_t slot) const;
    // The image and the array layer within it; DecodeResult carries the same pair as image and
    // layer.
    std::pair<std::shared_ptr<Image>, std::uint32_t> target_image(std::uint32_t slot) const;
    VkExtent3D target_extent() const;
};

struct SharingRecord {
    std::uint32_t transfer_family = 0;
    VkImageCreateFlags extra_create_flags = 0;
    VkImageUsageFlags extra_usage = 0;
};

struct SessionRequirements {
    DecodeProfile profile;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t reorder_depth = 0;
    // H.264 allows at most 16 reference frames, and the picture being decoded needs a slot of its
    // own, so a stream can need up to 17.
    std::uint32_t max_dpb_slots = 0;
    std::uint32_t max_active_references = 0;
    std::uint8_t level_idc = 0;
};

struct SessionResources {
    DecodingImages images;
    std::shared_ptr<VideoSession> session;
    SessionRequirements current;
    SessionParameters parameters;
    // The parsed form stays beside the converted one in parameters, since cropping and colour
    // details are needed for the frames handed out.
    std::unordered_map<std::uint8_t, ParsedSps> raw_sps;
    std::shared_ptr<BitstreamBufferPool> bitstream_pool;
    std::shared_ptr<QueryPool> query_pool;
    // Requirements waiting for a session to be made, while current describes the one in use. Empty
    // when no change is waiting.
    std::optional<SessionRequirements> pending;
};

struct DecoderContext {
    std::shared_ptr<VulkanVideoDevice> device;
    DecodeProfileCapabilities capabilities;
    // Not owned; the share of the device sits beside it in this record.
    QueueSet* decode_queues = nullptr;
};

// The decoder's choice of decode profile: High, else Main, else Baseline.
std::expected<DecoderContext, DecoderError> decoder_context(
    std::shared_ptr<VulkanVideoDevice> device);

// The shared pointers keep the session, parameters, images and query pool alive for this picture,
// even if a later instruction replaces them in the decoder. Dropping a result before value is
// reached could free objects the GPU still uses.
struct DecodeResult {
    std::optional<std::uint64_t> pts;
    std::uint64_t reorder_depth = 0;
    std::int32_t pic_order_cnt = 0;
    bool is_idr = false;
    ColorRange range = ColorRange::Limited;
    ColorSpace color_space = ColorSpace::Unspecified;
    std::shared_ptr<Image> image;
    std::uint32_t layer = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // NV12 chroma has half the resolution, so a copy halves this for the CbCr plane: (4, 2) in
    // luma becomes (2, 1).
    VkOffset2D crop_origin{};  // in luma samples
    // Return it with give_back() once the GPU is done; letting the result go with the buffer
    // inside destroys the buffer instead of reusing it.
    std::optional<BitstreamBufferPool::PooledBuffer> bitstream;
    std::shared_ptr<VideoSession> session;
    std::shared_ptr<VideoSessionParameters> parameters;
    std::shared_ptr<PictureImages> dpb;
    std::shared_ptr<PictureImages> output;
    std::shared_ptr<QueryPool> query_pool;
    // The tracker value of this picture's submission. Image contents and decode status mean
    // nothing until it has been waited for.
    std::uint64_t value = 0;
};

class VulkanDecoder {
  public:
    static std::expected<std::unique_ptr<VulkanDecoder>, DecoderError> new_(DecoderContext context,
                                                                            DecoderUsage usage,
                                                                            SharingRecord sharing);
    ~VulkanDecoder();
    VulkanDecoder(const VulkanDecoder&) = delete;
    VulkanDecoder& operator=(const VulkanDecoder&) = delete;

    // The inner optional is for instructions that yield no picture, such as parameter sets and
    // drops. A returned picture is submitted work, not necessarily finished work.
    std::expected<std::optional<DecodeResult>, DecoderError> process_instruction(
        const DecoderInstruction& instruction);
    std::expected<std::vector<DecodedFrame>, DecoderError> decode_to_bytes(
        const std::vector<DecoderInstruction>& instructions);
    std::expected<std::vector<DecodedFrame>, DecoderError> decode_to_texture(
        const std::shared_ptr<gpu::Device>& gpu_device,
        const std::vector<DecoderInstruction>& instructions);

    // State visible to tests.
    const std::optional<SessionResources>& session() const { return session_; }
    const std::unordered_map<std::uint64_t, std::uint64_t>& reference_map() const {
        return references_;
    }
    SubmissionTracker& tracker() { return *tracker_; }

  private:
    VulkanDecoder() = default;
    std::expected<void, DecoderError> handle_sps(const ParsedSps& sps);
    std::expected<void, DecoderError> first_sps(const ParsedSps& sps);
    std::expected<void, DecoderError> handle_pps(const ParsedPps& pps);
    std::expected<void, DecoderError> handle_drop(const std::vector<std::uint64_t>& ids);
    // Takes idr because the choice depends on it: later pictures stay with active_sps_, even if
    // another SPS with the same id has arrived since the last IDR picture.
    std::expected<ParsedSps, DecoderError> picture_sps(const DecodeInformation& info,
                                                       bool idr) const;
    std::expected<void, DecoderError> start_coded_sequence(const ParsedSps& sps);
    std::expected<DecodeResult, DecoderError> decode_picture(const DecodeInformation& info,
                                                             std::uint64_t reference_id, bool idr);
    // Works on the caller's command buffer, so preparing the new session's objects is recorded
    // ahead of the picture that needs them.
    std::expected<void, DecoderError> recreate_session(CommandBuffer& buffer);
    // Needs a command buffer because new images start in an undefined layout and have to be
    // transitioned before video coding may use them.
    std::expected<DecodingImages, DecoderError> new_decoding_images(const DecodeProfile& profile,
                                                                    std::uint32_t width,
                                                                    std::uint32_t height,
                                                                    std::uint32_t slots,
                                                                    CommandBuffer buffer);
    // Vulkan creates result status queries for a given video profile, so a change of profile needs
    // a new pool.
    std::expected<std::shared_ptr<QueryPool>, DecoderError> new_query_pool(
        const DecodeProfile& profile);
    std::expected<std::shared_ptr<VideoSession>, DecoderError> new_session(
        const SessionRequirements& r);
    // A finished submission doesn't prove that the picture decoded; the status query tells that,
    // and it has to be read after the wait.
    std::expected<void, DecoderError> check_status(const DecodeResult& result);
    // Ends a recorded copy, submits it on the transfer queue and waits for it.
    std::expected<void, DecoderError> run_copy(CommandBuffer buffer);
    // Runs the instructions in order; each decoded picture becomes a frame by `output`. On any
    // failure the submitted work is waited for before the error returns.
    std::expected<std::vector<DecodedFrame>, DecoderError> decode_each(
        const std::vector<DecoderInstruction>& instructions,
        const std::function<std::expected<DecodedFrame, DecoderError>(DecodeResult&)>& output);

    // Declared first and so destroyed last: members go in reverse order, and the device share here
    // outlasts the session, pools and tracker below.
    DecoderContext context_;
    VkVideoDecodeUsageInfoKHR usage_{};
    SharingRecord sharing_;
    std::unique_ptr<SubmissionTracker> tracker_;
    std::shared_ptr<CommandPool> decode_pool_;
    std::shared_ptr<CommandPool> transfer_pool_;
    std::optional<SessionResources> session_;
    std::unordered_map<std::uint64_t, std::uint64_t> references_;
    // The SPS as it was at the last IDR picture: the one the pictures after it use.
    std::optional<ParsedSps> active_sps_;
};

// ---- the decoder interfaces and the objects the factories return

// What a stream front end would keep beside the decoder; created empty, never read here.
struct DecoderStreamState {
    std::vector<std::uint8_t> bytes;
    std::vector<ParsedSps> sps;
    std::vector<ParsedPps> pps;
    std::vector<DecodeInformation> pending_slices;
    std::vector<DecodedFrame> ordering;
    std::uint8_t option = 0;
};

class BytesDecoder {
  public:
    // Virtual because the factory hands out the object as a pointer to this interface and it is
    // deleted through it.
    virtual ~BytesDecoder() = default;
    virtual std::expected<std::vector<DecodedFrame>, VideoDecoderError> decode(
        const std::vector<DecoderInstruction>& instructions) = 0;
};

class TextureDecoder {
  public:
    virtual ~TextureDecoder() = default;
    // Same contract as the bytes form, with the device on which the frames' textures are made.
    virtual std::expected<std::vector<DecodedFrame>, VideoDecoderError> decode(
        const std::shared_ptr<gpu::Device>& gpu_device,
        const std::vector<DecoderInstruction>& instructions) = 0;
};

class BytesDecoderH264 : public BytesDecoder {
  public:
    BytesDecoderH264(DecoderStreamState state, std::unique_ptr<VulkanDecoder> decoder)
        : state_(std::move(state)), decoder_(std::move(decoder)) {}
    std::expected<std::vector<DecodedFrame>, VideoDecoderError> decode(
        const std::vector<DecoderInstruction>& instructions) override;
    VulkanDecoder& decoder() { return *decoder_; }
    const DecoderStreamState& stream_state() const { return state_; }

  private:
    DecoderStreamState state_;
    std::unique_ptr<VulkanDecoder> decoder_;
};

class TextureDecoderH264 : public TextureDecoder {
  public:
    TextureDecoderH264(DecoderStreamState state, std::shared_ptr<gpu::Device> gpu_device,
                       std::unique_ptr<VulkanDecoder> decoder)
        : state_(std::move(state)),
          gpu_device_(std::move(gpu_device)),
          decoder_(std::move(decoder)) {}
    ~TextureDecoderH264() override;
    std::expected<std::vector<DecodedFrame>, VideoDecoderError> decode(
        const std::shared_ptr<gpu::Device>& gpu_device,
        const std::vector<DecoderInstruction>& instructions) override;
    VulkanDecoder& decoder() { return *decoder_; }

  private:
    DecoderStreamState state_;
    // Declared before decoder_, so by member order the decoder is destroyed first, while this
    // share of the device is still held.
    std::shared_ptr<gpu::Device> gpu_device_;
    std::unique_ptr<VulkanDecoder> decoder_;
};

// Failures come back as the interface's error type, not the internal DecoderError, and the caller
// becomes the sole owner of the decoder.
std::expected<std::unique_ptr<BytesDecoder>, VideoDecoderError> create_bytes_decoder(
    std::shared_ptr<VulkanVideoDevice> device, std::uint8_t option, DecoderUsage usage);
std::expected<std::unique_ptr<TextureDecoder>, VideoDecoderError> create_texture_decoder(
    std::shared_ptr<VulkanVideoDevice> device, std::shared_ptr<gpu::Device> gpu_device,
    std::uint8_t option, DecoderUsage usage);

}  // namespace tavro::gpu_video

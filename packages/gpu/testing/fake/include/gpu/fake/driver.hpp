#pragma once
// A fake Vulkan driver for tests, in process: its vkGetInstanceProcAddr takes the loader's
// place (LoaderTestAccess). Physical devices are scripted (extensions,
// features, queue families, video capabilities, formats, quality levels, injected results);
// memory is host memory; command buffers run when they are submitted; timeline semaphores
// count on the host. A checker records every lifetime or valid-usage fault it sees.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gpu/vulkan_video_encode.hpp"

namespace tavro::gpu::fake {

struct QueueFamilySpec {
    VkQueueFlags flags = 0;
    std::uint32_t count = 1;
    VkVideoCodecOperationFlagsKHR video_operations = 0;
    bool query_result_status = false;
};

struct VideoCapsSpec {
    VkVideoCapabilityFlagsKHR flags = 0;
    VkExtent2D min_extent{16, 16};
    VkExtent2D max_extent{4096, 4096};
    std::uint32_t max_dpb_slots = 17;
    std::uint32_t max_active_references = 16;
    VkExtent2D granularity{16, 16};
    VkDeviceSize bitstream_size_alignment = 1;
};

struct DecodeProfileSpec {
    VideoCapsSpec caps;
    VkVideoDecodeCapabilityFlagsKHR decode_flags =
        VK_VIDEO_DECODE_CAPABILITY_DPB_AND_OUTPUT_COINCIDE_BIT_KHR;
    std::uint32_t max_level_idc = 15;  // 5.2
    std::vector<VkFormat> dpb_formats{VK_FORMAT_G8_B8R8_2PLANE_420_UNORM};
    std::vector<VkFormat> output_formats{VK_FORMAT_G8_B8R8_2PLANE_420_UNORM};
    VkResult caps_result = VK_SUCCESS;
    VkResult formats_result = VK_SUCCESS;
};

struct QualityLevelSpec {
    std::uint32_t preferred_idr_period = 0;
    std::uint32_t preferred_gop_frame_count = 0;
    std::uint32_t preferred_max_l0 = 0;
    std::int32_t qp_i = 0, qp_p = 0, qp_b = 0;
    VkVideoEncodeRateControlModeFlagBitsKHR preferred_mode =
        VK_VIDEO_ENCODE_RATE_CONTROL_MODE_DEFAULT_KHR;
    bool fail = false;
};

struct EncodeProfileSpec {
    VideoCapsSpec caps;
    VkVideoEncodeRateControlModeFlagsKHR rate_control_modes =
        VK_VIDEO_ENCODE_RATE_CONTROL_MODE_DISABLED_BIT_KHR |
        VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR |
        VK_VIDEO_ENCODE_RATE_CONTROL_MODE_VBR_BIT_KHR;
    VkVideoEncodeFeedbackFlagsKHR feedback =
        VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BUFFER_OFFSET_BIT_KHR |
        VK_VIDEO_ENCODE_FEEDBACK_BITSTREAM_BYTES_WRITTEN_BIT_KHR;
    std::uint64_t max_bitrate = 100'000'000;
    std::uint32_t max_level_idc = 15;  // H.264 5.2 / H.265 index
    std::uint32_t max_p_references = 2;
    std::uint32_t std_syntax_flags = 0;
    VkVideoEncodeH265CtbSizeFlagsKHR ctb_sizes = VK_VIDEO_ENCODE_H265_CTB_SIZE_32_BIT_KHR;
    std::vector<QualityLevelSpec> quality_levels{QualityLevelSpec{}};
    std::vector<VkFormat> dpb_formats{VK_FORMAT_G8_B8R8_2PLANE_420_UNORM};
    std::vector<VkFormat> input_formats{VK_FORMAT_G8_B8R8_2PLANE_420_UNORM};
    VkResult caps_result = VK_SUCCESS;
};

struct PhysicalDeviceSpec {
    std::string name = "Fake Video GPU";
    bool name_without_nul = false;
    std::string driver_name = "fakevk";
    std::string driver_info = "fake 1.0";
    std::uint32_t api_version = VK_API_VERSION_1_3;
    bool synchronization2 = true;
    std::vector<std::string> extensions;
    std::vector<QueueFamilySpec> families;
    // Keyed by stdProfileIdc (66, 77, 100 for H.264; 1 for H.265).
    std::map<std::uint32_t, DecodeProfileSpec> decode_h264;
    std::map<std::uint32_t, DecodeProfileSpec> decode_h265;
    std::map<std::uint32_t, EncodeProfileSpec> encode_h264;
    std::map<std::uint32_t, EncodeProfileSpec> encode_h265;
    bool nv12 = true;
    // The extension fill call answers VK_INCOMPLETE this many times first.
    int extensions_incomplete = 0;
    VkResult create_device_result = VK_SUCCESS;
    VkResult queue_submit_result = VK_SUCCESS;
};

// A device that offers H.264 and H.265 decode and encode on separate families beside one
// graphics family, one transfer-only and one compute-only family.
PhysicalDeviceSpec full_video_device();

// What vkCreateDevice was given.
struct DeviceCreateRecord {
    std::vector<std::string> extensions;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> queues;  // family, count
    std::vector<float> priorities;
    std::vector<VkStructureType> chain;
    bool partially_bound = false;
    bool other_indexing_features = false;
    bool video_maintenance1 = false;
    bool synchronization2 = false;
    bool enabled_features_set = false;
};

// A decoded or encoded operation as the fake saw it.
struct EncodeRecord {
    bool idr = false;
    std::uint32_t frame_num = 0;
    std::int32_t poc = 0;
    std::uint32_t idr_pic_id = 0;
    std::int32_t setup_slot = -1;
    std::vector<std::int32_t> reference_slots;
    std::vector<std::uint8_t> ref_pic_list0;
    std::uint32_t num_ref_idx_l0_active_minus1 = 0;
    std::int32_t constant_qp = 0;
    std::vector<std::int32_t> begin_slots;
    bool begin_had_rate_control = false;
    VkExtent2D src_extent{};
    // H.265: the picture's short-term reference picture set
    std::uint32_t num_negative_pics = 0;
    std::uint32_t used_by_curr_pic_s0 = 0;
    std::vector<std::uint16_t> delta_poc_s0_minus1;
};

struct ControlRecord {
    VkVideoCodingControlFlagsKHR flags = 0;
    std::optional<std::uint32_t> quality_level;
    std::optional<VkVideoEncodeRateControlModeFlagBitsKHR> mode;
    std::uint32_t layer_count = 0;
    std::uint64_t average_bitrate = 0, max_bitrate = 0;
    std::uint32_t virtual_buffer_ms = 0;
    std::uint32_t gop_frame_count = 0, idr_period = 0;
    std::uint32_t rc_flags = 0;
};

struct BarrierRecord {
    std::uint64_t image = 0;
    std::uint32_t base_layer = 0;
    std::uint32_t layer_count = 0;
    VkImageLayout old_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImageLayout new_layout = VK_IMAGE_LAYOUT_UNDEFINED;
};

// A decode operation as the fake saw it.
struct DecodeRecord {
    bool idr = false;
    bool reset = false;  // a RESET control came before it in its coding scope
    std::uint32_t frame_num = 0;
    std::int32_t poc = 0;
    std::uint32_t sps_id = 0, pps_id = 0;
    std::int32_t setup_slot = -1;
    std::vector<std::int32_t> reference_slots;
    std::vector<std::int32_t> begin_slots;
    VkExtent2D coded_extent{};
    std::uint32_t dst_layer = 0;
    VkDeviceSize src_range = 0;
    VkDeviceSize src_size = 0;  // of the bitstream buffer
    std::uint32_t slice_count = 0;
};

// A session-parameters creation or update on a decode session.
struct ParametersRecord {
    bool update = false;
    bool from_template = false;
    std::uint32_t update_sequence = 0;
    std::vector<std::uint32_t> sps_ids;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pps_ids;  // (sps id, pps id)
    std::size_t sps_total = 0, pps_total = 0;                      // held afterwards
};

// The NV12 sample the fake's decode writes at (x, y) of a plane (0 luma, 1 Cb, 2 Cr, chroma in
// chroma samples) for a picture with this frame_num.
inline std::uint8_t decode_pattern(int plane, std::uint32_t x, std::uint32_t y,
                                   std::uint32_t frame_num) {
    switch (plane) {
        case 0:
            return static_cast<std::uint8_t>(x * 3 + y * 7 + frame_num * 11);
        case 1:
            return static_cast<std::uint8_t>(64 + x * 5 + y * 2 + frame_num);
        default:
            return static_cast<std::uint8_t>(192 + x + y * 9 + frame_num * 3);
    }
}

class Driver {
  public:
    static Driver& get();

    // Replaces the devices and forgets every object and record.
    void reset(std::vector<PhysicalDeviceSpec> devices);
    PFN_vkGetInstanceProcAddr entry() const;

    std::vector<DeviceCreateRecord> created_devices();
    std::vector<std::string> violations();
    int calls(const std::string& name);
    std::vector<EncodeRecord> encodes();
    std::vector<ControlRecord> controls();
    // Recorded image barriers, in recording order.
    std::vector<BarrierRecord> barriers();
    // Queues the result of a coming vkQueueSubmit2 (VK_SUCCESS lets that one through).
    void fail_next_submit(VkResult r);
    std::vector<DecodeRecord> decodes();
    // The bytes of an image's first layer (NV12: luma rows, then CbCr rows).
    std::vector<std::uint8_t> image_bytes(VkImage image);
    std::vector<ParametersRecord> parameter_records();
    // The result status the next decode reports (its query); 1 (complete) otherwise.
    void fail_next_decode(std::int32_t status);
    // Objects alive now (all kinds).
    std::size_t live_objects();

    struct State;
    State& state() { return *state_; }

  private:
    Driver();
    std::unique_ptr<State> state_;
};

// Installs the fake in place of the loader while it lives.
class Installed {
  public:
    explicit Installed(std::vector<PhysicalDeviceSpec> devices);
    ~Installed();
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
    Driver& driver() { return Driver::get(); }
};

}  // namespace tavro::gpu::fake

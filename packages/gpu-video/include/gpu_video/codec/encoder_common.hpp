#pragma once
// The parts the H.264 and H.265 encoders share (internal to the encoders): the device context
// and the factory steps, the encode profile, session, DPB pictures, bitstream buffer, feedback
// query and input image, the reference window with its DPB slots, the per-picture recording and
// submission around the codec's own structures, the two input paths and the read-back.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "base/try.hpp"
#include "gpu_video/device.hpp"
#include "gpu_video/encoder_parameters.hpp"
#include "gpu_video/wrappers/command.hpp"
#include "gpu_video/wrappers/mem.hpp"
#include "gpu_video/wrappers/video.hpp"

namespace tavro::gpu_video {

inline constexpr VkDeviceSize kBitstreamBufferSize = 4 * 1024 * 1024;

// The encode side of a device, as an encoder needs it.
struct EncoderDeviceContext {
    std::shared_ptr<VulkanVideoDevice> device;
    const EncodeProfiles* profiles = nullptr;
    QueueSet* encode_queues = nullptr;
};

// Fails with VulkanEncoderUnsupported when the device has no encode queues or no encode
// capabilities.
std::expected<EncoderDeviceContext, EncoderError> encoder_device_context(
    std::shared_ptr<VulkanVideoDevice> device);

using ParameterCheck = std::expected<EncoderSettings, EncoderError> (*)(
    const std::optional<EncodeProfiles>&, const EncoderParameters&);

// The steps of every encoder factory: the parameter check against the device's encode
// profiles, the device context, the encoder; errors as the interfaces return them.
template <class Encoder>
std::expected<std::unique_ptr<Encoder>, VideoEncoderError> make_encoder(
    std::shared_ptr<VulkanVideoDevice> device, const EncoderParameters& parameters,
    ParameterCheck check) {
    auto settings = check(device->encode_profiles(), parameters);
    if (!settings) return std::unexpected(to_video_encoder_error(settings.error()));
    auto context = encoder_device_context(std::move(device));
    if (!context) return std::unexpected(to_video_encoder_error(context.error()));
    auto made = Encoder::new_(std::move(context->device), *settings);
    if (!made) return std::unexpected(to_video_encoder_error(made.error()));
    return std::move(*made);
}

// The texture form: the encoder with the shares of the layer's device and queue. A failed
// encoder gives both shares up before its error is returned.
template <class Object, class Encoder>
std::expected<std::unique_ptr<Object>, VideoEncoderError> make_texture_encoder(
    std::expected<std::unique_ptr<Encoder>, VideoEncoderError> made,
    std::shared_ptr<gpu::Device> gpu_device, std::shared_ptr<gpu::Queue> queue) {
    if (!made) {
        gpu_device.reset();
        queue.reset();
        return std::unexpected(std::move(made.error()));
    }
    return std::make_unique<Object>(std::move(gpu_device), std::move(queue), std::move(*made));
}

// An internal result as the encoder interfaces give it.
template <class T>
std::expected<T, VideoEncoderError> interface_result(std::expected<T, EncoderError> r) {
    if (!r) return std::unexpected(to_video_encoder_error(std::move(r.error())));
    return std::move(*r);
}

// Colour primaries, transfer characteristics and matrix coefficients of a colour space.
std::array<std::uint8_t, 3> colour_code_points(ColorSpace space);

// A picture's constant QP: 0, except with rate control disabled the quality level's preferred
// QP for I (IDR) or P pictures, when the quality level reported any preference.
std::int32_t constant_qp(const EncoderSettings& settings, bool idr);

// One submitted picture, waited for and read back by the input paths.
struct PendingFrame {
    std::uint64_t value = 0;
    bool is_keyframe = false;
    std::shared_ptr<ImageView> view;
};

// How the input paths drive a codec.
class EncoderCodec {
  public:
    // Records and submits one picture of the input image.
    virtual std::expected<PendingFrame, EncoderError> encode_frame(
        const std::shared_ptr<Image>& input, bool force_keyframe) = 0;
    virtual SubmissionTracker& tracker() = 0;
    // The read-back of the picture just waited for.
    virtual std::expected<EncodedChunk, EncoderError> finish(bool keyframe,
                                                             std::optional<std::uint64_t> pts) = 0;

  protected:
    ~EncoderCodec() = default;
};

// The references held, oldest first, and the DPB slots they occupy (bit i set: slot i holds a
// picture, the window's or the one being encoded).
template <class Info>
class ReferenceWindow {
  public:
    struct Entry {
        std::uint32_t slot;
        Info info;
    };

    // An IDR picture starts afresh.
    void clear() {
        entries_.clear();
        occupancy_ = 0;
    }
    // A full window gives up its oldest reference.
    void make_room(std::uint32_t slots) {
        if (entries_.size() != slots) return;
        occupancy_ &= ~(1u << entries_.front().slot);
        entries_.pop_front();
    }
    // The lowest free slot, taken.
    std::optional<std::uint32_t> take_slot(std::uint32_t slots) {
        for (std::uint32_t i = 0; i < slots; ++i) {
            if (!(occupancy_ & (1u << i))) {
                occupancy_ |= 1u << i;
                return i;
            }
        }
        return std::nullopt;
    }
    void release(std::uint32_t slot) { occupancy_ &= ~(1u << slot); }
    void push(std::uint32_t slot, const Info& info) { entries_.push_back({slot, info}); }

    std::uint32_t occupancy() const { return occupancy_; }
    const std::deque<Entry>& entries() const { return entries_; }
    std::vector<std::uint32_t> slots() const {
        std::vector<std::uint32_t> out;
        for (const auto& e : entries_) out.push_back(e.slot);
        return out;
    }
    // The held slots newest first, the rest of the list 0xFF (no reference).
    template <std::size_t N>
    void newest_first(std::uint8_t (&list)[N]) const {
        std::fill(std::begin(list), std::end(list), 0xFF);
        std::size_t k = 0;
        for (auto it = entries_.rbegin(); it != entries_.rend() && k < N; ++it)
            list[k++] = static_cast<std::uint8_t>(it->slot);
    }
    // A P picture's reference lists (either codec's): every held reference in list 0, newest
    // first, and list 1 empty.
    template <class Lists>
    void fill_lists(Lists& lists) const {
        lists.num_ref_idx_l0_active_minus1 =
            entries_.empty() ? 0 : static_cast<std::uint8_t>(entries_.size() - 1);
        newest_first(lists.RefPicList0);
        std::fill(std::begin(lists.RefPicList1), std::end(lists.RefPicList1), 0xFF);
    }

  private:
    std::deque<Entry> entries_;
    std::uint32_t occupancy_ = 0;
};

// The generic rate-control structures, the codec's own chained behind them; nothing is sent for
// the encoder's default.
struct RateControlChain {
    RateControlChain(const EncoderSettings& settings, void* codec_info, void* codec_layer);
    RateControlChain(const RateControlChain&) = delete;
    RateControlChain& operator=(const RateControlChain&) = delete;

    bool send = false;
    VkVideoEncodeRateControlLayerInfoKHR layer;
    VkVideoEncodeRateControlInfoKHR info;
};

// What a codec gives for one picture once its setup slot is known.
template <class Info>
struct CodecPicture {
    const void* picture_info;  // chained into the encode info
    Info setup_reference;      // the picture's reference info in its setup slot
};

// The state and the steps both encoders share.
class EncoderCore {
  public:
    EncoderCore() = default;
    EncoderCore(const EncoderCore&) = delete;
    EncoderCore& operator=(const EncoderCore&) = delete;
    // Nothing the GPU may still use goes before the last submitted value is reached.
    ~EncoderCore();

    // Construction, in this order. The profile with the codec's profile info chained, the two
    // command pools and the tracker.
    std::expected<void, EncoderError> create_tracker(
        std::shared_ptr<VulkanVideoDevice> device, const EncoderSettings& settings,
        VkVideoCodecOperationFlagBitsKHR operation,
        std::unique_ptr<VideoProfile::Box> codec_profile);
    // The feedback query pool, the bitstream buffer, the setup command buffer, the session and
    // its DPB pictures, for the profile's capability record.
    std::expected<void, EncoderError> create_session(const EncodeProfileCapabilities& caps);
    // The session parameters with the codec's create info chained.
    std::expected<void, EncoderError> create_session_parameters(const void* codec_info);
    // The texture path's input image, then the setup submission.
    std::expected<void, EncoderError> submit_setup();

    // The driver-written parameter sets the codec's get info selects.
    std::expected<std::vector<std::uint8_t>, EncoderError> fetch_parameter_sets(
        const void* codec_get_info) const;

    std::expected<EncodedChunk, EncoderError> encode_bytes(EncoderCodec& codec,
                                                           const RawFrame& frame,
                                                           bool force_keyframe);
    std::expected<EncodedChunk, EncoderError> encode_texture(
        EncoderCodec& codec, const std::shared_ptr<gpu::Device>& gpu_device, gpu::Queue& queue,
        const TextureFrame& frame, bool force_keyframe);
    // The feedback query, then (a key frame with inline parameter sets) the sets the get info
    // selects, then the picture's bytes.
    std::expected<EncodedChunk, EncoderError> read_encoded_bitstream(
        bool keyframe, std::optional<std::uint64_t> pts, const void* codec_get_info);

    // One picture: the window's reset or room, the recording around the codec's structures
    // (`fill` is called with the setup slot), the submission, and on success the window and the
    // IDR period move on. The codec's own counters are the caller's.
    template <class Codec, class Fill>
    std::expected<PendingFrame, EncoderError> encode_picture(
        ReferenceWindow<typename Codec::ReferenceInfo>& window, const std::shared_ptr<Image>& input,
        bool idr, RateControlChain& rate_control, Fill&& fill);

    std::shared_ptr<VulkanVideoDevice> device;
    EncoderSettings settings;
    std::unique_ptr<VideoProfile> profile;
    std::unique_ptr<SubmissionTracker> tracker;
    std::shared_ptr<CommandPool> transfer_pool;
    std::shared_ptr<CommandPool> encode_pool;
    std::unique_ptr<QueryPool> query_pool;
    std::optional<Buffer> bitstream;
    std::shared_ptr<Image> input_image;
    std::unique_ptr<VideoSession> session;
    std::unique_ptr<VideoSessionParameters> parameters;
    std::shared_ptr<PictureImages> dpb;
    std::vector<VkVideoPictureResourceInfoKHR> dpb_resources;
    std::uint32_t dpb_slots = 0;
    bool rate_control_current = false;
    std::uint32_t frames_since_idr = 0;
    std::uint32_t encode_family = 0;
    std::uint32_t transfer_family = 0;

  private:
    // The picture's encode after its copy or upload, the wait for it, the read-back.
    std::expected<EncodedChunk, EncoderError> encode_and_read_back(
        EncoderCodec& codec, const std::shared_ptr<Image>& input, bool force_keyframe,
        std::optional<std::uint64_t> pts);
    struct Started {
        CommandBuffer buffer;
        std::shared_ptr<ImageView> view;
    };
    // The command buffer with the input's transition, its view, the query reset.
    std::expected<Started, EncoderError> start_picture(const std::shared_ptr<Image>& input);
    // Begin coding with every slot (free ones, then held references newest first); on an IDR
    // picture the session's reset with quality level and rate control.
    void begin_coding(CommandBuffer& buffer, const std::vector<std::uint32_t>& window_slots,
                      std::uint32_t occupancy, RateControlChain& rate_control, bool idr);
    // The encode into the bitstream buffer, ended and submitted on the encode queues.
    std::expected<std::uint64_t, EncoderError> record_and_submit(
        CommandBuffer buffer, const ImageView& view, const Image& input, const void* picture_info,
        std::uint32_t setup_slot, const void* setup_info,
        const std::vector<std::uint32_t>& window_slots,
        const std::vector<const void*>& reference_infos);

    std::optional<CommandBuffer> setup_;
};

// The texture encoder object of a codec: the encoder with shares of the layer's device and
// queue, which it outlives; the parameter-set calls go to the encoder. Each codec adds its
// encode.
template <class Interface, class Encoder>
class TextureEncoderShares : public Interface {
  public:
    TextureEncoderShares(std::shared_ptr<gpu::Device> d, std::shared_ptr<gpu::Queue> q,
                         std::unique_ptr<Encoder> e)
        : device_(std::move(d)), queue_(std::move(q)), encoder_(std::move(e)) {}
    // The encoder goes before the device and queue it runs on.
    ~TextureEncoderShares() override { encoder_.reset(); }
    std::expected<std::vector<std::uint8_t>, VideoEncoderError> sps() override {
        return encoder_->sps();
    }
    std::expected<std::vector<std::uint8_t>, VideoEncoderError> pps() override {
        return encoder_->pps();
    }
    Encoder& encoder() { return *encoder_; }

  protected:
    std::shared_ptr<gpu::Device> device_;
    std::shared_ptr<gpu::Queue> queue_;
    std::unique_ptr<Encoder> encoder_;
};

template <class Codec, class Fill>
std::expected<PendingFrame, EncoderError> EncoderCore::encode_picture(
    ReferenceWindow<typename Codec::ReferenceInfo>& window, const std::shared_ptr<Image>& input,
    bool idr, RateControlChain& rate_control, Fill&& fill) {
    if (idr) {
        frames_since_idr = 0;
        window.clear();
    } else {
        window.make_room(dpb_slots);
    }
    TAVRO_TRY(auto started, start_picture(input));
    std::vector<std::uint32_t> slots = window.slots();
    begin_coding(started.buffer, slots, window.occupancy(), rate_control, idr);

    auto setup = window.take_slot(dpb_slots);
    if (!setup)
        return std::unexpected(
            EncoderError::from(VulkanCommonError::of(VulkanCommonError::Kind::NoFreeSlotsInDpb)));
    CodecPicture<typename Codec::ReferenceInfo> picture = fill(*setup);

    using SlotInfo = typename Codec::DpbSlotInfo;
    auto setup_info = gpu::vk_init<SlotInfo>(Codec::kDpbSlotInfo);
    setup_info.pStdReferenceInfo = &picture.setup_reference;
    std::vector<SlotInfo> reference_infos;
    reference_infos.reserve(window.entries().size());
    for (const auto& entry : window.entries()) {
        auto d = gpu::vk_init<SlotInfo>(Codec::kDpbSlotInfo);
        d.pStdReferenceInfo = &entry.info;
        reference_infos.push_back(d);
    }
    std::vector<const void*> reference_ptrs;
    for (const auto& d : reference_infos) reference_ptrs.push_back(&d);

    auto value =
        record_and_submit(std::move(started.buffer), *started.view, *input, picture.picture_info,
                          *setup, &setup_info, slots, reference_ptrs);
    if (!value) {
        window.release(*setup);
        return std::unexpected(value.error());
    }
    window.push(*setup, picture.setup_reference);
    frames_since_idr = (frames_since_idr + 1) % settings.idr_period;
    return PendingFrame{*value, idr, started.view};
}

}  // namespace tavro::gpu_video

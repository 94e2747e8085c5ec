#pragma once
// The H.264 encoder on the Vulkan Video encode queue: IDR and P pictures, a sliding window of
// references, the session's SPS, VUI and PPS, rate control, and the byte input path.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "gpu_video/codec/encoder_common.hpp"
#include "gpu_video/device.hpp"
#include "gpu_video/encoder_parameters.hpp"
#include "gpu_video/wrappers/command.hpp"
#include "gpu_video/wrappers/mem.hpp"
#include "gpu_video/wrappers/video.hpp"

namespace tavro::gpu_video {

// The lowest level from 4.1 up that holds the picture size, macroblock rate and bit rate
// (H.264 Table A-1), never above the device's maximum.
StdVideoH264LevelIdc choose_h264_level(std::uint32_t width, std::uint32_t height,
                                       std::uint32_t fps_num, std::uint32_t fps_den,
                                       const RateControl& rc, H264Profile profile,
                                       StdVideoH264LevelIdc device_max);

class EncoderH264 : public BytesEncoder, private EncoderCodec {
  public:
    static std::expected<std::unique_ptr<EncoderH264>, EncoderError> new_(
        std::shared_ptr<VulkanVideoDevice> device, EncoderSettings settings);
    ~EncoderH264() override;

    std::expected<EncodedChunk, VideoEncoderError> encode(const RawFrame& frame,
                                                          bool force_keyframe) override;
    std::expected<std::vector<std::uint8_t>, VideoEncoderError> sps() override;
    std::expected<std::vector<std::uint8_t>, VideoEncoderError> pps() override;

    // The texture path: the layer's device and queue own the frame's NV12 texture.
    std::expected<EncodedChunk, EncoderError> encode_texture_h264(
        const std::shared_ptr<gpu::Device>& device, gpu::Queue& queue, const TextureFrame& frame,
        bool force_keyframe);
    std::expected<EncodedChunk, EncoderError> encode_bytes_h264(const RawFrame& frame,
                                                                bool force_keyframe);
    std::expected<std::vector<std::uint8_t>, EncoderError> fetch_parameter_sets_h264(bool sps,
                                                                                     bool pps);

    // State visible to tests.
    std::uint32_t frame_num() const { return frame_num_; }
    std::uint16_t idr_pic_id() const { return idr_pic_id_; }
    std::uint32_t dpb_slots() const { return core_.dpb_slots; }
    const StdVideoH264SequenceParameterSet& sps_std() const { return sps_; }
    const StdVideoH264PictureParameterSet& pps_std() const { return pps_; }
    SubmissionTracker& tracker() override { return *core_.tracker; }

  private:
    EncoderH264() = default;
    std::expected<PendingFrame, EncoderError> encode_frame(const std::shared_ptr<Image>& input,
                                                           bool force_keyframe) override;
    std::expected<EncodedChunk, EncoderError> finish(bool keyframe,
                                                     std::optional<std::uint64_t> pts) override;

    EncoderCore core_;
    StdVideoH264SequenceParameterSetVui vui_{};
    StdVideoH264SequenceParameterSet sps_{};
    StdVideoH264PictureParameterSet pps_{};
    ReferenceWindow<StdVideoEncodeH264ReferenceInfo> window_;
    std::uint32_t frame_num_ = 0;
    std::uint16_t idr_pic_id_ = 0;
    std::uint8_t poc_ = 0;
};

// The texture encoder object: the encoder with shares of the layer's device and queue.
class TextureEncoderH264 : public TextureEncoderShares<TextureEncoder, EncoderH264> {
  public:
    using TextureEncoderShares::TextureEncoderShares;
    std::expected<EncodedChunk, VideoEncoderError> encode(const TextureFrame& frame,
                                                          bool force_keyframe) override;
};

}  // namespace tavro::gpu_video

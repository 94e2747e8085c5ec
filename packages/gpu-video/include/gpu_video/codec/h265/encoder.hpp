/*
 * Turns NV12 pictures, given as bytes or as a texture, into H.265 chunks. An encoder comes from
 * new_ with settings that are already checked, and its private EncoderCodec base reaches the
 * encode_frame and finish hooks. Reference window and picture count belong to the object, so byte
 * and texture frames given to one encoder continue the same sequence. TextureEncoderH265 wraps
 * such an encoder for callers that hold layer textures.
 */
#pragma once
// The H.265 (Main) encoder on the Vulkan Video encode queue: as the H.264 one, with VPS, SPS
// and PPS, picture order counts and an explicit short-term reference picture set per picture.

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

class EncoderH265 : public H265BytesEncoder, private EncoderCodec {
  public:
    static std::expected<std::unique_ptr<EncoderH265>, EncoderError> new_(
        std::shared_ptr<VulkanVideoDevice> device, EncoderSettings settings);
    ~EncoderH265() override;

    std::expected<EncodedChunk, VideoEncoderError> encode(const RawFrame& frame,
                                                          bool force_keyframe) override;
    std::expected<std::vector<std::uint8_t>, VideoEncoderError> vps() override;
    std::expected<std::vector<std::uint8_t>, VideoEncoderError> sps() override;
    std::expected<std::vector<std::uint8_t>, VideoEncoderError> pps() override;

    std::expected<EncodedChunk, EncoderError> encode_bytes_h265(const RawFrame& frame,
                                                                bool force_keyframe);
    std::expected<EncodedChunk, EncoderError> encode_texture_h265(
        const std::shared_ptr<gpu::Device>& device, gpu::Queue& queue, const TextureFrame& frame,
        bool force_keyframe);
    // The flags are independent, so one call can ask for several parameter sets.
    std::expected<std::vector<std::uint8_t>, EncoderError> fetch_parameter_sets_h265(bool vps,
                                                                                     bool sps,
                                                                                     bool pps);

    // State visible to tests.
    std::uint32_t dpb_slots() const { return core_.dpb_slots; }
    const StdVideoH265SequenceParameterSet& sps_std() const { return sps_; }
    const StdVideoH265PictureParameterSet& pps_std() const { return pps_; }
    // Dereferences the tracker unconditionally, so core_ must be set up before the first call.
    SubmissionTracker& tracker() override { return *core_.tracker; }

  private:
    // Private, since a default-built object has an empty core_ and zeroed parameter sets; callers
    // go through new_.
    EncoderH265() = default;
    std::expected<PendingFrame, EncoderError> encode_frame(const std::shared_ptr<Image>& input,
                                                           bool force_keyframe) override;
    std::expected<EncodedChunk, EncoderError> finish(bool keyframe,
                                                     std::optional<std::uint64_t> pts) override;

    EncoderCore core_;
    // The Std VPS and SPS structs take this, dpbm_ and vui_ by pointer. As members they live as
    // long as the structs that can point at them, so moving them to locals would leave dangling
    // pointers.
    StdVideoH265ProfileTierLevel ptl_{};
    StdVideoH265DecPicBufMgr dpbm_{};
    StdVideoH265VideoParameterSet vps_{};
    StdVideoH265SequenceParameterSetVui vui_{};
    StdVideoH265SequenceParameterSet sps_{};
    StdVideoH265PictureParameterSet pps_{};
    bool sao_ = false;
    bool tmvp_ = false;
    ReferenceWindow<StdVideoEncodeH265ReferenceInfo> window_;
    // Kept in 32 bits, where the H.264 encoder's poc_ has 8 and wraps after 255.
    std::uint32_t poc_ = 0;
};

// The H.265 texture encoder object (encode, vps, sps, pps).
class TextureEncoderH265 : public TextureEncoderShares<H265TextureEncoder, EncoderH265> {
  public:
    using TextureEncoderShares::TextureEncoderShares;
    std::expected<EncodedChunk, VideoEncoderError> encode(const TextureFrame& frame,
                                                          bool force_keyframe) override;
    // The H.264 encoder has no vps, so this forwarding sits here and not in the template both
    // codecs share.
    std::expected<std::vector<std::uint8_t>, VideoEncoderError> vps() override {
        return encoder_->vps();
    }
};

}  // namespace tavro::gpu_video

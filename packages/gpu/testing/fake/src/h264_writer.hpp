#pragma once
// The fake driver's H.264 writer: Annex B SPS and PPS from the std structures, IDR slices of
// I_PCM macroblocks taken from an NV12 picture, and P slices of skipped macroblocks.

#include <cstdint>
#include <vector>

#include "gpu/vulkan_video_encode.hpp"

namespace tavro::gpu::fake {

class BitWriter {
  public:
    void bits(std::uint64_t value, int n);
    void ue(std::uint32_t v);
    void se(std::int32_t v);
    void align_zero();
    // A whole byte at a byte boundary.
    void byte(std::uint8_t v) { out_.push_back(v); }
    void trailing();
    bool aligned() const { return used_ == 0; }
    const std::vector<std::uint8_t>& bytes() const { return out_; }

  private:
    std::vector<std::uint8_t> out_;
    int used_ = 0;
};

// Start code, NAL header and the payload with emulation prevention.
std::vector<std::uint8_t> annexb_nal(int ref_idc, int type, const std::vector<std::uint8_t>& rbsp);

std::vector<std::uint8_t> write_sps(const StdVideoH264SequenceParameterSet& sps);
std::vector<std::uint8_t> write_pps(const StdVideoH264PictureParameterSet& pps);

struct SliceInput {
    const StdVideoH264SequenceParameterSet* sps = nullptr;
    const StdVideoH264PictureParameterSet* pps = nullptr;
    const StdVideoEncodeH264PictureInfo* picture = nullptr;
    const StdVideoEncodeH264SliceHeader* slice = nullptr;
    std::uint32_t num_ref_idx_l0_active_minus1 = 0;
    // The NV12 source (Y plane then interleaved UV) and its size.
    const std::uint8_t* nv12 = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Baseline (CAVLC) pictures are real: I_PCM for IDR, P_Skip for P; CABAC profiles get a stub.
std::vector<std::uint8_t> write_slice(const SliceInput& in);

}  // namespace tavro::gpu::fake

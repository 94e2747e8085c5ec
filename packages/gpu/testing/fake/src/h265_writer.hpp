#pragma once
// The fake driver's H.265 writer: Annex B VPS, SPS and PPS from the std structures, and a stub
// slice segment per picture.

#include <cstdint>
#include <vector>

#include "gpu/vulkan_video_encode.hpp"

namespace tavro::gpu::fake {

std::vector<std::uint8_t> write_vps(const StdVideoH265VideoParameterSet& vps);
std::vector<std::uint8_t> write_sps(const StdVideoH265SequenceParameterSet& sps);
std::vector<std::uint8_t> write_pps(const StdVideoH265PictureParameterSet& pps);
std::vector<std::uint8_t> write_h265_stub_slice(bool idr);

}  // namespace tavro::gpu::fake

#pragma once
// The fake driver's graphics side: samplers, descriptor sets, shader modules, pipelines and
// dynamic rendering, with CPU stand-ins for the fragment entry points it knows (the NV12
// converter's "fs_main_y" and "fs_main_uv"). A draw runs the stand-in over the whole
// render area.

#include <cstdint>
#include <vector>

#include "gpu/vulkan_video_encode.hpp"

namespace tavro::gpu::fake {

// Draws run their CPU stand-in (the default) or, off, fill the target flat with 128 without
// sampling (benchmarks).
void set_cpu_shading(bool on);

// The bytes of an image's memory as the fake lays them out (NV12: the luma plane, then the
// interleaved chroma plane, both tightly packed). Empty for an unknown or unbound image.
std::vector<std::uint8_t> image_bytes(VkImage image);

}  // namespace tavro::gpu::fake

#pragma once
// RGBA (or BGRA) textures to NV12 on the GPU: two render pipelines of the GPU abstraction
// layer, one writing the luma plane, one the interleaved chroma plane, BT.709 limited range.

#include <expected>
#include <memory>
#include <string>

#include "gpu/resources.hpp"
#include "gpu_video/encoder_parameters.hpp"

namespace tavro::gpu_video {

struct ConverterError {
    enum class Kind { UnsupportedColorParameters, ParametersMismatch };
    Kind kind = Kind::UnsupportedColorParameters;
    std::pair<ColorSpace, ColorRange> expected{ColorSpace::BT709, ColorRange::Limited};
    std::pair<ColorSpace, ColorRange> actual{ColorSpace::BT709, ColorRange::Limited};
    std::string text() const;
};

// "(BT709, Limited)"
std::string color_pair_text(std::pair<ColorSpace, ColorRange> p);

class RgbaToNv12Converter {
  public:
    static std::expected<RgbaToNv12Converter, ConverterError> new_(
        std::shared_ptr<gpu::Device> device);

    // The input binding of a source texture (made once per texture).
    std::expected<std::shared_ptr<gpu::BindGroup>, gpu::GpuError> create_input_binding(
        const std::shared_ptr<gpu::Texture>& source) const;
    // Records one render pass of a pipeline into the target plane view.
    void convert(const std::shared_ptr<gpu::RenderPipeline>& pipeline, gpu::CommandEncoder& encoder,
                 const std::shared_ptr<gpu::BindGroup>& input,
                 const std::shared_ptr<gpu::BindGroup>& sampler,
                 const std::shared_ptr<gpu::TextureView>& target) const;

    std::shared_ptr<gpu::RenderPipeline> luma_pipeline;
    std::shared_ptr<gpu::RenderPipeline> chroma_pipeline;
    std::shared_ptr<gpu::BindGroupLayout> input_layout;
    std::shared_ptr<gpu::BindGroupLayout> sampler_layout;
    std::shared_ptr<gpu::BindGroup> sampler_binding;
    std::shared_ptr<gpu::Device> device;
};

}  // namespace tavro::gpu_video

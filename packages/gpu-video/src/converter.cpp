/*
 * Draws an RGBA texture into the planes of an NV12 frame, with one render pipeline for each plane.
 * RgbaToNv12Converter::new_ builds the layouts, the sampler binding and both pipelines once. After
 * that, create_input_binding wraps a source texture and convert records a pass for one plane. A
 * whole frame therefore takes two convert calls, one per pipeline, which can share the same input
 * binding.
 */
#include "gpu_video/converter.hpp"

#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/try.hpp"
#include "rgba_to_nv12_uv.h"
#include "rgba_to_nv12_vs.h"
#include "rgba_to_nv12_y.h"

namespace tavro::gpu_video {

namespace {

const char* space_name(ColorSpace s) {
    switch (s) {
        case ColorSpace::Unspecified:
            return "Unspecified";
        case ColorSpace::BT709:
            return "BT709";
        case ColorSpace::BT601Ntsc:
            return "BT601Ntsc";
        case ColorSpace::BT601Pal:
            // BT601Pal leaves the switch for the return below, which would also catch a value
            // outside the enum.
            break;
    }
    return "BT601Pal";
}

constexpr const char* kModuleLabel = "../shaders/rgba_to_nv12.wgsl";

}  // namespace

// BT709 with limited range gives "(BT709, Limited)".
std::string color_pair_text(std::pair<ColorSpace, ColorRange> p) {
    return fmt::format("({}, {})", space_name(p.first),
                       p.second == ColorRange::Full ? "Full" : "Limited");
}

// The expected and actual pairs matter only for a mismatch; the unsupported kind returns a fixed
// text.
std::string ConverterError::text() const {
    if (kind == Kind::UnsupportedColorParameters) return "Only limited range BT709 is supported";
    return fmt::format(
        "Provided frame does not match the converter's parameters. Expected {}, actual {}",
        color_pair_text(expected), color_pair_text(actual));
}

// No path here returns a ConverterError: a failed creation panics, so a caller that gets control
// back has a complete converter.
std::expected<RgbaToNv12Converter, ConverterError> RgbaToNv12Converter::new_(
    std::shared_ptr<gpu::Device> device) {
    // Creation of these small objects fails only when the device is lost or out of memory;
    // the layer reports that through its own error handling, here a panic.
    auto must = [](auto r) {
        if (!r) tavro::panic("gpu-video converter: " + r.error().text());
        return std::move(*r);
    };
    RgbaToNv12Converter c;
    c.device = device;
    c.input_layout = must(gpu::BindGroupLayout::create(device, gpu::BindingKind::SampledTexture));
    auto sampler = must(gpu::Sampler::create_linear_clamp(device));
    c.sampler_layout =
        must(gpu::BindGroupLayout::create(device, gpu::BindingKind::FilteringSampler));
    c.sampler_binding = must(gpu::BindGroup::with_sampler(c.sampler_layout, sampler));
    sampler.reset();
    auto vs = must(gpu::ShaderModule::create(device, kModuleLabel, spv_vs_main));
    auto fs_y = must(gpu::ShaderModule::create(device, kModuleLabel, spv_fs_main_y));
    auto fs_uv = must(gpu::ShaderModule::create(device, kModuleLabel, spv_fs_main_uv));
    // The order sets the group numbers: input is group 0 and sampler is group 1, and convert must
    // bind them the same way.
    auto layout =
        must(gpu::PipelineLayout::create(device, "gpu-video rgba to nv12 converter pipeline layout",
                                         {c.input_layout, c.sampler_layout}));
    gpu::RenderPipelineDescriptor d;
    d.label = "gpu-video nv12 plane renderer";
    d.layout = layout;
    d.vertex_module = vs;
    d.vertex_entry = "vs_main";
    d.fragment_module = fs_y;
    d.fragment_entry = "fs_main_y";
    d.target = gpu::TextureFormat::R8Unorm;
    c.luma_pipeline = must(gpu::RenderPipeline::create(device, d));
    // The descriptor is reused, so the label, layout and vertex stage carry over. Fragment module,
    // entry point and target format belong together and have to change as a set.
    d.fragment_module = fs_uv;
    d.fragment_entry = "fs_main_uv";
    d.target = gpu::TextureFormat::Rg8Unorm;
    c.chroma_pipeline = must(gpu::RenderPipeline::create(device, d));
    return c;
}

std::expected<std::shared_ptr<gpu::BindGroup>, gpu::GpuError>
RgbaToNv12Converter::create_input_binding(const std::shared_ptr<gpu::Texture>& source) const {
    TAVRO_TRY(auto view, gpu::TextureView::create(source));
    return gpu::BindGroup::with_texture(input_layout, std::move(view));
}

// The target's format must match the pipeline: R8 for luma, Rg8 for chroma. The input appears both
// in the list given when the pass begins and as group 0, and the two must be the same group.
void RgbaToNv12Converter::convert(const std::shared_ptr<gpu::RenderPipeline>& pipeline,
                                  gpu::CommandEncoder& encoder,
                                  const std::shared_ptr<gpu::BindGroup>& input,
                                  const std::shared_ptr<gpu::BindGroup>& sampler,
                                  const std::shared_ptr<gpu::TextureView>& target) const {
    const std::shared_ptr<gpu::BindGroup> sampled[] = {input};
    auto pass = encoder.begin_render_pass(target, sampled);
    pass.set_bind_group(0, input);
    pass.set_bind_group(1, sampler);
    pass.set_pipeline(pipeline);
    // Three vertices make a single triangle. No vertex buffer is bound, so vs_main has to produce
    // the positions itself.
    pass.draw(3, 1, 0, 0);
    pass.end();
}

}  // namespace tavro::gpu_video

/*
 * Turns captured frames into H.264 on the GPU. The device bundle builds one state per accepted
 * format, holding the textures, the colour converter and the encoder. For each frame that state
 * uploads the pixels into a source texture, draws them into the two planes of an NV12 texture and
 * passes that texture to the encoder. The same textures are reused from frame to frame, so each
 * stage has to finish before the next one touches them. A failing step is returned as a capture
 * error naming the step.
 */
#include "sylde/screen_share/pipeline/encode.hpp"

#include <utility>

#include <fmt/format.h>

#include "gpu_video/converter.hpp"

namespace sylde {

namespace {

namespace gpu = tavro::gpu;
namespace gv = tavro::gpu_video;

// Filled in step by step by create_share_gpu_state and handed out only when complete, which is why
// encode_share_frame uses the converter and the encoder without checking them.
class GpuShareState final : public ShareGpuState {
  public:
    // The SPS followed by the PPS, read once from the encoder and put before each keyframe so that
    // a decoder can start there.
    std::vector<std::uint8_t> parameter_sets;
    std::shared_ptr<gpu::Texture> source;
    // Written through luma_view and chroma_view, its two planes, then read by the encoder.
    std::shared_ptr<gpu::Texture> encoder_input;
    std::shared_ptr<gpu::TextureView> luma_view;
    std::shared_ptr<gpu::TextureView> chroma_view;
    std::shared_ptr<gpu::BindGroup> input_binding;
    std::optional<gv::RgbaToNv12Converter> converter;
    std::unique_ptr<gv::TextureEncoder> encoder;
    std::shared_ptr<gpu::Device> device;
    std::shared_ptr<gpu::Queue> queue;
    ShareVideoFormat format;

    ~GpuShareState() override {
        // The encoder first: it still refers to the device's queues.
        encoder.reset();
    }

    std::expected<std::vector<std::uint8_t>, ScreenShareError> encode_share_frame(
        const ShareFrame& frame) override {
        // Only the encoded area is taken: the row tails and an odd last column or row stay.
        if (auto up = gpu::write_texture_rows(*queue, source, frame.bytes, frame.stride); !up)
            return std::unexpected(ScreenShareError::capture(
                fmt::format("frame upload failed: {}", up.error().text())));
        // Both conversion passes are recorded into one command buffer and submitted together; they
        // read the same source and differ in pipeline and target plane.
        auto commands = gpu::CommandEncoder::create(device);
        if (!commands)
            return std::unexpected(ScreenShareError::capture(
                fmt::format("colour conversion failed: {}", commands.error().text())));
        converter->convert(converter->luma_pipeline, **commands, input_binding,
                           converter->sampler_binding, luma_view);
        converter->convert(converter->chroma_pipeline, **commands, input_binding,
                           converter->sampler_binding, chroma_view);
        // Waits for the GPU because the encoder reads encoder_input next, and the next frame's
        // upload overwrites source.
        if (auto done = gpu::submit_and_wait(*queue, *device, std::move(*commands)); !done)
            return std::unexpected(ScreenShareError::capture(
                fmt::format("colour conversion failed: {}", done.error().text())));
        // The capture time travels with the texture as the frame's timestamp.
        auto chunk = encoder->encode(gv::TextureFrame{frame.capture_ns, encoder_input},
                                     frame.force_key_frame);
        if (!chunk)
            return std::unexpected(
                ScreenShareError::capture(fmt::format("encode failed: {}", chunk.error().text())));
        // Other frames rely on the parameter sets sent with an earlier keyframe and go out as they
        // are.
        if (!chunk->is_keyframe) return std::move(chunk->data);
        std::vector<std::uint8_t> out;
        out.reserve(parameter_sets.size() + chunk->data.size());
        out.insert(out.end(), parameter_sets.begin(), parameter_sets.end());
        out.insert(out.end(), chunk->data.begin(), chunk->data.end());
        return out;
    }
};

// Keeps the video device for the whole share, so that a new state can be made from it when the
// format changes.
class GpuShareDevices final : public ShareDevices {
  public:
    explicit GpuShareDevices(gv::VideoDevice device) : device_(std::move(device)) {}

    // Builds the state in dependency order: textures, plane views, converter, input binding,
    // encoder, parameter sets. An early return drops the half-built state and with it whatever was
    // already created.
    std::expected<std::unique_ptr<ShareGpuState>, ScreenShareError> create_share_gpu_state(
        const ShareVideoFormat& format, const ShareEncoderConfig& config) override {
        using U = gpu::TextureUsage;
        auto state = std::make_unique<GpuShareState>();
        state->device = device_.gpu_device;
        state->queue = device_.gpu_queue;
        state->format = format;
        const std::uint32_t w = format.encoded_width, h = format.encoded_height;
        // The texture format follows the byte order of the captured pixels, so sampling yields the
        // right red and blue without swapping bytes on the CPU.
        const gpu::TextureFormat texture = format.texture == ShareTextureFormat::Rgba8Unorm
                                               ? gpu::TextureFormat::Rgba8Unorm
                                               : gpu::TextureFormat::Bgra8Unorm;
        auto texture_failed = [](const gpu::GpuError& e) {
            return std::unexpected(
                ScreenShareError::capture(fmt::format("GPU texture failed: {}", e.text())));
        };
        // CopyDst is for the upload of each frame, TextureBinding for the converter's sampling.
        auto source =
            gpu::Texture::create(state->device, {w, h, texture, U::CopyDst | U::TextureBinding});
        if (!source) return texture_failed(source.error());
        state->source = std::move(*source);
        // NV12 stores chroma at half size in both directions, hence the even encoded size: a
        // 1367x769 capture becomes 1366x768 with a 683x384 chroma plane.
        auto input = gpu::Texture::create(
            state->device, {w, h, gpu::TextureFormat::Nv12, U::CopySrc | U::RenderAttachment});
        if (!input) return texture_failed(input.error());
        state->encoder_input = std::move(*input);
        auto luma = gpu::TextureView::create(state->encoder_input, gpu::TextureAspect::Plane0);
        if (!luma) return texture_failed(luma.error());
        state->luma_view = std::move(*luma);
        auto chroma = gpu::TextureView::create(state->encoder_input, gpu::TextureAspect::Plane1);
        if (!chroma) return texture_failed(chroma.error());
        state->chroma_view = std::move(*chroma);

        auto converter = gv::RgbaToNv12Converter::new_(state->device);
        if (!converter)
            return std::unexpected(ScreenShareError::capture(
                fmt::format("colour conversion failed: {}", converter.error().text())));
        // Must be in place before the input binding, which the converter itself creates for the
        // source texture.
        state->converter.emplace(std::move(*converter));
        auto binding = state->converter->create_input_binding(state->source);
        if (!binding)
            return std::unexpected(ScreenShareError::capture(
                fmt::format("colour conversion failed: {}", binding.error().text())));
        state->input_binding = std::move(*binding);

        // Takes the same w and h as the textures, so the encoder's picture size matches
        // encoder_input.
        auto parameters =
            share_parameters(device_.vulkan_device->encode_capabilities(), w, h, config);
        if (!parameters)
            return std::unexpected(ScreenShareError::capture(fmt::format(
                "no H.264 encode support: {}", "The device does not support encoding")));
        auto encoder = device_.create_texture_encoder_h264(*parameters);
        if (!encoder)
            return std::unexpected(ScreenShareError::capture(
                fmt::format("encoder failed: {}", encoder.error().text())));
        state->encoder = std::move(*encoder);
        auto sps = state->encoder->sps();
        if (!sps)
            return std::unexpected(
                ScreenShareError::capture(fmt::format("no SPS: {}", sps.error().text())));
        auto pps = state->encoder->pps();
        if (!pps)
            return std::unexpected(
                ScreenShareError::capture(fmt::format("no PPS: {}", pps.error().text())));
        // The SPS goes first because the PPS refers to it.
        state->parameter_sets = std::move(*sps);
        state->parameter_sets.insert(state->parameter_sets.end(), pps->begin(), pps->end());
        return state;
    }

  private:
    gv::VideoDevice device_;
};

}  // namespace

// Starts from the parameters the helper derives from the device's capabilities, then sets size,
// frame rate and colour description; an empty result is passed on for the caller to report.
std::optional<gv::EncoderParameters> share_parameters(const gv::EncodeCapabilities& caps,
                                                      std::uint32_t width, std::uint32_t height,
                                                      const ShareEncoderConfig& config) {
    // Widened to 64 bits before the peak is computed: 3000000000 gives 4500000000, which would not
    // fit in 32 bits. A rate of 4000000 gets a peak of 6000000.
    const std::uint64_t rate = config.bitrate;
    auto p = gv::share_encoder_parameters(
        caps, gv::RateControl::variable(rate, rate + rate / 2, gv::Duration{1, 0}));
    if (!p) return std::nullopt;
    p->width = width;
    p->height = height;
    p->framerate = gv::Rational{config.fps, 1};
    // The converter writes BT.709 in limited range: the stream says so.
    p->range = gv::ColorRange::Limited;
    p->color_space = gv::ColorSpace::BT709;
    return p;
}

std::unique_ptr<ShareDevices> make_share_devices(gv::VideoDevice device) {
    return std::make_unique<GpuShareDevices>(std::move(device));
}

}  // namespace sylde

// The RGBA-to-NV12 converter at 1920x1080 on the machine's Vulkan device (lavapipe here):
// two render passes, submit and wait, per frame; against a CPU BT.709 conversion of the same
// frame in the same run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "gpu_video/converter.hpp"

namespace gpu = tavro::gpu;
using tavro::gpu_video::RgbaToNv12Converter;

namespace {

using Clock = std::chrono::steady_clock;

// The same formulas on the CPU: luma per pixel, chroma of each 2x2 block's average.
void cpu_convert(const std::vector<std::uint8_t>& rgba, int w, int h,
                 std::vector<std::uint8_t>& nv12) {
    auto clamp8 = [](float v) {
        return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
    };
    for (int i = 0; i < w * h; ++i) {
        float r = rgba[i * 4] / 255.0f, g = rgba[i * 4 + 1] / 255.0f, b = rgba[i * 4 + 2] / 255.0f;
        nv12[i] =
            clamp8((0.2126f * r + 0.7152f * g + 0.0722f * b) * 0.85882352941f + 16.0f / 255.0f);
    }
    std::uint8_t* uv = nv12.data() + w * h;
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w / 2; ++x) {
            float r = 0, g = 0, b = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const std::uint8_t* p = &rgba[((2 * y + dy) * w + 2 * x + dx) * 4];
                    r += p[0], g += p[1], b += p[2];
                }
            r /= 4 * 255.0f, g /= 4 * 255.0f, b /= 4 * 255.0f;
            float u = -0.1146f * r - 0.3854f * g + 0.5f * b;
            float v = 0.5f * r - 0.4542f * g - 0.0458f * b;
            uv[(y * (w / 2) + x) * 2] = clamp8((u + 0.5f) * 0.87843137254f + 16.0f / 255.0f);
            uv[(y * (w / 2) + x) * 2 + 1] = clamp8((v + 0.5f) * 0.87843137254f + 16.0f / 255.0f);
        }
    }
}

}  // namespace

int main() {
    constexpr std::uint32_t W = 1920, H = 1080;
    constexpr int kFrames = 30;
    auto instance = gpu::Instance::create({});
    if (!instance) {
        std::fprintf(stderr, "no instance: %s\n", instance.error().text().c_str());
        return 1;
    }
    auto adapters = (*instance)->enumerate_adapters();
    if (adapters.empty()) {
        std::fprintf(stderr, "no Vulkan adapter\n");
        return 1;
    }
    auto made = adapters[0].as_vulkan()->request_device({"bench", 0, {}});
    if (!made) {
        std::fprintf(stderr, "no device: %s\n", made.error().text().c_str());
        return 1;
    }
    auto [device, queue] = *made;
    auto converter = RgbaToNv12Converter::new_(device);
    std::vector<std::uint8_t> rgba(W * H * 4);
    for (std::size_t i = 0; i < W * H; ++i) {
        rgba[i * 4] = static_cast<std::uint8_t>(i * 7);
        rgba[i * 4 + 1] = static_cast<std::uint8_t>(i / W);
        rgba[i * 4 + 2] = static_cast<std::uint8_t>(i % W);
        rgba[i * 4 + 3] = 255;
    }
    using U = gpu::TextureUsage;
    auto source = gpu::Texture::create(
        device, {W, H, gpu::TextureFormat::Rgba8Unorm, U::TextureBinding | U::CopyDst});
    auto y = gpu::Texture::create(
        device, {W, H, gpu::TextureFormat::R8Unorm, U::RenderAttachment | U::CopySrc});
    auto uv = gpu::Texture::create(
        device, {W / 2, H / 2, gpu::TextureFormat::Rg8Unorm, U::RenderAttachment | U::CopySrc});
    if (!source || !y || !uv || !converter || !gpu::write_texture(*queue, *source, rgba)) {
        std::fprintf(stderr, "setup failed\n");
        return 1;
    }
    auto input = converter->create_input_binding(*source);
    auto y_view = gpu::TextureView::create(*y);
    auto uv_view = gpu::TextureView::create(*uv);
    auto frame = [&] {
        auto encoder = gpu::CommandEncoder::create(device);
        converter->convert(converter->luma_pipeline, **encoder, *input, converter->sampler_binding,
                           *y_view);
        converter->convert(converter->chroma_pipeline, **encoder, *input,
                           converter->sampler_binding, *uv_view);
        return gpu::submit_and_wait(*queue, *device, std::move(*encoder)).has_value();
    };
    if (!frame()) return 1;  // warm-up (pipeline compilation)
    auto t0 = Clock::now();
    for (int i = 0; i < kFrames; ++i)
        if (!frame()) return 1;
    double gpu_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / kFrames;

    std::vector<std::uint8_t> nv12(W * H * 3 / 2);
    cpu_convert(rgba, W, H, nv12);
    auto t1 = Clock::now();
    for (int i = 0; i < kFrames; ++i) cpu_convert(rgba, W, H, nv12);
    double cpu_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count() / kFrames;

    std::printf("convert 1080p gpu: %.3f ms\n", gpu_ms);
    std::printf("convert 1080p cpu: %.3f ms\n", cpu_ms);
    std::printf("ratio convert: %.3f\n", cpu_ms / gpu_ms);
    return 0;
}

// The RGBA-to-NV12 converter on the fake driver: its draws run CPU stand-ins of the two
// fragment entry points into the planes of a real NV12 texture of the layer.
#include <algorithm>
#include <array>
#include <cmath>

#include <gtest/gtest.h>

#include "fake_fixture.hpp"
#include "gpu/fake/graphics.hpp"
#include "gpu_video/converter.hpp"

namespace tavro::gpu_video {
namespace {

using gpu::TextureUsage;

// The conversion's formulas in 8-bit code values, from 8-bit RGB.
std::array<double, 3> formulas(double r, double g, double b) {
    // Brings the channels to the range 0 to 1, which the weights below expect.
    r /= 255.0, g /= 255.0, b /= 255.0;
    // BT.709 weights. The luma weights add up to 1 and each chroma row adds up to 0, so a grey
    // pixel has u = v = 0.
    double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    double u = -0.1146 * r - 0.3854 * g + 0.5 * b;
    double v = 0.5 * r - 0.4542 * g - 0.0458 * b;
    // Limited range: luma spans 16 to 235 and chroma 16 to 240, with zero chroma at 0.5 * 224 + 16
    // = 128. Results stay unrounded, so the tests compare them with a tolerance.
    return {std::clamp(y * 219.0 / 255.0 + 16.0 / 255.0, 0.0, 1.0) * 255.0,
            std::clamp((u + 0.5) * 224.0 / 255.0 + 16.0 / 255.0, 0.0, 1.0) * 255.0,
            std::clamp((v + 0.5) * 224.0 / 255.0 + 16.0 / 255.0, 0.0, 1.0) * 255.0};
}

// If bring-up or creation fails, converter stays empty; a test must assert on it before calling
// run, which dereferences it. b is declared first and is therefore destroyed last, after the
// converter, queue and device.
struct ConverterOnFake {
    BringUp b{fake::full_video_device()};
    std::shared_ptr<gpu::Device> device;
    std::shared_ptr<gpu::Queue> queue;
    std::optional<RgbaToNv12Converter> converter;

    ConverterOnFake() {
        if (!b.made) {
            // A non-fatal failure followed by a return, because GoogleTest's fatal assertions
            // cannot be used in a constructor.
            ADD_FAILURE() << "no device on the fake";
            return;
        }
        device = b.made->first;
        queue = b.made->second;
        auto c = RgbaToNv12Converter::new_(device);
        if (c) converter.emplace(std::move(*c));
    }

    // The NV12 bytes (luma plane, then chroma plane) of a w x h source.
    std::vector<std::uint8_t> run(std::uint32_t w, std::uint32_t h, gpu::TextureFormat format,
                                  const std::vector<std::uint8_t>& pixels) {
        auto source = gpu::Texture::create(
            device, {w, h, format, TextureUsage::TextureBinding | TextureUsage::CopyDst});
        auto nv12 =
            gpu::Texture::create(device, {w, h, gpu::TextureFormat::Nv12,
                                          TextureUsage::RenderAttachment | TextureUsage::CopySrc});
        EXPECT_TRUE(source && nv12);
        // The expectation above only records the failure. The function returns a value, so ASSERT
        // macros are not available, and this return keeps the null handles from being used.
        if (!source || !nv12) return {};
        EXPECT_TRUE(gpu::write_texture(*queue, *source, pixels).has_value());
        auto input = converter->create_input_binding(*source);
        // Plane 0 is the full-size luma and plane 1 the half-size interleaved chroma; each
        // pipeline draws into its own view.
        auto y_view = gpu::TextureView::create(*nv12, gpu::TextureAspect::Plane0);
        auto uv_view = gpu::TextureView::create(*nv12, gpu::TextureAspect::Plane1);
        auto encoder = gpu::CommandEncoder::create(device);
        EXPECT_TRUE(input && y_view && uv_view && encoder);
        if (!input || !y_view || !uv_view || !encoder) return {};
        converter->convert(converter->luma_pipeline, **encoder, *input, converter->sampler_binding,
                           *y_view);
        converter->convert(converter->chroma_pipeline, **encoder, *input,
                           converter->sampler_binding, *uv_view);
        // Both draws are recorded into one encoder and submitted once. The wait must finish before
        // the image bytes are read below.
        EXPECT_TRUE(gpu::submit_and_wait(*queue, *device, std::move(*encoder)).has_value());
        return fake::image_bytes((*nv12)->raw());
    }
};

TEST(Nv12ConverterFake, PlanesFollowTheFormulas) {
    ConverterOnFake c;
    ASSERT_TRUE(c.converter);
    // A 6 x 4 source whose 2 x 2 blocks differ; alpha (or the x byte) varies and is ignored.
    constexpr std::uint32_t w = 6, h = 4;
    std::vector<std::array<std::uint8_t, 3>> rgb(w * h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            rgb[y * w + x] = {static_cast<std::uint8_t>(x * 40 + y * 3),
                              static_cast<std::uint8_t>(255 - x * 30 - y * 17),
                              static_cast<std::uint8_t>((x * 91 + y * 53) % 256)};
    // order gives the byte position of each channel, so one table of colours serves both layouts:
    // in BGRA, red is written to byte 2 and blue to byte 0.
    struct Case {
        const char* name;
        gpu::TextureFormat format;
        std::array<int, 3> order;  // byte positions of R, G, B
    } cases[] = {
        {"RGBA", gpu::TextureFormat::Rgba8Unorm, {0, 1, 2}},
        {"BGRA", gpu::TextureFormat::Bgra8Unorm, {2, 1, 0}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::uint8_t> pixels(w * h * 4);
        for (std::size_t i = 0; i < rgb.size(); ++i) {
            for (int ch = 0; ch < 3; ++ch) pixels[i * 4 + k.order[ch]] = rgb[i][ch];
            pixels[i * 4 + 3] = static_cast<std::uint8_t>(i * 37);
        }
        auto out = c.run(w, h, k.format, pixels);
        // 6 x 4 gives 24 luma bytes and 12 chroma bytes, 36 in all.
        ASSERT_EQ(out.size(), w * h * 3 / 2);
        // Luma: each pixel on its own, top row first (no flip).
        for (std::uint32_t i = 0; i < w * h; ++i) {
            auto want = formulas(rgb[i][0], rgb[i][1], rgb[i][2]);
            // Rounding to the nearest code is off by at most 0.5; the extra 0.001 leaves room for
            // floating-point error.
            EXPECT_NEAR(out[i], want[0], 0.5 + 1e-3) << "luma " << i;
        }
        // Chroma: the average of each 2 x 2 block.
        for (std::uint32_t by = 0; by < h / 2; ++by)
            for (std::uint32_t bx = 0; bx < w / 2; ++bx) {
                // The colours are averaged before the formulas are applied, and a quarter of each
                // of the four pixels is added.
                double avg[3] = {0, 0, 0};
                for (std::uint32_t dy = 0; dy < 2; ++dy)
                    for (std::uint32_t dx = 0; dx < 2; ++dx)
                        for (int ch = 0; ch < 3; ++ch)
                            avg[ch] += rgb[(by * 2 + dy) * w + bx * 2 + dx][ch] / 4.0;
                auto want = formulas(avg[0], avg[1], avg[2]);
                // Chroma starts after the luma bytes and has two bytes per block. Block (1, 1) is
                // at 24 + (1 * 3 + 1) * 2 = 32, with Cb first and Cr next.
                const std::size_t at = w * h + (by * (w / 2) + bx) * 2;
                EXPECT_NEAR(out[at], want[1], 0.5 + 1e-3) << "Cb " << bx << "," << by;
                EXPECT_NEAR(out[at + 1], want[2], 0.5 + 1e-3) << "Cr " << bx << "," << by;
            }
    }
    // The fixed points: black 16/128/128, white 235/128/128, red V 240.
    struct Fixed {
        std::array<std::uint8_t, 4> rgba;
        std::array<std::uint8_t, 3> yuv;
    } fixed[] = {{{0, 0, 0, 0}, {16, 128, 128}},
                 {{255, 255, 255, 7}, {235, 128, 128}},
                 {{255, 0, 0, 255}, {63, 102, 240}}};
    for (const auto& f : fixed) {
        std::vector<std::uint8_t> px;
        for (int i = 0; i < 4; ++i) px.insert(px.end(), f.rgba.begin(), f.rgba.end());
        auto out = c.run(2, 2, gpu::TextureFormat::Rgba8Unorm, px);
        ASSERT_EQ(out.size(), 6u);
        // A 2 x 2 image has four luma bytes, then one Cb and one Cr at 4 and 5. For red, luma is
        // 0.2126 * 219 + 16 = 62.6, which rounds to 63.
        EXPECT_EQ((std::array<std::uint8_t, 3>{out[0], out[4], out[5]}), f.yuv);
    }
    // The message is evaluated only when the expectation fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(c.b.driver().violations().empty()) << c.b.driver().violations().front();
}

TEST(Nv12ConverterFake, ShadingOffFillsThePlanesFlat) {
    ConverterOnFake c;
    ASSERT_TRUE(c.converter);
    fake::set_cpu_shading(false);
    auto out = c.run(2, 2, gpu::TextureFormat::Rgba8Unorm, std::vector<std::uint8_t>(16, 255));
    // The switch is not part of the fixture, so it is turned back on before the checks; otherwise
    // later tests in the process would run without shading.
    fake::set_cpu_shading(true);
    EXPECT_EQ(out, std::vector<std::uint8_t>(6, 128));
    EXPECT_TRUE(c.b.driver().violations().empty()) << c.b.driver().violations().front();
}

}  // namespace
}  // namespace tavro::gpu_video

// The RGBA-to-NV12 converter on lavapipe under the validation layer. lavapipe has no NV12
// textures: the two pipelines draw into separate R8Unorm and Rg8Unorm targets.
#include <cmath>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "gpu/testing/lavapipe.hpp"
#include "gpu_video/converter.hpp"

namespace tavro::gpu_video {
namespace {

using gpu::TextureUsage;

// The planes come from two separate textures: y holds w * h bytes, and uv holds two bytes, Cb then
// Cr, for each 2 x 2 block.
struct Converted {
    std::vector<std::uint8_t> y, uv;
};

// Members are constructed in declaration order, so env is in place before the instance is made.
// Any failure leaves converter empty, and each test that uses the fixture asserts on it before
// calling run.
struct ConverterOnLavapipe {
    gpu::testing::LoaderEnvironment env;
    gpu::testing::ValidatedInstance v = gpu::testing::make_validated_instance();
    std::shared_ptr<gpu::Device> device;
    std::shared_ptr<gpu::Queue> queue;
    std::optional<RgbaToNv12Converter> converter;

    ConverterOnLavapipe() {
        // Returns without a message of its own; the test's assertion on converter then reports the
        // failure.
        if (!v.adapter) return;
        auto made = v.adapter->as_vulkan()->request_device({"converter", 0, {}});
        if (!made) {
            ADD_FAILURE() << made.error().text();
            return;
        }
        device = made->first;
        queue = made->second;
        auto c = RgbaToNv12Converter::new_(device);
        if (c) converter.emplace(std::move(*c));
    }

    // Width and height should be even, since the chroma target is w / 2 by h / 2 and integer
    // division would drop an odd row or column. rgba holds four bytes per pixel, row by row.
    Converted run(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgba) {
        auto source =
            gpu::Texture::create(device, {w, h, gpu::TextureFormat::Rgba8Unorm,
                                          TextureUsage::TextureBinding | TextureUsage::CopyDst});
        auto y =
            gpu::Texture::create(device, {w, h, gpu::TextureFormat::R8Unorm,
                                          TextureUsage::RenderAttachment | TextureUsage::CopySrc});
        auto uv =
            gpu::Texture::create(device, {w / 2, h / 2, gpu::TextureFormat::Rg8Unorm,
                                          TextureUsage::RenderAttachment | TextureUsage::CopySrc});
        EXPECT_TRUE(source && y && uv);
        EXPECT_TRUE(gpu::write_texture(*queue, *source, rgba).has_value());
        auto input = converter->create_input_binding(*source);
        EXPECT_TRUE(input.has_value());
        auto y_view = gpu::TextureView::create(*y);
        auto uv_view = gpu::TextureView::create(*uv);
        auto encoder = gpu::CommandEncoder::create(device);
        // The chroma draw reads the same source binding as the luma draw. Only the pipeline and
        // the target view change, and both draws go into one submission.
        converter->convert(converter->luma_pipeline, **encoder, *input, converter->sampler_binding,
                           *y_view);
        converter->convert(converter->chroma_pipeline, **encoder, *input,
                           converter->sampler_binding, *uv_view);
        EXPECT_TRUE(gpu::submit_and_wait(*queue, *device, std::move(*encoder)).has_value());
        Converted out;
        // A failed read becomes an empty vector, which the size assertions in the tests turn into
        // a failure.
        out.y = gpu::read_texture(*queue, *y).value_or(std::vector<std::uint8_t>{});
        out.uv = gpu::read_texture(*queue, *uv).value_or(std::vector<std::uint8_t>{});
        return out;
    }

    // Called at the end of a test, so that the log covers all of its GPU work. front() is
    // evaluated only on failure, when there is at least one message.
    void expect_clean() {
        auto m = v.log->messages();
        EXPECT_TRUE(m.empty()) << m.size() << " validation messages, first: " << m.front();
    }
};

// The formulas of the conversion, in 8-bit code values.
struct Yuv {
    // Unrounded values on the 0 to 255 scale, hence double and not bytes.
    double y, u, v;
};
// Expects channels from 0 to 1, so callers divide by 255 first. Blue gives y = 0.0722 * 219 + 16 =
// 31.8, u = (0.5 + 0.5) * 224 + 16 = 240 and v = (-0.0458 + 0.5) * 224 + 16 = 117.7.
Yuv reference(double r, double g, double b) {
    double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    double u = -0.1146 * r - 0.3854 * g + 0.5 * b;
    double v = 0.5 * r - 0.4542 * g - 0.0458 * b;
    return {std::clamp(y * 219.0 / 255.0 + 16.0 / 255.0, 0.0, 1.0) * 255.0,
            std::clamp((u + 0.5) * 224.0 / 255.0 + 16.0 / 255.0, 0.0, 1.0) * 255.0,
            std::clamp((v + 0.5) * 224.0 / 255.0 + 16.0 / 255.0, 0.0, 1.0) * 255.0};
}

// With one colour throughout, block averaging changes nothing, so the expected chroma is that of
// the single pixel.
std::vector<std::uint8_t> uniform(std::uint32_t w, std::uint32_t h,
                                  std::array<std::uint8_t, 4> px) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t i = 0; i < w * h; ++i) out.insert(out.end(), px.begin(), px.end());
    return out;
}

// Checks each primary against the formulas with a tolerance of one code, then a few values
// exactly.
TEST(Nv12Converter, PrimariesWithinOneOfTheFormulas) {
    ConverterOnLavapipe c;
    ASSERT_TRUE(c.converter);
    struct Case {
        const char* name;
        std::array<std::uint8_t, 4> rgba;
    } cases[] = {
        {"black", {0, 0, 0, 255}},   {"white", {255, 255, 255, 255}}, {"red", {255, 0, 0, 255}},
        {"green", {0, 255, 0, 255}}, {"blue", {0, 0, 255, 255}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto out = c.run(4, 4, uniform(4, 4, k.rgba));
        ASSERT_EQ(out.y.size(), 16u);
        // A 4 x 4 source has 2 x 2 chroma blocks of two bytes each, which makes 8.
        ASSERT_EQ(out.uv.size(), 8u);
        Yuv want = reference(k.rgba[0] / 255.0, k.rgba[1] / 255.0, k.rgba[2] / 255.0);
        for (auto y : out.y) EXPECT_NEAR(y, want.y, 1.0);
        for (std::size_t i = 0; i < out.uv.size(); i += 2) {
            EXPECT_NEAR(out.uv[i], want.u, 1.0);
            EXPECT_NEAR(out.uv[i + 1], want.v, 1.0);
        }
    }
    // The Part's fixed points: black 16/128/128, white 235/128/128, red V 240.
    auto black = c.run(2, 2, uniform(2, 2, {0, 0, 0, 255}));
    // Exact comparison works here because the formulas land on whole codes: black is 0 * 219 + 16
    // = 16, and its chroma is 0.5 * 224 + 16 = 128.
    EXPECT_EQ(black.y[0], 16);
    EXPECT_EQ(black.uv[0], 128);
    EXPECT_EQ(black.uv[1], 128);
    auto white = c.run(2, 2, uniform(2, 2, {255, 255, 255, 255}));
    EXPECT_EQ(white.y[0], 235);
    auto red = c.run(2, 2, uniform(2, 2, {255, 0, 0, 255}));
    EXPECT_EQ(red.uv[1], 240);
    c.expect_clean();
}

TEST(Nv12Converter, AlphaBlockAverageAndOrientation) {
    ConverterOnLavapipe c;
    ASSERT_TRUE(c.converter);
    // Alpha (BGRx filler bytes) has no effect.
    auto opaque = c.run(4, 2, uniform(4, 2, {200, 40, 90, 255}));
    // Same colour as above with only the fourth byte changed from 255 to 7, so any difference in
    // the planes would come from alpha.
    auto filler = c.run(4, 2, uniform(4, 2, {200, 40, 90, 7}));
    EXPECT_EQ(opaque.y, filler.y);
    EXPECT_EQ(opaque.uv, filler.uv);

    // A 2x2 block gives the chroma of its average colour.
    std::vector<std::uint8_t> block = {255, 0, 0,   255, 0,   255, 0,   255,
                                       0,   0, 255, 255, 255, 255, 255, 255};
    auto avg = c.run(2, 2, block);
    // The block is red, green, blue and white, so each channel sums to 255 + 255 = 510 and the
    // average is a mid grey with chroma 128. Sampling just one of the coloured pixels would miss
    // that clearly; red alone has V 240.
    Yuv want = reference(510 / 4.0 / 255.0, 510 / 4.0 / 255.0, 510 / 4.0 / 255.0);
    ASSERT_EQ(avg.uv.size(), 2u);
    EXPECT_NEAR(avg.uv[0], want.u, 1.0);
    EXPECT_NEAR(avg.uv[1], want.v, 1.0);
    // Luma is not averaged: each of the four pixels must keep its own value.
    for (int i = 0; i < 4; ++i) {
        Yuv p = reference(block[i * 4] / 255.0, block[i * 4 + 1] / 255.0, block[i * 4 + 2] / 255.0);
        EXPECT_NEAR(avg.y[i], p.y, 1.0) << i;
    }

    // The top-left source pixel lands top-left: no flip.
    auto marked = uniform(4, 4, {0, 0, 0, 255});
    // Makes the first pixel white on a black picture. In a 4-wide plane, index 3 is the top right,
    // 12 the bottom left and 15 the bottom right, so a mirrored or flipped draw would put 235 in
    // one of those.
    marked[0] = marked[1] = marked[2] = 255;
    auto out = c.run(4, 4, marked);
    EXPECT_EQ(out.y[0], 235);
    EXPECT_EQ(out.y[3], 16);
    EXPECT_EQ(out.y[12], 16);
    EXPECT_EQ(out.y[15], 16);
    c.expect_clean();
}

// Compares the luma plane with ffmpeg's BT.709 limited-range conversion of the same pixels. It
// needs an ffmpeg that the shell can find; chroma is not compared.
TEST(Nv12Converter, LumaMatchesFfmpegBt709) {
    ConverterOnLavapipe c;
    ASSERT_TRUE(c.converter);
    constexpr std::uint32_t W = 64, H = 32;
    std::vector<std::uint8_t> rgba(W * H * 4);
    // The casts keep the low eight bits, so the channels run through their range at different
    // rates and produce many colour mixes. The pattern is the same on each run.
    for (std::uint32_t i = 0; i < W * H; ++i) {
        rgba[i * 4] = static_cast<std::uint8_t>(i * 7);
        rgba[i * 4 + 1] = static_cast<std::uint8_t>(i * 13 + 40);
        rgba[i * 4 + 2] = static_cast<std::uint8_t>(255 - i * 3);
        rgba[i * 4 + 3] = 255;
    }
    auto out = c.run(W, H, rgba);
    tavro::testing::TempDir dir("tavro-nv12");
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before ffmpeg opens it.
    std::ofstream(dir.file("in.rgba"), std::ios::binary)
        .write(reinterpret_cast<const char*>(rgba.data()),
               static_cast<std::streamsize>(rgba.size()));
    // The size 64x32 is written out in the command and must match W and H. Raw video has no
    // header, so ffmpeg cannot detect the size itself.
    std::string cmd =
        "ffmpeg -hide_banner -loglevel error -f rawvideo -pix_fmt rgba -s 64x32 -i " +
        dir.file("in.rgba") +
        " -vf scale=out_color_matrix=bt709:out_range=tv -pix_fmt nv12 -f rawvideo -y " +
        dir.file("out.nv12");
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(dir.file("out.nv12"), std::ios::binary);
    std::vector<std::uint8_t> theirs{std::istreambuf_iterator<char>(in), {}};
    // NV12 output is 2048 luma bytes followed by 1024 chroma bytes. Because luma comes first, the
    // loop below can use the same index for both buffers.
    ASSERT_EQ(theirs.size(), W * H * 3 / 2);
    ASSERT_EQ(out.y.size(), W * H);
    // Tracks the largest difference and checks it once, instead of reporting each pixel. The bytes
    // are promoted to int before the subtraction, so a negative difference does not wrap.
    int worst = 0;
    for (std::size_t i = 0; i < out.y.size(); ++i)
        worst = std::max(worst, std::abs(out.y[i] - theirs[i]));
    EXPECT_LE(worst, 1);
    c.expect_clean();
}

// Needs no device. A default-constructed error carries the text about unsupported parameters.
TEST(Nv12Converter, ErrorTexts) {
    EXPECT_EQ(ConverterError{}.text(), "Only limited range BT709 is supported");
    // The first pair is what the converter expects and the second what the frame has; different
    // values in both fields would expose a swap in the text.
    ConverterError m{ConverterError::Kind::ParametersMismatch,
                     {ColorSpace::BT709, ColorRange::Limited},
                     {ColorSpace::BT601Pal, ColorRange::Full}};
    EXPECT_EQ(m.text(),
              "Provided frame does not match the converter's parameters. Expected (BT709, "
              "Limited), actual "
              "(BT601Pal, Full)");
}

}  // namespace
}  // namespace tavro::gpu_video

// The H.265 encoder on the fake driver: picture order counts, the short-term reference picture
// sets, coding tree sizes, the aligned picture size, and the parameter sets read by ffmpeg.
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "fake_fixture.hpp"
#include "ffmpeg_tools.hpp"
#include "gpu_video/codec/h265/encoder.hpp"

namespace tavro::gpu_video {
namespace {

// The planes all hold 128, a flat mid grey, so tests that look at headers and reference structure
// get a picture without content that matters.
RawFrame grey(std::uint32_t w, std::uint32_t h, std::uint64_t pts) {
    RawFrame f;
    f.width = w;
    f.height = h;
    // Three halves of the pixel count is the 4:2:0 size: 64 by 48 gives 3072 luma bytes plus 1536
    // chroma bytes, 4608 in all. Widening w first keeps the product out of 32-bit arithmetic.
    f.data.assign(std::size_t{w} * h * 3 / 2, 128);
    f.pts = pts;
    return f;
}

using H265OnFake = FakeEncoder<EncoderH265, check_encoder_parameters_h265>;

// The IDR period of 30 is longer than the sequences encoded here, so only the first picture or a
// forced one becomes a key frame. Two references are enough to see a set grow from empty to full.
EncoderParameters small_h265() {
    EncoderParameters p;
    p.width = 64;
    p.height = 48;
    p.idr_period = 30;
    p.max_references = 2;
    return p;
}

TEST(H265EncoderFake, PocAndShortTermSets) {
    H265OnFake f;
    auto e = f.make(small_h265());
    ASSERT_TRUE(e);
    for (std::uint64_t i = 0; i < 5; ++i) {
        auto c = e->encode(grey(64, 48, i), false);
        ASSERT_TRUE(c.has_value()) << c.error().text();
        EXPECT_EQ(c->pts, std::optional<std::uint64_t>(i));
        EXPECT_EQ(c->is_keyframe, i == 0);
        if (i == 0) {
            // VPS, SPS and PPS come first on a key frame.
            ASSERT_GE(c->data.size(), 5u);
            // Bytes 0 to 3 are the start code and byte 4 opens the NAL header, with the unit type
            // in bits 1 to 6. A VPS has type 32, so a first byte of 0x40 gives 0x40 >> 1 = 32.
            EXPECT_EQ((c->data[4] >> 1) & 0x3F, 32);
        }
    }
    auto enc = f.b.driver().encodes();
    ASSERT_EQ(enc.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(enc[i].poc, i);
    EXPECT_TRUE(enc[0].idr);
    EXPECT_EQ(enc[0].num_negative_pics, 0u);
    EXPECT_EQ(enc[1].num_negative_pics, 1u);
    // The field holds a distance less one. Picture 1 refers to POC 0, one step back, hence 1 - 0 -
    // 1 = 0.
    EXPECT_EQ(enc[1].delta_poc_s0_minus1, (std::vector<std::uint16_t>{0}));
    // Picture 3 with r = 2: POC 2 then 1, deltas 0 and 0, both used.
    EXPECT_EQ(enc[3].num_negative_pics, 2u);
    // The second entry is counted from the first entry and not from the current picture: 3 - 2 - 1
    // = 0, then 2 - 1 - 1 = 0.
    EXPECT_EQ(enc[3].delta_poc_s0_minus1, (std::vector<std::uint16_t>{0, 0}));
    EXPECT_EQ(enc[3].used_by_curr_pic_s0, 0b11u);
    // List 0 names picture buffer slots, not POCs, so each entry is compared with the slot its
    // picture was set up in. The nearest picture comes first.
    EXPECT_EQ(enc[3].ref_pic_list0[0], enc[2].setup_slot);
    EXPECT_EQ(enc[3].ref_pic_list0[1], enc[1].setup_slot);
    EXPECT_EQ(enc[3].num_ref_idx_l0_active_minus1, 1u);
    // A forced key frame restarts the count.
    ASSERT_TRUE(e->encode(grey(64, 48, 9), true).has_value());
    // The timestamp 9 plays no part in the count: an IDR picture starts again at POC 0 whatever
    // its pts.
    EXPECT_EQ(f.b.driver().encodes().back().poc, 0);
    EXPECT_TRUE(f.b.driver().encodes().back().idr);
    // The encoder goes first so that whatever its teardown does on the driver is covered by the
    // violation check as well.
    e.reset();
    EXPECT_TRUE(f.b.driver().violations().empty()) << f.b.driver().violations().front();
}

TEST(H265EncoderFake, CodingTreeSizesAndAlignment) {
    // The differences follow from 8-sample minimum coding blocks and transform blocks of 4 to 32.
    // A 64 CTB gives 6 - 3 = 3, 5 - 2 = 3 and depth 6 - 2 = 4; a 16 CTB caps the transform at 16
    // and gives 1, 2 and 2. The first case also shows that the larger of two offered sizes is
    // taken.
    struct Case {
        VkVideoEncodeH265CtbSizeFlagsKHR ctb;
        std::uint32_t w, h;
        std::uint32_t diff_cb, diff_tb, depth, aligned_w, aligned_h, crop_r, crop_b;
    } cases[] = {
        {VK_VIDEO_ENCODE_H265_CTB_SIZE_64_BIT_KHR | VK_VIDEO_ENCODE_H265_CTB_SIZE_32_BIT_KHR, 64,
         48, 3, 3, 4, 64, 48, 0, 0},
        {VK_VIDEO_ENCODE_H265_CTB_SIZE_16_BIT_KHR, 64, 48, 1, 2, 2, 64, 48, 0, 0},
        {VK_VIDEO_ENCODE_H265_CTB_SIZE_32_BIT_KHR, 1366, 766, 2, 3, 3, 1368, 768, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.w);
        auto spec = fake::full_video_device();
        // The capability has to be changed before the fixture is built from the spec.
        spec.encode_h265[1].ctb_sizes = c.ctb;
        H265OnFake f(spec);
        auto p = small_h265();
        p.width = c.w;
        p.height = c.h;
        auto e = f.make(p);
        ASSERT_TRUE(e);
        const auto& sps = e->sps_std();
        EXPECT_EQ(sps.log2_diff_max_min_luma_coding_block_size, c.diff_cb);
        EXPECT_EQ(sps.log2_diff_max_min_luma_transform_block_size, c.diff_tb);
        EXPECT_EQ(sps.max_transform_hierarchy_depth_inter, c.depth);
        EXPECT_EQ(sps.max_transform_hierarchy_depth_intra, c.depth);
        // The coded size is rounded up to the 8-sample minimum block, not to the whole CTB: 1366
        // becomes 1368, which is no multiple of 32.
        EXPECT_EQ(sps.pic_width_in_luma_samples, c.aligned_w);
        EXPECT_EQ(sps.pic_height_in_luma_samples, c.aligned_h);
        // Cropping is counted in chroma samples, which are two luma samples wide and high in
        // 4:2:0. The surplus 1368 - 1366 = 2 is therefore written as 1, and 768 - 766 likewise.
        EXPECT_EQ(sps.conf_win_right_offset, c.crop_r);
        EXPECT_EQ(sps.conf_win_bottom_offset, c.crop_b);
        EXPECT_EQ(sps.flags.conformance_window_flag, c.crop_r || c.crop_b ? 1u : 0u);
    }
}

TEST(H265EncoderPeers, ParameterSetsReadByTraceHeaders) {
    H265OnFake f;
    auto p = small_h265();
    p.width = 1366;
    p.height = 766;
    p.framerate = {60, 1};
    p.color_space = ColorSpace::BT709;
    auto e = f.make(p);
    ASSERT_TRUE(e);
    std::vector<std::uint8_t> stream;
    // The order matters to a reader of the stream: the SPS refers to the VPS and the PPS to the
    // SPS. No picture is encoded; the sets exist as soon as the encoder does.
    for (auto part : {e->vps(), e->sps(), e->pps()}) {
        ASSERT_TRUE(part.has_value());
        stream.insert(stream.end(), part->begin(), part->end());
    }
    tavro::testing::TempDir dir("tavro-h265");
    write_file(dir.file("ps.h265"), stream);
    // The trace_headers filter logs the syntax elements it parses, which gives a reading of the
    // bits independent of the encoder's own structures.
    std::string trace = run("ffmpeg -hide_banner -loglevel debug -f hevc -i " +
                            dir.file("ps.h265") + " -c:v copy -bsf:v trace_headers -f null -");
    EXPECT_EQ(traced(trace, "general_profile_idc"), 1) << trace;
    // The level is written as thirty times its number, so 183 is level 6.1.
    EXPECT_EQ(traced(trace, "general_level_idc"), 183);
    EXPECT_EQ(traced(trace, "vps_time_scale"), 60);
    EXPECT_EQ(traced(trace, "vps_num_units_in_tick"), 1);
    EXPECT_EQ(traced(trace, "pic_width_in_luma_samples"), 1368);
    EXPECT_EQ(traced(trace, "pic_height_in_luma_samples"), 768);
    EXPECT_EQ(traced(trace, "conf_win_right_offset"), 1);
    EXPECT_EQ(traced(trace, "conf_win_bottom_offset"), 1);
    EXPECT_EQ(traced(trace, "colour_primaries"), 1);
    EXPECT_EQ(traced(trace, "vui_time_scale"), 60);
    // Also a value less one: two references and the current picture need three buffers, written as
    // 2.
    EXPECT_EQ(traced(trace, "sps_max_dec_pic_buffering_minus1[0]"), 2);
    EXPECT_EQ(traced(trace, "cu_qp_delta_enabled_flag"), 1);
    EXPECT_EQ(traced(trace, "diff_cu_qp_delta_depth"), 1);
    EXPECT_EQ(trace.find("Failed to read"), std::string::npos) << trace;
}

}  // namespace
}  // namespace tavro::gpu_video

namespace tavro::gpu_video {
namespace {

TEST(H265EncoderFake, TexturePath) {
    H265OnFake f;
    auto handle = VideoDevice::from_gpu_device(f.b.made->first, f.b.made->second);
    ASSERT_TRUE(handle.has_value());
    auto made = handle->vulkan_device->create_texture_encoder_h265(
        handle->vulkan_device, handle->gpu_device, handle->gpu_queue, small_h265());
    ASSERT_TRUE(made.has_value()) << made.error().text();
    using U = gpu::TextureUsage;
    // Size and usage match the NV12 texture made below, so the format is the only ground for
    // refusal.
    auto wrong = gpu::Texture::create(
        handle->gpu_device, {64, 48, gpu::TextureFormat::Rgba8Unorm, U::CopySrc | U::CopyDst});
    ASSERT_TRUE(wrong.has_value());
    auto refused = (*made)->encode({std::nullopt, *wrong}, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
              "The supplied texture's format is Rgba8Unorm, when it should be NV12");
    auto nv12 = gpu::Texture::create(handle->gpu_device,
                                     {64, 48, gpu::TextureFormat::Nv12, U::CopySrc | U::CopyDst});
    ASSERT_TRUE(nv12.has_value());
    ASSERT_TRUE(gpu::write_texture(*handle->gpu_queue, *nv12, grey(64, 48, 0).data).has_value());
    // The refused frame must leave no trace in the encoder: the first accepted one is still the
    // key frame, and three frames end at POC 2, not 3. Starting the timestamps at 40 keeps them
    // apart from the picture count.
    for (std::uint64_t i = 0; i < 3; ++i) {
        auto c = (*made)->encode({i + 40, *nv12}, false);
        ASSERT_TRUE(c.has_value()) << c.error().text();
        EXPECT_EQ(c->pts, std::optional<std::uint64_t>(i + 40));
        EXPECT_EQ(c->is_keyframe, i == 0);
    }
    EXPECT_EQ(f.b.driver().encodes().back().poc, 2);
    // This empties the encoder pointer inside the result, so teardown happens before the
    // violations are read.
    made->reset();
    EXPECT_TRUE(f.b.driver().violations().empty()) << f.b.driver().violations().front();
}

}  // namespace
}  // namespace tavro::gpu_video

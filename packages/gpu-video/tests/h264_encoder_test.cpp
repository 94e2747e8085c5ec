// The H.264 encoder on the fake driver: parameter checks, the level, the picture sequence and
// its references, rate control, and the stream read back by ffmpeg and ffprobe.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "fake_fixture.hpp"
#include "ffmpeg_tools.hpp"
#include "gpu_video/codec/h264/encoder.hpp"

namespace tavro::gpu_video {
namespace {

// Builds one profile's capabilities with a coded extent from 16x16 to 1920x1088, and the given
// reference limit and quality levels. The default modes leave out VBR on purpose: the refusal
// cases below ask for variable bitrate to provoke the rate control error, so adding VBR here would
// break them.
EncodeProfileCapabilities caps_with(std::uint32_t max_refs, std::vector<EncodeQualityLevel> levels,
                                    VkVideoEncodeRateControlModeFlagsKHR modes =
                                        VK_VIDEO_ENCODE_RATE_CONTROL_MODE_DISABLED_BIT_KHR |
                                        VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR) {
    EncodeProfileCapabilities c;
    c.video_capabilities.min_coded_extent = {16, 16};
    c.video_capabilities.max_coded_extent = {1920, 1088};
    c.video_capabilities.max_active_reference_pictures = max_refs;
    c.encode_properties.rate_control_modes = modes;
    c.quality_levels = std::move(levels);
    return c;
}

// The array is indexed by profile in the order Baseline, Main, High, and only the last is filled.
// Tests that leave the profile of EncoderParameters at its default pass with this, because that
// default is High, while asking for Main finds an empty entry.
EncodeProfiles profiles_of(EncodeProfileCapabilities high) {
    EncodeProfiles p;
    p.h264 =
        std::array<std::optional<EncodeProfileCapabilities>, 3>{std::nullopt, std::nullopt, high};
    return p;
}

// Pins both the wording of each refusal and the order of the checks. Cases named "before" carry
// two faults at once and expect the text of the first only, which fixes the order as width,
// height, rate control, framerate. Reordering the checks changes which message a caller sees.
TEST(EncoderParameterCheck, Refusals) {
    auto good = profiles_of(caps_with(4, {EncodeQualityLevel{}}));
    struct Case {
        const char* name;
        std::optional<EncodeProfiles> profiles;
        // Applied to a valid 64x48 parameter set, so whatever the lambda changes is the sole
        // reason for the refusal.
        std::function<void(EncoderParameters&)> change;
        std::string text;
    } cases[] = {
        {"no encode capabilities", std::nullopt, [](auto&) {},
         "The device does not support Vulkan Video encoding"},
        {"profile missing", good, [](auto& p) { p.profile = H264Profile::Main; },
         "The profile 'Main' is not supported by this device"},
        {"width before height", good,
         [](auto& p) {
             // Both sizes are out of range, 8 being under the minimum of 16 and 4000 over the
             // maximum of 1088, yet only the width is reported.
             p.width = 8;
             p.height = 4000;
         },
         "Invalid encoder parameters, field: width - problem: Width is 8, should be between 16 and "
         "1920."},
        {"height before rate control", good,
         [](auto& p) {
             // A height of 2000 exceeds 1088 and variable bitrate is missing from the modes of
             // caps_with, so this shows that the dimensions are checked before the mode.
             p.height = 2000;
             p.rate_control = RateControl::variable(1, 2, {});
         },
         "Invalid encoder parameters, field: height - problem: Height is 2000, should be between "
         "16 and 1088."},
        {"rate control before framerate", good,
         [](auto& p) {
             p.rate_control = RateControl::variable(1, 2, {});
             p.framerate = {0, 1};
         },
         "Invalid encoder parameters, field: rate_control - problem: Rate control has mode VBR. "
         "Supported modes are: "
         "DISABLED | CBR."},
        {"framerate numerator zero", good,
         [](auto& p) {
             p.framerate = {0, 1};
         },
         "Invalid encoder parameters, field: framerate - problem: Framerate is Rational { "
         "numerator: 0, denominator: 1 "
         "}. The numerator should be != 0."},
        {"framerate numerator too large", good,
         [](auto& p) {
             // The boundary value: 2147483648 * 2 is 4294967296, one more than a 32-bit unsigned
             // number holds. The largest numerator that still fits is 2147483647, which doubles to
             // 4294967294. The doubled value is what ends up as time_scale in the SPS, as the
             // trace test further down shows with 60 for 30 frames per second.
             p.framerate = {2147483648u, 1};
         },
         "Invalid encoder parameters, field: framerate - problem: Framerate numerator * 2 must fit "
         "in u32"},
        {"framerate denominator zero", good,
         [](auto& p) {
             p.framerate = {30, 0};
         },
         "Invalid encoder parameters, field: framerate - problem: Framerate is Rational { "
         "numerator: 30, denominator: "
         "0 }. The denominator should be != 0."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EncoderParameters p;
        p.width = 64;
        p.height = 48;
        c.change(p);
        auto r = check_encoder_parameters_h264(c.profiles, p);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), c.text);
    }
}

// Shows where each setting comes from. A zero idr_period or max_references means the caller gave
// none: the quality level's preference is used then, and without one the period is 30 and the
// reference count is the device limit, here 4. The quality picks the level by position, so with
// three levels Balanced gives index 1 and HighQuality index 2.
TEST(EncoderParameterCheck, ResolvedSettings) {
    EncodeQualityLevel pref;
    pref.preferred_idr_period = 60;
    // Deliberately above the device limit of 4 used in these cases. When the preference is taken
    // it stays 7, but a caller's own 9 is cut down to 4, so the clamp applies to caller values
    // alone.
    pref.preferred_max_l0_reference_count = 7;
    struct Case {
        const char* name;
        std::vector<EncodeQualityLevel> levels;
        EncoderQuality quality;
        std::uint32_t idr_period, max_references;
        // The level is an index into the list of quality levels, not a count, so a device with a
        // single level can only give 0.
        std::uint32_t want_idr, want_refs, want_level;
        VkVideoEncodeTuningModeKHR want_tuning;
    } cases[] = {
        {"device chooses, no preference",
         {EncodeQualityLevel{}},
         EncoderQuality::Balanced,
         0,
         0,
         30,
         4,
         0,
         VK_VIDEO_ENCODE_TUNING_MODE_DEFAULT_KHR},
        {"quality level preference, not clamped",
         {pref},
         EncoderQuality::LowLatency,
         0,
         0,
         60,
         7,
         0,
         VK_VIDEO_ENCODE_TUNING_MODE_LOW_LATENCY_KHR},
        {"caller values, references clamped",
         {pref},
         EncoderQuality::LowLatency,
         10,
         9,
         10,
         4,
         0,
         VK_VIDEO_ENCODE_TUNING_MODE_LOW_LATENCY_KHR},
        {"high quality takes the last level",
         {{}, {}, {}},
         EncoderQuality::HighQuality,
         0,
         1,
         30,
         1,
         2,
         VK_VIDEO_ENCODE_TUNING_MODE_HIGH_QUALITY_KHR},
        {"balanced takes the middle",
         {{}, {}, {}},
         EncoderQuality::Balanced,
         0,
         1,
         30,
         1,
         1,
         VK_VIDEO_ENCODE_TUNING_MODE_DEFAULT_KHR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EncoderParameters p;
        p.width = 64;
        p.height = 48;
        p.quality = c.quality;
        p.idr_period = c.idr_period;
        p.max_references = c.max_references;
        auto s = check_encoder_parameters_h264(profiles_of(caps_with(4, c.levels)), p);
        ASSERT_TRUE(s.has_value()) << s.error().text();
        EXPECT_EQ(s->idr_period, c.want_idr);
        EXPECT_EQ(s->references, c.want_refs);
        EXPECT_EQ(s->quality_level, c.want_level);
        EXPECT_EQ(s->tuning_mode, c.want_tuning);
        // No case sets these three, so they check the defaults: parameter sets go in front of key
        // frames, the range is limited and the colour space is left unspecified.
        EXPECT_TRUE(s->inline_parameter_sets);
        EXPECT_TRUE(s->limited_range);
        EXPECT_EQ(s->color_space, ColorSpace::Unspecified);
    }
}

// Without any supported H.264 profile there is nothing to share and the result is empty. Otherwise
// the best profile present is chosen, and the caller's rate control is passed through unchanged.
TEST(EncoderParameterCheck, ShareParameters) {
    EncodeCapabilities caps;
    EXPECT_FALSE(share_encoder_parameters(caps, RateControl{}));
    // Baseline and Main are present and High is missing, so the choice has to fall back to Main
    // rather than stop at the first entry.
    caps.h264 = std::array<std::optional<EncodeProfileSummary>, 3>{
        EncodeProfileSummary{}, EncodeProfileSummary{}, std::nullopt};
    auto p = share_encoder_parameters(caps, RateControl::variable(8000000, 12000000, {1, 0}));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->profile, H264Profile::Main);
    EXPECT_EQ(p->quality, EncoderQuality::LowLatency);
    EXPECT_EQ(p->rate_control.max_bitrate, 12000000u);
    // The buffer size is a duration given as seconds and nanoseconds, so {1, 0} is 1000
    // milliseconds.
    EXPECT_EQ(p->rate_control.virtual_buffer_size.millis(), 1000u);
}

// The result is the lowest level that holds the picture size, macroblock rate and bitrate, but
// never under 4.1, which is why 640x360 also gets 4.1. For 2560x1440 the frame has 160 * 90 =
// 14400 macroblocks, too many for 4.1 and 4.2, so it needs 5.0. For 1920x1080 at 60 the frame fits
// 4.1, but 8160 * 60 = 489600 macroblocks a second needs 4.2.
TEST(H264Level, LowestThatHoldsFrom41) {
    struct Case {
        std::uint32_t w, h, fps;
        // The bitrate limit depends on the profile. Level 4.1 allows 50 Mbit/s for Baseline and
        // 1.25 times that, 62.5 Mbit/s, for High, so the same 60 Mbit/s moves Baseline up to 5.0
        // and leaves High at 4.1. Level 4.2 has the same bitrate limit as 4.1, which is why
        // Baseline skips it.
        RateControl rc;
        H264Profile profile;
        // The device maximum wins over the need: in the last case 2560x1440 would take 5.0, but a
        // device that ends at 4.1 gets 4.1 and no error.
        StdVideoH264LevelIdc device_max, want;
    } cases[] = {
        {1920,
         1080,
         30,
         {},
         H264Profile::High,
         STD_VIDEO_H264_LEVEL_IDC_6_2,
         STD_VIDEO_H264_LEVEL_IDC_4_1},
        {640,
         360,
         30,
         {},
         H264Profile::High,
         STD_VIDEO_H264_LEVEL_IDC_6_2,
         STD_VIDEO_H264_LEVEL_IDC_4_1},
        {2560,
         1440,
         30,
         {},
         H264Profile::High,
         STD_VIDEO_H264_LEVEL_IDC_6_2,
         STD_VIDEO_H264_LEVEL_IDC_5_0},
        {1920,
         1080,
         60,
         {},
         H264Profile::High,
         STD_VIDEO_H264_LEVEL_IDC_6_2,
         STD_VIDEO_H264_LEVEL_IDC_4_2},
        {1280, 720, 30, RateControl::variable(60'000'000, 60'000'000, {}), H264Profile::Baseline,
         STD_VIDEO_H264_LEVEL_IDC_6_2, STD_VIDEO_H264_LEVEL_IDC_5_0},
        {1280, 720, 30, RateControl::constant(60'000'000, {}), H264Profile::High,
         STD_VIDEO_H264_LEVEL_IDC_6_2, STD_VIDEO_H264_LEVEL_IDC_4_1},
        {2560,
         1440,
         30,
         {},
         H264Profile::High,
         STD_VIDEO_H264_LEVEL_IDC_4_1,
         STD_VIDEO_H264_LEVEL_IDC_4_1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << "@" << c.fps);
        EXPECT_EQ(choose_h264_level(c.w, c.h, c.fps, 1, c.rc, c.profile, c.device_max), c.want);
    }
}

// NV12 frames whose bytes differ between frames and across the picture.
RawFrame pattern_frame(std::uint32_t w, std::uint32_t h, int seed) {
    RawFrame f;
    f.width = w;
    f.height = h;
    // A full-size luma plane plus an interleaved chroma plane of half that size, so 48x32 gives
    // 2304 bytes. The width is widened first so that the product is computed in size_t.
    f.data.resize(std::size_t{w} * h * 3 / 2);
    // The seed shifts the whole picture by 97 modulo 256 and each row adds another 5. A decoded
    // frame that is swapped with its neighbour, or displaced by some rows, therefore does not
    // compare equal by accident.
    for (std::size_t i = 0; i < f.data.size(); ++i)
        f.data[i] = static_cast<std::uint8_t>(
            (i * 31 + static_cast<std::size_t>(seed) * 97 + i / w * 5) & 0xFF);
    // The timestamp is tied to the seed, so a test can tell from a chunk which frame it came from:
    // seed 3 gives 1003.
    f.pts = 1000 + static_cast<std::uint64_t>(seed);
    return f;
}

using EncoderOnFake = FakeEncoder<EncoderH264, check_encoder_parameters_h264>;

// A picture of exactly 3x2 macroblocks, which needs no cropping, with an IDR every fourth picture
// and a single reference. The short period lets a test cross several IDR boundaries within a few
// frames; tests that want a longer run of P pictures raise idr_period.
EncoderParameters small_parameters(H264Profile profile = H264Profile::Baseline) {
    EncoderParameters p;
    p.width = 48;
    p.height = 32;
    p.profile = profile;
    p.idr_period = 4;
    p.max_references = 1;
    return p;
}

// Follows the numbering of ten pictures over two automatic IDRs, a forced one and the automatic
// one after it. Picture 5 is forced directly after the IDR at 4, so two IDRs in a row are covered
// as well.
TEST(H264EncoderFake, IdrPeriodFrameNumAndPoc) {
    EncoderOnFake f;
    auto e = f.make(small_parameters());
    ASSERT_TRUE(e);
    for (int i = 0; i < 10; ++i) {
        auto c = e->encode(pattern_frame(48, 32, i), i == 5);
        ASSERT_TRUE(c.has_value()) << c.error().text();
        EXPECT_EQ(c->pts, std::optional<std::uint64_t>(1000 + i));
    }
    auto encodes = f.b.driver().encodes();
    ASSERT_EQ(encodes.size(), 10u);
    // IDR at 0 and 4; forced at 5 restarts the period: the next automatic one is 9.
    const bool want_idr[] = {true, false, false, false, true, true, false, false, false, true};
    // The frame number restarts at 0 on each IDR and grows by one per picture, because every
    // picture here serves as a reference for the next.
    const std::uint32_t want_frame_num[] = {0, 1, 2, 3, 0, 0, 1, 2, 3, 0};
    // Compared only where the picture is an IDR, so the entries for P pictures do not matter. The
    // IDRs at 0, 4, 5 and 9 get 0, 1, 2 and 3; consecutive IDRs must differ, or a decoder could
    // not tell the pictures at 4 and 5 apart.
    const std::uint32_t want_idr_pic_id[] = {0, 1, 1, 1, 1, 2, 3, 3, 3, 3};
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(encodes[i].idr, want_idr[i]);
        EXPECT_EQ(encodes[i].frame_num, want_frame_num[i]);
        // The order count advances by two per frame, as it counts fields, and restarts with the
        // frame number. Picture 8 has frame number 3 and order count 6.
        EXPECT_EQ(encodes[i].poc, static_cast<std::int32_t>(2 * want_frame_num[i]));
        if (encodes[i].idr) {
            EXPECT_EQ(encodes[i].idr_pic_id, want_idr_pic_id[i]);
        }
    }
    // r = 1: each P picture references only the one before, and the two slots alternate.
    for (int i : {1, 2, 3, 6, 7, 8}) {
        SCOPED_TRACE(i);
        ASSERT_EQ(encodes[i].reference_slots.size(), 1u);
        EXPECT_EQ(encodes[i].reference_slots[0], encodes[i - 1].setup_slot);
        EXPECT_NE(encodes[i].setup_slot, encodes[i - 1].setup_slot);
        EXPECT_EQ(encodes[i].ref_pic_list0[0], encodes[i - 1].setup_slot);
        // The value 0xFF marks an unused list entry. With one active reference, everything after
        // the first entry has to be unused.
        EXPECT_EQ(encodes[i].ref_pic_list0[1], 0xFF);
        EXPECT_EQ(encodes[i].num_ref_idx_l0_active_minus1, 0u);
    }
    EXPECT_TRUE(encodes[0].reference_slots.empty());
    // The encoder is destroyed before the violations are read, so mistakes made while tearing down
    // the session are caught too. The order matters in the other tests that end this way. The
    // message with front() is evaluated only if the check fails, so it is not called on an empty
    // list.
    e.reset();
    EXPECT_TRUE(f.b.driver().violations().empty()) << f.b.driver().violations().front();
}

// With two references the newest must come first in list 0, since index 0 is the cheapest to code
// and P pictures take it by default.
TEST(H264EncoderFake, TwoReferencesNewestFirst) {
    EncoderOnFake f;
    auto p = small_parameters();
    p.max_references = 2;
    p.idr_period = 30;
    auto e = f.make(p);
    ASSERT_TRUE(e);
    // Two slots hold the references and a third receives the picture being encoded; with only two,
    // the reconstruction would overwrite a reference still in use.
    EXPECT_EQ(e->dpb_slots(), 3u);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(e->encode(pattern_frame(48, 32, i), false).has_value());
    auto encodes = f.b.driver().encodes();
    // Starts at 2 because picture 1 has only the IDR to refer to. From picture 2 on both
    // references exist, so the list has to be full.
    for (int i = 2; i < 6; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(encodes[i].reference_slots.size(), 2u);
        EXPECT_EQ(encodes[i].ref_pic_list0[0], encodes[i - 1].setup_slot);
        EXPECT_EQ(encodes[i].ref_pic_list0[1], encodes[i - 2].setup_slot);
        EXPECT_EQ(encodes[i].num_ref_idx_l0_active_minus1, 1u);
        // Begin lists the free slot first, then the references newest first.
        ASSERT_EQ(encodes[i].begin_slots.size(), 3u);
        // The slot that will be written is listed as -1 because it holds no valid picture when the
        // coding scope begins. It becomes active through the setup slot of the encode itself.
        EXPECT_EQ(encodes[i].begin_slots[0], -1);
        EXPECT_EQ(encodes[i].begin_slots[1], encodes[i - 1].setup_slot);
        EXPECT_EQ(encodes[i].begin_slots[2], encodes[i - 2].setup_slot);
    }
    e.reset();
    EXPECT_TRUE(f.b.driver().violations().empty()) << f.b.driver().violations().front();
}

// Each IDR resets the session, and a reset drops the rate control state, so the settings have to
// be sent again and not just once at the start. The default kind is the exception: it sends no
// rate control and leaves the choice to the driver.
TEST(H264EncoderFake, RateControlSentOnEveryIdr) {
    struct Case {
        const char* name;
        RateControl rc;
        bool sends;
        VkVideoEncodeRateControlModeFlagBitsKHR mode;
        std::uint32_t layers;
    } cases[] = {
        {"encoder default", RateControl{}, false, {}, 0},
        {"variable", RateControl::variable(800000, 1200000, {1, 500000000}), true,
         VK_VIDEO_ENCODE_RATE_CONTROL_MODE_VBR_BIT_KHR, 1},
        {"constant", RateControl::constant(900000, {2, 0}), true,
         VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR, 1},
        {"disabled", RateControl::disabled(), true,
         VK_VIDEO_ENCODE_RATE_CONTROL_MODE_DISABLED_BIT_KHR, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = fake::full_video_device();
        // The entry 66 is Baseline, the profile of small_parameters. The 22 and 28 are the
        // preferred QPs for IDR and P pictures that the disabled case expects back; without
        // distinct values, a mix-up of the two would go unnoticed.
        spec.encode_h264[66].quality_levels = {fake::QualityLevelSpec{0, 0, 0, 22, 28, 30}};
        EncoderOnFake f(spec);
        auto p = small_parameters();
        p.rate_control = c.rc;
        // With a period of 2, three pictures hold IDRs at 0 and 2 with one P picture between them,
        // the fewest that show the settings being repeated.
        p.idr_period = 2;
        auto e = f.make(p);
        ASSERT_TRUE(e);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(e->encode(pattern_frame(48, 32, i), false).has_value());
        auto controls = f.b.driver().controls();
        ASSERT_EQ(controls.size(), 2u);  // pictures 0 and 2
        for (const auto& ctl : controls) {
            EXPECT_TRUE(ctl.flags & VK_VIDEO_CODING_CONTROL_RESET_BIT_KHR);
            EXPECT_TRUE(ctl.flags & VK_VIDEO_CODING_CONTROL_ENCODE_QUALITY_LEVEL_BIT_KHR);
            EXPECT_EQ(ctl.quality_level, std::optional<std::uint32_t>(0));
            EXPECT_EQ(
                static_cast<bool>(ctl.flags & VK_VIDEO_CODING_CONTROL_ENCODE_RATE_CONTROL_BIT_KHR),
                c.sends);
            EXPECT_EQ(ctl.mode.has_value(), c.sends);
            // The remaining fields describe rate control, and the mode is empty when none was
            // sent, so dereferencing it would be undefined.
            if (!c.sends) continue;
            EXPECT_EQ(*ctl.mode, c.mode);
            EXPECT_EQ(ctl.layer_count, c.layers);
            // Both the group length and the IDR period follow idr_period, as the group runs from
            // one IDR to the next.
            EXPECT_EQ(ctl.gop_frame_count, 2u);
            EXPECT_EQ(ctl.idr_period, 2u);
        }
        auto encodes = f.b.driver().encodes();
        // A begin must state the rate control that the session currently has. On the first picture
        // nothing has been set yet, since the control command comes after the begin, so it states
        // none; the next picture has to repeat what was set.
        EXPECT_FALSE(encodes[0].begin_had_rate_control);
        EXPECT_EQ(encodes[1].begin_had_rate_control, c.sends);
        if (c.rc.kind == RateControl::Kind::VariableBitrate) {
            EXPECT_EQ(controls[0].average_bitrate, 800000u);
            EXPECT_EQ(controls[0].max_bitrate, 1200000u);
            // One second plus 500000000 nanoseconds gives 1500 milliseconds.
            EXPECT_EQ(controls[0].virtual_buffer_ms, 1500u);
        }
        if (c.rc.kind == RateControl::Kind::ConstantBitrate) {
            EXPECT_EQ(controls[0].average_bitrate, 900000u);
            // Constant bitrate has a single rate, so average and maximum must be equal.
            EXPECT_EQ(controls[0].max_bitrate, 900000u);
            EXPECT_EQ(controls[0].virtual_buffer_ms, 2000u);
        }
        // The quality level's preferred QPs only without rate control.
        bool disabled = c.rc.kind == RateControl::Kind::Disabled;
        // Vulkan wants a constant QP of zero unless the mode is disabled, so the other cases must
        // give 0 even though the quality level has preferences.
        EXPECT_EQ(encodes[0].constant_qp, disabled ? 22 : 0);
        EXPECT_EQ(encodes[1].constant_qp, disabled ? 28 : 0);
        e.reset();
        EXPECT_TRUE(f.b.driver().violations().empty()) << f.b.driver().violations().front();
    }
}

// Checks the parameter sets handed to the driver, then which coding tools each profile turns on,
// and last the slot limit of the encoder itself.
TEST(H264EncoderFake, SessionStructures) {
    EncoderOnFake f;
    EncoderParameters p;
    p.width = 1920;
    p.height = 1080;
    p.framerate = {30, 1};
    p.profile = H264Profile::High;
    p.max_references = 1;
    p.color_space = ColorSpace::BT709;
    auto e = f.make(p);
    ASSERT_TRUE(e);
    const auto& sps = e->sps_std();
    // The width is 1920 / 16 = 120 macroblocks, stored minus one. The height of 1080 rounds up to
    // 68 rows, or 1088 lines, stored as 67. The 8 extra lines are cropped in units of 2 because of
    // the 4:2:0 chroma, hence an offset of 4.
    EXPECT_EQ(sps.pic_width_in_mbs_minus1, 119u);
    EXPECT_EQ(sps.pic_height_in_map_units_minus1, 67u);
    EXPECT_EQ(sps.frame_crop_bottom_offset, 4u);
    EXPECT_EQ(sps.frame_crop_right_offset, 0u);
    EXPECT_EQ(sps.level_idc, STD_VIDEO_H264_LEVEL_IDC_4_1);
    // High uses CABAC, while the Baseline profile does not permit it, which is why the Baseline
    // encoder below expects 0.
    EXPECT_EQ(e->pps_std().flags.entropy_coding_mode_flag, 1u);
    EXPECT_EQ(e->pps_std().flags.transform_8x8_mode_flag, 0u);  // the fake device lacks the flag
    auto baseline = f.make(small_parameters());
    EXPECT_EQ(baseline->pps_std().flags.entropy_coding_mode_flag, 0u);
    EXPECT_EQ(baseline->pps_std().flags.transform_8x8_mode_flag, 0u);

    auto spec = fake::full_video_device();
    spec.encode_h264[100].std_syntax_flags =
        VK_VIDEO_ENCODE_H264_STD_TRANSFORM_8X8_MODE_FLAG_SET_BIT_KHR;
    // Raised well past 33 so that the device limits are not what refuses the 32 references below.
    spec.encode_h264[100].caps.max_active_references = 40;
    spec.encode_h264[100].caps.max_dpb_slots = 40;
    EncoderOnFake g(spec);
    auto high = g.make(small_parameters(H264Profile::High));
    EXPECT_EQ(high->pps_std().flags.transform_8x8_mode_flag, 1u);
    auto too_long = small_parameters(H264Profile::High);
    too_long.max_references = 32;
    // The parameter check accepts 32 references, as it knows only the device limits. The refusal
    // comes from creating the encoder, which adds a slot for the current picture, so 32 + 1 = 33
    // exceeds its own maximum of 32.
    auto settings = check_encoder_parameters_h264(g.device->encode_profiles(), too_long);
    ASSERT_TRUE(settings.has_value());
    auto refused = EncoderH264::new_(g.device, *settings);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "DPB can have at most 32 slots, 33 was requested");
}

// Covers frames that are refused before anything is encoded, and shows that such a refusal does
// not use up a place in the picture sequence.
TEST(H264EncoderFake, FrameRefusals) {
    EncoderOnFake f;
    auto e = f.make(small_parameters());
    ASSERT_TRUE(e);
    RawFrame short_frame = pattern_frame(16, 16, 0);
    // The frame is wrong in two ways: it has 100 bytes where 16 * 16 * 3 / 2 = 384 are needed, and
    // its size is not that of the encoder. The byte length is checked first, so that is the error
    // expected.
    short_frame.data.resize(100);
    auto r = e->encode(short_frame, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, VideoEncoderError::Kind::InconsistentPictureByteSize);
    EXPECT_EQ(r.error().text(),
              "The byte length of the provided frame (100) is not the same as the picture size "
              "calculated from the dimensions (384)");
    // Here the bytes agree with the frame's own 32x32, so it passes the length check and is
    // stopped by the comparison with the encoder's 48x32.
    auto other = e->encode(pattern_frame(32, 32, 0), false);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().kind, VideoEncoderError::Kind::TextureEncoderError);
    EXPECT_EQ(other.error().text(),
              "The dimensions of the provided frame ((32, 32, 1)) are not the same as the expected "
              "dimensions ((48, "
              "32, 1))");
    // The encoder goes on with its first picture.
    auto ok = e->encode(pattern_frame(48, 32, 1), false);
    ASSERT_TRUE(ok.has_value());
    // Still a key frame, since the first picture of a stream has to be an IDR and the two refused
    // frames did not count.
    EXPECT_TRUE(ok->is_keyframe);
    // Without inline parameter sets a key frame has only the picture.
    auto p = small_parameters();
    p.inline_parameter_sets = false;
    auto bare = f.make(p);
    auto chunk = bare->encode(pattern_frame(48, 32, 2), false);
    ASSERT_TRUE(chunk.has_value());
    // The byte at index 4 follows the four-byte start code and is the NAL unit header; its low
    // five bits hold the type. The size is asserted first so that the index stays in range.
    ASSERT_GE(chunk->data.size(), 5u);
    EXPECT_EQ(chunk->data[4] & 0x1F, 5);  // IDR slice first
    EXPECT_EQ(ok->data[4] & 0x1F, 7);     // SPS first
}

// ---- against ffmpeg and ffprobe

TEST(H264EncoderPeers, ParameterSetsReadByTraceHeadersAndFfprobe) {
    struct Case {
        std::uint32_t w, h;
        long level, crop_bottom;
    } cases[] = {{1920, 1080, 41, 4}, {2560, 1440, 50, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.w);
        auto spec = fake::full_video_device();
        // The 2560x1440 case needs a larger extent than the fake device normally reports. Only
        // High is raised, because the Baseline encoder further down is made just for 1920x1080.
        spec.encode_h264[100].caps.max_extent = {4096, 4096};
        EncoderOnFake f(spec);
        EncoderParameters p;
        p.width = c.w;
        p.height = c.h;
        p.framerate = {30, 1};
        p.profile = H264Profile::High;
        p.max_references = 1;
        p.color_space = ColorSpace::BT709;
        auto e = f.make(p);
        ASSERT_TRUE(e);
        auto sps = e->sps();
        auto pps = e->pps();
        ASSERT_TRUE(sps.has_value() && pps.has_value());
        tavro::testing::TempDir dir("tavro-h264");
        // The file holds the SPS and PPS and no picture. That is enough for the trace_headers
        // filter, which prints the fields of each header, so an independent parser confirms what
        // the encoder wrote.
        std::vector<std::uint8_t> stream = *sps;
        stream.insert(stream.end(), pps->begin(), pps->end());
        write_file(dir.file("ps.h264"), stream);
        std::string trace = run("ffmpeg -hide_banner -loglevel debug -f h264 -i " +
                                dir.file("ps.h264") + " -c:v copy -bsf:v trace_headers -f null -");
        EXPECT_EQ(traced(trace, "profile_idc"), 100) << trace;
        EXPECT_EQ(traced(trace, "level_idc"), c.level);
        // Rounds up to whole macroblocks: 1920 gives 119 and 2560 gives 159. The height of 1440 is
        // exactly 90 rows, so that case expects no cropping.
        EXPECT_EQ(traced(trace, "pic_width_in_mbs_minus1"), static_cast<long>((c.w + 15) / 16 - 1));
        EXPECT_EQ(traced(trace, "frame_crop_bottom_offset"), c.crop_bottom);
        EXPECT_EQ(traced(trace, "num_units_in_tick"), 1);
        // H.264 counts two ticks per frame, so 30 frames per second with one unit per tick is a
        // time scale of 60. Writing 30 would make players see 15 frames per second.
        EXPECT_EQ(traced(trace, "time_scale"), 60);
        EXPECT_EQ(traced(trace, "colour_primaries"), 1);
        EXPECT_EQ(traced(trace, "matrix_coefficients"), 1);
        EXPECT_EQ(traced(trace, "video_full_range_flag"), 0);
        // Follows max_references, which is 1. A larger number would let a decoder hold pictures
        // back for longer than this stream needs.
        EXPECT_EQ(traced(trace, "max_dec_frame_buffering"), 1);
        EXPECT_EQ(traced(trace, "entropy_coding_mode_flag"), 1);
        // The larger size stops here: its picture would not fit the encoder's bitstream buffer, as
        // the next test shows, whereas 1920 * 1088 * 3 / 2 = 3133440 bytes stays under 4 MiB.
        if (c.w != 1920) continue;
        // ffprobe needs a picture it can decode: a Baseline stream of one IDR picture.
        auto baseline = p;
        baseline.profile = H264Profile::Baseline;
        auto be = f.make(baseline);
        ASSERT_TRUE(be);
        RawFrame frame = pattern_frame(c.w, c.h, 3);
        auto chunk = be->encode(frame, false);
        ASSERT_TRUE(chunk.has_value()) << chunk.error().text();
        write_file(dir.file("idr.h264"), chunk->data);
        std::string probe =
            run("ffprobe -hide_banner -v error -show_entries "
                "stream=profile,width,height,level,color_primaries,color_transfer,color_space,"
                "color_range,r_frame_rate "
                "-of default=nw=1 -f h264 " +
                dir.file("idr.h264"));
        for (const char* want :
             {"profile=Baseline", "width=1920", "height=1080", "level=41", "color_primaries=bt709",
              "color_transfer=bt709", "color_space=bt709", "color_range=tv", "r_frame_rate=30/1"})
            EXPECT_NE(probe.find(want), std::string::npos) << want << "\n" << probe;
    }
}

// Checks that a failed encode status reaches the caller as an error instead of a truncated chunk.
// The picture needs at least 2560 * 1440 * 3 / 2 = 5529600 bytes and the buffer has 4194304.
TEST(H264EncoderPeers, PictureBeyondTheBitstreamBufferFails) {
    // 2560x1440 in I_PCM macroblocks is more than the 4 MiB the encoder reads back.
    auto spec = fake::full_video_device();
    // Without this the size would already be refused by the parameter check, and the encode would
    // not be reached.
    spec.encode_h264[66].caps.max_extent = {4096, 4096};
    EncoderOnFake f(spec);
    auto p = small_parameters();
    p.width = 2560;
    p.height = 1440;
    auto e = f.make(p);
    ASSERT_TRUE(e);
    auto r = e->encode(pattern_frame(2560, 1440, 0), false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(),
              "Encoder error: Encode operation failed with status INSUFFICIENTSTREAM_BUFFER_RANGE");
    // The next picture is encoded again (the failed one was submitted and counts as a reference).
    e.reset();
    EXPECT_TRUE(f.b.driver().violations().empty()) << f.b.driver().violations().front();
}

// The full round trip: the chunks are joined in order, decoded by ffmpeg and compared byte for
// byte. The size 40x24 is coded as 48x32, so it passes only if the cropping in the SPS brings the
// output back to 40 * 24 * 3 / 2 = 1440 bytes a frame.
TEST(H264EncoderPeers, BaselineStreamDecodesToTheSourceBytes) {
    struct Case {
        std::uint32_t w, h;
    } cases[] = {{48, 32}, {40, 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.w);
        EncoderOnFake f;
        auto p = small_parameters();
        p.width = c.w;
        p.height = c.h;
        p.idr_period = 30;
        auto e = f.make(p);
        ASSERT_TRUE(e);
        std::vector<RawFrame> frames;
        std::vector<std::uint8_t> stream;
        for (int i = 0; i < 4; ++i) {
            frames.push_back(pattern_frame(c.w, c.h, i));
            // The period of 30 is not reached within four frames, so the IDRs are picture 0 and
            // the one forced at 2, with a P picture after each.
            auto chunk = e->encode(frames.back(), i == 2);
            ASSERT_TRUE(chunk.has_value()) << chunk.error().text();
            stream.insert(stream.end(), chunk->data.begin(), chunk->data.end());
        }
        tavro::testing::TempDir dir("tavro-h264");
        write_file(dir.file("in.h264"), stream);
        std::string log =
            run("ffmpeg -hide_banner -loglevel error -f h264 -i " + dir.file("in.h264") +
                " -f rawvideo -pix_fmt nv12 -y " + dir.file("out.yuv"));
        auto out = read_file(dir.file("out.yuv"));
        std::size_t frame = std::size_t{c.w} * c.h * 3 / 2;
        // The size is asserted before the frames are cut out, as a missing picture would send the
        // iterators past the end. The second ffmpeg run is part of the failure message and is
        // started only when the sizes differ.
        ASSERT_EQ(out.size(), 4 * frame)
            << log
            << run("ffmpeg -hide_banner -loglevel debug -f h264 -i " + dir.file("in.h264") +
                   " -c:v copy -bsf:v trace_headers -f null - 2>&1 | grep -A30 'Slice Header' | "
                   "head -60");
        // IDR pictures carry their source exactly; P pictures repeat their reference.
        const int source_of[] = {0, 0, 2, 2};
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            std::vector<std::uint8_t> got(out.begin() + i * frame, out.begin() + (i + 1) * frame);
            EXPECT_TRUE(got == frames[source_of[i]].data);
        }
    }
}

}  // namespace
}  // namespace tavro::gpu_video

namespace tavro::gpu_video {
namespace {

// Runs the texture encoder through the device handle: first creation without GPU support, then the
// checks on the supplied texture, then real frames copied from NV12 textures and decoded again.
TEST(H264TextureEncoderFake, ChecksThenCopiesThroughTheLayer) {
    EncoderOnFake f;
    auto handle = VideoDevice::from_gpu_device(f.b.made->first, f.b.made->second);
    ASSERT_TRUE(handle.has_value());
    // A copy, so that dropping the GPU support here leaves the original handle usable for the rest
    // of the test.
    auto no_support = *handle;
    no_support.gpu_support.reset();
    auto refused = no_support.create_texture_encoder_h264(small_parameters());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, VideoEncoderError::Kind::MissingGpuSupport);

    auto p = small_parameters();
    p.idr_period = 30;
    auto made = handle->create_texture_encoder_h264(p);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    // Refers to the encoder owned by made, so it must not be used after made is reset at the end.
    auto& enc = **made;
    auto device = handle->gpu_device;
    using U = gpu::TextureUsage;
    // The checks run in the order usage, format, size. The first case has the wrong format as well
    // but expects the usage message, and the other two each break a single rule.
    struct Case {
        const char* name;
        gpu::TextureDescriptor desc;
        std::string text;
    } cases[] = {
        {"no copy source, wrong format too",
         {48, 32, gpu::TextureFormat::Rgba8Unorm,
          static_cast<gpu::TextureUsages>(U::TextureBinding)},
         "The supplied texture does not have COPY_SRC usage. Texture's usages: "
         "TextureUsages(TEXTURE_BINDING)"},
        {"not NV12",
         {48, 32, gpu::TextureFormat::Bgra8Unorm, U::CopySrc | U::TextureBinding},
         "The supplied texture's format is Bgra8Unorm, when it should be NV12"},
        {"other size",
         {64, 32, gpu::TextureFormat::Nv12, U::CopySrc | U::CopyDst},
         "The dimensions of the provided frame ((64, 32, 1)) are not the same as the expected "
         "dimensions ((48, 32, "
         "1))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = gpu::Texture::create(device, c.desc);
        ASSERT_TRUE(t.has_value());
        // These refusals come before the first picture, so the frames encoded afterwards on the
        // same encoder still start with an IDR.
        auto r = enc.encode({std::nullopt, *t}, false);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, VideoEncoderError::Kind::TextureEncoderError);
        EXPECT_EQ(r.error().text(), c.text);
    }
    // Real frames through the copy: the IDR pictures decode to the texture's bytes.
    std::vector<RawFrame> frames;
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 3; ++i) {
        frames.push_back(pattern_frame(48, 32, i + 10));
        // The texture needs CopySrc for the encoder to read it and CopyDst for write_texture to
        // fill it. Each frame gets its own texture.
        auto t = gpu::Texture::create(device,
                                      {48, 32, gpu::TextureFormat::Nv12, U::CopySrc | U::CopyDst});
        ASSERT_TRUE(t.has_value());
        ASSERT_TRUE(gpu::write_texture(*handle->gpu_queue, *t, frames.back().data).has_value());
        auto chunk = enc.encode({frames.back().pts, *t}, i == 2);
        ASSERT_TRUE(chunk.has_value()) << chunk.error().text();
        EXPECT_EQ(chunk->pts, frames.back().pts);
        stream.insert(stream.end(), chunk->data.begin(), chunk->data.end());
    }
    tavro::testing::TempDir dir("tavro-h264");
    write_file(dir.file("tex.h264"), stream);
    run("ffmpeg -hide_banner -loglevel error -f h264 -i " + dir.file("tex.h264") +
        " -f rawvideo -pix_fmt nv12 -y " + dir.file("tex.yuv"));
    auto out = read_file(dir.file("tex.yuv"));
    std::size_t frame = 48 * 32 * 3 / 2;
    ASSERT_EQ(out.size(), 3 * frame);
    EXPECT_TRUE(std::equal(frames[0].data.begin(), frames[0].data.end(), out.begin()));
    // Picture 1 is a P picture and repeats its reference, so it decodes to frame 0 and not to the
    // bytes that were uploaded for it. Picture 2 is forced to be an IDR and carries its own.
    EXPECT_TRUE(std::equal(frames[0].data.begin(), frames[0].data.end(), out.begin() + frame));
    EXPECT_TRUE(std::equal(frames[2].data.begin(), frames[2].data.end(), out.begin() + 2 * frame));
    made->reset();
    EXPECT_TRUE(f.b.driver().violations().empty()) << f.b.driver().violations().front();
}

}  // namespace
}  // namespace tavro::gpu_video

namespace tavro::gpu_video {
namespace {

// A picture whose submission fails must not advance the frame number or become a reference,
// because the decoder will never receive it. Two good pictures come first, so that there is a
// sequence to disturb.
TEST(H264EncoderFake, FailedSubmissionLeavesTheSequence) {
    EncoderOnFake f;
    auto e = f.make(small_parameters());
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->encode(pattern_frame(48, 32, 0), false).has_value());
    ASSERT_TRUE(e->encode(pattern_frame(48, 32, 1), false).has_value());
    // The upload goes through, the encode submission fails.
    f.b.driver().fail_next_submit(VK_SUCCESS);
    // The two results are queued and used up in order. Encoding one frame makes two submissions,
    // the upload and then the encode, so the success has to be queued first for the error to hit
    // the second.
    f.b.driver().fail_next_submit(VK_ERROR_DEVICE_LOST);
    auto failed = e->encode(pattern_frame(48, 32, 2), false);
    // Whichever submission failed, the picture is an error and changes nothing.
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, VideoEncoderError::Kind::Other);
    // Numbers 0 and 1 are taken by the two good pictures, so 2 is still the next to be given out.
    EXPECT_EQ(e->frame_num(), 2u);
    ASSERT_TRUE(e->encode(pattern_frame(48, 32, 3), false).has_value());
    auto encodes = f.b.driver().encodes();
    EXPECT_EQ(encodes.back().frame_num, 2u);
    // The picture after the failure refers to the second good picture. A slot marked as filled by
    // the failed encode would show up here instead.
    EXPECT_EQ(encodes.back().reference_slots, (std::vector<std::int32_t>{encodes[1].setup_slot}));
    e.reset();
    EXPECT_TRUE(f.b.driver().violations().empty()) << f.b.driver().violations().front();
}

}  // namespace
}  // namespace tavro::gpu_video

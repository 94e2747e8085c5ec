// The H.264 decoder: parameter sets of libx264 streams (read by a small test parser and
// checked against ffprobe), the profile and reorder rules and their refusals, the session and
// its parameters, the DPB slots, and the decoded NV12 bytes and textures on the fake driver.
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "fake_fixture.hpp"
#include "gpu_video/codec/h264/decoder.hpp"
#include "h264_parameter_sets.hpp"

namespace tavro::gpu_video {
namespace {

using testing::parse_parameter_sets;

// The argument h264_profile_from_sps needs in the rule tests; no usage hint is set because those
// tests don't look at one.
VkVideoDecodeUsageInfoKHR vk_init_usage() {
    return gpu::vk_init<VkVideoDecodeUsageInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_DECODE_USAGE_INFO_KHR);
}

// Folds standard error into the result because ffmpeg logs there, including what trace_headers
// prints. The exit status is dropped, so a failed command shows only through its output or a
// missing file.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A missing file gives an empty vector, since the failed stream's iterator equals the end iterator
// at once. That is how a failed ffmpeg run becomes visible to the tests.
std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Collects ffprobe's key=value lines for a file. Repeated keys keep the last value, which is
// enough for an elementary stream with one video track.
std::map<std::string, std::string> probe(const std::string& file) {
    std::map<std::string, std::string> out;
    std::istringstream in(run("ffprobe -v error -show_streams " + file));
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first equals sign, so a value may contain more of them; section markers
        // such as [STREAM] have none and are skipped.
        auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// One libx264 encode: name becomes the file name and the trace label, size goes to the test
// source, and options are pasted into the command line as they are.
struct Stream {
    const char* name;
    const char* size;
    const char* options;
};

// Streams made by libx264 at test time, two frames each.
const Stream kStreams[] = {
    {"high41_1080p", "1920x1080", "-profile:v high -level 4.1"},
    {"baseline", "176x144", "-profile:v baseline"},
    {"wide_1366x768", "1366x768", "-profile:v main"},
    {"level52", "320x240",
     "-profile:v high -level 5.2 -color_range pc -colorspace bt709 -color_primaries bt709 "
     "-color_trc bt709"},
};

// Encodes two frames and returns the bytes. The file stays in dir under the stream's name, because
// the tests later point ffprobe and trace_headers at the same path. The pixel format is forced
// since the decoder accepts 8-bit 4:2:0 only.
std::vector<std::uint8_t> make_stream(const tavro::testing::TempDir& dir, const Stream& s) {
    std::string file = dir.file(std::string(s.name) + ".h264");
    run(std::string("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=") + s.size +
        ":rate=30 -frames:v 2 -pix_fmt yuv420p -c:v libx264 -preset ultrafast " + s.options + " " +
        file);
    return read_file(file);
}

// The value trace_headers printed for the first syntax element of that name.
std::optional<long> traced(const std::string& trace, const std::string& name) {
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        // The blanks on both sides demand the whole name: a search for chroma_qp_index_offset must
        // not stop at second_chroma_qp_index_offset.
        if (line.find(" " + name + " ") == std::string::npos) continue;
        // The value follows the last " = " of the line; a matching line without one is passed over
        // and the search goes on.
        auto eq = line.rfind(" = ");
        if (eq != std::string::npos) return std::stol(line.substr(eq + 3));
    }
    return std::nullopt;
}

// Crop offsets count pairs of luma samples in 4:2:0. For 1366 pixels the stream codes 86
// macroblocks, 1376 samples, and crops 5 on the right: 1376 - 2 * 5 = 1366.
std::uint32_t display_width(const ParsedSps& s) {
    return s.coded_width() -
           (s.frame_cropping ? 2 * (s.frame_cropping->left + s.frame_cropping->right) : 0);
}
// The factor 2 holds for frame-only streams, which these are; field coding would double it. For
// 1080 lines, 68 macroblock rows give 1088, and a bottom crop of 4 takes off 8.
std::uint32_t display_height(const ParsedSps& s) {
    return s.coded_height() -
           (s.frame_cropping ? 2 * (s.frame_cropping->top + s.frame_cropping->bottom) : 0);
}

// Establishes that the test parser can be relied on before the decoder tests feed its results to
// the decoder. Each stream is compared first with ffprobe's summary, then element by element with
// trace_headers.
TEST(H264ParameterSetParser, LibX264StreamsAgreeWithFfprobe) {
    tavro::testing::TempDir dir("tavro-h264dec");
    for (const auto& s : kStreams) {
        SCOPED_TRACE(s.name);
        auto bytes = make_stream(dir, s);
        // Stops here when ffmpeg or libx264 could not make the stream, so that the failure isn't
        // blamed on the parser.
        ASSERT_FALSE(bytes.empty());
        auto sets = parse_parameter_sets(bytes);
        // Exactly one set of each kind is needed, as everything below looks at index 0.
        ASSERT_EQ(sets.sps.size(), 1u);
        ASSERT_EQ(sets.pps.size(), 1u);
        const auto& sps = sets.sps[0];
        auto p = probe(dir.file(std::string(s.name) + ".h264"));
        EXPECT_EQ(std::to_string(display_width(sps)), p["width"]);
        EXPECT_EQ(std::to_string(display_height(sps)), p["height"]);
        EXPECT_EQ(std::to_string(sps.level_idc), p["level"]);
        EXPECT_EQ(std::to_string(sps.max_num_ref_frames), p["refs"]);
        // The profile is looked up from the SPS and not from the command line, because libx264
        // takes -profile as an upper limit and may signal a lower one. An idc outside the map
        // gives an empty name and fails the comparison.
        std::map<int, std::string> profiles{
            {66, "Constrained Baseline"}, {77, "Main"}, {100, "High"}};
        EXPECT_EQ(profiles[sps.profile_idc], p["profile"]);
        // Without a VUI or signal type the range counts as not full, which matches ffprobe
        // printing something other than "pc".
        bool full = sps.vui && sps.vui->video_signal_type &&
                    sps.vui->video_signal_type->video_full_range_flag;
        EXPECT_EQ(full, p["color_range"] == "pc");
        // Matrix coefficients 1 mean BT.709. A stream that doesn't describe its colours must give
        // false on both sides.
        bool bt709 = sps.vui && sps.vui->video_signal_type &&
                     sps.vui->video_signal_type->colour_description &&
                     sps.vui->video_signal_type->colour_description->matrix_coefficients == 1;
        EXPECT_EQ(bt709, p["color_space"] == "bt709");
        // Baseline has no CABAC, so a stream signalled as 66 must have the flag clear; the check
        // expects the other profiles here to set it.
        EXPECT_EQ(sets.pps[0].entropy_coding_mode_flag, sps.profile_idc != 66);

        // Field by field against ffmpeg's own reading of the headers.
        std::string trace = run("ffmpeg -hide_banner -loglevel debug -i " +
                                dir.file(std::string(s.name) + ".h264") +
                                " -c copy -bsf:v trace_headers -f null -");
        const auto& pps = sets.pps[0];
        // Gives nullopt when the SPS carries no cropping. trace_headers then prints no such
        // element either, so traced returns nullopt too and the two compare equal.
        auto crop = [&](auto field) -> std::optional<long> {
            if (!sps.frame_cropping) return std::nullopt;
            return static_cast<long>((*sps.frame_cropping).*field);
        };
        // Optional for the same reason as the crop offsets: the element exists only in streams
        // whose VUI includes it.
        std::optional<long> dec_buffering;
        if (sps.vui && sps.vui->max_dec_frame_buffering)
            dec_buffering = static_cast<long>(*sps.vui->max_dec_frame_buffering);
        // These two sit in the optional tail of the PPS and must be missing from the trace
        // whenever the parser found no tail.
        std::optional<long> t8x8, second_qp;
        if (pps.extension) {
            t8x8 = pps.extension->transform_8x8_mode_flag;
            second_qp = pps.extension->second_chroma_qp_index_offset;
        }
        std::pair<const char*, std::optional<long>> fields[] = {
            {"seq_parameter_set_id", sps.seq_parameter_set_id},
            {"log2_max_frame_num_minus4", sps.log2_max_frame_num_minus4},
            {"pic_order_cnt_type", sps.pic_order_cnt.type},
            {"max_num_ref_frames", sps.max_num_ref_frames},
            {"pic_width_in_mbs_minus1", sps.pic_width_in_mbs_minus1},
            {"pic_height_in_map_units_minus1", sps.pic_height_in_map_units_minus1},
            {"frame_mbs_only_flag", sps.frame_mbs_only_flag},
            {"direct_8x8_inference_flag", sps.direct_8x8_inference_flag},
            {"frame_crop_right_offset", crop(&FrameCropping::right)},
            {"frame_crop_bottom_offset", crop(&FrameCropping::bottom)},
            {"max_dec_frame_buffering", dec_buffering},
            {"pic_parameter_set_id", pps.pic_parameter_set_id},
            {"num_ref_idx_l0_default_active_minus1", pps.num_ref_idx_l0_default_active_minus1},
            {"weighted_bipred_idc", pps.weighted_bipred_idc},
            {"pic_init_qp_minus26", pps.pic_init_qp_minus26},
            {"chroma_qp_index_offset", pps.chroma_qp_index_offset},
            {"deblocking_filter_control_present_flag", pps.deblocking_filter_control_present_flag},
            {"transform_8x8_mode_flag", t8x8},
            {"second_chroma_qp_index_offset", second_qp},
        };
        // Comparing optionals catches both kinds of error: a wrong value, and an element seen by
        // only one of the two readers.
        for (const auto& [name, value] : fields) EXPECT_EQ(traced(trace, name), value) << name;
    }
}

// A valid 8-bit 4:2:0 Baseline SPS with id 0, level 3 and no cropping, sized in macroblocks: 4 by
// 3 is a coded 64x48. The decoder holds refs + 1 DPB slots, so the default of one reference gives
// two. Tests alter the returned copy.
ParsedSps baseline_sps(std::uint32_t width_mbs, std::uint32_t height_mbs, std::uint32_t refs = 1) {
    ParsedSps s;
    s.profile_idc = 66;
    s.level_idc = 30;
    s.max_num_ref_frames = refs;
    s.pic_width_in_mbs_minus1 = width_mbs - 1;
    s.pic_height_in_map_units_minus1 = height_mbs - 1;
    s.log2_max_frame_num_minus4 = 0;
    return s;
}

// Every case starts from a fresh, valid 11x9 macroblock Baseline SPS and applies one change, so
// the result can be traced to that change alone.
TEST(H264DecoderRules, ProfileRefusalsAndReorderDepth) {
    auto usage = vk_init_usage();
    struct Case {
        const char* name;
        std::function<void(ParsedSps&)> change;
        std::string text;
    } cases[] = {
        {"profile 88", [](auto& s) { s.profile_idc = 88; }, "unsupported h264 profile"},
        {"profile 110 before chroma",
         [](auto& s) {
             // Profile and chroma are both unsupported here; the expected text shows that the
             // profile is checked first.
             s.profile_idc = 110;
             s.chroma_format = {ChromaFormat::YUV422, 2};
         },
         "unsupported h264 profile"},
        {"4:2:2",
         [](auto& s) {
             // Profile 244 is accepted by itself, so the refusal has to come from the 4:2:2
             // format.
             s.profile_idc = 244;
             s.chroma_format = {ChromaFormat::YUV422, 2};
         },
         "unsupported chroma format: YUV422"},
        {"invalid chroma",
         [](auto& s) {
             // The raw value is kept beside Invalid so that the message can show it.
             s.chroma_format = {ChromaFormat::Invalid, 7};
         },
         "unsupported chroma format: Invalid(7)"},
        {"10-bit luma",
         [](auto& s) {
             // The field stores the depth minus 8, so 2 is reported as 10 bits.
             s.profile_idc = 244;
             s.bit_depth_luma_minus8 = 2;
         },
         "unsupported luma bit length: 10"},
        {"9-bit chroma", [](auto& s) { s.bit_depth_chroma_minus8 = 1; },
         "unsupported chroma bit length: 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = baseline_sps(11, 9);
        c.change(s);
        auto r = h264_profile_from_sps(s, usage);
        ASSERT_FALSE(r.has_value());
        // The cases hold only the middle of the message; the prefix and final full stop are common
        // to all of them.
        EXPECT_EQ(r.error().text(), "Invalid input data for the decoder: " + c.text + ".");
    }
    auto ok = h264_profile_from_sps(baseline_sps(11, 9), usage);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->std_profile_idc, 66u);

    // The expected depth comes from the VUI if it gives one, else from the profile and the level's
    // DPB size divided by the picture size in macroblocks. Unchanged Baseline gives 0 because it
    // has no B pictures to reorder.
    struct Depth {
        const char* name;
        std::function<void(ParsedSps&)> change;
        // Empty means that the call must be refused; the only such case is the unknown level.
        std::optional<std::uint64_t> depth;
    } depths[] = {
        {"baseline", [](auto&) {}, 0},
        {"high 4.1 1080p",
         [](auto& s) {
             // 120 by 68 macroblocks are 8160, and level 4.1 allows 32768 in the DPB: 32768 / 8160
             // rounds down to 4.
             s.profile_idc = 100;
             s.level_idc = 41;
             s.pic_width_in_mbs_minus1 = 119;
             s.pic_height_in_map_units_minus1 = 67;
         },
         4},
        {"high intra",
         [](auto& s) {
             // 0x10 is constraint_set3_flag, which marks High as intra-only; pictures then need no
             // reordering, whatever the level would allow.
             s.profile_idc = 100;
             s.constraint_flags = 0x10;
         },
         0},
        {"main level 1",
         [](auto& s) {
             // The 11x9 picture has 99 macroblocks and level 1 allows 396, hence 4. At level 3 in
             // the next case the quotient is far larger and is cut to 16.
             s.profile_idc = 77;
             s.level_idc = 10;
         },
         396 / 99},
        {"main level 3 capped", [](auto& s) { s.profile_idc = 77; }, 16},
        {"picture above the DPB",
         [](auto& s) {
             // 41 * 10 = 410 macroblocks exceed the 396 of level 1, so the integer division gives
             // 0 rather than an error.
             s.profile_idc = 77;
             s.level_idc = 10;
             s.pic_width_in_mbs_minus1 = 40;
             s.pic_height_in_map_units_minus1 = 9;
         },
         0},
        {"vui says 3",
         [](auto& s) {
             // The explicit VUI value replaces the one derived from the level.
             s.profile_idc = 77;
             s.vui = VuiParameters{std::nullopt, 3};
         },
         3},
        {"capped",
         [](auto& s) {
             // The profile is still Baseline, yet the result is 16 and not 0: the VUI value is
             // taken before the profile rule, and the cap applies to it as well.
             s.vui = VuiParameters{std::nullopt, 40};
         },
         16},
        {"unknown level",
         [](auto& s) {
             // There is no level 3.5 and no VUI value to use instead, so no depth can be worked
             // out.
             s.profile_idc = 77;
             s.level_idc = 35;
         },
         std::nullopt},
    };
    for (const auto& d : depths) {
        SCOPED_TRACE(d.name);
        auto s = baseline_sps(11, 9);
        d.change(s);
        auto r = max_dec_frame_buffering(s);
        if (d.depth) {
            ASSERT_TRUE(r.has_value()) << r.error().text();
            EXPECT_EQ(*r, *d.depth);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text(),
                      "Invalid input data for the decoder: unknown h264 "
                      "level_idc: 35.");
        }
    }
}

// ---- on the fake driver

DecoderInstruction sps_of(ParsedSps s) {
    return {DecoderInstruction::Sps{std::move(s)}};
}
DecoderInstruction pps_of(ParsedPps p) {
    return {DecoderInstruction::Pps{std::move(p)}};
}
// The SPS id comes first and the PPS id second: pps_for(1) is PPS 0 referring to SPS 1.
ParsedPps pps_for(std::uint8_t sps_id, std::uint8_t pps_id = 0) {
    ParsedPps p;
    p.seq_parameter_set_id = sps_id;
    p.pic_parameter_set_id = pps_id;
    return p;
}

// Describes one picture without real slice data. The fake's output depends on frame_num, which is
// why the payload can be a constant filler; frame_num also sets the timestamp and order count, so
// picture 2 has pts 1002 and count 4 and can be recognised in the output.
DecodeInformation picture(std::uint16_t frame_num, std::vector<std::uint64_t> list0 = {},
                          std::vector<std::uint64_t> list1 = {}, std::uint8_t sps_id = 0) {
    DecodeInformation d;
    d.pts = 1000u + frame_num;
    d.slice_data.assign(64, 0x5a);
    d.slice_offsets = {0};
    // Only the id matters for finding a picture in the DPB; the other reference fields stay at
    // zero or false.
    auto refs = [](const std::vector<std::uint64_t>& ids) {
        std::vector<ReferencePictureInfo> out;
        for (auto id : ids) out.push_back({false, id, 0, 0, 0, false});
        return out;
    };
    // An empty list leaves the optional unset, as in a picture that has no such list at all.
    if (!list0.empty()) d.reference_list0 = refs(list0);
    if (!list1.empty()) d.reference_list1 = refs(list1);
    d.header.frame_num = frame_num;
    d.pic_order_cnt_top = 2 * frame_num;
    d.picture.frame_num = frame_num;
    d.seq_parameter_set_id = sps_id;
    return d;
}
// id is the name under which later pictures and drops refer to this one; it is separate from
// frame_num.
DecoderInstruction idr(std::uint64_t id, std::uint16_t frame_num = 0, std::uint8_t sps_id = 0) {
    auto d = picture(frame_num, {}, {}, sps_id);
    d.header.idr_pic_id = 0;
    return {DecoderInstruction::Idr{std::move(d), id}};
}
// With list1 filled it serves for bidirectional pictures too. Each id in the lists must belong to
// a picture still held in the DPB.
DecoderInstruction p_frame(std::uint64_t id, std::uint16_t frame_num,
                           std::vector<std::uint64_t> list0,
                           std::vector<std::uint64_t> list1 = {}) {
    return {DecoderInstruction::Decode{picture(frame_num, std::move(list0), std::move(list1)), id}};
}
// Tells the decoder that these pictures are no longer referenced, which frees their slots.
DecoderInstruction drop(std::vector<std::uint64_t> ids) {
    return {DecoderInstruction::Drop{std::move(ids)}};
}

// The bytes the fake's pattern gives for a picture, cropped from (ox, oy): luma, then CbCr.
std::vector<std::uint8_t> expected_nv12(std::uint32_t w, std::uint32_t h, std::uint32_t ox,
                                        std::uint32_t oy, std::uint32_t frame_num) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            out.push_back(fake::decode_pattern(0, ox + x, oy + y, frame_num));
    // Chroma has half the resolution, so the crop origin is halved as well, and each position
    // yields a Cb byte followed by a Cr byte.
    for (std::uint32_t y = 0; y < h / 2; ++y)
        for (std::uint32_t x = 0; x < w / 2; ++x) {
            out.push_back(fake::decode_pattern(1, ox / 2 + x, oy / 2 + y, frame_num));
            out.push_back(fake::decode_pattern(2, ox / 2 + x, oy / 2 + y, frame_num));
        }
    // Changes nothing for even sizes, where the loops already wrote w * h * 3 / 2 bytes; otherwise
    // it brings the length to the size the decoder reports.
    out.resize(std::size_t{w} * h * 3 / 2, 0);
    return out;
}

// A bytes decoder on its own fake driver. Separate instances don't share sessions or slots, so a
// test takes a fresh one wherever earlier pictures would affect the result.
struct DecoderOnFake {
    BringUp b;
    std::shared_ptr<VulkanVideoDevice> device;
    std::unique_ptr<BytesDecoder> bytes;
    explicit DecoderOnFake(fake::PhysicalDeviceSpec spec = fake::full_video_device())
        : b(std::move(spec)) {
        device = video_device_of(b);
        EXPECT_TRUE(device != nullptr);
        // The 7 is an arbitrary option value that the usage hint test looks for again in the
        // stream state; that test also relies on the Streaming usage.
        auto d = device->create_bytes_decoder(device, 7, DecoderUsage::Streaming);
        EXPECT_TRUE(d.has_value()) << d.error().text();
        if (d) bytes = std::move(*d);
    }
    // The decoder must go before the device and the device before the driver in b, since releasing
    // each one calls into the next.
    ~DecoderOnFake() {
        bytes.reset();
        device.reset();
    }
    // Reaches the inner decoder so tests can inspect its session and reference map. The cast is
    // unchecked and relies on create_bytes_decoder having made an H.264 decoder; bytes must not be
    // null.
    VulkanDecoder& decoder() { return static_cast<BytesDecoderH264&>(*bytes).decoder(); }
    fake::Driver& driver() { return b.driver(); }
    // Stream state carries over from one call to the next, so a test can send its parameter sets
    // once and pictures later.
    std::expected<std::vector<DecodedFrame>, VideoDecoderError> decode(
        std::vector<DecoderInstruction> list) {
        return bytes->decode(list);
    }
};

// Throws if the frame holds a texture, so it is only for frames of a bytes decoder.
const NV12Bytes& nv12(const DecodedFrame& f) {
    return std::get<NV12Bytes>(f.content);
}

// Feeds real parameter sets with made-up pictures. The fake fills each picture with a pattern of
// plane, position and frame_num, so a wrong crop, plane offset or picture changes the bytes.
TEST(H264DecoderFake, LibX264StreamsDecodeToThePatternCropped) {
    tavro::testing::TempDir dir("tavro-h264dec");
    for (const auto& s : kStreams) {
        SCOPED_TRACE(s.name);
        auto sets = parse_parameter_sets(make_stream(dir, s));
        ASSERT_EQ(sets.sps.size(), 1u);
        auto p = probe(dir.file(std::string(s.name) + ".h264"));
        DecoderOnFake f;
        // Picture 0 is dropped before picture 2 arrives, because a stream with a single reference
        // frame gets two slots and both are taken by then.
        auto frames = f.decode({sps_of(sets.sps[0]), pps_of(sets.pps[0]), idr(0),
                                p_frame(1, 1, {0}), drop({0}), p_frame(2, 2, {1})});
        ASSERT_TRUE(frames.has_value()) << frames.error().text();
        ASSERT_EQ(frames->size(), 3u);
        // The expected size comes from ffprobe, which keeps the decoder's cropping from being
        // checked against the same parser that fed it.
        auto w = static_cast<std::uint32_t>(std::stoul(p["width"]));
        auto h = static_cast<std::uint32_t>(std::stoul(p["height"]));
        auto depth = max_dec_frame_buffering(sets.sps[0]);
        ASSERT_TRUE(depth.has_value());
        for (std::size_t i = 0; i < frames->size(); ++i) {
            const auto& fr = (*frames)[i];
            EXPECT_EQ(fr.is_idr, i == 0);
            EXPECT_EQ(fr.pts, 1000u + i);
            // picture() sets the top order count to twice frame_num, so the three frames report 0,
            // 2 and 4.
            EXPECT_EQ(fr.pic_order_cnt, static_cast<std::int32_t>(2 * i));
            EXPECT_EQ(fr.reorder_depth, *depth);
            EXPECT_EQ(nv12(fr).width, w);
            EXPECT_EQ(nv12(fr).height, h);
            ASSERT_EQ(nv12(fr).data.size(), std::size_t{w} * h * 3 / 2);
            // The crop origin is (0, 0) because libx264 pads at the right and bottom only.
            EXPECT_TRUE(nv12(fr).data == expected_nv12(w, h, 0, 0, static_cast<std::uint32_t>(i)));
        }
        bool full = p["color_range"] == "pc";
        EXPECT_EQ((*frames)[0].range, full ? ColorRange::Full : ColorRange::Limited);
        EXPECT_EQ((*frames)[0].color_space,
                  p["color_space"] == "bt709" ? ColorSpace::BT709 : ColorSpace::Unspecified);
        auto decodes = f.driver().decodes();
        ASSERT_EQ(decodes.size(), 3u);
        // A new video session has to be reset before its first picture; a second reset would
        // discard the reference that picture 1 needs.
        EXPECT_TRUE(decodes[0].reset);
        EXPECT_FALSE(decodes[1].reset);
        EXPECT_EQ(decodes[0].setup_slot, 0);
        EXPECT_EQ(decodes[1].reference_slots, std::vector<std::int32_t>{0});
        // The GPU is given the coded size, not the visible one: 1088 lines for the 1080p stream.
        // Cropping happens when the picture is copied out.
        EXPECT_EQ(decodes[0].coded_extent.width, sets.sps[0].coded_width());
        EXPECT_EQ(decodes[0].coded_extent.height, sets.sps[0].coded_height());
        // The fake records breaches of Vulkan's rules instead of failing the call, so each test
        // has to look at the list itself.
        EXPECT_TRUE(f.driver().violations().empty()) << f.driver().violations()[0];
    }
}

// Covers devices that can't decode straight into a DPB picture that is also the output, so the
// decoder has to keep a separate output image.
TEST(H264DecoderFake, SeparateOutputImage) {
    auto spec = fake::full_video_device();
    for (auto& [idc, d] : spec.decode_h264)
        d.decode_flags = VK_VIDEO_DECODE_CAPABILITY_DPB_AND_OUTPUT_DISTINCT_BIT_KHR;
    DecoderOnFake f(spec);
    auto frames =
        f.decode({sps_of(baseline_sps(4, 3, 1)), pps_of(pps_for(0)), idr(0), p_frame(1, 1, {0})});
    ASSERT_TRUE(frames.has_value()) << frames.error().text();
    ASSERT_EQ(frames->size(), 2u);
    EXPECT_TRUE(f.decoder().session()->images.output != nullptr);
    for (std::uint32_t i = 0; i < 2; ++i)
        EXPECT_TRUE(nv12((*frames)[i]).data == expected_nv12(64, 48, 0, 0, i));
    auto d = f.driver().decodes();
    ASSERT_EQ(d.size(), 2u);
    // The second picture is set up in DPB slot 1 but written to layer 0 of the output image, so
    // the two indices must not be mixed up.
    EXPECT_EQ(d[1].dst_layer, 0u);
    EXPECT_EQ(d[1].setup_slot, 1);
    EXPECT_TRUE(f.driver().violations().empty()) << f.driver().violations()[0];
}

TEST(H264DecoderFake, LevelAboveTheDevicesIsRefused) {
    tavro::testing::TempDir dir("tavro-h264dec");
    // Index 3 must remain the level 5.2 stream; reordering kStreams would break this test.
    auto sets = parse_parameter_sets(make_stream(dir, kStreams[3]));
    ASSERT_EQ(sets.sps.size(), 1u);
    auto spec = fake::full_video_device();
    // Every profile gets the limit, so the result doesn't depend on which profile libx264 chose to
    // signal.
    for (auto& [idc, d] : spec.decode_h264) d.max_level_idc = 14;  // 5.1
    DecoderOnFake f(spec);
    auto r = f.decode({sps_of(sets.sps[0])});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, VideoDecoderError::Kind::InvalidInputData);
    EXPECT_EQ(r.error().text(),
              "Invalid input data: stream has level_idc = 52, while the GPU can decode at most 51");
    // The level is checked before any GPU object is created, so a refused SPS leaves no session
    // behind.
    EXPECT_FALSE(f.decoder().session().has_value());
}

TEST(H264DecoderFake, CropFromTheOriginAndCropsThatLeaveNothing) {
    DecoderOnFake f;
    auto s = baseline_sps(4, 3);
    // The order is left, right, top, bottom. The width is 64 - 2 * (2 + 1) = 58, the height 48 - 2
    // * 1 = 46, and the visible part starts at (4, 2).
    s.frame_cropping = FrameCropping{2, 1, 1, 0};
    auto frames = f.decode({sps_of(s), pps_of(pps_for(0)), idr(0)});
    ASSERT_TRUE(frames.has_value()) << frames.error().text();
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ(nv12((*frames)[0]).width, 58u);
    EXPECT_EQ(nv12((*frames)[0]).height, 46u);
    EXPECT_TRUE(nv12((*frames)[0]).data == expected_nv12(58, 46, 4, 2, 0));

    DecoderOnFake g;
    auto bad = baseline_sps(4, 3);
    // 2 * (16 + 16) = 64 removes the whole coded width. An unsigned subtraction that went further
    // would wrap, so the decoder must refuse a crop unless it leaves something.
    bad.frame_cropping = FrameCropping{16, 16, 0, 0};
    auto r = g.decode({sps_of(bad), pps_of(pps_for(0)), idr(0)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(),
              "Invalid input data: frame cropping leaves no picture of the coded 64x48");
    EXPECT_TRUE(f.driver().violations().empty());
}

// Each list must fail with exactly the given text on a fresh decoder and without leading to a
// driver violation. The instructions before the faulty one are valid and only prepare the state it
// needs.
TEST(H264DecoderFake, RefusalTexts) {
    const std::string no_session =
        "Decoder error: A NALU requiring a session received before a session was created "
        "(probably before receiving first SPS)";
    const std::string missing_ref =
        "Decoder error: A picture which is not in the decoded pictures buffer was requested as a "
        "reference picture";
    struct Case {
        const char* name;
        std::vector<DecoderInstruction> list;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back({"pps first", {pps_of(pps_for(0))}, no_session});
    cases.push_back({"picture first", {idr(0)}, no_session});
    // The picture names SPS 3 while only SPS 0 was sent.
    cases.push_back({"unknown sps id",
                     {sps_of(baseline_sps(4, 3)), pps_of(pps_for(0)), idr(0, 0, 3)},
                     "Invalid input data: Unknown SPS id 3"});
    // Three slots are available, so space isn't the problem: the second IDR cleared the DPB, and
    // picture 1 can no longer be referenced.
    cases.push_back({"reference from before the IDR",
                     {sps_of(baseline_sps(4, 3, 2)), pps_of(pps_for(0)), idr(0), p_frame(1, 1, {0}),
                      idr(2), p_frame(3, 1, {1})},
                     missing_ref});
    // There is no session here either, but a drop looks for its id and reports the missing
    // picture, unlike a PPS or a picture.
    cases.push_back({"drop of an unknown id", {drop({5})}, missing_ref});
    // 257 macroblocks are 4112 samples, one macroblock over the limit of 4096.
    cases.push_back({"larger than the GPU's",
                     {sps_of(baseline_sps(257, 3))},
                     "Invalid input data: coded size 4112x48 outside the GPU's 16x16 to "
                     "4096x4096"});
    // 17 references need 18 slots, one for the picture being decoded, so both limits in the
    // message are exceeded.
    cases.push_back({"more references than the GPU's",
                     {sps_of(baseline_sps(4, 3, 17))},
                     "Invalid input data: 17 reference frames, while the GPU holds at most 17 "
                     "DPB slots and 16 active references"});
    // A later SPS is checked when it arrives, without waiting for the IDR that would put it to
    // use: 300 rows are 4800 lines.
    cases.push_back({"a larger SPS later",
                     {sps_of(baseline_sps(4, 3)), sps_of(baseline_sps(4, 300))},
                     "Invalid input data: coded size 64x4800 outside the GPU's 16x16 to "
                     "4096x4096"});
    cases.push_back({"no slices",
                     {sps_of(baseline_sps(4, 3)), pps_of(pps_for(0)),
                      [] {
                          // Built in a lambda called on the spot, since the ready-made IDR has to
                          // be changed before it goes into the list.
                          auto i = idr(0);
                          std::get<DecoderInstruction::Idr>(i.value).info.slice_offsets.clear();
                          return i;
                      }()},
                     "Invalid input data: a picture without slices"});
    cases.push_back({"slice offset beyond the data",
                     {sps_of(baseline_sps(4, 3)), pps_of(pps_for(0)),
                      [] {
                          auto i = idr(0);
                          // The payload has 64 bytes, so the last valid offset is 63; an offset
                          // equal to the size already points past the end.
                          std::get<DecoderInstruction::Idr>(i.value).info.slice_offsets = {0, 64};
                          return i;
                      }()},
                     "Invalid input data: slice offset 64 beyond the 64 bytes of slice data"});
    cases.push_back({"sps id beyond 31",
                     {sps_of([] {
                         auto s = baseline_sps(4, 3);
                         // Ids run from 0 to 31, so 32 is the first one out of range.
                         s.seq_parameter_set_id = 32;
                         return s;
                     }())},
                     "Invalid input data: seq_parameter_set_id out of range: 32"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderOnFake f;
        // Moves the list out of the case, which is why the loop takes its cases by non-const
        // reference.
        auto r = f.decode(std::move(c.list));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_TRUE(f.driver().violations().empty()) << f.driver().violations()[0];
    }
    DecoderOnFake f;
    // An empty list is no error, even before the first SPS.
    auto empty = f.decode({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

// Follows slots through allocation, reuse and release. An SPS with n reference frames gives n + 1
// slots, and a picture keeps its slot until a drop or an IDR frees it.
TEST(H264DecoderFake, SlotCases) {
    using Kind = VulkanCommonError::Kind;
    {
        SCOPED_TRACE("two slots, no drop");
        DecoderOnFake f;
        // The IDR takes slot 0 and picture 1 slot 1. Nothing is dropped, so picture 2 finds no
        // slot, although picture 0 is not referenced again.
        auto r = f.decode({sps_of(baseline_sps(4, 3, 1)), pps_of(pps_for(0)), idr(0),
                           p_frame(1, 1, {0}), p_frame(2, 2, {1})});
        ASSERT_FALSE(r.has_value());
        // The slot error is wrapped in the decoder error, so each link is asserted before it is
        // followed.
        ASSERT_TRUE(r.error().source);
        ASSERT_TRUE(r.error().source->common);
        EXPECT_EQ(r.error().source->common->kind, Kind::NoFreeSlotsInDpb);
    }
    {
        SCOPED_TRACE("two slots, oldest dropped");
        DecoderOnFake f;
        std::vector<DecoderInstruction> list{sps_of(baseline_sps(4, 3, 1)), pps_of(pps_for(0)),
                                             idr(0)};
        // Each picture refers to the one before it, which is dropped only afterwards. Two slots
        // therefore suffice and are used in turn.
        for (std::uint64_t i = 1; i < 6; ++i) {
            list.push_back(p_frame(i, static_cast<std::uint16_t>(i), {i - 1}));
            list.push_back(drop({i - 1}));
        }
        auto r = f.decode(std::move(list));
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->size(), 6u);
        std::vector<std::int32_t> setups;
        for (const auto& d : f.driver().decodes()) setups.push_back(d.setup_slot);
        EXPECT_EQ(setups, (std::vector<std::int32_t>{0, 1, 0, 1, 0, 1}));
    }
    {
        SCOPED_TRACE("IDR takes slot 0, one slot per reference");
        DecoderOnFake f;
        // Picture 2 names picture 0 in both lists, but a slot may be handed to the driver only
        // once, so the expected references are 0 and 1 without a repeat.
        auto r = f.decode({sps_of(baseline_sps(4, 3, 3)), pps_of(pps_for(0)), idr(0),
                           p_frame(1, 1, {0}), p_frame(2, 2, {0, 1}, {0}), idr(3)});
        ASSERT_TRUE(r.has_value()) << r.error().text();
        auto d = f.driver().decodes();
        ASSERT_EQ(d.size(), 4u);
        EXPECT_EQ(d[2].reference_slots, (std::vector<std::int32_t>{0, 1}));
        // Slots 0 and 1 hold references. Slot 2, about to receive this picture, and the unused
        // slot 3 are bound with -1, meaning that they hold no valid picture yet.
        EXPECT_EQ(d[2].begin_slots, (std::vector<std::int32_t>{0, 1, -1, -1}));
        EXPECT_EQ(d[3].setup_slot, 0);
        // An IDR invalidates everything before it: no slot is active at begin, slot 0 is taken
        // again, and the map is left with the IDR alone.
        EXPECT_EQ(d[3].begin_slots, (std::vector<std::int32_t>{-1, -1, -1, -1}));
        EXPECT_EQ(f.decoder().reference_map().size(), 1u);
    }
    {
        SCOPED_TRACE("drop of a known then an unknown id");
        DecoderOnFake f;
        // Drops are handled in order and not undone: 0 is gone by the time 9 fails, picture 1
        // stays, and the occupied mask keeps bit 1 only.
        auto r = f.decode({sps_of(baseline_sps(4, 3, 2)), pps_of(pps_for(0)), idr(0),
                           p_frame(1, 1, {0}), drop({0, 9})});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(f.decoder().reference_map().count(0), 0u);
        EXPECT_EQ(f.decoder().reference_map().count(1), 1u);
        EXPECT_EQ(f.decoder().session()->images.occupied, 0b10u);
    }
    {
        SCOPED_TRACE("a failed picture gives its slot back");
        DecoderOnFake f;
        ASSERT_TRUE(f.decode({sps_of(baseline_sps(4, 3, 1)), pps_of(pps_for(0)), idr(0)}));
        // Armed after the IDR succeeded, so that it hits the submission of picture 1.
        f.driver().fail_next_submit(VK_ERROR_DEVICE_LOST);
        auto r = f.decode({p_frame(1, 1, {0})});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(),
                  "Decoder error: Vulkan error: " + vk_result_text(VK_ERROR_DEVICE_LOST));
        // Picture 1 had taken slot 1. If the failure kept it occupied, both slots would be full
        // and the next picture could not be decoded.
        EXPECT_EQ(f.decoder().session()->images.occupied, 0b1u);
        EXPECT_EQ(f.decoder().reference_map().count(1), 0u);
        // A new id with the same frame_num continues from the IDR and must get slot 1 again.
        auto again = f.decode({p_frame(2, 1, {0})});
        ASSERT_TRUE(again.has_value()) << again.error().text();
        EXPECT_EQ(f.driver().decodes().back().setup_slot, 1);
        EXPECT_TRUE(f.driver().violations().empty()) << f.driver().violations()[0];
    }
    {
        SCOPED_TRACE("33 slots");
        DecoderOnFake f;
        // 32 references plus the current picture make 33 slots. This fixed limit is reported ahead
        // of the GPU's own, which answered the case with 17 references.
        auto r = f.decode({sps_of(baseline_sps(4, 3, 32))});
        ASSERT_FALSE(r.has_value());
        ASSERT_TRUE(r.error().source);
        ASSERT_TRUE(r.error().source->common);
        EXPECT_EQ(r.error().source->common->kind, Kind::DpbTooLong);
        EXPECT_EQ(r.error().source->common->text(),
                  "DPB can have at most 32 slots, 33 was requested");
    }
}

// The range given to the driver is the slice data rounded up to the device's alignment, and the
// buffer behind it must hold the rounded range, not just the data.
TEST(H264DecoderFake, BitstreamRangeAndBufferGrowth) {
    auto spec = fake::full_video_device();
    spec.decode_h264[100].caps.bitstream_size_alignment = 256;
    DecoderOnFake f(spec);
    auto first = idr(0);
    std::get<DecoderInstruction::Idr>(first.value).info.slice_data.assign(1000, 1);
    auto big = idr(1);
    // One byte more than 1 MiB, so the first buffer can't be used again.
    std::get<DecoderInstruction::Idr>(big.value).info.slice_data.assign(1048577, 2);
    auto r = f.decode({sps_of(baseline_sps(4, 3)), pps_of(pps_for(0)), first, big});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto d = f.driver().decodes();
    ASSERT_EQ(d.size(), 2u);
    // 1000 bytes round up to 4 * 256 = 1024, while the buffer itself starts at 1 MiB.
    EXPECT_EQ(d[0].src_range, 1024u);
    EXPECT_EQ(d[0].src_size, 1048576u);
    // 1048577 rounds up to 1048576 + 256 = 1048832. That no longer fits into 1 MiB, so the buffer
    // is 2 MiB.
    EXPECT_EQ(d[1].src_range, 1048832u);
    EXPECT_EQ(d[1].src_size, 2097152u);
    // One idle buffer after two pictures: the small one isn't left in the pool beside the large
    // one.
    EXPECT_EQ(f.decoder().session()->bitstream_pool->idle_count(), 1u);
}

// A larger SPS can't resize a session in the middle of a sequence, because the references live in
// its images. The new size is kept as pending and the session is made anew at the next IDR; a
// failure on the way must leave the old one usable.
TEST(H264DecoderFake, SessionKeptUntilIdrAndRecreatedWholeOrNot) {
    DecoderOnFake f;
    ASSERT_TRUE(f.decode({sps_of(baseline_sps(4, 3)), pps_of(pps_for(0)), idr(0)}));
    EXPECT_EQ(f.driver().calls("vkCreateVideoSessionKHR"), 1);
    // A larger picture under the same id: a new parameters object from the old one.
    auto r = f.decode({sps_of(baseline_sps(8, 6)), p_frame(1, 1, {0})});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto records = f.driver().parameter_records();
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(records.back().from_template);
    // The new SPS replaces the one with the same id, so the list still has a single entry.
    EXPECT_EQ(records.back().sps_ids, std::vector<std::uint32_t>{0});
    EXPECT_EQ(f.driver().calls("vkCreateVideoSessionKHR"), 1);
    EXPECT_EQ(f.driver().decodes().back().coded_extent.width, 64u);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(nv12((*r)[0]).width, 64u);  // the SPS in use since the IDR
    EXPECT_TRUE(f.decoder().session()->pending.has_value());
    // A smaller one after it leaves the pending size at the larger.
    auto smaller = baseline_sps(2, 2);
    smaller.seq_parameter_set_id = 1;
    ASSERT_TRUE(f.decode({sps_of(smaller)}).has_value());
    // 8 by 6 macroblocks are 128x96. The pending size must cover every SPS received, so the 32x32
    // one doesn't shrink it.
    EXPECT_EQ(f.decoder().session()->pending->width, 128u);
    EXPECT_EQ(f.decoder().session()->pending->height, 96u);

    // The re-creation fails at the DPB submission: the old session stays, still pending.
    f.driver().fail_next_submit(VK_ERROR_OUT_OF_DEVICE_MEMORY);
    ASSERT_FALSE(f.decode({idr(2)}).has_value());
    // The new session takes over only once all its parts are ready; here the old 64x48 one is
    // still current and the next IDR can try again.
    EXPECT_EQ(f.decoder().session()->current.width, 64u);
    EXPECT_TRUE(f.decoder().session()->pending.has_value());

    auto ok = f.decode({idr(3)});
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    EXPECT_EQ(nv12((*ok)[0]).width, 128u);
    EXPECT_EQ(f.driver().decodes().back().coded_extent.width, 128u);
    EXPECT_EQ(f.decoder().session()->current.width, 128u);
    EXPECT_FALSE(f.decoder().session()->pending.has_value());
    // Counted only now, since the failed attempt may have created a session as well; what matters
    // below is that the number stays the same.
    int sessions = f.driver().calls("vkCreateVideoSessionKHR");

    // A new PPS after the re-creation: updates start again at 1.
    ASSERT_TRUE(f.decode({pps_of(pps_for(0, 1))}));
    EXPECT_TRUE(f.driver().parameter_records().back().update);
    // Vulkan wants each update numbered one above the last, counted per parameters object. The
    // object was replaced with the session, so its first update is 1.
    EXPECT_EQ(f.driver().parameter_records().back().update_sequence, 1u);

    // A smaller SPS keeps the session.
    auto small = baseline_sps(2, 2);
    small.seq_parameter_set_id = 1;
    // PPS 0 now refers to SPS 1, and the IDR selects that SPS. A 32x32 picture fits into the
    // 128x96 session, so only the output size changes.
    auto s = f.decode({sps_of(small), pps_of(pps_for(1)), idr(4, 0, 1)});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(f.driver().calls("vkCreateVideoSessionKHR"), sessions);
    EXPECT_EQ(nv12((*s)[0]).width, 32u);
    EXPECT_TRUE(f.driver().violations().empty()) << f.driver().violations()[0];
}

// The limit applies to distinct ids: a 33rd id is refused, while sending a known id again replaces
// the old content.
TEST(H264DecoderFake, NeverMoreThan32ParameterSets) {
    DecoderOnFake f;
    std::vector<DecoderInstruction> list{sps_of(baseline_sps(4, 3))};
    for (int i = 0; i < 32; ++i) list.push_back(pps_of(pps_for(0, static_cast<std::uint8_t>(i))));
    ASSERT_TRUE(f.decode(std::move(list)).has_value());
    auto r = f.decode({pps_of(pps_for(0, 32))});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(),
              "Invalid input data: more than 32 picture parameter sets in one stream");
    // A known one is still replaced.
    ASSERT_TRUE(f.decode({pps_of(pps_for(0, 5))}).has_value());
    // Still 32 after the replacement, so PPS 5 wasn't counted twice.
    EXPECT_EQ(f.driver().parameter_records().back().pps_total, 32u);
    EXPECT_TRUE(f.driver().violations().empty()) << f.driver().violations()[0];
}

// A submission can succeed although the picture failed to decode; only a result-status query on
// the queue reveals it.
TEST(H264DecoderFake, DecodeStatus) {
    {
        DecoderOnFake f;
        // -1 is Vulkan's ERROR query status, which the decoder turns into the name in the message.
        f.driver().fail_next_decode(-1);
        auto r = f.decode({sps_of(baseline_sps(4, 3)), pps_of(pps_for(0)), idr(0)});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(),
                  "Decoder error: A vulkan decode operation failed with code ERROR");
    }
    {
        // Without result-status queries a corrupt picture goes unseen.
        auto spec = fake::full_video_device();
        // Takes the query support away from the family used for decoding; other families would
        // make no difference here.
        spec.families[3].query_result_status = false;
        DecoderOnFake f(spec);
        f.driver().fail_next_decode(-1);
        auto r = f.decode({sps_of(baseline_sps(4, 3)), pps_of(pps_for(0)), idr(0)});
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->size(), 1u);
        // Without support no query pool may be created, and the same failing decode as above is
        // returned as a frame.
        EXPECT_FALSE(f.decoder().session()->query_pool);
    }
}

TEST(H264DecoderFake, FactoriesAndTextureDecode) {
    {
        auto spec = fake::full_video_device();
        // The device still comes up without decode profiles; the refusal has to come from the two
        // decoder factories.
        spec.decode_h264.clear();
        BringUp b(spec);
        auto device = video_device_of(b);
        ASSERT_TRUE(device);
        auto r = device->create_bytes_decoder(device, 0, DecoderUsage::Default);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), "The device does not support decoding");
        auto t = device->create_texture_decoder(device, b.made->first, 0, DecoderUsage::Default);
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error().kind, VideoDecoderError::Kind::DecodingUnsupported);
    }
    BringUp b(fake::full_video_device());
    auto device = video_device_of(b);
    ASSERT_TRUE(device);
    auto t = device->create_texture_decoder(device, b.made->first, 0, DecoderUsage::Offline);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    auto s = baseline_sps(4, 3);
    // One unit off the left and one off the top: 64 - 2 = 62 by 48 - 2 = 46, starting at (2, 2).
    s.frame_cropping = FrameCropping{1, 0, 1, 0};
    auto frames = (*t)->decode(b.made->first, {sps_of(s), pps_of(pps_for(0)), idr(0)});
    ASSERT_TRUE(frames.has_value()) << frames.error().text();
    ASSERT_EQ(frames->size(), 1u);
    auto texture = std::get<std::shared_ptr<gpu::Texture>>((*frames)[0].content);
    ASSERT_TRUE(texture);
    EXPECT_EQ(texture->descriptor().width, 62u);
    EXPECT_EQ(texture->descriptor().height, 46u);
    EXPECT_EQ(texture->descriptor().format, gpu::TextureFormat::Nv12);
    EXPECT_EQ(texture->descriptor().usage, gpu::TextureUsage::CopySrc | gpu::TextureUsage::CopyDst |
                                               gpu::TextureUsage::TextureBinding);
    EXPECT_TRUE(b.driver().image_bytes(texture->raw()) == expected_nv12(62, 46, 2, 2, 0));
    // The decoder has to be given the device it was made for; any mismatch, here null, is refused
    // as invalid input.
    auto foreign = (*t)->decode(nullptr, {idr(1)});
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().kind, VideoDecoderError::Kind::InvalidInputData);
    // Taken while the frame and the local variable both still own the texture; both must let go
    // before the image can be destroyed.
    std::size_t live = b.driver().live_objects();
    frames->clear();
    texture.reset();
    EXPECT_LT(b.driver().live_objects(), live);  // the image went with the texture
    // Resets the decoder inside the expected value, not the expected itself. It and the device are
    // released here so that the violation check also covers their teardown.
    t->reset();
    device.reset();
    EXPECT_TRUE(b.driver().violations().empty()) << b.driver().violations()[0];
}

// Checks the translation of parsed sets into Vulkan's Std structures, above all where it isn't a
// plain copy: flag bits, scaling list masks, defaults and values with no counterpart.
TEST(H264DecoderRules, ConversionsIntoTheStandardStructures) {
    auto s = baseline_sps(120, 68, 4);
    s.profile_idc = 100;
    s.constraint_flags = 0b1010'0100;  // set0, set2, set5
    s.level_idc = 41;
    s.seq_parameter_set_id = 3;
    s.pic_order_cnt = {1, 0, true, -2, 3, {5, -6, 7}};
    s.frame_cropping = FrameCropping{0, 0, 0, 4};
    s.direct_8x8_inference_flag = true;
    ScalingMatrix m;
    // The six lists start out as not present; 1 is then set to default and 2 and 3 to explicit
    // values, leaving 0, 4 and 5 absent.
    m.lists_4x4.resize(6);
    m.lists_4x4[1].kind = ScalingList::Kind::UseDefault;
    m.lists_4x4[2] = {ScalingList::Kind::Explicit, std::vector<std::uint8_t>(16, 9)};
    m.lists_4x4[3].kind = ScalingList::Kind::Explicit;
    m.lists_4x4[3].values.assign(16, 4);
    m.lists_8x8.resize(2);
    m.lists_8x8[1] = {ScalingList::Kind::Explicit, std::vector<std::uint8_t>(64, 12)};
    s.scaling_matrix = m;
    s.vui = VuiParameters{VideoSignalType{true, ColourDescription{1, 1, 1}}, 2};
    // c has to stay alive while v is read, because the Std structure refers to offsets and scaling
    // lists by raw pointer.
    auto c = convert_sps(s);
    auto v = c.get();
    EXPECT_EQ(v.flags.constraint_set0_flag, 1u);
    EXPECT_EQ(v.flags.constraint_set1_flag, 0u);
    EXPECT_EQ(v.flags.constraint_set2_flag, 1u);
    EXPECT_EQ(v.flags.constraint_set5_flag, 1u);
    EXPECT_EQ(v.flags.delta_pic_order_always_zero_flag, 1u);
    EXPECT_EQ(v.flags.frame_cropping_flag, 1u);
    EXPECT_EQ(v.flags.frame_mbs_only_flag, 1u);
    EXPECT_EQ(v.flags.direct_8x8_inference_flag, 1u);
    EXPECT_EQ(v.flags.seq_scaling_matrix_present_flag, 1u);
    // The VUI set above isn't passed on: its flag stays clear and its pointer null, since the
    // decoder uses those values itself.
    EXPECT_EQ(v.flags.vui_parameters_present_flag, 0u);
    EXPECT_EQ(v.pSequenceParameterSetVui, nullptr);
    EXPECT_EQ(v.level_idc, STD_VIDEO_H264_LEVEL_IDC_4_1);
    EXPECT_EQ(v.chroma_format_idc, STD_VIDEO_H264_CHROMA_FORMAT_IDC_420);
    EXPECT_EQ(v.seq_parameter_set_id, 3u);
    EXPECT_EQ(v.pic_order_cnt_type, STD_VIDEO_H264_POC_TYPE_1);
    EXPECT_EQ(v.offset_for_non_ref_pic, -2);
    EXPECT_EQ(v.offset_for_top_to_bottom_field, 3);
    ASSERT_EQ(v.num_ref_frames_in_pic_order_cnt_cycle, 3u);
    EXPECT_EQ(v.pOffsetForRefFrame[2], 7);
    EXPECT_EQ(v.max_num_ref_frames, 4u);
    EXPECT_EQ(v.frame_crop_bottom_offset, 4u);
    ASSERT_NE(v.pScalingLists, nullptr);
    // Bits 0 to 5 stand for the 4x4 lists and the 8x8 lists start at bit 6. Only lists stated as
    // absent lose their bit, so the bits above the two given 8x8 lists stay set.
    EXPECT_EQ(v.pScalingLists->scaling_list_present_mask,
              0xFFFF & ~0b0111'0001u);  // 4x4 lists 0, 4, 5 and 8x8 list 0 absent
    EXPECT_EQ(v.pScalingLists->use_default_scaling_matrix_mask, 0b10u);
    // The last coefficient is checked because it shows that the whole list was copied.
    EXPECT_EQ(v.pScalingLists->ScalingList4x4[2][15], 9u);
    EXPECT_EQ(v.pScalingLists->ScalingList8x8[1][63], 12u);
    // A level without a Std counterpart becomes INVALID here; the conversion itself doesn't refuse
    // it.
    s.level_idc = 99;
    EXPECT_EQ(convert_sps(s).sps.level_idc, STD_VIDEO_H264_LEVEL_IDC_INVALID);

    ParsedPps p = pps_for(3, 9);
    p.chroma_qp_index_offset = -3;
    p.num_ref_idx_l0_default_active_minus1 = 2;
    p.weighted_bipred_idc = 1;
    // The converted object is gone after this statement. That is fine only because nothing below
    // follows a pointer out of plain.
    auto plain = convert_pps(p).get();
    // Without the PPS tail the second chroma offset takes the value of the first, here -3.
    EXPECT_EQ(plain.second_chroma_qp_index_offset, -3);
    EXPECT_EQ(plain.flags.transform_8x8_mode_flag, 0u);
    EXPECT_EQ(plain.pScalingLists, nullptr);
    EXPECT_EQ(plain.num_ref_idx_l0_default_active_minus1, 2u);
    p.extension = PpsExtension{true, ScalingMatrix{std::vector<ScalingList>(6), {}}, 4};
    // Kept in a named variable, unlike above, because e points to the scaling lists inside it.
    auto ext = convert_pps(p);
    auto e = ext.get();
    EXPECT_EQ(e.second_chroma_qp_index_offset, 4);
    EXPECT_EQ(e.flags.transform_8x8_mode_flag, 1u);
    EXPECT_EQ(e.flags.pic_scaling_matrix_present_flag, 1u);
    ASSERT_NE(e.pScalingLists, nullptr);
    // No 8x8 lists in this PPS: their bits stay present with zero coefficients.
    EXPECT_EQ(e.pScalingLists->scaling_list_present_mask, 0xFFC0u);
}

// The usage given to the factory must reach the profile the session is created with, and a device
// level outside the known enumerators must be refused.
TEST(H264DecoderFake, UsageHintAndUnknownDeviceLevel) {
    {
        DecoderOnFake f;  // made with DecoderUsage::Streaming
        ASSERT_TRUE(f.decode({sps_of(baseline_sps(4, 3))}).has_value());
        const VkVideoProfileInfoKHR& info = f.decoder().session()->current.profile.profile->info();
        const VkVideoDecodeUsageInfoKHR* usage = nullptr;
        const VkVideoDecodeH264ProfileInfoKHR* h264 = nullptr;
        // Walks the pNext chain through the common header of Vulkan structures and casts only
        // after sType has named the real type.
        for (auto* p = static_cast<const VkBaseInStructure*>(info.pNext); p; p = p->pNext) {
            if (p->sType == VK_STRUCTURE_TYPE_VIDEO_DECODE_USAGE_INFO_KHR)
                usage = reinterpret_cast<const VkVideoDecodeUsageInfoKHR*>(p);
            if (p->sType == VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_PROFILE_INFO_KHR) {
                h264 = reinterpret_cast<const VkVideoDecodeH264ProfileInfoKHR*>(p);
                EXPECT_EQ(usage, nullptr);  // the codec structure comes first
            }
        }
        ASSERT_TRUE(usage && h264);
        EXPECT_EQ(usage->videoUsageHints, VK_VIDEO_DECODE_USAGE_STREAMING_BIT_KHR);
        EXPECT_EQ(h264->stdProfileIdc, STD_VIDEO_H264_PROFILE_IDC_BASELINE);
        // The option value passed by DecoderOnFake, unchanged after an SPS has been handled.
        EXPECT_EQ(static_cast<const BytesDecoderH264&>(*f.bytes).stream_state().option, 7u);
    }
    auto spec = fake::full_video_device();
    // The Std levels are numbered from 0 for level 1.0 up to 18 for 6.2, so 19 has no level to
    // compare the stream with.
    for (auto& [idc, d] : spec.decode_h264) d.max_level_idc = 19;
    DecoderOnFake f(spec);
    auto r = f.decode({sps_of(baseline_sps(4, 3))});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Invalid input data: unknown StdVideoH264LevelIdc: 19");
}

// Proves that the empty violation lists in the other tests mean something. It records decode
// commands by hand on a real session, each with one fault, and expects the fake to name it.
TEST(H264DecoderFake, CheckerSeesSlotReferenceAndExtentFaults) {
    DecoderOnFake f;
    ASSERT_TRUE(f.decode({sps_of(baseline_sps(4, 3, 1)), pps_of(pps_for(0)), idr(0)}));
    // Refers into the decoder's own session, so the decoder must not be fed again while s is in
    // use.
    const auto& s = *f.decoder().session();
    const auto& fn = f.device->device()->fn();
    auto pool = CommandPool::new_(
        f.device, static_cast<std::uint32_t>(f.device->decode_queues()->family_index));
    ASSERT_TRUE(pool.has_value());
    // Vulkan requires a bitstream buffer to be created with the profile list of the session that
    // reads it.
    auto bitstream = Buffer::new_(f.device->allocator(), BufferKind::BitstreamInput, 256,
                                  &s.current.profile.profile->list());
    ASSERT_TRUE(bitstream.has_value());
    // The session is 64x48 with two slots and one active reference. Each row departs from that in
    // one way: extent too large, slot 1 not active, two references, or setup slot 5. fault must
    // match the fake's text exactly.
    struct Case {
        const char* fault;
        VkExtent2D extent;
        std::int32_t setup;
        std::vector<std::int32_t> refs;
    } cases[] = {
        {"vkCmdDecodeVideoKHR: coded extent beyond the session's", {128, 96}, 1, {0}},
        {"vkCmdDecodeVideoKHR: reference slot not active at begin", {64, 48}, 0, {1}},
        {"vkCmdDecodeVideoKHR: more active references than the session allows",
         {64, 48},
         1,
         {0, 0}},
        {"vkCmdDecodeVideoKHR: setup slot outside the DPB", {64, 48}, 5, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // Violations pile up over the loop, so only entries from this index on belong to the
        // current case.
        std::size_t before = f.driver().violations().size();
        auto cb = (*pool)->begin_buffer();
        ASSERT_TRUE(cb.has_value());
        // Slot 0 holds the IDR picture, slot 1 is bound free.
        std::vector<VkVideoReferenceSlotInfoKHR> begin_slots(2);
        for (std::int32_t i = 0; i < 2; ++i) {
            begin_slots[i] = gpu::vk_init<VkVideoReferenceSlotInfoKHR>(
                VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR);
            // Slot index -1 binds the picture resource without claiming valid content, which is
            // what a resource needs before a decode can set up a slot with it.
            begin_slots[i].slotIndex = i == 0 ? 0 : -1;
            begin_slots[i].pPictureResource = &s.images.dpb_resources[i];
        }
        auto begin =
            gpu::vk_init<VkVideoBeginCodingInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_BEGIN_CODING_INFO_KHR);
        begin.videoSession = s.session->handle();
        begin.videoSessionParameters = s.parameters.parameters()->handle();
        begin.referenceSlotCount = 2;
        begin.pReferenceSlots = begin_slots.data();
        fn.vkCmdBeginVideoCodingKHR(cb->handle(), &begin);
        StdVideoDecodeH264PictureInfo pic{};
        std::uint32_t offset = 0;
        auto h264 = gpu::vk_init<VkVideoDecodeH264PictureInfoKHR>(
            VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_PICTURE_INFO_KHR);
        h264.pStdPictureInfo = &pic;
        h264.sliceCount = 1;
        h264.pSliceOffsets = &offset;
        auto setup = gpu::vk_init<VkVideoReferenceSlotInfoKHR>(
            VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR);
        setup.slotIndex = c.setup;
        setup.pPictureResource = &s.images.dpb_resources[1];
        std::vector<VkVideoReferenceSlotInfoKHR> refs;
        for (auto r : c.refs) {
            auto slot = gpu::vk_init<VkVideoReferenceSlotInfoKHR>(
                VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR);
            slot.slotIndex = r;
            // The resource is that of slot 0 even for index 1, so the fault lies in the slot
            // number.
            slot.pPictureResource = &s.images.dpb_resources[0];
            refs.push_back(slot);
        }
        auto decode = gpu::vk_init<VkVideoDecodeInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_DECODE_INFO_KHR);
        decode.pNext = &h264;
        decode.srcBuffer = bitstream->handle();
        decode.srcBufferRange = 256;
        decode.dstPictureResource = s.images.dpb_resources[1];
        // dstPictureResource is a copy, so the extent of the case doesn't reach the session's own
        // resource.
        decode.dstPictureResource.codedExtent = c.extent;
        decode.pSetupReferenceSlot = &setup;
        decode.referenceSlotCount = static_cast<std::uint32_t>(refs.size());
        decode.pReferenceSlots = refs.data();
        // The fake checks while commands are recorded, so nothing needs to be submitted.
        fn.vkCmdDecodeVideoKHR(cb->handle(), &decode);
        auto end =
            gpu::vk_init<VkVideoEndCodingInfoKHR>(VK_STRUCTURE_TYPE_VIDEO_END_CODING_INFO_KHR);
        fn.vkCmdEndVideoCodingKHR(cb->handle(), &end);
        auto v = f.driver().violations();
        ASSERT_GT(v.size(), before);
        // Searches all new entries instead of just the first, since one faulty command may break
        // several rules at once.
        EXPECT_NE(std::find(v.begin() + static_cast<std::ptrdiff_t>(before), v.end(), c.fault),
                  v.end())
            << v[before];
    }
}

}  // namespace
}  // namespace tavro::gpu_video

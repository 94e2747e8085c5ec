// The share's PipeWire capture stream: the formats it offers (pod bytes and parse-back),
// the formats and buffers it accepts, its state reports, and whole streams from our
// test source through the real PipeWire and WirePlumber of the test's media session.

#include <gtest/gtest.h>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "sylde/testing/share_pipeline_fixture.hpp"

// PipeWire's pod builder macros are C: compound literals and statement expressions.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wc99-extensions"
#pragma clang diagnostic ignored "-Wgnu-statement-expression-from-macro-expansion"
#endif

using namespace sylde;
using namespace share_test;

namespace {

// The last value is the key frame interval. At 60, a stream test that looks at its first few
// frames sees only frame 1 forced.
const ShareEncoderConfig kConfig{30, 8'000'000, 60};

// Writes each word lowest byte first: 0x40003 becomes 03 00 04 00. SPA pods are in the host's byte
// order, so the comparison below holds on little-endian machines.
Bytes le_words(std::initializer_list<std::uint32_t> words) {
    Bytes out;
    for (std::uint32_t w : words)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return out;
}

// Compares every byte, padding included, with a pod written out by hand. ParsesBackWithSpa then
// reads the same pod with SPA's own functions, so a mistake made in both the builder and this
// table would still show.
TEST(ShareEnumFormat, BytesAreTheSpaPodLayout) {
    // Written out from the pod layout: object, then five properties; ids, a choice of
    // five ids, a range of rectangles and a range of fractions.
    const Bytes expected = le_words({
        224,     15, 0x40003, 3,         // object Format, EnumFormat
        1,       0,  4,       3,  2, 0,  // mediaType: Id video
        2,       0,  4,       3,  1, 0,  // mediaSubtype: Id raw
        0x20001, 0,  36,      19, 3, 0, 4, 3,  8,    8,    12, 7, 11,   0,     // format: Enum of Id
        0x20003, 0,  40,      19, 1, 0, 8, 10, 1920, 1080, 2,  2, 8192, 8192,  // size: Range
        0x20004, 0,  40,      19, 1, 0, 8, 11, 30,   1,    0,  1, 30,   1,     // framerate: Range
    });
    // 58 words of four bytes. The leading 224 is the body size without the 8-byte pod header. The
    // format choice has a body of 16 + 5 * 4 = 36 bytes and therefore ends in a zero word that
    // pads it to 40. The size and framerate choices take 16 + 3 * 8 = 40 and need none.
    ASSERT_EQ(expected.size(), 232u);
    const auto pod = build_share_enum_format(30);
    ASSERT_TRUE(pod.has_value());
    EXPECT_EQ(*pod, expected);
    const auto pod60 = build_share_enum_format(60);
    ASSERT_TRUE(pod60.has_value());
    Bytes expected60 = expected;
    // The framerate property starts at word 44 and its values at word 52: the default is words 52
    // and 53, the minimum 54 and 55, the maximum 56 and 57. Only the numerators of default and
    // maximum follow the argument. One byte each is enough, as 60 fits in the low byte.
    for (std::size_t word : {52u, 56u}) expected60[4 * word] = 60;
    EXPECT_EQ(*pod60, expected60);
}

TEST(ShareEnumFormat, ParsesBackWithSpa) {
    const auto bytes = build_share_enum_format(30);
    ASSERT_TRUE(bytes.has_value());
    const auto* pod = reinterpret_cast<const spa_pod*>(bytes->data());
    ASSERT_TRUE(spa_pod_is_object_type(pod, SPA_TYPE_OBJECT_Format));
    const auto* obj = reinterpret_cast<const spa_pod_object*>(pod);
    EXPECT_EQ(obj->body.id, SPA_PARAM_EnumFormat);

    struct Expect {
        std::uint32_t key;
        std::uint32_t choice;
        std::uint32_t type;
        std::vector<std::uint32_t> words;
    };
    // In an SPA choice the first value is the default and the alternatives or bounds follow. That
    // is why BGRx stands twice in the format list, and why the ranges hold three values: default,
    // minimum, maximum.
    const std::vector<Expect> props{
        {SPA_FORMAT_mediaType, SPA_CHOICE_None, SPA_TYPE_Id, {SPA_MEDIA_TYPE_video}},
        {SPA_FORMAT_mediaSubtype, SPA_CHOICE_None, SPA_TYPE_Id, {SPA_MEDIA_SUBTYPE_raw}},
        {SPA_FORMAT_VIDEO_format,
         SPA_CHOICE_Enum,
         SPA_TYPE_Id,
         {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
          SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA}},
        {SPA_FORMAT_VIDEO_size,
         SPA_CHOICE_Range,
         SPA_TYPE_Rectangle,
         {1920, 1080, 2, 2, 8192, 8192}},
        {SPA_FORMAT_VIDEO_framerate, SPA_CHOICE_Range, SPA_TYPE_Fraction, {30, 1, 0, 1, 30, 1}},
    };
    std::vector<std::uint32_t> keys;
    const spa_pod_prop* prop;
    // The keys are gathered first, because looking each property up by its key would miss an
    // additional property or a changed order.
    SPA_POD_OBJECT_FOREACH(obj, prop) keys.push_back(prop->key);
    ASSERT_EQ(keys.size(), props.size());
    for (std::size_t i = 0; i < props.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(keys[i], props[i].key);
        const spa_pod_prop* p = spa_pod_object_find_prop(obj, nullptr, props[i].key);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->flags, 0u);
        std::uint32_t n = 0;
        std::uint32_t choice = 0;
        // Works for plain values and choices alike: a plain value comes back as one value with
        // SPA_CHOICE_None. values then describes a single element, so its size is that of one id,
        // rectangle or fraction.
        const spa_pod* values = spa_pod_get_values(&p->value, &n, &choice);
        EXPECT_EQ(choice, props[i].choice);
        EXPECT_EQ(values->type, props[i].type);
        const auto* words = static_cast<const std::uint32_t*>(SPA_POD_BODY_CONST(values));
        // n elements of values->size bytes, counted in words: three rectangles of 8 bytes are 3 *
        // 8 / 4 = 6 words, five ids are 5 * 4 / 4 = 5.
        EXPECT_EQ(std::vector<std::uint32_t>(words, words + n * values->size / 4), props[i].words);
    }
}

// A negotiated format as PipeWire hands it over, built by SPA's own helper.
struct FormatPod {
    std::uint8_t buffer[512];
    // Points into buffer of the same object, so a copied FormatPod would still refer to the first
    // one. Tests build it in place and keep it alive for as long as the pod is read.
    const spa_pod* pod = nullptr;
    FormatPod(std::uint32_t format, std::uint32_t w, std::uint32_t h) {
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        spa_video_info_raw info{};
        info.format = static_cast<spa_video_format>(format);
        info.size = spa_rectangle{w, h};
        info.framerate = spa_fraction{30, 1};
        pod = spa_format_video_raw_build(&b, SPA_PARAM_Format, &info);
    }
};

// Holds the state that the stream callbacks work on, with no PipeWire behind it. Tests call the
// handlers directly on their own thread, then read the events channel and the GPU log.
struct StateRig {
    // Declared before state on purpose: members are initialised in this order, and the initialiser
    // of state hands gpu to its PixelDevices.
    std::shared_ptr<GpuLog> gpu = std::make_shared<GpuLog>();
    tavro::Receiver<ShareEvent> events;
    ShareStreamState state;
    explicit StateRig(ShareEncoderConfig config = kConfig)
        : StateRig(tavro::channel<ShareEvent>(), config) {}
    // One call to channel() gives both ends, but they belong in different members. Delegating here
    // keeps the pair in a parameter from which each initialiser moves its half.
    StateRig(std::pair<tavro::Sender<ShareEvent>, tavro::Receiver<ShareEvent>> ch,
             ShareEncoderConfig config)
        : events(std::move(ch.second)),
          state{std::move(ch.first),
                nullptr,
                std::nullopt,
                std::chrono::steady_clock::now(),
                std::make_unique<PixelDevices>(gpu),
                std::make_shared<std::atomic<bool>>(false),
                {},
                0,
                config} {}
    // Takes one event off the queue without waiting, since the handlers have already run by then.
    // nullopt means that nothing was reported, and an event of another kind gets a text of its own
    // so that it cannot pass for silence.
    std::optional<std::string> failure() {
        auto e = events.try_recv();
        if (!e) return std::nullopt;
        if (auto* f = std::get_if<ShareEvent::Failed>(&e->event)) return f->text;
        return "(not a failure)";
    }
    // Counts the formats in the GPU log, which gains one for each GPU state that is built, so the
    // number tells a rebuild from a state that was kept.
    std::size_t made() {
        std::lock_guard<std::mutex> lock(gpu->mutex);
        return gpu->formats.size();
    }
};

// Feeds one format to a new state per row. Refused formats must report their text and leave no GPU
// state behind. Accepted ones must keep the source size next to the size to encode.
TEST(ShareFormat, AcceptsRefusesAndSizes) {
    const std::string refused = "PipeWire offered a format we cannot encode";
    struct Case {
        std::uint32_t format, w, h;
        std::optional<std::string> failure;
        ShareTextureFormat texture;
        std::uint32_t ew, eh;
    };
    // The encoded size is the source size rounded down to even numbers, so 1921x1081 becomes
    // 1920x1080 and 2x2 is the smallest that works. A side of 1 would round to 0 and is refused.
    // The width is judged first, so 1x1 is too narrow, while 2x1 is too short.
    const std::vector<Case> cases{
        {SPA_VIDEO_FORMAT_BGRx, 322, 242, {}, ShareTextureFormat::Bgra8Unorm, 322, 242},
        {SPA_VIDEO_FORMAT_BGRA, 64, 48, {}, ShareTextureFormat::Bgra8Unorm, 64, 48},
        {SPA_VIDEO_FORMAT_RGBx, 1921, 1081, {}, ShareTextureFormat::Rgba8Unorm, 1920, 1080},
        {SPA_VIDEO_FORMAT_RGBA, 2, 2, {}, ShareTextureFormat::Rgba8Unorm, 2, 2},
        {SPA_VIDEO_FORMAT_I420, 64, 48, refused, {}, 0, 0},
        {SPA_VIDEO_FORMAT_NV12, 64, 48, refused, {}, 0, 0},
        {SPA_VIDEO_FORMAT_xRGB, 64, 48, refused, {}, 0, 0},
        {SPA_VIDEO_FORMAT_BGRx, 1, 1, "screen capture error: source is too narrow", {}, 0, 0},
        {SPA_VIDEO_FORMAT_BGRx, 1, 100, "screen capture error: source is too narrow", {}, 0, 0},
        {SPA_VIDEO_FORMAT_BGRx, 2, 1, "screen capture error: source is too short", {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.w << "x" << c.h);
        StateRig rig;
        FormatPod pod(c.format, c.w, c.h);
        on_share_format(rig.state, SPA_PARAM_Format, pod.pod);
        EXPECT_EQ(rig.failure(), c.failure);
        if (c.failure) {
            EXPECT_EQ(rig.made(), 0u);
            EXPECT_EQ(rig.state.gpu, nullptr);
            continue;
        }
        ASSERT_EQ(rig.made(), 1u);
        const ShareVideoFormat& f = rig.gpu->formats[0];
        EXPECT_EQ(f.spa_format, c.format);
        EXPECT_EQ(f.texture, c.texture);
        EXPECT_EQ(f.width, c.w);
        EXPECT_EQ(f.height, c.h);
        EXPECT_EQ(f.encoded_width, c.ew);
        EXPECT_EQ(f.encoded_height, c.eh);
    }
}

// The audio pod is a well-formed Format object, so it is refused for its media type and not
// because it cannot be parsed.
TEST(ShareFormat, RefusesWhatIsNoRawVideo) {
    StateRig rig;
    std::uint8_t buffer[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_audio_info_raw audio{};
    audio.format = SPA_AUDIO_FORMAT_F32;
    audio.rate = 48000;
    audio.channels = 1;
    const spa_pod* pod = spa_format_audio_raw_build(&b, SPA_PARAM_Format, &audio);
    on_share_format(rig.state, SPA_PARAM_Format, pod);
    EXPECT_EQ(rig.failure(), "PipeWire offered a format we cannot encode");
    // Other parameters and an absent one change nothing.
    FormatPod video(SPA_VIDEO_FORMAT_BGRx, 64, 48);
    // A second rig, since the first has already reported a failure. It gets a good video pod under
    // the wrong parameter id and then a null one, which is how PipeWire says that a format was
    // cleared.
    StateRig quiet;
    on_share_format(quiet.state, SPA_PARAM_EnumFormat, video.pod);
    on_share_format(quiet.state, SPA_PARAM_Format, nullptr);
    EXPECT_EQ(quiet.failure(), std::nullopt);
    EXPECT_EQ(quiet.made(), 0u);
}

TEST(ShareFormat, RebuildsOnlyForANewSizeOrTextureFormat) {
    StateRig rig;
    struct Step {
        std::uint32_t format, w, h;
        std::size_t made;
    };
    // The last column is a running total. BGRx to BGRA keeps the texture format Bgra8Unorm and
    // builds nothing, BGRA to RGBx changes it and builds the second state, and after that each
    // change of width or height adds one.
    const std::vector<Step> steps{
        {SPA_VIDEO_FORMAT_BGRx, 64, 48, 1}, {SPA_VIDEO_FORMAT_BGRA, 64, 48, 1},
        {SPA_VIDEO_FORMAT_RGBx, 64, 48, 2}, {SPA_VIDEO_FORMAT_RGBA, 64, 48, 2},
        {SPA_VIDEO_FORMAT_RGBA, 66, 48, 3}, {SPA_VIDEO_FORMAT_RGBA, 66, 50, 4},
        {SPA_VIDEO_FORMAT_RGBx, 66, 50, 4},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.format << " " << s.w << "x" << s.h);
        // Only the address is kept for the comparison below. It must not be dereferenced after
        // on_share_format, which may have destroyed the state.
        const ShareGpuState* before = rig.state.gpu.get();
        const std::size_t made_before = rig.made();
        FormatPod pod(s.format, s.w, s.h);
        on_share_format(rig.state, SPA_PARAM_Format, pod.pod);
        EXPECT_EQ(rig.failure(), std::nullopt);
        EXPECT_EQ(rig.made(), s.made);
        // A rebuild replaces the state; otherwise the same one stays.
        EXPECT_EQ(rig.state.gpu.get() != before, s.made != made_before);
        // Holds for steps without a rebuild too, because the last state built then already has
        // this width.
        EXPECT_EQ(rig.gpu->formats.back().width, s.w);
    }
}

// A source may change its format in the middle of a share. The new state has to be complete before
// it replaces the old one, so a failure in making it leaves the old pointer in place.
TEST(ShareFormat, AFailedRebuildIsReportedAndKeepsTheOldState) {
    StateRig rig;
    FormatPod first(SPA_VIDEO_FORMAT_BGRx, 64, 48);
    on_share_format(rig.state, SPA_PARAM_Format, first.pod);
    const ShareGpuState* kept = rig.state.gpu.get();
    ASSERT_NE(kept, nullptr);
    rig.gpu->fail_create = "encoder failed: no session";
    // RGBx needs the other texture format, so a rebuild is certain to be tried. With BGRA the old
    // state would serve and fail_create would not come into play.
    FormatPod second(SPA_VIDEO_FORMAT_RGBx, 64, 48);
    on_share_format(rig.state, SPA_PARAM_Format, second.pod);
    EXPECT_EQ(rig.failure(), "screen capture error: encoder failed: no session");
    EXPECT_EQ(rig.state.gpu.get(), kept);
}

// A buffer as a PipeWire stream dequeues it, with one data block.
struct SyntheticBuffer {
    spa_chunk chunk{};
    spa_data data{};
    spa_buffer buffer{};
    SyntheticBuffer(std::uint32_t type, void* memory, std::uint32_t maxsize, std::uint32_t offset,
                    std::uint32_t size, std::int32_t stride) {
        // The chunk says which bytes of the block are filled, starting at offset. maxsize below is
        // the length of the whole block, and a frame has to lie within both.
        chunk.offset = offset;
        chunk.size = size;
        chunk.stride = stride;
        data.type = type;
        data.fd = -1;
        data.maxsize = maxsize;
        data.data = memory;
        data.chunk = &chunk;
        buffer.n_datas = 1;
        buffer.datas = &data;
    }
};

// What process_share_buffer made of a buffer: "" nothing, "frame", or the failure.
std::string outcome_of(const ShareBufferResult& r) {
    if (!r.event) return "";
    if (std::holds_alternative<ShareEvent::Frame>(r.event->event)) return "frame";
    if (auto* f = std::get_if<ShareEvent::Failed>(&r.event->event)) return f->text;
    return "ended";
}

TEST(ShareBuffer, BoundsOfTheFrame) {
    // Format 6x4 (encoded 6x4): a row is 24 bytes; with stride 32 the frame needs
    // 3 * 32 + 24 = 120 bytes.
    const std::string short_frame = "screen capture error: PipeWire delivered a short frame";
    const std::string unmappable =
        "screen capture error: PipeWire delivered a buffer we cannot map";
    std::vector<std::uint8_t> memory(4096);
    // Neighbouring bytes differ by 7, so a row copied from a wrong position does not match. The
    // pattern repeats only after 256 bytes, more than one whole frame of this test.
    for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<std::uint8_t>(i * 7);
    struct Case {
        const char* name;
        std::uint32_t type;
        bool mapped;
        std::uint32_t maxsize, offset, size;
        std::int32_t stride;
        std::string outcome;
    };
    const std::uint32_t M = 4096;
    // Three results are told apart. Buffers with nothing to show (size 0, no stride, no mapping,
    // an offset past the block) are skipped silently. Memory that cannot be mapped fails the
    // share, and so does a filled chunk too small for the frame. At offset 100 a chunk of 120
    // needs maxsize 220, and 219 is short. In the row about offset + size, 0xFFFFFF00 + 0x200 is
    // 0x100000100, which 32 bits would cut to 0x100.
    const std::vector<Case> cases{
        {"exactly what the frame needs", SPA_DATA_MemPtr, true, M, 0, 120, 32, "frame"},
        {"memfd at an offset", SPA_DATA_MemFd, true, M, 100, 128, 32, "frame"},
        {"chunk up to maxsize", SPA_DATA_MemPtr, true, 220, 100, 120, 32, "frame"},
        {"stride of the row alone", SPA_DATA_MemPtr, true, M, 0, 96, 24, "frame"},
        {"DMA-BUF", SPA_DATA_DmaBuf, true, M, 0, 120, 32, unmappable},
        {"invalid data type", SPA_DATA_Invalid, true, M, 0, 120, 32, unmappable},
        {"chunk size 0", SPA_DATA_MemPtr, true, M, 0, 0, 32, ""},
        {"stride 0", SPA_DATA_MemPtr, true, M, 0, 120, 0, ""},
        {"negative stride", SPA_DATA_MemPtr, true, M, 0, 120, -32, ""},
        {"not mapped", SPA_DATA_MemFd, false, M, 0, 120, 32, ""},
        {"offset past maxsize", SPA_DATA_MemPtr, true, 100, 101, 120, 32, ""},
        {"one byte short", SPA_DATA_MemPtr, true, M, 0, 119, 32, short_frame},
        {"chunk past maxsize", SPA_DATA_MemPtr, true, 219, 100, 120, 32, short_frame},
        {"rows overlapping", SPA_DATA_MemPtr, true, M, 0, 120, 20, short_frame},
        // 32-bit sums would wrap and pass these.
        {"offset + size beyond 32 bits", SPA_DATA_MemPtr, true, 0xFFFFFFFFu, 0xFFFFFF00u, 0x200, 32,
         short_frame},
        {"rows beyond 32 bits", SPA_DATA_MemPtr, true, 0xFFFFFFFFu, 0, 0x1000, 0x60000000,
         short_frame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for each row, so frame_count starts at 0 and the log holds only this row's
        // work.
        StateRig rig;
        FormatPod pod(SPA_VIDEO_FORMAT_BGRx, 6, 4);
        on_share_format(rig.state, SPA_PARAM_Format, pod.pod);
        ASSERT_NE(rig.state.gpu, nullptr);
        SyntheticBuffer b(c.type, c.mapped ? memory.data() : nullptr, c.maxsize, c.offset, c.size,
                          c.stride);
        const ShareBufferResult r = process_share_buffer(rig.state, &b.buffer);
        EXPECT_EQ(outcome_of(r), c.outcome);
        // The count becomes 1 for a frame and stays 0 for a skipped buffer. A failing buffer is
        // held to no particular count here.
        EXPECT_EQ(rig.state.frame_count,
                  c.outcome == "frame" ? 1u : (c.outcome.empty() ? 0u : rig.state.frame_count));
        if (c.outcome != "frame") continue;
        ASSERT_EQ(rig.gpu->lengths.size(), 1u);
        EXPECT_EQ(rig.gpu->lengths[0], c.size);  // the chunk's bytes, not up to maxsize
        const Bytes& got = std::get<ShareEvent::Frame>(r.event->event).frame.data;
        // The picture expected is packed: 24 bytes from each row, with the 8 bytes between rows
        // left out at stride 32. At offset 100 the last row covers bytes 196 to 219, the final
        // bytes of a block of 220.
        Bytes expected;
        for (std::uint32_t y = 0; y < 4; ++y)
            for (std::uint32_t x = 0; x < 24; ++x)
                expected.push_back(memory[c.offset + y * static_cast<std::uint32_t>(c.stride) + x]);
        EXPECT_EQ(got, expected);
    }
}

TEST(ShareBuffer, NothingIsReadBeforeAFormatOrWithoutData) {
    StateRig rig;
    std::vector<std::uint8_t> memory(256);
    // Such a buffer gives a frame once a 6x4 format is set, as the test above shows, so the
    // missing format is the only reason for the empty result below.
    SyntheticBuffer b(SPA_DATA_MemPtr, memory.data(), 256, 0, 120, 32);
    EXPECT_EQ(outcome_of(process_share_buffer(rig.state, &b.buffer)), "");
    FormatPod pod(SPA_VIDEO_FORMAT_BGRx, 6, 4);
    on_share_format(rig.state, SPA_PARAM_Format, pod.pod);
    EXPECT_EQ(outcome_of(process_share_buffer(rig.state, nullptr)), "");
    SyntheticBuffer none(SPA_DATA_MemPtr, memory.data(), 256, 0, 120, 32);
    // The block count and the pointer to the blocks are checked apart: first a count of 0 with a
    // good pointer, then a count of 1 with a null one. Either has to stop the read.
    none.buffer.n_datas = 0;
    EXPECT_EQ(outcome_of(process_share_buffer(rig.state, &none.buffer)), "");
    none.buffer.n_datas = 1;
    none.buffer.datas = nullptr;
    EXPECT_EQ(outcome_of(process_share_buffer(rig.state, &none.buffer)), "");
    EXPECT_EQ(rig.state.frame_count, 0u);
    EXPECT_TRUE(rig.gpu->frames.empty());
}

// Counts up to the interval from the first frame, so a viewer has a complete picture to start
// from. With interval 60 the forced frames are 1, 61 and 121.
TEST(ShareBuffer, KeyFramesAreForcedEveryIntervalFromTheFirst) {
    struct Case {
        std::uint32_t interval;
        std::vector<std::size_t> forced;  // frame numbers from 1
    };
    // Intervals 1 and 0 mean that each frame is a key frame. Their lists stay empty because the
    // check below compares counts for them. An interval of 0 must also get through without a
    // division by it.
    const std::vector<Case> cases{
        {60, {1, 61, 121}}, {2, {1, 3, 5, 7, 9, 11, 13}}, {1, {}}, {0, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        StateRig rig(ShareEncoderConfig{30, 8'000'000, c.interval});
        FormatPod pod(SPA_VIDEO_FORMAT_BGRx, 6, 4);
        on_share_format(rig.state, SPA_PARAM_Format, pod.pod);
        std::vector<std::uint8_t> memory(256);
        // Long enough to see the interval repeat: 13 frames reach the seventh forced frame at
        // interval 2, and 125 go past frame 121 at interval 60.
        const std::size_t frames = c.interval <= 2 ? 13 : 125;
        std::int64_t last_time = -1;
        for (std::size_t i = 0; i < frames; ++i) {
            SyntheticBuffer b(SPA_DATA_MemPtr, memory.data(), 256, 0, 120, 32);
            const ShareBufferResult r = process_share_buffer(rig.state, &b.buffer);
            ASSERT_EQ(outcome_of(r), "frame");
            const std::int64_t t =
                std::get<ShareEvent::Frame>(r.event->event).frame.capture_time_ns;
            // Equal times are allowed, as two calls in a tight loop may read the same clock value.
            // Times must not go backwards, though.
            EXPECT_GE(t, last_time);
            last_time = t;
        }
        std::vector<std::size_t> forced;
        // The log counts from 0 and the table from 1, hence the + 1.
        for (std::size_t i = 0; i < rig.gpu->forced.size(); ++i)
            if (rig.gpu->forced[i]) forced.push_back(i + 1);
        if (c.interval <= 1) {
            // Every frame is a key frame.
            EXPECT_EQ(forced.size(), frames);
        } else {
            EXPECT_EQ(forced, c.forced);
        }
    }
}

// The failure comes back in the result of process_share_buffer, not through the events channel as
// with on_share_format, so it is read with outcome_of. The encoder's own text is kept behind the
// common prefix.
TEST(ShareBuffer, AnEncoderFailureIsTheShareFailure) {
    StateRig rig;
    FormatPod pod(SPA_VIDEO_FORMAT_BGRx, 6, 4);
    on_share_format(rig.state, SPA_PARAM_Format, pod.pod);
    rig.gpu->fail_encode = "encode failed: device lost";
    std::vector<std::uint8_t> memory(256);
    SyntheticBuffer b(SPA_DATA_MemPtr, memory.data(), 256, 0, 120, 32);
    EXPECT_EQ(outcome_of(process_share_buffer(rig.state, &b.buffer)),
              "screen capture error: encode failed: device lost");
}

TEST(ShareStreamState, Reports) {
    struct Case {
        int old_state, new_state;
        const char* error;
        std::string outcome;  // "" nothing, "ended", or the failure text
    };
    // Losing the connection is a normal end only if the stream had got as far as PAUSED or
    // STREAMING. From CONNECTING it is no report at all, unless there is an error text, which
    // makes it a failure. An ERROR state without a text still fails, with nothing after the colon.
    const std::vector<Case> cases{
        {PW_STREAM_STATE_STREAMING, PW_STREAM_STATE_ERROR, "no node", "PipeWire stream: no node"},
        {PW_STREAM_STATE_CONNECTING, PW_STREAM_STATE_ERROR, nullptr, "PipeWire stream: "},
        {PW_STREAM_STATE_PAUSED, PW_STREAM_STATE_UNCONNECTED, nullptr, "ended"},
        {PW_STREAM_STATE_STREAMING, PW_STREAM_STATE_UNCONNECTED, nullptr, "ended"},
        {PW_STREAM_STATE_CONNECTING, PW_STREAM_STATE_UNCONNECTED, nullptr, ""},
        {PW_STREAM_STATE_CONNECTING, PW_STREAM_STATE_UNCONNECTED, "connection error",
         "PipeWire stream: connection error"},
        {PW_STREAM_STATE_PAUSED, PW_STREAM_STATE_STREAMING, nullptr, ""},
        {PW_STREAM_STATE_STREAMING, PW_STREAM_STATE_PAUSED, nullptr, ""},
        {PW_STREAM_STATE_UNCONNECTED, PW_STREAM_STATE_CONNECTING, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.old_state << "->" << c.new_state);
        StateRig rig;
        on_share_stream_state(rig.state, c.old_state, c.new_state, c.error);
        auto e = rig.events.try_recv();
        std::string got;
        if (e && std::holds_alternative<ShareEvent::Ended>(e->event)) got = "ended";
        if (e)
            if (auto* f = std::get_if<ShareEvent::Failed>(&e->event)) got = f->text;
        EXPECT_EQ(got, c.outcome);
        // One state change may give at most one event.
        EXPECT_FALSE(rig.events.try_recv().has_value());
    }
}

// One turn of the loop can hold more than one end: PipeWire fails a link whose ends share no
// format and WirePlumber then gives the stream up. The share ends once, with the first.
TEST(ShareStreamState, OnlyTheFirstEndIsReported) {
    struct Step {
        // When set, the step goes through report_share_event directly, as a failed link does.
        // Otherwise it goes through the state callback, so the rows cover both ways to an end.
        std::optional<std::string> failure;  // report_share_event with this failure
        int old_state = 0, new_state = 0;    // else a state change
        const char* error = nullptr;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string outcome;
    };
    // Taken alone, each second step would be reported: the change from PAUSED is an end and the
    // one with "no node" is a failure. They are dropped only because the state remembers that an
    // end has gone out.
    const std::vector<Case> cases{
        {"a failed link, then the stream unconnected",
         {{"PipeWire stream: no more input formats"},
          {std::nullopt, PW_STREAM_STATE_PAUSED, PW_STREAM_STATE_UNCONNECTED}},
         "PipeWire stream: no more input formats"},
        {"the stream's end, then an error",
         {{std::nullopt, PW_STREAM_STATE_STREAMING, PW_STREAM_STATE_UNCONNECTED},
          {std::nullopt, PW_STREAM_STATE_UNCONNECTED, PW_STREAM_STATE_ERROR, "no node"}},
         "ended"},
        {"an error state, then unconnected with the error",
         {{std::nullopt, PW_STREAM_STATE_STREAMING, PW_STREAM_STATE_ERROR, "no node"},
          {std::nullopt, PW_STREAM_STATE_ERROR, PW_STREAM_STATE_UNCONNECTED, "no node"}},
         "PipeWire stream: no node"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateRig rig;
        for (const Step& step : c.steps) {
            if (step.failure)
                report_share_event(rig.state, ShareEvent{ShareEvent::Failed{*step.failure}});
            else
                on_share_stream_state(rig.state, step.old_state, step.new_state, step.error);
        }
        auto e = rig.events.try_recv();
        ASSERT_TRUE(e.has_value());
        std::string got = "ended";
        if (auto* f = std::get_if<ShareEvent::Failed>(&e->event)) got = f->text;
        EXPECT_EQ(got, c.outcome);
        EXPECT_FALSE(rig.events.try_recv().has_value()) << "a second end";
    }
}

// One run of the PipeWire thread's body on a thread of the test.
struct StreamRun {
    std::shared_ptr<GpuLog> gpu = std::make_shared<GpuLog>();
    // Optional so that a test can destroy the sender without sending, which looks to the thread
    // like a portal that went away without an answer.
    std::optional<tavro::Sender<PortalOutcome>> portal;
    std::optional<tavro::Receiver<ShareEvent>> events;
    ShareHandle stop = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
    std::atomic<bool> done{false};

    StreamRun() {
        auto [portal_tx, portal_rx] = tavro::channel<PortalOutcome>();
        auto [events_tx, events_rx] = tavro::channel<ShareEvent>();
        portal.emplace(std::move(portal_tx));
        events.emplace(std::move(events_rx));
        // Started last, because the lambda reads gpu and stop and writes done through this. The
        // channel ends are moved in, so the events queue ends when the body has finished with its
        // sender.
        thread =
            std::thread([this, rx = std::move(portal_rx), tx = std::move(events_tx)]() mutable {
                run_pipewire_stream(std::move(rx), std::move(tx),
                                    std::make_unique<PixelDevices>(gpu), kConfig, stop);
                done = true;
            });
    }
    ~StreamRun() {
        // The thread may be in either of two waits. The flag ends the stream's loop, and dropping
        // the sender ends the wait for the portal's outcome. Both come before the join, which
        // would otherwise hang.
        stop->store(true);
        portal.reset();
        if (thread.joinable()) thread.join();
    }
    // The result is ignored, since the thread may have left and dropped its receiver already.
    void give(PortalOutcome outcome) { (void)portal->send(std::move(outcome)); }
    // The next event, waiting for it; nullopt when the queue ended.
    std::optional<ShareEvent> next() { return events->recv_for(kLimit); }
    bool ends() {
        return wait_until([&] { return done.load(); });
    }
};

// The last line relies on Failed being the only kind left after the checks for Ended and Frame. An
// empty event stands for a queue that ended.
std::string text_of(const std::optional<ShareEvent>& e) {
    if (!e) return "(none)";
    if (std::holds_alternative<ShareEvent::Ended>(e->event)) return "(ended)";
    if (std::holds_alternative<ShareEvent::Frame>(e->event)) return "(frame)";
    return std::get<ShareEvent::Failed>(e->event).text;
}

// None of these runs gets as far as a stream. The pattern is one failure, then the end of the
// thread, then an empty queue, which shows that no second report follows.
TEST(ShareStream, FailuresBeforeAnyPipeWireObject) {
    {
        StreamRun run;
        run.portal.reset();
        EXPECT_EQ(text_of(run.next()), "screen capture error: the portal never answered");
        EXPECT_TRUE(run.ends());
        EXPECT_EQ(text_of(run.next()), "(none)");
    }
    {
        StreamRun run;
        run.give(PortalOutcome{ScreenShareError::capture("share was declined")});
        EXPECT_EQ(text_of(run.next()), "screen capture error: share was declined");
        EXPECT_TRUE(run.ends());
        EXPECT_EQ(text_of(run.next()), "(none)");
    }
    {
        // Nobody listens any more: the thread still ends.
        StreamRun run;
        // The receiver goes first, so the report of the failure has nowhere to go. The thread must
        // take that quietly and return.
        run.events.reset();
        run.give(PortalOutcome{ScreenShareError::capture("share was declined")});
        EXPECT_TRUE(run.ends());
    }
}

TEST(ShareStream, RemotesThatCannotCarryAStream) {
    struct Case {
        const char* name;
        // A function instead of a descriptor, because each run takes over the one it is given. It
        // is made just before its run.
        std::function<tavro::platform::dbus::OwnedFd()> make;
        std::string text;
    };
    // The two fail at different stages, and the texts show it. Without a descriptor the connect
    // call itself fails. With a dead peer the connect succeeds, and the loss is noticed only
    // afterwards, through the stream.
    const std::vector<Case> cases{
        {"no descriptor", [] { return tavro::platform::dbus::OwnedFd(); },
         "screen capture error: PipeWire connect failed: Creation failed"},
        {"the far end closed",
         [] {
             int pair[2];
             if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                 return tavro::platform::dbus::OwnedFd();
             // Closing one end leaves an open socket with nobody behind it, like a PipeWire that
             // has just gone.
             close(pair[1]);
             return tavro::platform::dbus::OwnedFd(pair[0]);
         },
         "PipeWire stream: connection error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamRun run;
        // The node id plays no part, as neither connection lives long enough to look for a node.
        run.give(PortalOutcome{PortalStream{c.make(), 1234}});
        EXPECT_EQ(text_of(run.next()), c.text);
        EXPECT_TRUE(run.ends());
        EXPECT_EQ(text_of(run.next()), "(none)");
    }
}

// Frames of events until the first other event (or the end); at most `limit` frames.
struct Drained {
    std::vector<EncodedFrame> frames;
    std::string then;  // text_of the event after the frames
};
// Stops at the limit with then left empty, or at the first event that is no frame. Tests with a
// small limit want frames and print then when too few came. Tests with 1000 want the ending.
Drained drain(StreamRun& run, std::size_t limit) {
    Drained d;
    while (d.frames.size() < limit) {
        auto e = run.next();
        if (e && std::holds_alternative<ShareEvent::Frame>(e->event)) {
            d.frames.push_back(std::move(std::get<ShareEvent::Frame>(e->event).frame));
            continue;
        }
        d.then = text_of(e);
        break;
    }
    return d;
}

// Pixels of frame n, encoded area w x h, packed.
Bytes source_pixels(std::uint32_t w, std::uint32_t h, std::uint64_t n, bool swap_rb) {
    Bytes out;
    // The product starts with a size_t so that it is not computed in 32 bits. For 322 x 242 pixels
    // it is 311,696 bytes.
    out.reserve(std::size_t{4} * w * h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (int i = 0; i < 4; ++i) out.push_back(source_byte(x, y, n, swap_rb ? i : i));
    return out;
}

// A row of 322 pixels takes 1288 bytes, so the stride of 1344 leaves 56 bytes of padding that must
// not appear in the encoded picture.
TEST(ShareStream, FramesFromTheTestSourceThenAStop) {
    VideoSource source({"--format", "BGRx", "--width", "322", "--height", "242", "--stride", "1344",
                        "--fps", "30"});
    ASSERT_TRUE(source.node_id()) << source.child().text();
    StreamRun run;
    run.give(PortalOutcome{PortalStream{pipewire_socket(), *source.node_id()}});
    const Drained d = drain(run, 6);
    ASSERT_EQ(d.frames.size(), 6u) << d.then;
    {
        // The stream is still running and its thread goes on adding to the log, so the lock is
        // held for all the reads in this block.
        std::lock_guard<std::mutex> lock(run.gpu->mutex);
        ASSERT_EQ(run.gpu->formats.size(), 1u);
        EXPECT_EQ(run.gpu->formats[0].spa_format, SPA_VIDEO_FORMAT_BGRx);
        EXPECT_EQ(run.gpu->formats[0].encoded_width, 322u);
        EXPECT_EQ(run.gpu->formats[0].encoded_height, 242u);
        EXPECT_TRUE(run.gpu->forced[0]);
        // Runs over the whole log, which may hold more frames than the six that were drained.
        for (std::size_t i = 1; i < run.gpu->forced.size(); ++i) EXPECT_FALSE(run.gpu->forced[i]);
        // The length handed to the encoder is the whole filled chunk with its padding, 1344 * 242
        // = 325,248 bytes. Dropping the padding is left to the step that packs the rows.
        for (std::size_t len : run.gpu->lengths) EXPECT_EQ(len, 1344u * 242u);
    }
    std::uint64_t last_number = 0;
    std::int64_t last_time = -1;
    for (const EncodedFrame& f : d.frames) {
        const std::uint64_t n = drawn_number(f.data, 322);
        // Rising, but not necessarily by one: a frame may be lost between source and stream
        // without harm. A number that repeats or falls would mean an old buffer.
        EXPECT_GT(n, last_number);
        last_number = n;
        // Strictly rising, unlike in the buffer test, since real frames at 30 per second lie well
        // apart on the clock.
        EXPECT_GT(f.capture_time_ns, last_time);
        last_time = f.capture_time_ns;
        // Compared inside EXPECT_TRUE so that a mismatch prints the frame number and not two dumps
        // of some 300,000 bytes each.
        EXPECT_TRUE(f.data == source_pixels(322, 242, n, false)) << "frame " << n;
    }

    // The stream as PipeWire shows it.
    const Json node = find_node(pw_dump(), "tavro-share");
    ASSERT_FALSE(node.is_null());
    const Json props = node["info"]["props"];
    EXPECT_EQ(props.value("media.type", ""), "Video");
    EXPECT_EQ(props.value("media.category", ""), "Capture");
    EXPECT_EQ(props.value("media.role", ""), "Screen");
    const Json enum_formats = node["info"]["params"].value("EnumFormat", Json::array());
    ASSERT_FALSE(enum_formats.empty()) << node.dump(1);
    const Json& offered = enum_formats[0];
    EXPECT_EQ(offered.value("mediaType", ""), "video") << offered.dump();
    EXPECT_EQ(offered.value("mediaSubtype", ""), "raw");
    // The same choice as in the pod tests, now as PipeWire understood it: the default first, then
    // the four alternatives, of which the first is the default again.
    EXPECT_EQ(offered["format"],
              Json::parse(
                  R"({"default":"BGRx","alt1":"BGRx","alt2":"BGRA","alt3":"RGBx","alt4":"RGBA"})"))
        << offered.dump();
    EXPECT_EQ(
        offered["size"],
        Json::parse(
            R"({"default":{"width":1920,"height":1080},"min":{"width":2,"height":2},"max":{"width":8192,"height":8192}})"))
        << offered.dump();
    EXPECT_EQ(
        offered["framerate"],
        Json::parse(
            R"({"default":{"num":30,"denom":1},"min":{"num":0,"denom":1},"max":{"num":30,"denom":1}})"))
        << offered.dump();

    // A stop: the loop ends with nothing sent but frames, and the stream leaves PipeWire.
    run.stop->store(true);
    EXPECT_TRUE(run.ends());
    // Frames queued before the stop may still come out. What counts is that the queue then just
    // ends, with no failure and no Ended event.
    const Drained after = drain(run, 1000);
    EXPECT_EQ(after.then, "(none)");
    EXPECT_TRUE(wait_until([] { return find_node(pw_dump(), "tavro-share").is_null(); }));
}

TEST(ShareStream, ASourceThatQuitsEndsTheShareOnce) {
    VideoSource source({"--format", "RGBA", "--width", "64", "--height", "48", "--frames", "4"});
    ASSERT_TRUE(source.node_id()) << source.child().text();
    StreamRun run;
    run.give(PortalOutcome{PortalStream{pipewire_socket(), *source.node_id()}});
    const Drained d = drain(run, 1000);
    EXPECT_EQ(d.then, "(ended)");
    // An upper bound only, since the source may have drawn some of its four frames before the
    // stream was ready to take them.
    EXPECT_LE(d.frames.size(), 4u);
    EXPECT_TRUE(run.ends());
    EXPECT_EQ(text_of(run.next()), "(none)");
}

// 1921 pixels take 7684 bytes, so a stride of 7700 adds 16 bytes of padding to the odd size, and
// cropping and unpacking are tested together.
TEST(ShareStream, AnOddSizeIsEncodedEven) {
    VideoSource source({"--format", "RGBx", "--width", "1921", "--height", "1081", "--stride",
                        "7700", "--fps", "10"});
    ASSERT_TRUE(source.node_id()) << source.child().text();
    StreamRun run;
    run.give(PortalOutcome{PortalStream{pipewire_socket(), *source.node_id()}});
    const Drained d = drain(run, 1);
    ASSERT_EQ(d.frames.size(), 1u) << d.then;
    {
        std::lock_guard<std::mutex> lock(run.gpu->mutex);
        EXPECT_EQ(run.gpu->formats.at(0).width, 1921u);
        EXPECT_EQ(run.gpu->formats.at(0).encoded_width, 1920u);
        EXPECT_EQ(run.gpu->formats.at(0).encoded_height, 1080u);
    }
    // The packed picture is 1920 pixels wide, so that is the width to read the number with. The
    // comparison after it uses source coordinates from 0, which shows that the last column and row
    // are cut off and the picture is not scaled.
    const std::uint64_t n = drawn_number(d.frames[0].data, 1920);
    EXPECT_TRUE(d.frames[0].data == source_pixels(1920, 1080, n, false));
}

TEST(ShareStream, ASourceOfAnotherFormatFailsTheShare) {
    // PipeWire finds no common format and fails the link without telling the stream;
    // the share sees the link fail (or WirePlumber giving the stream up) and ends. It
    // never takes a frame or makes GPU state.
    VideoSource source({"--format", "I420", "--width", "64", "--height", "48"});
    ASSERT_TRUE(source.node_id()) << source.child().text();
    StreamRun run;
    run.give(PortalOutcome{PortalStream{pipewire_socket(), *source.node_id()}});
    const std::string seen = text_of(run.next());
    EXPECT_TRUE(seen == "PipeWire stream: no more input formats" || seen == "(ended)") << seen;
    EXPECT_TRUE(run.ends());
    EXPECT_EQ(text_of(run.next()), "(none)");
    // The events queue says nothing about GPU work, so the log is checked as well: a refused link
    // must not have built a state or encoded a picture.
    std::lock_guard<std::mutex> lock(run.gpu->mutex);
    EXPECT_TRUE(run.gpu->formats.empty());
    EXPECT_TRUE(run.gpu->frames.empty());
}

// With no frames coming, the loop has to notice the flag by itself. A check made only when a
// buffer arrives would leave this thread running.
TEST(ShareStream, AStopWithoutFramesEndsTheLoop) {
    VideoSource source({"--format", "BGRx", "--width", "64", "--height", "48", "--fps", "0"});
    ASSERT_TRUE(source.node_id()) << source.child().text();
    StreamRun run;
    run.give(PortalOutcome{PortalStream{pipewire_socket(), *source.node_id()}});
    // Linked and given its format, but no buffer comes.
    ASSERT_TRUE(wait_until([&] {
        // Taken anew for each poll and released in between, so the stream's thread can write the
        // format this loop is waiting for. Once it is there, the stop is sure to meet a running
        // stream.
        std::lock_guard<std::mutex> lock(run.gpu->mutex);
        return !run.gpu->formats.empty();
    }));
    run.stop->store(true);
    EXPECT_TRUE(run.ends());
    EXPECT_EQ(text_of(run.next()), "(none)");
    EXPECT_TRUE(wait_until([] { return find_node(pw_dump(), "tavro-share").is_null(); }));
}

TEST(ShareStream, AMissingNodeEndsTheShare) {
    // WirePlumber gives up on a stream whose target is not there (it must not reconnect).
    StreamRun run;
    run.give(PortalOutcome{PortalStream{pipewire_socket(), 0x7FFFFF}});
    // A plain end and not a failure: nothing went wrong with the connection, the session manager
    // only let the stream go.
    EXPECT_EQ(text_of(run.next()), "(ended)");
    EXPECT_TRUE(run.ends());
}

}  // namespace

// A PipeWire Video/Source for tests: one raw format and size, rows padded to a given
// stride, each frame drawn from its number. Prints its node id on stdout once the
// stream is ready, then drives frames at the given rate.
//
//   pw_video_source [--format BGRx|RGBx|BGRA|RGBA|I420] [--width W] [--height H]
//                   [--stride BYTES] [--fps N] [--frames N] [--times 1]
//
// --times 1 prints "frame N T" for each frame queued, T its CLOCK_MONOTONIC time in ns.
// --frames N ends the stream (and the program) after N frames; 0 runs until killed.
// --fps 0 offers the rate 0/1 and drives no frame at all. The program also ends when
// its standard input ends.
// Pixel (x, y) of frame n (4-byte formats), bytes in memory order b0 b1 b2 b3:
//   b0 = (x + 3n) mod 256, b1 = (y + 5n) mod 256, b2 = (x + y) mod 256, b3 = 255;
// the top 16 rows carry n as 32 cells of 16x16 pixels, cell k (x / 16 = k) showing bit k,
// all four bytes 255 for a one bit and 0 for a zero bit (cells beyond the width are
// dropped). The padding of each row is filled with 0xA5. I420 planes are filled flat.

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <unistd.h>

// PipeWire's pod builder macros are C: compound literals and statement expressions.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wc99-extensions"
#pragma clang diagnostic ignored "-Wgnu-statement-expression-from-macro-expansion"
#endif

namespace {

struct Source {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_source* timer = nullptr;
    spa_video_format format = SPA_VIDEO_FORMAT_BGRx;
    std::uint32_t width = 64;
    std::uint32_t height = 48;
    std::uint32_t stride = 0;
    std::uint32_t fps = 30;
    std::uint64_t frames = 0;
    std::uint64_t sent = 0;
    bool times = false;
    bool announced = false;
    bool ending = false;
};

std::uint32_t frame_size(const Source& s) {
    if (s.format == SPA_VIDEO_FORMAT_I420) return s.stride * s.height * 3 / 2;
    return s.stride * s.height;
}

void draw(const Source& s, std::uint8_t* out, std::uint64_t n) {
    if (s.format == SPA_VIDEO_FORMAT_I420) {
        std::memset(out, static_cast<int>(n & 0xFF), frame_size(s));
        return;
    }
    for (std::uint32_t y = 0; y < s.height; ++y) {
        std::uint8_t* row = out + static_cast<std::size_t>(y) * s.stride;
        for (std::uint32_t x = 0; x < s.width; ++x) {
            std::uint8_t* p = row + 4 * x;
            if (y < 16 && x / 16 < 32) {
                const bool bit = ((n >> (x / 16)) & 1U) != 0;
                std::memset(p, bit ? 255 : 0, 4);
                continue;
            }
            p[0] = static_cast<std::uint8_t>(x + 3 * n);
            p[1] = static_cast<std::uint8_t>(y + 5 * n);
            p[2] = static_cast<std::uint8_t>(x + y);
            p[3] = 255;
        }
        std::memset(row + 4 * s.width, 0xA5, s.stride - 4 * s.width);
    }
}

void on_process(void* data) {
    auto* s = static_cast<Source*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    if (!d.data || d.maxsize < frame_size(*s)) {
        pw_stream_queue_buffer(s->stream, b);
        return;
    }
    draw(*s, static_cast<std::uint8_t*>(d.data), s->sent + 1);
    d.chunk->offset = 0;
    d.chunk->size = frame_size(*s);
    d.chunk->stride = static_cast<std::int32_t>(s->stride);
    d.chunk->flags = 0;
    pw_stream_queue_buffer(s->stream, b);
    ++s->sent;
    if (s->times) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("frame %llu %lld\n", static_cast<unsigned long long>(s->sent),
                    static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fflush(stdout);
    }
}

void on_timer(void* data, std::uint64_t) {
    auto* s = static_cast<Source*>(data);
    if (s->ending) {
        pw_main_loop_quit(s->loop);
        return;
    }
    if (s->frames != 0 && s->sent >= s->frames) {
        // One more period lets the last frame leave before the stream goes.
        s->ending = true;
        return;
    }
    pw_stream_trigger_process(s->stream);
}

void on_state(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* s = static_cast<Source*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
        std::fprintf(stderr, "pw_video_source: stream error: %s\n", error ? error : "");
        pw_main_loop_quit(s->loop);
    }
    if (state >= PW_STREAM_STATE_PAUSED && !s->announced) {
        s->announced = true;
        std::printf("%u\n", pw_stream_get_node_id(s->stream));
        std::fflush(stdout);
    }
}

void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto* s = static_cast<Source*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(frame_size(*s))),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<int>(s->stride)),
        SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    pw_stream_update_params(s->stream, params, 1);
}

pw_stream_events make_events() {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state;
    e.param_changed = on_param_changed;
    e.process = on_process;
    return e;
}

const pw_stream_events kEvents = make_events();

spa_video_format parse_format(const std::string& name) {
    if (name == "BGRx") return SPA_VIDEO_FORMAT_BGRx;
    if (name == "RGBx") return SPA_VIDEO_FORMAT_RGBx;
    if (name == "BGRA") return SPA_VIDEO_FORMAT_BGRA;
    if (name == "RGBA") return SPA_VIDEO_FORMAT_RGBA;
    if (name == "I420") return SPA_VIDEO_FORMAT_I420;
    std::fprintf(stderr, "pw_video_source: unknown format %s\n", name.c_str());
    std::exit(2);
}

// The end of standard input (the test that started us has gone) ends the program.
void on_stdin(void* data, int fd, std::uint32_t) {
    char buf[256];
    if (read(fd, buf, sizeof buf) <= 0) pw_main_loop_quit(static_cast<Source*>(data)->loop);
}

Source* g_source = nullptr;
void on_signal(int) {
    if (g_source) pw_main_loop_quit(g_source->loop);
}

}  // namespace

int main(int argc, char** argv) {
    Source s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--format")
            s.format = parse_format(value);
        else if (key == "--width")
            s.width = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
        else if (key == "--height")
            s.height = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
        else if (key == "--stride")
            s.stride = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
        else if (key == "--fps")
            s.fps = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
        else if (key == "--frames")
            s.frames = std::strtoull(value, nullptr, 10);
        else if (key == "--times")
            s.times = std::strcmp(value, "0") != 0;
        else {
            std::fprintf(stderr, "pw_video_source: unknown option %s\n", key.c_str());
            return 2;
        }
    }
    const std::uint32_t min_stride = s.format == SPA_VIDEO_FORMAT_I420 ? s.width : 4 * s.width;
    if (s.stride < min_stride) s.stride = min_stride;

    pw_init(&argc, &argv);
    s.loop = pw_main_loop_new(nullptr);
    g_source = &s;
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    s.stream = pw_stream_new_simple(
        pw_main_loop_get_loop(s.loop), "tavro-test-source",
        pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                          PW_KEY_MEDIA_CATEGORY, "Source", PW_KEY_MEDIA_ROLE, "Screen", nullptr),
        &kEvents, &s);

    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_rectangle size{s.width, s.height};
    spa_fraction rate{s.fps, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(s.format),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&rate)));
    const int res = pw_stream_connect(
        s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params,
        1);
    if (res < 0) {
        std::fprintf(stderr, "pw_video_source: connect failed: %s\n", std::strerror(-res));
        return 1;
    }
    spa_source* input = pw_loop_add_io(pw_main_loop_get_loop(s.loop), 0, SPA_IO_IN | SPA_IO_HUP,
                                       false, on_stdin, &s);
    s.timer = pw_loop_add_timer(pw_main_loop_get_loop(s.loop), on_timer, &s);
    if (s.fps != 0) {
        timespec interval{0, static_cast<long>(1'000'000'000ULL / s.fps)};
        pw_loop_update_timer(pw_main_loop_get_loop(s.loop), s.timer, &interval, &interval, false);
    }
    pw_main_loop_run(s.loop);
    pw_loop_destroy_source(pw_main_loop_get_loop(s.loop), s.timer);
    if (input) pw_loop_destroy_source(pw_main_loop_get_loop(s.loop), input);
    pw_stream_destroy(s.stream);
    pw_main_loop_destroy(s.loop);
    pw_deinit();
    return 0;
}

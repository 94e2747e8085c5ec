// The assembled screen share: the refusal of machines that encode no H.264 (lavapipe, no
// driver), the adapter choice and the threads on the fake Vulkan driver, and the whole road
// end to end: the fake portal, real PipeWire with our test source, the fake's conversion
// and Baseline encode, the sender's RTP packets over loopback UDP into ffmpeg.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <spa/param/video/raw.h>
#include "base/testing/time_scale.hpp"
#include "base/testing/udp_port.hpp"
#include "gpu/fake/driver.hpp"
#include "gpu/testing/lavapipe.hpp"
#include "gpu_video/device.hpp"
#include "sylde/screen_share/pipeline/encode.hpp"
#include "sylde/screen_share/pipeline/pipeline.hpp"
#include "sylde/testing/pipeline_test_access.hpp"
#include "sylde/testing/share_pipeline_fixture.hpp"

using namespace sylde;
using namespace share_test;
namespace fake = tavro::gpu::fake;

namespace {

constexpr std::uint32_t kSsrc = 0x5A5A0001;
constexpr std::uint8_t kPt = 102;
constexpr const char* kNoEncoder =
    "screen capture error: no graphics driver here encodes H.264, a share would cost the game "
    "its frames";

// Threads of this process, and those whose kernel name is the share's (names are cut to 15
// bytes: "tavro-screen-sh" for the portal, PipeWire and sender threads alike).
std::vector<std::string> thread_names() {
    std::vector<std::string> out;
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        out.push_back(name);
    }
    closedir(d);
    return out;
}
std::size_t share_threads() {
    auto names = thread_names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), "tavro-screen-sh"));
}

struct Uplink {
    ShareUplink uplink;
    tavro::Receiver<SessionInput> session;
    CommandReceiver commands;
    OwnShareSlot slot;
    static Uplink make() {
        auto [session_tx, session_rx] = session_input_channel();
        auto [handle, commands] = controller_channel();
        auto slot = std::make_shared<tavro::Guarded<SharedFrameSink>>();
        return Uplink{ShareUplink{std::move(session_tx), std::move(handle), slot, kSsrc, kPt},
                      std::move(session_rx), std::move(commands), slot};
    }
};

TEST(ShareAssembly, RefusedWhereNoDriverEncodesH264) {
    struct Case {
        const char* name;
        std::string driver_files;
    } cases[] = {
        {"lavapipe", tavro::gpu::testing::kLavapipeIcd},
        {"no driver", "/nonexistent/no_icd.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavro::gpu::testing::LoaderEnvironment env(c.driver_files);
        const std::size_t threads = thread_names().size();
        Uplink up = Uplink::make();
        auto started = start_screen_share("display:portal", std::move(up.uplink));
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().code(), "screen.error.capture");
        EXPECT_EQ(started.error().to_string(), kNoEncoder);
        EXPECT_EQ(thread_names().size(), threads);
        // The uplink is released at once.
        EXPECT_TRUE(up.session.is_closed());
        EXPECT_TRUE(up.commands.raw().is_closed());
        EXPECT_EQ(up.slot.use_count(), 1);
    }
}

// Two fake adapters: the first decodes only (and could not even make a device), the second
// encodes Baseline H.264 with a preferred IDR period longer than any test's frames.
std::vector<fake::PhysicalDeviceSpec> two_adapters() {
    fake::PhysicalDeviceSpec decoder = fake::full_video_device();
    decoder.name = "Fake Decoder";
    std::erase_if(decoder.extensions,
                  [](const std::string& e) { return e.find("video_encode") != std::string::npos; });
    std::erase_if(decoder.families, [](const fake::QueueFamilySpec& f) {
        return (f.flags & VK_QUEUE_VIDEO_ENCODE_BIT_KHR) != 0;
    });
    decoder.encode_h264.clear();
    decoder.encode_h265.clear();
    decoder.create_device_result = VK_ERROR_INITIALIZATION_FAILED;
    fake::PhysicalDeviceSpec encoder = fake::full_video_device();
    encoder.name = "Fake Encoder";
    encoder.encode_h264.erase(77);
    encoder.encode_h264.erase(100);
    encoder.encode_h264[66].quality_levels[0].preferred_idr_period = 1000;
    return {decoder, encoder};
}

TEST(ShareAssembly, SecondAdapterBothThreadsAndTheTeardown) {
    fake::Installed installed(two_adapters());
    FakePortal portal(Json{{"fd", "socketpair"}});
    ASSERT_TRUE(portal.ready()) << portal.output();
    const std::size_t before = share_threads();
    auto source = open_share_pipeline("display:portal", ShareEncoderConfig{30, 8'000'000, 60});
    ASSERT_TRUE(source.has_value()) << source.error().to_string();
    // The decoder was passed over: one device, made on the encoder.
    EXPECT_EQ(installed.driver().created_devices().size(), 1u);
    // Both threads (threads they start, PipeWire's for one, take their name too).
    EXPECT_TRUE(wait_until([&] { return share_threads() >= before + 2; }))
        << share_threads() << " share threads, " << before
        << " before: " << ::testing::PrintToString(thread_names());
    // The portal thread reaches the portal; released, the pipeline stops both threads and
    // the portal's session is closed.
    EXPECT_TRUE(portal.wait_record("Start"));
    source->reset();
    EXPECT_TRUE(portal.wait_record("Session.Close"));
    EXPECT_TRUE(wait_until([&] { return share_threads() == before; }))
        << share_threads() << " share threads, " << before << " before";
}

TEST(ShareAssembly, ACaptureThreadThatCannotStartClosesThePortalSession) {
    fake::Installed installed(two_adapters());
    FakePortal portal(Json{{"fd", "socketpair"}});
    ASSERT_TRUE(portal.ready()) << portal.output();
    const std::size_t before = share_threads();
    // The start fails once the portal's session exists (a slow start, then a refusal).
    PipelineTestAccess::refuse_next_capture_thread([&]() -> std::optional<std::string> {
        EXPECT_TRUE(portal.wait_record("SelectSources"));
        return "Resource temporarily unavailable (os error 11)";
    });
    auto source = open_share_pipeline("display:portal", ShareEncoderConfig{30, 8'000'000, 60});
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error().to_string(),
              "screen capture error: capture thread failed: Resource temporarily unavailable (os "
              "error 11)");
    // The portal thread that did start finishes its conversation, sees the cancel, closes.
    EXPECT_TRUE(portal.wait_record("Session.Close"));
    EXPECT_TRUE(wait_until([&] { return share_threads() == before; }));
}

// ---- the GPU side alone, on the fake

// The video device of the first fake adapter, as the pipeline makes it.
std::optional<tavro::gpu_video::VideoDevice> fake_video_device() {
    namespace gpu = tavro::gpu;
    auto instance = gpu::Instance::create(gpu::InstanceDescriptor{});
    if (!instance) return std::nullopt;
    auto adapters = (*instance)->enumerate_adapters();
    if (adapters.empty()) return std::nullopt;
    auto made = tavro::gpu_video::VideoAdapterExt::request_device_with_video_support(
        adapters[0], gpu::DeviceDescriptor{});
    if (!made) return std::nullopt;
    auto device = tavro::gpu_video::VideoDevice::from_gpu_device(made->first, made->second);
    if (!device) return std::nullopt;
    return *device;
}

ShareVideoFormat bgrx(std::uint32_t w, std::uint32_t h) {
    return ShareVideoFormat{
        SPA_VIDEO_FORMAT_BGRx, ShareTextureFormat::Bgra8Unorm, w, h, w & ~1U, h & ~1U};
}

TEST(ShareGpu, FormatsTheDeviceCannotEncode) {
    fake::PhysicalDeviceSpec h265_only = fake::full_video_device();
    h265_only.encode_h264.clear();
    struct Case {
        const char* name;
        fake::PhysicalDeviceSpec spec;
        ShareVideoFormat format;
        std::string text;
    } cases[] = {
        {"no H.264 profile", h265_only, bgrx(64, 48),
         "screen capture error: no H.264 encode support: The device does not support encoding"},
        {"below the encoder's smallest size", two_adapters()[1], bgrx(2, 2),
         "screen capture error: encoder failed: Invalid encoder parameters, field: width - "
         "problem: Width is 2, should be between 16 and 4096."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::Installed installed({c.spec});
        auto device = fake_video_device();
        ASSERT_TRUE(device);
        auto devices = make_share_devices(std::move(*device));
        auto state = devices->create_share_gpu_state(c.format, {30, 8'000'000, 60});
        ASSERT_FALSE(state.has_value());
        EXPECT_EQ(state.error().to_string(), c.text);
    }
}

TEST(ShareGpu, AFrameWhoseUploadIsRefusedIsNeverEncoded) {
    fake::Installed installed(std::vector<fake::PhysicalDeviceSpec>{two_adapters()[1]});
    auto device = fake_video_device();
    ASSERT_TRUE(device);
    auto devices = make_share_devices(std::move(*device));
    auto state = devices->create_share_gpu_state(bgrx(32, 16), {30, 8'000'000, 60});
    ASSERT_TRUE(state.has_value()) << state.error().to_string();
    const Bytes pixels(std::size_t{36} * 4 * 16, 0x80);
    ShareFrame frame{pixels, 36 * 4, 1000, true};
    auto first = (*state)->encode_share_frame(frame);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    // The upload's submission fails: the share fails, and the encoder is not asked.
    const std::size_t encodes = installed.driver().encodes().size();
    installed.driver().fail_next_submit(VK_ERROR_DEVICE_LOST);
    frame.force_key_frame = false;
    auto refused = (*state)->encode_share_frame(frame);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "screen capture error: frame upload failed: vkQueueSubmit2 failed (-4)");
    EXPECT_EQ(installed.driver().encodes().size(), encodes);
    state->reset();
    EXPECT_TRUE(installed.driver().violations().empty()) << installed.driver().violations().front();
}

// ---- end to end

Bytes rtp_packet(const SessionInput::VideoPacket& p) {
    Bytes out{0x80,
              static_cast<std::uint8_t>((p.marker ? 0x80 : 0) | (p.pt & 0x7F)),
              static_cast<std::uint8_t>(p.seq_no >> 8),
              static_cast<std::uint8_t>(p.seq_no),
              static_cast<std::uint8_t>(p.rtp_time >> 24),
              static_cast<std::uint8_t>(p.rtp_time >> 16),
              static_cast<std::uint8_t>(p.rtp_time >> 8),
              static_cast<std::uint8_t>(p.rtp_time),
              static_cast<std::uint8_t>(p.ssrc >> 24),
              static_cast<std::uint8_t>(p.ssrc >> 16),
              static_cast<std::uint8_t>(p.ssrc >> 8),
              static_cast<std::uint8_t>(p.ssrc)};
    out.insert(out.end(), p.payload.begin(), p.payload.end());
    return out;
}

// ffmpeg reads the packets as RTP through an SDP file and writes the H.264 stream it
// depacketized (Annex B) to out.h264.
Bytes depacketize_with_ffmpeg(const std::vector<SessionInput::VideoPacket>& packets,
                              std::size_t frames, tavro::testing::TempDir& dir) {
    // ffmpeg takes an even port for RTP and the next one for RTCP.
    const std::uint16_t port = tavro::testing::unused_udp_ports(2, 2);
    EXPECT_NE(port, 0);
    std::ofstream(dir.file("share.sdp"))
        << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=share\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        << "m=video " << port << " RTP/AVP " << int{kPt} << "\r\n"
        << "a=rtpmap:" << int{kPt} << " H264/90000\r\n"
        << "a=fmtp:" << int{kPt} << " packetization-mode=1\r\n";
    // Ended by coreutils' timeout should it never see its frames.
    std::string ffmpeg_output;
    std::thread ffmpeg([&] {
        ffmpeg_output = run_text(
            "timeout -s INT 120 ffmpeg -hide_banner -loglevel repeat+error -protocol_whitelist "
            "file,udp,rtp -reorder_queue_size 4000 -probesize 65536 -analyzeduration 0 -i " +
            dir.file("share.sdp") + " -c copy -frames:v " + std::to_string(frames) +
            " -f h264 -y " + dir.file("out.h264") + " 2>&1");
    });
    EXPECT_TRUE(wait_until([&] {
        return tavro::testing::udp_port_bound(port) && tavro::testing::udp_port_bound(port + 1);
    }));
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    std::size_t since_pause = 0;
    for (const auto& p : packets) {
        const Bytes b = rtp_packet(p);
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // Paced by what ffmpeg has read, so that its socket's buffer never overflows: on a
        // busy machine it can fall behind any fixed rate, and a datagram lost there is a
        // broken picture in its output.
        if ((since_pause += b.size()) > 32 * 1024) {
            since_pause = 0;
            const auto give_up =
                std::chrono::steady_clock::now() + tavro::testing::scaled(std::chrono::seconds(10));
            while (tavro::testing::udp_port_queued(port).value_or(0) >= 64 * 1024 &&
                   std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    close(fd);
    ffmpeg.join();
    // The RTP times are when each frame was taken in (not when it was drawn), so on a busy
    // machine two can lie closer than ffmpeg's guessed frame rate and its muxer complains of
    // equal times; the raw H.264 it writes carries none. Every other message fails the test
    // (repeated ones are printed in full: "repeat").
    std::istringstream lines(ffmpeg_output);
    std::string messages;
    for (std::string line; std::getline(lines, line);)
        if (line.find("non monotonically increasing dts to muxer") == std::string::npos)
            messages += line + "\n";
    EXPECT_EQ(messages, "");
    std::ifstream in(dir.file("out.h264"), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// NAL unit types of RTP payloads: single units, aggregates (STAP-A) and the first
// fragment of each fragmented unit (FU-A).
std::vector<int> payload_nal_types(const std::vector<SessionInput::VideoPacket>& packets) {
    std::vector<int> out;
    for (const auto& p : packets) {
        if (p.payload.empty()) continue;
        const int t = p.payload[0] & 0x1F;
        if (t == 24) {
            for (std::size_t i = 1; i + 2 < p.payload.size();) {
                const std::size_t n = std::size_t{p.payload[i]} << 8 | p.payload[i + 1];
                if (i + 2 < p.payload.size()) out.push_back(p.payload[i + 2] & 0x1F);
                i += 2 + n;
            }
        } else if (t == 28) {
            if (p.payload.size() > 1 && (p.payload[1] & 0x80)) out.push_back(p.payload[1] & 0x1F);
        } else {
            out.push_back(t);
        }
    }
    return out;
}

// NAL unit types after each start code.
std::vector<int> nal_types(const Bytes& s) {
    std::vector<int> out;
    for (std::size_t i = 3; i < s.size(); ++i)
        if (s[i - 3] == 0 && s[i - 2] == 0 && s[i - 1] == 1) out.push_back(s[i] & 0x1F);
    return out;
}

// BT.709 limited range in 8-bit code values.
std::array<double, 3> yuv_of(double r, double g, double b) {
    r /= 255.0, g /= 255.0, b /= 255.0;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const double u = -0.1146 * r - 0.3854 * g + 0.5 * b;
    const double v = 0.5 * r - 0.4542 * g - 0.0458 * b;
    return {y * 219.0 + 16.0, (u + 0.5) * 224.0 + 16.0, (v + 0.5) * 224.0 + 16.0};
}

// The largest difference between a decoded NV12 picture and the test source's frame n (BGRx)
// through BT.709.
double worst_difference(const std::uint8_t* nv12, std::uint32_t w, std::uint32_t h,
                        std::uint64_t n) {
    auto rgb = [&](std::uint32_t x, std::uint32_t y) {
        return std::array<double, 3>{double(source_byte(x, y, n, 2)),
                                     double(source_byte(x, y, n, 1)),
                                     double(source_byte(x, y, n, 0))};
    };
    double worst = 0;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const auto c = rgb(x, y);
            worst = std::max(worst, std::abs(nv12[y * w + x] - yuv_of(c[0], c[1], c[2])[0]));
        }
    for (std::uint32_t y = 0; y < h / 2; ++y)
        for (std::uint32_t x = 0; x < w / 2; ++x) {
            std::array<double, 3> avg{0, 0, 0};
            for (std::uint32_t dy = 0; dy < 2; ++dy)
                for (std::uint32_t dx = 0; dx < 2; ++dx) {
                    const auto c = rgb(2 * x + dx, 2 * y + dy);
                    for (int k = 0; k < 3; ++k) avg[k] += c[k] / 4;
                }
            const auto want = yuv_of(avg[0], avg[1], avg[2]);
            const std::uint8_t* uv = nv12 + w * h + (y * (w / 2) + x) * 2;
            worst = std::max({worst, std::abs(uv[0] - want[1]), std::abs(uv[1] - want[2])});
        }
    return worst;
}

// The frame number the test source draws in its top cells, read from a luma plane.
std::uint64_t drawn_number_luma(const std::uint8_t* y_plane, std::uint32_t w) {
    std::uint64_t n = 0;
    for (std::uint32_t cell = 0; cell < 32 && cell * 16 + 8 < w; ++cell)
        if (y_plane[4 * w + cell * 16 + 8] > 127) n |= std::uint64_t{1} << cell;
    return n;
}

// A running share on the fake driver, fed by our test source through the fake portal.
struct EndToEnd {
    fake::Installed installed{two_adapters()};
    std::optional<VideoSource> source;
    std::optional<FakePortal> portal;
    Uplink up = Uplink::make();
    std::optional<ShareHandle> stop;
    // The access units as the sender hands them to the own-share preview.
    std::shared_ptr<std::mutex> units_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<Bytes>> units = std::make_shared<std::vector<Bytes>>();

    std::size_t threads_before = share_threads();

    // The share's threads are detached: they are waited for here, so that none still uses
    // the fake driver when the next test resets it.
    ~EndToEnd() {
        if (stop) stop->get()->store(true);
        EXPECT_TRUE(wait_until([&] { return share_threads() <= threads_before; }))
            << "the share's threads did not end";
    }

    explicit EndToEnd(std::vector<std::string> source_args) {
        source.emplace(std::move(source_args));
        if (!source->node_id()) {
            ADD_FAILURE() << source->child().text();
            return;
        }
        portal.emplace(
            Json{{"fd", "pipewire"},
                 {"Start", {{"results", {{"streams", {{*source->node_id(), Json::object()}}}}}}}});
        if (!portal->ready()) {
            ADD_FAILURE() << portal->output();
            return;
        }
        *up.slot->lock() = std::make_shared<FrameSink>(
            [m = units_mutex, u = units](std::span<const std::uint8_t> record) {
                std::lock_guard lock(*m);
                if (record.size() > 5) u->emplace_back(record.begin() + 5, record.end());
                return true;
            });
        auto started = start_screen_share("display:portal", std::move(up.uplink));
        if (!started) {
            ADD_FAILURE() << started.error().to_string();
            return;
        }
        stop = *started;
    }

    // Packets until `frames` access units (markers) have arrived, or anything else ends.
    std::vector<SessionInput::VideoPacket> packets(std::size_t frames) {
        std::vector<SessionInput::VideoPacket> out;
        std::size_t markers = 0;
        while (markers < frames) {
            auto in = up.session.recv_for(kLimit);
            if (!in) break;
            auto* video = std::get_if<SessionInput::VideoPacket>(&in->input);
            if (!video) continue;
            markers += video->marker ? 1 : 0;
            out.push_back(std::move(*video));
        }
        return out;
    }

    // The commands the sender sent before it released its controller handle.
    std::vector<ScreenCommand> commands_until_closed() {
        std::vector<ScreenCommand> out;
        while (auto c = up.commands.raw().recv_for(kLimit)) {
            if (auto* screen = std::get_if<ControllerCommand::Screen>(&c->command))
                out.push_back(std::move(screen->command));
        }
        EXPECT_TRUE(up.commands.raw().is_closed()) << "the sender did not leave";
        return out;
    }
};

TEST(ShareEndToEnd, KeyFramesDecodeToTheSourceThroughBt709) {
    EndToEnd e({"--format", "BGRx", "--width", "322", "--height", "242", "--stride", "1344",
                "--fps", "20"});
    ASSERT_TRUE(e.stop);
    constexpr std::size_t kFrames = 125;
    const auto packets = e.packets(kFrames);
    ASSERT_FALSE(packets.empty());
    // A stop: nothing is reported, the stream leaves PipeWire, the portal's session closes.
    e.stop->get()->store(true);
    EXPECT_TRUE(e.portal->wait_record("Session.Close"));
    EXPECT_TRUE(wait_until([] { return find_node(pw_dump(), "tavro-share").is_null(); }));
    EXPECT_TRUE(e.commands_until_closed().empty());

    // RTP: one time stamp per access unit, the marker on its last packet, 90 kHz.
    std::vector<std::uint32_t> times;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto& p = packets[i];
        EXPECT_EQ(p.pt, kPt);
        EXPECT_EQ(p.ssrc, kSsrc);
        if (i > 0) {
            EXPECT_EQ(p.seq_no, packets[i - 1].seq_no + 1);
        }
        const bool last = i + 1 == packets.size() || packets[i + 1].rtp_time != p.rtp_time;
        EXPECT_EQ(p.marker, last) << "packet " << i;
        if (last) times.push_back(p.rtp_time);
    }
    ASSERT_EQ(times.size(), kFrames);
    for (std::size_t i = 1; i < times.size(); ++i)
        EXPECT_GT(static_cast<std::int32_t>(times[i] - times[i - 1]), 0);
    // 20 frames a second at 90 kHz: 4500 ticks a frame on average (loose: this is no timing
    // test, a clock of another rate is far off).
    const double per_frame = double(times.back() - times.front()) / double(times.size() - 1);
    EXPECT_GT(per_frame, 4500 / 3.0);
    EXPECT_LT(per_frame, 4500 * 3.0);

    // Keys at frames 1, 61, 121: our parameter sets, the encoder's, the IDR picture.
    std::vector<int> want;
    for (std::size_t f = 0; f < kFrames; ++f) {
        if (f % 60 == 0)
            want.insert(want.end(), {7, 8, 7, 8, 5});
        else
            want.push_back(1);
    }
    {
        std::lock_guard lock(*e.units_mutex);
        ASSERT_GE(e.units->size(), kFrames);
        std::vector<int> got;
        for (std::size_t f = 0; f < kFrames; ++f) {
            auto t = nal_types((*e.units)[f]);
            got.insert(got.end(), t.begin(), t.end());
        }
        EXPECT_EQ(got, want);
    }
    // On the wire the packetizer sends one parameter-set pair (STAP-A) per key.
    std::vector<int> wire;
    for (std::size_t f = 0; f < kFrames; ++f) {
        if (f % 60 == 0)
            wire.insert(wire.end(), {7, 8, 5});
        else
            wire.push_back(1);
    }
    EXPECT_EQ(payload_nal_types(packets), wire);

    tavro::testing::TempDir dir("share-e2e");
    const Bytes stream = depacketize_with_ffmpeg(packets, kFrames - 1, dir);
    // What ffmpeg took out of the packets: one picture per access unit, the IDR ones
    // where the keys are.
    std::vector<int> pictures;
    for (int t : nal_types(stream))
        if (t == 1 || t == 5) pictures.push_back(t);
    ASSERT_EQ(pictures.size(), kFrames - 1);
    for (std::size_t f = 0; f < pictures.size(); ++f)
        EXPECT_EQ(pictures[f], f % 60 == 0 ? 5 : 1) << "picture " << f;

    const std::string probe = run_text(
        "ffprobe -v error -show_entries stream=width,height,color_range,color_space,"
        "color_primaries,color_transfer -of json " +
        dir.file("out.h264"));
    const Json streams = Json::parse(probe, nullptr, false)["streams"];
    ASSERT_TRUE(streams.is_array() && !streams.empty()) << probe;
    EXPECT_EQ(streams[0].value("width", 0), 322);
    EXPECT_EQ(streams[0].value("height", 0), 242);
    EXPECT_EQ(streams[0].value("color_range", ""), "tv");
    EXPECT_EQ(streams[0].value("color_space", ""), "bt709");
    EXPECT_EQ(streams[0].value("color_primaries", ""), "bt709");

    run_text("ffmpeg -hide_banner -loglevel error -i " + dir.file("out.h264") +
             " -f rawvideo -pix_fmt nv12 -y " + dir.file("out.yuv"));
    std::ifstream in(dir.file("out.yuv"), std::ios::binary);
    const Bytes yuv(std::istreambuf_iterator<char>(in), {});
    constexpr std::uint32_t w = 322, h = 242;
    const std::size_t frame = std::size_t{w} * h * 3 / 2;
    ASSERT_EQ(yuv.size(), (kFrames - 1) * frame);
    std::vector<std::uint64_t> numbers;
    for (std::size_t key : {0u, 60u, 120u}) {
        SCOPED_TRACE(key);
        const std::uint8_t* pic = yuv.data() + key * frame;
        numbers.push_back(drawn_number_luma(pic, w));
        EXPECT_LE(worst_difference(pic, w, h, numbers.back()), 1.0 + 1e-6);
        // The P frames after a key repeat it.
        for (std::size_t p = key + 1; p < std::min<std::size_t>(key + 60, kFrames - 1); ++p)
            ASSERT_TRUE(std::equal(pic, pic + frame, yuv.data() + p * frame)) << "frame " << p;
    }
    // 60 frames of the share lie between two keys, each a later frame of the source than the
    // one before. The source numbers the frames it queues without gaps, but PipeWire's graph
    // does not wait for a consumer that is late: a frame queued while the share is still busy
    // with the one before never reaches it (under stress-ng, 16 of 76 between two keys). So
    // the distance is 60 or more, never less.
    EXPECT_GE(numbers[1], numbers[0] + 60);
    EXPECT_GE(numbers[2], numbers[1] + 60);
    EXPECT_TRUE(e.installed.driver().violations().empty())
        << e.installed.driver().violations().front();
}

TEST(ShareEndToEnd, AnOddSizeIsSentEven) {
    EndToEnd e({"--format", "RGBx", "--width", "1921", "--height", "1081", "--stride", "7700",
                "--fps", "10"});
    ASSERT_TRUE(e.stop);
    const auto packets = e.packets(3);
    e.stop->get()->store(true);
    tavro::testing::TempDir dir("share-odd");
    depacketize_with_ffmpeg(packets, 2, dir);
    const Json streams = Json::parse(run_text("ffprobe -v error -show_entries "
                                              "stream=width,height -of json " +
                                              dir.file("out.h264")),
                                     nullptr, false)["streams"];
    ASSERT_TRUE(streams.is_array() && !streams.empty());
    EXPECT_EQ(streams[0].value("width", 0), 1920);
    EXPECT_EQ(streams[0].value("height", 0), 1080);
    EXPECT_TRUE(e.commands_until_closed().empty());
}

TEST(ShareEndToEnd, ASourceThatQuitsEndsTheShareOnceWithoutText) {
    EndToEnd e({"--format", "BGRx", "--width", "64", "--height", "48", "--frames", "4"});
    ASSERT_TRUE(e.stop);
    const auto commands = e.commands_until_closed();
    ASSERT_EQ(commands.size(), 1u);
    const auto* ended = std::get_if<ScreenCommand::ShareEnded>(&commands[0].command);
    ASSERT_NE(ended, nullptr);
    EXPECT_FALSE(ended->reason.has_value()) << *ended->reason;
    EXPECT_TRUE(e.portal->wait_record("Session.Close"));
}

}  // namespace

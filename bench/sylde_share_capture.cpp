// The screen share's capture road at 1920x1080 BGRx 30/1: our test source through real
// PipeWire (and WirePlumber) into the share's PipeWire stream, each frame uploaded and
// encoded on the fake Vulkan driver with its CPU stand-ins off. Prints the CPU time per
// frame of the share's PipeWire thread and the latency from the source queueing a frame to
// the share's event for it (p50, p99), and the frames lost on the way.
//
// Runs itself inside tests/peers/media_session.sh (a private bus, PipeWire, WirePlumber).
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/tree_path.hpp"
#include "gpu/fake/driver.hpp"
#include "gpu/fake/graphics.hpp"
#include "gpu_video/device.hpp"
#include "sylde/screen_share/pipeline/encode.hpp"
#include "sylde/screen_share/pipeline/stream.hpp"
#include "sylde/testing/share_pipeline_fixture.hpp"

namespace fake = tavro::gpu::fake;
namespace gpu = tavro::gpu;

namespace {

constexpr std::size_t kWarmup = 30;
constexpr std::size_t kFrames = 300;

std::int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

std::int64_t thread_cpu_ns(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int, char** argv) {
    if (std::getenv("TAVRO_SHARE_BENCH_SESSION") == nullptr) {
        setenv("TAVRO_SHARE_BENCH_SESSION", "1", 1);
        execl(tavro::testing::tree_path(MEDIA_SESSION), tavro::testing::tree_path(MEDIA_SESSION),
              argv[0], static_cast<char*>(nullptr));
        std::perror("media_session.sh");
        return 1;
    }

    fake::PhysicalDeviceSpec spec = fake::full_video_device();
    spec.encode_h264.erase(77);
    spec.encode_h264.erase(100);
    fake::Installed installed({spec});
    fake::set_cpu_shading(false);
    auto instance = gpu::Instance::create(gpu::InstanceDescriptor{});
    if (!instance || (*instance)->enumerate_adapters().empty()) {
        std::fprintf(stderr, "no fake adapter\n");
        return 1;
    }
    auto adapters = (*instance)->enumerate_adapters();
    auto made = tavro::gpu_video::VideoAdapterExt::request_device_with_video_support(
        adapters[0], gpu::DeviceDescriptor{});
    if (!made) {
        std::fprintf(stderr, "no device: %s\n", made.error().text().c_str());
        return 1;
    }
    auto device = tavro::gpu_video::VideoDevice::from_gpu_device(made->first, made->second);
    if (!device) return 1;

    share_test::VideoSource source(
        {"--format", "BGRx", "--width", "1920", "--height", "1080", "--fps", "30", "--times", "1"});
    if (!source.node_id()) {
        std::fprintf(stderr, "the test source did not start: %s\n", source.child().text().c_str());
        return 1;
    }
    auto [portal_tx, portal_rx] = tavro::channel<sylde::PortalOutcome>();
    auto [events_tx, events_rx] = tavro::channel<sylde::ShareEvent>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread pw([rx = std::move(portal_rx), tx = std::move(events_tx),
                    devices = sylde::make_share_devices(std::move(*device)), stop]() mutable {
        sylde::run_pipewire_stream(std::move(rx), std::move(tx), std::move(devices),
                                   sylde::ShareEncoderConfig{30, 8'000'000, 60}, stop);
    });
    clockid_t pw_clock{};
    pthread_getcpuclockid(pw.native_handle(), &pw_clock);
    (void)portal_tx.send(sylde::PortalOutcome{
        sylde::PortalStream{share_test::pipewire_socket(), *source.node_id()}});

    std::vector<std::int64_t> received;
    std::int64_t cpu_start = 0, cpu_end = 0;
    std::string failure;
    while (received.size() < kFrames) {
        auto e = events_rx.recv_for(std::chrono::seconds(30));
        if (!e) {
            failure = "no frame for 30 s";
            break;
        }
        if (auto* f = std::get_if<sylde::ShareEvent::Failed>(&e->event)) {
            failure = f->text;
            break;
        }
        if (!std::holds_alternative<sylde::ShareEvent::Frame>(e->event)) {
            failure = "the share ended";
            break;
        }
        received.push_back(monotonic_ns());
        if (received.size() == kWarmup) cpu_start = thread_cpu_ns(pw_clock);
        if (received.size() == kFrames) cpu_end = thread_cpu_ns(pw_clock);
    }
    stop->store(true);
    pw.join();
    if (!failure.empty()) {
        std::fprintf(stderr, "share failed after %zu frames: %s\n", received.size(),
                     failure.c_str());
        return 1;
    }

    // The source's own times, by frame number; the k-th event is the k-th frame when none
    // was lost.
    source.child().pump();
    std::map<std::uint64_t, std::int64_t> queued;
    for (const std::string& l : source.child().lines()) {
        unsigned long long n = 0;
        long long t = 0;
        if (std::sscanf(l.c_str(), "frame %llu %lld", &n, &t) == 2) queued[n] = t;
    }
    // The k-th event is frame k + 1 + d, d the frames dropped before the stream was
    // linked: the largest d for which no event comes before its frame was queued.
    auto causal = [&](std::uint64_t d) {
        for (std::size_t k = 0; k < received.size(); ++k) {
            auto it = queued.find(k + 1 + d);
            if (it == queued.end() || received[k] < it->second) return false;
        }
        return true;
    };
    std::uint64_t dropped = 0;
    for (std::uint64_t d = 0; d <= 10; ++d)
        if (causal(d)) dropped = d;
    std::vector<double> latency_ms;
    for (std::size_t k = kWarmup; k < received.size(); ++k) {
        auto it = queued.find(k + 1 + dropped);
        if (it != queued.end()) latency_ms.push_back(double(received[k] - it->second) / 1e6);
    }
    // Frames the source queued between the first and the last event that never came.
    std::uint64_t in_window = 0;
    for (const auto& [n, t] : queued)
        if (n > dropped && t <= received.back()) ++in_window;
    const long long lost =
        std::max(0LL, static_cast<long long>(in_window) - static_cast<long long>(received.size()));

    const double cpu_per_frame_ms = double(cpu_end - cpu_start) / 1e6 / double(kFrames - kWarmup);
    std::printf("share capture 1920x1080 BGRx 30/1, %zu frames after %zu of warm-up\n",
                kFrames - kWarmup, kWarmup);
    std::printf("  PipeWire thread CPU per frame: %.3f ms (goal < 2 ms)\n", cpu_per_frame_ms);
    std::printf("  source to ShareEvent latency: p50 %.3f ms, p99 %.3f ms (goal p99 < 8 ms)\n",
                percentile(latency_ms, 0.50), percentile(latency_ms, 0.99));
    std::printf("  frames dropped before the link: %llu, lost after: %lld\n",
                static_cast<unsigned long long>(dropped), lost);
    return 0;
}

// Cost of the note recorder's path per 20 ms frame (voice processing, level, Opus encoding,
// Ogg pages), measured as the process's CPU time while the recorder thread takes 30 s of
// speech-like audio from a device of the fake audio host.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "base/thread.hpp"
#include "platform/audio/testing/fake.hpp"
#include "sylde/notes/recorder.hpp"

namespace {

namespace pa = tavro::platform::audio;
// Generates 30 s of a synthetic voice, installs it as the microphone of a fake audio host and runs
// the recorder on its own thread. The main thread then hands out the audio in small steps, each
// waiting until a shared counter shows that the voice processor has taken them. CPU time is read
// around that loop, so opening the device before it and finishing the note after it stay out of
// the result.
constexpr std::size_t kFrames = 1500;

std::vector<float> voice_signal(std::size_t samples) {
    std::vector<float> s(samples);
    double phase = 0.0;
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const double f0 = 120.0 * (1.0 + 0.1 * std::sin(2 * std::numbers::pi * 0.7 * t));
        // The phase is summed sample by sample because the pitch moves between 108 and 132 Hz;
        // multiplying the current pitch by t would bend the frequency further as t grows.
        phase += 2 * std::numbers::pi * f0 / 48000.0;
        double v = 0.0;
        for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
        // The negative half of the 4 Hz sine is cut to zero, so 125 ms of voice alternates with
        // 125 ms of silence.
        const double env = std::max(0.0, std::sin(2 * std::numbers::pi * 4.0 * t));
        s[i] = static_cast<float>(0.08 * env * v);
    }
    return s;
}

// The real voice processor, counting the frames it cleans.
struct Counted final : sylde::VoiceProcessing {
    explicit Counted(std::shared_ptr<std::atomic<std::size_t>> n)
        : inner(sylde::VoiceProcessor::new_()), frames(std::move(n)) {}
    void process(std::span<float> capture, std::span<const float> render) override {
        inner->process(capture, render);
        // Counts after the inner call, so a waiting reader knows the voice processing of that
        // frame is complete.
        frames->fetch_add(1);
    }
    std::unique_ptr<sylde::VoiceProcessor> inner;
    std::shared_ptr<std::atomic<std::size_t>> frames;
};

struct NoEvents final : sylde::notes::RecorderSink {
    void deliver(const sylde::notes::RecorderEvent&) override {}
};

double process_cpu_ms() {
    // This clock adds up the CPU time of all threads, the feeding main thread included; sleeping
    // adds next to nothing.
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

int main() {
    auto host = pa::FakeHost::create();
    pa::FakeDeviceSpec mic;
    mic.name = "mic";
    mic.direction = pa::HintDirection::Input;
    mic.input_config = pa::SupportedConfig{pa::SampleFormat::F32, 48000, 1, std::nullopt};
    host->add_device(mic);
    host->set_default_input("mic");
    host->set_input_signal("mic", voice_signal(kFrames * 960));
    pa::HostTestAccess::set_current_host(host);

    auto device = sylde::open_input_device(std::nullopt);
    if (!device) return 1;
    auto config = device->handle->default_input_config();
    if (!config) return 1;
    auto frames = std::make_shared<std::atomic<std::size_t>>(0);
    auto [tx, rx] = tavro::channel<sylde::notes::RecordingOutcome>();
    auto run = std::make_shared<sylde::notes::RecorderRun>(
        sylde::notes::RecorderRun{std::move(tx),
                                  std::move(*device),
                                  *config,
                                  std::make_shared<NoEvents>(),
                                  std::nullopt,
                                  std::make_shared<std::atomic<bool>>(true),
                                  [frames] { return std::make_unique<Counted>(frames); },
                                  {}});
    // Taken before the thread starts, because the thread moves the contents out of *run; this copy
    // is the stop flag used later.
    auto running = run->running;
    auto thread = tavro::spawn_thread(
        "voice-note-record", [run] { sylde::notes::recorder_thread_main(std::move(*run)); });
    if (!thread) return 1;
    thread->detach();
    // Wait for the stream to play before reading the clock, so that start-up is not measured.
    while (host->playing_count("mic") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const double start = process_cpu_ms();
    for (std::size_t fed = 0; fed < kFrames; fed += 5) {
        // 4800 samples are 100 ms, or five frames of 960; the last pass starts at 1495 and waits
        // for a count of 1500.
        host->advance(4800);
        while (frames->load() < fed + 5)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double cpu = process_cpu_ms() - start;
    running->store(false);
    // The thread is detached, so this outcome takes the place of a join; both a missing outcome
    // and a failed one end the run.
    auto outcome = rx.recv_for(std::chrono::seconds(30));
    if (!outcome || !*outcome) return 1;
    std::printf("recording path per 20 ms frame: %.3f ms\n", cpu / static_cast<double>(kFrames));
    pa::HostTestAccess::set_current_host(nullptr);
    return 0;
}

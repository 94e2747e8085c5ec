// Process CPU of the headless voice-call driver in a three-person call on the loopback voice
// service: three voice-call processes (next to this benchmark in build/bin) talk at once from
// WAV files; each one's user and system time (/proc/<pid>/stat) is read over a steady window
// once all are connected, and split by thread name (/proc/<pid>/task), with each thread's
// wake-ups (context switches) per second. Then, in the same run, the signal work that a
// person's call needs (Opus encode at the call's settings, voice processing against the
// far-end mix, and a decoder for each other person) is timed on the same audio, and the
// process is compared with it.
//
//   bench-app_voice_call_cpu [WINDOW_SECONDS]   (default 10)

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "app_proc_stats.hpp"
#include "app_talkers.hpp"
#include "base/testing/thread_stats.hpp"
#include "sylde/audio/capture.hpp"
#include "sylde/audio/processing.hpp"
#include "sylde_loopback_service.hpp"
#include "vanto/decoder.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPeople = 3;

// Context switches of every thread of the process, by thread id.
std::map<pid_t, tavro::testing::ThreadStat> read_switches(pid_t pid) {
    std::map<pid_t, tavro::testing::ThreadStat> out;
    for (auto& t : tavro::testing::thread_stats(pid)) out.emplace(t.tid, std::move(t));
    return out;
}

// 16-bit mono PCM of a WAV file that bench::write_voice_wav made, as floats.
std::vector<float> read_voice_wav(const fs::path& path, std::size_t samples) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(44);
    std::vector<std::int16_t> pcm(samples);
    in.read(reinterpret_cast<char*>(pcm.data()),
            static_cast<std::streamsize>(samples * sizeof(std::int16_t)));
    pcm.resize(static_cast<std::size_t>(in.gcount()) / sizeof(std::int16_t));
    std::vector<float> out(pcm.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) out[i] = static_cast<float>(pcm[i]) / 32768.0f;
    return out;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct SignalWork {
    double encode = 0.0;      // % of one core per second of call
    double processing = 0.0;  // voice processing with the echo canceller fed
    double decode = 0.0;      // the decoders of the other people
    double total() const { return encode + processing + decode; }
};

// One person's signal work in the call: the first talker's microphone encoded as the call
// does (the room's codec profile: 64 kbit/s, in-band FEC, VBR, complexity 10) and cleaned
// against the mix of the others, whose packets two decoders decode. Timed on this thread's
// processor time, so that other load counts less.
std::optional<SignalWork> measure_signal_work(const fs::path& dir, double seconds) {
    constexpr std::size_t kFrame = sylde::CaptureEngine::kFrame;
    const std::size_t frames = static_cast<std::size_t>(seconds * 50);
    std::vector<std::vector<float>> talkers;
    for (int p = 0; p < kPeople; ++p) {
        talkers.push_back(
            read_voice_wav(dir / ("talker-" + std::to_string(p) + ".wav"), frames * kFrame));
        if (talkers.back().size() < frames * kFrame) return std::nullopt;
    }
    sylde::OpusSettings settings;
    settings.bitrate = 64000;
    settings.inband_fec = true;
    auto make_encoder = [&]() -> std::optional<vanto::OpusEncoder> {
        auto e = vanto::OpusEncoder::create(48000, 1, vanto::kApplicationVoip);
        if (!e || !sylde::configure_encoder(*e, settings)) return std::nullopt;
        return std::move(*e);
    };
    // The others' packets, made untimed.
    std::vector<std::vector<std::vector<std::uint8_t>>> packets(kPeople);
    std::vector<std::uint8_t> packet(vanto::kMaxPacketBytes);
    for (int p = 1; p < kPeople; ++p) {
        auto enc = make_encoder();
        if (!enc) return std::nullopt;
        for (std::size_t f = 0; f < frames; ++f) {
            auto n = enc->encode_float(1, std::span<const float>(&talkers[p][f * kFrame], kFrame),
                                       packet);
            if (!n) return std::nullopt;
            packets[p].emplace_back(packet.begin(), packet.begin() + static_cast<long>(*n));
        }
    }
    std::vector<vanto::OpusDecoder> decoders;
    for (int p = 1; p < kPeople; ++p) {
        auto d = vanto::OpusDecoder::new_();
        if (!d) return std::nullopt;
        decoders.push_back(std::move(*d));
    }
    auto enc = make_encoder();
    auto processor = sylde::VoiceProcessor::new_();
    if (!enc || !processor) return std::nullopt;

    SignalWork work;
    std::vector<float> far(kFrame), voice(kFrame), mic(kFrame);
    std::vector<std::vector<float>> echo(2, std::vector<float>(kFrame, 0.0f));
    for (std::size_t f = 0; f < frames; ++f) {
        double t0 = thread_cpu_seconds();
        std::fill(far.begin(), far.end(), 0.0f);
        for (std::size_t d = 0; d < decoders.size(); ++d) {
            auto n = decoders[d].decode_float(packets[d + 1][f], voice,
                                              static_cast<std::int32_t>(kFrame), false);
            if (!n) return std::nullopt;
            for (std::size_t i = 0; i < kFrame; ++i) far[i] += voice[i];
        }
        double t1 = thread_cpu_seconds();
        work.decode += t1 - t0;
        // The microphone hears the far end faintly, 40 ms late, over the talker.
        const std::vector<float>& late = echo[f % 2];
        for (std::size_t i = 0; i < kFrame; ++i)
            mic[i] = talkers[0][f * kFrame + i] + 0.1f * late[i];
        echo[f % 2] = far;
        t0 = thread_cpu_seconds();
        processor->process(mic, far);
        t1 = thread_cpu_seconds();
        work.processing += t1 - t0;
        t0 = t1;
        if (!enc->encode_float(1, mic, packet)) return std::nullopt;
        work.encode += thread_cpu_seconds() - t0;
    }
    const double scale = 100.0 / (static_cast<double>(frames) / 50.0);
    work.encode *= scale;
    work.processing *= scale;
    work.decode *= scale;
    return work;
}

}  // namespace

int main(int argc, char** argv) {
    const double window = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 10.0;
    const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "voice-call";
    if (!fs::exists(tool)) {
        std::fprintf(stderr, "%s is not built\n", tool.c_str());
        return 1;
    }
    const fs::path dir =
        fs::temp_directory_path() / ("bench-voice-call-" + std::to_string(getpid()));
    fs::create_directories(dir);

    bench::LoopbackService service;
    const std::string room = "00000000-0000-4000-8000-000000003000";
    const double talk = window + 30.0;  // the calls outlast the window
    bench::Talkers calls = bench::start_talkers(tool, service.url, room, dir, 0, kPeople, talk);
    if (calls.empty()) {
        fs::remove_all(dir);
        return 1;
    }
    // Their events are read as they come, so that no pipe fills.
    auto wait = [&](std::chrono::duration<double> d) {
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
        while (Clock::now() < end) {
            for (auto& call : calls) (void)call->pump();
            std::this_thread::sleep_for(100ms);
        }
    };
    // Every one has heard of the others' producers and the media flows.
    wait(3s);

    std::vector<bench::ProcessTimes> before;
    std::vector<std::map<pid_t, tavro::testing::ThreadStat>> switches_before;
    for (auto& call : calls) {
        before.push_back(bench::read_process(call->pid()));
        switches_before.push_back(read_switches(call->pid()));
    }
    const auto start = Clock::now();
    wait(std::chrono::duration<double>(window));
    std::vector<double> percent;
    std::map<std::string, double> by_thread;  // seconds over the window, all processes
    std::map<std::string, double> wakes;      // context switches over the window, all processes
    std::map<std::string, double> sleeps;     // of them, the voluntary ones (woken from a wait)
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        for (const auto& [tid, t] : read_switches(calls[i]->pid())) {
            const auto then = switches_before[i].find(tid);
            const bool known = then != switches_before[i].end();
            wakes[t.name] +=
                static_cast<double>(t.switches() - (known ? then->second.switches() : 0));
            sleeps[t.name] +=
                static_cast<double>(t.voluntary - (known ? then->second.voluntary : 0));
        }
        const auto after = bench::read_process(calls[i]->pid());
        if (!after.total || !before[i].total) {
            std::fprintf(stderr, "voice-call %zu ended early:\n%s\n", i, calls[i]->text().c_str());
            fs::remove_all(dir);
            return 1;
        }
        percent.push_back(100.0 * (after.total->seconds - before[i].total->seconds) / wall);
        for (const auto& [tid, t] : after.threads) {
            const auto then = before[i].threads.find(tid);
            by_thread[t.name] +=
                t.seconds - (then != before[i].threads.end() ? then->second.seconds : 0.0);
        }
    }
    for (auto& call : calls) {
        (void)call->pump();
        if (call->text().find("\"failed\"") != std::string::npos) {
            std::fprintf(stderr, "a voice-call failed:\n%s\n", call->text().c_str());
            fs::remove_all(dir);
            return 1;
        }
    }
    const std::size_t calls_made = calls.size();
    calls.clear();  // their input ends: they leave
    const auto signal = measure_signal_work(dir, std::min(window, 10.0));
    fs::remove_all(dir);
    if (!signal) {
        std::fprintf(stderr, "the signal work could not be measured\n");
        return 1;
    }

    std::sort(percent.begin(), percent.end());
    double sum = 0.0;
    for (double p : percent) sum += p;
    std::printf("voice-call CPU in a %d-person call, mean over %.0f s: %.2f %% of one core\n",
                kPeople, wall, sum / static_cast<double>(percent.size()));
    std::printf("voice-call CPU in a %d-person call, highest: %.2f %% of one core\n", kPeople,
                percent.back());
    std::printf("voice-call CPU in a %d-person call, lowest: %.2f %% of one core\n", kPeople,
                percent.front());
    const double processes = static_cast<double>(calls_made);
    for (const auto& [name, seconds] : by_thread) {
        std::printf("voice-call CPU, thread %s (mean per process): %.2f %% of one core\n",
                    name.c_str(), 100.0 * seconds / wall / processes);
    }
    double runtime_wakes = 0.0;
    for (const auto& [name, count] : wakes) {
        std::printf("voice-call wake-ups, thread %s (mean per process): %.0f per s\n", name.c_str(),
                    count / wall / processes);
        std::printf("voice-call wake-ups from a wait, thread %s (mean per process): %.0f per s\n",
                    name.c_str(), sleeps[name] / wall / processes);
        if (name == "tavro-runtime" || name == "tavro-media") runtime_wakes += count;
    }
    std::printf("voice-call wake-ups, runtime threads (mean per process): %.0f per s\n",
                runtime_wakes / wall / processes);
    const double mean = sum / static_cast<double>(percent.size());
    std::printf("signal work of one person, Opus encode: %.2f %% of one core\n", signal->encode);
    std::printf("signal work of one person, voice processing: %.2f %% of one core\n",
                signal->processing);
    std::printf("signal work of one person, %d decoders: %.2f %% of one core\n", kPeople - 1,
                signal->decode);
    std::printf("signal work of one person: %.2f %% of one core\n", signal->total());
    std::printf("voice-call CPU over its signal work: %.2f times\n", mean / signal->total());
    std::printf("voice-call CPU, goal: 1.6 times the signal work\n");
    std::printf("voice-call wake-ups, goal: capture under 100 per s, runtime under 300 per s\n");
    return 0;
}

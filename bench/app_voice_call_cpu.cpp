// Process CPU of the headless voice-call driver in a three-person call on the loopback voice
// service: three voice-call processes (next to this benchmark in build/bin) talk at once from
// WAV files; each one's user and system time (/proc/<pid>/stat) is read over a steady window
// once all are connected, and split by thread name (/proc/<pid>/task).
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

#include "sylde_loopback_service.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPeople = 3;
constexpr std::uint32_t kRate = 48000;

// A talker at its own pitch: a voiced harmonic series with a wandering pitch and syllable-rate
// amplitude modulation, as 16-bit mono PCM.
void write_voice_wav(const fs::path& path, double seconds, int talker) {
    const auto n = static_cast<std::size_t>(seconds * kRate);
    std::vector<std::int16_t> pcm(n);
    double phase = 0.0;
    const double base = 110.0 + 45.0 * talker;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        phase += 2 * std::numbers::pi * base *
                 (1.0 + 0.1 * std::sin(2 * std::numbers::pi * 0.7 * t)) / kRate;
        double v = 0.0;
        for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
        const double env = std::max(0.0, std::sin(2 * std::numbers::pi * 4.0 * t + talker));
        pcm[i] = static_cast<std::int16_t>(std::lround(0.1 * env * v * 32767.0));
    }
    std::ofstream out(path, std::ios::binary);
    auto put = [&](std::uint32_t v, int bytes) {
        for (int b = 0; b < bytes; ++b) out.put(static_cast<char>((v >> (8 * b)) & 0xFF));
    };
    const auto data = static_cast<std::uint32_t>(n * 2);
    out.write("RIFF", 4);
    put(36 + data, 4);
    out.write("WAVEfmt ", 8);
    put(16, 4);
    put(1, 2);  // PCM
    put(1, 2);  // mono
    put(kRate, 4);
    put(kRate * 2, 4);
    put(2, 2);
    put(16, 2);
    out.write("data", 4);
    put(data, 4);
    out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(data));
}

struct Times {
    std::string name;
    double seconds = 0.0;  // user plus system time so far
};

// What a /proc/.../stat file says of a process or a thread.
std::optional<Times> read_stat(const fs::path& path) {
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0.0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
    if (!fields) return std::nullopt;
    return Times{stat.substr(open + 1, close - open - 1),
                 ticks / static_cast<double>(sysconf(_SC_CLK_TCK))};
}

// The process's times, and each thread's by thread id.
struct ProcessTimes {
    std::optional<Times> total;
    std::map<std::string, Times> threads;
};

ProcessTimes read_process(pid_t pid) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    ProcessTimes out{read_stat(proc / "stat"), {}};
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec))
        if (auto t = read_stat(task.path() / "stat"))
            out.threads.emplace(task.path().filename().string(), std::move(*t));
    return out;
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
    std::vector<std::unique_ptr<rilk::testing::Child>> calls;
    for (int p = 0; p < kPeople; ++p) {
        const fs::path wav = dir / ("talker-" + std::to_string(p) + ".wav");
        write_voice_wav(wav, talk, p);
        calls.push_back(std::make_unique<rilk::testing::Child>(
            std::vector<std::string>{tool.string(), "--gateway", service.url, "--token",
                                     "person-" + std::to_string(p), "--room", room, "--input-wav",
                                     wav.string(), "--leave-after",
                                     std::to_string(static_cast<int>(talk))},
            10000ms));
    }
    for (auto& call : calls) {
        if (!call->wait_for("\"connected\"", 30s)) {
            std::fprintf(stderr, "a voice-call did not connect:\n%s\n", call->text().c_str());
            fs::remove_all(dir);
            return 1;
        }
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

    std::vector<ProcessTimes> before;
    for (auto& call : calls) before.push_back(read_process(call->pid()));
    const auto start = Clock::now();
    wait(std::chrono::duration<double>(window));
    std::vector<double> percent;
    std::map<std::string, double> by_thread;  // seconds over the window, all processes
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto after = read_process(calls[i]->pid());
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
    fs::remove_all(dir);

    std::sort(percent.begin(), percent.end());
    double sum = 0.0;
    for (double p : percent) sum += p;
    std::printf("voice-call CPU in a %d-person call, mean over %.0f s: %.2f %% of one core\n",
                kPeople, wall, sum / static_cast<double>(percent.size()));
    std::printf("voice-call CPU in a %d-person call, highest: %.2f %% of one core\n", kPeople,
                percent.back());
    std::printf("voice-call CPU in a %d-person call, lowest: %.2f %% of one core\n", kPeople,
                percent.front());
    for (const auto& [name, seconds] : by_thread) {
        std::printf("voice-call CPU, thread %s (mean per process): %.2f %% of one core\n",
                    name.c_str(), 100.0 * seconds / wall / static_cast<double>(calls_made));
    }
    std::printf("voice-call CPU, goal: 3 %% of one core\n");
    return 0;
}

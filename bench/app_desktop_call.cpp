// The program as a person runs it in a three-person call: tavro-desktop (next to this
// benchmark in build/bin) with the stand-in UI, on the loopback voice service with two
// headless voice-call participants. Run it under `xvfb-run -a dbus-run-session` when there is
// no display. The page's join form is filled in with xdotool as a person would type it. The
// program's sound devices are ALSA file devices on FIFOs that this benchmark feeds and drains
// in real time (a talker on the microphone). Printed: CPU per process and per thread of the
// program and its web processes, idle (page loaded) and in the call, and their PSS.
//
//   bench-app_desktop_call [WINDOW_SECONDS]   (default 8)

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_proc_stats.hpp"
#include "app_talkers.hpp"
#include "sylde_loopback_service.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kRate = 48000;
const std::string kRoom = "00000000-0000-4000-8000-000000003100";

// The microphone and the speaker in real time: every 20 ms 20 ms of a talker go into the
// microphone FIFO and 20 ms are taken out of the speaker FIFO (S16, 48000 Hz; the ALSA
// configuration fixes the formats).
class Devices {
  public:
    explicit Devices(const fs::path& dir)
        : mic_path_(dir / "mic.fifo"), spk_path_(dir / "spk.fifo") {
        ::mkfifo(mic_path_.c_str(), 0600);
        ::mkfifo(spk_path_.c_str(), 0600);
        // Read-write ends keep the FIFOs open whenever the program opens its devices.
        mic_ = ::open(mic_path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        spk_ = ::open(spk_path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ::fcntl(mic_, F_SETPIPE_SZ, 4096);
        ::fcntl(spk_, F_SETPIPE_SZ, 4096);
        thread_ = std::thread([this] { run(); });
    }
    ~Devices() {
        stop_ = true;
        thread_.join();
        ::close(mic_);
        ::close(spk_);
    }
    const fs::path& mic() const { return mic_path_; }
    const fs::path& speaker() const { return spk_path_; }

  private:
    void run() {
        constexpr std::size_t kBlock = kRate / 50;
        std::vector<std::int16_t> block(kBlock);
        std::vector<char> sink(4 * kBlock);
        std::size_t at = 0;
        double phase = 0.0;
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (!stop_) {
            for (auto& s : block) s = bench::talker_sample(at++, 0, phase);
            (void)!::write(mic_, block.data(), block.size() * sizeof(std::int16_t));
            (void)!::read(spk_, sink.data(), sink.size());
            next.tv_nsec += 20'000'000;
            if (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    }

    fs::path mic_path_, spk_path_;
    int mic_ = -1, spk_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void write_asoundrc(const fs::path& path, const Devices& d) {
    std::ofstream rc(path);
    rc << "pcm.tavro_bench_mic_file {\n type file\n slave.pcm null\n file \"/dev/null\"\n"
       << " infile \"" << d.mic().string() << "\"\n format raw\n}\n"
       << "pcm.tavro_bench_spk_file {\n type file\n slave.pcm null\n file \""
       << d.speaker().string() << "\"\n format raw\n}\n"
       << "pcm.tavro_bench_mic {\n type plug\n slave { pcm tavro_bench_mic_file format S16_LE "
          "rate 48000 channels 1 }\n}\n"
       << "pcm.tavro_bench_spk {\n type plug\n slave { pcm tavro_bench_spk_file format S16_LE "
          "rate 48000 channels 2 }\n}\n"
       << "pcm.!default {\n type asym\n playback.pcm tavro_bench_spk\n capture.pcm "
          "tavro_bench_mic\n}\n";
}

// The program's processes: itself and the web processes it started.
std::vector<pid_t> family(pid_t root) {
    std::vector<pid_t> out{root};
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid == root) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// Proportional set size in KiB (smaps_rollup).
double pss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("Pss:")) return std::atof(line.c_str() + 4);
    }
    return 0.0;
}

struct Window {
    std::map<std::string, double> process;  // % of one core, by process name
    std::map<std::string, double> threads;  // "process/thread" → % of one core
    std::map<std::string, double> pss;      // MiB by process name
    double total_pss = 0.0;
    double total_cpu = 0.0;
};

// CPU over `seconds` of the program's processes, while `keep` runs.
template <typename Keep>
Window measure(pid_t root, double seconds, Keep keep) {
    std::map<pid_t, bench::ProcessTimes> before;
    for (pid_t p : family(root)) before[p] = bench::read_process(p);
    const auto start = Clock::now();
    keep(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    Window w;
    for (pid_t p : family(root)) {
        const auto after = bench::read_process(p);
        if (!after.total) continue;
        const auto then = before.find(p);
        const bool known = then != before.end() && then->second.total;
        const double cpu =
            100.0 * (after.total->seconds - (known ? then->second.total->seconds : 0.0)) / wall;
        const std::string& pname = after.total->name;
        w.process[pname] += cpu;
        w.total_cpu += cpu;
        for (const auto& [tid, t] : after.threads) {
            double was = 0.0;
            if (known)
                if (auto it = then->second.threads.find(tid); it != then->second.threads.end())
                    was = it->second.seconds;
            w.threads[pname + "/" + t.name] += 100.0 * (t.seconds - was) / wall;
        }
        const double mib = pss_kib(p) / 1024.0;
        w.pss[pname] += mib;
        w.total_pss += mib;
    }
    return w;
}

void print(const char* phase, const Window& w) {
    for (const auto& [name, cpu] : w.process)
        std::printf("tavro-desktop %s, process %s CPU: %.2f %% of one core\n", phase, name.c_str(),
                    cpu);
    std::printf("tavro-desktop %s, all processes CPU: %.2f %% of one core\n", phase, w.total_cpu);
    for (const auto& [name, cpu] : w.threads)
        if (cpu >= 0.05)
            std::printf("tavro-desktop %s, thread %s CPU: %.2f %% of one core\n", phase,
                        name.c_str(), cpu);
    for (const auto& [name, mib] : w.pss)
        std::printf("tavro-desktop %s, process %s PSS: %.1f MiB\n", phase, name.c_str(), mib);
    std::printf("tavro-desktop %s, all processes PSS: %.1f MiB\n", phase, w.total_pss);
}

bool run_quiet(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// The distinct people whose producers a voice-call has heard of.
std::size_t producers_heard(rilk::testing::Child& call) {
    std::set<std::string> users;
    for (const auto& l : call.lines()) {
        if (l.find("voice://participant-producer") == std::string::npos) continue;
        auto j = nlohmann::json::parse(l, nullptr, false);
        if (j.is_object() && j.contains("payload") && j["payload"].is_object())
            users.insert(j["payload"].value("userId", ""));
    }
    return users.size();
}

}  // namespace

int main(int argc, char** argv) {
    const double window = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 8.0;
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    const fs::path program = bin / "tavro-desktop";
    const fs::path tool = bin / "voice-call";
    if (!fs::exists(program) || !fs::exists(tool)) {
        std::fprintf(stderr, "%s and %s must be built\n", program.c_str(), tool.c_str());
        return 1;
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "no display: run under xvfb-run -a dbus-run-session\n");
        return 1;
    }
    const fs::path dir =
        fs::temp_directory_path() / ("bench-desktop-call-" + std::to_string(getpid()));
    fs::create_directories(dir);
    Devices devices(dir);
    write_asoundrc(dir / "asoundrc", devices);

    bench::LoopbackService service;
    const double talk = 2 * window + 60.0;
    bench::Talkers calls = bench::start_talkers(tool, service.url, kRoom, dir, 1, 2, talk);
    if (calls.empty()) return 1;

    // The program in a home of its own, its devices on the FIFOs.
    for (const char* sub : {"home", "data", "config", "cache", "runtime"})
        fs::create_directories(dir / sub);
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    setenv("TAVRO_ALLOW_MULTI", "1", 1);
    const std::string alsa = "/usr/share/alsa/alsa.conf:" + (dir / "asoundrc").string();
    setenv("ALSA_CONFIG_PATH", alsa.c_str(), 1);
    auto desktop =
        std::make_unique<rilk::testing::Child>(std::vector<std::string>{program.string()}, 5000ms);

    auto keep = [&](std::chrono::duration<double> d) {
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
        while (Clock::now() < end) {
            for (auto& call : calls) (void)call->lines();
            (void)desktop->pump();
            std::this_thread::sleep_for(100ms);
        }
    };
    auto fail = [&](const char* what) {
        std::fprintf(stderr, "%s\n--- tavro-desktop:\n%s\n", what, desktop->pump().c_str());
        kill(desktop->pid(), SIGTERM);
        return 1;
    };

    // The window is there and the page has loaded (its web process runs).
    const std::string find = "xdotool search --sync --onlyvisible --pid " +
                             std::to_string(desktop->pid()) + " 2>/dev/null | head -n 1";
    std::string wid;
    for (const auto end = Clock::now() + 30s; wid.empty() && Clock::now() < end;) {
        if (FILE* f = popen(("timeout 5 " + find).c_str(), "r")) {
            char buf[64] = {};
            if (fgets(buf, sizeof buf, f)) wid = buf;
            pclose(f);
        }
        while (!wid.empty() && (wid.back() == '\n' || wid.back() == ' ')) wid.pop_back();
        keep(200ms);
    }
    if (wid.empty()) return fail("the program's window did not appear");
    // Let start-up settle, then the idle figures.
    keep(5s);
    const Window idle = measure(desktop->pid(), window, keep);

    // Join as a person would: the first field of the page is the gateway.
    const std::string x = "xdotool ";
    if (!run_quiet(x + "windowfocus --sync " + wid) ||
        !run_quiet(x + "key --window " + wid + " Tab") ||
        !run_quiet(x + "type --window " + wid + " --delay 5 '" + service.url + "'") ||
        !run_quiet(x + "key --window " + wid + " Tab") ||
        !run_quiet(x + "type --window " + wid + " --delay 5 person-0") ||
        !run_quiet(x + "key --window " + wid + " Tab") ||
        !run_quiet(x + "type --window " + wid + " --delay 5 " + kRoom) ||
        !run_quiet(x + "key --window " + wid + " Return"))
        return fail("xdotool failed");
    bool joined = false;
    for (const auto end = Clock::now() + 40s; !joined && Clock::now() < end; keep(200ms)) {
        joined = true;
        for (auto& call : calls) joined = joined && producers_heard(*call) >= 2;
    }
    if (!joined) return fail("the program did not join the call (the others never heard it)");
    keep(3s);  // every one hears every one
    const Window in_call = measure(desktop->pid(), window, keep);

    print("idle", idle);
    print("in a call", in_call);
    double web = 0.0;
    for (const auto& [name, cpu] : in_call.process)
        if (name.starts_with("WebKitWebProces")) web += cpu;
    std::printf("tavro-desktop in a call, web process CPU: %.2f %% of one core\n", web);
    std::printf(
        "tavro-desktop, goal: web process under 5 %% of one core in a call, all "
        "processes' PSS under 320 MiB\n");

    kill(desktop->pid(), SIGTERM);
    desktop.reset();
    calls.clear();
    fs::remove_all(dir);
    return 0;
}

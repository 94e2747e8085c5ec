// A flood of single-instance hand-overs: tavro-desktop (next to this benchmark in build/bin)
// under a virtual display and a session bus of its own (the benchmark runs itself under
// `xvfb-run -a dbus-run-session`), in a home of its own; once its page is up, this process
// sends 10,000 hand-overs of 2 KB links at once over one bus connection. Meanwhile a second
// connection sends a hand-over without a link every 20 ms and times its answer: the program
// answers a hand-over on its main thread, so the answer waits for whatever holds that thread.
// Printed: how long the flood took to be answered, the main thread's CPU time over it, the
// worst and the summed wait of the second connection's hand-overs, and the log's size.
//
//   bench-app_deep_link_flood [HAND-OVERS]   (default 10000: 20000 can take over 30 s)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_proc_stats.hpp"
#include "base/testing/temp_dir.hpp"
#include "platform/dbus/dbus.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Measures how the desktop program copes with a burst of D-Bus hand-overs. main first restarts the
// benchmark under a private display and bus, then gives the program an empty home and calls
// measure. That starts the program, waits for its page, lets a Prober collect quiet answers, and
// sends the flood on one connection while the Prober keeps timing answers on another. The probes
// are then sorted by time against the flood's first send and last answer, and the log is read for
// what arrived.
constexpr const char* kBusName = "com.tavro.desktop.SingleInstance";
constexpr const char* kObjectPath = "/com/tavro/desktop/SingleInstance";
// Counts only the run of letters. With the prefix, the slash and the index, a link of the default
// run is 2015 to 2018 bytes.
constexpr std::size_t kLinkBytes = 2000;
constexpr auto kProbeSpacing = 20ms;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A file that does not exist yet gives an empty string, so wait_for_log can poll before the log is
// created.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::size_t count_lines_with(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    std::istringstream in(text);
    // Adds at most one per line, however often the text occurs in it.
    for (std::string l; std::getline(in, l);) n += l.find(what) != std::string::npos;
    return n;
}

namespace dbus = tavro::platform::dbus;

// Packs the arguments as an array of strings, followed by a fixed "/" as the second argument. The
// flood and the Prober both use it, so their calls differ only in the link.
dbus::Call handover(const std::vector<std::string>& args) {
    dbus::Array list{"s", {}};
    for (const auto& a : args) list.items.push_back(dbus::Value{a});
    return dbus::Call{kBusName,
                      kObjectPath,
                      kBusName,
                      "Handover",
                      {dbus::Value{std::move(list)}, dbus::Value{std::string("/")}},
                      ""};
}

// A bus connection of its own (not the process's shared one).
std::shared_ptr<dbus::Connection> connect_session() {
    // Inside the restarted benchmark this address is the private bus set up by dbus-run-session.
    // Each call opens a new connection; null means the reason has been printed.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) {
        std::fprintf(stderr, "no session bus\n");
        return nullptr;
    }
    auto conn = dbus::Connection::open(address);
    if (!conn) {
        std::fprintf(stderr, "could not connect to the session bus: %s\n",
                     conn.error().text().c_str());
        return nullptr;
    }
    return *conn;
}

// The link-less hand-overs of the second connection: when each was sent and how long its
// answer took.
struct Probe {
    Clock::time_point sent;
    Clock::duration wait;
};

// Sends one hand-over at a time from its own thread and records each answer time. The mutex guards
// the list; the two flags are atomic. After a failed call the thread ends and failed() stays true,
// which callers waiting for more probes must check.
class Prober {
  public:
    explicit Prober(std::shared_ptr<dbus::Connection> conn)
        : conn_(std::move(conn)), thread_([this] { run(); }) {}
    ~Prober() { stop(); }

    void stop() {
        stopping_ = true;
        // A second stop, such as the destructor's after an explicit one, finds nothing to join.
        // The join waits for a hand-over in progress, because the flag is read only between calls.
        if (thread_.joinable()) thread_.join();
    }
    std::vector<Probe> probes() {
        // The caller gets a copy and can walk it while the thread goes on adding.
        std::lock_guard lock(mutex_);
        return probes_;
    }
    bool failed() const { return failed_; }

  private:
    void run() {
        auto runtime = dbus::Runtime::create();
        if (!runtime) {
            failed_ = true;
            return;
        }
        const dbus::Call call = handover({"tavro-desktop"});
        auto next = Clock::now();
        while (!stopping_) {
            const auto sent = Clock::now();
            if (auto r = conn_->call_sync(**runtime, call); !r) {
                std::fprintf(stderr, "hand-over failed: %s\n", r.error().text().c_str());
                failed_ = true;
                return;
            }
            {
                std::lock_guard lock(mutex_);
                probes_.push_back({sent, Clock::now() - sent});
            }
            // A late answer causes no catch-up burst. An answer after 3 ms puts the next send at
            // 20 ms; one after 300 ms puts it at 300 ms, so the next send follows at once.
            next = std::max(next + kProbeSpacing, Clock::now());
            std::this_thread::sleep_until(next);
        }
    }

    std::shared_ptr<dbus::Connection> conn_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::vector<Probe> probes_;
    // Declared last so that it is initialised last: run() uses the other members as soon as the
    // thread starts.
    std::thread thread_;
};

// The flood: every hand-over sent at once, then their answers awaited.
struct Flood {
    std::size_t answered = 0;
    std::size_t refused = 0;
    Clock::time_point first_sent, last_answer;
};

std::optional<Flood> send_flood(dbus::Connection& conn, std::size_t count) {
    auto runtime = dbus::Runtime::create();
    if (!runtime) return std::nullopt;
    Flood flood;
    flood.first_sent = Clock::now();
    const std::string room = "tavro://room/" + std::string(kLinkBytes, 'a') + "/";
    for (std::size_t i = 0; i < count; ++i) {
        // Queues the call without waiting. The callback holds a reference to flood, which stays
        // valid because run_until returns only once every call has been counted.
        conn.call(handover({"tavro-desktop", room + std::to_string(i)}),
                  [&flood](std::expected<dbus::Reply, dbus::Error> r) {
                      if (!r) {
                          // Only the first refusal is printed, so a failing flood does not fill
                          // the terminal.
                          if (flood.refused == 0)
                              std::fprintf(stderr, "a hand-over failed: %s\n",
                                           r.error().text().c_str());
                          ++flood.refused;
                      }
                      // A refusal counts as answered too; otherwise run_until would wait for it
                      // for ever.
                      ++flood.answered;
                      flood.last_answer = Clock::now();
                  });
    }
    (*runtime)->run_until([&] { return flood.answered == count; });
    return flood;
}

// Owns the started process and ends it on every way out of measure. It sends SIGTERM, allows 100
// waits of 50 ms, about 5 s, and then kills and reaps it.
struct Program {
    pid_t pid = -1;
    bool ended = false;
    ~Program() {
        // The test on pid matters because kill with -1 would signal every process the user may
        // signal.
        if (pid <= 0 || !running()) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (!running()) return;
            std::this_thread::sleep_for(50ms);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    bool running() {
        // waitpid reaps the child when it has ended. ended remembers this, since the system may
        // then give the same pid to another process.
        if (!ended) ended = waitpid(pid, nullptr, WNOHANG) == pid;
        return !ended;
    }
};

bool wait_for_log(const fs::path& log, std::string_view what, Program& program,
                  std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    // Gives up early when the program ends, instead of waiting out the limit.
    while (Clock::now() < end && program.running()) {
        if (slurp(log).find(what) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// On Linux the main thread's id equals the process id, hence the same number twice in the path. An
// unreadable entry counts as 0.
double main_thread_cpu(pid_t pid) {
    const auto t = bench::read_stat(fs::path("/proc") / std::to_string(pid) / "task" /
                                    std::to_string(pid) / "stat");
    return t ? t->seconds : 0.0;
}

// Starts the program in `home`, floods it with `count` hand-overs and prints the figures.
int measure(const fs::path& program_path, const fs::path& home, std::size_t count) {
    const fs::path log = home / ".local/share/com.tavro.desktop/tavro.log";
    Program program;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    // The program's error output goes to a file in its home, so it can be printed if the page
    // never comes up.
    posix_spawn_file_actions_addopen(&files, 2, (home / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string path = program_path.string();
    char* program_argv[] = {path.data(), nullptr};
    const int spawned =
        posix_spawn(&program.pid, path.c_str(), &files, nullptr, program_argv, environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
        std::fprintf(stderr, "could not start %s\n", path.c_str());
        return 1;
    }
    auto flood_conn = connect_session();
    auto probe_conn = connect_session();
    if (!flood_conn || !probe_conn) return 1;
    if (!wait_for_log(log, "ui ready in main", program, 120s)) {
        std::fprintf(stderr, "the page never came up:\n%s\n", slurp(home / "stderr").c_str());
        return 1;
    }

    // Quiet answers first, then the flood with the second connection's hand-overs beside it.
    Prober prober(probe_conn);
    while (prober.probes().size() < 25 && !prober.failed()) std::this_thread::sleep_for(20ms);
    // Read after the quiet probes, so start-up and the quiet phase are left out of the flood's CPU
    // figure. The probes sent during the flood are included.
    const double cpu_before = main_thread_cpu(program.pid);
    const auto sent = send_flood(*flood_conn, count);
    if (!sent) return 1;
    const Flood& flood = *sent;
    const double cpu_flood = main_thread_cpu(program.pid) - cpu_before;
    // One more answer after the flood's last one.
    const std::size_t after = prober.probes().size() + 1;
    while (prober.probes().size() <= after && !prober.failed()) std::this_thread::sleep_for(20ms);
    prober.stop();

    std::vector<double> quiet;
    double worst = 0, waited = 0;
    std::size_t during = 0;
    for (const Probe& p : prober.probes()) {
        const double ms = seconds(p.wait) * 1e3;
        // A probe answered before the flood began is quiet. One still open at that moment, or sent
        // up to the last answer, counts as during the flood. Later ones are in neither group.
        if (p.sent + p.wait < flood.first_sent) {
            quiet.push_back(ms);
        } else if (p.sent <= flood.last_answer) {
            worst = std::max(worst, ms);
            waited += ms;
            ++during;
        }
    }
    // Sorted for the median: of 25 values it is index 12, and of 26 it is index 13, the upper of
    // the middle two.
    std::sort(quiet.begin(), quiet.end());
    const std::string text = slurp(log);
    std::printf("hand-overs sent: %zu\n", count);
    std::printf("hand-overs refused: %zu\n", flood.refused);
    std::printf("quiet hand-over answer (median): %.2f ms\n",
                quiet.empty() ? 0.0 : quiet[quiet.size() / 2]);
    std::printf("flood answered in: %.2f s\n", seconds(flood.last_answer - flood.first_sent));
    std::printf("main thread CPU over the flood: %.2f s\n", cpu_flood);
    // Elapsed time shared over the calls, not the wait of one call: 2 s for 10000 gives 0.2 ms.
    std::printf("flood time per hand-over: %.3f ms\n",
                seconds(flood.last_answer - flood.first_sent) * 1e3 / static_cast<double>(count));
    std::printf("main thread CPU per hand-over: %.3f ms\n",
                cpu_flood * 1e3 / static_cast<double>(count));
    std::printf("second connection's hand-overs during the flood: %zu\n", during);
    std::printf("worst answer to the second connection during the flood: %.0f ms\n", worst);
    std::printf("summed wait of the second connection during the flood: %.2f s\n", waited / 1e3);
    std::printf("log size after the flood: %.1f KB\n", static_cast<double>(text.size()) / 1024.0);
    // Only the current log was read, so after a roll-over the size and the line counts leave out
    // what moved to the .1 file.
    std::printf("log rolled over: %d\n", fs::exists(log.string() + ".1") ? 1 : 0);
    std::printf("'deep link arrived' lines: %zu\n", count_lines_with(text, "deep link arrived"));
    std::printf("'event deep-link' lines (the page): %zu\n",
                count_lines_with(text, "event deep-link"));
    const bool alive = program.running();
    std::printf("program still running: %d\n", alive ? 1 : 0);
    // Success needs a program that is still running, no failed probe and no refused hand-over. The
    // timings do not affect the exit status.
    return alive && !prober.failed() && flood.refused == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A display and a session bus of our own, so that no other instance owns the name.
    if (argc < 2 || std::string_view(argv[1]) != "--inner") {
        std::vector<char*> args = {const_cast<char*>("xvfb-run"),
                                   const_cast<char*>("-a"),
                                   const_cast<char*>("dbus-run-session"),
                                   const_cast<char*>("--"),
                                   argv[0],
                                   const_cast<char*>("--inner")};
        // The count moves behind --inner, so the restarted process finds it in argv[2].
        if (argc > 1) args.push_back(argv[1]);
        args.push_back(nullptr);
        // Returns only on failure; otherwise this process becomes xvfb-run and main starts again
        // with --inner.
        execvp("xvfb-run", args.data());
        std::perror("xvfb-run");
        return 1;
    }
    const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10'000;
    const fs::path program_path =
        fs::read_symlink("/proc/self/exe").parent_path() / "tavro-desktop";
    if (!fs::exists(program_path)) {
        std::fprintf(stderr, "%s must be built\n", program_path.c_str());
        return 1;
    }
    const fs::path home = tavro::testing::make_temp_dir("tavro-bench-flood");
    // These settings must come before measure, because the program takes over the environment when
    // it is started. XDG_DATA_HOME is removed below so that the data directory falls back to
    // .local/share under HOME, where measure looks for the log.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "TAVRO_ALLOW_MULTI"})
        unsetenv(name);
    const int status = measure(program_path, home, count);
    // By now measure has returned and its Program has ended the process, so the home is no longer
    // in use by it.
    fs::remove_all(home);
    return status;
}

/*
 * Collects scheduler counters by walking a process's task folder in /proc, which has one entry per
 * thread, and parsing the small text files in each. thread_switches() builds on that list and adds
 * up the threads of one name. An unreadable file reads as empty text and a missing number as 0.
 */
#include "base/testing/thread_stats.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace tavro::testing {
namespace {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Blanks after the key are skipped first because from_chars does not accept leading white space.
// Without the key, or without digits after it, the result is 0.
std::uint64_t field(std::string_view text, std::string_view key) {
    const auto at = text.find(key);
    if (at == std::string_view::npos) return 0;
    auto rest = text.substr(at + key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::uint64_t v = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), v);
    return v;
}

}  // namespace

std::vector<ThreadStat> thread_stats(pid_t pid) {
    const std::filesystem::path task =
        pid == 0 ? std::filesystem::path("/proc/self/task")
                 : std::filesystem::path("/proc") / std::to_string(pid) / "task";
    std::vector<ThreadStat> out;
    std::error_code ec;
    // With the error code, a process that does not exist gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(task, ec)) {
        ThreadStat t;
        const std::string tid = entry.path().filename().string();
        std::from_chars(tid.data(), tid.data() + tid.size(), t.tid);
        std::string name = read_file(entry.path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        const std::string status = read_file(entry.path() / "status");
        if (status.empty()) continue;  // the thread ended meanwhile
        t.name = std::move(name);
        // The leading newline ties the key to the start of a line, so it cannot match inside the
        // nonvoluntary line.
        t.voluntary = field(status, "\nvoluntary_ctxt_switches:");
        t.involuntary = field(status, "\nnonvoluntary_ctxt_switches:");
        t.cpu_ns = field(read_file(entry.path() / "schedstat"), "");
        out.push_back(std::move(t));
    }
    return out;
}

// Threads that have ended no longer count, so the sum can fall between two calls.
std::uint64_t thread_switches(const std::string& name, pid_t pid) {
    std::uint64_t sum = 0;
    for (const auto& t : thread_stats(pid))
        if (t.name == name) sum += t.switches();
    return sum;
}

}  // namespace tavro::testing

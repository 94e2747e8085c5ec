#pragma once
// User plus system time of a process and of each of its threads, from /proc.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace bench {

struct Times {
    std::string name;
    double seconds = 0.0;  // user plus system time so far
};

// What a /proc/.../stat file says of a process or a thread.
inline std::optional<Times> read_stat(const std::filesystem::path& path) {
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

inline ProcessTimes read_process(pid_t pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    ProcessTimes out{read_stat(proc / "stat"), {}};
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec))
        if (auto t = read_stat(task.path() / "stat"))
            out.threads.emplace(task.path().filename().string(), std::move(*t));
    return out;
}

}  // namespace bench

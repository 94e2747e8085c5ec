#pragma once
// Per-thread scheduler figures of a process, read from /proc: context switches (each one
// a wake-up of the thread, or a preemption) and time on a processor.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavro::testing {

struct ThreadStat {
    pid_t tid = 0;
    std::string name;             // the kernel name (at most 15 bytes)
    std::uint64_t voluntary = 0;  // switches because the thread slept
    std::uint64_t involuntary = 0;
    std::uint64_t cpu_ns = 0;  // time on a processor
    std::uint64_t switches() const { return voluntary + involuntary; }
};

// The threads of the process (0: this one) that can be read now.
std::vector<ThreadStat> thread_stats(pid_t pid = 0);

// The sum of the context switches of the process's threads named `name`.
std::uint64_t thread_switches(const std::string& name, pid_t pid = 0);

}  // namespace tavro::testing

#pragma once
// The process-wide time anchor relating the monotonic clock to wall-clock time.

#include <chrono>
#include <cstdint>
#include <utility>

namespace rilk {

using Instant = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// A duration in seconds.
inline double secs(Duration d) {
    return std::chrono::duration<double>(d).count();
}

// (monotonic instant, wall-clock time), computed once, about an hour before first use.
std::pair<Instant, SystemTime> beginning_of_time();
// A time long past: the monotonic instant of the beginning of time.
Instant already_happened();
// A time that never comes (about 100 years after first use).
Instant not_happening();

SystemTime instant_to_system_time(Instant t);
Duration instant_to_unix_duration(Instant t);
Instant unix_duration_to_instant(Duration d);
// NTP timestamp (32.32 since 1900) to wall-clock time; before 1970 gives the epoch.
SystemTime ntp_to_system_time(std::uint64_t ntp);
// Wall-clock time to NTP timestamp, saturating; before 1970 gives 0.
std::uint64_t system_time_to_ntp(SystemTime t);

}  // namespace rilk

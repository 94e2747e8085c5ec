/*
 * Converts between monotonic instants, wall-clock time and NTP timestamps. The instant conversions
 * share one anchor pair, fixed on first use, and add or subtract the distance from it, so later
 * wall-clock adjustments don't affect them. Times before the anchor collapse onto it in both
 * directions. The NTP functions work from the Unix epoch and don't touch the anchor.
 */
#include "rilk/core/time_tricks.hpp"

#include <cmath>
#include <optional>

#include "rilk/core/fatal.hpp"

namespace rilk {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

std::int64_t checked_add(std::int64_t a, std::int64_t b, const char* message) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) fatal(message);
    return r;
}

std::pair<Instant, SystemTime> compute_beginning() {
    const Instant m1 = std::chrono::steady_clock::now();
    const SystemTime w = std::chrono::system_clock::now();
    std::optional<Instant> instant0;
    // Takes the largest step back, from an hour down to one second, that the signed count can
    // hold. The result may be negative: a clock reading 5 s gives -3595 s.
    for (std::int64_t s = 3600; s >= 1; --s) {
        std::int64_t r;
        const std::int64_t ns = s * 1000000000;
        if (!__builtin_sub_overflow(m1.time_since_epoch().count(), ns, &r)) {
            instant0 = Instant(nanoseconds(r));
            break;
        }
    }
    if (!instant0) fatal("Failed to find a beginning of time instant");
    // The wall clock was read before this second monotonic reading, and the distance is measured
    // from here, so this instant maps exactly to that wall-clock value.
    const Instant m2 = std::chrono::steady_clock::now();
    nanoseconds elapsed = duration_cast<nanoseconds>(m2 - *instant0);
    if (elapsed.count() < 0) elapsed = nanoseconds(0);
    std::int64_t sys0;
    if (__builtin_sub_overflow(duration_cast<nanoseconds>(w.time_since_epoch()).count(),
                               elapsed.count(), &sys0)) {
        fatal("overflow when subtracting duration from `SystemTime`");
    }
    return {*instant0, SystemTime(duration_cast<SystemTime::duration>(nanoseconds(sys0)))};
}

}  // namespace

std::pair<Instant, SystemTime> beginning_of_time() {
    // A function-local static is initialised once even when threads race, so all callers see the
    // same pair.
    static const std::pair<Instant, SystemTime> anchor = compute_beginning();
    return anchor;
}

Instant already_happened() {
    return beginning_of_time().first;
}

Instant not_happening() {
    static const Instant never = [] {
        const Instant now = std::chrono::steady_clock::now();
        // 100 years of 365 days; about 3.15e18 ns, which fits in 64 bits but leaves limited room
        // for the clock's own count.
        const std::int64_t add = std::int64_t{3153600000} * 1000000000;
        return Instant(nanoseconds(checked_add(now.time_since_epoch().count(), add,
                                               "overflow when adding duration to instant")));
    }();
    return never;
}

SystemTime instant_to_system_time(Instant t) {
    const auto [instant0, system0] = beginning_of_time();
    std::int64_t since = duration_cast<nanoseconds>(t - instant0).count();
    // An instant before the anchor gives the anchor's wall-clock time rather than an earlier one.
    if (since < 0) since = 0;
    const std::int64_t r =
        checked_add(duration_cast<nanoseconds>(system0.time_since_epoch()).count(), since,
                    "overflow when adding duration to `SystemTime`");
    return SystemTime(duration_cast<SystemTime::duration>(nanoseconds(r)));
}

Duration instant_to_unix_duration(Instant t) {
    const SystemTime s = instant_to_system_time(t);
    const auto d = duration_cast<nanoseconds>(s.time_since_epoch());
    if (d.count() < 0) fatal("clock to go forwards from unix epoch");
    return d;
}

Instant unix_duration_to_instant(Duration d) {
    const auto [instant0, system0] = beginning_of_time();
    const auto b = duration_cast<nanoseconds>(system0.time_since_epoch());
    if (b.count() < 0) fatal("beginning of time to be after epoch");
    // Mirrors the clamp in instant_to_system_time, and keeps the difference below non-negative.
    if (d < b) return instant0;
    const std::int64_t r = checked_add(instant0.time_since_epoch().count(), (d - b).count(),
                                       "overflow when adding duration to instant");
    return Instant(nanoseconds(r));
}

SystemTime ntp_to_system_time(std::uint64_t ntp) {
    // 2208988800 is the seconds from 1900 to 1970, so 2208988801 in the upper half gives one
    // second after the epoch. A double has 53 significant bits, so present-day timestamps keep
    // only about half a microsecond of precision.
    const double secs = static_cast<double>(ntp) * (1.0 / 4294967296.0) - 2208988800.0;
    if (!(secs > 0.0)) return SystemTime{};
    const double ns = std::round(secs * 1e9);
    if (!(ns < 9.2e18)) fatal("overflow when adding duration to `SystemTime`");
    return SystemTime(
        duration_cast<SystemTime::duration>(nanoseconds(static_cast<std::int64_t>(ns))));
}

std::uint64_t system_time_to_ntp(SystemTime t) {
    const auto d = duration_cast<nanoseconds>(t.time_since_epoch());
    if (d.count() < 0) return 0;
    const std::int64_t secs = d.count() / 1000000000;
    const std::int64_t nanos = d.count() % 1000000000;
    const double v = (static_cast<double>(secs) + static_cast<double>(nanos) / 1e9 + 2208988800.0) *
                     4294967296.0;
    if (!(v > 0.0)) return 0;
    // The 32-bit seconds field runs out in 2036; later times saturate here, because casting a
    // double of 2^64 or more is undefined.
    if (v >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

}  // namespace rilk

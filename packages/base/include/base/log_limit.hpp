#pragma once
// Warnings that outside input can repeat at will go through a rate limit: each call site
// writes at most a burst of lines per interval and drops the rest; the first line it
// writes after dropping some is preceded by "… <n> similar lines suppressed".

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/log.hpp"

namespace tavro::log {

class RateLimit {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::size_t kBurst = 10;
    static constexpr std::chrono::seconds kInterval{10};

    // An empty clock reads the steady clock.
    explicit RateLimit(std::size_t burst = kBurst,
                       std::chrono::steady_clock::duration interval = kInterval, Clock clock = {});
    ~RateLimit();
    RateLimit(const RateLimit&) = delete;
    RateLimit& operator=(const RateLimit&) = delete;

    // Whether one more line may be written now. When it may, `dropped` is set to the
    // number of lines refused since the last admitted one.
    bool admit(std::uint64_t& dropped);

    // Forgets the lines admitted and dropped so far.
    void reset();

  private:
    std::mutex mutex_;
    std::size_t burst_;
    std::chrono::steady_clock::duration interval_;
    Clock clock_;
    bool started_ = false;
    std::chrono::steady_clock::time_point window_{};
    std::size_t used_ = 0;
    std::uint64_t dropped_ = 0;
};

// Resets every limit of the process: a test that counts warnings starts with fresh limits.
void reset_rate_limits();

// The text of the line that counts what a limit dropped.
std::string suppressed_line(std::uint64_t dropped);

template <typename... Args>
void write_limited(RateLimit& limit, Level level, std::string_view target, const char* file,
                   std::uint32_t line, fmt::format_string<Args...> format, Args&&... args) {
    if (!level_admitted(level)) return;
    std::uint64_t dropped = 0;
    if (!limit.admit(dropped)) return;
    if (dropped != 0) emit(level, target, suppressed_line(dropped), file, line);
    emit(level, target, fmt::format(format, std::forward<Args>(args)...), file, line);
}

}  // namespace tavro::log

// One limit per call site.
#define TAVRO_LOG_LIMITED(level, target, ...)                                                      \
    do {                                                                                           \
        static ::tavro::log::RateLimit tavro_call_site_limit_;                                     \
        ::tavro::log::write_limited(tavro_call_site_limit_, (level), (target), __FILE__, __LINE__, \
                                    __VA_ARGS__);                                                  \
    } while (0)
#define TAVRO_WARN_LIMITED(target, ...) \
    TAVRO_LOG_LIMITED(::tavro::log::Level::Warn, target, __VA_ARGS__)

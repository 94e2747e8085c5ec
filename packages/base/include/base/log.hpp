#pragma once
// The process-wide logging facade: records with a level, a target and a message.
// One logger is installed once; records before that are discarded. The maximum
// level is tested at each call site, so filtered records cost no formatting.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tavro::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Off (0) admits nothing; otherwise every level up to and including the filter.
enum class LevelFilter : std::uint8_t {
    Off = 0,
    Error = 1,
    Warn = 2,
    Info = 3,
    Debug = 4,
    Trace = 5
};

// Upper-case name: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    std::string_view module_path;
    std::string_view file;
    std::uint32_t line = 0;
};

class Logger {
  public:
    virtual ~Logger() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void log(const Record& record) = 0;
    virtual void flush() = 0;
};

// Installs the process logger; only the first call succeeds (later ones return false).
bool set_logger(std::unique_ptr<Logger> logger);
// The installed logger, or nullptr.
Logger* logger();

void set_max_level(LevelFilter filter);
inline std::atomic<std::uint8_t> g_max_level{0};
inline bool level_admitted(Level level) {
    return static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed);
}

// Hands a record to the installed logger (nothing when none is installed).
void emit(Level level, std::string_view target, std::string_view message,
          std::string_view file = {}, std::uint32_t line = 0);

template <typename... Args>
void write(Level level, std::string_view target, const char* file, std::uint32_t line,
           fmt::format_string<Args...> format, Args&&... args) {
    if (!level_admitted(level)) return;
    emit(level, target, fmt::format(format, std::forward<Args>(args)...), file, line);
}

}  // namespace tavro::log

#define TAVRO_LOG(level, target, ...) \
    ::tavro::log::write((level), (target), __FILE__, __LINE__, __VA_ARGS__)
#define TAVRO_ERROR(target, ...) TAVRO_LOG(::tavro::log::Level::Error, target, __VA_ARGS__)
#define TAVRO_WARN(target, ...) TAVRO_LOG(::tavro::log::Level::Warn, target, __VA_ARGS__)
#define TAVRO_INFO(target, ...) TAVRO_LOG(::tavro::log::Level::Info, target, __VA_ARGS__)
#define TAVRO_DEBUG(target, ...) TAVRO_LOG(::tavro::log::Level::Debug, target, __VA_ARGS__)
#define TAVRO_TRACE(target, ...) TAVRO_LOG(::tavro::log::Level::Trace, target, __VA_ARGS__)

/*
 * Hands log records to one process-wide logger, which runs on the thread that calls emit. The
 * logger is installed once and stays; records emitted before that are dropped.
 */
#include "base/log.hpp"

namespace tavro::log {
namespace {
std::atomic<Logger*> g_logger{nullptr};
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "INFO";
}

bool set_logger(std::unique_ptr<Logger> logger) {
    Logger* expected = nullptr;
    Logger* raw = logger.get();
    // The exchange succeeds only while the slot is null, so the first logger wins and a later one
    // is destroyed with its unique_ptr. A null logger returns true but leaves the slot open.
    if (!g_logger.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) return false;
    logger.release();  // lives until the process ends
    return true;
}

Logger* logger() {
    return g_logger.load(std::memory_order_acquire);
}

void set_max_level(LevelFilter filter) {
    g_max_level.store(static_cast<std::uint8_t>(filter), std::memory_order_relaxed);
}

void emit(Level level, std::string_view target, std::string_view message, std::string_view file,
          std::uint32_t line) {
    // The level is not compared with g_max_level here.
    Logger* l = logger();
    if (l == nullptr) return;
    Record record{level, target, message, target, file, line};
    l->log(record);
}

}  // namespace tavro::log

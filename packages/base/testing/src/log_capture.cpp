/*
 * Stores log records in a mutex-guarded list that tests read, search or empty. installed() creates
 * the logger once and hands it to the logging system, which then delivers records through log().
 * It has to run before other code installs a logger, or the process aborts.
 */
#include "base/testing/log_capture.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/log_limit.hpp"

namespace tavro::testing {

CapturingLogger& CapturingLogger::installed() {
    static CapturingLogger* instance = [] {
        auto owned = std::make_unique<CapturingLogger>();
        // Ownership moves to the logging system below, so this pointer is what later calls use to
        // reach the logger.
        auto* raw = owned.get();
        // Only the first logger of a process is kept: a capture installed after another one
        // would be freed here and never see a record.
        if (!log::set_logger(std::move(owned))) {
            std::fputs(
                "CapturingLogger: another logger is already installed; install the capture "
                "before anything sets up logging\n",
                stderr);
            std::abort();
        }
        log::set_max_level(log::LevelFilter::Debug);
        return raw;
    }();
    return *instance;
}

void CapturingLogger::log(const log::Record& record) {
    std::lock_guard lock(mutex_);
    lines_.push_back({record.level, std::string(record.target), std::string(record.message)});
}

std::vector<LoggedLine> CapturingLogger::take() {
    log::reset_rate_limits();
    std::lock_guard lock(mutex_);
    // Swapping in an empty list under the lock means that no record is lost or returned twice
    // between reading and clearing.
    return std::exchange(lines_, {});
}

std::vector<LoggedLine> CapturingLogger::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void CapturingLogger::clear() {
    log::reset_rate_limits();
    std::lock_guard lock(mutex_);
    lines_.clear();
}

std::vector<std::string> CapturingLogger::messages(std::string_view target) const {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
        if (line.target == target) out.push_back(line.message);
    }
    return out;
}

// An empty `needle` is found in every message, so it counts all lines of the level.
std::size_t CapturingLogger::count(log::Level level, std::string_view needle) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_)
        n += line.level == level && line.message.find(needle) != std::string::npos;
    return n;
}

}  // namespace tavro::testing

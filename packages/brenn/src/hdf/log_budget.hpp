#pragma once
// The parser's log lines are bounded per file load: within a LogBudgetScope (opening the
// image and opening an object each hold one; the outermost one on the thread counts, so a
// whole load can share one) at most kParseLogLines lines are written, and the end of the
// scope says in one line how many more there were.

#include <cstddef>
#include <cstdint>

#include "base/log.hpp"

namespace brenn::hdf {

inline constexpr std::size_t kParseLogLines = 40;

class LogBudgetScope {
  public:
    LogBudgetScope();
    ~LogBudgetScope();
    LogBudgetScope(const LogBudgetScope&) = delete;
    LogBudgetScope& operator=(const LogBudgetScope&) = delete;

  private:
    bool outermost_;
};

// Counts one line of the current load; false once the load's budget is spent.
bool parse_log_admits();

}  // namespace brenn::hdf

#define BRENN_HDF_LOG(level, target, ...)                                            \
    do {                                                                             \
        if (::tavro::log::level_admitted(level) && ::brenn::hdf::parse_log_admits()) \
            ::tavro::log::write((level), (target), __FILE__, __LINE__, __VA_ARGS__); \
    } while (0)
#define BRENN_HDF_ERROR(target, ...) BRENN_HDF_LOG(::tavro::log::Level::Error, target, __VA_ARGS__)
#define BRENN_HDF_WARN(target, ...) BRENN_HDF_LOG(::tavro::log::Level::Warn, target, __VA_ARGS__)
#define BRENN_HDF_INFO(target, ...) BRENN_HDF_LOG(::tavro::log::Level::Info, target, __VA_ARGS__)
#define BRENN_HDF_DEBUG(target, ...) BRENN_HDF_LOG(::tavro::log::Level::Debug, target, __VA_ARGS__)

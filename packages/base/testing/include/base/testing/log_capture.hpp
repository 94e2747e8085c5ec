#pragma once
// A logger for tests that keeps every record, so a test can check what was logged.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace tavro::testing {

struct LoggedLine {
    log::Level level;
    std::string target;
    std::string message;
};

class CapturingLogger final : public log::Logger {
  public:
    // The process-wide instance, installed (records up to debug) on first use.
    static CapturingLogger& installed();

    // The lines so far, which are then forgotten. Taking and clearing also reset every
    // rate limit of repeatable warnings, so that each stretch of a test counts afresh.
    std::vector<LoggedLine> take();
    std::vector<LoggedLine> lines() const;
    void clear();
    // The messages of one target, in order.
    std::vector<std::string> messages(std::string_view target) const;
    // Lines of the level whose message contains `needle`.
    std::size_t count(log::Level level, std::string_view needle) const;

    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& record) override;
    void flush() override {}

  private:
    mutable std::mutex mutex_;
    std::vector<LoggedLine> lines_;
};

}  // namespace tavro::testing

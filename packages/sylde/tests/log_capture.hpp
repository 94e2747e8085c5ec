#pragma once
// A logger for tests that keeps every record, so a test can check what was logged.

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace sylde::test {

struct LoggedLine {
    tavro::log::Level level;
    std::string target;
    std::string message;
};

class CapturingLogger final : public tavro::log::Logger {
  public:
    bool enabled(tavro::log::Level, std::string_view) const override { return true; }
    void log(const tavro::log::Record& record) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({record.level, std::string(record.target), std::string(record.message)});
    }
    void flush() override {}

    std::vector<LoggedLine> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

    // The process-wide instance, installed on first use.
    static CapturingLogger& installed() {
        static CapturingLogger* instance = [] {
            auto logger = std::make_unique<CapturingLogger>();
            auto* raw = logger.get();
            tavro::log::set_logger(std::move(logger));
            tavro::log::set_max_level(tavro::log::LevelFilter::Trace);
            return raw;
        }();
        return *instance;
    }

  private:
    std::mutex mutex_;
    std::vector<LoggedLine> lines_;
};

}  // namespace sylde::test

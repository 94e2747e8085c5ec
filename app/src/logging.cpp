// Interim application log until the log module is merged.
#include "tavro/logging.hpp"

#include <unistd.h>

#include <deque>
#include <memory>
#include <mutex>

#include <base/log.hpp>
#include <fmt/format.h>

namespace tavro::logging {

namespace {

// Guards g_recent alone; writes to the file use the logger's own mutex.
std::mutex g_recent_mutex;
std::deque<std::string> g_recent;

void push(std::string line) {
    std::lock_guard lock(g_recent_mutex);
    // Testing for equality is enough because lines are added only here, one at a time.
    if (g_recent.size() == 200) g_recent.pop_front();
    g_recent.push_back(std::move(line));
}

class FileLogger : public log::Logger {
public:
    // The descriptor is borrowed: this class does not close it.
    explicit FileLogger(int fd) : fd_(fd) {}
    bool enabled(log::Level level, std::string_view) const override { return level != log::Level::Trace; }
    void log(const log::Record& r) override {
        std::string line = fmt::format("[{:<5}] {}: {}\n", log::level_name(r.level), r.target, r.message);
        // Lines from the web UI are skipped because log_from_webview has already pushed them;
        // otherwise they would appear twice.
        if ((r.level == log::Level::Error || r.level == log::Level::Warn) && r.target != "webview") {
            push(fmt::format("{} {}: {}", r.level == log::Level::Error ? "error" : "warn", r.target, r.message));
        }
        // Held over the whole loop so that a line written in several parts is not mixed with
        // another.
        std::lock_guard lock(mutex_);
        std::string_view rest = line;
        while (!rest.empty()) {
            ssize_t n = ::write(fd_, rest.data(), rest.size());
            // An error or a zero result drops the rest of the line without a report.
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void flush() override {}

private:
    std::mutex mutex_;
    int fd_;
};

}  // namespace

bool install(int fd) {
    if (!log::set_logger(std::make_unique<FileLogger>(fd))) return false;
    log::set_max_level(log::LevelFilter::Debug);
    return true;
}

void log_from_webview(std::string_view level, std::string_view message) {
    push(fmt::format("{} {}", level, message));
    // Level names other than "warn" and "error" are logged as Info.
    log::Level l = level == "warn" ? log::Level::Warn : level == "error" ? log::Level::Error : log::Level::Info;
    TAVRO_LOG(l, "webview", "{}", message);
}

std::vector<std::string> recent_log_lines() {
    std::lock_guard lock(g_recent_mutex);
    return {g_recent.begin(), g_recent.end()};
}

}  // namespace tavro::logging

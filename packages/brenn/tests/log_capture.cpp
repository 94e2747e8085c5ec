/*
 * Copies log records into one process-wide list, guarded by a mutex since logging may happen on
 * several threads. A test calls start_log_capture first, which empties the list, and then reads
 * back copies.
 */
#include "log_capture.hpp"

#include <memory>
#include <mutex>

#include <base/log.hpp>

namespace brenn_test {

namespace {

std::mutex g_mutex;
std::vector<CapturedRecord> g_records;

class CaptureLogger final : public tavro::log::Logger {
  public:
    bool enabled(tavro::log::Level, std::string_view) const override { return true; }
    void log(const tavro::log::Record& record) override {
        std::lock_guard lock(g_mutex);
        // Builds owned strings, so an entry does not depend on the lifetime of the record.
        g_records.push_back(
            {record.level, std::string(record.target), std::string(record.message)});
    }
    void flush() override {}
};

}  // namespace

void start_log_capture() {
    // A static initialiser runs once, even with concurrent first callers, so later calls only
    // clear the list.
    static const bool installed = [] {
        tavro::log::set_logger(std::make_unique<CaptureLogger>());
        tavro::log::set_max_level(tavro::log::LevelFilter::Debug);
        return true;
    }();
    (void)installed;
    std::lock_guard lock(g_mutex);
    g_records.clear();
}

std::vector<CapturedRecord> captured_records() {
    std::lock_guard lock(g_mutex);
    return g_records;
}

std::vector<std::string> captured_messages(const std::string& target) {
    std::vector<std::string> out;
    for (const auto& record : captured_records()) {
        if (record.target == target) out.push_back(record.message);
    }
    return out;
}

}  // namespace brenn_test

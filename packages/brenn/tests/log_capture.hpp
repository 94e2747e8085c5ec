#pragma once
// Captures the log records of the process for the tests that check warnings.

#include <string>
#include <vector>

#include <base/log.hpp>

namespace brenn_test {

struct CapturedRecord {
    tavro::log::Level level;
    std::string target;
    std::string message;
};

// Installs the capturing logger on first use and forgets earlier records.
void start_log_capture();
std::vector<CapturedRecord> captured_records();
// The messages of one target.
std::vector<std::string> captured_messages(const std::string& target);

}  // namespace brenn_test

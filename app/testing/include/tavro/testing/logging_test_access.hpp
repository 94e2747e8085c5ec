#pragma once
// Test-only: the log buffer's and the file logger's locks poisoned as a failing holder would
// leave them.

#include "tavro/logging.hpp"

namespace tavro::logging {

struct LoggingTestAccess {
    static void poison(RecentLogLines& recent) { recent.entries_.poison_for_test(); }
    static void poison(FileLogger& logger) { logger.file_.poison_for_test(); }
};

}  // namespace tavro::logging

#pragma once
// What the audio threads report back, and the two callables that carry it. The call
// fills them in (it sends levels and failures on to the voice controller); the audio side
// only calls them. Neither may block.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace sylde {

struct LevelReport {
    std::int8_t dbov = -127;
    bool speaking = false;
};

struct CaptureReport {
    struct Level {
        LevelReport report;
    };
    struct Failed {
        std::string message;
    };
    std::variant<Level, Failed> report;
};

// The capture thread's reports: levels every fifth frame, and its failure.
using CaptureSink = std::function<void(CaptureReport)>;

// The playback side's failures.
using PlaybackFailureSink = std::function<void(std::string)>;

}  // namespace sylde

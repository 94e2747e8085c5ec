#pragma once
// What the audio threads report back, and the two shared callables that carry it to the
// voice controller. The callables are built from the controller's queues
// (sylde/controller/messages.hpp); the audio side only calls them.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace sylde {

class EventSender;
class ControllerHandle;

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

// Shared callable of the capture thread: levels become "selfLevel" events,
// failures become CaptureFailed commands. Never blocks, never fails.
class CaptureSink {
  public:
    static std::shared_ptr<CaptureSink> new_(EventSender events, ControllerHandle controller);
    CaptureSink(EventSender events, ControllerHandle controller);
    void call(CaptureReport report) const;
    void operator()(CaptureReport report) const { call(std::move(report)); }

  private:
    struct Queues;
    std::shared_ptr<const Queues> queues_;
};

// Shared callable of the playback side: failures become PlaybackFailed commands.
class PlaybackFailureSink {
  public:
    static std::shared_ptr<PlaybackFailureSink> new_(ControllerHandle controller);
    explicit PlaybackFailureSink(ControllerHandle controller);
    void call(std::string message) const;
    void operator()(std::string message) const { call(std::move(message)); }

  private:
    std::shared_ptr<const ControllerHandle> controller_;
};

}  // namespace sylde

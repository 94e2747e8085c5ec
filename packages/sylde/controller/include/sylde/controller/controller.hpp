#pragma once
// The voice controller: one task that alone owns the call state of the program. It takes
// commands one at a time, serves the call's signaling and media session events, routes
// received media to playback or to frame reassembly, and reports events.

#include <string>

#include "base/task.hpp"
#include "sylde/core/queues.hpp"

namespace sylde {

class Controller {
  public:
    Controller() = delete;

    // The task body; returns once every handle is gone. `user_agent` goes out with the
    // signaling connection, `own` is the handle the call's sinks report through.
    static tavro::Task<> run(std::string user_agent, CommandReceiver commands, EventSender events,
                             ControllerHandle own);
};

}  // namespace sylde

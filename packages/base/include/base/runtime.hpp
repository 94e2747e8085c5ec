#pragma once
// The process-wide async runtime (Boost.Asio underneath), created on first use:
// a multi-threaded executor for tasks and a blocking pool for work that blocks.
// Coroutine tasks and the io_context itself are in runtime_asio.hpp, which pulls in
// Asio; include that only where it is needed.

#include <cstddef>
#include <functional>

namespace tavro::runtime {

// Runs fn on one of the runtime's worker threads (on the media thread, from there).
void post(std::function<void()> fn);

// Runs fn on the media thread: the one runtime thread of a call's media path
// ("tavro-media"), apart from the workers shared with everything else.
void post_media(std::function<void()> fn);

// Runs fn on the blocking pool (threads are added on demand, idle ones retire).
void spawn_blocking(std::function<void()> fn);

// Number of worker threads of the executor.
std::size_t worker_count();

}  // namespace tavro::runtime

#pragma once
// Asio side of the runtime: the shared io_context and detached coroutine tasks.

#include <utility>  // Boost 1.74 awaitable.hpp needs std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/runtime.hpp"

namespace tavro {
namespace asio = boost::asio;
}

namespace tavro::runtime {

// The process-wide io_context; its worker threads start with the first call. On the
// media thread it is that thread's own io_context, so the tasks, timers and sockets
// that a task there creates stay on it.
asio::io_context& io_context();

// The media thread's io_context: one thread runs it; it starts with the first call.
asio::io_context& media_context();

// Starts a detached task; nothing waits for it. An exception or panic inside it ends
// only that task.
inline void spawn(asio::awaitable<void> task) {
    asio::co_spawn(io_context(), std::move(task), asio::detached);
}

// The same on the media thread.
inline void spawn_media(asio::awaitable<void> task) {
    asio::co_spawn(media_context(), std::move(task), asio::detached);
}

}  // namespace tavro::runtime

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

// The process-wide io_context; its worker threads start with the first call.
asio::io_context& io_context();

// Starts a detached task; nothing waits for it. An exception or panic inside it ends
// only that task.
inline void spawn(asio::awaitable<void> task) {
    asio::co_spawn(io_context(), std::move(task), asio::detached);
}

}  // namespace tavro::runtime

#pragma once
// Runs a client task on the shared runtime from a test's thread.

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <utility>  // Boost 1.74 awaitable.hpp needs std::exchange

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime_asio.hpp"
#include "platform/websocket/websocket.hpp"

namespace tavro::platform::websocket::test {

template <typename T>
Task<void> deliver(Task<T> task, std::shared_ptr<std::promise<T>> promise) {
    promise->set_value(co_await std::move(task));
}

// Starts the task on the runtime; the future gives its result.
template <typename T>
std::future<T> start(Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    asio::co_spawn(runtime::io_context(), deliver(std::move(task), promise), asio::detached);
    return result;
}

// Runs the task on the runtime and waits for its result.
template <typename T>
T run(Task<T> task) {
    auto result = start(std::move(task));
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "task did not finish";
        std::abort();
    }
    return result.get();
}

inline SteadyTime in(std::chrono::milliseconds d) {
    return std::chrono::steady_clock::now() + d;
}

}  // namespace tavro::platform::websocket::test

#pragma once
// Work that blocks (locks, files, the keyring) runs on the blocking pool; a coroutine
// awaits its result through a one-shot and holds no worker meanwhile:
//
//   auto job = on_blocking_pool<R>([...] { return ...; });
//   auto done = co_await finished(job);
//
// (The job is started outside the co_await expression: g++ 12 destroys temporaries
// of a co_await full-expression twice.)

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "base/channel.hpp"
#include "base/channel_async.hpp"
#include "base/panic.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"

namespace tavro {

template <typename R>
using BlockingJob = OneShotReceiver<std::expected<R, std::string>>;

// Runs fn on the blocking pool; its value comes through the one-shot, or the text of
// its throw or panic.
template <typename R, typename Fn>
BlockingJob<R> on_blocking_pool(Fn fn) {
    auto [tx, rx] = oneshot<std::expected<R, std::string>>();
    auto reply = std::make_shared<decltype(tx)>(std::move(tx));
    runtime::spawn_blocking([fn = std::move(fn), reply]() mutable {
        try {
            (void)reply->send(std::expected<R, std::string>(fn()));
        } catch (const PanicUnwind& p) {
            (void)reply->send(std::unexpected(p.info.description()));
        } catch (const std::exception& e) {
            (void)reply->send(std::unexpected(std::string(e.what())));
        }
    });
    return std::move(rx);
}

template <typename R>
Task<std::expected<R, std::string>> finished(BlockingJob<R>& job) {
    auto done = co_await async_recv(job);
    if (!done) co_return std::unexpected(std::string("the task was dropped"));
    co_return std::move(*done);
}

}  // namespace tavro

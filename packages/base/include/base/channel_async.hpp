#pragma once
// Awaiting queues and one-shots from coroutine tasks on the async runtime.

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/channel.hpp"
#include "base/select.hpp"
#include "base/task.hpp"

namespace tavro {

namespace detail {

// Queues fn on ex. Fired from a completion, from the registration itself (which ends as the
// awaiting coroutine suspends) or in a WakeOnThisWorker scope, it runs next on this worker;
// from anywhere else it goes to whichever worker is free. Off the runtime both are a post.
template <typename Ex, typename Fn>
void resume_on(const Ex& ex, Fn&& fn) {
    if (wake_on_this_worker)
        boost::asio::defer(ex, std::forward<Fn>(fn));
    else
        boost::asio::post(ex, std::forward<Fn>(fn));
}

// Completes once the source is ready, on the awaiting coroutine's executor.
template <typename Token>
auto async_ready(Readiness& source, Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [&source](auto handler) {
            using H = decltype(handler);
            auto h = std::make_shared<H>(std::move(handler));
            auto ex = boost::asio::get_associated_executor(*h);
            const WakeOnThisWorker registering;
            source.on_ready([h, ex] { resume_on(ex, [h] { (*h)(); }); });
        },
        token);
}

// Completes with the index of the first source that became ready. The sources are
// copied and the waiter resumes only after every callback is registered: a source
// that fires on another thread meanwhile cannot end the await (and free the sources)
// under the registering loop. Callbacks that fire after the first one do nothing.
template <typename Token>
auto async_any_ready(const std::vector<Readiness*>& sources, Token&& token) {
    return boost::asio::async_initiate<Token, void(std::size_t)>(
        [sources](auto handler) {
            using H = decltype(handler);
            using Ex = decltype(boost::asio::get_associated_executor(handler));
            struct Shared {
                explicit Shared(H h, Ex e) : handler(std::move(h)), ex(std::move(e)) {}
                std::mutex mutex;
                bool registering = true;
                std::optional<std::size_t> winner;
                H handler;
                Ex ex;

                static void resume(const std::shared_ptr<Shared>& self, std::size_t idx) {
                    resume_on(self->ex, [self, idx] { std::move(self->handler)(idx); });
                }
            };
            auto ex = boost::asio::get_associated_executor(handler);
            auto shared = std::make_shared<Shared>(std::move(handler), std::move(ex));
            const std::size_t n = sources.size();
            const std::size_t start = random_index(n);
            for (std::size_t i = 0; i < n; ++i) {
                std::size_t idx = (start + i) % n;
                sources[idx]->on_ready([shared, idx] {
                    {
                        std::lock_guard<std::mutex> lock(shared->mutex);
                        if (shared->winner) return;
                        shared->winner = idx;
                        if (shared->registering) return;
                    }
                    Shared::resume(shared, idx);
                });
                std::lock_guard<std::mutex> lock(shared->mutex);
                if (shared->winner) break;
            }
            std::size_t idx = 0;
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->registering = false;
                if (!shared->winner) return;
                idx = *shared->winner;
            }
            const WakeOnThisWorker registering;
            Shared::resume(shared, idx);
        },
        token);
}

}  // namespace detail

template <typename T>
boost::asio::awaitable<std::optional<T>> async_recv(Receiver<T>& rx) {
    for (;;) {
        if (auto v = rx.try_recv()) co_return v;
        if (rx.is_closed()) co_return std::nullopt;
        co_await detail::async_ready(rx, boost::asio::use_awaitable);
    }
}

template <typename T>
boost::asio::awaitable<std::optional<T>> async_recv(OneShotReceiver<T>& rx) {
    if (!rx.ready()) co_await detail::async_ready(rx, boost::asio::use_awaitable);
    co_return rx.try_recv();
}

// Awaits the first ready receiver (random start) and returns its index in argument
// order; take the value with try_recv().
template <typename... Rx>
boost::asio::awaitable<std::size_t> async_select(Rx&... receivers) {
    std::vector<detail::Readiness*> sources{static_cast<detail::Readiness*>(&receivers)...};
    if (auto idx = detail::first_ready(sources)) co_return *idx;
    co_return co_await detail::async_any_ready(sources, boost::asio::use_awaitable);
}

// The next value, or nullopt once the queue has ended, or TimedOut when the deadline
// passes with nothing queued. A queued value is given even when the deadline has passed.
template <typename T>
Task<std::expected<std::optional<T>, TimedOut>> async_recv_until(Receiver<T>& rx,
                                                                 SteadyTime deadline) {
    Deadline limit(deadline);
    for (;;) {
        if (std::optional<T> v = rx.try_recv()) co_return std::move(v);
        if (rx.is_closed()) co_return std::optional<T>();
        if (limit.ready()) co_return std::unexpected(TimedOut{});
        co_await async_select(rx, limit);
    }
}

}  // namespace tavro

#pragma once
// Awaiting queues and one-shots from coroutine tasks on the async runtime.

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/channel.hpp"
#include "base/select.hpp"

namespace tavro {

namespace detail {

// Completes once the source is ready, on the awaiting coroutine's executor.
template <typename Token>
auto async_ready(Readiness& source, Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [&source](auto handler) {
            using H = decltype(handler);
            auto h = std::make_shared<H>(std::move(handler));
            auto ex = boost::asio::get_associated_executor(*h);
            source.on_ready([h, ex] { boost::asio::post(ex, [h] { (*h)(); }); });
        },
        token);
}

// Completes with the index of the first source that became ready.
template <typename Token>
auto async_any_ready(const std::vector<Readiness*>& sources, Token&& token) {
    return boost::asio::async_initiate<Token, void(std::size_t)>(
        [&sources](auto handler) {
            using H = decltype(handler);
            struct Shared {
                std::atomic<bool> done{false};
                std::unique_ptr<H> handler;
            };
            auto shared = std::make_shared<Shared>();
            auto ex = boost::asio::get_associated_executor(handler);
            shared->handler = std::make_unique<H>(std::move(handler));
            const std::size_t n = sources.size();
            const std::size_t start = random_index(n);
            for (std::size_t i = 0; i < n; ++i) {
                std::size_t idx = (start + i) % n;
                sources[idx]->on_ready([shared, ex, idx] {
                    if (shared->done.exchange(true)) return;
                    boost::asio::post(ex, [shared, idx] { (*shared->handler)(idx); });
                });
                if (shared->done.load()) break;
            }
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

}  // namespace tavro

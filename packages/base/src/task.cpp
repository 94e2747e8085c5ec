#include "base/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/runtime_asio.hpp"

namespace tavro {

// The timer is armed by the first wait and cancelled when the last copy goes; its
// handler holds the state only weakly, so a pending timer never keeps it alive.
struct Deadline::State {
    explicit State(SteadyTime when) : at(when) {}
    ~State() {
        if (timer) timer->cancel();
    }

    const SteadyTime at;
    std::mutex mutex;
    std::function<void()> callback;
    std::optional<asio::steady_timer> timer;
};

Deadline::Deadline(SteadyTime at) : state_(std::make_shared<State>(at)) {}

SteadyTime Deadline::at() const {
    return state_->at;
}

bool Deadline::ready() {
    return std::chrono::steady_clock::now() >= state_->at;
}

void Deadline::on_ready(std::function<void()> callback) {
    std::shared_ptr<State> state = state_;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (std::chrono::steady_clock::now() < state->at) {
            state->callback = std::move(callback);
            if (!state->timer) {
                state->timer.emplace(runtime::io_context(), state->at);
                state->timer->async_wait(
                    [weak = std::weak_ptr<State>(state)](const boost::system::error_code& ec) {
                        if (ec) return;
                        std::shared_ptr<State> s = weak.lock();
                        if (!s) return;
                        std::function<void()> fire;
                        {
                            std::lock_guard<std::mutex> relock(s->mutex);
                            fire = std::move(s->callback);
                            s->callback = nullptr;
                        }
                        const WakeOnThisWorker completion;
                        if (fire) fire();
                    });
            }
            return;
        }
        // Ready already: a callback left from an earlier wait is replaced, not fired.
        state->callback = nullptr;
    }
    callback();
}

struct AbortSignal::State {
    std::mutex mutex;
    std::atomic<bool> raised{false};
    std::function<void()> callback;
};

AbortSignal::AbortSignal() : state_(std::make_shared<State>()) {}

void AbortSignal::raise() const {
    std::function<void()> fire;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->raised.exchange(true)) return;
        fire = std::move(state_->callback);
        state_->callback = nullptr;
    }
    if (fire) fire();
}

bool AbortSignal::raised() const {
    return state_->raised.load();
}

void AbortSignal::on_ready(std::function<void()> callback) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->raised.load()) {
            state_->callback = std::move(callback);
            return;
        }
    }
    callback();
}

namespace runtime {
namespace {

constexpr const char* kTaskLog = "tavro::runtime";

// The body is a parameter of this coroutine, so it (and the captures of a coroutine
// lambda inside it) lives in this frame until the body's task has ended.
Task<> run_abortable(std::function<Task<>(AbortSignal)> body, AbortSignal signal,
                     std::shared_ptr<std::atomic<bool>> finished) {
    try {
        co_await body(std::move(signal));
    } catch (const PanicUnwind&) {
        // the hook has reported it
    } catch (const std::exception& e) {
        TAVRO_ERROR(kTaskLog, "task failed: {}", e.what());
    } catch (...) {
        TAVRO_ERROR(kTaskLog, "task failed with a foreign exception");
    }
    finished->store(true);
}

}  // namespace

TaskHandle spawn_abortable(std::function<Task<>(AbortSignal)> body) {
    AbortSignal signal;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(io_context(), run_abortable(std::move(body), signal, finished), asio::detached);
    return TaskHandle(std::move(signal), std::move(finished));
}

Task<> sleep_until(SteadyTime at) {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace runtime
}  // namespace tavro

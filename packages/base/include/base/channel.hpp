#pragma once
// Queues between threads and tasks.
//   channel<T>(): unbounded multi-producer single-consumer queue. send() never blocks
//     and fails only when the receiver is gone; the receiver sees the end once every
//     sender is gone and the queue is drained. It is a mutex and a deque: bounded-wait
//     (a send waits at most for one other send or receive to finish, and may allocate),
//     not lock-free. send() runs the waker of a task awaiting the receiver on the sending
//     thread; real-time threads (audio) use send_posting_waker(), which hands it on.
//   oneshot<T>(): a single value from one sender to one receiver.
// Both receivers can be awaited on the async runtime (channel_async.hpp) and
// combined with select (select.hpp).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavro {

namespace detail {

// A readiness source: something a single consumer waits on. on_ready() calls the
// callback once, at once when the source is ready, or later from the thread that
// makes it ready. A newer callback replaces an older one that has not fired.
class Readiness {
  public:
    virtual ~Readiness() = default;
    virtual void on_ready(std::function<void()> callback) = 0;
    virtual bool ready() = 0;
};

// True on a runtime worker while a timer or socket completion fires a readiness callback
// (after which that completion returns), or inside a WakeOnThisWorker scope.
inline thread_local bool wake_on_this_worker = false;

template <typename T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::function<void()> waker;

    // Call with the lock held; returns the callback to run after unlocking.
    std::function<void()> take_waker() {
        std::function<void()> w = std::move(waker);
        waker = nullptr;
        return w;
    }
};

}  // namespace detail

// While one lives on a runtime worker, a task that this thread wakes (a send on a queue it
// awaits, a readiness it waits for) runs next on this worker once the running task
// suspends, rather than waking another worker. Only for a task step that ends soon after,
// never around one that blocks: the woken task waits for the step to end.
class WakeOnThisWorker {
  public:
    WakeOnThisWorker() : saved_(detail::wake_on_this_worker) { detail::wake_on_this_worker = true; }
    ~WakeOnThisWorker() { detail::wake_on_this_worker = saved_; }
    WakeOnThisWorker(const WakeOnThisWorker&) = delete;
    WakeOnThisWorker& operator=(const WakeOnThisWorker&) = delete;

  private:
    bool saved_;
};

template <typename T>
class Receiver;

template <typename T>
class Sender {
  public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard<std::mutex> lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Queues the value; gives it back when the receiver is gone.
    std::expected<void, T> send(T value) {
        std::function<void()> wake;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (!state_->receiver_alive) return std::unexpected(std::move(value));
            state_->queue.push_back(std::move(value));
            wake = state_->take_waker();
        }
        state_->cv.notify_one();
        if (wake) wake();
        return {};
    }

    // Like send(), but a waker that the value releases is passed to `post` (a callable
    // taking std::function<void()>) instead of being run here.
    template <typename Post>
    std::expected<void, T> send_posting_waker(T value, Post&& post) {
        std::function<void()> wake;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (!state_->receiver_alive) return std::unexpected(std::move(value));
            state_->queue.push_back(std::move(value));
            wake = state_->take_waker();
        }
        state_->cv.notify_one();
        if (wake) std::forward<Post>(post)(std::move(wake));
        return {};
    }

    bool is_closed() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return !state_->receiver_alive;
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        std::function<void()> wake;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (--state_->senders == 0) wake = state_->take_waker();
        }
        state_->cv.notify_all();
        if (wake) wake();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver final : public detail::Readiness {
  public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() override { release(); }

    // Blocks for the next value; nullopt once every sender is gone and nothing is queued.
    std::optional<T> recv() {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

    template <typename Rep, typename Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->cv.wait_for(lock, timeout,
                            [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

    std::optional<T> try_recv() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return pop_locked();
    }

    // True when every sender is gone and the queue is empty.
    bool is_closed() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->senders == 0 && state_->queue.empty();
    }

    std::size_t size() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->queue.size();
    }

    // Readiness: a value is queued or the channel has ended.
    bool ready() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return !state_->queue.empty() || state_->senders == 0;
    }

    void on_ready(std::function<void()> callback) override {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (state_->queue.empty() && state_->senders != 0) {
                state_->waker = std::move(callback);
                return;
            }
        }
        callback();
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::optional<T> pop_locked() {
        if (state_->queue.empty()) return std::nullopt;
        std::optional<T> value(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return value;
    }

    void release() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->receiver_alive = false;
            state_->waker = nullptr;
            dropped.swap(state_->queue);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

namespace detail {

template <typename T>
struct OneShotState {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    std::function<void()> waker;
};

}  // namespace detail

template <typename T>
class OneShotReceiver;

template <typename T>
class OneShotSender {
  public:
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { release(); }

    // Sends the one value; gives it back when the receiver is gone (or it was sent before).
    std::expected<void, T> send(T value) {
        if (!state_) return std::unexpected(std::move(value));
        std::function<void()> wake;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (!state_->receiver_alive) return std::unexpected(std::move(value));
            state_->value.emplace(std::move(value));
            state_->sender_alive = false;
            wake = std::move(state_->waker);
            state_->waker = nullptr;
        }
        state_->cv.notify_all();
        if (wake) wake();
        state_.reset();
        return {};
    }

    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard<std::mutex> lock(state_->mutex);
        return !state_->receiver_alive;
    }

  private:
    template <typename U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

    void release() {
        if (!state_) return;
        std::function<void()> wake;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->sender_alive = false;
            wake = std::move(state_->waker);
            state_->waker = nullptr;
        }
        state_->cv.notify_all();
        if (wake) wake();
        state_.reset();
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver final : public detail::Readiness {
  public:
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;
    ~OneShotReceiver() override { release(); }

    // Blocks for the value; nullopt when the sender went away without sending.
    std::optional<T> recv() {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->cv.wait(lock, [&] { return state_->value.has_value() || !state_->sender_alive; });
        return take_locked();
    }

    template <typename Rep, typename Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->cv.wait_for(lock, timeout,
                            [&] { return state_->value.has_value() || !state_->sender_alive; });
        return take_locked();
    }

    std::optional<T> try_recv() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return take_locked();
    }

    // True when the sender is gone (with or without a value still to take).
    bool ready() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->value.has_value() || !state_->sender_alive;
    }

    void on_ready(std::function<void()> callback) override {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (!state_->value.has_value() && state_->sender_alive) {
                state_->waker = std::move(callback);
                return;
            }
        }
        callback();
    }

  private:
    template <typename U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

    std::optional<T> take_locked() {
        std::optional<T> v = std::move(state_->value);
        state_->value.reset();
        return v;
    }

    void release() {
        if (!state_) return;
        std::optional<T> dropped;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->receiver_alive = false;
            state_->waker = nullptr;
            dropped = std::move(state_->value);
            state_->value.reset();
        }
        state_.reset();
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace tavro

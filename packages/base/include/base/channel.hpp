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

    // With the lock held: a value is queued or the channel has ended.
    bool ready_locked() const { return !queue.empty() || senders == 0; }
    std::optional<T> take_locked() {
        if (queue.empty()) return std::nullopt;
        std::optional<T> value(std::move(queue.front()));
        queue.pop_front();
        return value;
    }
    // With the lock held, as the receiver goes: what was queued, to destroy after unlocking.
    std::deque<T> close_receiver_locked() {
        receiver_alive = false;
        waker = nullptr;
        std::deque<T> dropped;
        dropped.swap(queue);
        return dropped;
    }
};

// What both receivers do, over a state whose mutex guards it, whose condition variable
// its senders notify, and which says with the lock held whether the next value or the
// end is there (ready_locked), hands out that value (take_locked) and lets go of what is
// left when the receiver goes (close_receiver_locked).
template <typename T, typename State>
class ReceiverBase : public Readiness {
  public:
    ReceiverBase(ReceiverBase&&) noexcept = default;
    ReceiverBase& operator=(ReceiverBase&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ReceiverBase(const ReceiverBase&) = delete;
    ReceiverBase& operator=(const ReceiverBase&) = delete;
    ~ReceiverBase() override { release(); }

    // Blocks for the next value; nullopt once the sending side is gone and nothing is left.
    std::optional<T> recv() {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->cv.wait(lock, [&] { return state_->ready_locked(); });
        return state_->take_locked();
    }

    template <typename Rep, typename Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->cv.wait_for(lock, timeout, [&] { return state_->ready_locked(); });
        return state_->take_locked();
    }

    std::optional<T> try_recv() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->take_locked();
    }

    bool ready() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->ready_locked();
    }

    void on_ready(std::function<void()> callback) override {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (!state_->ready_locked()) {
                state_->waker = std::move(callback);
                return;
            }
        }
        callback();
    }

  protected:
    explicit ReceiverBase(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;

  private:
    void release() {
        if (!state_) return;
        // What was left is destroyed after the lock is given back.
        [[maybe_unused]] auto dropped = [&] {
            std::lock_guard<std::mutex> lock(state_->mutex);
            return state_->close_receiver_locked();
        }();
        state_.reset();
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
        return send_posting_waker(std::move(value), [](std::function<void()> wake) { wake(); });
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
class Receiver final : public detail::ReceiverBase<T, detail::ChannelState<T>> {
    using Base = detail::ReceiverBase<T, detail::ChannelState<T>>;
    using Base::state_;

  public:
    // recv() and the rest come from ReceiverBase: a value is there when one is queued,
    // and the end once every sender is gone and nothing is queued.

    // True when every sender is gone and the queue is empty.
    bool is_closed() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->senders == 0 && state_->queue.empty();
    }

    std::size_t size() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->queue.size();
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : Base(std::move(state)) {}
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

    // With the lock held: the value is there or the sender is gone (with or without one).
    bool ready_locked() const { return value.has_value() || !sender_alive; }
    std::optional<T> take_locked() {
        std::optional<T> v = std::move(value);
        value.reset();
        return v;
    }
    // With the lock held, as the receiver goes: the value not taken, to destroy after
    // unlocking.
    std::optional<T> close_receiver_locked() {
        receiver_alive = false;
        waker = nullptr;
        return take_locked();
    }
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
class OneShotReceiver final : public detail::ReceiverBase<T, detail::OneShotState<T>> {
    using Base = detail::ReceiverBase<T, detail::OneShotState<T>>;
    using Base::state_;

  public:
    // recv() and the rest come from ReceiverBase: the value once sent, and the end (nullopt)
    // when the sender went away without sending.

  private:
    template <typename U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : Base(std::move(s)) {}
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace tavro

/*
 * Passes values between threads through one unbounded FIFO queue. Sender and receiver share a
 * state block whose mutex guards the queue, the count of live senders and the receiver's flag. A
 * send appends and wakes a waiting receive; a receive drains what is queued before it reports the
 * end, which comes once the last sender is gone. Dropping the receiver makes later sends fail and
 * hand the value back. The one-shot form wraps a sender that gives itself up after its first send.
 */
#pragma once
// Interim stand-in for the shared queue utility until it lands in packages/base.
// Same declarations; removed once the real header is merged.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavro {

namespace detail {
template <typename T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Sender(const Sender& other) : Sender(other.state_) {}
    // Takes over the source's place in the count, so senders stays unchanged; the null state left
    // behind makes the source's release() do nothing.
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    std::expected<void, T> send(T value) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return std::unexpected(std::move(value));
            state_->queue.push_back(std::move(value));
        }
        state_->cv.notify_one();
        return {};
    }

private:
    void release() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        // Only the last departure changes what a waiting recv() tests; without this wake-up it
        // would sleep on with an empty queue.
        if (last) state_->cv.notify_all();
        state_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take(lock);
    }
    std::optional<T> try_recv() {
        std::unique_lock lock(state_->mutex);
        return take(lock);
    }
    // An empty result means either a timeout or a closed channel; is_closed() tells them apart.
    template <typename Rep, typename Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait_for(lock, timeout,
                            [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take(lock);
    }
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.empty() && state_->senders == 0;
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (state_->queue.empty()) return std::nullopt;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }
    void close() {
        if (!state_) return;
        // Filled under the lock but destroyed at the end of the function, after the lock is
        // released: an element may itself own a Sender of this channel, whose release() locks the
        // same mutex.
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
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

template <typename T>
class OneShotSender {
public:
    explicit OneShotSender(Sender<T> tx) : tx_(std::move(tx)) {}
    std::expected<void, T> send(T value) {
        if (!tx_) return std::unexpected(std::move(value));
        auto r = tx_->send(std::move(value));
        // Given up even when the send failed, so a second call returns its value as the error and
        // the receiver sees the end after the one value.
        tx_.reset();
        return r;
    }
private:
    std::optional<Sender<T>> tx_;
};

template <typename T>
std::pair<OneShotSender<T>, Receiver<T>> oneshot() {
    auto [tx, rx] = channel<T>();
    return {OneShotSender<T>(std::move(tx)), std::move(rx)};
}

}  // namespace tavro

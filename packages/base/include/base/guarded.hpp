#pragma once
// A mutex that owns its data and remembers failure: when a panic or an exception
// unwinds through a held guard, the lock becomes poisoned for good. Locking a
// poisoned Guarded still hands out the guard, with poisoned() true.

#include <exception>
#include <mutex>
#include <utility>

namespace tavro {

template <typename T>
class Guarded {
  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              poisoned_(other.poisoned_),
              exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_)
                owner_->poisoned_ = true;
        }

        bool poisoned() const { return poisoned_; }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

      private:
        friend class Guarded;
        explicit Guard(Guarded* owner)
            : owner_(owner),
              lock_(owner->mutex_),
              poisoned_(owner->poisoned_),
              exceptions_(std::uncaught_exceptions()) {}

        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        bool poisoned_;
        int exceptions_;
    };

    template <typename... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Guard lock() { return Guard(this); }

    bool is_poisoned() {
        std::lock_guard<std::mutex> lock(mutex_);
        return poisoned_;
    }

    // Test hook: poisons the lock as a failing holder would.
    void poison_for_test() {
        std::lock_guard<std::mutex> lock(mutex_);
        poisoned_ = true;
    }

  private:
    std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
    T value_;
};

}  // namespace tavro

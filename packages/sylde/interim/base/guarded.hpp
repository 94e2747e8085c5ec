/*
 * Lets a value be reached only through a Guard that holds its mutex for as long as it lives. When
 * an exception unwinds past a live Guard, its destructor marks the value as poisoned; lock() still
 * succeeds afterwards, and callers learn of it from poisoned().
 */
#pragma once
// Interim stand-in for the shared Guarded utility until it lands in packages/base.

#include <exception>
#include <mutex>
#include <utility>

namespace tavro {

template <typename T>
class Guarded {
public:
    class Guard {
    public:
        Guard(Guarded& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guard(Guard&&) noexcept = default;
        ~Guard() {
            // Comparing with the count at construction keeps a Guard made during unwinding from
            // poisoning; a moved-from Guard owns no lock and is skipped.
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        T* operator->() { return &owner_->value_; }
        T& operator*() { return owner_->value_; }
        bool poisoned() const { return owner_->poisoned_; }
    private:
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guard lock() { return Guard(*this); }
    void poison_for_test() {
        std::lock_guard l(mutex_);
        poisoned_ = true;
    }

private:
    std::mutex mutex_;
    T value_{};
    bool poisoned_ = false;
};

}  // namespace tavro

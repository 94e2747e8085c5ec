#pragma once
// A value that production code reads and only a test-access class can replace.
//
// The replacing members are private to `Access`, a struct of the package's testing
// library, and are templates of this header: a program that links no testing library
// holds no code that writes the value.

#include <mutex>
#include <utility>

namespace tavro {

template <class T, class Access>
class Seam {
  public:
    constexpr Seam() = default;
    constexpr explicit Seam(T initial) : value_(std::move(initial)) {}
    Seam(const Seam&) = delete;
    Seam& operator=(const Seam&) = delete;

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // f(const T&) under the seam's lock.
    template <class F>
    decltype(auto) read(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(std::as_const(value_));
    }
    // For a value that is used once: answers it and leaves the empty value.
    T take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, T{});
    }

  private:
    friend Access;
    template <class U>
    T replace(U&& value) {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::forward<U>(value));
    }
    // f(T&) under the seam's lock.
    template <class F>
    decltype(auto) update(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }

    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace tavro

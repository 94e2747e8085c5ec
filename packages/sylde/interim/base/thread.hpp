/*
 * Runs a body on a named thread and lets its owner learn how it ended. The thread and its
 * JoinHandle share one flag, which starts false and turns true only when the body returns without
 * throwing; join() waits and then reads it. A handle dropped without a join detaches its thread,
 * which keeps the flag alive through its own reference.
 */
#pragma once
// Interim stand-in for the shared thread helper until it lands in packages/base.

#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

namespace tavro {

struct ThreadOptions {
    std::size_t stack_size = 0;
};

class JoinHandle {
public:
    explicit JoinHandle(std::thread t, std::shared_ptr<bool> ok) : thread_(std::move(t)), ok_(std::move(ok)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;
    ~JoinHandle() {
        if (thread_.joinable()) thread_.detach();
    }
    bool join() {
        if (thread_.joinable()) thread_.join();
        return *ok_;
    }
    void detach() {
        if (thread_.joinable()) thread_.detach();
    }
private:
    std::thread thread_;
    std::shared_ptr<bool> ok_;
};

inline std::expected<JoinHandle, std::string> spawn_thread(std::string name, std::function<void()> body,
                                                           ThreadOptions = {}) {
    auto ok = std::make_shared<bool>(false);
    try {
        std::thread t([name, body = std::move(body), ok] {
            // Linux allows 16 bytes for a thread name including its terminator and refuses a
            // longer one, so the name is cut to 15.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            try {
                body();
                *ok = true;
            } catch (...) {
            }
        });
        return JoinHandle(std::move(t), ok);
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace tavro

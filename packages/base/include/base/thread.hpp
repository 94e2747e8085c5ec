#pragma once
// Named threads: the kernel name is set (Linux truncates it to 15 bytes) and a
// panic or an escaping exception ends only that thread.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavro {

struct ThreadOptions {
    // 0 keeps the default stack size; otherwise the stack size in bytes (e.g. 8 MiB).
    std::size_t stack_size = 0;
};

class JoinHandle {
  public:
    JoinHandle();
    JoinHandle(JoinHandle&&) noexcept;
    JoinHandle& operator=(JoinHandle&&) noexcept;
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;
    // Detaches a thread that was neither joined nor detached.
    ~JoinHandle();

    // Waits for the thread; false when it ended by a panic or an exception.
    bool join();
    void detach();
    bool joinable() const;

    struct State;

  private:
    friend std::expected<JoinHandle, std::string> spawn_thread(std::string, std::function<void()>,
                                                               ThreadOptions);
    std::shared_ptr<State> state_;
};

std::expected<JoinHandle, std::string> spawn_thread(std::string name, std::function<void()> body,
                                                    ThreadOptions options = {});

// Name of the calling thread as given to spawn_thread ("main" on the main thread,
// the kernel name otherwise).
std::string current_thread_name();
void set_current_thread_name(std::string_view name);

}  // namespace tavro

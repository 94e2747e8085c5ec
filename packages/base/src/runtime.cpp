#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/runtime_asio.hpp"
#include "base/thread.hpp"

namespace tavro::runtime {
namespace {

constexpr const char* kRuntimeLog = "tavro::runtime";

// The io_context of a runtime thread of its own (the media thread); null on every other
// thread, whose tasks, timers and sockets go to the shared workers.
thread_local asio::io_context* t_own_context = nullptr;

// Runs the io_context until it stops; a panic or exception ends only the handler.
void run_context(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const PanicUnwind&) {
            // the hook has reported it; the handler is gone, the thread goes on
        } catch (const std::exception& e) {
            TAVRO_ERROR(kRuntimeLog, "task failed: {}", e.what());
        }
    }
}

// The CPUs this process may run on (its affinity mask), not the machine's count.
std::size_t usable_cpus() {
    for (std::size_t cpus = CPU_SETSIZE;; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        const int error = errno;
        CPU_FREE(set);
        if (rc == 0) return static_cast<std::size_t>(count);
        if (error != EINVAL || cpus >= (1u << 20)) break;
    }
    return std::thread::hardware_concurrency();
}

class Executor {
  public:
    Executor() : guard_(io_.get_executor()) {
        std::size_t n = std::max<std::size_t>(2, usable_cpus());
        workers_ = n;
        for (std::size_t i = 0; i < n; ++i) {
            auto handle = spawn_thread("tavro-runtime", [this] { run(); });
            if (handle) handle->detach();
        }
    }
    asio::io_context& io() { return io_; }
    std::size_t workers() const { return workers_; }

  private:
    void run() { run_context(io_); }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::size_t workers_ = 0;
};

Executor& executor() {
    // Lives until the process ends; worker threads are never joined.
    static Executor* instance = new Executor();
    return *instance;
}

// One io_context run by one named thread of its own.
class OwnThread {
  public:
    explicit OwnThread(const char* name) : io_(1), guard_(io_.get_executor()) {
        auto handle = spawn_thread(name, [this] {
            t_own_context = &io_;
            run_context(io_);
        });
        if (handle) handle->detach();
    }
    asio::io_context& io() { return io_; }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

OwnThread& media_thread() {
    // Lives until the process ends, like the shared workers.
    static OwnThread* instance = new OwnThread("tavro-media");
    return *instance;
}

class BlockingPool {
  public:
    void submit(std::function<void()> fn) {
        std::unique_lock<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(fn));
        if (idle_ > 0 || threads_ >= kMaxThreads) {
            cv_.notify_one();
            return;
        }
        ++threads_;
        lock.unlock();
        auto handle = spawn_thread("tavro-blocking", [this] { work(); });
        if (handle) {
            handle->detach();
        } else {
            std::lock_guard<std::mutex> relock(mutex_);
            --threads_;
            TAVRO_ERROR(kRuntimeLog, "blocking pool thread failed to start: {}", handle.error());
        }
    }

  private:
    static constexpr std::size_t kMaxThreads = 64;
    static constexpr auto kIdle = std::chrono::seconds(10);

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (jobs_.empty()) {
                ++idle_;
                bool got = cv_.wait_for(lock, kIdle, [&] { return !jobs_.empty(); });
                --idle_;
                if (!got) {
                    --threads_;
                    return;
                }
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (const PanicUnwind&) {
            } catch (const std::exception& e) {
                TAVRO_ERROR(kRuntimeLog, "blocking task failed: {}", e.what());
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

BlockingPool& blocking_pool() {
    static BlockingPool* pool = new BlockingPool();
    return *pool;
}

}  // namespace

asio::io_context& io_context() {
    return t_own_context ? *t_own_context : executor().io();
}

asio::io_context& media_context() {
    return media_thread().io();
}

void post(std::function<void()> fn) {
    asio::post(io_context(), std::move(fn));
}

void post_media(std::function<void()> fn) {
    asio::post(media_context(), std::move(fn));
}

void spawn_blocking(std::function<void()> fn) {
    blocking_pool().submit(std::move(fn));
}

std::size_t worker_count() {
    return executor().workers();
}

}  // namespace tavro::runtime

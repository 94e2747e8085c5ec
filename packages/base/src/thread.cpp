/*
 * Runs a callable on a new pthread and gives back a handle to join or detach it. spawn_thread
 * packs the name, the body and a shared State into a heap-allocated Start, which thread_entry
 * takes over. An exception leaving the body ends up as State::failed, which join reads once the
 * thread has ended. A handle destroyed or overwritten while still joinable detaches its thread
 * instead of waiting for it.
 */
#include "base/thread.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>

#include "base/panic.hpp"

namespace tavro {

struct JoinHandle::State {
    pthread_t thread{};
    bool joined_or_detached = false;
    std::atomic<bool> failed{false};
};

namespace {

thread_local std::string t_name;

struct Start {
    std::string name;
    std::function<void()> body;
    std::shared_ptr<JoinHandle::State> state;
};

void* thread_entry(void* arg) {
    // Takes over the Start that spawn_thread releases, so it is freed when this function returns.
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    set_current_thread_name(start->name);
    // An exception leaving a pthread start function would end the whole process, so it is turned
    // into the failed flag here.
    try {
        start->body();
    } catch (const PanicUnwind&) {
        start->state->failed = true;  // the hook already ran
    } catch (const std::exception& e) {
        PanicInfo info;
        info.file = "<exception>";
        info.message = e.what();
        info.thread = start->name;
        run_panic_hook(info);
        start->state->failed = true;
    } catch (...) {
        PanicInfo info;
        info.file = "<exception>";
        info.message = "unknown exception";
        info.thread = start->name;
        run_panic_hook(info);
        start->state->failed = true;
    }
    return nullptr;
}

}  // namespace

JoinHandle::JoinHandle() = default;
JoinHandle::JoinHandle(JoinHandle&&) noexcept = default;
JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
        if (joinable()) detach();
        state_ = std::move(other.state_);
    }
    return *this;
}
JoinHandle::~JoinHandle() {
    if (joinable()) detach();
}

bool JoinHandle::joinable() const {
    return state_ && !state_->joined_or_detached;
}

bool JoinHandle::join() {
    if (!joinable()) return false;
    pthread_join(state_->thread, nullptr);
    state_->joined_or_detached = true;
    // False also comes back for a handle that was not joinable, so true means joined by this call
    // with no exception from the body.
    return !state_->failed.load();
}

void JoinHandle::detach() {
    if (!joinable()) return;
    pthread_detach(state_->thread);
    state_->joined_or_detached = true;
}

std::expected<JoinHandle, std::string> spawn_thread(std::string name, std::function<void()> body,
                                                    ThreadOptions options) {
    auto state = std::make_shared<JoinHandle::State>();
    auto start = std::make_unique<Start>(Start{std::move(name), std::move(body), state});
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (options.stack_size != 0) {
        int rc = pthread_attr_setstacksize(&attr, options.stack_size);
        if (rc != 0) {
            pthread_attr_destroy(&attr);
            return std::unexpected(std::string("invalid stack size: ") + std::strerror(rc));
        }
    }
    int rc = pthread_create(&state->thread, &attr, thread_entry, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    // Given up only after pthread_create succeeded: on failure no thread took the pointer and
    // start still frees it.
    start.release();
    JoinHandle handle;
    handle.state_ = std::move(state);
    return handle;
}

std::string current_thread_name() {
    if (!t_name.empty()) return t_name;
    if (is_main_thread()) return "main";
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

void set_current_thread_name(std::string_view name) {
    t_name = std::string(name);
    // The kernel takes at most 15 characters plus the terminator and refuses longer names, so it
    // gets a cut copy while t_name keeps the whole name.
    std::string kernel(name.substr(0, 15));
    pthread_setname_np(pthread_self(), kernel.c_str());
}

}  // namespace tavro

/*
 * Reports a panic through a replaceable hook, then ends the process or unwinds the thread. panic
 * fills a PanicInfo and runs the hook; the main thread then exits with status 101, while other
 * threads throw PanicUnwind. All threads share one hook, guarded by one mutex.
 */
#include "base/panic.hpp"

#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/thread.hpp"

namespace tavro {
namespace {

void default_hook(const PanicInfo& info) {
    std::string text = fmt::format("thread '{}' {}\n", info.thread, info.description());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
PanicHook& hook_slot() {
    static PanicHook hook = default_hook;
    return hook;
}

}  // namespace

std::string PanicInfo::description() const {
    std::string text = fmt::format("panicked at {}:{}:{}", file, line, column);
    if (message) {
        text += ":\n";
        text += *message;
    }
    return text;
}

void set_panic_hook(PanicHook hook) {
    std::lock_guard<std::mutex> lock(hook_mutex());
    hook_slot() = hook ? std::move(hook) : PanicHook(default_hook);
}

PanicHook take_panic_hook() {
    std::lock_guard<std::mutex> lock(hook_mutex());
    PanicHook taken = std::move(hook_slot());
    hook_slot() = default_hook;
    if (!taken) taken = default_hook;
    return taken;
}

bool is_main_thread() {
    // On Linux the thread id of the main thread equals the process id.
    return ::syscall(SYS_gettid) == ::getpid();
}

void run_panic_hook(const PanicInfo& info) {
    PanicHook hook;
    {
        std::lock_guard<std::mutex> lock(hook_mutex());
        // Copied under the lock but called outside it, so a hook may itself set or take the hook
        // without deadlock.
        hook = hook_slot();
    }
    // Nested panics inside the hook must not recurse forever.
    thread_local int depth = 0;
    if (depth > 0) {
        default_hook(info);
        return;
    }
    ++depth;
    // Whatever the hook throws is swallowed, including the PanicUnwind of a nested panic, so depth
    // is restored and panic goes on to its own exit or throw.
    try {
        if (hook) hook(info);
    } catch (...) {
    }
    --depth;
}

void panic(std::string_view message, std::source_location where) {
    PanicInfo info;
    info.file = where.file_name();
    info.line = where.line();
    info.column = where.column();
    info.message = std::string(message);
    info.thread = current_thread_name();
    run_panic_hook(info);
    if (is_main_thread()) {
        // _Exit does not promise to flush stdio buffers, so they are flushed by hand.
        std::fflush(nullptr);
        std::_Exit(101);
    }
    throw PanicUnwind{std::move(info)};
}

}  // namespace tavro

#pragma once
// Panics: a broken internal invariant. tavro::panic runs the panic hook (which logs),
// then ends the current named thread by unwinding to its entry; on the main thread
// it ends the process with status 101.

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace tavro {

struct PanicInfo {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::optional<std::string> message;
    // Thread name at the time of the panic ("main" on the main thread).
    std::string thread;

    // "panicked at file:line:column" and, with a message, ":\n" and the message.
    std::string description() const;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the process panic hook; returns nothing. The default hook writes
// "thread '<name>' panicked at file:line:column:\n<message>" to standard error.
void set_panic_hook(PanicHook hook);
// Removes and returns the current hook (the default hook when none was set).
PanicHook take_panic_hook();

// Thrown by panic() off the main thread; caught by the named-thread entry.
struct PanicUnwind {
    PanicInfo info;
};

[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Runs the hook without unwinding (used where a panic was caught as a foreign exception).
void run_panic_hook(const PanicInfo& info);

bool is_main_thread();

}  // namespace tavro

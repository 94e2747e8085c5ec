#pragma once
// The command router: one table of the application's commands, matched by exact name.

#include <span>
#include <string_view>

#include <desktop/desktop.hpp>

namespace tavro {

enum class Runs { Main, Task };

struct CommandSpec {
    std::string_view name;
    Runs runs;
    // Reads the arguments in order and answers the invocation exactly once.
    void (*arm)(desktop::Invoke& invoke);
};

// Every application command, in table order.
std::span<const CommandSpec> command_table();

// The application's command handler: false (and no answer) for a name not in the table.
bool invoke_handler(desktop::Invoke& invoke);

}  // namespace tavro

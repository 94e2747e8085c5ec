#pragma once
// The command router: one table of the application's commands (the rows of
// command_rows.hpp, gathered from the command families), matched by exact name.

#include <span>

#include "desktop/desktop.hpp"

#include "tavro/command_rows.hpp"

namespace tavro {

// Every application command, in table order.
std::span<const CommandSpec> command_table();

// Matches the name exactly against `table`: false (and no answer) when it is not
// there; else runs the row's arm, at once or as a detached task, and returns true.
bool dispatch(std::span<const CommandSpec> table, desktop::Invoke& invoke);

// The application's command handler: dispatch over command_table().
bool invoke_handler(desktop::Invoke& invoke);

}  // namespace tavro

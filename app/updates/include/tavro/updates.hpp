#pragma once
// The program's side of self-update: the checker thread, one check, the update commands.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/seam.hpp"
#include "base/task.hpp"
#include "desktop/desktop.hpp"
#include "update/manager.hpp"

#include "tavro/command_rows.hpp"
#include "tavro/update_state.hpp"

namespace tavro::updates {

inline constexpr std::string_view kTarget = "tavro_desktop_lib::updates";
inline constexpr std::chrono::seconds kUpdateCheckInterval{1800};
inline constexpr std::string_view kDownloadingEvent = "update://downloading";
inline constexpr std::string_view kReadyEvent = "update://ready";

// On once a check met a copy that is not installed; never off again.
bool updates_off();

// Answer of a check asked for while another one runs.
inline constexpr std::string_view kCheckRunning = "a check is already running";

// One check; true: checking goes on later, false: it stops. Checks run one at a time: while
// one runs, another returns at once (true), and a channel change made meanwhile is checked
// when the running one ends.
bool check_and_stage_update(desktop::App app);
// Checks at once, then every 1800 s, until a release is staged or updates are off.
void update_check_loop(desktop::App app);
// Starts the checker thread (unnamed, detached); it first logs what the updater did with the
// last update, when that was not logged yet.
std::expected<void, std::string> start_update_checker(const desktop::App& app);

// "" or [a-z0-9][a-z0-9._-]{0,31}.
bool valid_channel(std::string_view channel);

// Arms the updater with restart for the staged release and asks the application to exit; the
// release leaves the staged slot once the exit is under way. A failed exit request puts the
// on-quit arming back (or disarms the updater when that fails too).
Task<std::expected<void, std::string>> apply_update(std::shared_ptr<PendingUpdate> pending,
                                                    desktop::App app);

// update_status, check_for_updates_now, set_update_channel, apply_update.
void add_update_commands(std::vector<CommandSpec>& table);

struct UpdatesTestAccess;
// Set by tests only (UpdatesTestAccess): the options of every later update manager (nothing:
// the build's own), and the exit request of apply_update (nothing: the application's own).
using ExitRequest = std::function<std::expected<void, std::string>(const desktop::App&)>;
extern Seam<std::optional<update::ManagerOptions>, UpdatesTestAccess> manager_options_override;
extern Seam<ExitRequest, UpdatesTestAccess> exit_request_override;

}  // namespace tavro::updates

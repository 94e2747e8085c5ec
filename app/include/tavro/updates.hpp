#pragma once
// The program's side of self-update: the checker thread, one check, the update commands.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <base/task.hpp>
#include <platform/desktop/desktop.hpp>

#include "tavro/router.hpp"
#include "tavro/update_state.hpp"

namespace tavro::updates {

inline constexpr std::string_view kTarget = "tavro_desktop_lib::updates";
inline constexpr std::chrono::seconds kUpdateCheckInterval{1800};
inline constexpr std::string_view kDownloadingEvent = "update://downloading";
inline constexpr std::string_view kReadyEvent = "update://ready";

// On once a check met a copy that is not installed; never off again.
bool updates_off();

// One check; true: checking goes on later, false: it stops. Checks run one at a time.
bool check_and_stage_update(platform::desktop::App app);
// Checks at once, then every 1800 s, until a release is staged or updates are off.
void update_check_loop(platform::desktop::App app);
// Starts the checker thread (unnamed, detached).
std::expected<void, std::string> start_update_checker(const platform::desktop::App& app);

// "" or [a-z0-9][a-z0-9._-]{0,31}.
bool valid_channel(std::string_view channel);

// Takes the staged release, arms the updater with restart and asks the application to exit.
Task<std::expected<void, std::string>> apply_update(std::shared_ptr<PendingUpdate> pending,
                                                    platform::desktop::App app);

// update_status, check_for_updates_now, set_update_channel, apply_update.
void add_update_commands(std::vector<CommandSpec>& table);

}  // namespace tavro::updates

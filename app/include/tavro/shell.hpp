#pragma once
// The application shell: assembly, setup, window events, deep links and the
// second-launch hand-over.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.hpp"
#include "desktop/desktop.hpp"
#include "desktop/plugins.hpp"

namespace tavro {

// Assembles and runs the desktop application; ends the process.
[[noreturn]] void run();

// The event loop, then what the program does before it ends: a running call is left and
// the layouts are written. Returns the loop's exit code.
int run_until_exit(const desktop::App& app);

// Builds the application over any backend (the real entry uses GTK; tests the fake).
desktop::Builder make_builder(bool allow_multi);

// The setup hook: log file, start and launch lines, scheme claim, link hook.
std::expected<void, std::string> setup(desktop::App& app);

// "Tavro/<version> (desktop; linux)": the User-Agent of the signaling connection.
std::string user_agent(std::string_view version);
// Creates the controller's command and event queues, registers the command queue's
// ControllerHandle as managed state and spawns the voice controller task.
void start_voice_controller(desktop::App& app);

// Window events: panel close requests tell "main"; closing "main" destroys the rest; a
// page whose web process ended is handled by on_page_ended.
void on_panel_window_event(desktop::Window& window, const desktop::WindowEvent& event);

// A later launch handed over its arguments (program path first) and working directory.
void on_second_instance(desktop::App& app, std::vector<std::string> args, std::string cwd);
// Builds a window from its configuration on the main thread and shows it; posted from a
// runtime task, so the caller never waits for the window.
Task<> rebuild_main_window(desktop::App app, desktop::WindowSettings settings);

// Deep links.
std::string launch_url_args(std::string_view link);
desktop::Json deep_link_launch_urls(const desktop::App& app);
void forward_deep_link(const desktop::App& app, const desktop::Json& payload);
void claim_scheme(const desktop::App& app);
// A link of our scheme that the URL parser refused is dropped with a warning (its summary).
void warn_refused_link(const desktop::deep_link::LinkRefusal& refusal, std::string_view text);

// The launch line's list form: ["a", "b"] with quotes, backslashes and control characters escaped.
std::string debug_list(const std::vector<std::string>& items);

// Log file: <data dir>/<identifier>/tavro.log, trimmed at start when larger than the limit.
inline constexpr std::uintmax_t kLogSizeLimit = 2'097'152;
struct LogFile {
    std::filesystem::path path;
    int fd = -1;      // open for appending, or -1 when it could not be opened
    int dir_fd = -1;  // the directory, open beside fd (for rolling the file over)
};
// Opens the log as the setup sequence does; problems go to `err` (one line each).
std::optional<LogFile> open_log_file(std::string_view identifier, std::string* err);
// Opens dir/tavro.log for appending, only when dir is a directory and the log a regular
// file with no other link, both owned by `owner`; their modes are then made 0700 and
// 0600. Anything else (FIFO, symbolic link, directory, device, another owner) leaves
// fd at -1 and says why in `err`.
LogFile open_log_in(const std::filesystem::path& dir, uid_t owner, std::string* err);

}  // namespace tavro

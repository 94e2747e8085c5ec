// The command router: the application's command table and its dispatch.

#include <memory>

#include "base/channel.hpp"
#include "base/channel_async.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/runtime_asio.hpp"
#include "base/try.hpp"

#include <fmt/format.h>

#include "tavro/flatten_markup.hpp"
#include "tavro/layout.hpp"
#include "tavro/logging.hpp"
#include "tavro/passkeys.hpp"
#include "tavro/picker.hpp"
#include "tavro/router.hpp"
#include "tavro/session.hpp"
#include "tavro/shell.hpp"
#include "tavro/updates.hpp"
#include "tavro/voice/commands.hpp"
#include "tavro/voice/hotkeys.hpp"
#include "tavro/voice/notes.hpp"
#include "tavro/windows.hpp"

namespace tavro {

using desktop::Invoke;
using desktop::Json;

// ---- command bodies that live in the router ----

namespace {

constexpr const char* kRouterLog = "tavro_desktop_lib::router";

Task<std::expected<void, std::string>> open_panel_window_body(
    desktop::App app, std::string instance_id, std::string section, std::optional<double> x,
    std::optional<double> y, std::optional<double> width, std::optional<double> height) {
    PanelRequest req{std::move(instance_id), std::move(section), x, y, width, height};
    // Windows live on the main thread; the task awaits the answer without holding a worker.
    auto [tx, rx] = oneshot<std::expected<void, std::string>>();
    auto sender = std::make_shared<decltype(tx)>(std::move(tx));
    app.post_to_main(
        [app, req = std::move(req), sender] { (void)sender->send(open_panel_window(app, req)); });
    auto done = co_await async_recv(rx);
    if (!done) co_return std::unexpected(std::string("the application is shutting down"));
    co_return std::move(*done);
}

// The application's commands, one row each.
const std::vector<CommandSpec>& command_specs() {
    static const std::vector<CommandSpec> rows = [] {
        std::vector<CommandSpec> t;
        t.push_back(command(
            "log_from_webview", Runs::Main,
            [](std::string level, std::string message) {
                logging::log_from_webview(level, message);
            },
            arg::Text{"level"}, arg::Text{"message"}));
        t.push_back(
            command("recent_log_lines", Runs::Main, [] { return logging::recent_log_lines(); }));
        // The names of this table, in its order: a console lists every command from them.
        t.push_back(command("command_names", Runs::Main, [] {
            std::vector<std::string> names;
            for (const auto& row : command_specs()) names.emplace_back(row.name);
            return names;
        }));
        t.push_back(command(
            "deep_link_launch_urls", Runs::Main,
            [](desktop::App app) { return deep_link_launch_urls(app); }, arg::App{}));
        // The web UI logs links only in this form.
        t.push_back(command(
            "deep_link_summary", Runs::Main, [](std::string url) { return launch_url_args(url); },
            arg::Text{"url"}));
        t.push_back(command("open_panel_window", Runs::Task, open_panel_window_body, arg::App{},
                            arg::Text{"instanceId"}, arg::Text{"section"}, arg::OptionalNumber{"x"},
                            arg::OptionalNumber{"y"}, arg::OptionalNumber{"width"},
                            arg::OptionalNumber{"height"}));
        t.push_back(command(
            "close_panel_window", Runs::Main,
            [](desktop::App app, std::string id) { return close_panel_window(app, id); },
            arg::App{}, arg::Text{"instanceId"}));
        t.push_back(command(
            "focus_panel_window", Runs::Main,
            [](desktop::App app, std::string id) { return focus_panel_window(app, id); },
            arg::App{}, arg::Text{"instanceId"}));
        t.push_back(command(
            "set_window_opaque", Runs::Main,
            [](desktop::Window w, bool opaque) { return set_window_opaque(w, opaque); },
            arg::Window{}, arg::Flag{"opaque"}));
        t.push_back(command(
            "open_devtools", Runs::Main, [](desktop::Window w) { open_devtools(w); },
            arg::Window{}));
        // The branded cursor is drawn by the page; the native side has nothing to change.
        t.push_back(command(
            "set_branded_cursor", Runs::Main, [](desktop::Window, bool) {}, arg::Window{},
            arg::Flag{"enabled"}));
        t.push_back(command("flatten_markup", Runs::Main, flatten_markup,
                            arg::Text{"sourcePngBase64"},
                            arg::Named<markup::MarkupInput>{"markup", markup::read_markup_input}));
        // Layouts and the file picker.
        t.push_back(command("layout_get", Runs::Task, layout_get, arg::State<LayoutStore>{"store"},
                            arg::Text{"identity"}));
        t.push_back(command("layout_set", Runs::Task, layout_set, arg::App{},
                            arg::State<LayoutStore>{"store"}, arg::Text{"identity"},
                            arg::Named<LayoutMutation>{"mutation", read_layout_mutation}));
        t.push_back(command("pick_files", Runs::Task, pick_files, arg::App{},
                            arg::State<PickedFiles>{"picked"},
                            arg::Named<PickRequest>{"request", read_pick_request}));
        t.push_back(command("read_picked_bytes", Runs::Main, read_picked_bytes,
                            arg::State<PickedFiles>{"picked"}, arg::Text{"path"}));
        // Session and device fingerprint in the keyring.
        t.push_back(command("session_save", Runs::Task, session_save, arg::Text{"refreshToken"},
                            arg::OptionalText{"deviceId"}));
        t.push_back(command("session_load", Runs::Task, session_load));
        t.push_back(command("session_clear", Runs::Task, session_clear));
        t.push_back(command("get_device_fingerprint", Runs::Task, get_device_fingerprint));
        add_passkey_commands(t);
        voice::add_voice_commands(t);
        voice::add_hotkey_commands(t);
        voice::add_voice_note_commands(t);
        voice::add_voice_note_transcribe_command(t);
        updates::add_update_commands(t);
        return t;
    }();
    return rows;
}

// The row's coroutine owns the invocation: when the body throws or panics, the frame
// and with it the last resolver go, and the resolver fails the call.
Task<> run_task_row(std::function<Task<>(Invoke)> task, Invoke inv) {
    try {
        co_await task(std::move(inv));
    } catch (const PanicUnwind&) {
        // the hook has reported it
    } catch (const std::exception& e) {
        TAVRO_ERROR(kRouterLog, "command task failed: {}", e.what());
    }
}

}  // namespace

std::span<const CommandSpec> command_table() {
    return command_specs();
}

bool dispatch(std::span<const CommandSpec> commands, Invoke& inv) {
    const CommandSpec* it = desktop::table::find(commands, inv.command);
    if (!it) return false;
    if (it->runs == Runs::Main) {
        it->arm(inv);
        return true;
    }
    // The invocation moves into the task; nothing waits for it.
    if (it->task) {
        runtime::spawn(run_task_row(it->task, std::move(inv)));
        return true;
    }
    auto moved = std::make_shared<Invoke>(std::move(inv));
    runtime::spawn_blocking([moved, arm = it->arm] { arm(*moved); });
    return true;
}

bool invoke_handler(Invoke& inv) {
    return dispatch(command_specs(), inv);
}

}  // namespace tavro

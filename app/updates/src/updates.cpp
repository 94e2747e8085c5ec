// Self-update: the checker thread, one check and the update commands.

#include "tavro/updates.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/channel_async.hpp"
#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/runtime.hpp"
#include "desktop/paths.hpp"
#include "update/manager.hpp"

namespace tavro::updates {

namespace up = update;
using desktop::App;
using desktop::Json;

namespace {

std::atomic<bool> g_updates_off{false};
// Two checks never overlap: one asked for while another runs returns at once, so no thread
// waits behind a slow download.
std::atomic<bool> g_check_running{false};
// The channel changed while a check ran: the running one checks again at its end.
std::atomic<bool> g_check_again{false};
// apply_update is arming and exiting.
std::atomic<bool> g_applying{false};

up::ManagerOptions manager_options() {
    if (auto options = manager_options_override.get()) return *options;
    return up::default_options();
}

std::expected<up::UpdateManager, up::UpdateError> make_manager(std::string_view channel) {
    return up::UpdateManager::create(up::update_feed_url(channel), manager_options());
}

std::expected<void, std::string> request_exit(const App& app) {
    if (auto exit = exit_request_override.get()) return exit(app);
    return app.exit(0);
}

using Reply = std::expected<void, std::string>;

// Starts work on the blocking pool (arming starts a process and waits for it); its answer
// arrives on the receiver.
OneShotReceiver<Reply> on_blocking_pool(std::function<Reply()> work) {
    auto [tx, rx] = oneshot<Reply>();
    auto reply = std::make_shared<decltype(tx)>(std::move(tx));
    runtime::spawn_blocking([reply, work = std::move(work)]() { (void)reply->send(work()); });
    return std::move(rx);
}

Reply answer_of(std::optional<Reply> done) {
    if (!done) return std::unexpected(std::string("the update task was dropped"));
    return std::move(*done);
}

bool try_begin_check() {
    bool idle = false;
    return g_check_running.compare_exchange_strong(idle, true);
}

bool check_once(const App& app);

// The body of a check that holds the running flag; checks again while a channel change came
// in meanwhile, then lets the flag go.
bool run_held_check(const App& app) {
    bool go_on = true;
    do {
        g_check_again.store(false);
        go_on = check_once(app);
        g_check_running.store(false);
        // A change that came after the last look, and no other check took over: once more.
    } while (go_on && g_check_again.load() && try_begin_check());
    return go_on;
}

void emit_to_all_webviews(const App& app, std::string_view event, const std::string& payload) {
    (void)app.emit(event, Json(payload));
}

// A detached, unnamed thread running one check, for a caller that holds the running flag;
// its result is ignored.
void start_held_check(const App& app) {
    try {
        std::thread([app] { (void)run_held_check(app); }).detach();
    } catch (const std::system_error& e) {
        g_check_running.store(false);
        TAVRO_ERROR(kTarget, "the update check could not start: {}", e.what());
    }
}

// A one-shot check; answers kCheckRunning, starting nothing, while a check runs.
std::expected<void, std::string> start_one_shot_check(const App& app) {
    if (g_updates_off.load()) return {};
    if (!try_begin_check()) return std::unexpected(std::string(kCheckRunning));
    start_held_check(app);
    return {};
}

void log_last_update() {
    auto options = manager_options();
    std::error_code ec;
    auto exe = std::filesystem::canonical(options.executable, ec);
    auto outcome = up::take_unreported_outcome(ec ? options.executable : exe);
    if (!outcome) return;
    const std::string version = outcome->version.empty() ? "?" : outcome->version;
    if (outcome->outcome == up::kOutcomeApplied) {
        TAVRO_INFO(kTarget, "the updater applied {}", version);
        if (!outcome->reason.empty())
            TAVRO_WARN(kTarget, "the updater could not clean up: {}", outcome->reason);
    } else if (outcome->outcome == up::kOutcomeRestored) {
        TAVRO_ERROR(kTarget, "the updater put the old release back after {}: {}", version,
                    outcome->reason);
    } else {
        TAVRO_ERROR(kTarget, "the updater could not apply {}: {}", version, outcome->reason);
    }
}

bool handle_error(const up::UpdateError& e) {
    if (e.kind == up::UpdateErrorKind::NotInstalled) {
        g_updates_off.store(true);
        TAVRO_INFO(kTarget, "updates are off for this copy: {}", e.text());
        return false;
    }
    TAVRO_ERROR(kTarget, "update check failed: {}", e.text());
    return true;
}

std::string log_path(const App& app) {
    auto data = desktop::data_dir();
    if (!data) return "";
    return (*data / app.context().identifier / "tavro.log").string();
}

std::expected<Json, std::string> update_status(App app, std::shared_ptr<PendingUpdate> pending) {
    auto channel = app.state<UpdateChannel>();
    const std::string name = channel ? channel->get() : std::string("stable");
    const std::string feed = up::update_feed_url(name);
    auto manager = up::UpdateManager::create(feed, manager_options());
    if (!manager) return std::unexpected(manager.error().text());
    Json status = Json::object();
    status["version"] = manager->current_version().to_string();
    status["feed"] = feed;
    status["staged"] = pending->is_staged();
    status["logPath"] = log_path(app);
    status["channel"] = name;
    return status;
}

std::expected<void, std::string> set_update_channel(App app, std::shared_ptr<UpdateChannel> channel,
                                                    std::string text) {
    if (!valid_channel(text)) return std::unexpected(std::string("invalid update channel"));
    bool changed = false;
    {
        auto g = channel->guarded().lock();
        if (g.poisoned()) return std::unexpected(std::string("channel state poisoned"));
        changed = *g != text;
        *g = std::move(text);
    }
    if (!changed || g_updates_off.load()) return {};
    if (!try_begin_check()) {
        // The running check looks again with the new channel when it ends, unless it ended
        // just now.
        g_check_again.store(true);
        if (!try_begin_check()) return {};
    }
    start_held_check(app);
    return {};
}

}  // namespace

bool updates_off() {
    return g_updates_off.load();
}

bool valid_channel(std::string_view c) {
    if (c.empty()) return true;
    if (c.size() > 32) return false;
    auto alnum = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); };
    if (!alnum(c.front())) return false;
    for (char ch : c)
        if (!alnum(ch) && ch != '.' && ch != '_' && ch != '-') return false;
    return true;
}

bool check_and_stage_update(App app) {
    if (g_updates_off.load()) return false;
    if (!try_begin_check()) return true;
    return run_held_check(app);
}

namespace {

bool check_once(const App& app) {
    if (g_updates_off.load()) return false;
    auto channel = app.state<UpdateChannel>();
    auto manager = make_manager(channel ? channel->get() : std::string("stable"));
    if (!manager) return handle_error(manager.error());
    auto found = manager->check();
    if (!found) return handle_error(found.error());
    if (!found->has_value()) return true;
    const up::Release& release = **found;
    const std::string version = release.version.to_string();
    TAVRO_INFO(kTarget, "update {} found, downloading", version);
    emit_to_all_webviews(app, kDownloadingEvent, version);
    auto package = manager->download(release);
    if (!package) return handle_error(package.error());
    auto armed = manager->arm(*package, release.sha256, up::ArmFlags{true, false, {}}, ::getpid());
    if (!armed) {
        TAVRO_ERROR(kTarget, "registering the on-quit update failed: {}", armed.error().text());
        return handle_error(armed.error());
    }
    TAVRO_INFO(kTarget, "update {} staged; it applies when the app quits", version);
    bool recorded = false;
    if (auto pending = app.state<PendingUpdate>()) {
        auto g = pending->guarded().lock();
        if (!g.poisoned()) {
            *g = StagedUpdate{release.version, *package, release.sha256};
            recorded = true;
        }
    }
    // The web UI hears of a ready release only once it is recorded.
    if (recorded) emit_to_all_webviews(app, kReadyEvent, version);
    return true;
}

}  // namespace

void update_check_loop(App app) {
    while (true) {
        auto pending = app.state<PendingUpdate>();
        if (!pending) panic("state() called before manage() for tavro::PendingUpdate");
        if (pending->is_staged()) return;
        if (!check_and_stage_update(app)) return;
        // sleep_for continues after an interruption with the time that is left.
        std::this_thread::sleep_for(kUpdateCheckInterval);
    }
}

std::expected<void, std::string> start_update_checker(const App& app) {
    try {
        std::thread([app] {
            log_last_update();
            update_check_loop(app);
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

Task<std::expected<void, std::string>> apply_update(std::shared_ptr<PendingUpdate> pending,
                                                    App app) {
    std::optional<StagedUpdate> staged;
    {
        auto g = pending->guarded().lock();
        if (g.poisoned()) co_return std::unexpected(std::string("update state poisoned"));
        staged = *g;
    }
    // A second call while the first arms and exits finds nothing more to do.
    bool idle = false;
    if (!staged || !g_applying.compare_exchange_strong(idle, true))
        co_return std::unexpected(std::string("no update staged"));
    const std::string version = staged->version.to_string();
    TAVRO_INFO(kTarget, "applying update {} and restarting", version);
    auto channel = app.state<UpdateChannel>();
    const std::string name = channel ? channel->get() : std::string("stable");
    auto arming = on_blocking_pool([name, staged = *staged, version]() -> Reply {
        auto manager = make_manager(name);
        if (!manager) {
            TAVRO_ERROR(kTarget, "update manager could not be built: {}", manager.error().text());
            return std::unexpected(manager.error().text());
        }
        auto done =
            manager->arm(staged.package, staged.sha256, up::ArmFlags{false, true, {}}, ::getpid());
        if (!done) {
            TAVRO_ERROR(kTarget, "arming the updater for {} failed: {}", version,
                        done.error().text());
            return std::unexpected(done.error().text());
        }
        return {};
    });
    auto arming_done = co_await async_recv(arming);
    const Reply armed = answer_of(std::move(arming_done));
    if (!armed) {
        // The release stays staged; the on-quit arming of the check still holds.
        g_applying.store(false);
        co_return armed;
    }
    TAVRO_INFO(kTarget, "updater armed for {}, exiting to let it apply", version);
    if (auto exiting = request_exit(app); !exiting) {
        TAVRO_ERROR(kTarget, "the exit to apply {} could not be requested: {}", version,
                    exiting.error());
        // Back to the state before: staged, and applied on quit without a restart; with no
        // arming at all when that cannot be had.
        auto rearming = on_blocking_pool([name, staged = *staged]() -> Reply {
            auto manager = make_manager(name);
            if (!manager) return std::unexpected(manager.error().text());
            if (auto again = manager->arm(staged.package, staged.sha256,
                                          up::ArmFlags{true, false, {}}, ::getpid()))
                return {};
            auto off = manager->disarm();
            return std::unexpected(off ? std::string("the updater is disarmed")
                                       : off.error().text());
        });
        auto rearming_done = co_await async_recv(rearming);
        const Reply rearmed = answer_of(std::move(rearming_done));
        if (!rearmed) {
            TAVRO_ERROR(kTarget, "the on-quit update of {} is off: {}", version, rearmed.error());
            auto g = pending->guarded().lock();
            if (!g.poisoned()) *g = std::nullopt;
        }
        g_applying.store(false);
        co_return std::unexpected("the program could not exit: " + exiting.error());
    }
    // The exit is under way: the release is no longer staged.
    {
        auto g = pending->guarded().lock();
        if (!g.poisoned()) *g = std::nullopt;
    }
    co_return Reply{};
}

Seam<std::optional<up::ManagerOptions>, UpdatesTestAccess> manager_options_override;
Seam<ExitRequest, UpdatesTestAccess> exit_request_override;

void add_update_commands(std::vector<CommandSpec>& t) {
    t.push_back(command("update_status", Runs::Main, update_status, arg::App{},
                        arg::State<PendingUpdate>{"state"}));
    t.push_back(command(
        "check_for_updates_now", Runs::Main, [](App app) { return start_one_shot_check(app); },
        arg::App{}));
    t.push_back(command("set_update_channel", Runs::Main, set_update_channel, arg::App{},
                        arg::State<UpdateChannel>{"state"}, arg::Text{"channel"}));
    t.push_back(command("apply_update", Runs::Task, apply_update,
                        arg::State<PendingUpdate>{"state"}, arg::App{}));
}

}  // namespace tavro::updates

// Self-update: the checker thread, one check and the update commands.

#include "tavro/updates.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <base/channel_async.hpp>
#include <base/log.hpp>
#include <base/panic.hpp>
#include <base/runtime.hpp>
#include <platform/desktop/paths.hpp>
#include <platform/update/manager.hpp>

namespace tavro::updates {

namespace up = platform::update;
using platform::desktop::App;
using platform::desktop::Json;

namespace {

// Set by handle_error and not cleared again in this code. It is atomic because threads also read
// it without holding the check mutex.
std::atomic<bool> g_updates_off{false};
// Two checks never overlap: a second one waits for the first.
std::mutex g_check_mutex;

// A manager is built anew for each use, so a changed channel counts from the next check on,
// without a restart.
std::expected<up::UpdateManager, up::UpdateError> make_manager(std::string_view channel) {
    return up::UpdateManager::create(up::update_feed_url(channel), up::default_options());
}

void emit_to_all_webviews(const App& app, std::string_view event, const std::string& payload) {
    (void)app.emit(event, Json(payload));
}

// A detached, unnamed thread running one check; its result is ignored.
void start_one_shot_check(const App& app) {
    try {
        // The thread holds its own copy of app, because the caller's reference may be gone before
        // the check ends.
        std::thread([app] { (void)check_and_stage_update(app); }).detach();
    } catch (const std::system_error& e) {
        TAVRO_ERROR(kTarget, "the update check could not start: {}", e.what());
    }
}

// Returns whether further checks make sense. Only NotInstalled is final: it turns updates off, and
// the false ends update_check_loop. Any other failure returns true, so the loop tries again after
// its interval.
bool handle_error(const up::UpdateError& e) {
    if (e.kind == up::UpdateErrorKind::NotInstalled) {
        g_updates_off.store(true);
        TAVRO_INFO(kTarget, "updates are off for this copy: {}", e.message);
        return false;
    }
    TAVRO_ERROR(kTarget, "update check failed: {}", e.message);
    return true;
}

std::string log_path(const App& app) {
    auto data = platform::desktop::data_dir();
    // Without a data folder the status still answers, with an empty log path.
    if (!data) return "";
    return (*data / app.context().identifier / "tavro.log").string();
}

std::expected<Json, std::string> update_status(App app, std::shared_ptr<PendingUpdate> pending) {
    auto channel = app.state<UpdateChannel>();
    const std::string name = channel ? channel->get() : std::string("stable");
    const std::string feed = up::update_feed_url(name);
    // Built to learn the running version; no check is made here. If it cannot be built, the whole
    // status is an error.
    auto manager = up::UpdateManager::create(feed, up::default_options());
    if (!manager) return std::unexpected(manager.error().message);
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
    // Tested before the lock is taken, so a bad name leaves the stored channel as it was.
    if (!valid_channel(text)) return std::unexpected(std::string("invalid update channel"));
    bool changed = false;
    {
        // Comparing and replacing happen under one lock, which ends with the block, before a check
        // that reads the channel again is started.
        auto g = channel->guarded().lock();
        if (g.poisoned()) return std::unexpected(std::string("channel state poisoned"));
        changed = *g != text;
        *g = std::move(text);
    }
    // Choosing the current channel again starts no check.
    if (changed) start_one_shot_check(app);
    return {};
}

}  // namespace

bool updates_off() {
    return g_updates_off.load();
}

// The name becomes part of the feed URL, so its characters are limited. Empty passes; otherwise it
// has at most 32 characters and starts with a lowercase letter or digit. "beta-2.1" passes,
// "-beta" and "Beta" fail at their first character, and "a/b" fails at the slash.
bool valid_channel(std::string_view c) {
    if (c.empty()) return true;
    if (c.size() > 32) return false;
    // Plain ranges keep the test independent of the locale and leave uppercase out.
    auto alnum = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); };
    if (!alnum(c.front())) return false;
    for (char ch : c)
        if (!alnum(ch) && ch != '.' && ch != '_' && ch != '-') return false;
    return true;
}

// Checks, downloads, arms and records, in that order, under g_check_mutex. The result says whether
// to go on checking, not whether an update was found: it is also true when there is nothing new or
// a step failed for the time being.
bool check_and_stage_update(App app) {
    if (g_updates_off.load()) return false;
    std::lock_guard one_at_a_time(g_check_mutex);
    // Asked again, since the check that held the mutex may have turned updates off while this one
    // waited.
    if (g_updates_off.load()) return false;
    auto channel = app.state<UpdateChannel>();
    auto manager = make_manager(channel ? channel->get() : std::string("stable"));
    if (!manager) return handle_error(manager.error());
    auto found = manager->check();
    if (!found) return handle_error(found.error());
    // There are two layers: the outer result says whether the check worked, the inner optional
    // whether it found a release. Finding none counts as success.
    if (!found->has_value()) return true;
    const up::Release& release = **found;
    const std::string version = release.version.to_string();
    TAVRO_INFO(kTarget, "update {} found, downloading", version);
    emit_to_all_webviews(app, kDownloadingEvent, version);
    auto package = manager->download(release);
    if (!package) return handle_error(package.error());
    // Arms the package for the app's normal quit. apply_update passes the first two flags the
    // other way round, because it ends the app itself.
    auto armed = manager->arm(*package, release.sha256, up::ArmFlags{true, false, {}}, ::getpid());
    if (!armed) {
        TAVRO_ERROR(kTarget, "registering the on-quit update failed: {}", armed.error().message);
        return handle_error(armed.error());
    }
    TAVRO_INFO(kTarget, "update {} staged; it applies when the app quits", version);
    // Carried out of the block so that the ready event is sent after the state's lock is released.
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

// The first check runs at once, later ones after each interval. The loop ends when a release is
// staged, whether by this thread or by a one-shot check, or when updates are off.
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

// Only a thread that cannot be created is reported to the caller; failures of later checks go to
// the log. PendingUpdate must be managed before this call, or the new thread panics.
std::expected<void, std::string> start_update_checker(const App& app) {
    try {
        std::thread([app] { update_check_loop(app); }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

Task<std::expected<void, std::string>> apply_update(std::shared_ptr<PendingUpdate> pending,
                                                    App app) {
    // Filled under the lock but used after it, so that no lock is held across the co_await below,
    // where the coroutine may resume on another thread.
    std::optional<StagedUpdate> staged;
    {
        auto g = pending->guarded().lock();
        if (g.poisoned()) co_return std::unexpected(std::string("update state poisoned"));
        // Taking the release out means that a second call arriving during the wait ends with "no
        // update staged" instead of arming it twice.
        staged = std::exchange(*g, std::nullopt);
    }
    if (!staged) co_return std::unexpected(std::string("no update staged"));
    const std::string version = staged->version.to_string();
    TAVRO_INFO(kTarget, "applying update {} and restarting", version);
    auto channel = app.state<UpdateChannel>();
    const std::string name = channel ? channel->get() : std::string("stable");
    // Arming starts a process and waits for it: off the shared workers.
    auto [tx, rx] = oneshot<std::expected<void, std::string>>();
    auto reply = std::make_shared<decltype(tx)>(std::move(tx));
    // The closure works on copies, so it does not depend on the coroutine's locals, and staged
    // remains here to be put back after a failure.
    runtime::spawn_blocking([reply, name, staged = *staged, version]() {
        // Each way out of this task sends one reply first; the coroutine waits for it.
        auto manager = make_manager(name);
        if (!manager) {
            TAVRO_ERROR(kTarget, "update manager could not be built: {}", manager.error().message);
            (void)reply->send(std::unexpected(manager.error().message));
            return;
        }
        auto armed =
            manager->arm(staged.package, staged.sha256, up::ArmFlags{false, true, {}}, ::getpid());
        if (!armed) {
            TAVRO_ERROR(kTarget, "arming the updater for {} failed: {}", version,
                        armed.error().message);
            (void)reply->send(std::unexpected(armed.error().message));
            return;
        }
        (void)reply->send(std::expected<void, std::string>{});
    });
    auto done = co_await async_recv(rx);
    // An empty done means that the sender went away without a reply, which is turned into an
    // ordinary error.
    std::expected<void, std::string> result =
        done ? std::move(*done) : std::unexpected(std::string("the update task was dropped"));
    if (!result) {
        // A failed apply keeps the release staged; the on-quit arming still holds.
        auto g = pending->guarded().lock();
        // Put back only into an empty slot: a check may have staged another release during the
        // wait, and that one is kept.
        if (!g.poisoned() && !g->has_value()) *g = std::move(*staged);
        co_return result;
    }
    // Exit is requested only after arming has succeeded; on failure the app keeps running and the
    // caller gets the error.
    TAVRO_INFO(kTarget, "updater armed for {}, exiting to let it apply", version);
    (void)app.exit(0);
    co_return std::expected<void, std::string>{};
}

// The argument descriptions follow the order of each function's parameters: update_status takes
// the app first, apply_update the pending state first. apply_update is a coroutine and is
// therefore registered as Runs::Task.
void add_update_commands(std::vector<CommandSpec>& t) {
    t.push_back(command("update_status", Runs::Main, update_status, arg::App{},
                        arg::State<PendingUpdate>{"state"}));
    // Returns as soon as the thread is started; the page learns of a found release through the
    // events.
    t.push_back(command(
        "check_for_updates_now", Runs::Main, [](App app) { start_one_shot_check(app); },
        arg::App{}));
    t.push_back(command("set_update_channel", Runs::Main, set_update_channel, arg::App{},
                        arg::State<UpdateChannel>{"state"}, arg::Text{"channel"}));
    t.push_back(command("apply_update", Runs::Task, apply_update,
                        arg::State<PendingUpdate>{"state"}, arg::App{}));
}

}  // namespace tavro::updates

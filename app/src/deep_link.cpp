// Deep links: log summaries, the launch links, forwarding and the scheme claim.

#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "base/runtime_asio.hpp"
#include "base/task.hpp"
#include "base/url.hpp"
#include "desktop/paths.hpp"
#include "desktop/plugins.hpp"

#include "tavro/shell.hpp"

namespace tavro {

namespace {
constexpr std::string_view kRoot = "tavro_desktop_lib";
constexpr std::string_view kWindow = "tavro_desktop_lib::window";
constexpr std::string_view kModule = "tavro_desktop_lib::deep_link";

// Links that second launches hand over: one after a quiet spell goes to the page at once;
// those that come within kLinkSpacing of the last one sent wait, and only the newest of them
// is sent when the spacing is over.
constexpr std::chrono::milliseconds kLinkSpacing{100};

// Shared by the main thread and the timer callback. The mutex guards the three fields below it,
// and no link is opened while it is held.
struct LinkPacer {
    std::mutex mutex;
    // The newest link not yet sent; a later one overwrites it, so the older one is dropped.
    std::optional<std::string> waiting;
    // Set when a link is picked for sending, just before the open call, and empty until the first
    // link.
    std::optional<SteadyTime> last_sent;
    std::optional<Deadline> send;  // while the waiting link's send is scheduled
};

// Creates the pacer on first use and reads it back from the app, so callers work on the instance
// the app holds. pace_link still checks the result for null.
std::shared_ptr<LinkPacer> link_pacer(desktop::App& app) {
    if (auto pacer = app.state<LinkPacer>()) return pacer;
    app.manage(std::make_shared<LinkPacer>());
    return app.state<LinkPacer>();
}

// Takes the waiting link out under the lock and opens it after the lock is released, so an open
// that led back into pace_link would not block on the same mutex.
void send_waiting_link(const desktop::App& app, LinkPacer& pacer) {
    std::optional<std::string> url;
    {
        std::lock_guard lock(pacer.mutex);
        url.swap(pacer.waiting);
        // Clearing the deadline ends the waiting state. If it stayed set, pace_link would keep
        // storing links and never schedule another send.
        pacer.send.reset();
        pacer.last_sent = std::chrono::steady_clock::now();
    }
    if (url) desktop::deep_link::open(app, *url);
}

// With links at 0, 30 and 60 ms, the first opens at once, the second waits with a send set for 100
// ms, and the third replaces the second. At about 100 ms only the third is opened, and the spacing
// counts anew from there.
void pace_link(desktop::App& app, std::string url) {
    auto pacer = link_pacer(app);
    if (!pacer) return;
    std::optional<Deadline> schedule;
    {
        std::lock_guard lock(pacer->mutex);
        const auto now = std::chrono::steady_clock::now();
        // A pending send counts even when the spacing is already over: the timer may have fired
        // while the main thread has not yet run the send. A new link then replaces the waiting one
        // instead of overtaking it.
        if (!pacer->send && (!pacer->last_sent || now - *pacer->last_sent >= kLinkSpacing)) {
            pacer->last_sent = now;
        } else {
            pacer->waiting = std::move(url);
            // The copy in schedule lets the callback be attached after the lock is released. It
            // stays empty when a send is already pending, so one timer serves the whole burst.
            if (!pacer->send) schedule = pacer->send.emplace(*pacer->last_sent + kLinkSpacing);
            // A moved-from string has no specified content, so it is emptied explicitly; the test
            // below reads a non-empty url as "send now".
            url.clear();
        }
    }
    if (!url.empty()) {
        desktop::deep_link::open(app, url);
        return;
    }
    // The timer fires on a runtime worker; the send belongs to the main thread.
    if (schedule)
        schedule->on_ready(
            [app, pacer] { app.post_to_main([app, pacer] { send_waiting_link(app, *pacer); }); });
}
}  // namespace

std::string launch_url_args(std::string_view link) {
    auto sep = link.find("://");
    if (sep == std::string_view::npos) return "<malformed>";
    std::string_view scheme = link.substr(0, sep);
    std::string_view rest = link.substr(sep + 3);
    std::string_view path = rest;
    std::optional<std::string_view> query;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        path = rest.substr(0, q);
        query = rest.substr(q + 1);
    }
    auto slash = path.find('/');
    // The host is the URL's host (with its port), never the user info before it; a text
    // that the URL parser refuses has no host to show.
    auto url = Url::parse(link);
    if (!url) return "<malformed>";
    std::string out = std::string(scheme) + "://" + url->host();
    if (slash != std::string_view::npos) {
        std::string_view segs = path.substr(slash + 1);
        std::size_t start = 0;
        // The bound includes segs.size() so that an empty tail still ends the loop through start =
        // end + 1. Empty segments print nothing: "a//b" gives two marks, and so does "a/b/".
        while (start <= segs.size()) {
            auto end = segs.find('/', start);
            if (end == std::string_view::npos) end = segs.size();
            if (end > start) out += "/<redacted>";
            start = end + 1;
        }
    }
    if (query) {
        std::string names;
        std::size_t start = 0;
        while (start <= query->size()) {
            auto end = query->find('&', start);
            if (end == std::string_view::npos) end = query->size();
            std::string_view piece = query->substr(start, end - start);
            // Without a '=' the find gives npos and the whole piece counts as the name. Pieces
            // with an empty name, such as "=1", are skipped.
            std::string_view name = piece.substr(0, piece.find('='));
            if (!name.empty()) {
                if (!names.empty()) names += ",";
                names += name;
            }
            start = end + 1;
        }
        out += " ?" + names;
    }
    return out;
}

// An overlong link is logged by the refusal's message alone, an invalid one also by its summary.
// Other kinds of refusal are dropped silently.
void warn_refused_link(const desktop::deep_link::LinkRefusal& refusal, std::string_view text) {
    using Kind = desktop::deep_link::LinkRefusal::Kind;
    if (refusal.kind == Kind::TooLong)
        TAVRO_WARN_LIMITED(kRoot, "dropped a link: {}", refusal.message);
    if (refusal.kind != Kind::Invalid) return;
    TAVRO_WARN_LIMITED(kRoot, "dropped a link that is no valid URL: {} ({})", launch_url_args(text),
                       refusal.message);
}

// No plugin state, a failed read and a launch without a link all give an empty array; only the
// failed read is logged.
desktop::Json deep_link_launch_urls(const desktop::App& app) {
    auto state = app.state<desktop::deep_link::DeepLink>();
    if (!state) return desktop::Json::array();
    auto current = state->get_current();
    if (!current) {
        TAVRO_WARN(kModule, "could not read the launch deep link: {}", current.error().message);
        return desktop::Json::array();
    }
    if (!*current) return desktop::Json::array();
    return desktop::Json(**current);
}

// All or nothing: one element that is no string or does not parse drops the whole payload without
// a log line. The page receives the text that parse_url returned, while the log gets summaries
// only.
void forward_deep_link(const desktop::App& app, const desktop::Json& payload) {
    if (!payload.is_array()) return;
    std::vector<std::string> urls;
    for (const auto& v : payload) {
        if (!v.is_string()) return;
        auto url = desktop::parse_url(v.get<std::string>());
        if (!url) return;
        urls.push_back(*url);
    }
    std::vector<std::string> summaries;
    for (const auto& u : urls) summaries.push_back(launch_url_args(u));
    TAVRO_LOG_LIMITED(log::Level::Info, kRoot, "deep link arrived: {}", debug_list(summaries));
    if (auto r = app.emit("deep-link", desktop::Json(urls)); !r) {
        TAVRO_ERROR(kRoot, "failed to forward deep link to webview: {}", r.error());
    }
}

// The first failure ends the loop, so later schemes are not tried. An unsupported platform is
// expected and passes without an error line.
void claim_scheme(const desktop::App& app) {
    auto state = app.state<desktop::deep_link::DeepLink>();
    if (!state) return;
    for (const auto& scheme : state->schemes()) {
        auto r = state->register_scheme(scheme, app.context().product_name);
        if (r) continue;
        if (r.error().kind != desktop::deep_link::ErrorKind::UnsupportedPlatform) {
            TAVRO_ERROR(kRoot, "could not claim the tavro:// scheme: {}", r.error().message);
        }
        return;
    }
}

// The link is handed on first and the window is handled afterwards, so a refused link or a plain
// second launch still brings the main window forward.
void on_second_instance(desktop::App& app, std::vector<std::string> args, std::string cwd) {
    (void)cwd;
    // A link is looked for only when there are exactly two arguments, and it is read from the
    // second.
    if (args.size() == 2) {
        if (auto state = app.state<desktop::deep_link::DeepLink>()) {
            if (auto url = state->read_link(args[1])) {
                pace_link(app, std::move(*url));
            } else {
                warn_refused_link(url.error(), args[1]);
            }
        }
    }
    auto main = app.get_window("main");
    if (!main) {
        TAVRO_WARN(kWindow, "a second launch found no main window; rebuilding it");
        if (app.context().windows.empty()) {
            TAVRO_ERROR(kWindow, "no window is configured, so nothing can be rebuilt");
            return;
        }
        runtime::spawn(rebuild_main_window(app, app.context().windows.front()));
        return;
    }
    // Unminimizing comes before focusing. Each failure only warns, so a failed unminimize does not
    // stop the focus attempt.
    if (auto r = main->unminimize(); !r)
        TAVRO_WARN(kWindow, "could not unminimize main on a second launch: {}", r.error());
    if (auto r = main->set_focus(); !r)
        TAVRO_WARN(kWindow, "could not focus main on a second launch: {}", r.error());
}

// App and settings are taken by value because the spawned coroutine can outlive the caller's
// references. The settings then move on into the posted closure.
Task<> rebuild_main_window(desktop::App app, desktop::WindowSettings settings) {
    // Creation belongs to the main thread; nobody waits for it.
    app.post_to_main([app, settings = std::move(settings)] {
        auto built = app.create_window(settings);
        if (!built) {
            TAVRO_ERROR(kWindow, "could not rebuild main: {}", built.error());
            return;
        }
        if (auto shown = built->show(); !shown)
            TAVRO_ERROR(kWindow, "rebuilt main but could not show it: {}", shown.error());
    });
    co_return;
}

}  // namespace tavro

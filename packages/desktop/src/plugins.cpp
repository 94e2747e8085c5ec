// Deep-link, opener and global-shortcut plug-ins.

#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/try.hpp"
#include "base/url.hpp"
#include "desktop/command_table.hpp"
#include "desktop/plugins.hpp"

namespace tavro::desktop {

// Matches the whole text, byte by byte and with case; a star stands for a run of any characters,
// slashes included, or for none.
bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one backtrack point per star.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        // The star is tested before the literal comparison, so a star in the text cannot use up
        // the pattern's star as a plain character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest star takes one more character and matching resumes behind
            // it. For "a*c" and "abcc" the star first takes "b", then "bc", and the last "c" fits.
            // Earlier stars need no retry.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// ---------------------------------------------------------------- deep links

namespace deep_link {

namespace {

std::optional<std::string> executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p.string();
}

// The file a path names once symbolic links are followed (also a dangling link's target).
std::filesystem::path follow_links(std::filesystem::path path) {
    std::error_code ec;
    // The bound on hops ends a cycle of links.
    for (int hops = 0; hops < 40 && std::filesystem::is_symlink(path, ec); ++hops) {
        auto target = std::filesystem::read_symlink(path, ec);
        if (ec) break;
        // A relative target counts from the link's own directory, not from the working directory.
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

// True when the key's value lists `entry` first ("a.desktop;b.desktop;").
bool lists_first(GKeyFile* kf, const char* group, const char* key, std::string_view entry) {
    gchar* value = g_key_file_get_string(kf, group, key, nullptr);
    if (value == nullptr) return false;
    std::string_view v(value);
    // Without a semicolon find() gives npos and the whole value is compared, so "a.desktop" alone
    // also counts as first.
    bool first = v.substr(0, v.find(';')) == entry;
    g_free(value);
    return first;
}

// Replaces `target` with `text` through a new file in the same directory, renamed over
// it, so a reader never sees half a file; the new file takes the old one's mode (a new
// target gets 0666 less the umask).
std::expected<void, Error> replace_file(const std::filesystem::path& target,
                                        std::string_view text) {
    // Reads errno when called, so it has to follow the failing call directly or have errno put
    // back first.
    auto io = [&](std::string_view what) {
        return std::unexpected(Error{
            ErrorKind::Io, fmt::format("{} {}: {}", what, target.string(), g_strerror(errno))});
    };
    struct stat st {};
    const bool existed = ::stat(target.c_str(), &st) == 0;
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // A rename cannot cross file systems, which is why the new file lies beside the target.
        // Process id and random number keep the names of concurrent writers apart.
        temp = target.parent_path() /
               fmt::format(".{}.{}-{:08x}", target.filename().string(), ::getpid(), g_random_int());
        // O_EXCL refuses a name that exists, links included. That case draws another name, up to
        // 100 times; a different error ends the attempts.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return io("cannot create a file beside");
    // The umask narrows the mode given to open() but not the one given to fchmod(), so the old
    // mode is set here exactly.
    bool ok = !existed || ::fchmod(fd, st.st_mode & 07777) == 0;
    for (std::string_view rest = text; ok && !rest.empty();) {
        // A write may take less than asked: if 60 of 100 bytes go out, the loop comes back with
        // the other 40. An interrupted call is simply repeated.
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            ok = false;
        else
            rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The data is flushed before the rename, so that a crash does not leave the target's name on a
    // file whose contents never reached the disk.
    ok = ok && ::fsync(fd) == 0;
    // close() and unlink() may change errno, so the first failure's value is kept for the message.
    int saved = errno;
    ::close(fd);
    if (ok && ::rename(temp.c_str(), target.c_str()) == 0) return {};
    saved = ok ? errno : saved;
    (void)::unlink(temp.c_str());
    errno = saved;
    return io("cannot write");
}

}  // namespace

// Gives a copy made under the lock, so a caller can read it while another thread sets a new link.
std::expected<std::optional<std::vector<std::string>>, Error> DeepLink::get_current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void DeepLink::set_current(std::vector<std::string> urls) {
    std::lock_guard lock(mutex_);
    current_ = std::move(urls);
}

// Answers with the normalized link when its scheme is one of ours. The refusals differ: too long,
// ours but malformed, or a plain LinkRefusal for text that is not ours. The length is tested
// first, so oversized text is not parsed.
std::expected<std::string, LinkRefusal> DeepLink::read_link(std::string_view text) const {
    if (text.size() > kMaxLinkBytes)
        return std::unexpected(
            LinkRefusal{LinkRefusal::Kind::TooLong,
                        fmt::format("a link of {} bytes is longer than the {} bytes allowed",
                                    text.size(), kMaxLinkBytes)});
    auto url = Url::parse(text);
    if (url) {
        for (const auto& s : schemes_) {
            if (g_ascii_strcasecmp(url->scheme().c_str(), s.c_str()) == 0) return url->href();
        }
        return std::unexpected(LinkRefusal{});
    }
    // Refused by the parser: ours when the text starts with one of our schemes and ":",
    // read as the parser reads it (outer spaces and controls, tabs and newlines left out).
    std::string lead;
    for (char c : text) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (lead.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
        if (c == ':') break;
        lead.push_back(c);
    }
    // The colon is asked for separately, because the loop above also ends at the end of the text:
    // "myapp" alone is no link of ours, while a malformed "myapp:" link is.
    for (const auto& s : schemes_) {
        if (g_ascii_strcasecmp(lead.c_str(), s.c_str()) == 0 &&
            text.find(':') != std::string_view::npos) {
            return std::unexpected(
                LinkRefusal{LinkRefusal::Kind::Invalid, std::string(url.error().message())});
        }
    }
    return std::unexpected(LinkRefusal{});
}

// For callers that need no reason: the refusals of read_link() all become an empty result.
std::optional<std::string> DeepLink::parse_link(std::string_view text) const {
    auto link = read_link(text);
    if (!link) return std::nullopt;
    return std::move(*link);
}

void open(const App& app, const std::string& url) {
    auto state = app.state<DeepLink>();
    if (!state) return;
    // Stored before the event goes out, so a listener that asks get_current gets this link and not
    // the one before.
    state->set_current({url});
    (void)app.emit(kNewUrlEvent, Json::array({url}));
}

// Makes this executable the user's handler for a scheme in two steps: a desktop entry naming the
// executable, then a default in mimeapps.list pointing to that entry. The entry is written first,
// so the default does not name a file that is still to come. Calling it again renews the entry and
// leaves a default that is already right alone.
std::expected<void, Error> DeepLink::register_scheme(std::string_view scheme,
                                                     std::string_view app_name) const {
    auto exe = executable_path();
    if (!exe) return std::unexpected(Error{ErrorKind::Io, "cannot find the running executable"});
    for (char c : *exe) {
        // Characters the desktop-entry Exec key would need escaped: refuse rather than mis-quote.
        if (c == '"' || c == '`' || c == '$' || c == '\\' || c == '%' || c == '\n' ||
            static_cast<unsigned char>(c) < 0x20) {
            return std::unexpected(Error{
                ErrorKind::Other, "the executable path cannot be written to a desktop entry"});
        }
    }
    std::string sch(scheme);
    // The scheme goes into the entry's MimeType line and a key name, where a semicolon, equals
    // sign or line break would change the meaning.
    for (char c : sch) {
        if (!(g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.')) {
            return std::unexpected(
                Error{ErrorKind::Other, fmt::format("invalid scheme `{}`", sch)});
        }
    }
    std::filesystem::path apps = std::filesystem::path(g_get_user_data_dir()) / "applications";
    std::error_code ec;
    std::filesystem::create_directories(apps, ec);
    if (ec)
        return std::unexpected(
            Error{ErrorKind::Io, fmt::format("{}: {}", apps.string(), ec.message())});
    std::string file_name = fmt::format("{}-handler.desktop", std::string(app_name));
    // The application's name may hold spaces or slashes; "My App" gives "My_App-handler.desktop",
    // a single file name inside the directory.
    for (char& c : file_name) {
        if (!(g_ascii_isalnum(c) || c == '-' || c == '.' || c == '_')) c = '_';
    }
    std::string entry = fmt::format(
        "[Desktop Entry]\nType=Application\nName={}\nExec=\"{}\" "
        "%u\nTerminal=false\nNoDisplay=true\n"
        "MimeType=x-scheme-handler/{};\n",
        std::string(app_name), *exe, sch);
    GError* err = nullptr;
    std::string entry_path = (apps / file_name).string();
    if (!g_file_set_contents(entry_path.c_str(), entry.c_str(), static_cast<gssize>(entry.size()),
                             &err)) {
        std::string msg = err->message;
        g_clear_error(&err);
        return std::unexpected(Error{ErrorKind::Io, msg});
    }
    std::filesystem::path config(g_get_user_config_dir());
    std::filesystem::create_directories(config, ec);
    // A linked mimeapps.list stays a link: its target is the file that changes.
    const std::filesystem::path mimeapps = follow_links(config / "mimeapps.list");
    constexpr const char* kGroup = "Default Applications";
    GKeyFile* kf = g_key_file_new();
    // The result is not looked at: when there is no such file yet, the key file stays empty and
    // the list is created below.
    g_key_file_load_from_file(kf, mimeapps.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    std::string key = "x-scheme-handler/" + sch;
    // Already the default, so the user's file is not rewritten.
    if (lists_first(kf, kGroup, key.c_str(), file_name)) {
        g_key_file_unref(kf);
        return {};
    }
    g_key_file_set_string(kf, kGroup, key.c_str(), file_name.c_str());
    gsize length = 0;
    gchar* text = g_key_file_to_data(kf, &length, nullptr);
    g_key_file_unref(kf);
    // The text belongs to GLib and is freed after the write, which works on a view of it.
    auto written = replace_file(mimeapps, std::string_view(text, length));
    g_free(text);
    return written;
}

namespace {

using LinkAnswer = std::expected<std::optional<std::vector<std::string>>, std::string>;

std::span<const table::Row> commands() {
    static const std::vector<table::Row> rows{
        table::row("get_current",
                   [](table::Call& c) -> LinkAnswer {
                       // With no state managed the page gets the same empty answer as when no link
                       // has arrived.
                       auto state = c.inv.webview.app.state<DeepLink>();
                       if (!state) return std::nullopt;
                       auto cur = state->get_current();
                       if (!cur) return std::unexpected(std::move(cur.error().message));
                       return std::move(*cur);
                   }),
    };
    return rows;
}

}  // namespace

Plugin init() {
    Plugin p = table::plugin("deep-link", commands);
    // Reads the schemes from the settings and keeps the link the process was started with.
    // Settings of another shape count as no schemes, and entries that are not strings are passed
    // over.
    p.setup = [](App& app) -> std::expected<void, std::string> {
        std::vector<std::string> schemes;
        const Json& settings = app.context().plugin_settings;
        if (settings.is_object() && settings.contains("deep-link")) {
            const Json& d = settings["deep-link"];
            if (d.is_object() && d.contains("desktop") && d["desktop"].is_object() &&
                d["desktop"].contains("schemes") && d["desktop"]["schemes"].is_array()) {
                for (const auto& s : d["desktop"]["schemes"]) {
                    if (s.is_string()) schemes.push_back(s.get<std::string>());
                }
            }
        }
        auto state = std::make_shared<DeepLink>(std::move(schemes));
        const auto& args = app.args();
        // The desktop entry starts the program with the link as its one argument, so other
        // argument counts are not taken for a link. No event is sent here; the page asks
        // get_current instead.
        if (args.size() == 2) {
            if (auto url = state->parse_link(args[1])) state->set_current({*url});
        }
        app.manage(state);
        return {};
    };
    return p;
}

}  // namespace deep_link

// ---------------------------------------------------------------- opener

namespace opener {

namespace {
constexpr std::string_view kPluginsLog = "platform_desktop::opener";

// Runs in the top document only and listens on the window, so the page's own handlers come first
// and can claim the click. Plain left clicks stay with the web view; those for a new window or
// with Ctrl or Shift go to the open_url command if the scheme is a web, mail or phone one. The
// command applies its scope again on the native side.
constexpr const char* kLinkClicks = R"JS((() => {
  if (window.top !== window) return;
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href, location.href); } catch (_) { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    window.__TAVRO_INTERNALS__.invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  });
})();)JS";

std::expected<void, std::string> launch(const std::string& uri) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
        std::string msg = err ? err->message : "unknown error";
        g_clear_error(&err);
        return std::unexpected(msg);
    }
    return {};
}
}  // namespace

// Deny beats allow: with allow "mailto:*" and deny "mailto:a*", "mailto:ab" is refused and
// "mailto:b" passes. Without an allow list nothing passes, and entries without a url text are
// ignored.
bool url_allowed(const Json& scope, std::string_view url) {
    if (!scope.is_object() || !scope.contains("allow") || !scope["allow"].is_array()) return false;
    if (scope.contains("deny") && scope["deny"].is_array()) {
        for (const auto& d : scope["deny"]) {
            if (d.is_object() && d.contains("url") && d["url"].is_string() &&
                glob_match(d["url"].get<std::string>(), url)) {
                return false;
            }
        }
    }
    for (const auto& a : scope["allow"]) {
        if (a.is_object() && a.contains("url") && a["url"].is_string() &&
            glob_match(a["url"].get<std::string>(), url)) {
            return true;
        }
    }
    return false;
}

// For opens that native code starts for a window: it asks for access under the page command's
// name, so the same permission and scope decide as for a call from the page. With no access check
// set up it refuses.
std::expected<void, std::string> open_by_rules(const App& app, std::string_view window_label,
                                               std::string_view url) {
    const Context& ctx = app.context();
    if (!ctx.check_access) return std::unexpected("no access check");
    AccessRequest req{"plugin:opener|open_url", window_label, window_label, true};
    TAVRO_TRY(auto scope, ctx.check_access(req));
    if (!url_allowed(scope, url)) return std::unexpected("not allowed by the opener's scope");
    return launch(std::string(url));
}

namespace {

std::span<const table::Row> commands() {
    static const std::vector<table::Row> rows{
        table::row(
            "open_url",
            [](table::Call& c, std::string url) -> std::expected<void, std::string> {
                if (!url_allowed(c.scope, url))
                    return std::unexpected(fmt::format("Not allowed to open url {}", url));
                auto r = launch(url);
                // The click script drops the command's failure, so the log is where a failed
                // launch from a link shows.
                if (!r) TAVRO_WARN(kPluginsLog, "could not open a URL: {}", r.error());
                return r;
            },
            table::arg::Text{"url"}),
        table::row(
            "reveal_item_in_dir",
            [](table::Call&, std::string path) -> std::expected<void, std::string> {
                std::filesystem::path fp(path);
                // A file URI can only be made from an absolute path.
                if (!fp.is_absolute()) return std::unexpected("the path must be absolute");
                // Opens the folder and does not select the item: "/home/u/a.txt" opens "/home/u".
                gchar* uri = g_filename_to_uri(fp.parent_path().c_str(), nullptr, nullptr);
                if (!uri) return std::unexpected("the path cannot be shown");
                auto r = launch(uri);
                g_free(uri);
                return r;
            },
            table::arg::Text{"path"}),
    };
    return rows;
}

}  // namespace

Plugin init(bool handle_link_clicks) {
    Plugin p = table::plugin("opener", commands);
    if (handle_link_clicks) p.page_script = kLinkClicks;
    return p;
}

}  // namespace opener

// ---------------------------------------------------------------- global shortcuts

namespace global_shortcut {

GlobalShortcut::GlobalShortcut(WeakApp app, GrabberFactory factory)
    : app_(std::move(app)), factory_(std::move(factory)) {
    // An empty factory means the system's own grabber; a caller can pass another in its place.
    if (!factory_) factory_ = system_grabber;
}

GlobalShortcut::~GlobalShortcut() {
    // The grabber's thread ends before the handlers go.
    std::unique_ptr<KeyGrabber> grabber;
    {
        // Taken out under the lock but destroyed after it is released: the grabber's thread may be
        // in dispatch() waiting for this mutex, and ending it with the lock held would leave both
        // waiting.
        std::lock_guard lock(mutex_);
        grabber = std::move(grabber_);
    }
    grabber.reset();
}

// A shortcut has one handler, so a second registration is refused and the first stays.
std::expected<void, std::string> GlobalShortcut::register_shortcut(const Shortcut& shortcut,
                                                                   Handler handler) {
    std::lock_guard lock(mutex_);
    for (const auto& [s, h] : shortcuts_) {
        if (s == shortcut)
            return std::unexpected(fmt::format("{} is already registered", shortcut.text()));
    }
    // The grabber is made at the first registration, so an application without shortcuts does not
    // start one.
    if (!grabber_)
        grabber_ = factory_([this](const Shortcut& s, ShortcutState state) { dispatch(s, state); });
    // Listed only after the grab succeeded, so the list holds no shortcut whose grab failed.
    if (auto grabbed = grabber_->grab(shortcut); !grabbed) return grabbed;
    shortcuts_.emplace_back(shortcut, std::make_shared<Handler>(std::move(handler)));
    return {};
}

std::expected<void, std::string> GlobalShortcut::unregister(const Shortcut& shortcut) {
    std::lock_guard lock(mutex_);
    for (auto it = shortcuts_.begin(); it != shortcuts_.end(); ++it) {
        if (it->first == shortcut) {
            // The entry goes before the ungrab, so the handler is no longer found even if that
            // call reports an error. An entry implies that register_shortcut() made the grabber,
            // so the pointer is set.
            shortcuts_.erase(it);
            return grabber_->ungrab(shortcut);
        }
    }
    return std::unexpected(fmt::format("{} is not registered", shortcut.text()));
}

void GlobalShortcut::unregister_all() {
    std::lock_guard lock(mutex_);
    // Errors are dropped so that one failed ungrab does not keep the rest. With an empty list the
    // grabber, perhaps not made yet, is not touched.
    for (const auto& [s, h] : shortcuts_) (void)grabber_->ungrab(s);
    shortcuts_.clear();
}

bool GlobalShortcut::is_registered(const Shortcut& shortcut) const {
    std::lock_guard lock(mutex_);
    for (const auto& [s, h] : shortcuts_) {
        if (s == shortcut) return true;
    }
    return false;
}

std::vector<Shortcut> GlobalShortcut::registered() const {
    std::lock_guard lock(mutex_);
    std::vector<Shortcut> out;
    for (const auto& [s, h] : shortcuts_) out.push_back(s);
    return out;
}

// Called by the grabber. The handler is picked under the lock but runs after it is released, so it
// may register or unregister shortcuts itself; the shared pointer keeps it alive if its entry is
// removed meanwhile.
void GlobalShortcut::dispatch(const Shortcut& shortcut, ShortcutState state) const {
    std::shared_ptr<Handler> handler;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [s, h] : shortcuts_) {
            if (s == shortcut) handler = h;
        }
    }
    if (!handler) return;
    // The application may already be gone, and then the key press is dropped.
    auto app = app_.lock();
    if (!app) return;
    (*handler)(*app, shortcut, ShortcutEvent{state});
}

namespace {

std::span<const table::Row> commands() {
    static const std::vector<table::Row> rows{
        table::row(
            "is_registered",
            [](table::Call& c, std::string text) {
                auto state = c.inv.webview.app.state<GlobalShortcut>();
                auto shortcut = parse_accelerator(text);
                // A text that does not parse as a shortcut answers false, as does a missing state;
                // neither is an error for the page.
                return state && shortcut && state->is_registered(*shortcut);
            },
            table::arg::Text{"shortcut"}),
        table::row("unregister_all",
                   [](table::Call& c) {
                       if (auto state = c.inv.webview.app.state<GlobalShortcut>())
                           state->unregister_all();
                   }),
    };
    return rows;
}

}  // namespace

Plugin init(GrabberFactory factory) {
    Plugin p = table::plugin("global-shortcut", commands);
    p.setup = [factory](App& app) -> std::expected<void, std::string> {
        // The application holds this object as managed state, so the object gets a weak handle; a
        // strong one would keep both alive in a cycle.
        app.manage(std::make_shared<GlobalShortcut>(app.downgrade(), factory));
        return {};
    };
    return p;
}

}  // namespace global_shortcut

}  // namespace tavro::desktop

// The assembled application on GTK/WebKit with the embedded UI, plus one probe
// script served beside it: the page's granted call of "plugin:window|show" maps
// the hidden main window on the X server, a granted resize reaches the X
// window, and refused plug-in calls come back to the page as the ACL error. The
// tray icon gets over a session bus that its library learns of late.

#include <gtest/gtest.h>

// Xlib defines None and Bool as macros: it comes after GoogleTest.
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "base/testing/tree_path.hpp"
#include "gui_script.hpp"
#include "tavro/app_context.hpp"
#include "tavro/context/access.hpp"
#include "tavro/logging.hpp"
#include "tavro/shell.hpp"

using tavro::desktop::App;
using tavro::desktop::AssetResponse;

using tavro::testing::exit_on_timeout;
using tavro::testing::Script;

namespace {

// The page and the test meet in the log: each message becomes a line starting with "probe " that
// has_line searches for. `until` tries 250 times with 20 ms between tries, so it gives up after
// about five seconds plus the time of the calls, and yields false instead of throwing. `step`
// listens for its event before it logs the name; in the other order the test's answer could come
// with no listener, and the page would wait forever. %KEYS% becomes a JSON array before the script
// is served. An exception that gets through the steps ends as a "probe failed" line.
constexpr std::string_view kProbe = R"JS(
const b = window.__TAVRO_INTERNALS__;
const log = (m) => b.invoke('log_from_webview', { level: 'info', message: 'probe ' + m });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (f) => { for (let i = 0; i < 250; i++) { if (await f()) return true; await sleep(20); } return false; };
(async () => {
  // The page itself shows the window once its bridge is up.
  await log('shown ' + await until(() => b.invoke('plugin:window|is_visible', {})));
  for (const cmd of ['plugin:window|hide', 'plugin:global-shortcut|register', 'plugin:opener|open_path']) {
    try {
      await b.invoke(cmd, { label: 'main', shortcut: 'Ctrl+K', path: '/' });
      await log('accepted ' + cmd);
    } catch (e) {
      await log('refused ' + typeof e + ' ' + e);
    }
  }
  await log('visible after refusals ' + await b.invoke('plugin:window|is_visible', {}));
  await b.invoke('plugin:window|set_size', { value: { Logical: { width: 900, height: 640 } } });
  const sized = await until(async () => {
    const s = await b.invoke('plugin:window|inner_size', {});
    return s.width === 900 && s.height === 640;
  });
  await log('sized ' + sized);
  // The web view's allocation follows the window's a frame later.
  let wv = null;
  await until(async () => {
    wv = await b.invoke('plugin:webview|webview_size', {});
    return wv.width === 900 && wv.height === 640;
  });
  await log('webview ' + wv.width + 'x' + wv.height);
  await b.invoke('plugin:window|set_position', { value: { Physical: { x: 40, y: 30 } } });
  await log('moved ' + await until(async () => {
    const p = await b.invoke('plugin:window|outer_position', {});
    return p.x === 40 && p.y === 30;
  }));
  const monitors = await b.invoke('plugin:window|available_monitors', {});
  await log('monitors ' + JSON.stringify(monitors.map((m) => [m.size.width, m.size.height, m.scaleFactor])));
  const current = await b.invoke('plugin:window|current_monitor', {});
  await log('current ' + (current && current.size.width));
  await b.invoke('plugin:window|set_decorations', { value: false });
  await log('decorated ' + await b.invoke('plugin:window|is_decorated', {}));
  await log('title ' + await b.invoke('plugin:window|title', {}));
  await log('windows ' + JSON.stringify(await b.invoke('plugin:window|get_all_windows', {})));
  const c = await b.invoke('plugin:window|cursor_position', {});
  await log('cursor ' + (Number.isInteger(c.x) && Number.isInteger(c.y)));
  await log('app ' + await b.invoke('plugin:app|name', {}) + ' ' + await b.invoke('plugin:app|version', {}));
  try { await b.invoke('plugin:tray|set_tooltip', {}); } catch (e) { await log('tray ' + e); }
  // Logs a step and waits until the test answers it with the event "probe:<name>".
  const step = async (name) => {
    let release;
    const answered = new Promise((resolve) => { release = resolve; });
    const unlisten = await b.listen('probe:' + name, () => release());
    await log(name);
    await answered;
    await unlisten();
  };
  // The test looks at the X window before the rest moves it around.
  await step('placed');
  // A menu bar with one submenu; the test clicks its item through GTK.
  const clicks = [];
  const channel = b.channel((id) => clicks.push(id));
  const [item] = await b.invoke('plugin:menu|new', { kind: 'MenuItem', options: { id: 'hello', text: 'Hello', accelerator: 'CmdOrCtrl+H' }, handler: channel });
  const [tools] = await b.invoke('plugin:menu|new', { kind: 'Submenu', options: { text: 'Tools', items: [[item, 'MenuItem']] } });
  const [root] = await b.invoke('plugin:menu|new', { kind: 'Menu', options: { id: 'root', items: [[tools, 'Submenu']] } });
  await b.invoke('plugin:menu|set_as_window_menu', { rid: root });
  await log('menubar set');
  await log('menu clicked ' + await until(() => clicks.length > 0) + ' ' + JSON.stringify(clicks));
  await log('webview below the menu bar ' + await until(async () => (await b.invoke('plugin:webview|webview_position', {})).y > 0));
  await b.invoke('plugin:menu|popup', { rid: root, kind: 'Menu', at: { Logical: { x: 30, y: 40 } } });
  await step('popped');
  // A tray icon: the status-notifier watcher of the session sees it appear, hide and go.
  const img = await b.invoke('plugin:image|new', { rgba: [255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255], width: 2, height: 2 });
  const [tray] = await b.invoke('plugin:tray|new', { options: { id: 'probe-tray', title: 'Tavro tray', icon: img, menu: [root, 'Menu'] } });
  await step('tray made');
  await b.invoke('plugin:tray|set_visible', { rid: tray, visible: false });
  await step('tray hidden');
  await b.invoke('plugin:tray|remove_by_id', { id: 'probe-tray' });
  // Every other granted command once with no arguments: each answers, none ends the page.
  let answered = 0;
  const unanswered = [];
  for (const key of %KEYS%) {
    const r = await Promise.race([b.invoke(key, {}).then(() => 1, () => 1), sleep(3000).then(() => 0)]);
    if (r) answered++; else unanswered.push(key);
  }
  await log('sweep ' + answered + ' ' + JSON.stringify(unanswered));
  await log('done');
})().catch((e) => log('failed ' + (typeof e === 'string' ? e : String(e) + ' ' + (e && e.stack))));
)JS";

// The status-notifier library asks for the session bus and for the watcher's name at
// once. On a busy machine the name's answer can come first; the test makes it come
// first for the first item the library makes, and the tray has to get over it.
std::atomic<bool> hold_indicator_bus{false};

// One postponed g_bus_get call. g_bus_watch_name creates it, g_bus_get fills in the callback and
// its data, and on_held_bus adds the result. The callback runs once the result is there and
// name_seen is set, in whichever order those two come.
struct HeldBus {
    GAsyncReadyCallback callback = nullptr;
    gpointer data = nullptr;
    GAsyncResult* result = nullptr;  // ours once the bus is there
    // Set when the name is reported as having no owner, too: what counts is that the library got
    // its first answer about the name.
    bool name_seen = false;
};
// Null while nothing is postponed. g_bus_watch_name sets it and release_held_bus clears it, so at
// most one call is held at a time.
HeldBus* held = nullptr;  // the main thread's

// dladdr finds the loaded object that contains the return address, and a substring match accepts
// its path whatever the folder or version suffix. An address that cannot be resolved counts as
// another caller, whose call then goes straight through.
bool from_indicator_library(void* caller) {
    Dl_info info{};
    return dladdr(caller, &info) && info.dli_fname &&
           std::strstr(info.dli_fname, "libayatana-appindicator");
}
// Both sides call this, and the one that completes the set gets past the check. If the bus result
// comes first, name_seen is still false and nothing happens; the call from on_name_seen then
// delivers it. The source object is passed as null, since g_bus_get_finish takes only the result.
void release_held_bus() {
    if (!held || !held->name_seen || !held->result || !held->callback) return;
    // Emptied before the callback runs, because the library may make further bus calls from inside
    // it. With `held` null, those calls and later name changes cannot deliver the same result
    // twice.
    HeldBus* h = std::exchange(held, nullptr);
    h->callback(nullptr, h->result, h->data);
    g_object_unref(h->result);
    delete h;
}
void on_held_bus(GObject*, GAsyncResult* result, gpointer) {
    // GIO keeps the result alive only during this callback, so it takes a reference of its own,
    // which release_held_bus drops after the delivery.
    held->result = G_ASYNC_RESULT(g_object_ref(result));
    release_held_bus();
}

// The caller's own handlers for the watched name, kept so that the wrappers can pass each answer
// on before they note it. The watch owns this object and gives it back through free_watched.
struct WatchedName {
    GBusNameAppearedCallback appeared;
    GBusNameVanishedCallback vanished;
    gpointer data;
    GDestroyNotify free;
};
// The wrappers call this after the library's own handler has returned, so the library has dealt
// with the name by the time the bus result reaches it. Once that is delivered, `held` is null and
// later changes of the name end here.
void on_name_seen() {
    if (!held) return;
    held->name_seen = true;
    release_held_bus();
}
void on_watched_appeared(GDBusConnection* c, const gchar* name, const gchar* owner, gpointer p) {
    auto* w = static_cast<WatchedName*>(p);
    if (w->appeared) w->appeared(c, name, owner, w->data);
    on_name_seen();
}
// A name without an owner is reported through this handler. It has to count as an answer, or the
// bus result would stay held on a session where no watcher runs.
void on_watched_vanished(GDBusConnection* c, const gchar* name, gpointer p) {
    auto* w = static_cast<WatchedName*>(p);
    if (w->vanished) w->vanished(c, name, w->data);
    on_name_seen();
}
// GLib calls this when it drops the watch's data. The library's data goes first, through the
// library's own function, because the wrapper holds the pointers to both.
void free_watched(gpointer p) {
    auto* w = static_cast<WatchedName*>(p);
    if (w->free) w->free(w->data);
    delete w;
}

}  // namespace

// Defined in the executable, this comes before GIO's function when the dynamic linker resolves the
// library's call. Only the indicator library's watch for the status-notifier name is wrapped, and
// only while a hold is armed and none is under way; other calls are forwarded with their arguments
// unchanged.
extern "C" guint g_bus_watch_name(GBusType type, const gchar* name, GBusNameWatcherFlags flags,
                                  GBusNameAppearedCallback appeared,
                                  GBusNameVanishedCallback vanished, gpointer data,
                                  GDestroyNotify free) {
    using Fn = guint (*)(GBusType, const gchar*, GBusNameWatcherFlags, GBusNameAppearedCallback,
                         GBusNameVanishedCallback, gpointer, GDestroyNotify);
    // RTLD_NEXT asks for the next definition after this one, which is GIO's; an ordinary call by
    // name would come back here without end. The static keeps the pointer, so the lookup is done
    // once.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "g_bus_watch_name"));
    // The return address has to be taken in this function itself. Inside a helper it would point
    // into this executable, and the library would not be recognised.
    if (!hold_indicator_bus || held || !from_indicator_library(__builtin_return_address(0)) ||
        std::string_view(name) != "org.kde.StatusNotifierWatcher")
        return real(type, name, flags, appeared, vanished, data, free);
    // Made before the real watch starts, so that on_name_seen finds it however soon the name's
    // answer comes.
    held = new HeldBus;
    return real(type, name, flags, &on_watched_appeared, &on_watched_vanished,
                new WatchedName{appeared, vanished, data, free}, &free_watched);
}

// Postpones the first lookup that the indicator library makes after its name watch was wrapped. A
// callback already stored in `held` means that one was taken, and a further lookup goes straight
// to GIO.
extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer data) {
    using Fn = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "g_bus_get"));
    if (!hold_indicator_bus || !held || held->callback ||
        !from_indicator_library(__builtin_return_address(0))) {
        real(type, cancellable, callback, data);
        return;
    }
    // The hold works once: later lookups and later tray icons run undisturbed. The test also reads
    // this flag at the end, where false shows that a lookup really was held.
    hold_indicator_bus = false;
    held->callback = callback;
    held->data = data;
    // The lookup itself starts at once and only its delivery is put off. The data is null because
    // on_held_bus finds the call through `held`.
    real(type, cancellable, &on_held_bus, nullptr);
}

namespace {

// A substring is enough, so "probe shown" is found in "probe shown true" and in "probe shown
// false" alike. The script's conditions use such short forms to go on in both cases; the
// expectations after the run use the full text.
bool has_line(const std::string& text) {
    for (const auto& l : tavro::logging::recent_log_lines()) {
        if (l.find(text) != std::string::npos) return true;
    }
    return false;
}

// The main window's toplevel, found through GTK itself rather than the framework.
GtkWidget* main_toplevel() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
        // A toplevel without a title gives null, which must not reach string_view. Only the list
        // is freed below, since gtk_window_list_toplevels takes no references on the windows in
        // it.
        if (title && std::string_view(title) == "Tavro") found = GTK_WIDGET(l->data);
    }
    g_list_free(all);
    return found;
}

// What the X server says about the window.
struct XState {
    // The defaults stand for "no X window". A window that was not found or not yet realized thus
    // makes the later expectations fail on plain values instead of crashing the loop.
    bool exists = false;
    bool viewable = false;
    int width = 0, height = 0;
    int root_x = 0, root_y = 0;
};
XState x_state(GtkWidget* w) {
    XState s;
    if (!w) return s;
    GdkWindow* gdk = gtk_widget_get_window(w);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return s;
    XWindowAttributes attrs{};
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    if (!XGetWindowAttributes(dpy, GDK_WINDOW_XID(gdk), &attrs)) return s;
    s.exists = true;
    // IsViewable needs the window and all its ancestors to be mapped. A mapped window inside an
    // unmapped parent is IsUnviewable and counts as not shown.
    s.viewable = attrs.map_state == IsViewable;
    s.width = attrs.width;
    s.height = attrs.height;
    // The x and y in the attributes are relative to the parent, which may be a window manager's
    // frame. Translating the window's own point 0,0 to the root gives the place on the screen,
    // such as 40,30 after the page's move.
    Window child = 0;
    XTranslateCoordinates(dpy, GDK_WINDOW_XID(gdk), DefaultRootWindow(dpy), 0, 0, &s.root_x,
                          &s.root_y, &child);
    return s;
}

// Searches depth first and returns the first match, which can be `w` itself. Null goes in and
// comes out, so a lookup on a toplevel that was not found needs no check of its own.
GtkWidget* find_child(GtkWidget* w, GType type) {
    if (!w) return nullptr;
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) return w;
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = children; l && !found; l = l->next)
        found = find_child(GTK_WIDGET(l->data), type);
    g_list_free(children);
    return found;
}

// Serves menu bars and menus alike, as both are containers in GTK. An empty one gives null.
GtkWidget* first_item(GtkWidget* shell) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    GtkWidget* first = children ? GTK_WIDGET(children->data) : nullptr;
    g_list_free(children);
    return first;
}

// A pop-up menu that GTK shows over the main window.
GtkWidget* shown_popup_menu() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        // GTK puts a shown menu into a toplevel of the popup type. Such a window can exist without
        // being mapped, for a menu that is not open, and is passed over.
        if (gtk_window_get_window_type(w) != GTK_WINDOW_POPUP ||
            !gtk_widget_get_mapped(GTK_WIDGET(w)))
            continue;
        GtkWidget* menu = find_child(GTK_WIDGET(w), GTK_TYPE_MENU);
        // The attach widget tells the page's pop-up from a submenu of the menu bar: GTK attaches a
        // submenu to its menu item, not to the window.
        if (menu && gtk_menu_get_attach_widget(GTK_MENU(menu)) == main_toplevel()) found = menu;
    }
    g_list_free(all);
    return found;
}

// The status-notifier watcher peer (a Python process on the test's session bus).
struct Watcher {
    // The test learns what the peer saw through this file alone, with one JSON object to a line.
    // It is read again from the start on each question.
    std::filesystem::path out;
    GPid pid = 0;
    std::chrono::steady_clock::time_point since{};
    std::string waiting_for;

    std::vector<tavro::desktop::Json> records() const {
        std::vector<tavro::desktop::Json> r;
        std::ifstream in(out);
        for (std::string line; std::getline(in, line);) {
            // Parsing without exceptions turns a line that the peer has only half written into a
            // discarded value. It is skipped now and read whole the next time.
            auto j = tavro::desktop::Json::parse(line, nullptr, false);
            if (j.is_object()) r.push_back(j);
        }
        return r;
    }
    bool start(const std::filesystem::path& dir) {
        out = dir / "watcher.jsonl";
        // Both strings need names because argv points into their buffers until the spawn call
        // returns.
        std::string script = tavro::testing::tree_path(TAVRO_SNI_WATCHER);
        std::string file = out.string();
        char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), file.data(), nullptr};
        // A null environment lets the child inherit the test's, session bus address included.
        // Without the do-not-reap flag GLib collects the ended child itself, so stop() only sends
        // the signal.
        if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &pid,
                           nullptr))
            return false;
        // Waits for the peer's "ready" record, 500 times 10 ms or about five seconds. Blocking is
        // acceptable here because the main loop does not run yet.
        for (int i = 0; i < 500; ++i) {
            for (const auto& r : records()) {
                if (r.value("why", "") == "ready") return true;
            }
            g_usleep(10000);
        }
        return false;
    }
    ~Watcher() { stop(); }
    // Zeroing the pid makes a second call do nothing. The test stops the peer before it clears the
    // home, and the destructor covers the early returns of failed assertions.
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            g_spawn_close_pid(pid);
            pid = 0;
        }
    }
    // The probe's tray item as last reported, with the status asked for.
    // Each status is waited for from its first ask on.
    bool has(const char* status) {
        // The clock restarts only when another status is asked for. Polling for "Active" every 10
        // ms therefore keeps the first time, and "Passive" later gets its full wait.
        if (waiting_for != status) {
            waiting_for = status;
            since = std::chrono::steady_clock::now();
        }
        // Only the newest record counts, so an "Active" from before the hiding cannot pass for the
        // present state.
        auto l = latest();
        return l.value("Id", "") == "probe-tray" && l.value("Status", "") == status;
    }
    // Must come after has(), which sets the start time; the steps write `has(...) || waited()` for
    // that order. After 30 seconds the step goes on anyway, and the expectations then show the
    // last record.
    bool waited() const {
        return std::chrono::steady_clock::now() - since > std::chrono::seconds(30);
    }
    tavro::desktop::Json latest() {
        // An object even when there is no record, because Json::value throws on a null.
        tavro::desktop::Json last = tavro::desktop::Json::object();
        for (const auto& r : records()) {
            if (r.value("Id", "") == "probe-tray") last = r;
        }
        return last;
    }
};

}  // namespace

// Page and test take turns: the page logs a line, a script step sees it, looks at GTK or the X
// server, and emits the event that lets the page go on. The steps only store what they saw, and
// the checks follow once the loop has ended.
TEST(PluginCommandsGui, PageShowsTheHiddenMainWindowAndRefusedCallsGetTheAclError) {
    std::filesystem::path home = tavro::testing::fresh_home("tavro-plugins-gui");

    // On failure, the page's lines tell how far it got.
    struct DumpOnFailure {
        // Declared before the watcher and the application, so it runs after them and also when an
        // assertion leaves the test early.
        ~DumpOnFailure() {
            if (!::testing::Test::HasFailure()) return;
            for (const auto& l : tavro::logging::recent_log_lines())
                std::fprintf(stderr, "log: %s\n", l.c_str());
        }
    } dump_on_failure;
    Watcher watcher;
    ASSERT_TRUE(watcher.start(home)) << "the status-notifier watcher did not start";
    // Armed before the application exists, so that the first tray item cannot get its bus before
    // the hold is in place.
    hold_indicator_bus = true;
    tavro::desktop::Json tray_shown = tavro::desktop::Json::object(),
                         tray_hidden = tavro::desktop::Json::object();
    std::string tray_icon;

    auto builder = tavro::make_builder(true);
    builder.args({"tavro-desktop"});
    tavro::desktop::Context ctx = tavro::build_desktop_context();
    ctx.ephemeral_web_data = true;
    // The granted keys, less the two that end the page.
    auto manifests = tavro::context::build_manifest_table();
    const tavro::context::Capability caps[] = {tavro::context::application_capability()};
    // Resolved from the application's own tables, so the sweep follows the grants without a second
    // list to keep.
    auto access = tavro::context::resolve_access(manifests, caps);
    ASSERT_TRUE(access.has_value());
    tavro::desktop::Json keys = tavro::desktop::Json::array();
    for (const auto& [key, grants] : access->allowed) {
        if (key != "plugin:window|close" && key != "plugin:window|destroy") keys.push_back(key);
    }
    std::string probe(kProbe);
    probe.replace(probe.find("%KEYS%"), 6, keys.dump());
    std::vector<std::string> served;
    // The capture copies the original resolver before the assignment replaces it, so the wrapper
    // does not call itself. `served` is captured by reference and has to outlive the application.
    ctx.resolve_asset = [real = ctx.resolve_asset, &served, probe](std::string_view url) {
        served.emplace_back(url);
        if (url == "tavro://app/acl-probe.js")
            return AssetResponse{200, "text/javascript", {}, probe};
        AssetResponse r = real(url);
        // The application's page stays as it is but for one tag before </head>. A module script
        // runs after the document has been parsed.
        auto head = r.body.find("</head>");
        if (r.content_type.starts_with("text/html") && head != std::string::npos) {
            r.body.insert(head, "<script type=\"module\" src=\"/acl-probe.js\"></script>\n");
        }
        return r;
    };
    auto app = builder.build(std::move(ctx));
    ASSERT_TRUE(app.has_value()) << app.error();
    App a = *app;
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    // The form the page logs: width, height and scale of each monitor. A single monitor of 1280 by
    // 1024 at scale 1 gives [[1280,1024,1]].
    const std::string screen = fmt::format("[[{},{},1]]", DisplayWidth(dpy, DefaultScreen(dpy)),
                                           DisplayHeight(dpy, DefaultScreen(dpy)));

    XState before, shown, resized;
    bool menubar_mapped = false, popup_shown = false;
    std::string top_label, item_label, popup_label;
    bool hidden_at_start = true;
    Script script;
    script.steps = {
        // The first turn of the loop: the window exists and is not mapped.
        {[&] { return main_toplevel() != nullptr; },
         [&] {
             GtkWidget* w = main_toplevel();
             hidden_at_start = !gtk_widget_get_visible(w);
             before = x_state(w);
         }},
        {[] { return has_line("probe shown"); }, [&] { shown = x_state(main_toplevel()); }},
        {[] { return has_line("probe placed") || has_line("probe failed"); },
         [&] {
             // Read while the page waits at "placed", before the menu bar and the pop-up can
             // change the window. Size and position are both final by then.
             resized = x_state(main_toplevel());
             (void)a.emit("probe:placed", nullptr);
         }},
        {[] { return has_line("probe menubar set") || has_line("probe failed"); },
         [&] {
             GtkWidget* bar = find_child(main_toplevel(), GTK_TYPE_MENU_BAR);
             menubar_mapped = bar && gtk_widget_get_mapped(bar);
             GtkWidget* tools = bar ? first_item(bar) : nullptr;
             top_label = tools ? gtk_menu_item_get_label(GTK_MENU_ITEM(tools)) : "";
             GtkWidget* sub = tools ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(tools)) : nullptr;
             GtkWidget* hello = sub ? first_item(sub) : nullptr;
             item_label = hello ? gtk_menu_item_get_label(GTK_MENU_ITEM(hello)) : "";
             // Activating the item sends the same signal as a click, so the page's channel gets
             // the id without any pointer input.
             if (hello) gtk_menu_item_activate(GTK_MENU_ITEM(hello));
         }},
        {[] { return has_line("probe popped") || has_line("probe failed"); },
         [&] {
             GtkWidget* menu = shown_popup_menu();
             popup_shown = menu != nullptr;
             popup_label = menu && first_item(menu)
                               ? gtk_menu_item_get_label(GTK_MENU_ITEM(first_item(menu)))
                               : "";
             // Closed before the page is released, since an open GTK menu holds the input grab.
             if (menu) gtk_menu_popdown(GTK_MENU(menu));
             (void)a.emit("probe:popped", nullptr);
         }},
        {[&] { return has_line("probe tray made") && (watcher.has("Active") || watcher.waited()); },
         [&] {
             tray_shown = watcher.latest();
             // The item names a PNG of the page's image in its icon theme folder.
             std::filesystem::path icon =
                 std::filesystem::path(tray_shown.value("IconThemePath", "")) /
                 (tray_shown.value("IconName", "") + ".png");
             if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(icon.c_str(), nullptr)) {
                 const guint8* px = gdk_pixbuf_read_pixels(pixbuf);
                 int channels = gdk_pixbuf_get_n_channels(pixbuf);
                 // The pixel after the first starts `channels` bytes in: px[4] to px[6] with
                 // alpha, px[3] to px[5] without. The page's second pixel is 0,255,0, so the text
                 // becomes "2x2 0,255,0".
                 tray_icon = fmt::format("{}x{} {},{},{}", gdk_pixbuf_get_width(pixbuf),
                                         gdk_pixbuf_get_height(pixbuf), px[channels],
                                         px[channels + 1], px[channels + 2]);
                 g_object_unref(pixbuf);
             }
             (void)a.emit("probe:tray made", nullptr);
         }},
        {[&] {
             return has_line("probe tray hidden") && (watcher.has("Passive") || watcher.waited());
         },
         [&] {
             tray_hidden = watcher.latest();
             (void)a.emit("probe:tray hidden", nullptr);
         }},
        {[] { return has_line("probe done") || has_line("probe failed"); },
         [&] { (void)a.exit(0); }},
    };
    // The steps run on the main loop's own thread, where GTK calls belong. `script` lives in this
    // frame and has to last until run() returns.
    g_timeout_add(10, &Script::tick, &script);
    exit_on_timeout(100, a);

    EXPECT_EQ(a.run(), 0);
    EXPECT_TRUE(hidden_at_start);
    EXPECT_FALSE(before.viewable) << "main starts hidden";
    EXPECT_TRUE(has_line("probe shown true"));
    EXPECT_TRUE(shown.exists);
    EXPECT_TRUE(shown.viewable) << "the page's show call mapped the window on the X server";
    for (const char* cmd :
         {"plugin:window|hide", "plugin:global-shortcut|register", "plugin:opener|open_path"}) {
        // "string" is the typeof of the rejection: the page gets the bare message and not an Error
        // object.
        EXPECT_TRUE(
            has_line(std::string("probe refused string Command ") + cmd + " not allowed by ACL"))
            << cmd;
        EXPECT_FALSE(has_line(std::string("probe accepted ") + cmd)) << cmd;
    }
    EXPECT_TRUE(has_line("probe visible after refusals true"));
    EXPECT_TRUE(has_line("probe sized true"));
    EXPECT_TRUE(resized.viewable);
    EXPECT_EQ(resized.width, 900);
    EXPECT_EQ(resized.height, 640);
    EXPECT_TRUE(has_line("probe webview 900x640"));
    EXPECT_TRUE(has_line("probe moved true"));
    EXPECT_EQ(resized.root_x, 40);
    EXPECT_EQ(resized.root_y, 30);
    EXPECT_TRUE(has_line("probe monitors " + screen)) << screen;
    EXPECT_TRUE(has_line("probe current " + std::to_string(DisplayWidth(dpy, DefaultScreen(dpy)))));
    EXPECT_TRUE(has_line("probe decorated false"));
    EXPECT_TRUE(has_line("probe title Tavro"));
    EXPECT_TRUE(has_line("probe windows [\"main\"]"));
    EXPECT_TRUE(has_line("probe cursor true"));
    EXPECT_TRUE(has_line("probe app Tavro 0.1.0-beta.41"));
    EXPECT_TRUE(has_line("probe tray plugin:tray|set_tooltip is not supported on this platform"));
    EXPECT_TRUE(menubar_mapped);
    EXPECT_EQ(top_label, "Tools");
    EXPECT_EQ(item_label, "Hello");
    EXPECT_TRUE(has_line("probe menu clicked true [\"hello\"]"));
    EXPECT_TRUE(has_line("probe webview below the menu bar true"));
    EXPECT_TRUE(popup_shown);
    EXPECT_EQ(popup_label, "Tools");
    EXPECT_EQ(tray_shown.value("Status", ""), "Active") << tray_shown.dump();
    EXPECT_EQ(tray_shown.value("XAyatanaLabel", ""), "Tavro tray");
    EXPECT_EQ(tray_shown.value("Title", ""), "Tavro tray");
    EXPECT_EQ(tray_icon, "2x2 0,255,0") << "the second pixel is green";
    EXPECT_EQ(tray_hidden.value("Status", ""), "Passive") << tray_hidden.dump();
    EXPECT_FALSE(hold_indicator_bus) << "the tray's first bus lookup was not held";
    watcher.stop();
    // A refused call counts as answered as well, because both outcomes give 1. Only a call that
    // stays silent for three seconds lands in the list, which has to be empty.
    EXPECT_TRUE(has_line(fmt::format("probe sweep {} []", keys.size())));
    EXPECT_FALSE(has_line("probe failed"));
    EXPECT_NE(std::find(served.begin(), served.end(), "tavro://app/acl-probe.js"), served.end());
    // The web process may still be writing its caches there: the clean-up is best effort.
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

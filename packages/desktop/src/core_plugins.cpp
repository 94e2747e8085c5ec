// The core plug-ins every application gets: "event" (pages listen to and emit
// events), "window" and "webview" (pages act on windows and their web views),
// "app" (application information). "path", "image" and "resources" live in
// core_resources.cpp, "menu" in core_menu.cpp, "tray" in core_tray.cpp.

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/try.hpp"
#include "core.hpp"
#include "desktop/command_table.hpp"

namespace tavro::desktop {

namespace {

// The braces of key and value pairs build a JSON object, so a point at 10, 20 reaches the page as
// {"x": 10, "y": 20}.
Json point_json(Point p) {
    return Json{{"x", p.x}, {"y", p.y}};
}
Json extent_json(Extent e) {
    return Json{{"width", e.width}, {"height", e.height}};
}

Json monitor_json(const MonitorInfo& m) {
    Json out = Json::object();
    // A monitor without a name is reported as null rather than as an empty string, so a page can
    // tell the name is absent.
    out["name"] = m.name.empty() ? Json(nullptr) : Json(m.name);
    out["position"] = point_json(m.position);
    out["size"] = extent_json(m.size);
    // The work area carries its own position and size next to those of the whole monitor, nested
    // in one object with the same point and extent shapes.
    out["workArea"] =
        Json{{"position", point_json(m.work_position)}, {"size", extent_json(m.work_size)}};
    out["scaleFactor"] = m.scale_factor;
    return out;
}

// The window a command acts on: the "label" argument when given, else the caller's window.
std::expected<std::string, std::string> target_window(const Invoke& inv) {
    // A "label" that cannot be read ends the command here with that error; it does not fall back
    // to the caller's window.
    TAVRO_TRY(auto label, inv.optional_text("label"));
    std::string name = label.value_or(inv.webview.window_label);
    // The name is empty when the caller has no window label and gave none, or when it passed an
    // empty "label". Both get the same error, before the lookup below.
    if (name.empty()) return std::unexpected(Args::not_a_window(inv.command));
    // The label may come straight from the page, so it is looked up in the core's own windows
    // first. A handler that takes its label from here gets only one that was in that map at this
    // moment.
    if (!inv.webview.app.core().windows.contains(name)) {
        return std::unexpected(fmt::format("window `{}` not found", name));
    }
    return name;
}

// A number of a position or size object: {"Logical": {...}} / {"Physical": {...}}.
std::expected<double, std::string> vector_field(const Invoke& inv, std::string_view key,
                                                const Json& inner, const char* field, bool physical,
                                                bool size) {
    // Reads one number for vector_arg, which calls it once per axis. The checks run from missing
    // field to wrong type, to range, to the window limits, and the first that fails decides the
    // message. Every error names the whole argument `key`.
    auto it = inner.find(field);
    if (it == inner.end()) {
        return std::unexpected(
            Args::invalid(inv.command, key, fmt::format("missing field `{}`", field)));
    }
    const Json& v = *it;
    // The expected type depends on both flags: physical values are whole pixels, logical ones may
    // be fractions, and a size must be positive while a position may be negative.
    const char* expected =
        physical ? (size ? "u32 of at least 1" : "i32") : (size ? "f64 above 0" : "f64");
    if (!v.is_number()) return std::unexpected(Args::wrong_type(inv.command, key, v, expected));
    bool ok = false;
    double d = v.get<double>();
    if (physical) {
        // This asks how the JSON number is stored, not whether its value is whole: a physical
        // width of 800.0 is held as a floating-point number and is refused as a wrong type, while
        // 800 passes.
        bool integral = v.is_number_integer();
        // The limits are those of a 32-bit integer, unsigned for a size and signed for a position.
        // A physical width of 0 fails here, and so does -5, while an x of -5 passes. The
        // comparison is done in double, which holds these limits exactly.
        ok = integral &&
             (size ? (d >= 1 && d <= 4294967295.0) : (d >= -2147483648.0 && d <= 2147483647.0));
        if (!integral) return std::unexpected(Args::wrong_type(inv.command, key, v, expected));
    } else {
        // Infinity and NaN are refused before the limit check below, where a NaN would slip
        // through because every comparison with it is false. A logical size of 0.5 passes, 0 does
        // not.
        ok = std::isfinite(d) && (!size || d > 0);
    }
    if (!ok) {
        return std::unexpected(Args::invalid(
            inv.command, key,
            fmt::format("invalid value: {}, expected {}", Args::describe(v), expected)));
    }
    // A number can fit its type and still be beyond what a window may have, so this second limit
    // has its own message that names the bound. The bound itself is accepted, and a position is
    // measured by its absolute value, so both directions have the same limit.
    if (size ? d > kMaxWindowExtent : std::fabs(d) > kMaxWindowCoordinate) {
        return std::unexpected(Args::invalid(
            inv.command, key,
            size ? fmt::format("invalid value: {}, expected a size of at most {}",
                               Args::describe(v), kMaxWindowExtent)
                 : fmt::format("invalid value: {}, expected a coordinate from -{} to {}",
                               Args::describe(v), kMaxWindowCoordinate, kMaxWindowCoordinate)));
    }
    return d;
}

bool contains(const MonitorInfo& m, double x, double y) {
    // The left and top edges belong to the monitor, the right and bottom ones do not. With
    // monitors at x 0 and x 1920, the first 1920 wide, the point x = 1920 lies only on the second.
    // The cast to double keeps position plus size from overflowing an integer.
    return x >= m.position.x && x < double(m.position.x) + m.size.width && y >= m.position.y &&
           y < double(m.position.y) + m.size.height;
}

using table::Call;
using table::Row;
using table::row;
namespace arg = table::arg;

// The window a command acts on: read before the command's own arguments.
std::expected<std::string, std::string> read_target(const Call& c, std::string_view) {
    // The key handed in is ignored because target_window reads "label" itself and adds the
    // fallback to the caller's window.
    return target_window(c.inv);
}
// Shared by the rows below that act on a window, so they all resolve and check their target the
// same way.
constexpr arg::Custom<std::string> kWindowArg{"label", read_target};

// A finite number.
std::expected<double, std::string> read_f64(const Call& c, std::string_view key) {
    TAVRO_TRY(auto v, c.inv.value(key));
    // The type test must come first, since get<double> throws on a value such as a string. A
    // missing argument has already ended in the line above if value reports it as an error.
    if (!v.is_number() || !std::isfinite(v.get<double>()))
        return std::unexpected(Args::wrong_type(c.inv.command, key, v, "f64"));
    return v.get<double>();
}

// A row of the target window and a request on it.
template <typename F>
Row request(std::string_view name, F f) {
    // The handler is captured by value because the row outlives this call. Whatever `f` returns,
    // including an error from the backend, is passed on as the command's result.
    return row(
        name, [f](Call& c, std::string label) { return f(c.core, label); }, kWindowArg);
}

// A row of the target window and one flag argument "value".
template <typename F>
Row flag_request(std::string_view name, F f) {
    return row(
        name, [f](Call& c, std::string label, bool on) { return f(c.core, label, on); }, kWindowArg,
        arg::Flag{"value"});
}

// A window-info query answering one field.
template <typename F>
Row query(std::string_view name, F f) {
    // The window's state is fetched anew on each call, so `f` sees a current snapshot. If that
    // fails, `f` does not run and the error is the answer. The return type is spelled out because
    // the body returns both an error and a plain Json.
    return row(
        name,
        [f](Call& c, std::string label) -> std::expected<Json, std::string> {
            TAVRO_TRY(auto info, c.core.backend->windows().info(label));
            return f(info, c.core);
        },
        kWindowArg);
}

// Unsupported, once the target window was read.
Row unsupported_for_window(std::string_view name) {
    return row(
        name,
        [](Call& c, std::string) -> std::expected<void, std::string> {
            return std::unexpected(Args::unsupported(c.inv.command));
        },
        kWindowArg);
}

std::expected<void, std::string> toggle_maximize(AppCore& core, const std::string& label,
                                                 bool only_if_allowed) {
    TAVRO_TRY(auto info, core.backend->windows().info(label));
    // The title-bar double click leaves a window alone that may not change size.
    if (only_if_allowed && !(info.resizable && info.maximizable)) return {};
    // The new state is the opposite of the one read above: a maximized window gets false and is
    // restored, any other gets true.
    return core.backend->windows().set_maximized(label, !info.maximized);
}

// Requests that change a window: shown, closed, its state, title, size and position.
void add_window_requests(std::vector<Row>& t) {
    using L = const std::string&;
    // Takes no window argument, so it does not need a caller with a window. Starting from an array
    // makes the answer [] and not null when there are no windows.
    t.push_back(row("get_all_windows", [](Call& c) {
        Json out = Json::array();
        for (const auto& [label, events] : c.core.windows) out.push_back(label);
        return out;
    }));
    t.push_back(
        request("show", [](AppCore& c, L l) { return c.backend->windows().set_visible(l, true); }));
    t.push_back(request(
        "hide", [](AppCore& c, L l) { return c.backend->windows().set_visible(l, false); }));
    t.push_back(
        request("close", [](AppCore& c, L l) { return c.backend->windows().request_close(l); }));
    // Unlike "close", which hands the backend a request to close, this goes through the Window
    // handle's own destroy.
    t.push_back(
        request("destroy", [](AppCore& c, L l) { return Window(c.handle(), l).destroy(); }));
    t.push_back(
        request("minimize", [](AppCore& c, L l) { return c.backend->windows().minimize(l); }));
    t.push_back(
        request("unminimize", [](AppCore& c, L l) { return c.backend->windows().unminimize(l); }));
    t.push_back(
        request("set_focus", [](AppCore& c, L l) { return c.backend->windows().focus(l); }));
    t.push_back(request(
        "maximize", [](AppCore& c, L l) { return c.backend->windows().set_maximized(l, true); }));
    t.push_back(request("unmaximize", [](AppCore& c, L l) {
        return c.backend->windows().set_maximized(l, false);
    }));
    t.push_back(
        request("toggle_maximize", [](AppCore& c, L l) { return toggle_maximize(c, l, false); }));
    // The title-bar variant: it passes true, so the window's resizable and maximizable state is
    // respected, while "toggle_maximize" above skips that test.
    t.push_back(request("internal_toggle_maximize",
                        [](AppCore& c, L l) { return toggle_maximize(c, l, true); }));
    t.push_back(request("center", [](AppCore& c, L l) { return c.backend->windows().center(l); }));
    t.push_back(request("start_dragging",
                        [](AppCore& c, L l) { return c.backend->windows().start_dragging(l); }));
    t.push_back(flag_request("set_decorations", [](AppCore& c, L l, bool on) {
        return c.backend->windows().set_decorations(l, on);
    }));
    t.push_back(flag_request("set_fullscreen", [](AppCore& c, L l, bool on) {
        return c.backend->windows().set_fullscreen(l, on);
    }));
    t.push_back(row(
        "set_title",
        [](Call& c, std::string l, std::string title) {
            return c.core.backend->windows().set_title(l, title);
        },
        kWindowArg, arg::Text{"value"}));
    // The vector keeps its logical or physical unit and is passed on unconverted, leaving the
    // scale factor to the backend. The flag in arg::Vector is true for this size and false for the
    // position in "set_position".
    t.push_back(row(
        "set_size",
        [](Call& c, std::string l, WindowVector v) {
            return c.core.backend->windows().resize_to(l, v);
        },
        kWindowArg, arg::Vector{"value", true}));
    t.push_back(row(
        "set_position",
        [](Call& c, std::string l, WindowVector v) {
            return c.core.backend->windows().move_to(l, v);
        },
        kWindowArg, arg::Vector{"value", false}));
}

// Queries of the window's state and geometry, and of the theme.
void add_window_queries(std::vector<Row>& t) {
    t.push_back(query("title", [](const WindowInfo& i, AppCore&) { return Json(i.title); }));
    t.push_back(
        query("scale_factor", [](const WindowInfo& i, AppCore&) { return Json(i.scale_factor); }));
    t.push_back(query("inner_position",
                      [](const WindowInfo& i, AppCore&) { return point_json(i.inner_position); }));
    t.push_back(query("outer_position",
                      [](const WindowInfo& i, AppCore&) { return point_json(i.outer_position); }));
    t.push_back(query("inner_size",
                      [](const WindowInfo& i, AppCore&) { return extent_json(i.inner_size); }));
    t.push_back(query("outer_size",
                      [](const WindowInfo& i, AppCore&) { return extent_json(i.outer_size); }));
    t.push_back(
        query("is_fullscreen", [](const WindowInfo& i, AppCore&) { return Json(i.fullscreen); }));
    t.push_back(
        query("is_minimized", [](const WindowInfo& i, AppCore&) { return Json(i.minimized); }));
    t.push_back(
        query("is_maximized", [](const WindowInfo& i, AppCore&) { return Json(i.maximized); }));
    t.push_back(query("is_focused", [](const WindowInfo& i, AppCore&) { return Json(i.focused); }));
    t.push_back(
        query("is_decorated", [](const WindowInfo& i, AppCore&) { return Json(i.decorated); }));
    t.push_back(
        query("is_resizable", [](const WindowInfo& i, AppCore&) { return Json(i.resizable); }));
    t.push_back(
        query("is_maximizable", [](const WindowInfo& i, AppCore&) { return Json(i.maximizable); }));
    t.push_back(
        query("is_minimizable", [](const WindowInfo& i, AppCore&) { return Json(i.minimizable); }));
    t.push_back(
        query("is_closable", [](const WindowInfo& i, AppCore&) { return Json(i.closable); }));
    t.push_back(query("is_visible", [](const WindowInfo& i, AppCore&) { return Json(i.visible); }));
    t.push_back(query("is_enabled", [](const WindowInfo& i, AppCore&) { return Json(i.enabled); }));
    t.push_back(query("is_always_on_top",
                      [](const WindowInfo& i, AppCore&) { return Json(i.always_on_top); }));
    // The theme comes from the display and not from the window's info, yet as a query it still
    // fails when the target window is unknown or its info cannot be read.
    t.push_back(query(
        "theme", [](const WindowInfo&, AppCore& c) { return Json(c.backend->display().theme()); }));
}

// The monitors and the pointer, and what this platform does not have.
void add_monitor_commands(std::vector<Row>& t) {
    t.push_back(query("current_monitor", [](const WindowInfo& i, AppCore& c) {
        auto monitors = c.backend->display().monitors();
        // The window's info and the monitor list are read in separate calls, so the index may be
        // absent or no longer fit the list. Both cases answer null instead of reading past the
        // end.
        if (!i.monitor || *i.monitor >= monitors.size()) return Json(nullptr);
        return monitor_json(monitors[*i.monitor]);
    }));
    t.push_back(query("primary_monitor", [](const WindowInfo&, AppCore& c) {
        for (const auto& m : c.backend->display().monitors()) {
            if (m.primary) return monitor_json(m);
        }
        // No monitor marked as primary gives null. It is written as Json(nullptr) because both
        // returns of the lambda must have the same type.
        return Json(nullptr);
    }));
    t.push_back(query("available_monitors", [](const WindowInfo&, AppCore& c) {
        Json out = Json::array();
        for (const auto& m : c.backend->display().monitors()) out.push_back(monitor_json(m));
        return out;
    }));
    // The first monitor in the backend's order that holds the point wins, which matters when
    // monitors overlap, as mirrored ones do. A point outside all of them gives null. The target
    // window is checked although its label is not used.
    t.push_back(row(
        "monitor_from_point",
        [](Call& c, std::string, double x, double y) {
            for (const auto& m : c.core.backend->display().monitors()) {
                if (contains(m, x, y)) return monitor_json(m);
            }
            return Json(nullptr);
        },
        kWindowArg, arg::Custom<double>{"x", read_f64}, arg::Custom<double>{"y", read_f64}));
    t.push_back(row(
        "cursor_position",
        [](Call& c, std::string) -> std::expected<Json, std::string> {
            TAVRO_TRY(auto p, c.core.backend->display().cursor_position());
            return point_json(p);
        },
        kWindowArg));
    // Mobile scene and activity names, and window shadows (a compositor matter on X11 and
    // Wayland).
    for (std::string_view name : {"activity_name", "scene_identifier", "set_shadow"})
        t.push_back(unsupported_for_window(name));
}

std::span<const Row> window_commands() {
    // Built once, on the first call, and not changed afterwards, so the returned span stays valid
    // for the rest of the program. The other command tables below work the same way.
    static const std::vector<Row> rows = [] {
        std::vector<Row> t;
        add_window_requests(t);
        add_window_queries(t);
        add_monitor_commands(t);
        return t;
    }();
    return rows;
}

std::span<const Row> webview_commands() {
    static const std::vector<Row> rows = [] {
        std::vector<Row> t;
        t.push_back(row("get_all_webviews", [](Call& c) {
            // Every window holds one web view of the same label.
            Json out = Json::array();
            for (const auto& [label, events] : c.core.windows) {
                // The same label is written twice because of that pairing. It is also why the rows
                // below can take a window label and use it for the web view.
                out.push_back(Json{{"windowLabel", label}, {"label", label}});
            }
            return out;
        }));
        t.push_back(query("webview_position", [](const WindowInfo& i, AppCore&) {
            return point_json(i.webview_position);
        }));
        t.push_back(query("webview_size", [](const WindowInfo& i, AppCore&) {
            return extent_json(i.webview_size);
        }));
        t.push_back(request("internal_toggle_devtools", [](AppCore& c, const std::string& l) {
            return c.backend->webviews().toggle_inspector(l);
        }));
        return t;
    }();
    return rows;
}

// The "payload" argument of an emit: null when absent.
std::expected<Json, std::string> read_payload(const Call& c, std::string_view key) {
    // The payload of a call may hold something other than JSON, and JSON that is not an object has
    // no arguments; both end in the null below. A page that leaves "payload" out and one that
    // sends null are therefore not told apart.
    if (const Json* p = std::get_if<Json>(&c.inv.payload); p && p->is_object()) {
        if (auto it = p->find(std::string(key)); it != p->end()) return *it;
    }
    return Json(nullptr);
}

std::span<const Row> event_commands() {
    static const std::vector<Row> rows = [] {
        auto listen = [](bool on) {
            // One factory makes both handlers. `on` is captured by value because the inner lambda
            // lives on in the table after this call returns.
            return [on](Call& c, std::string event) {
                // Event names are recorded under the calling owner, not under a "label" argument,
                // so a page can only change its own window's entry.
                auto it = c.core.windows.find(c.owner);
                // When the owner has no entry, for example because its window is gone, the command
                // does nothing and reports no error. Using find also avoids creating an entry for
                // a window that does not exist.
                if (it == c.core.windows.end()) return;
                if (on) {
                    it->second.insert(event);
                } else {
                    it->second.erase(event);
                }
            };
        };
        std::vector<Row> t;
        t.push_back(row("listen", listen(true), arg::Text{"event"}));
        t.push_back(row("unlisten", listen(false), arg::Text{"event"}));
        // Hands the event and payload to the application's emit and returns its result. "emit_to"
        // below does the same with a target, read ahead of the event name.
        t.push_back(row(
            "emit",
            [](Call& c, std::string event, Json payload) {
                return c.inv.webview.app.emit(event, payload);
            },
            arg::Text{"event"}, arg::Custom<Json>{"payload", read_payload}));
        t.push_back(row(
            "emit_to",
            [](Call& c, std::string target, std::string event, Json payload) {
                return c.inv.webview.app.emit_to(target, event, payload);
            },
            arg::Text{"target"}, arg::Text{"event"}, arg::Custom<Json>{"payload", read_payload}));
        return t;
    }();
    return rows;
}

std::span<const Row> app_commands() {
    static const std::vector<Row> rows = [] {
        // Turns a pointer to a string member of Context into a handler. The context is read when
        // the command runs, not when the table is built, and the page gets a copy of the string.
        auto context = [](std::string Context::*field) {
            return [field](Call& c) { return c.inv.webview.app.context().*field; };
        };
        std::vector<Row> t;
        t.push_back(row("version", context(&Context::version)));
        t.push_back(row("name", context(&Context::product_name)));
        t.push_back(row("identifier", context(&Context::identifier)));
        t.push_back(row("desktop_version", [](Call&) { return std::string(kFrameworkVersion); }));
        // This build records no package format it was bundled as.
        t.push_back(row("bundle_type", [](Call&) {}));
        t.push_back(row("supports_multiple_windows", [](Call&) { return true; }));
        // The only application-level listener is the mobile back button.
        t.push_back(table::unsupported("register_listener"));
        t.push_back(table::unsupported("remove_listener"));
        return t;
    }();
    return rows;
}

}  // namespace

std::expected<WindowVector, std::string> vector_arg(const Invoke& inv, std::string_view key,
                                                    bool size) {
    // Turns {"Logical": {"width": 800, "height": 600}} into WindowVector{800, 600, false}; the
    // last member records whether the numbers are physical. It lies outside the unnamed namespace,
    // so code in other source files can call it.
    TAVRO_TRY(auto value, inv.value(key));
    // Reading through a const reference picks the const operator[], which never inserts a missing
    // key.
    const Json& j = value;
    const char* what = size ? "a Logical or Physical size" : "a Logical or Physical position";
    if (!j.is_object()) return std::unexpected(Args::wrong_type(inv.command, key, j, what));
    bool logical = j.contains("Logical"), physical = j.contains("Physical");
    // Exactly one key is allowed, so an object with both "Logical" and "Physical" is refused
    // instead of one being preferred. After this test the key read below is sure to exist, which
    // the const operator[] requires.
    if (j.size() != 1 || !(logical || physical)) {
        return std::unexpected(
            Args::invalid(inv.command, key, "unknown variant, expected `Logical` or `Physical`"));
    }
    const Json& inner = physical ? j["Physical"] : j["Logical"];
    if (!inner.is_object())
        return std::unexpected(Args::wrong_type(inv.command, key, inner, "a map"));
    // The first axis is checked before the second, so when both are wrong the error is about width
    // or x. Other fields of the inner object are ignored.
    TAVRO_TRY(auto a, vector_field(inv, key, inner, size ? "width" : "x", physical, size));
    TAVRO_TRY(auto b, vector_field(inv, key, inner, size ? "height" : "y", physical, size));
    return WindowVector{a, b, physical};
}

Plugin event_plugin() {
    // The function itself is passed, not its result; the rows come into being when event_commands
    // is first called.
    return table::plugin("event", event_commands);
}

Plugin window_plugin() {
    return table::plugin("window", window_commands);
}

Plugin webview_plugin() {
    return table::plugin("webview", webview_commands);
}

Plugin app_plugin() {
    return table::plugin("app", app_commands);
}

}  // namespace tavro::desktop

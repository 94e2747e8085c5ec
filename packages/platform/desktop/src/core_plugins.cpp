// The core plug-ins every application gets: "event" (pages listen to and emit
// events), "window" and "webview" (pages act on windows and their web views),
// "app" (application information). "path", "image" and "resources" live in
// core_resources.cpp, "menu" in core_menu.cpp, "tray" in core_tray.cpp.

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "core.hpp"

namespace tavro::platform::desktop {

namespace {

// Settles the invoke once: null for success, the error text for failure. A handler that ends with
// this must not have answered before.
void answer_unit(const Invoke& inv, const std::expected<void, std::string>& r) {
    if (r) {
        inv.resolver.resolve(nullptr);
    } else {
        inv.resolver.reject(r.error());
    }
}

template <typename T>
void answer(const Invoke& inv, const std::expected<T, std::string>& r) {
    if (r) {
        inv.resolver.resolve(Json(*r));
    } else {
        inv.resolver.reject(r.error());
    }
}

Json point_json(Point p) {
    return Json{{"x", p.x}, {"y", p.y}};
}
Json extent_json(Extent e) {
    return Json{{"width", e.width}, {"height", e.height}};
}

Json monitor_json(const MonitorInfo& m) {
    Json out = Json::object();
    // A monitor without a name is sent as null, not as an empty string, so pages can test for it
    // directly.
    out["name"] = m.name.empty() ? Json(nullptr) : Json(m.name);
    out["position"] = point_json(m.position);
    out["size"] = extent_json(m.size);
    // The work area is given as its own position and size, in the same shape as the monitor's full
    // rectangle above.
    out["workArea"] =
        Json{{"position", point_json(m.work_position)}, {"size", extent_json(m.work_size)}};
    out["scaleFactor"] = m.scale_factor;
    return out;
}

// The window a command acts on: the "label" argument when given, else the caller's window.
std::expected<std::string, std::string> target_window(const Invoke& inv) {
    auto label = inv.optional_text("label");
    if (!label) return std::unexpected(label.error());
    // The caller's own window is used only when no label was given. The name may still be empty
    // after this, which the next check turns into an error.
    std::string name = label->value_or(inv.webview.window_label);
    if (name.empty()) return std::unexpected(Args::not_a_window(inv.command));
    // The label must be in the core's table at this moment, so a handler run by dispatch does not
    // start with a name the application never knew.
    if (!inv.webview.app.core().windows.contains(name)) {
        return std::unexpected(fmt::format("window `{}` not found", name));
    }
    return name;
}

// A number of a position or size object: {"Logical": {...}} / {"Physical": {...}}.
std::expected<double, std::string> vector_field(const Invoke& inv, std::string_view key,
                                                const Json& inner, const char* field, bool physical,
                                                bool size) {
    // An absent field is reported by name, while a field with a bad value is reported with the
    // expected range below.
    auto it = inner.find(field);
    if (it == inner.end()) {
        return std::unexpected(
            Args::invalid(inv.command, key, fmt::format("missing field `{}`", field)));
    }
    const Json& v = *it;
    // This text is the rule shown to the page, and the range checks below apply the same bounds.
    // Change both together.
    const char* expected =
        physical ? (size ? "u32 of at least 1" : "i32") : (size ? "f64 above 0" : "f64");
    if (!v.is_number()) return std::unexpected(Args::wrong_type(inv.command, key, v, expected));
    bool ok = false;
    // A double holds every 32-bit integer exactly, so the range comparisons below lose nothing for
    // physical values.
    double d = v.get<double>();
    if (physical) {
        // Physical values must be written as JSON integers: 800 passes, while 800.0 is a
        // floating-point number and is refused as a wrong type.
        bool integral = v.is_number_integer();
        // A size starts at 1 and uses the unsigned 32-bit range; a position uses the signed range.
        // So width 0 fails here, while x = -5 passes.
        ok = integral &&
             (size ? (d >= 1 && d <= 4294967295.0) : (d >= -2147483648.0 && d <= 2147483647.0));
        if (!integral) return std::unexpected(Args::wrong_type(inv.command, key, v, expected));
    } else {
        // Logical values may have fractions. A position may be zero or negative, but a size must
        // be above 0, so 0.5 passes as a width and 0 does not.
        ok = std::isfinite(d) && (!size || d > 0);
    }
    // Reached with the right kind of number but a value out of range, hence "invalid value" and
    // not the type error above.
    if (!ok) {
        return std::unexpected(Args::invalid(
            inv.command, key,
            fmt::format("invalid value: {}, expected {}", Args::describe(v), expected)));
    }
    return d;
}

// The right and bottom edges are excluded, so neighbouring monitors do not both claim a point.
// With a 1920 wide monitor at x = 0 and another at x = 1920, 1919.5 belongs to the first and 1920
// to the second. The position is widened to double before the addition, which keeps the sum from
// overflowing an integer.
bool contains(const MonitorInfo& m, double x, double y) {
    return x >= m.position.x && x < double(m.position.x) + m.size.width && y >= m.position.y &&
           y < double(m.position.y) + m.size.height;
}

using Handler = std::function<void(Invoke&, AppCore&, const std::string& label)>;

// Runs a handler that needs the target window after its label was read.
bool dispatch(const std::map<std::string_view, Handler>& table, Invoke& inv,
              std::string_view command) {
    // The command is looked up before the label is read, so an unknown command returns false with
    // the resolver untouched, whatever its arguments are.
    auto it = table.find(command);
    if (it == table.end()) return false;
    auto label = target_window(inv);
    // A bad label is an answered command: the error goes to the page and true is returned, since
    // false would mean that the plug-in does not know the command.
    if (!label) {
        inv.resolver.reject(label.error());
        return true;
    }
    // The handler receives a reference to the label held by this call. One that finishes its work
    // later has to copy it.
    it->second(inv, inv.webview.app.core(), *label);
    return true;
}

// A window-info query answering one field.
template <typename F>
Handler query(F f) {
    // f is copied into the handler because the handler lives on in a static table. The window's
    // information is fetched first even when f ignores it, so "theme" or "available_monitors" also
    // fail when that fetch fails.
    return [f](Invoke& inv, AppCore& core, const std::string& label) {
        auto info = core.backend->window_info(label);
        if (!info) return inv.resolver.reject(info.error());
        inv.resolver.resolve(f(*info, core));
    };
}

// A request with one flag argument "value".
template <typename F>
Handler flag_request(F f) {
    // The flag is read before f runs, so a missing or malformed "value" rejects the invoke without
    // touching the window.
    return [f](Invoke& inv, AppCore& core, const std::string& label) {
        auto on = inv.flag("value");
        if (!on) return inv.resolver.reject(on.error());
        answer_unit(inv, f(core, label, *on));
    };
}

template <typename F>
Handler request(F f) {
    // Adapts a call that needs nothing but the core and the label; its success becomes null and
    // its error text the rejection.
    return [f](Invoke& inv, AppCore& core, const std::string& label) {
        answer_unit(inv, f(core, label));
    };
}

// Being a table entry, this still passes through dispatch: a label that names no window is
// reported as such before the command is called unsupported.
Handler unsupported_handler() {
    return [](Invoke& inv, AppCore&, const std::string&) {
        inv.resolver.reject(Args::unsupported(inv.command));
    };
}

// Reads the present state and asks for the opposite. When only_if_allowed holds the window back,
// the result is still success, so the page sees null and no error.
std::expected<void, std::string> toggle_maximize(AppCore& core, const std::string& label,
                                                 bool only_if_allowed) {
    auto info = core.backend->window_info(label);
    if (!info) return std::unexpected(info.error());
    // The title-bar double click leaves a window alone that may not change size.
    if (only_if_allowed && !(info->resizable && info->maximizable)) return {};
    return core.backend->set_maximized(label, !info->maximized);
}

// Built on the first call and then shared; C++ makes the initialisation of a local static happen
// once even with several threads. The keys are views that own no text, so they must point at
// string literals or other text that lives as long as the table.
const std::map<std::string_view, Handler>& window_commands() {
    static const std::map<std::string_view, Handler> table = [] {
        std::map<std::string_view, Handler> t;
        t["show"] = request(
            [](AppCore& c, const std::string& l) { return c.backend->set_visible(l, true); });
        t["hide"] = request(
            [](AppCore& c, const std::string& l) { return c.backend->set_visible(l, false); });
        // Closing is a request made to the backend, whereas "destroy" below goes through a Window
        // object built from the application handle.
        t["close"] =
            request([](AppCore& c, const std::string& l) { return c.backend->request_close(l); });
        t["destroy"] = request(
            [](AppCore& c, const std::string& l) { return Window(c.handle(), l).destroy(); });
        t["minimize"] =
            request([](AppCore& c, const std::string& l) { return c.backend->minimize(l); });
        t["unminimize"] =
            request([](AppCore& c, const std::string& l) { return c.backend->unminimize(l); });
        t["set_focus"] =
            request([](AppCore& c, const std::string& l) { return c.backend->focus(l); });
        t["maximize"] = request(
            [](AppCore& c, const std::string& l) { return c.backend->set_maximized(l, true); });
        t["unmaximize"] = request(
            [](AppCore& c, const std::string& l) { return c.backend->set_maximized(l, false); });
        // The false makes this act whatever the window's resizable and maximizable flags say; the
        // internal variant below passes true and respects them.
        t["toggle_maximize"] =
            request([](AppCore& c, const std::string& l) { return toggle_maximize(c, l, false); });
        t["internal_toggle_maximize"] =
            request([](AppCore& c, const std::string& l) { return toggle_maximize(c, l, true); });
        t["center"] =
            request([](AppCore& c, const std::string& l) { return c.backend->center(l); });
        t["start_dragging"] =
            request([](AppCore& c, const std::string& l) { return c.backend->start_dragging(l); });
        t["set_decorations"] = flag_request([](AppCore& c, const std::string& l, bool on) {
            return c.backend->set_decorations(l, on);
        });
        t["set_fullscreen"] = flag_request([](AppCore& c, const std::string& l, bool on) {
            return c.backend->set_fullscreen(l, on);
        });
        // Written out as a full handler because its argument is an object, not a flag. Passing
        // true to vector_arg asks for "width" and "height" and refuses zero or negative values.
        t["set_size"] = [](Invoke& inv, AppCore& c, const std::string& l) {
            auto v = vector_arg(inv, "value", true);
            if (!v) return inv.resolver.reject(v.error());
            answer_unit(inv, c.backend->resize_to(l, *v));
        };
        // Passing false reads "x" and "y" and lets negative coordinates through, as for a monitor
        // placed left of the origin.
        t["set_position"] = [](Invoke& inv, AppCore& c, const std::string& l) {
            auto v = vector_arg(inv, "value", false);
            if (!v) return inv.resolver.reject(v.error());
            answer_unit(inv, c.backend->move_to(l, *v));
        };

        // The entries made with query from here on change nothing; each picks its answer from a
        // fresh window_info result or from the backend.
        t["title"] = query([](const WindowInfo& i, AppCore&) { return Json(i.title); });
        t["scale_factor"] =
            query([](const WindowInfo& i, AppCore&) { return Json(i.scale_factor); });
        t["inner_position"] =
            query([](const WindowInfo& i, AppCore&) { return point_json(i.inner_position); });
        t["outer_position"] =
            query([](const WindowInfo& i, AppCore&) { return point_json(i.outer_position); });
        t["inner_size"] =
            query([](const WindowInfo& i, AppCore&) { return extent_json(i.inner_size); });
        t["outer_size"] =
            query([](const WindowInfo& i, AppCore&) { return extent_json(i.outer_size); });
        t["is_fullscreen"] =
            query([](const WindowInfo& i, AppCore&) { return Json(i.fullscreen); });
        t["is_minimized"] = query([](const WindowInfo& i, AppCore&) { return Json(i.minimized); });
        t["is_maximized"] = query([](const WindowInfo& i, AppCore&) { return Json(i.maximized); });
        t["is_focused"] = query([](const WindowInfo& i, AppCore&) { return Json(i.focused); });
        t["is_decorated"] = query([](const WindowInfo& i, AppCore&) { return Json(i.decorated); });
        t["is_resizable"] = query([](const WindowInfo& i, AppCore&) { return Json(i.resizable); });
        t["is_maximizable"] =
            query([](const WindowInfo& i, AppCore&) { return Json(i.maximizable); });
        t["is_minimizable"] =
            query([](const WindowInfo& i, AppCore&) { return Json(i.minimizable); });
        t["is_closable"] = query([](const WindowInfo& i, AppCore&) { return Json(i.closable); });
        t["is_visible"] = query([](const WindowInfo& i, AppCore&) { return Json(i.visible); });
        t["is_enabled"] = query([](const WindowInfo& i, AppCore&) { return Json(i.enabled); });
        t["is_always_on_top"] =
            query([](const WindowInfo& i, AppCore&) { return Json(i.always_on_top); });
        // The theme is asked of the backend as a whole, not of the window, so the label has no
        // influence on the value.
        t["theme"] = query([](const WindowInfo&, AppCore& c) { return Json(c.backend->theme()); });
        t["current_monitor"] = query([](const WindowInfo& i, AppCore& c) {
            auto monitors = c.backend->monitors();
            // The monitor is an optional index into a list fetched after the window's information.
            // If a monitor was unplugged in between, the index could lie past the end, so it is
            // checked and null is answered instead.
            if (!i.monitor || *i.monitor >= monitors.size()) return Json(nullptr);
            return monitor_json(monitors[*i.monitor]);
        });
        t["primary_monitor"] = query([](const WindowInfo&, AppCore& c) {
            for (const auto& m : c.backend->monitors()) {
                // The first monitor marked primary ends the search; if none is marked, the answer
                // is null.
                if (m.primary) return monitor_json(m);
            }
            // Wrapped in Json because this lambda declares no return type, so both of its returns
            // must have the same type.
            return Json(nullptr);
        });
        t["available_monitors"] = query([](const WindowInfo&, AppCore& c) {
            Json out = Json::array();
            // Without monitors the page gets an empty array and not null, because the value starts
            // out as an array.
            for (const auto& m : c.backend->monitors()) out.push_back(monitor_json(m));
            return out;
        });
        // A full handler because it reads arguments. dispatch has checked the label, but the label
        // plays no further part and window_info is not asked.
        t["monitor_from_point"] = [](Invoke& inv, AppCore& c, const std::string&) {
            double xy[2] = {0, 0};
            const char* keys[2] = {"x", "y"};
            for (int k = 0; k < 2; ++k) {
                auto v = inv.value(keys[k]);
                if (!v) return inv.resolver.reject(v.error());
                // The type test must come first: converting a JSON value that is no number to
                // double would throw.
                if (!v->is_number() || !std::isfinite(v->get<double>())) {
                    return inv.resolver.reject(Args::wrong_type(inv.command, keys[k], *v, "f64"));
                }
                xy[k] = v->get<double>();
            }
            // The first match in the backend's order wins, which matters where mirrored monitors
            // cover the same area. A point outside all of them answers null.
            for (const auto& m : c.backend->monitors()) {
                if (contains(m, xy[0], xy[1])) return inv.resolver.resolve(monitor_json(m));
            }
            inv.resolver.resolve(nullptr);
        };
        t["cursor_position"] = [](Invoke& inv, AppCore& c, const std::string&) {
            auto p = c.backend->cursor_position();
            // Not knowing the pointer's place is an error with a reason here, unlike the null
            // given for a point on no monitor.
            if (!p) return inv.resolver.reject(p.error());
            inv.resolver.resolve(point_json(*p));
        };
        // Mobile scene and activity names, and window shadows (a compositor matter on X11 and
        // Wayland).
        for (std::string_view name : {"activity_name", "scene_identifier", "set_shadow"})
            t[name] = unsupported_handler();
        return t;
    }();
    return table;
}

// The same kind of table as window_commands, run by the same dispatch. The web view's rectangle is
// read from its window's information, so these commands take a window label too.
const std::map<std::string_view, Handler>& webview_commands() {
    static const std::map<std::string_view, Handler> table = [] {
        std::map<std::string_view, Handler> t;
        t["webview_position"] =
            query([](const WindowInfo& i, AppCore&) { return point_json(i.webview_position); });
        t["webview_size"] =
            query([](const WindowInfo& i, AppCore&) { return extent_json(i.webview_size); });
        t["internal_toggle_devtools"] = request(
            [](AppCore& c, const std::string& l) { return c.backend->toggle_inspector(l); });
        return t;
    }();
    return table;
}

}  // namespace

// Turns a tagged position or size into two numbers and a flag. {"Physical": {"width": 800,
// "height": 600}} with size true gives 800, 600, true; {"Logical": {"x": -10.5, "y": 0}} with size
// false gives -10.5, 0, false. The numbers are not converted between the two units here; the flag
// travels with them to the backend.
std::expected<WindowVector, std::string> vector_arg(const Invoke& inv, std::string_view key,
                                                    bool size) {
    auto value = inv.value(key);
    if (!value) return std::unexpected(value.error());
    const Json& j = *value;
    const char* what = size ? "a Logical or Physical size" : "a Logical or Physical position";
    if (!j.is_object()) return std::unexpected(Args::wrong_type(inv.command, key, j, what));
    bool logical = j.contains("Logical"), physical = j.contains("Physical");
    // Exactly one key is allowed. An object with both tags, or with one tag and an extra key, is
    // refused, so the choice below is never ambiguous.
    if (j.size() != 1 || !(logical || physical)) {
        return std::unexpected(
            Args::invalid(inv.command, key, "unknown variant, expected `Logical` or `Physical`"));
    }
    // The object is const, and indexing a const one with a missing key is undefined; the check
    // above ensures that the chosen key exists.
    const Json& inner = physical ? j["Physical"] : j["Logical"];
    if (!inner.is_object())
        return std::unexpected(Args::wrong_type(inv.command, key, inner, "a map"));
    // The fields are read one after the other, so when both are bad only the first, "width" or
    // "x", is reported.
    auto a = vector_field(inv, key, inner, size ? "width" : "x", physical, size);
    if (!a) return std::unexpected(a.error());
    auto b = vector_field(inv, key, inner, size ? "height" : "y", physical, size);
    if (!b) return std::unexpected(b.error());
    return WindowVector{*a, *b, physical};
}

// Listening only records event names per web view in the core's window table; emitting hands the
// event to the application. Each recognised command is answered before true is returned.
Plugin event_plugin() {
    Plugin p;
    p.name = "event";
    p.invoke = [](Invoke& inv, std::string_view command, const Json&) -> bool {
        AppCore& core = inv.webview.app.core();
        if (command == "listen" || command == "unlisten") {
            auto event = inv.text("event");
            if (!event) {
                inv.resolver.reject(event.error());
                return true;
            }
            // Found by the web view's label, which works because a window and its web view share
            // one label. A caller that is not in the table gets the same null answer, with nothing
            // recorded.
            auto it = core.windows.find(inv.webview.webview_label);
            if (it != core.windows.end()) {
                if (command == "listen") {
                    it->second.insert(*event);
                } else {
                    // Listens are not counted: a single unlisten drops the name, however often the
                    // page listened to it.
                    it->second.erase(*event);
                }
            }
            inv.resolver.resolve(nullptr);
            return true;
        }
        if (command == "emit" || command == "emit_to") {
            std::string target;
            if (command == "emit_to") {
                // The target is read before the event name, so a call lacking both is told about
                // the target.
                auto t = inv.text("target");
                if (!t) {
                    inv.resolver.reject(t.error());
                    return true;
                }
                target = *t;
            }
            auto event = inv.text("event");
            if (!event) {
                inv.resolver.reject(event.error());
                return true;
            }
            // The payload is optional. The event goes out with null when the argument is absent,
            // or when the invoke carries something other than JSON, in which case get_if yields a
            // null pointer.
            Json payload = nullptr;
            if (const Json* p = std::get_if<Json>(&inv.payload);
                p && p->is_object() && p->contains("payload")) {
                payload = (*p)["payload"];
            }
            // An error from either path rejects the emitting page's call, so the sender learns
            // that the event was not sent as asked.
            answer_unit(inv, command == "emit" ? inv.webview.app.emit(*event, payload)
                                               : inv.webview.app.emit_to(target, *event, payload));
            return true;
        }
        return false;
    };
    return p;
}

Plugin window_plugin() {
    Plugin p;
    p.name = "window";
    p.invoke = [](Invoke& inv, std::string_view command, const Json&) -> bool {
        // Handled ahead of dispatch because it acts on no window: a caller whose own label is not
        // in the table can still get the list.
        if (command == "get_all_windows") {
            Json out = Json::array();
            // Only the keys are sent; the event names stored beside each label stay inside the
            // core.
            for (const auto& [label, events] : inv.webview.app.core().windows) out.push_back(label);
            inv.resolver.resolve(std::move(out));
            return true;
        }
        return dispatch(window_commands(), inv, command);
    };
    return p;
}

Plugin webview_plugin() {
    Plugin p;
    p.name = "webview";
    p.invoke = [](Invoke& inv, std::string_view command, const Json&) -> bool {
        // Like "get_all_windows", this needs no target and so must come before dispatch, which
        // would otherwise demand a valid window label.
        if (command == "get_all_webviews") {
            // Every window holds one web view of the same label.
            Json out = Json::array();
            for (const auto& [label, events] : inv.webview.app.core().windows) {
                out.push_back(Json{{"windowLabel", label}, {"label", label}});
            }
            inv.resolver.resolve(std::move(out));
            return true;
        }
        return dispatch(webview_commands(), inv, command);
    };
    return p;
}

Plugin app_plugin() {
    Plugin p;
    p.name = "app";
    p.invoke = [](Invoke& inv, std::string_view command, const Json&) -> bool {
        // These commands read the application's context and a few constants, so they work without
        // a target window and ignore a "label" argument.
        const Context& ctx = inv.webview.app.context();
        if (command == "version") {
            inv.resolver.resolve(ctx.version);
        } else if (command == "name") {
            inv.resolver.resolve(ctx.product_name);
        } else if (command == "identifier") {
            inv.resolver.resolve(ctx.identifier);
        } else if (command == "desktop_version") {
            inv.resolver.resolve(std::string(kFrameworkVersion));
        } else if (command == "bundle_type") {
            // This build records no package format it was bundled as.
            inv.resolver.resolve(nullptr);
        } else if (command == "supports_multiple_windows") {
            inv.resolver.resolve(true);
        } else if (command == "register_listener" || command == "remove_listener") {
            // The only application-level listener is the mobile back button.
            inv.resolver.reject(Args::unsupported(inv.command));
        } else {
            // No answer has been given on this path, so the resolver is still free for whoever
            // handles the false.
            return false;
        }
        return true;
    };
    return p;
}

}  // namespace tavro::platform::desktop

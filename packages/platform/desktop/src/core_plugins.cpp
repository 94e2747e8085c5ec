// The core plug-ins every application gets: "event" (pages listen to and emit
// events) and "window" (pages act on windows).

#include "core.hpp"

namespace tavro::desktop {

namespace {

void answer_unit(const Invoke& inv, const std::expected<void, std::string>& r) {
    if (r) {
        inv.resolver.resolve(nullptr);
    } else {
        inv.resolver.reject(r.error());
    }
}

}  // namespace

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
            auto it = core.windows.find(inv.webview.webview_label);
            if (it != core.windows.end()) {
                if (command == "listen") {
                    it->second.insert(*event);
                } else {
                    it->second.erase(*event);
                }
            }
            inv.resolver.resolve(nullptr);
            return true;
        }
        if (command == "emit" || command == "emit_to") {
            std::string target;
            if (command == "emit_to") {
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
            Json payload = nullptr;
            if (const Json* p = std::get_if<Json>(&inv.payload); p && p->is_object() && p->contains("payload")) {
                payload = (*p)["payload"];
            }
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
        auto label = inv.optional_text("label");
        if (!label) {
            inv.resolver.reject(label.error());
            return true;
        }
        std::string name = label->value_or(inv.webview.window_label);
        auto window = inv.webview.app.get_window(name);
        auto with = [&](auto op) {
            if (!window) {
                inv.resolver.reject("window not found");
                return true;
            }
            answer_unit(inv, op(*window));
            return true;
        };
        if (command == "show") return with([](const Window& w) { return w.show(); });
        if (command == "hide") return with([](const Window& w) { return w.hide(); });
        if (command == "close") return with([](const Window& w) { return w.close(); });
        if (command == "destroy") return with([](const Window& w) { return w.destroy(); });
        if (command == "minimize") return with([](const Window& w) { return w.minimize(); });
        if (command == "unminimize") return with([](const Window& w) { return w.unminimize(); });
        if (command == "set_focus") return with([](const Window& w) { return w.set_focus(); });
        if (command == "is_visible") {
            if (!window) {
                inv.resolver.reject("window not found");
                return true;
            }
            auto v = window->is_visible();
            if (v) {
                inv.resolver.resolve(*v);
            } else {
                inv.resolver.reject(v.error());
            }
            return true;
        }
        return false;
    };
    return p;
}

}  // namespace tavro::desktop

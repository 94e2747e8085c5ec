// Window events and window commands.

#include <fmt/format.h>
#include "base/log.hpp"
#include "base/try.hpp"

#include "tavro/shell.hpp"
#include "tavro/voice/commands.hpp"
#include "tavro/windows.hpp"

namespace tavro {

namespace {
constexpr std::string_view kWindowLog = "tavro_desktop_lib::window";

// Finds a panel by its instance id without knowing its section. The underscores are part of the
// comparison, so "panel-notes__42" matches the id "42" but not "2".
bool has_panel_suffix(std::string_view label, std::string_view instance_id) {
    std::string suffix = "__" + std::string(instance_id);
    return label.ends_with(suffix);
}
}  // namespace

// Counts page ends in a sliding span: those at least kPageEndSpan old drop out, this one is added,
// and the result is true while fewer than kMaxPageEnds remain. If the limit were three, the third
// end within the span would return false. Dropping from the front relies on times that do not run
// backwards.
bool PageRestarts::note_end(const std::string& label, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    // A label seen for the first time gets an empty list here.
    auto& ends = ends_[label];
    while (!ends.empty() && now - ends.front() >= kPageEndSpan) ends.pop_front();
    ends.push_back(now);
    return ends.size() < kMaxPageEnds;
}

// Gives the window its full number of restarts again. An unknown label changes nothing.
void PageRestarts::forget(const std::string& label) {
    std::lock_guard lock(mutex_);
    ends_.erase(label);
}

// The reason has to be a verb phrase, since it completes "Its page ... and could not be kept
// running". The order of the buttons matters: show_page_stopped takes index 0 as Reload and any
// other as quit or close.
desktop::WindowNotice page_stopped_notice(std::string_view label, std::string_view reason) {
    const bool main = label == "main";
    return desktop::WindowNotice{
        "This window stopped working",
        fmt::format("Its page {} and could not be kept running, so it is not loaded again by "
                    "itself. Any call you were in has been left. Reload the page to try again, "
                    "or {}.",
                    reason, main ? "quit Tavro" : "close the window"),
        {"Reload", main ? "Quit" : "Close window"}};
}

namespace {

// The page is given up: the window says so in place of its last picture, which no longer
// takes input, and offers to load it again or to quit (or close a panel).
void show_page_stopped(const desktop::Window& window, std::string_view reason) {
    // The notice can stay up for a long time, so its handler holds only a weak app handle and the
    // label. Both are looked up again at the press, and nothing happens if the app or the window
    // is gone by then.
    const desktop::WeakApp weak = window.app().downgrade();
    const std::string label = window.label();
    auto shown =
        window.show_notice(page_stopped_notice(label, reason), [weak, label](std::size_t button) {
            auto app = weak.lock();
            if (!app) return;
            auto w = app->get_window(label);
            if (!w) return;
            if (button == 0) {
                // The history goes before the reload; otherwise the next end would meet a full
                // count and the page would be given up at once.
                if (auto restarts = app->state<PageRestarts>()) restarts->forget(label);
                TAVRO_INFO(kWindowLog, "the page of window `{}` is loaded again on request", label);
                if (auto r = w->reload(); !r)
                    TAVRO_ERROR(kWindowLog, "the page of window `{}` cannot be loaded again: {}",
                                label, r.error());
                return;
            }
            if (label == "main") {
                (void)app->exit(0);
            } else {
                (void)w->close();
            }
        });
    if (!shown)
        TAVRO_WARN(kWindowLog, "window `{}` cannot say that its page stopped: {}", label,
                   shown.error());
}

}  // namespace

// Mutes first, whatever follows, then counts this end. Below the limit the page is reloaded; at
// the limit, or if the reload fails, the call is left and the notice is shown.
void on_page_ended(const desktop::Window& window, std::string_view reason) {
    const desktop::App& app = window.app();
    voice::mute_for_ended_page(app);
    auto restarts = app.state<PageRestarts>();
    // Without a managed PageRestarts there is no limit, and each end leads to a reload.
    if (restarts && !restarts->note_end(window.label(), std::chrono::steady_clock::now())) {
        TAVRO_ERROR(kWindowLog,
                    "the page of window `{}` {}, {} times within {} s: the call is left and the "
                    "page is not loaded again",
                    window.label(), reason, PageRestarts::kMaxPageEnds,
                    PageRestarts::kPageEndSpan.count());
        voice::leave_for_ended_page(app);
        // The notice words the span by hand while the log line takes it from kPageEndSpan, so a
        // change of the constant needs a change here too.
        show_page_stopped(
            window, fmt::format("{} {} times within a minute", reason, PageRestarts::kMaxPageEnds));
        return;
    }
    TAVRO_WARN(kWindowLog,
               "the page of window `{}` {}: the microphone is muted and the page is loaded again",
               window.label(), reason);
    // A reload that fails at once is given up without waiting for the count to fill.
    if (auto r = window.reload(); !r) {
        TAVRO_ERROR(kWindowLog,
                    "the page of window `{}` cannot be loaded again ({}): the call is left",
                    window.label(), r.error());
        voice::leave_for_ended_page(app);
        show_page_stopped(window, reason);
    }
}

// An ended page is handled alike for any window. A close request is handled by label: a panel
// reports itself to main, and main takes the other windows with it.
void on_panel_window_event(desktop::Window& window, const desktop::WindowEvent& event) {
    if (event.kind == desktop::WindowEventKind::WebProcessTerminated) {
        on_page_ended(window, event.reason);
        return;
    }
    if (event.kind != desktop::WindowEventKind::CloseRequested) return;
    std::string_view label = window.label();
    if (label.starts_with("panel-")) {
        // Six is the length of "panel-". For "panel-notes__42" the rest is "notes__42", the
        // separator is found at 5 and the id is "42". The first "__" ends the section, so a
        // section name must not contain one.
        std::string_view rest = label.substr(6);
        auto sep = rest.find("__");
        if (sep == std::string_view::npos) return;
        std::string instance_id(rest.substr(sep + 2));
        auto r =
            window.app().emit_to("main", "panel:close", desktop::Json{{"instanceId", instance_id}});
        if (!r)
            TAVRO_WARN(kWindowLog, "panel {} closed without telling main: {}", instance_id,
                       r.error());
        return;
    }
    if (label == "main") {
        // A window that cannot be destroyed is logged and the loop goes on, so one failure does
        // not keep the others open. Main is skipped because it is already closing.
        for (const auto& other : window.app().webview_windows()) {
            if (other.label() == "main") continue;
            if (auto r = other.destroy(); !r) {
                TAVRO_WARN(kWindowLog, "could not destroy {} while main was closing: {}",
                           other.label(), r.error());
            }
        }
    }
}

std::expected<void, std::string> set_window_opaque(const desktop::Window& window, bool opaque) {
    // Stays empty when the window is not to be opaque, and is passed on like that to both the
    // window and its web view. If the window refuses it, the web view is left alone.
    std::optional<desktop::Rgba> colour;
    if (opaque) colour = kOpaqueBackground;
    if (auto r = window.set_background_color(colour); !r) return r;
    return window.set_webview_background_color(colour);
}

// Goes through all windows, since panels of different sections may share an instance id. No match
// counts as success; the first failure ends the loop.
std::expected<void, std::string> close_panel_window(const desktop::App& app,
                                                    std::string_view instance_id) {
    for (const auto& w : app.webview_windows()) {
        if (!has_panel_suffix(w.label(), instance_id)) continue;
        if (auto r = w.destroy(); !r) return r;
    }
    return {};
}

std::expected<void, std::string> focus_panel_window(const desktop::App& app,
                                                    std::string_view instance_id) {
    for (const auto& w : app.webview_windows()) {
        if (!has_panel_suffix(w.label(), instance_id)) continue;
        // Restored before it is focused, so that the focus goes to a window the user can see.
        if (auto r = w.unminimize(); !r) return r;
        if (auto r = w.set_focus(); !r) return r;
    }
    return {};
}

void open_devtools(const desktop::Window& window) {
    (void)window.open_devtools();
}

std::expected<void, std::string> open_panel_window(const desktop::App& app,
                                                   const PanelRequest& req) {
    // This form is read elsewhere: has_panel_suffix compares its end, and on_panel_window_event
    // cuts out the id. Change them together.
    const std::string label = "panel-" + req.section + "__" + req.instance_id;
    // An open panel is only brought forward.
    if (auto open = app.get_window(label)) return open->set_focus();
    desktop::WindowSettings s;
    s.label = label;
    s.page = "index.html";
    s.title = app.context().product_name;
    s.width = req.width.value_or(480);
    s.height = req.height.value_or(680);
    s.min_width = 360;
    s.min_height = 420;
    // A position counts only as a pair; with just one coordinate given, both are left unset.
    if (req.x && req.y) {
        s.x = req.x;
        s.y = req.y;
    }
    s.decorations = false;
    s.visible = true;
    // A failed creation returns its error from here; otherwise w is the new window.
    TAVRO_TRY(auto w, app.create_window(s));
    // The page draws its own frame over this colour.
    if (auto r = w.set_background_color(kPanelBackground); !r) return r;
    return w.set_webview_background_color(kPanelBackground);
}

}  // namespace tavro

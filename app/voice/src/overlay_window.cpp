// The desktop overlay window, its pointer loop, its placement and its intents.

#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include "base/channel_async.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/runtime_asio.hpp"
#include "base/try.hpp"
#include "desktop/shortcut.hpp"

#include "tavro/voice/overlay.hpp"
#include "tavro/voice/overlay_window.hpp"

namespace tavro::voice {

namespace {

// Runs the overlay's desktop window from creation to destruction. voice_overlay_show builds it on
// the main thread and, for a new window, starts apply_pointer_mode, which has pointer_cycle decide
// about every 50 ms whether the window takes the mouse or lets it through. voice_overlay_hide
// destroys the window, and the loop ends when a cycle no longer finds it. The other two commands
// report to the main window: one where the overlay now sits, the other what the user asked for.
constexpr std::string_view kOverlayWindowLog = "tavro_desktop_lib::voice::overlay";

using desktop::App;
using desktop::Json;
using desktop::MonitorInfo;
using desktop::Window;

// The default margins of a placement.
constexpr float kDefaultDx = 0.0125f;
constexpr float kDefaultDy = 0.022f;
// A margin under 3 % of the monitor becomes the default one. On a 1920 by 1080 monitor that is
// under 57.6 across, which becomes 24, and under 32.4 down, which becomes about 23.8.
constexpr float kSnapBelow = 0.03f;

// Undecided is only a starting value and is never wanted, so the first cycle always differs from
// it and applies a mode.
enum class PointerMode { Undecided, PassThrough, TakesMouse };

// The smaller of two distances, passing over a NaN one; at least 0 (NaN gives 0).
float margin(double a, double b) {
    double m = std::fmin(a, b);
    // The negated test catches NaN as well as a negative distance, such as -0.01 for a window
    // hanging over the monitor's edge.
    if (!(m >= 0)) m = 0;
    return static_cast<float>(m);
}

// One cycle of the pointer loop on the main thread; false when the window is gone.
bool pointer_cycle(const App& app, PointerMode& last) {
    auto window = app.get_window(kOverlayWindowLabel);
    if (!window) return false;
    bool consult_state = true;
    // On Wayland the pointer's place is not asked for and the overlay's state alone decides.
    // Elsewhere a failed reading counts as the pointer being outside, which lets the mouse
    // through.
    if (!desktop::global_shortcut::wayland_session()) {
        auto cursor = app.cursor_position();
        auto position = window->outer_position();
        auto size = window->outer_size();
        consult_state =
            cursor && position && size &&
            pointer_over(cursor->x, cursor->y, position->x, position->y, size->width, size->height);
    }
    PointerMode wanted = PointerMode::PassThrough;
    if (consult_state) {
        auto hub = overlay_hub(app);
        const OverlayState state = hub ? hub->snapshot() : OverlayState{};
        if (state.settings.clickable || state.arranging) wanted = PointerMode::TakesMouse;
    }
    if (wanted == last) return true;
    // Remembered before the window is changed, so a failed change is logged once and not tried
    // again on each later cycle with the same wish.
    last = wanted;
    const bool takes = wanted == PointerMode::TakesMouse;
    // The shared flag is set before the frame is published below, so code that reads it during
    // publishing sees the new mode.
    if (auto interactive = app.state<OverlayInteractive>()) interactive->value.exchange(takes);
    if (auto r = window->set_ignore_cursor_events(!takes); !r)
        TAVRO_WARN(kOverlayWindowLog, "the overlay could not change how it takes the mouse: {}",
                   r.error());
    auto hub = overlay_hub(app);
    const OverlayState state = hub ? hub->snapshot() : OverlayState{};
    if (auto r = publish_overlay_frame(app, state); !r)
        TAVRO_WARN(kOverlayWindowLog, "the overlay could not be re-laid for the pointer: {}",
                   r.error());
    return true;
}

}  // namespace

// The window starts hidden and without focus, and it is not created with the application;
// voice_overlay_show creates it on demand.
desktop::WindowSettings overlay_window_settings() {
    desktop::WindowSettings s;
    s.label = std::string(kOverlayWindowLabel);
    s.page = "index.html";
    s.title = "Tavro Drop";
    s.width = 240;
    s.height = 60;
    s.create_at_start = false;
    s.resizable = false;
    s.visible = false;
    s.transparent = true;
    s.decorations = false;
    s.always_on_top = true;
    s.focused = false;
    s.skip_taskbar = true;
    return s;
}

bool pointer_over(double x, double y, double left, double top, double width, double height) {
    // The right and bottom edges are outside: with left 100 and width 240, x counts from 100 up to
    // but not including 340. An empty window contains no point.
    return x >= left && x < left + width && y >= top && y < top + height;
}

overlay::Placement placement_from(desktop::Point window_position, desktop::Extent window_size,
                                  const MonitorInfo& monitor) {
    const double scale = monitor.scale_factor;
    const double mx = monitor.position.x / scale, my = monitor.position.y / scale;
    const double mw = monitor.size.width / scale, mh = monitor.size.height / scale;
    const double wx = window_position.x / scale, wy = window_position.y / scale;
    const double ww = window_size.width / scale, wh = window_size.height / scale;
    // Distances become fractions of the monitor. A 240 by 60 window at (3600, 40) on a 1920 by
    // 1080 monitor at (1920, 0), scale 1, has left 0.875, right 0, top 0.037 and bottom 0.907. The
    // anchor is TopRight; dx 0 snaps to 0.0125 and dy stays 0.037.
    const double left = (wx - mx) / mw;
    const double top = (wy - my) / mh;
    const double right = 1 - left - ww / mw;
    const double bottom = 1 - top - wh / mh;
    // A tie goes to the left and to the top, so a centred window is anchored TopLeft.
    const bool at_left = left <= right;  // false when either is NaN
    const bool at_top = top <= bottom;
    overlay::Placement p;
    p.anchor = at_top ? (at_left ? overlay::Corner::TopLeft : overlay::Corner::TopRight)
                      : (at_left ? overlay::Corner::BottomLeft : overlay::Corner::BottomRight);
    p.dx = margin(left, right);
    p.dy = margin(top, bottom);
    if (p.dx < kSnapBelow) p.dx = kDefaultDx;
    if (p.dy < kSnapBelow) p.dy = kDefaultDy;
    return p;
}

Task<std::expected<void, std::string>> voice_overlay_show(App app) {
    using Built = std::expected<bool, std::string>;  // true: a new window
    // Windows live on the main thread; the task awaits the answer without holding a worker.
    auto [tx, rx] = oneshot<Built>();
    auto sender = std::make_shared<decltype(tx)>(std::move(tx));
    app.post_to_main([app, sender] {
        (void)sender->send([&app]() -> Built {
            // The look-up and the creation share one main-thread closure, so a second request
            // finds the first one's window. The false answer keeps it from starting another
            // pointer loop.
            if (app.get_window(kOverlayWindowLabel)) return false;
            TAVRO_TRY(auto window, app.create_window(overlay_window_settings()));
            // The mouse passes through from the start, before the loop has made its first
            // decision.
            TAVRO_TRY_VOID(window.set_ignore_cursor_events(true));
            return true;
        }());
    });
    auto built = co_await async_recv(rx);
    // The answer is unwrapped in three steps: whether one came at all, whether it is an error, and
    // whether the window is new.
    if (!built) co_return std::unexpected(std::string("the application is shutting down"));
    if (!*built) co_return std::unexpected(std::move(built->error()));
    if (**built) runtime::spawn(apply_pointer_mode(app));
    co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> voice_overlay_hide(const App& app) {
    auto window = app.get_window(kOverlayWindowLabel);
    // Hiding an overlay that is not there succeeds, so the command can be repeated.
    if (!window) return {};
    return window->destroy();
}

std::expected<Json, std::string> voice_overlay_placed(const App& app) {
    auto window = app.get_window(kOverlayWindowLabel);
    if (!window) return std::unexpected(std::string("no overlay window"));
    TAVRO_TRY(auto monitor, overlay_monitor(*window));
    TAVRO_TRY(auto position, window->outer_position());
    TAVRO_TRY(auto size, window->outer_size());
    overlay::OverlayPlaced placed;
    // A monitor without a name is reported as "primary".
    placed.monitor = monitor.name.empty() ? std::string("primary") : monitor.name;
    placed.placement = placement_from(position, size, monitor);
    // Parsing the serializer's own text gives the event and the command's answer the same JSON. A
    // failed emit is ignored, and the caller still gets the value.
    TAVRO_TRY(auto value, json::parse(overlay::serialize_overlay_placed(placed)));
    (void)app.emit_to("main", "overlay://placed", value);
    return value;
}

std::expected<void, std::string> voice_overlay_intent(const App& app, const std::string& intent) {
    auto main = app.get_window("main");
    if (!main) return std::unexpected(std::string("Tavro's main window is gone"));
    if (auto sent = app.emit_to("main", "overlay://intent", Json(intent)); !sent) return sent;
    // Leaving needs no answer in the main window, so it is not brought forward.
    if (intent == "leave") return {};
    struct Step {
        const char* what;
        std::expected<void, std::string> (Window::*op)() const;
    } steps[] = {{"unminimize", &Window::unminimize},
                 {"show", &Window::show},
                 {"focus", &Window::set_focus}};
    // The intent has already been sent, so a failed step is only logged and the next one still
    // runs. The window is restored and shown before it is given focus.
    for (const auto& s : steps) {
        if (auto r = ((*main).*(s.op))(); !r)
            TAVRO_WARN(kOverlayWindowLog, "the overlay could not {} Tavro's window: {}", s.what,
                       r.error());
    }
    return {};
}

Task<> apply_pointer_mode(App app) {
    // Shared with the main-thread closures, so the last mode outlives each cycle. The loop awaits
    // every answer before posting again, so two of its cycles never touch the value at once.
    auto last = std::make_shared<PointerMode>(PointerMode::Undecided);
    for (;;) {
        co_await runtime::sleep_until(std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(50));
        auto [tx, rx] = oneshot<bool>();
        auto sender = std::make_shared<decltype(tx)>(std::move(tx));
        app.run_on_main([app, last, sender] { (void)sender->send(pointer_cycle(app, *last)); });
        auto open = co_await async_recv(rx);
        // Ends the loop when no answer comes or when the window is gone.
        if (!open || !*open) co_return;
    }
}

void add_overlay_window_commands(std::vector<CommandSpec>& t) {
    // This one is a task because it posts to the main thread and awaits the result; the other
    // three call the window directly and so run there.
    t.push_back(command("voice_overlay_show", Runs::Task, voice_overlay_show, arg::App{}));
    t.push_back(command(
        "voice_overlay_hide", Runs::Main, [](App app) { return voice_overlay_hide(app); },
        arg::App{}));
    t.push_back(command(
        "voice_overlay_placed", Runs::Main, [](App app) { return voice_overlay_placed(app); },
        arg::App{}));
    t.push_back(command(
        "voice_overlay_intent", Runs::Main,
        [](App app, std::string intent) { return voice_overlay_intent(app, intent); }, arg::App{},
        arg::Text{"intent"}));
}

}  // namespace tavro::voice

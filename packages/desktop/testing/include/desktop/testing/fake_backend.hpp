/*
 * An in-memory desktop backend for tests: a request changes or reads a plain record in one
 * FakeBackendState, which the test holds too and inspects or presets directly. FakeBackend owns
 * one object per concern, and all of them point at that same state. Its init stores the
 * application core, which must happen before a window is destroyed or asked to close, because
 * those two requests report back to the core within the call. Posted jobs wait in a queue until a
 * drain runs them on the thread that called it. The mutex covers the queue and its closed flag,
 * while the remaining state is read and written without a lock.
 */
#pragma once
// The headless backend's parts, one per concern as the backend interface has them: windows
// exist only as records, the event loop is a queue the test drains, and pages are simulated by
// the test. Every part works on the one state the test shares with them.

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sat_cast.hpp"
#include "desktop/backend.hpp"

namespace tavro::desktop {

// What the backend remembers of one window. Requests mostly look it up with the map's [] operator,
// so a label that was not created yields a record with the defaults below rather than an error.
struct FakeWindow {
    WindowSettings settings;
    std::string url;
    std::optional<Rgba> background;
    std::optional<Rgba> webview_background;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool inspector = false;
    int reloads = 0;
    // The notice shown in place of the page, and what a chosen button calls.
    std::optional<WindowNotice> notice;
    // FakeDesktop::choose_notice moves this out and clears both notice fields before calling it,
    // so the callback may put up another notice without having it wiped afterwards.
    NoticeChoice notice_choice;
    std::string title;
    Point position;
    Extent size;  // physical, scale 1
    bool decorated = true;
    bool fullscreen = false;
    bool maximized = false;
    bool dragging = false;
    bool ignore_cursor_events = false;
    // Grows in delivery order and is not trimmed here. FakeDesktop searches it for the answer to
    // an invoked command by id and for events by name, so older messages stay visible to later
    // checks until the label is created anew or destroyed.
    std::vector<Json> delivered;  // bridge messages handed to the page
    // Byte messages of channels handed to the page (channel id, bytes), in order.
    std::vector<std::pair<std::uint64_t, Bytes>> channel_bytes;
};

// Shared with the test after the backend moved into the application.
struct FakeBackendState {
    // The error_code overload keeps a missing temporary directory from throwing while the state is
    // being constructed; /tmp is used in that case.
    static std::string default_temp_dir() {
        std::error_code ec;
        auto dir = std::filesystem::temp_directory_path(ec);
        return ec ? std::string("/tmp") : dir.string();
    }

    // Borrowed, not owned: null until FakeBackend::init, and dereferenced without a check when a
    // window is destroyed or asked to close.
    AppCore* core = nullptr;
    std::map<std::string, FakeWindow> windows;
    std::vector<std::string> destroyed;  // labels, in order
    // Guards queue and closed, since jobs may be posted from other threads. It is not recursive,
    // so neither a job nor the destructor of a job may run while it is held.
    std::mutex queue_mutex;
    std::deque<std::function<void()>> queue;
    // queue_mutex: set when the desktop goes; what is posted after it is dropped, so no
    // job holding the application waits for a loop that will not turn again.
    bool closed = false;
    // Taken from the thread that constructs the state, not from the one that later runs the loop.
    // Construct the state on the thread that will drain, or jobs will find on_main_thread() false.
    std::thread::id main_thread = std::this_thread::get_id();
    // Empty until the first quit request; run_loop reports 0 in that case.
    std::optional<int> quit_code;
    // Requests of the web view, menu and tray parts use it up as well. FakeWindows::create and
    // is_visible do not look at it, so a text set before them stays for the next request that
    // does. An empty text means that no failure is wanted.
    std::string fail_next;  // when set, the next window request fails with this text
    // Two screens side by side: the first covers x from 0 to 1919, the second from 1920 to 3199.
    // The first one's work area starts 32 pixels down and is 1080 - 32 = 1048 high, so a test can
    // tell it from the full area. Keep at least one entry, because centering a window takes the
    // front one.
    std::vector<MonitorInfo> monitors{
        MonitorInfo{"FAKE-1", {0, 0}, {1920, 1080}, {0, 32}, {1920, 1048}, 1, true},
        MonitorInfo{"FAKE-2", {1920, 0}, {1280, 1024}, {1920, 0}, {1280, 1024}, 1, false}};
    Point cursor{100, 200};
    std::string theme = "light";
    struct Popup {
        std::string label;
        // Shared with whoever opened the popup, so changes made to the node later show here too.
        std::shared_ptr<MenuNode> menu;
        std::optional<WindowVector> at;
    };
    std::vector<Popup> popups;
    // A label without an entry has no menu bar; a null menu is not stored.
    std::map<std::string, std::shared_ptr<MenuNode>> menubars;
    int menus_changed = 0;
    std::vector<std::pair<std::string, std::string>> editing;  // label, command
    std::vector<std::string> about;
    struct Tray {
        std::string icon_path;
        std::shared_ptr<MenuNode> menu;
        std::optional<std::string> title;
        bool visible = true;
    };
    std::map<std::string, Tray> trays;
    // The session's folders: user directories that are set, and the temporary folder.
    std::map<UserDir, std::string> user_dirs;
    std::string temp_dir = default_temp_dir();
    // Image files go through the real codec (no display needed); counted here.
    int images_decoded = 0;
    std::optional<RgbaImage> default_icon;
    std::vector<std::string> pngs_written;

    // The failure the test asked for with fail_next, once.
    std::optional<std::unexpected<std::string>> failure() {
        // Moving from a string leaves its content unspecified, so the explicit clear is what makes
        // the failure happen once. With fail_next set to "denied", a minimize returns "denied" and
        // the one after it succeeds. The result is a bare std::unexpected so that callers can
        // return it from functions whose expected value types differ, such as void and WindowInfo.
        if (fail_next.empty()) return std::nullopt;
        auto text = std::move(fail_next);
        fail_next.clear();
        return std::unexpected(std::move(text));
    }
};

// Requests take effect at once, with no trip through the event loop. Those that can be made to
// fail check for it before touching the record, so a failed request leaves the window as it was.
class FakeWindows : public WindowBackend {
  public:
    explicit FakeWindows(std::shared_ptr<FakeBackendState> s) : s_(std::move(s)) {}

    // Builds the record from the settings, with 0 for a coordinate that is not set, and raises no
    // event.
    std::expected<void, std::string> create(const WindowSettings& settings,
                                            const std::string& url) override {
        FakeWindow w;
        w.settings = settings;
        w.url = url;
        w.visible = settings.visible;
        w.title = settings.title;
        w.position = Point{sat_cast<std::int32_t>(settings.x.value_or(0)),
                           sat_cast<std::int32_t>(settings.y.value_or(0))};
        w.size = Extent{sat_cast<std::uint32_t>(settings.width),
                        sat_cast<std::uint32_t>(settings.height)};
        w.decorated = settings.decorations;
        w.fullscreen = settings.fullscreen;
        w.maximized = settings.maximized;
        // A second create with the same label replaces the whole record, including the messages
        // delivered so far.
        s_->windows[settings.label] = std::move(w);
        return {};
    }
    // The record is gone and the label logged before the core hears of it, so code that reacts to
    // the event already finds the window missing. A label that has no record is logged and
    // reported in the same way.
    std::expected<void, std::string> destroy(const std::string& label) override {
        if (auto f = s_->failure()) return *f;
        s_->windows.erase(label);
        s_->destroyed.push_back(label);
        core_on_window_event(*s_->core, label, WindowEventKind::Destroyed);
        return {};
    }
    // Only asks: the record stays until destroy is called, which leaves the core free to keep the
    // window open.
    std::expected<void, std::string> request_close(const std::string& label) override {
        if (auto f = s_->failure()) return *f;
        core_on_window_event(*s_->core, label, WindowEventKind::CloseRequested);
        return {};
    }
    // The flag picks which of the two stored colours is replaced, and an empty colour clears it.
    std::expected<void, std::string> set_background(const std::string& label, std::optional<Rgba> c,
                                                    bool webview) override {
        if (auto f = s_->failure()) return *f;
        (webview ? s_->windows[label].webview_background : s_->windows[label].background) = c;
        return {};
    }
    std::expected<void, std::string> unminimize(const std::string& label) override {
        if (auto f = s_->failure()) return *f;
        s_->windows[label].minimized = false;
        return {};
    }
    std::expected<void, std::string> minimize(const std::string& label) override {
        if (auto f = s_->failure()) return *f;
        s_->windows[label].minimized = true;
        // A minimized window gives up the focus. Unminimizing does not bring it back; that takes a
        // separate focus request.
        s_->windows[label].focused = false;
        return {};
    }
    std::expected<void, std::string> focus(const std::string& label) override {
        if (auto f = s_->failure()) return *f;
        // Visiting every window keeps at most one focused. A label without a record takes the
        // focus from all of them and creates nothing.
        for (auto& [l, w] : s_->windows) w.focused = (l == label);
        return {};
    }
    std::expected<void, std::string> set_visible(const std::string& label, bool visible) override {
        if (auto f = s_->failure()) return *f;
        s_->windows[label].visible = visible;
        return {};
    }
    std::expected<bool, std::string> is_visible(const std::string& label) override {
        return s_->windows[label].visible;
    }
    // Replaces a notice that is already up together with its callback, without calling the old
    // one.
    std::expected<void, std::string> show_notice(const std::string& label,
                                                 const WindowNotice& notice,
                                                 NoticeChoice chosen) override {
        if (auto f = s_->failure()) return *f;
        s_->windows[label].notice = notice;
        s_->windows[label].notice_choice = std::move(chosen);
        return {};
    }
    std::expected<void, std::string> set_title(const std::string& label,
                                               const std::string& title) override {
        if (auto f = s_->failure()) return *f;
        s_->windows[label].title = title;
        return {};
    }
    std::expected<WindowInfo, std::string> info(const std::string& label) override {
        if (auto f = s_->failure()) return *f;
        const FakeWindow& w = s_->windows[label];
        WindowInfo i;
        i.title = w.title;
        // There is no frame around a fake window, so the inner and outer geometry are equal and
        // the web view fills the window.
        i.inner_position = i.outer_position = w.position;
        i.inner_size = i.outer_size = i.webview_size = w.size;
        i.visible = w.visible;
        i.focused = w.focused;
        i.maximized = w.maximized;
        i.minimized = w.minimized;
        i.fullscreen = w.fullscreen;
        i.decorated = w.decorated;
        // These five come from the settings given at creation, while title, geometry and the state
        // flags above follow later requests.
        i.resizable = w.settings.resizable;
        i.maximizable = w.settings.maximizable;
        i.minimizable = w.settings.minimizable;
        i.closable = w.settings.closable;
        i.always_on_top = w.settings.always_on_top;
        // The window belongs to the first monitor that contains its top left corner; how much of
        // it overlaps another does not matter. Right and bottom edges are exclusive: at (1920, 0)
        // the test 1920 < 0 + 1920 fails for the first default monitor, so index 1 is reported.
        // The sums are 64-bit so that a large position plus a width cannot overflow. A corner
        // outside all monitors, such as (3200, 0), leaves the field at its initial value.
        for (std::size_t m = 0; m < s_->monitors.size(); ++m) {
            const auto& mon = s_->monitors[m];
            if (w.position.x >= mon.position.x &&
                w.position.x < mon.position.x + std::int64_t(mon.size.width) &&
                w.position.y >= mon.position.y &&
                w.position.y < mon.position.y + std::int64_t(mon.size.height)) {
                i.monitor = m;
                break;
            }
        }
        return i;
    }
    std::expected<void, std::string> set_decorations(const std::string& label, bool on) override {
        if (auto f = s_->failure()) return *f;
        s_->windows[label].decorated = on;
        return {};
    }
    // Sets the flag alone: size and position keep their values, and the same goes for maximizing.
    // A test that needs a screen-sized window has to resize it as well.
    std::expected<void, std::string> set_fullscreen(const std::string& label, bool on) override {
        if (auto f = s_->failure()) return *f;
        s_->windows[label].fullscreen = on;
        return {};
    }
    std::expected<void, std::string> set_maximized(const std::string& label, bool on) override {
        if (auto f = s_->failure()) return *f;
        s_->windows[label].maximized = on;
        return {};
    }
    std::expected<void, std::string> move_to(const std::string& label, WindowVector p) override {
        if (auto f = s_->failure()) return *f;
        s_->windows[label].position =
            Point{sat_cast<std::int32_t>(p.a), sat_cast<std::int32_t>(p.b)};
        return {};
    }
    std::expected<void, std::string> resize_to(const std::string& label, WindowVector s) override {
        if (auto f = s_->failure()) return *f;
        s_->windows[label].size =
            Extent{sat_cast<std::uint32_t>(s.a), sat_cast<std::uint32_t>(s.b)};
        return {};
    }
    std::expected<void, std::string> set_ignore_cursor_events(const std::string& label,
                                                              bool ignore) override {
        if (auto f = s_->failure()) return *f;
        s_->windows[label].ignore_cursor_events = ignore;
        return {};
    }
    // Centers in the work area of the first monitor, whichever one the window is on. An 800 by 600
    // window lands at x = 0 + (1920 - 800) / 2 = 560 and y = 32 + (1048 - 600) / 2 = 256. The
    // casts to signed come before the subtraction so that a window wider than the area gets a
    // negative offset instead of a wrapped one: a width of 2000 gives x = -40.
    std::expected<void, std::string> center(const std::string& label) override {
        if (auto f = s_->failure()) return *f;
        FakeWindow& w = s_->windows[label];
        const MonitorInfo& m = s_->monitors.front();
        w.position = Point{
            m.work_position.x + (std::int32_t(m.work_size.width) - std::int32_t(w.size.width)) / 2,
            m.work_position.y +
                (std::int32_t(m.work_size.height) - std::int32_t(w.size.height)) / 2};
        return {};
    }
    // A hidden window cannot be dragged, and the refusal leaves the flag alone. Once set, the flag
    // is not cleared by this backend.
    std::expected<void, std::string> start_dragging(const std::string& label) override {
        if (auto f = s_->failure()) return *f;
        if (!s_->windows[label].visible) return std::unexpected("the window is not shown");
        s_->windows[label].dragging = true;
        return {};
    }
    std::expected<void, std::string> set_default_icon(const RgbaImage& icon) override {
        if (auto f = s_->failure()) return *f;
        s_->default_icon = icon;
        return {};
    }

  private:
    std::shared_ptr<FakeBackendState> s_;
};

// Works on the same window records as FakeWindows. The two deliver methods return nothing, so they
// cannot report a requested failure and leave it for a later request.
class FakeWebViews : public WebViewBackend {
  public:
    explicit FakeWebViews(std::shared_ptr<FakeBackendState> s) : s_(std::move(s)) {}

    std::expected<void, std::string> open_inspector(const std::string& label) override {
        if (auto f = s_->failure()) return *f;
        s_->windows[label].inspector = true;
        return {};
    }
    std::expected<void, std::string> toggle_inspector(const std::string& label) override {
        if (auto f = s_->failure()) return *f;
        s_->windows[label].inspector = !s_->windows[label].inspector;
        return {};
    }
    std::expected<void, std::string> reload(const std::string& label) override {
        if (auto f = s_->failure()) return *f;
        ++s_->windows[label].reloads;
        return {};
    }
    std::expected<void, std::string> editing_command(const std::string& label,
                                                     std::string_view command) override {
        if (auto f = s_->failure()) return *f;
        s_->editing.emplace_back(label, std::string(command));
        return {};
    }
    // Parsed on arrival so that tests can look up fields such as kind and id directly.
    void deliver(const std::string& label, const std::string& message) override {
        s_->windows[label].delivered.push_back(Json::parse(message));
    }
    void deliver_bytes(const std::string& label, std::uint64_t channel,
                       std::span<const std::uint8_t> bytes) override {
        // The span does not own its bytes, so they are copied to outlive the call.
        s_->windows[label].channel_bytes.emplace_back(channel, Bytes(bytes.begin(), bytes.end()));
    }

  private:
    std::shared_ptr<FakeBackendState> s_;
};

class FakeMenus : public MenuBackend {
  public:
    explicit FakeMenus(std::shared_ptr<FakeBackendState> s) : s_(std::move(s)) {}

    std::expected<void, std::string> popup(const std::string& label, std::shared_ptr<MenuNode> menu,
                                           std::optional<WindowVector> at) override {
        if (auto f = s_->failure()) return *f;
        // A popup needs a shown window; one that is refused is not recorded.
        if (!s_->windows[label].visible) return std::unexpected("the window is not shown");
        s_->popups.push_back({label, std::move(menu), at});
        return {};
    }
    std::expected<void, std::string> set_menubar(const std::string& label,
                                                 std::shared_ptr<MenuNode> menu) override {
        if (auto f = s_->failure()) return *f;
        // A null menu removes the window's bar, so tests can check for an entry instead of a null
        // pointer.
        if (menu) {
            s_->menubars[label] = std::move(menu);
        } else {
            s_->menubars.erase(label);
        }
        return {};
    }
    // Counts the notifications only; the stored menus are shared pointers and need no refresh.
    void changed() override { ++s_->menus_changed; }
    std::expected<void, std::string> show_about(const std::string& label) override {
        if (auto f = s_->failure()) return *f;
        s_->about.push_back(label);
        return {};
    }

  private:
    std::shared_ptr<FakeBackendState> s_;
};

// Trays are keyed by id. The setters create a missing entry on first use, and removing an unknown
// id succeeds.
class FakeTrays : public TrayBackend {
  public:
    explicit FakeTrays(std::shared_ptr<FakeBackendState> s) : s_(std::move(s)) {}

    std::expected<void, std::string> create(const std::string& id) override {
        if (auto f = s_->failure()) return *f;
        // Creating an id again resets it: icon, menu and title are emptied and the tray counts as
        // visible.
        s_->trays[id] = {};
        return {};
    }
    std::expected<void, std::string> remove(const std::string& id) override {
        if (auto f = s_->failure()) return *f;
        s_->trays.erase(id);
        return {};
    }
    std::expected<void, std::string> set_icon(const std::string& id,
                                              const std::string& png_path) override {
        if (auto f = s_->failure()) return *f;
        s_->trays[id].icon_path = png_path;
        return {};
    }
    std::expected<void, std::string> set_menu(const std::string& id,
                                              std::shared_ptr<MenuNode> menu) override {
        if (auto f = s_->failure()) return *f;
        s_->trays[id].menu = std::move(menu);
        return {};
    }
    std::expected<void, std::string> set_title(const std::string& id,
                                               const std::optional<std::string>& title) override {
        if (auto f = s_->failure()) return *f;
        s_->trays[id].title = title;
        return {};
    }
    std::expected<void, std::string> set_visible(const std::string& id, bool visible) override {
        if (auto f = s_->failure()) return *f;
        s_->trays[id].visible = visible;
        return {};
    }

  private:
    std::shared_ptr<FakeBackendState> s_;
};

// Answers straight from the state, so a value the test changes is seen by the next call.
class FakeDisplay : public DisplayBackend {
  public:
    explicit FakeDisplay(std::shared_ptr<FakeBackendState> s) : s_(std::move(s)) {}

    std::vector<MonitorInfo> monitors() override { return s_->monitors; }
    std::expected<Point, std::string> cursor_position() override { return s_->cursor; }
    std::string theme() override { return s_->theme; }

  private:
    std::shared_ptr<FakeBackendState> s_;
};

// Folders come from the state, but images are really decoded and PNG files really written to the
// given path, so tests should pass a path they may write to.
class FakeFiles : public FileBackend {
  public:
    explicit FakeFiles(std::shared_ptr<FakeBackendState> s) : s_(std::move(s)) {}

    std::optional<std::string> user_dir(UserDir dir) override {
        auto it = s_->user_dirs.find(dir);
        if (it == s_->user_dirs.end()) return std::nullopt;
        return it->second;
    }
    std::string temp_dir() override { return s_->temp_dir; }
    std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                       std::uint64_t max_rgba_bytes) override {
        // Counted before decoding, so attempts that fail count too. Paths of written PNG files are
        // likewise recorded before the write.
        ++s_->images_decoded;
        return pixbuf_decode(bytes, max_rgba_bytes);
    }
    std::expected<void, std::string> write_png(const std::string& path, std::uint32_t width,
                                               std::uint32_t height,
                                               std::span<const std::uint8_t> rgba) override {
        s_->pngs_written.push_back(path);
        return pixbuf_write_png(path, width, height, rgba);
    }

  private:
    std::shared_ptr<FakeBackendState> s_;
};

// Jobs run in the order they were posted, and only while someone drains; posting from another
// thread wakes nobody, which is why FakeDesktop::drain_until polls.
class FakeLoop : public EventLoop {
  public:
    explicit FakeLoop(std::shared_ptr<FakeBackendState> s) : s_(std::move(s)) {}

    void post(std::function<void()> fn) override {
        // A unique_lock because the path for a closed desktop must release the mutex early: a
        // destructor that posted while it was held would deadlock on the same thread.
        std::unique_lock lock(s_->queue_mutex);
        if (!s_->closed) {
            s_->queue.push_back(std::move(fn));
            return;
        }
        lock.unlock();
        fn = nullptr;  // dropped outside the lock: its captures may post again
    }
    bool on_main_thread() const override { return std::this_thread::get_id() == s_->main_thread; }
    // Does not block waiting for work: it returns once the queue is empty, whether or not a quit
    // was requested. A quit does not cut the drain short either, so jobs queued behind it still
    // run before its code is returned.
    int run_loop() override {
        drain();
        return s_->quit_code.value_or(0);
    }
    void quit_loop(int code) override {
        // The first code wins: a quit with 3 followed by one with 0 still ends with 3.
        if (!s_->quit_code) s_->quit_code = code;
    }

    // Runs the posted jobs, and the jobs they post, until none is left.
    void drain() {
        while (true) {
            // Declared inside the loop so that a job's captures are released after its own turn,
            // with the mutex free.
            std::function<void()> fn;
            {
                // Held just long enough to take one job. The job runs after this block, so it can
                // post more, and those run in this same drain; a job that posts itself again every
                // time would keep the drain from returning.
                std::lock_guard lock(s_->queue_mutex);
                if (s_->queue.empty()) return;
                fn = std::move(s_->queue.front());
                s_->queue.pop_front();
            }
            fn();
        }
    }

  private:
    std::shared_ptr<FakeBackendState> s_;
};

// The application takes ownership of this object, but the test's shared pointer keeps the state
// readable after it is gone. References handed out by the accessors point to members and are valid
// only as long as the backend lives.
class FakeBackend : public Backend {
  public:
    using FakeWindow = desktop::FakeWindow;
    using Shared = FakeBackendState;

    // The pointer is copied into each part and not moved, because moving it into the first member
    // would leave null for those built after it.
    explicit FakeBackend(std::shared_ptr<Shared> shared)
        : s_(shared),
          windows_(shared),
          webviews_(shared),
          menus_(shared),
          trays_(shared),
          display_(shared),
          files_(shared),
          loop_(shared) {}

    // Keeps the address only, so the core must outlive the requests that report events to it.
    std::expected<void, std::string> init(AppCore& core) override {
        s_->core = &core;
        return {};
    }
    WindowBackend& windows() override { return windows_; }
    WebViewBackend& webviews() override { return webviews_; }
    MenuBackend& menus() override { return menus_; }
    TrayBackend& trays() override { return trays_; }
    DisplayBackend& display() override { return display_; }
    FileBackend& files() override { return files_; }
    EventLoop& loop() override { return loop_; }

    void drain() { loop_.drain(); }

  private:
    std::shared_ptr<Shared> s_;
    FakeWindows windows_;
    FakeWebViews webviews_;
    FakeMenus menus_;
    FakeTrays trays_;
    FakeDisplay display_;
    FakeFiles files_;
    FakeLoop loop_;
};

}  // namespace tavro::desktop
